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

bool IsLoopback(uint32_t addr) { return (addr >> 24) == 127; }

uint64_t EndpointKey(const net::Endpoint &e) { return (uint64_t{e.addr} << 16) | e.port; }

std::vector<uint8_t> UidPayload(Network network, const std::string &uid) {
  return PayloadWriter().u8(static_cast<uint8_t>(network)).text(uid).data();
}

}  // namespace

struct Core::Registration {
  std::string uid;
  uint32_t flags = 0;
  std::vector<net::Endpoint> servers;
  std::vector<std::shared_ptr<ServerLink>> links;
  std::deque<std::shared_ptr<Session>> pending;
  std::condition_variable cv;
  bool broken = false;
  int32_t brokenCode = P2P_ERROR_TIME_OUT;
};

struct Core::ServerLink {
  net::Endpoint server{};
  net::Socket sock;
  std::mutex sendMu;
  std::mutex ackMu;
  std::condition_variable ackCv;
  uint64_t sent = 0;
  uint64_t acked = 0;
  std::atomic<bool> dead{false};
  std::thread thread;
};

Core::Core(Network network) : network_(network) {}

Core::~Core() {
  if (initialized_) deinitialize();
}

int32_t Core::initialize(const char *initText) {
  std::lock_guard<std::mutex> lk(mu_);
  if (initialized_) return P2P_ERROR_ALREADY_INITIALIZED;
  std::vector<net::Endpoint> servers;
  if (!DecodeServerText(initText, &servers)) return P2P_ERROR_INVALID_PARAMETER;
  if (!net::Startup()) return P2P_ERROR_INVALID_PARAMETER;
  servers_ = std::move(servers);
  std::lock_guard<std::shared_mutex> table(tableMu_);
  initialized_ = true;
  ++epoch_;
  return P2P_SUCCESSFUL;
}

int32_t Core::initializeExt(const char *initText, int32_t a, int32_t b, int32_t c, int32_t d, const char *vendorText) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (initialized_) return P2P_ERROR_ALREADY_INITIALIZED;
  }
  if (a <= 0 || b <= 0 || c <= 0 || d <= 0) return P2P_ERROR_INVALID_PARAMETER;
  if (vendorText == nullptr || strnlen(vendorText, 7) != 6) return P2P_ERROR_INVALID_PARAMETER;
  return initialize(initText);
}

int32_t Core::deinitialize() {
  std::vector<std::shared_ptr<Session>> sessions;
  std::map<std::string, std::shared_ptr<Registration>> regs;
  net::Socket listener;
  std::thread acceptThread;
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
  }
  for (auto &s : sessions) s->closeLocal(kDeinitLingerMs);
  if (acceptThread.joinable()) acceptThread.join();
  listener.reset();
  std::map<uint64_t, std::shared_ptr<ServerLink>> links;
  {
    std::lock_guard<std::mutex> lk(linksMu_);
    links.swap(links_);
  }
  for (auto &[key, link] : links) net::ShutdownBoth(link->sock.get());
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
  for (const net::Endpoint &e : servers)
    if (ConnectWithin(e, kDetectTimeoutMs).valid()) ++answered;
  uint8_t record[16] = {};
  const auto total = static_cast<uint32_t>(servers.size());
  std::memcpy(record, &answered, 4);
  std::memcpy(record + 4, &total, 4);
  std::memcpy(info, record, sizeof record);
  return P2P_SUCCESSFUL;
}

std::shared_ptr<Session> Core::findLocked(int32_t session) const {
  const auto it = sessions_.find(session);
  return it == sessions_.end() ? nullptr : it->second;
}

int32_t Core::lookupSession(int32_t session, std::shared_ptr<Session> *out) {
  std::shared_lock<std::shared_mutex> lk(tableMu_);
  if (!initialized_) return P2P_ERROR_NOT_INITIALIZED;
  *out = findLocked(session);
  return *out ? P2P_SUCCESSFUL : P2P_ERROR_INVALID_SESSION_HANDLE;
}

void Core::reapLocked() {
  closing_.erase(std::remove_if(closing_.begin(), closing_.end(),
                                [](const std::shared_ptr<Session> &s) {
                                  if (!s->finished()) return false;
                                  s->join();
                                  return true;
                                }),
                 closing_.end());
}

int32_t Core::addSession(std::shared_ptr<Session> s, uint64_t epoch) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!initialized_ || epoch != epoch_) {
    lk.unlock();
    s->closeLocal(kDeinitLingerMs);
    s->join();
    return P2P_ERROR_NOT_INITIALIZED;
  }
  const int32_t id = s->id();
  std::lock_guard<std::shared_mutex> table(tableMu_);
  sessions_[id] = std::move(s);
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
    std::lock_guard<std::shared_mutex> table(tableMu_);
    sessions_.erase(it);
    closing_.push_back(s);
  }
  s->closeLocal(kLingerMs);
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
    std::lock_guard<std::mutex> lk(mu_);
    if (!initialized_) return P2P_ERROR_NOT_INITIALIZED;
    reapLocked();
    servers = servers_;
    epoch = epoch_;
    if (sessions_.size() >= kMaxSessions) return P2P_ERROR_MAX_SESSION;
  }
  if (uid == nullptr) return P2P_ERROR_INVALID_PARAMETER;
  if (!IsWellFormedUid(uid)) return P2P_ERROR_INVALID_ID;
  if (serverText != nullptr && !DecodeServerText(serverText, &servers)) return P2P_ERROR_INVALID_PARAMETER;
  return connectVia(uid, servers, epoch);
}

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
  for (const net::Endpoint &server : servers) {
    net::Socket q = ConnectWithin(server, kConnectTimeoutMs, nullptr, &stopping_);
    if (!q.valid()) continue;
    Message reply;
    if (!SendMessage(q.get(), FrameType::kLookup, UidPayload(network_, uid), kReplyTimeoutMs, &stopping_) ||
        RecvMessage(q.get(), &reply, kReplyTimeoutMs, &stopping_) != RecvResult::kOk ||
        reply.header.type != FrameType::kLookupReply)
      continue;
    q.reset();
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
    if (!(flags & kLookupRelayOnly) && device.addr != 0) {
      net::Socket s = ConnectWithin(device, kConnectTimeoutMs, nullptr, &stopping_);
      if (s.valid()) {
        const int32_t ack = clientHandshake(s, uid, kHandshakeTimeoutMs);
        if (ack >= 0) return finish(s, ack, PathMode::kDirect);
      }
    }
    if (relay.addr == 0) return P2P_ERROR_DEVICE_NOT_ONLINE;
    net::Socket s = ConnectWithin(relay, kConnectTimeoutMs, nullptr, &stopping_);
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
  if (listener_.valid()) return true;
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
  net::SetNonBlocking(s.get(), true);
  net::Endpoint bound;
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
    tasks_.spawn([this, sock = std::make_shared<net::Socket>(std::move(s))]() mutable {
      serveIncoming(std::move(*sock), PathMode::kDirect);
    });
  }
}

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
  answer(HelloStatus::kOk);
  auto session = std::make_shared<Session>(id, Role::kDevice, mode, uid, std::move(s));
  session->start();
  std::unique_lock<std::mutex> lk(mu_);
  const auto it = regs_.find(uid);
  if (!initialized_ || epoch != epoch_ || it == regs_.end() || it->second != reg) {
    lk.unlock();
    session->closeLocal(kDeinitLingerMs);
    session->join();
    return;
  }
  reg->pending.push_back(std::move(session));
  reg->cv.notify_one();
}

std::shared_ptr<Core::ServerLink> Core::linkTo(const net::Endpoint &server) {
  std::lock_guard<std::mutex> lk(linksMu_);
  const auto it = links_.find(EndpointKey(server));
  if (it != links_.end() && !it->second->dead.load(std::memory_order_acquire)) return it->second;
  if (it != links_.end()) {
    if (it->second->thread.joinable()) it->second->thread.join();
    links_.erase(it);
  }
  net::Endpoint from{};
  {
    std::lock_guard<std::mutex> g(mu_);
    from.addr = (listenEp_.addr != 0 && IsLoopback(listenEp_.addr) == IsLoopback(server.addr)) ? listenEp_.addr : 0;
  }
  net::Socket s = ConnectWithin(server, kConnectTimeoutMs, &from, &stopping_);
  if (!s.valid()) return nullptr;
  auto link = std::make_shared<ServerLink>();
  link->server = server;
  link->sock = std::move(s);
  link->thread = std::thread([this, link] { linkLoop(link); });
  links_[EndpointKey(server)] = link;
  return link;
}

// By value: the thread holds its own reference to the link for as long as it runs.
void Core::linkLoop(std::shared_ptr<ServerLink> link) {  // NOLINT(performance-unnecessary-value-param)
  const net::SocketFd fd = link->sock.get();
  while (!stopping_.load(std::memory_order_acquire)) {
    Message m;
    const RecvResult r = RecvMessage(fd, &m, 1000, &stopping_);
    if (r == RecvResult::kTimeout) continue;
    if (r != RecvResult::kOk) break;
    if (m.header.type == FrameType::kRegisterAck) {
      std::lock_guard<std::mutex> lk(link->ackMu);
      ++link->acked;
      link->ackCv.notify_all();
    } else if (m.header.type == FrameType::kRelayRequest) {
      PayloadReader pr(m.payload.data(), m.payload.size());
      uint32_t token = 0;
      net::Endpoint relay;
      if (!pr.u32(&token) || !pr.u32(&relay.addr) || !pr.u16(&relay.port)) break;
      tasks_.spawn([this, relay, token] { relayToDevice(relay, token); });
    }
  }
  link->dead.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lk(link->ackMu);
  link->ackCv.notify_all();
}

void Core::relayToDevice(net::Endpoint relay, uint32_t token) {
  net::Endpoint from{};
  {
    std::lock_guard<std::mutex> lk(mu_);
    from.addr = listenEp_.addr;
  }
  net::Socket s = ConnectWithin(relay, kConnectTimeoutMs, &from, &stopping_);
  if (!s.valid()) s = ConnectWithin(relay, kConnectTimeoutMs, nullptr, &stopping_);
  if (!s.valid()) return;
  if (!SendMessage(s.get(), FrameType::kRelayAccept, PayloadWriter().u32(token).data(), kReplyTimeoutMs, &stopping_))
    return;
  serveIncoming(std::move(s), PathMode::kRelayed);
}

// Registers (or re-registers with new flags) on every server of the registration;
// the number of servers that acknowledged.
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
  int acked = 0;
  std::vector<std::shared_ptr<ServerLink>> links;
  for (const net::Endpoint &server : servers) {
    std::shared_ptr<ServerLink> link = linkTo(server);
    if (!link) continue;
    const std::vector<uint8_t> payload = PayloadWriter()
                                             .u8(static_cast<uint8_t>(network_))
                                             .u8(static_cast<uint8_t>(flags))
                                             .u32(advertised.addr)
                                             .u16(advertised.port)
                                             .text(reg->uid)
                                             .data();
    uint64_t seq;
    {
      std::lock_guard<std::mutex> lk(link->sendMu);
      {
        std::lock_guard<std::mutex> g(link->ackMu);
        seq = ++link->sent;
      }
      if (!SendMessage(link->sock.get(), FrameType::kRegister, payload, kReplyTimeoutMs, &stopping_)) continue;
    }
    std::unique_lock<std::mutex> lk(link->ackMu);
    if (link->ackCv.wait_for(lk, std::chrono::milliseconds(kReplyTimeoutMs), [&] {
          return link->acked >= seq || link->dead.load(std::memory_order_acquire);
        }) &&
        link->acked >= seq) {
      ++acked;
      links.push_back(link);
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  reg->links = std::move(links);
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
    if (serverText != nullptr && !DecodeServerText(serverText, &servers)) return P2P_ERROR_INVALID_PARAMETER;
    const auto it = regs_.find(uid);
    if (it == regs_.end()) {
      if (!ensureListenerLocked(servers)) return P2P_ERROR_INVALID_PARAMETER;
      reg = std::make_shared<Registration>();
      reg->uid = uid;
      reg->flags = flags;
      reg->servers = std::move(servers);
      regs_[uid] = reg;
      announce = fresh = true;
    } else {
      reg = it->second;
      if (reg->flags != flags) {
        reg->flags = flags;
        announce = true;
      }
    }
  }
  if (announce) {
    const int acked = registerWith(reg);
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
    if (!reg->pending.empty()) {
      std::shared_ptr<Session> s = std::move(reg->pending.front());
      reg->pending.pop_front();
      const int32_t id = s->id();
      std::lock_guard<std::shared_mutex> table(tableMu_);
      sessions_[id] = std::move(s);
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
  std::vector<std::shared_ptr<ServerLink>> links;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!initialized_) return P2P_ERROR_NOT_INITIALIZED;
    if (uid == nullptr) return P2P_ERROR_INVALID_PARAMETER;
    if (!IsWellFormedUid(uid)) return P2P_ERROR_INVALID_ID;
    const auto it = regs_.find(uid);
    if (it == regs_.end()) return P2P_SUCCESSFUL;
    reg = it->second;
    regs_.erase(it);
    reg->broken = true;
    reg->brokenCode = P2P_ERROR_TIME_OUT;
    for (auto &s : reg->pending) {
      dropped.push_back(s);
      closing_.push_back(s);
    }
    reg->pending.clear();
    reg->cv.notify_all();
    links = reg->links;
  }
  for (auto &s : dropped) s->closeLocal(kLingerMs);
  for (const auto &link : links) {
    std::lock_guard<std::mutex> lk(link->sendMu);
    SendMessage(link->sock.get(), FrameType::kUnregister, UidPayload(network_, reg->uid), kReplyTimeoutMs, &stopping_);
  }
  return P2P_SUCCESSFUL;
}

}  // namespace rdz::p2p
