#include "core/core.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "core/server_text.h"
#include "core/sock_util.h"
#include "core/uid.h"
#include "p2p_api_common.h"

namespace rdz::p2p {
namespace {

// The device listens on this address when nothing chooses one and its servers are on loopback,
// so that direct paths (127.1.x.x) and relayed ones (the relay's address) can be told apart.
constexpr uint32_t kLoopbackDeviceAddr = 0x7F010001;  // 127.1.0.1
constexpr char kDeviceAddrEnv[] = P2P_DEVICE_ADDR_ENV;

// A text's servers, or the one server of P2P_SERVER_ADDR_ENV in their place; the text
// must be well formed either way, so a bad text fails the same with and without it.
bool DecodeServers(const char *text, std::vector<net::Endpoint> *out) {
  if (!DecodeServerText(text, out)) return false;
  const char *env = std::getenv(P2P_SERVER_ADDR_ENV);
  net::Endpoint only{0, 0};
  if (env != nullptr && ParseEndpoint(env, &only)) out->assign(1, only);
  return true;
}

// Tests the top byte, so the whole 127 block counts: 0x7F010001 >> 24 is 127.
bool IsLoopback(uint32_t addr) { return (addr >> 24) == 127; }

// Packs the address above the 16 port bits, so different endpoints get different keys: 0x7F000001
// with port 80 gives 0x7F0000010050.
uint64_t EndpointKey(const net::Endpoint &e) { return (uint64_t{e.addr} << 16) | e.port; }

std::vector<uint8_t> UidPayload(Network network, const std::string &uid) {
  return PayloadWriter().u8(static_cast<uint8_t>(network)).text(uid).data();
}

// Only the low byte of flags travels, so a flag above bit 7 would stay local. The UID goes last.
std::vector<uint8_t> RegisterPayload(Network network, uint32_t flags, const net::Endpoint &advertised,
                                     const std::string &uid) {
  return PayloadWriter()
      .u8(static_cast<uint8_t>(network))
      .u8(static_cast<uint8_t>(flags))
      .u32(advertised.addr)
      .u16(advertised.port)
      .text(uid)
      .data();
}

// A time of the environment in ms (1 to one hour), else the default.
uint32_t EnvMs(const char *name, uint32_t fallback) {
  const char *text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char *end = nullptr;
  // The text must be a number to its very end: "250" gives 250, while "250ms", "0" and "3600001"
  // give the default. Overflow makes strtoul return its largest value, which the upper limit also
  // rejects.
  const unsigned long v = std::strtoul(text, &end, 10);
  return (*end == '\0' && v >= 1 && v <= 3600000) ? static_cast<uint32_t>(v) : fallback;
}

bool Contains(const std::vector<net::Endpoint> &eps, const net::Endpoint &e) {
  return std::any_of(eps.begin(), eps.end(), [&e](const net::Endpoint &x) { return x.addr == e.addr && x.port == e.port; });
}

}  // namespace

// One UID being listened for. Its changing fields are guarded by mu_, which cv waits on; uid and
// servers are set before it enters regs_ and not altered afterwards, so they may be read without
// the lock. Waiting listeners hold a shared pointer, so it outlives its removal from regs_, and
// broken tells them that it is over.
struct Core::Registration {
  std::string uid;
  uint32_t flags = 0;
  std::vector<net::Endpoint> servers;
  std::deque<std::shared_ptr<Session>> pending;
  std::condition_variable cv;
  bool broken = false;
  int32_t brokenCode = P2P_ERROR_TIME_OUT;
};

// One connection to a rendezvous server, shared by every registration with it.
// Its thread keeps it: reads the server's messages, refreshes the registrations,
// and after a loss reconnects with back-off and registers them all again.
struct Core::ServerLink {
  net::Endpoint server{};
  net::Socket sock;  // replaced only by the link's thread, under sendMu
  std::mutex sendMu;
  std::mutex ackMu;  // guards the counters below and retryNow
  std::condition_variable ackCv;
  // Registers are matched to acknowledgements by count, not by an id in the message: the one that
  // made sent 5 is answered once acked reaches 5. This relies on answers arriving in sending
  // order.
  uint64_t sent = 0;
  uint64_t acked = 0;
  uint64_t generation = 0;  // connections made after the first
  uint64_t attempts = 0;    // reconnect attempts, successful or not
  bool retryNow = false;    // a Listen waits: skip the rest of the back-off
  std::atomic<bool> dead{false};   // no connection at the moment
  std::atomic<bool> ended{false};  // the thread has finished
  std::thread thread;
};

Core::Core(Network network) : network_(network) {}

Core::~Core() {
  if (initialized_) deinitialize();
}

// Arguments are checked before any member changes, so a bad server text leaves the instance
// uninitialised and ready for another try. The new beat thread needs tableMu_ for its first look
// at the sessions and so waits until this call has released it.
int32_t Core::initialize(const char *initText) {
  std::lock_guard<std::mutex> lk(mu_);
  if (initialized_) return P2P_ERROR_ALREADY_INITIALIZED;
  std::vector<net::Endpoint> servers;
  if (!DecodeServers(initText, &servers)) return P2P_ERROR_INVALID_PARAMETER;
  if (!net::Startup()) return P2P_ERROR_INVALID_PARAMETER;
  servers_ = std::move(servers);
  std::lock_guard<std::shared_mutex> table(tableMu_);
  initialized_ = true;
  ++epoch_;
  beat_ = std::make_shared<BeatControl>();
  beatThread_ = std::thread([this, control = beat_] { beatLoop(control.get()); });
  return P2P_SUCCESSFUL;
}

// Beats the listed sessions once per tick. It copies the pointers under a shared lock and calls
// beat with no lock held, so a slow session does not hold up lookups. The copies are dropped
// before sleeping, or this thread would keep closed sessions alive.
void Core::beatLoop(BeatControl *control) {
  std::vector<std::shared_ptr<Session>> sessions;
  std::unique_lock<std::mutex> lk(control->mu);
  while (!control->stop) {
    // Cleared before the table is read: a session added after the copy sets kick again and the
    // idle wait returns at once. Clearing it later could lose that signal and leave the session
    // without beats.
    control->kick = false;
    lk.unlock();
    {
      std::shared_lock<std::shared_mutex> table(tableMu_);
      sessions.reserve(sessions_.size());
      for (const auto &entry : sessions_) sessions.push_back(entry.second);
    }
    const Clock::time_point now = Clock::now();
    for (const auto &s : sessions) s->beat(now);
    const bool idle = sessions.empty();
    sessions.clear();
    lk.lock();
    // With no sessions the thread sleeps until kicked instead of waking each tick. The timed wait
    // can ignore kick, because the next tick reads the table anyway.
    if (idle)
      control->cv.wait(lk, [control] { return control->stop || control->kick; });
    else
      control->cv.wait_for(lk, std::chrono::milliseconds(kBeatTickMs), [control] { return control->stop; });
  }
}

// The caller holds mu_, which guards the beat_ pointer. The flag is set under the control's own
// mutex, so the change cannot fall between the thread's test and its sleep, where the notification
// would be lost.
void Core::kickBeatsLocked() {
  if (!beat_) return;
  {
    std::lock_guard<std::mutex> lk(beat_->mu);
    beat_->kick = true;
  }
  beat_->cv.notify_one();
}

int32_t Core::initializeExt(const char *initText, int32_t a, int32_t b, int32_t c, int32_t d, const char *vendorText) {
  {
    // The lock is given up again because initialize takes the same mutex, which is not recursive.
    // This early test only puts the already-initialised error ahead of the argument errors;
    // initialize repeats it.
    std::lock_guard<std::mutex> lk(mu_);
    if (initialized_) return P2P_ERROR_ALREADY_INITIALIZED;
  }
  if (a <= 0 || b <= 0 || c <= 0 || d <= 0) return P2P_ERROR_INVALID_PARAMETER;
  // Exactly six characters are required, and at most seven bytes are read to find out: "abcdef"
  // measures 6 and passes, any longer text measures 7 and fails. The text and the four numbers are
  // checked but not passed on.
  if (vendorText == nullptr || strnlen(vendorText, 7) != 6) return P2P_ERROR_INVALID_PARAMETER;
  return initialize(initText);
}

int32_t Core::deinitialize() {
  std::vector<std::shared_ptr<Session>> sessions;
  std::map<std::string, std::shared_ptr<Registration>> regs;
  net::Socket listener;
  std::thread acceptThread;
  std::shared_ptr<BeatControl> beat;
  std::thread beatThread;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!initialized_) return P2P_ERROR_NOT_INITIALIZED;
    std::lock_guard<std::shared_mutex> table(tableMu_);
    initialized_ = false;
    ++epoch_;
    stopping_.store(true, std::memory_order_release);
    regs.swap(regs_);
    for (auto &[uid, reg] : regs) {
      reg->broken = true;
      reg->brokenCode = P2P_ERROR_SESSION_CLOSED_CALLED;
      for (auto &s : reg->pending) sessions.push_back(s);
      reg->pending.clear();
      reg->cv.notify_all();
    }
    for (auto &[id, s] : sessions_) sessions.push_back(s);
    sessions_.clear();
    for (auto &s : closing_) sessions.push_back(s);
    closing_.clear();
    listener = std::move(listener_);
    acceptThread = std::move(acceptThread_);
    listenEp_ = {};
    beat = std::move(beat_);
    beatThread = std::move(beatThread_);
  }
  if (beat) {
    {
      std::lock_guard<std::mutex> lk(beat->mu);
      beat->stop = true;
    }
    beat->cv.notify_one();
  }
  if (beatThread.joinable()) beatThread.join();
  for (auto &s : sessions) s->markClosedLocally(kDeinitLingerMs);
  for (auto &s : sessions) s->wakeClosed();
  if (acceptThread.joinable()) acceptThread.join();
  listener.reset();
  std::map<uint64_t, std::shared_ptr<ServerLink>> links;
  {
    std::lock_guard<std::mutex> lk(linksMu_);
    links.swap(links_);
  }
  for (auto &[key, link] : links) {
    {
      std::lock_guard<std::mutex> g(link->sendMu);
      net::ShutdownBoth(link->sock.get());
    }
    std::lock_guard<std::mutex> g(link->ackMu);
    link->ackCv.notify_all();
  }
  for (auto &[key, link] : links)
    if (link->thread.joinable()) link->thread.join();
  tasks_.joinAll();
  for (auto &s : sessions) s->join();
  stopping_.store(false, std::memory_order_release);
  return P2P_SUCCESSFUL;
}

int32_t Core::networkDetect(void *info) {
  std::vector<net::Endpoint> servers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!initialized_) return P2P_ERROR_NOT_INITIALIZED;
    servers = servers_;
  }
  if (info == nullptr) return P2P_ERROR_INVALID_PARAMETER;
  uint32_t answered = 0;
  // A server counts as answering when the TCP connection opens; no message is exchanged. Servers
  // are tried one after another, so the call can take the detect timeout once for each.
  for (const net::Endpoint &e : servers)
    if (ConnectWithin(e, kDetectTimeoutMs).valid()) ++answered;
  uint8_t record[16] = {};
  const auto total = static_cast<uint32_t>(servers.size());
  // The caller must provide 16 bytes. With three servers of which two accept, the first two 32-bit
  // values are 2 and 3 in the machine's byte order, and the last eight bytes are zero.
  std::memcpy(record, &answered, 4);
  std::memcpy(record + 4, &total, 4);
  std::memcpy(info, record, sizeof record);
  return P2P_SUCCESSFUL;
}

std::shared_ptr<Session> Core::findLocked(int32_t session) const {
  const auto it = sessions_.find(session);
  return it == sessions_.end() ? nullptr : it->second;
}

// Takes only the shared table lock, so data calls neither exclude one another nor wait for work
// done under mu_. The returned pointer keeps the session alive if forceClose removes it meanwhile.
// The missing initialisation is reported ahead of a bad handle.
int32_t Core::lookupSession(int32_t session, std::shared_ptr<Session> *out) {
  std::shared_lock<std::shared_mutex> lk(tableMu_);
  if (!initialized_) return P2P_ERROR_NOT_INITIALIZED;
  *out = findLocked(session);
  return *out ? P2P_SUCCESSFUL : P2P_ERROR_INVALID_SESSION_HANDLE;
}

// The caller holds mu_. Only sessions that report themselves finished are joined, so that the lock
// is not held for a whole linger. The entries come from listenBreak.
void Core::reapLocked() {
  closing_.erase(std::remove_if(closing_.begin(), closing_.end(),
                                [](const std::shared_ptr<Session> &s) {
                                  if (!s->finished()) return false;
                                  s->join();
                                  return true;
                                }),
                 closing_.end());
}

// Publishes a started client session and returns its id. epoch is the value connect saw at its
// start: begun in epoch 1, with a deinitialize and an initialize in between, it meets epoch 3 and
// the session is closed although the library is initialised.
int32_t Core::addSession(std::shared_ptr<Session> s, uint64_t epoch) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!initialized_ || epoch != epoch_) {
    lk.unlock();
    s->closeLocal(kDeinitLingerMs);
    s->join();
    return P2P_ERROR_NOT_INITIALIZED;
  }
  const int32_t id = s->id();
  // Done before the session enters the table, where the beat thread can find it.
  s->shareBeats();
  {
    std::lock_guard<std::shared_mutex> table(tableMu_);
    sessions_[id] = std::move(s);
  }
  kickBeatsLocked();
  return id;
}

int32_t Core::check(int32_t session, void *info84) {
  std::shared_ptr<Session> s;
  const int32_t rc = lookupSession(session, &s);
  if (rc != P2P_SUCCESSFUL) return rc;
  if (info84 == nullptr) return P2P_ERROR_INVALID_PARAMETER;
  return s->check(static_cast<uint8_t *>(info84));
}

int32_t Core::checkBuffer(int32_t session, uint8_t channel, uint32_t *writeWaiting, uint32_t *readReady) {
  std::shared_ptr<Session> s;
  const int32_t rc = lookupSession(session, &s);
  if (rc != P2P_SUCCESSFUL) return rc;
  if (channel >= kChannels) return P2P_ERROR_INVALID_PARAMETER;
  return s->checkBuffer(channel, writeWaiting, readReady);
}

int32_t Core::write(int32_t session, uint8_t channel, const char *data, int32_t length) {
  std::shared_ptr<Session> s;
  const int32_t rc = lookupSession(session, &s);
  if (rc != P2P_SUCCESSFUL) return rc;
  if (channel >= kChannels || length < 0 || (data == nullptr && length > 0)) return P2P_ERROR_INVALID_PARAMETER;
  return s->write(channel, reinterpret_cast<const uint8_t *>(data), static_cast<size_t>(length));
}

int32_t Core::read(int32_t session, uint8_t channel, char *buffer, int32_t *length, uint32_t timeoutMs) {
  if (length == nullptr) {
    std::lock_guard<std::mutex> lk(mu_);
    return initialized_ ? P2P_ERROR_INVALID_PARAMETER : P2P_ERROR_NOT_INITIALIZED;
  }
  // The count is set to zero until the arguments have passed, so an early error never leaves the
  // requested size looking like bytes read. The request is put back just before the session reads,
  // since length carries both the size wanted and the result.
  const int32_t want = *length;
  *length = 0;
  std::shared_ptr<Session> s;
  const int32_t rc = lookupSession(session, &s);
  if (rc != P2P_SUCCESSFUL) return rc;
  if (channel >= kChannels || want < 0 || (buffer == nullptr && want > 0)) return P2P_ERROR_INVALID_PARAMETER;
  *length = want;
  return s->read(channel, reinterpret_cast<uint8_t *>(buffer), length, timeoutMs);
}

int32_t Core::forceClose(int32_t session) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!initialized_) return P2P_ERROR_NOT_INITIALIZED;
    reapLocked();
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return P2P_ERROR_INVALID_SESSION_HANDLE;
    s = it->second;
    // The search above needs only mu_, as changes to the table take both locks. The exclusive lock
    // covers just the erase, and a second close of the same id then finds nothing.
    std::lock_guard<std::shared_mutex> table(tableMu_);
    sessions_.erase(it);
  }
  s->closeLocal(kLingerMs);
  // Its socket pair and buffers go when its threads end (within the linger), not at
  // whatever call comes next: a host that logs out and stays idle would keep them.
  tasks_.spawn([s = std::move(s)]() mutable {
    s->join();
    s.reset();
  });
  return P2P_SUCCESSFUL;
}

int32_t Core::fault(int32_t session, uint32_t kind, uint8_t channel, uint32_t value) {
  std::shared_ptr<Session> s;
  const int32_t rc = lookupSession(session, &s);
  if (rc != P2P_SUCCESSFUL) return rc;
  if (channel >= kChannels) return P2P_ERROR_INVALID_PARAMETER;
  return s->fault(kind, channel, value);
}

int32_t Core::wait(int32_t session, uint8_t channel, uint32_t events, uint32_t timeoutMs) {
  std::shared_ptr<Session> s;
  const int32_t rc = lookupSession(session, &s);
  if (rc != P2P_SUCCESSFUL) return rc;
  if (channel >= kChannels || events == 0) return P2P_ERROR_INVALID_PARAMETER;
  return static_cast<int32_t>(s->wait(channel, events, timeoutMs));
}

int32_t Core::waitBreak(int32_t session) {
  std::shared_ptr<Session> s;
  const int32_t rc = lookupSession(session, &s);
  if (rc != P2P_SUCCESSFUL) return rc;
  s->waitBreak();
  return P2P_SUCCESSFUL;
}

int32_t Core::setDeviceAddress(const char *address) {
  // Null or empty text clears the choice; otherwise an address with a port or a bare address is
  // accepted. It may be set before initialize. An open listener is not moved: the choice is read
  // when the next one is created.
  if (address != nullptr && address[0] != '\0') {
    net::Endpoint e;
    uint32_t addr = 0;
    if (!ParseEndpoint(address, &e) && !net::ParseIpv4(address, &addr)) return P2P_ERROR_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> lk(mu_);
  deviceAddress_ = address != nullptr ? address : "";
  return P2P_SUCCESSFUL;
}

// ---------------------------------------------------------------------------
// Client side.

int32_t Core::connect(const char *uid, const char *serverText) {
  std::vector<net::Endpoint> servers;
  uint64_t epoch = 0;
  {
    // The servers and the epoch are copied so that the network work can run without the lock. The
    // limit counts claimed sessions only, whereas the device side adds those still pending.
    std::lock_guard<std::mutex> lk(mu_);
    if (!initialized_) return P2P_ERROR_NOT_INITIALIZED;
    reapLocked();
    servers = servers_;
    epoch = epoch_;
    if (sessions_.size() >= kMaxSessions) return P2P_ERROR_MAX_SESSION;
  }
  if (uid == nullptr) return P2P_ERROR_INVALID_PARAMETER;
  if (!IsWellFormedUid(uid)) return P2P_ERROR_INVALID_ID;
  if (serverText != nullptr && !DecodeServers(serverText, &servers)) return P2P_ERROR_INVALID_PARAMETER;
  return connectVia(uid, servers, epoch);
}

// Returns the peer's status byte, 0 to 255, or -1 when no usable answer came. The caller relies on
// the difference: an answer settles the attempt, while -1 on the direct path leads on to the
// relay. Sending and receiving are each given the full timeout.
int32_t Core::clientHandshake(net::Socket &s, const std::string &uid, uint32_t timeoutMs) {
  const std::vector<uint8_t> hello =
      PayloadWriter().u8(static_cast<uint8_t>(network_)).u8(static_cast<uint8_t>(Role::kClient)).text(uid).data();
  if (!SendMessage(s.get(), FrameType::kHello, hello, timeoutMs, &stopping_)) return -1;
  Message m;
  if (RecvMessage(s.get(), &m, timeoutMs, &stopping_) != RecvResult::kOk) return -1;
  if (m.header.type != FrameType::kHelloAck || m.payload.size() != 1) return -1;
  return m.payload[0];
}

int32_t Core::connectVia(const std::string &uid, const std::vector<net::Endpoint> &servers, uint64_t epoch) {
  bool anyReachable = false;
  // Servers are asked in order, and one that is silent, sends a malformed reply or does not know
  // the UID passes the question on. The first that knows it decides alone.
  for (const net::Endpoint &server : servers) {
    net::Socket q = ConnectWithin(server, kConnectTimeoutMs, nullptr, &stopping_);
    if (!q.valid()) continue;
    Message reply;
    if (!SendMessage(q.get(), FrameType::kLookup, UidPayload(network_, uid), kReplyTimeoutMs, &stopping_) ||
        RecvMessage(q.get(), &reply, kReplyTimeoutMs, &stopping_) != RecvResult::kOk ||
        reply.header.type != FrameType::kLookupReply)
      continue;
    q.reset();
    // Set once a lookup reply has arrived, and used when no server settles the matter: the caller
    // then learns that the device is not online instead of that no server could be reached.
    anyReachable = true;
    PayloadReader r(reply.payload.data(), reply.payload.size());
    uint8_t status = 0, flags = 0;
    net::Endpoint device, relay;
    if (!r.u8(&status) || !r.u8(&flags) || !r.u32(&device.addr) || !r.u16(&device.port) || !r.u32(&relay.addr) ||
        !r.u16(&relay.port))
      continue;
    if (status == static_cast<uint8_t>(LookupStatus::kNotFound)) continue;
    if (status == static_cast<uint8_t>(LookupStatus::kRefused)) return P2P_ERROR_INVALID_ID;

    // This server knows the UID and decides: direct first unless relay-only, then its relay.
    auto finish = [&](net::Socket &s, int32_t ack, PathMode mode) -> int32_t {
      switch (static_cast<HelloStatus>(ack)) {
        case HelloStatus::kOk: {
          int32_t id;
          {
            // Ids come from one counter shared with incoming sessions, hence the lock. It is
            // released before addSession, which takes it again.
            std::lock_guard<std::mutex> lk(mu_);
            id = nextId_++;
          }
          auto session = std::make_shared<Session>(id, Role::kClient, mode, uid, std::move(s));
          session->start();
          return addSession(std::move(session), epoch);
        }
        case HelloStatus::kRefused:
          return P2P_ERROR_INVALID_ID;
        case HelloStatus::kBusy:
          return P2P_ERROR_MAX_SESSION;
        default:
          return P2P_ERROR_DEVICE_NOT_ONLINE;
      }
    };
    // Any answer from the device is final, even a refusal or busy. Only a failed connection or a
    // handshake without an answer goes on to the relay.
    if (!(flags & kLookupRelayOnly) && device.addr != 0) {
      net::Socket s = ConnectWithin(device, kConnectTimeoutMs, nullptr, &stopping_);
      if (s.valid()) {
        const int32_t ack = clientHandshake(s, uid, kHandshakeTimeoutMs);
        if (ack >= 0) return finish(s, ack, PathMode::kDirect);
      }
    }
    if (relay.addr == 0) return P2P_ERROR_DEVICE_NOT_ONLINE;
    net::Socket s = ConnectWithin(relay, kConnectTimeoutMs, nullptr, &stopping_);
    // The relay is first told which UID is wanted; the same socket then carries the ordinary
    // hello, just as on a direct connection.
    if (!s.valid() ||
        !SendMessage(s.get(), FrameType::kRelayConnect, UidPayload(network_, uid), kReplyTimeoutMs, &stopping_))
      return P2P_ERROR_DEVICE_NOT_ONLINE;
    const int32_t ack = clientHandshake(s, uid, kHandshakeTimeoutMs);
    if (ack < 0) return P2P_ERROR_DEVICE_NOT_ONLINE;
    return finish(s, ack, PathMode::kRelayed);
  }
  return anyReachable ? P2P_ERROR_DEVICE_NOT_ONLINE : P2P_ERROR_FAIL_TO_RESOLVE_NAME;
}

// ---------------------------------------------------------------------------
// Device side.

bool Core::ensureListenerLocked(const std::vector<net::Endpoint> &servers) {
  // One listener serves all registrations, so the servers of a later Listen do not influence the
  // address. The caller holds mu_.
  if (listener_.valid()) return true;
  // The address set by the host comes first, then the environment, then the loopback choice, and
  // otherwise any interface. Environment text that does not parse also ends as any interface with
  // a system-chosen port.
  std::string choice = deviceAddress_;
  if (choice.empty()) {
    const char *env = std::getenv(kDeviceAddrEnv);
    if (env != nullptr) choice = env;
  }
  net::Endpoint at{0, 0};
  if (!choice.empty()) {
    if (!ParseEndpoint(choice.c_str(), &at) && !net::ParseIpv4(choice.c_str(), &at.addr)) at = {};
  } else if (!servers.empty() && IsLoopback(servers.front().addr)) {
    at.addr = kLoopbackDeviceAddr;
  }
  net::Socket s(net::TcpSocket());
  if (!s.valid()) return false;
  net::SetReuseAddr(s.get());
  if (net::Bind(s.get(), at) != 0) {
    // Systems whose loopback is 127.0.0.1 alone.
    if (at.addr == kLoopbackDeviceAddr && net::Bind(s.get(), net::Endpoint{0x7F000001, at.port}) == 0) {
      at.addr = 0x7F000001;
    } else {
      return false;
    }
  }
  if (net::Listen(s.get(), 64) != 0) return false;
  // A peer can vanish between the readiness report and Accept. On a blocking socket Accept would
  // then wait for the next peer and the loop could not notice stopping_.
  net::SetNonBlocking(s.get(), true);
  net::Endpoint bound;
  // Asks for the real endpoint because port 0 lets the system choose; this is what registrations
  // advertise.
  net::LocalEndpoint(s.get(), &bound);
  listenEp_ = bound;
  listener_ = std::move(s);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void Core::acceptLoop() {
  net::SocketFd fd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fd = listener_.get();
  }
  while (!stopping_.load(std::memory_order_acquire)) {
    if (net::WaitReadable(fd, static_cast<int>(kPollSliceMs)) <= 0) continue;
    net::Socket s(net::Accept(fd, nullptr));
    if (!s.valid()) continue;
    TuneSocket(s.get());
    // Each peer is served in its own task, so one that connects and stays silent does not hold up
    // the others. The shared pointer keeps the lambda copyable while it carries the socket.
    tasks_.spawn([this, sock = std::make_shared<net::Socket>(std::move(s))]() mutable {
      serveIncoming(std::move(*sock), PathMode::kDirect);
    });
  }
}

// Answers a peer's hello and queues the session for a waiting listen. Direct and relayed sockets
// both come here, so the same checks apply to either path. A first message that is late or not a
// hello drops the socket without an answer.
void Core::serveIncoming(net::Socket s, PathMode mode) {
  Message m;
  if (RecvMessage(s.get(), &m, kHandshakeTimeoutMs, &stopping_) != RecvResult::kOk) return;
  if (m.header.type != FrameType::kHello) return;
  PayloadReader r(m.payload.data(), m.payload.size());
  uint8_t network = 0, role = 0;
  if (!r.u8(&network) || !r.u8(&role)) return;
  const std::string uid = r.rest();
  auto answer = [&s](HelloStatus st) {
    SendMessage(s.get(), FrameType::kHelloAck, {static_cast<uint8_t>(st)}, kReplyTimeoutMs);
  };
  if (network != static_cast<uint8_t>(network_)) return answer(HelloStatus::kWrongNetwork);
  std::shared_ptr<Registration> reg;
  // Doubles as the reason when reg ends up null: -1 for refused, -2 for full, 0 for an unknown
  // UID.
  int32_t id = 0;
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const auto it = regs_.find(uid);
    if (!initialized_ || it == regs_.end()) {
      reg = nullptr;
    } else {
      reg = it->second;
      if (reg->flags & P2P_LISTEN_REFUSE_CONNECT) {
        reg = nullptr;
        id = -1;
      } else if (sessions_.size() + reg->pending.size() >= kMaxSessions) {
        reg = nullptr;
        id = -2;
      } else {
        id = nextId_++;
        epoch = epoch_;
      }
    }
  }
  if (!reg) return answer(id == -1 ? HelloStatus::kRefused : id == -2 ? HelloStatus::kBusy : HelloStatus::kUnknownUid);
  // Sent while this function still owns the socket, which the session takes over on the next line.
  answer(HelloStatus::kOk);
  auto session = std::make_shared<Session>(id, Role::kDevice, mode, uid, std::move(s));
  session->start();
  std::unique_lock<std::mutex> lk(mu_);
  const auto it = regs_.find(uid);
  // The lock was released during the answer, so everything is checked again. Comparing the
  // pointers catches a UID that was broken off and listened for anew: the name is found, but it is
  // another registration.
  if (!initialized_ || epoch != epoch_ || it == regs_.end() || it->second != reg) {
    lk.unlock();
    session->closeLocal(kDeinitLingerMs);
    session->join();
    return;
  }
  reg->pending.push_back(std::move(session));
  reg->cv.notify_one();
}

// Uses the listening address as the source only if it and the server are both loopback or both
// not; a loopback source could not reach an outside server. Zero leaves the choice to the system.
// It locks mu_, so the caller must not hold it.
net::Endpoint Core::bindFromFor(const net::Endpoint &server) const {
  std::lock_guard<std::mutex> g(mu_);
  return net::Endpoint{
      (listenEp_.addr != 0 && IsLoopback(listenEp_.addr) == IsLoopback(server.addr)) ? listenEp_.addr : 0, 0};
}

// The link to server; a server that does not answer now still gets one, whose
// thread keeps trying. *tried: this call has just tried to connect.
std::shared_ptr<Core::ServerLink> Core::linkTo(const net::Endpoint &server, bool *tried) {
  *tried = false;
  // Held through the connection attempt, so two callers cannot create two links to one server.
  // Joining an ended thread under it cannot deadlock, because link threads do not take this lock.
  std::lock_guard<std::mutex> lk(linksMu_);
  const auto it = links_.find(EndpointKey(server));
  // A link that is reconnecting is still the link: its thread registers everything again.
  if (it != links_.end() && !it->second->ended.load(std::memory_order_acquire)) return it->second;
  if (it != links_.end()) {
    if (it->second->thread.joinable()) it->second->thread.join();
    links_.erase(it);
  }
  const net::Endpoint from = bindFromFor(server);
  net::Socket s = ConnectWithin(server, kConnectTimeoutMs, &from, &stopping_);
  *tried = true;
  // Tested with linksMu_ still held: either this call sees the stop, or the link is in the map
  // before deinitialize collects it.
  if (stopping_.load(std::memory_order_acquire)) return nullptr;
  auto link = std::make_shared<ServerLink>();
  link->server = server;
  link->dead.store(!s.valid(), std::memory_order_release);
  link->sock = std::move(s);
  link->thread = std::thread([this, link] { linkLoop(link); });
  links_[EndpointKey(server)] = link;
  return link;
}

bool Core::wantedBy(const net::Endpoint &server) const {
  std::lock_guard<std::mutex> lk(mu_);
  return std::any_of(regs_.begin(), regs_.end(), [&](const auto &r) { return Contains(r.second->servers, server); });
}

bool Core::sendRegistrations(ServerLink &link, uint64_t *last) {
  std::vector<std::vector<uint8_t>> payloads;
  {
    // Payloads are built under mu_ but sent without it, as a send may block for the whole reply
    // timeout.
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto &[uid, reg] : regs_)
      if (Contains(reg->servers, link.server)) payloads.push_back(RegisterPayload(network_, reg->flags, listenEp_, uid));
  }
  std::lock_guard<std::mutex> lk(link.sendMu);
  for (const std::vector<uint8_t> &p : payloads) {
    {
      // Counted before sending, so the acknowledgement cannot arrive ahead of its number. Holding
      // sendMu around both keeps the count in wire order. When nothing names this server, *last
      // stays as the caller set it.
      std::lock_guard<std::mutex> g(link.ackMu);
      *last = ++link.sent;
    }
    if (!SendMessage(link.sock.get(), FrameType::kRegister, p, kReplyTimeoutMs, &stopping_)) return false;
  }
  return true;
}

bool Core::reconnect(ServerLink &link) {
  const net::Endpoint from = bindFromFor(link.server);
  net::Socket s = ConnectWithin(link.server, kConnectTimeoutMs, &from, &stopping_);
  bool installed = false;
  if (s.valid()) {
    std::lock_guard<std::mutex> lk(link.sendMu);
    if (!stopping_.load(std::memory_order_acquire)) {
      link.sock = std::move(s);
      installed = true;
    }
  }
  std::lock_guard<std::mutex> lk(link.ackMu);
  // Failures count too: registerWith waits for this number to change so that it can stop after one
  // attempt.
  ++link.attempts;
  link.ackCv.notify_all();
  if (!installed) return false;
  ++link.generation;
  // If 7 were sent and 5 acknowledged when the old connection broke, acked becomes 7 and the next
  // register, number 8, again needs exactly one answer. The raised generation tells older waiters
  // that theirs is lost.
  link.acked = link.sent;  // nothing is outstanding on the new connection
  link.retryNow = false;
  link.dead.store(false, std::memory_order_release);
  link.ackCv.notify_all();
  return true;
}

// Serves one connection until it is lost: acknowledgements, relay requests and
// the periodic refresh. resend: register everything first (a new connection).
void Core::serveLink(ServerLink &link, const LinkTiming &timing, bool resend, uint32_t *backoff) {
  const net::SocketFd fd = link.sock.get();
  uint64_t expect = 0;  // the last register sent whose acknowledgement is awaited
  Clock::time_point ackBy{};
  auto refresh = [&] {
    uint64_t last = 0;
    if (!sendRegistrations(link, &last)) return false;
    // The deadline belongs to the oldest unanswered refresh. A further refresh raises expect but
    // does not extend the time, or a silent server could be kept indefinitely.
    if (last != 0 && expect == 0) ackBy = Clock::now() + std::chrono::milliseconds(timing.ackMs);
    if (last != 0) expect = last;
    return true;
  };
  if (resend && !refresh()) return;
  auto refreshAt = Clock::now() + std::chrono::milliseconds(timing.refreshMs);
  while (!stopping_.load(std::memory_order_acquire)) {
    const int64_t untilRefresh = MsBetween(Clock::now(), refreshAt);
    // Limits one read to between 1 ms and a second: 30000 ms to the next refresh gives 1000, an
    // overdue refresh gives 1. The deadlines below are thus looked at regularly even when the
    // server is quiet.
    const auto waitMs = static_cast<uint32_t>(std::clamp<int64_t>(untilRefresh, 1, 1000));
    Message m;
    const RecvResult r = RecvMessage(fd, &m, waitMs, &stopping_);
    if (r == RecvResult::kOk) {
      if (m.header.type == FrameType::kRegisterAck) {
        std::lock_guard<std::mutex> lk(link.ackMu);
        ++link.acked;
        if (expect != 0 && link.acked >= expect) expect = 0;
        link.ackCv.notify_all();
        *backoff = timing.retryMinMs;
      } else if (m.header.type == FrameType::kRelayRequest) {
        PayloadReader pr(m.payload.data(), m.payload.size());
        uint32_t token = 0;
        net::Endpoint relay;
        if (!pr.u32(&token) || !pr.u32(&relay.addr) || !pr.u16(&relay.port)) return;
        // Run as a task because dialling the relay and the handshake take time, during which this
        // thread must go on reading acknowledgements.
        tasks_.spawn([this, relay, token] { relayToDevice(relay, token); });
      }
    } else if (r != RecvResult::kTimeout) {
      return;
    }
    // A server that no longer answers (frozen, or its host gone) is as good as lost.
    if (expect != 0 && Clock::now() >= ackBy) return;
    if (Clock::now() >= refreshAt) {
      if (!refresh()) return;
      refreshAt = Clock::now() + std::chrono::milliseconds(timing.refreshMs);
    }
  }
}

// By value: the thread holds its own reference to the link for as long as it runs.
void Core::linkLoop(std::shared_ptr<ServerLink> link) {  // NOLINT(performance-unnecessary-value-param)
  LinkTiming timing;
  timing.retryMinMs = EnvMs(kRegisterRetryEnv, kRegisterRetryMinMs);
  // A minimum from the environment scales the maximum with it: 10 ms gives 160, so the waits run
  // 10, 20, 40, 80, 160 and stay there. Only an acknowledgement resets them, not a mere
  // connection.
  timing.retryMaxMs = timing.retryMinMs == kRegisterRetryMinMs ? kRegisterRetryMaxMs : timing.retryMinMs * 16;
  timing.refreshMs = EnvMs(kRegisterRefreshEnv, kRegisterRefreshMs);
  timing.ackMs = EnvMs(kRegisterAckEnv, kRegisterAckMs);
  uint32_t backoff = timing.retryMinMs;
  bool resend = false;  // the first connection's registrations are sent by Listen itself
  bool up = !link->dead.load(std::memory_order_acquire);
  for (;;) {
    if (up) {
      serveLink(*link, timing, resend, &backoff);
      std::lock_guard<std::mutex> lk(link->ackMu);
      // Changed under ackMu so that a waiter cannot test the old value and then miss the
      // notification.
      link->dead.store(true, std::memory_order_release);
      link->ackCv.notify_all();
    }
    up = false;
    // Only while some registration still names this server.
    while (!up && !stopping_.load(std::memory_order_acquire) && wantedBy(link->server)) {
      {
        std::unique_lock<std::mutex> lk(link->ackMu);
        const auto until = Clock::now() + std::chrono::milliseconds(backoff);
        // Sleeps in short slices because stopping_ can be set without a notification on this
        // condition; retryNow ends the wait early.
        while (!link->retryNow && !stopping_.load(std::memory_order_acquire) && Clock::now() < until)
          link->ackCv.wait_until(lk, std::min(until, Clock::now() + std::chrono::milliseconds(kPollSliceMs)));
        link->retryNow = false;
      }
      backoff = std::min(backoff * 2, timing.retryMaxMs);
      if (stopping_.load(std::memory_order_acquire)) break;
      up = reconnect(*link);
    }
    if (!up) break;
    resend = true;
  }
  std::lock_guard<std::mutex> lk(link->ackMu);
  // After this the link is not revived. The next linkTo joins the thread and puts a new link in
  // its place.
  link->ended.store(true, std::memory_order_release);
  link->dead.store(true, std::memory_order_release);
  link->ackCv.notify_all();
}

void Core::relayToDevice(net::Endpoint relay, uint32_t token) {
  net::Endpoint from{};
  {
    std::lock_guard<std::mutex> lk(mu_);
    from.addr = listenEp_.addr;
  }
  net::Socket s = ConnectWithin(relay, kConnectTimeoutMs, &from, &stopping_);
  // The listening address may have no route to the relay, so a second attempt lets the system
  // choose the source.
  if (!s.valid()) s = ConnectWithin(relay, kConnectTimeoutMs, nullptr, &stopping_);
  if (!s.valid()) return;
  if (!SendMessage(s.get(), FrameType::kRelayAccept, PayloadWriter().u32(token).data(), kReplyTimeoutMs, &stopping_))
    return;
  serveIncoming(std::move(s), PathMode::kRelayed);
}

// Registers (or re-registers with new flags) on every server of the registration;
// the number of servers that acknowledged. A server whose link is reconnecting
// gets one prompt attempt; if that fails the link's thread registers later.
int Core::registerWith(const std::shared_ptr<Registration> &reg) {
  uint32_t flags;
  net::Endpoint advertised;
  std::vector<net::Endpoint> servers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    flags = reg->flags;
    advertised = listenEp_;
    servers = reg->servers;
  }
  const std::vector<uint8_t> payload = RegisterPayload(network_, flags, advertised, reg->uid);
  const uint32_t ackMs = EnvMs(kRegisterAckEnv, kRegisterAckMs);
  int acked = 0;
  for (const net::Endpoint &server : servers) {
    bool tried = false;
    std::shared_ptr<ServerLink> link = linkTo(server, &tried);
    if (link && !tried && link->dead.load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> lk(link->ackMu);
      // Read under ackMu before waking the thread, so an attempt that ends at once is still seen
      // as a change.
      const uint64_t attempts = link->attempts;
      link->retryNow = true;
      link->ackCv.notify_all();
      link->ackCv.wait_for(lk, std::chrono::milliseconds(kConnectTimeoutMs + kPollSliceMs), [&] {
        return !link->dead.load(std::memory_order_acquire) || link->ended.load(std::memory_order_acquire) ||
               link->attempts != attempts;
      });
      const bool ended = link->ended.load(std::memory_order_acquire);
      lk.unlock();
      if (ended) link = linkTo(server, &tried);  // its thread had given up: a new connection
    }
    if (!link || link->dead.load(std::memory_order_acquire)) continue;
    uint64_t seq, generation;
    {
      std::lock_guard<std::mutex> lk(link->sendMu);
      {
        std::lock_guard<std::mutex> g(link->ackMu);
        seq = ++link->sent;
        generation = link->generation;
      }
      if (!SendMessage(link->sock.get(), FrameType::kRegister, payload, kReplyTimeoutMs, &stopping_)) continue;
    }
    std::unique_lock<std::mutex> lk(link->ackMu);
    const bool answered = link->ackCv.wait_for(lk, std::chrono::milliseconds(ackMs), [&] {
      return link->generation != generation || link->acked >= seq || link->dead.load(std::memory_order_acquire);
    });
    // A wait also ends on a lost link or a new connection, and neither means this register was
    // accepted. Only enough acknowledgements on the same connection count.
    if (answered && link->generation == generation && link->acked >= seq) ++acked;
  }
  return acked;
}

int32_t Core::listen(const char *uid, uint32_t timeoutMs, uint32_t flags, const char *serverText) {
  std::shared_ptr<Registration> reg;
  bool announce = false;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!initialized_) return P2P_ERROR_NOT_INITIALIZED;
    reapLocked();
    if (uid == nullptr) return P2P_ERROR_INVALID_PARAMETER;
    if (!IsWellFormedUid(uid)) return P2P_ERROR_INVALID_ID;
    std::vector<net::Endpoint> servers = servers_;
    if (serverText != nullptr && !DecodeServers(serverText, &servers)) return P2P_ERROR_INVALID_PARAMETER;
    const auto it = regs_.find(uid);
    if (it == regs_.end()) {
      if (!ensureListenerLocked(servers)) return P2P_ERROR_INVALID_PARAMETER;
      reg = std::make_shared<Registration>();
      reg->uid = uid;
      reg->flags = flags;
      reg->servers = std::move(servers);
      // Entered before it is announced: link threads look in regs_ to decide whether a server is
      // still wanted and what to register after reconnecting.
      regs_[uid] = reg;
      announce = fresh = true;
    } else {
      reg = it->second;
      // A later Listen on the same UID can change the flags, but its server text, though it must
      // be well formed, does not replace the servers.
      if (reg->flags != flags) {
        reg->flags = flags;
        announce = true;
      }
    }
  }
  if (announce) {
    const int acked = registerWith(reg);
    // Only a new registration is undone when no server acknowledges. An existing one stays, since
    // its links register it again once they reconnect.
    if (fresh && acked == 0) {
      std::lock_guard<std::mutex> lk(mu_);
      const auto it = regs_.find(uid);
      if (it != regs_.end() && it->second == reg) regs_.erase(it);
      reg->broken = true;
      reg->cv.notify_all();
      return P2P_ERROR_FAIL_TO_RESOLVE_NAME;
    }
  }
  std::unique_lock<std::mutex> lk(mu_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Looked at before the broken flag and the deadline, so a session that is ready is returned
    // even with a timeout of 0, which otherwise just polls once.
    if (!reg->pending.empty()) {
      std::shared_ptr<Session> s = std::move(reg->pending.front());
      reg->pending.pop_front();
      const int32_t id = s->id();
      s->shareBeats();
      {
        std::lock_guard<std::shared_mutex> table(tableMu_);
        sessions_[id] = std::move(s);
      }
      kickBeatsLocked();
      return id;
    }
    if (reg->broken) return reg->brokenCode;
    if (timeoutMs == 0 || Clock::now() >= deadline) return P2P_ERROR_TIME_OUT;
    reg->cv.wait_until(lk, deadline);
  }
}

int32_t Core::listenBreak(const char *uid) {
  std::shared_ptr<Registration> reg;
  std::vector<std::shared_ptr<Session>> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!initialized_) return P2P_ERROR_NOT_INITIALIZED;
    if (uid == nullptr) return P2P_ERROR_INVALID_PARAMETER;
    if (!IsWellFormedUid(uid)) return P2P_ERROR_INVALID_ID;
    const auto it = regs_.find(uid);
    if (it == regs_.end()) return P2P_SUCCESSFUL;
    reg = it->second;
    // Removed before the servers are told, so that a registration list built later by a link
    // thread no longer contains this UID.
    regs_.erase(it);
    reg->broken = true;
    reg->brokenCode = P2P_ERROR_TIME_OUT;
    for (auto &s : reg->pending) {
      dropped.push_back(s);
      closing_.push_back(s);
    }
    reg->pending.clear();
    reg->cv.notify_all();
  }
  for (auto &s : dropped) s->closeLocal(kLingerMs);
  std::vector<std::shared_ptr<ServerLink>> links;
  {
    std::lock_guard<std::mutex> lk(linksMu_);
    for (const net::Endpoint &server : reg->servers) {
      const auto it = links_.find(EndpointKey(server));
      // A link without a connection needs no message: when it reconnects it registers only what is
      // still in regs_.
      if (it != links_.end() && !it->second->dead.load(std::memory_order_acquire)) links.push_back(it->second);
    }
  }
  for (const auto &link : links) {
    std::lock_guard<std::mutex> lk(link->sendMu);
    SendMessage(link->sock.get(), FrameType::kUnregister, UidPayload(network_, reg->uid), kReplyTimeoutMs, &stopping_);
  }
  return P2P_SUCCESSFUL;
}

}  // namespace rdz::p2p
