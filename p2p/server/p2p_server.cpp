#include "server/p2p_server.h"

#include "core/task_list.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/server_text.h"
#include "core/sock_util.h"
#include "rdz/settings.h"

namespace rdz::p2p {
namespace {

// A relay direction holds whole frames only, so a close frame can always be
// put in between; it must fit the largest frame with room to spare.
constexpr size_t kPumpBuffer = 4 * (kHeaderSize + kMaxDataPayload);

using Key = std::pair<uint8_t, std::string>;

const char *ResultName(LookupStatus s) {
  switch (s) {
    case LookupStatus::kFound:
      return "found";
    case LookupStatus::kNotFound:
      return "not-found";
    case LookupStatus::kRefused:
      return "refused";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // about a new enumerator.
  return "?";
}

}  // namespace

struct P2pServer::Impl {
  // Shared by its serving task, the link table, its registrations and any relay task using it; the
  // socket lives until the last of them lets go.
  struct Link {
    net::Socket sock;
    // Two kinds of task write to a link: its own sends acknowledgements, and relay tasks send
    // relay requests. Without this lock their frames could mix. It is not held together with mu.
    std::mutex sendMu;
    net::Endpoint peer{};
    uint16_t port = 0;
    uint64_t serial = 0;  // order of arrival
    size_t regs = 0;      // registrations it holds, under mu
  };
  // One device's claim on a UID. Several links may claim the same UID, so the registry keeps a
  // vector for each key.
  struct Reg {
    std::shared_ptr<Link> link;
    uint8_t flags = 0;
    net::Endpoint device{};
    Clock::time_point seen{};  // registered or last refreshed
  };
  // Compares by arrival, so that the oldest link comes first.
  struct BySerial {
    // Serials are unique, so no two links compare equal and erasing by pointer finds exactly that
    // link.
    bool operator()(const std::shared_ptr<Link> &a, const std::shared_ptr<Link> &b) const {
      return a->serial < b->serial;
    }
  };
  // The client's task owns the pairing from start to end; pending and active hold it so that other
  // tasks can reach it. The two flags are atomic because the pump reads them without mu.
  struct Relay {
    uint32_t token = 0;
    uint8_t network = 0;
    std::string uid;
    net::Socket client;
    // Filled in by the device's own task when it dials back, together with paired and under mu.
    net::Socket device;
    bool paired = false;
    std::atomic<bool> stall{false};
    std::atomic<bool> drop{false};
  };
  struct Faults {
    bool refuse = false;
    bool forceRelay = false;
    bool stall = false;
  };

  ServerOptions options;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<net::Socket> listeners;
  std::vector<net::Endpoint> listenEps;
  net::Socket relayListener;
  net::Endpoint relayEp{};
  std::map<Key, std::vector<Reg>> registry;
  size_t regCount = 0;
  std::set<std::shared_ptr<Link>, BySerial> links;
  // Connections that have not sent their first frame yet, oldest first.
  struct Waiting {
    net::SocketFd fd = net::kInvalidSocket;
    bool spoke = false;  // its first bytes came; the handler is reading the frame
  };
  std::map<uint64_t, Waiting> waiting;
  uint64_t nextSerial = 1;
  Clock::time_point nextSweep{};
  struct Counters {
    uint64_t expired = 0;        // registrations not refreshed in time
    uint64_t evicted = 0;        // registrations dropped at the cap
    uint64_t linksRefused = 0;   // device links refused at the cap
    uint64_t linksClosed = 0;    // idle device links closed to make room
    uint64_t linksAdmitted = 0;  // device links taken in, all told
    uint64_t waitingClosed = 0;  // silent connections closed to make room
  } counters;
  // Relays waiting for their device, by token. A relay moves to active once it is paired.
  std::map<uint32_t, std::shared_ptr<Relay>> pending;
  std::list<std::shared_ptr<Relay>> active;
  std::map<Key, Faults> faults;
  std::deque<QueryRecord> queries;
  uint32_t nextToken = 1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  TaskList tasks;


  // Merges the rule for this UID with the network-wide rule, which is stored under an empty UID. A
  // flag set in either one counts: a network-wide stall plus a refusal for one UID gives that UID
  // both. The caller holds mu.
  Faults faultsFor(uint8_t network, const std::string &uid) const {
    Faults f;
    for (const Key &k : {Key{network, uid}, Key{network, std::string()}}) {
      const auto it = faults.find(k);
      if (it == faults.end()) continue;
      f.refuse = f.refuse || it->second.refuse;
      f.forceRelay = f.forceRelay || it->second.forceRelay;
      f.stall = f.stall || it->second.stall;
    }
    return f;
  }

  uint32_t sweepIntervalMs() const {
    // A quarter of the lifetime, kept between 10 ms and 1 s: 400 ms gives 100, 20 ms gives 10 and
    // 60 s gives 1000. An entry can outlive its time by roughly this much.
    return std::clamp<uint32_t>(options.registrationTtlMs / 4, 10, 1000);
  }

  static constexpr int kAcceptBatch = 64;

  void acceptLoop() {
    std::vector<net::PollEntry> entries;
    for (const net::Socket &s : listeners) entries.push_back({s.get(), net::kPollIn, 0});
    if (relayListener.valid()) entries.push_back({relayListener.get(), net::kPollIn, 0});
    const int slice = static_cast<int>(std::min<uint32_t>(kPollSliceMs, sweepIntervalMs()));
    while (!stopping.load(std::memory_order_acquire)) {
      {
        std::lock_guard<std::mutex> lk(mu);
        const Clock::time_point now = Clock::now();
        if (now >= nextSweep) {
          expireLocked(now);
          nextSweep = now + std::chrono::milliseconds(sweepIntervalMs());
        }
      }
      if (net::Poll(entries.data(), entries.size(), slice) <= 0) continue;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (!(entries[i].revents & net::kPollIn)) continue;
        // The whole accept queue at once, up to a batch: taking one connection per wake
        // lets a burst of connections overflow the listen backlog, and the kernel then
        // drops the connects of well-behaved clients behind it.
        for (int n = 0; n < kAcceptBatch && acceptOne(i, entries[i].fd); ++n) {
        }
      }
    }
  }

  // False when the queue is empty (or the accept failed).
  bool acceptOne(size_t listenerIndex, net::SocketFd listener) {
    net::Endpoint peer{};
    net::Socket s(net::Accept(listener, &peer));
    if (!s.valid()) return false;
    TuneSocket(s.get());
    const bool isRelay = relayListener.valid() && listener == relayListener.get();
    const uint16_t port = isRelay ? relayEp.port : listenEps[listenerIndex].port;
    const uint64_t serial = enterWaiting(s.get());
    auto sock = std::make_shared<net::Socket>(std::move(s));
    if (isRelay) {
      tasks.spawn([this, sock, serial] { handleRelay(std::move(*sock), serial); });
    } else {
      tasks.spawn([this, sock, port, peer, serial] { handleRendezvous(std::move(*sock), port, peer, serial); });
    }
    return true;
  }

  // A new connection waits for its first frame; at the cap the oldest silent one is
  // closed. A connection whose first bytes have come (its handler reads them, or has not
  // been scheduled yet) is not silent: closing it would drop a client that did
  // everything right. When no waiting connection is silent, the oldest goes.
  uint64_t enterWaiting(net::SocketFd fd) {
    std::lock_guard<std::mutex> lk(mu);
    while (!waiting.empty() && waiting.size() >= options.maxPending) {
      auto victim = std::find_if(waiting.begin(), waiting.end(), [](const auto &w) {
        return !w.second.spoke && net::WaitReadable(w.second.fd, 0) == 0;
      });
      if (victim == waiting.end()) victim = waiting.begin();
      net::ShutdownBoth(victim->second.fd);
      waiting.erase(victim);
      ++counters.waitingClosed;
    }
    const uint64_t serial = nextSerial++;
    waiting[serial] = Waiting{fd, false};
    return serial;
  }

  void markSpoke(uint64_t serial) {
    std::lock_guard<std::mutex> lk(mu);
    const auto it = waiting.find(serial);
    if (it != waiting.end()) it->second.spoke = true;
  }

  // Before the connection's socket may close: the acceptor shuts down only sockets listed here.
  void leaveWaiting(uint64_t serial) {
    std::lock_guard<std::mutex> lk(mu);
    waiting.erase(serial);
  }

  // The first frame, within the reply time-out from the accept.
  RecvResult firstMessage(net::Socket &sock, uint64_t serial, Message *m) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    RecvResult r = RecvResult::kTimeout;
    if (waitReadableUntil(sock.get(), until)) {
      markSpoke(serial);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      r = RecvMessage(sock.get(), m, static_cast<uint32_t>(std::max<int64_t>(left, 1)), &stopping);
    }
    leaveWaiting(serial);
    return r;
  }

  // Readable before `until`, in slices so that a stop of the server is seen.
  bool waitReadableUntil(net::SocketFd fd, Clock::time_point until) const {
    for (;;) {
      if (stopping.load(std::memory_order_acquire)) return false;
      const int slice = SliceUntil(until);
      if (slice < 0) return false;
      const int rc = net::WaitReadable(fd, slice);
      if (rc != 0) return rc > 0;
    }
  }

  // Answers one request and closes the connection by letting sock go out of scope; a register
  // frame instead hands the socket on to serveLink. Malformed or unexpected frames get no reply.
  void handleRendezvous(net::Socket sock, uint16_t port, net::Endpoint peer, uint64_t serial) {
    Message m;
    if (firstMessage(sock, serial, &m) != RecvResult::kOk) return;
    PayloadReader r(m.payload.data(), m.payload.size());
    switch (m.header.type) {
      case FrameType::kLookup: {
        uint8_t network = 0;
        if (!r.u8(&network)) return;
        const std::string uid = r.rest();
        PayloadWriter reply;
        {
          std::lock_guard<std::mutex> lk(mu);
          const Faults f = faultsFor(network, uid);
          const auto it = registry.find(Key{network, uid});
          LookupStatus st = LookupStatus::kNotFound;
          // Tested before the registry result, so a refused UID looks the same whether or not it
          // is registered.
          if (f.refuse) {
            st = LookupStatus::kRefused;
            // All three branches write the same fields, 14 bytes: status, flags, device address
            // and port, relay address and port. Unused ones are zero.
            reply.u8(static_cast<uint8_t>(st)).u8(0).u32(0).u16(0).u32(0).u16(0);
          } else if (it != registry.end() && !it->second.empty()) {
            st = LookupStatus::kFound;
            // A refresh moves an entry to the back, so the front is the one refreshed longest ago.
            // Devices sharing a UID thus take turns as they refresh.
            const Reg &reg = it->second.front();
            // Only bit 0 of the registered flags counts: 3 gives relay-only, 2 does not unless a
            // fault rule forces it.
            const uint8_t flags = static_cast<uint8_t>(((reg.flags & 0x1) || f.forceRelay) ? kLookupRelayOnly : 0);
            reply.u8(static_cast<uint8_t>(st)).u8(flags).u32(reg.device.addr).u16(reg.device.port);
            reply.u32(relayEp.addr).u16(relayEp.port);
          } else {
            reply.u8(static_cast<uint8_t>(st)).u8(0).u32(0).u16(0).u32(0).u16(0);
          }
          // Drops the oldest record, so the history stays bounded however many lookups arrive.
          if (queries.size() >= kServerMaxQueryRecords) queries.pop_front();
          queries.push_back(QueryRecord{network, uid, port, peer, st});
        }
        // Sent after mu is released, so a slow client cannot hold up the other tasks.
        SendMessage(sock.get(), FrameType::kLookupReply, reply.data(), kReplyTimeoutMs, &stopping);
        return;
      }
      case FrameType::kRegister:
        // The frame is already consumed, so it goes along as the link's first registration.
        return serveLink(std::move(sock), port, peer, serial, m);
      case FrameType::kStatus: {
        std::string text = statusText();
        // A long status is cut at the payload limit, possibly in the middle of a line.
        if (text.size() > kMaxControlPayload) text.resize(kMaxControlPayload);
        SendMessage(sock.get(), FrameType::kStatusReply, std::vector<uint8_t>(text.begin(), text.end()),
                    kReplyTimeoutMs, &stopping);
        return;
      }
      case FrameType::kFault: {
        uint8_t kind = 0, network = 0;
        // The range is checked before the number is cast to the enum.
        if (!r.u8(&kind) || !r.u8(&network) || kind > static_cast<uint8_t>(ServerFault::kForceRelay)) return;
        // No acknowledgement is sent when the rule table is full; the requester sees the
        // connection close.
        if (!applyFault(static_cast<ServerFault>(kind), network, r.rest())) return;
        SendMessage(sock.get(), FrameType::kFaultAck, {0}, kReplyTimeoutMs, &stopping);
        return;
      }
      default:
        return;
    }
  }

  // Drops every registration that pred selects, keeping the counts.
  template <typename Pred>
  size_t eraseRegsLocked(Pred pred) {
    // The caller holds mu. remove_if applies the predicate exactly once to each element, so
    // counting inside it stays exact.
    size_t n = 0;
    for (auto it = registry.begin(); it != registry.end();) {
      auto &regs = it->second;
      regs.erase(std::remove_if(regs.begin(), regs.end(),
                                [&](const Reg &g) {
                                  if (!pred(it->first, g)) return false;
                                  --g.link->regs;
                                  ++n;
                                  return true;
                                }),
                 regs.end());
      // Keys left without entries go too, and erase returns the next position, so the walk
      // continues correctly.
      it = regs.empty() ? registry.erase(it) : std::next(it);
    }
    regCount -= n;
    return n;
  }

  void expireLocked(Clock::time_point now) {
    const auto ttl = std::chrono::milliseconds(options.registrationTtlMs);
    // Strictly greater: with a lifetime of 1000 ms an entry aged exactly 1000 ms stays. The link
    // stays open but, once it holds no registration, may be closed to make room for another.
    counters.expired += eraseRegsLocked([&](const Key &, const Reg &g) { return now - g.seen > ttl; });
  }

  // At the cap: the least recently refreshed registration of the link holding
  // the most goes, so that a flooding peer displaces its own entries first.
  // False when nothing could be dropped.
  bool evictOneLocked() {
    std::shared_ptr<Link> largest;
    // Links are visited by age and a tie does not replace the choice, so the oldest of equally
    // large links is taken.
    for (const auto &l : links)
      if (l->regs > 0 && (!largest || l->regs > largest->regs)) largest = l;
    if (!largest) return false;
    const Key *oldestKey = nullptr;
    Clock::time_point oldest{};
    // Walks the whole registry, which is acceptable because it happens only at the cap.
    for (const auto &[key, regs] : registry)
      for (const Reg &g : regs)
        if (g.link == largest && (oldestKey == nullptr || g.seen < oldest)) {
          oldestKey = &key;
          oldest = g.seen;
        }
    if (oldestKey == nullptr) return false;
    // Copied because the erase below destroys the map node that oldestKey points into, while the
    // predicate still compares later keys with it.
    const Key victim = *oldestKey;  // a link holds one registration per UID
    const size_t n = eraseRegsLocked([&](const Key &k, const Reg &g) { return g.link == largest && k == victim; });
    counters.evicted += n;
    return n > 0;
  }

  // Adds or refreshes one registration and acknowledges it. False makes serveLink end the link: a
  // malformed payload, a bad UID length, no room, or a failed send.
  bool applyRegister(const std::shared_ptr<Link> &link, const Message &m) {
    PayloadReader r(m.payload.data(), m.payload.size());
    uint8_t network = 0, flags = 0;
    net::Endpoint device{};
    if (!r.u8(&network) || !r.u8(&flags) || !r.u32(&device.addr) || !r.u16(&device.port)) return false;
    const std::string uid = r.rest();
    if (uid.empty() || uid.size() > kMaxUidLength) return false;
    // A device listening on every address is reached at the address it came from.
    if (device.addr == 0) device.addr = link->peer.addr;
    {
      std::lock_guard<std::mutex> lk(mu);
      const Key key{network, uid};
      const Clock::time_point now = Clock::now();
      auto found = registry.find(key);
      // Known means this same link already holds the UID; another link claiming it counts as a new
      // registration.
      const bool known = found != registry.end() && std::any_of(found->second.begin(), found->second.end(),
                                                                [&](const Reg &g) { return g.link == link; });
      if (!known) {
        // Expired entries go first, so that live ones are evicted only if that freed no room.
        if (regCount >= options.maxRegistrations) expireLocked(now);
        while (regCount >= options.maxRegistrations && evictOneLocked()) {
        }
        if (regCount >= options.maxRegistrations) return false;
      } else {
        // A refresh: the entry moves behind the others of the UID, as a new registration would.
        auto &regs = found->second;
        regs.erase(std::remove_if(regs.begin(), regs.end(), [&](const Reg &g) { return g.link == link; }), regs.end());
        // Exactly one entry was removed, because a link holds a UID once. The additions below
        // restore both counts, so a refresh leaves them unchanged.
        --link->regs;
        --regCount;
      }
      // Looks the key up afresh, because expiry or eviction above may have erased the node behind
      // found.
      registry[key].push_back(Reg{link, flags, device, now});
      ++link->regs;
      ++regCount;
      // Wakes waitRegistered().
      cv.notify_all();
    }
    // The entry is in the registry before the acknowledgement goes out, so a device that has read
    // it can already be looked up.
    std::lock_guard<std::mutex> lk(link->sendMu);
    return SendMessage(link->sock.get(), FrameType::kRegisterAck, {0}, kReplyTimeoutMs, &stopping);
  }

  void applyUnregister(const std::shared_ptr<Link> &link, const Message &m) {
    PayloadReader r(m.payload.data(), m.payload.size());
    uint8_t network = 0;
    if (!r.u8(&network)) return;
    const Key key{network, r.rest()};
    std::lock_guard<std::mutex> lk(mu);
    // Matches on the link as well as the key, so a device cannot remove another link's entry. No
    // reply is sent.
    eraseRegsLocked([&](const Key &k, const Reg &g) { return g.link == link && k == key; });
  }

  // Takes a device link in: at the cap an idle link (no registration) makes
  // room, the oldest first; without one the new link is refused.
  bool admitLink(const std::shared_ptr<Link> &link) {
    std::lock_guard<std::mutex> lk(mu);
    if (links.size() >= options.maxLinks) {
      // The set is ordered by serial, so the first match is the oldest idle link.
      const auto idle = std::find_if(links.begin(), links.end(), [](const auto &l) { return l->regs == 0; });
      if (idle == links.end()) {
        ++counters.linksRefused;
        return false;
      }
      // The idle link's task still owns the socket. The shutdown ends its receive, and its later
      // cleanup finds the link already gone.
      net::ShutdownBoth((*idle)->sock.get());
      links.erase(idle);
      ++counters.linksClosed;
    }
    links.insert(link);
    ++counters.linksAdmitted;
    return true;
  }

  void serveLink(net::Socket sock, uint16_t port, net::Endpoint peer, uint64_t serial, const Message &first) {
    auto link = std::make_shared<Link>();
    link->sock = std::move(sock);
    link->peer = peer;
    link->port = port;
    link->serial = serial;
    // On refusal the last pointer goes out of scope here and the socket closes without a reply.
    if (!admitLink(link)) return;
    bool ok = applyRegister(link, first);
    while (ok && !stopping.load(std::memory_order_acquire)) {
      Message m;
      // The timeout merely returns control to the loop. A quiet device keeps its link; its
      // registrations are what expire.
      const RecvResult r = RecvMessage(link->sock.get(), &m, 1000, &stopping);
      if (r == RecvResult::kTimeout) continue;
      if (r != RecvResult::kOk) break;
      if (m.header.type == FrameType::kRegister) {
        ok = applyRegister(link, m);
      } else if (m.header.type == FrameType::kUnregister) {
        applyUnregister(link, m);
      } else {
        // Any other frame type ends the link.
        break;
      }
    }
    std::lock_guard<std::mutex> lk(mu);
    // Registrations hold the link by shared pointer, so without this step they would keep the
    // socket open and go on being offered to clients.
    eraseRegsLocked([&](const Key &, const Reg &g) { return g.link == link; });
    links.erase(link);
  }

  // Serves both ends of a relay. The device's task hands its socket over and finishes; the
  // client's task waits for that and then runs the pump.
  void handleRelay(net::Socket sock, uint64_t serial) {
    Message m;
    if (firstMessage(sock, serial, &m) != RecvResult::kOk) return;
    PayloadReader r(m.payload.data(), m.payload.size());
    if (m.header.type == FrameType::kRelayAccept) {
      uint32_t token = 0;
      if (!r.u32(&token)) return;
      std::lock_guard<std::mutex> lk(mu);
      const auto it = pending.find(token);
      if (it == pending.end()) return;
      // Socket and flag change under one lock, so the client's task cannot see paired without the
      // socket. Erasing the entry makes a token good for one use.
      it->second->device = std::move(sock);
      it->second->paired = true;
      pending.erase(it);
      cv.notify_all();
      return;
    }
    if (m.header.type != FrameType::kRelayConnect) return;
    uint8_t network = 0;
    if (!r.u8(&network)) return;
    auto relay = std::make_shared<Relay>();
    relay->network = network;
    relay->uid = r.rest();
    relay->client = std::move(sock);
    std::shared_ptr<Link> link;
    {
      std::lock_guard<std::mutex> lk(mu);
      const auto it = registry.find(Key{network, relay->uid});
      // With no such device, or with too many relays pending, the client's connection simply
      // closes.
      if (it == registry.end() || it->second.empty() || pending.size() >= options.maxPending) return;
      link = it->second.front().link;
      relay->token = nextToken++;
      // Entered before the request is sent, so that a device which dials back at once finds its
      // token.
      pending[relay->token] = relay;
    }
    const std::vector<uint8_t> request = PayloadWriter().u32(relay->token).u32(relayEp.addr).u16(relayEp.port).data();
    bool sent;
    {
      std::lock_guard<std::mutex> lk(link->sendMu);
      sent = SendMessage(link->sock.get(), FrameType::kRelayRequest, request, kReplyTimeoutMs, &stopping);
    }
    std::unique_lock<std::mutex> lk(mu);
    if (sent) {
      // The predicate is tested before the first wait, so a pairing made before this task got here
      // is not missed.
      cv.wait_for(lk, std::chrono::milliseconds(kRelayPairTimeoutMs),
                  [&] { return relay->paired || stopping.load(std::memory_order_acquire); });
    }
    // After a timeout this withdraws the token, and a device arriving late is turned away. Once
    // paired, the entry is already gone and nothing happens.
    pending.erase(relay->token);
    if (!relay->paired) return;
    // applyFault reaches only relays in active. Reading the rules and joining the list under the
    // same lock leaves no gap in which a new stall could be lost.
    relay->stall.store(faultsFor(network, relay->uid).stall, std::memory_order_relaxed);
    active.push_back(relay);
    // The pump may run for a long time, so it must not hold mu.
    lk.unlock();
    pump(*relay);
    lk.lock();
    active.remove(relay);
  }

  // One way through the relay. The buffer keeps sent <= ready <= have <= kPumpBuffer; bytes
  // between ready and have are the start of a frame still arriving.
  struct Direction {
    net::SocketFd from = net::kInvalidSocket;
    net::SocketFd to = net::kInvalidSocket;
    std::unique_ptr<uint8_t[]> buf = std::make_unique<uint8_t[]>(kPumpBuffer);
    size_t have = 0;   // bytes received
    size_t ready = 0;  // prefix of whole frames
    size_t sent = 0;   // bytes of that prefix forwarded
    // Keeps its place in the frame between receives, so each byte must be fed to it once and in
    // order.
    FrameDecoder decoder;
    bool eof = false;
    bool shut = false;
  };

  // Forwards whole frames both ways until both ends closed, a fault or a stop.
  void pump(Relay &relay) {
    Direction dirs[2];
    dirs[0].from = relay.client.get();
    dirs[0].to = relay.device.get();
    dirs[1].from = relay.device.get();
    dirs[1].to = relay.client.get();
    for (;;) {
      if (stopping.load(std::memory_order_acquire)) return;
      // Tested before the stall, so that a stalled relay can still be dropped.
      if (relay.drop.load(std::memory_order_acquire)) {
        dropRelay(dirs);
        return;
      }
      // While stalled nothing is read or written. The sockets stay open and the senders eventually
      // block on full TCP buffers.
      if (relay.stall.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
        continue;
      }
      net::PollEntry entries[2];
      entries[0].fd = relay.client.get();
      entries[1].fd = relay.device.get();
      // entries[k] is the source of dirs[k] and the destination of dirs[1-k].
      for (int k = 0; k < 2; ++k) {
        entries[k].events = 0;
        // A full buffer stops the reading and so slows the sender. It cannot jam: the buffer has
        // room for four of the largest frames, so when full it holds a whole one to forward.
        if (!dirs[k].eof && dirs[k].have < kPumpBuffer) entries[k].events |= net::kPollIn;
        // Write readiness is asked for only when something waits; an idle socket is nearly always
        // writable and would wake the poll constantly.
        if (dirs[1 - k].sent < dirs[1 - k].ready) entries[k].events |= net::kPollOut;
      }
      if (net::Poll(entries, 2, static_cast<int>(kPollSliceMs)) < 0) return;
      for (int k = 0; k < 2; ++k) {
        // Hangups and errors also lead to a receive, which collects remaining data before it
        // reports the end.
        if ((entries[k].revents & (net::kPollIn | net::kPollHangup | net::kPollError)) && !receiveInto(dirs[k]))
          return;
        if ((entries[k].revents & net::kPollOut) && !forwardFrom(dirs[1 - k])) return;
      }
      for (Direction &d : dirs) compactAndShut(d);
      if (dirs[0].shut && dirs[1].shut) return;
    }
  }

  // Receives what the source has; false on a bad frame or a socket error.
  static bool receiveInto(Direction &in) {
    if (in.eof || in.have >= kPumpBuffer) return true;
    const long n = net::Recv(in.from, in.buf.get() + in.have, kPumpBuffer - in.have);
    if (n > 0) {
      size_t boundary = 0;
      if (!in.decoder.feed(in.buf.get() + in.have, static_cast<size_t>(n), nullptr, &boundary)) return false;
      // boundary counts from the start of the new bytes, so this must use have before it grows.
      // With 10 bytes held, 30 received and a boundary of 22, ready becomes 32 and have 40; the
      // last 8 begin the next frame.
      if (boundary > 0) in.ready = in.have + boundary;
      in.have += static_cast<size_t>(n);
    } else if (n == 0) {
      in.eof = true;
    } else if (!net::WouldBlock()) {
      return false;
    }
    return true;
  }

  // Sends whole frames received and not forwarded yet; false on a socket error.
  static bool forwardFrom(Direction &out) {
    if (out.sent >= out.ready) return true;
    const long n = net::Send(out.to, out.buf.get() + out.sent, out.ready - out.sent);
    if (n > 0) {
      // A send may take only part; the rest waits for the next writable poll.
      out.sent += static_cast<size_t>(n);
    } else if (n < 0 && !net::WouldBlock()) {
      return false;
    }
    return true;
  }

  // Moves the unforwarded rest to the buffer's start once the whole frames are
  // gone; passes on an end of stream once nothing is left to forward.
  static void compactAndShut(Direction &d) {
    if (d.sent == d.ready && d.ready > 0) {
      // With have 40 and ready 32 all sent, the remaining 8 bytes move to the front and have
      // becomes 8. memmove is used because the two ranges may overlap.
      std::memmove(d.buf.get(), d.buf.get() + d.ready, d.have - d.ready);
      d.have -= d.ready;
      d.ready = d.sent = 0;
    }
    // Closes one direction while the other may go on. An incomplete frame left at the end of the
    // stream is not forwarded.
    if (d.eof && d.sent == d.ready && !d.shut) {
      net::ShutdownWrite(d.to);
      d.shut = true;
    }
  }

  // The server drops the relay: both ends get the whole frames already
  // received, then a close frame and a FIN.
  void dropRelay(Direction (&dirs)[2]) {
    uint8_t close[kHeaderSize];
    WriteHeader(close, FrameType::kClose, 0, 0);
    for (Direction &d : dirs) {
      // Nothing can be written to this destination after its FIN.
      if (d.shut) continue;
      // Stops at ready, leaving out a partly received frame, so the close frame follows on a frame
      // boundary.
      SendAllWithin(d.to, d.buf.get() + d.sent, d.ready - d.sent, kPollSliceMs * 5, &stopping);
      SendAllWithin(d.to, close, sizeof close, kPollSliceMs * 5, &stopping);
      net::ShutdownWrite(d.to);
    }
    // Both ends answer the close with their FIN; wait briefly so that no reset is sent.
    for (Direction &d : dirs) {
      uint8_t sink[4096];
      const auto until = Clock::now() + std::chrono::milliseconds(kLingerMs);
      while (Clock::now() < until && net::WaitReadable(d.from, static_cast<int>(kPollSliceMs)) >= 0) {
        // The bytes are read and discarded. Closing a socket with unread data makes TCP send a
        // reset, which could destroy the close frame before the peer reads it.
        const long n = net::Recv(d.from, sink, sizeof sink);
        if (n == 0 || (n < 0 && !net::WouldBlock())) break;
      }
    }
  }

  // False when the table of fault rules is full.
  bool applyFault(ServerFault fault, uint8_t network, const std::string &uid) {
    std::lock_guard<std::mutex> lk(mu);
    // A full table still accepts changes to keys it already holds.
    if (faults.size() >= kServerMaxFaultRules && faults.find(Key{network, uid}) == faults.end()) return false;
    Faults &f = faults[Key{network, uid}];
    switch (fault) {
      case ServerFault::kClear:
        // The rule is reset but its entry stays in the table. Relays already running are released
        // from a stall as well.
        f = Faults{};
        for (auto &r : active)
          if (r->network == network && (uid.empty() || r->uid == uid)) r->stall.store(false);
        break;
      case ServerFault::kDrop:
        // Acts on the relays running now and sets no flag, so later relays are unaffected.
        for (auto &r : active)
          if (r->network == network && (uid.empty() || r->uid == uid)) r->drop.store(true);
        break;
      case ServerFault::kStall:
        // The rule covers relays paired later, and the loop covers those already running.
        f.stall = true;
        for (auto &r : active)
          if (r->network == network && (uid.empty() || r->uid == uid)) r->stall.store(true);
        break;
      case ServerFault::kRefuse:
        // Takes effect at the next lookup; running relays continue.
        f.refuse = true;
        break;
      case ServerFault::kForceRelay:
        f.forceRelay = true;
        break;
    }
    return true;
  }

  std::string statusText() const {
    std::ostringstream out;
    // One lock over the whole text makes it a consistent snapshot.
    std::lock_guard<std::mutex> lk(mu);
    for (const net::Endpoint &e : listenEps) out << "listen " << FormatEndpoint(e) << "\n";
    if (relayEp.addr != 0) out << "relay " << FormatEndpoint(relayEp) << "\n";
    out << "registrations " << regCount << " max=" << options.maxRegistrations << "\n";
    out << "links " << links.size() << " max=" << options.maxLinks << " admitted=" << counters.linksAdmitted << "\n";
    out << "waiting " << waiting.size() << " max=" << options.maxPending << "\n";
    out << "dropped expired=" << counters.expired << " evicted=" << counters.evicted
        << " links-refused=" << counters.linksRefused << " links-closed=" << counters.linksClosed
        << " waiting-closed=" << counters.waitingClosed << "\n";
    for (const auto &[key, regs] : registry)
      for (const Reg &g : regs)
        out << "registered " << NetworkName(key.first) << " " << key.second << " device=" << FormatEndpoint(g.device)
            << " flags=" << int{g.flags} << " port=" << g.link->port << "\n";
    for (const QueryRecord &q : queries)
      out << "query " << NetworkName(q.network) << " " << q.uid << " port=" << q.port
          << " client=" << FormatEndpoint(q.client) << " result=" << ResultName(q.result) << "\n";
    for (const auto &r : active) out << "relayed " << NetworkName(r->network) << " " << r->uid << "\n";
    return out.str();
  }
};

P2pServer::P2pServer() : impl_(std::make_unique<Impl>()) {}
// The threads use Impl through plain pointers, so they must be joined before it is destroyed.
P2pServer::~P2pServer() { stop(); }

bool P2pServer::start(const ServerOptions &options, std::string *error) {
  auto fail = [&](const std::string &what) {
    if (error != nullptr) *error = what;
    impl_->listeners.clear();
    impl_->listenEps.clear();
    impl_->relayListener.reset();
    return false;
  };
  if (impl_->acceptor.joinable()) return fail("already running");
  if (!net::Startup()) return fail("no socket layer");
  auto open = [](const net::Endpoint &at, net::Socket *out, net::Endpoint *bound) {
    net::Socket s(net::TcpSocket());
    if (!s.valid()) return false;
    net::SetReuseAddr(s.get());
    if (net::Bind(s.get(), at) != 0 || net::Listen(s.get(), 128) != 0) return false;
    // A connection can vanish between poll and accept; a blocking accept would then hang the
    // acceptor and with it the sweeps.
    net::SetNonBlocking(s.get(), true);
    // Reads back the real address, which matters when port 0 was requested.
    net::LocalEndpoint(s.get(), bound);
    *out = std::move(s);
    return true;
  };
  // All or nothing: one address that cannot be opened fails the start and closes those opened
  // before it.
  for (const net::Endpoint &e : options.listen) {
    net::Socket s;
    net::Endpoint bound;
    if (!open(e, &s, &bound)) return fail("cannot listen on " + FormatEndpoint(e));
    impl_->listeners.push_back(std::move(s));
    impl_->listenEps.push_back(bound);
  }
  if (options.relay.addr != 0 && !open(options.relay, &impl_->relayListener, &impl_->relayEp))
    return fail("cannot listen on " + FormatEndpoint(options.relay));
  // Set before the thread is created, so the acceptor and its tasks can read the options without a
  // lock.
  impl_->options = options;
  impl_->stopping.store(false);
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
  return true;
}

void P2pServer::stop() {
  // Makes a second stop, or one without a start, do nothing.
  if (!impl_->acceptor.joinable()) return;
  impl_->stopping.store(true, std::memory_order_release);
  impl_->cv.notify_all();
  // The acceptor goes first because it spawns the tasks; after this join no new one can appear.
  // The tables are cleared only once the tasks are finished too.
  impl_->acceptor.join();
  impl_->tasks.joinAll();
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->listeners.clear();
  impl_->relayListener.reset();
  impl_->registry.clear();
  impl_->regCount = 0;
  impl_->links.clear();
  impl_->waiting.clear();
  impl_->pending.clear();
  impl_->active.clear();
}

std::vector<net::Endpoint> P2pServer::listenEndpoints() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->listenEps;
}

net::Endpoint P2pServer::relayEndpoint() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->relayEp;
}

std::string P2pServer::serverText() const {
  std::vector<net::Endpoint> eps = listenEndpoints();
  // Keeps the first endpoints up to the number one server text may carry.
  if (eps.size() > static_cast<size_t>(kMaxServersPerText)) eps.resize(kMaxServersPerText);
  return EncodeServerText(eps);
}

std::vector<QueryRecord> P2pServer::queries() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return {impl_->queries.begin(), impl_->queries.end()};
}

bool P2pServer::waitRegistered(uint8_t network, const std::string &uid, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  // Returns at once if the UID is registered already; otherwise each new registration wakes it to
  // look again, until the timeout.
  return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
    const auto it = impl_->registry.find(Key{network, uid});
    return it != impl_->registry.end() && !it->second.empty();
  });
}

bool P2pServer::deviceEndpoint(uint8_t network, const std::string &uid, net::Endpoint *out) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  const auto it = impl_->registry.find(Key{network, uid});
  // The front entry is also the one a lookup would hand out.
  if (it == impl_->registry.end() || it->second.empty()) return false;
  *out = it->second.front().device;
  return true;
}

void P2pServer::setFault(ServerFault fault, uint8_t network, const std::string &uid) {
  impl_->applyFault(fault, network, uid);
}

size_t P2pServer::activeRelays() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->active.size();
}

std::string P2pServer::statusText() const { return impl_->statusText(); }

std::vector<net::Endpoint> BuiltinServerEndpoints() {
  std::vector<net::Endpoint> all;
  auto add = [&all](const char *text) {
    std::vector<net::Endpoint> eps;
    // A text that does not decode contributes nothing and the others are still used.
    if (!DecodeServerText(text, &eps)) return;
    for (const net::Endpoint &e : eps) {
      const bool known =
          std::any_of(all.begin(), all.end(), [&](const net::Endpoint &k) { return k.addr == e.addr && k.port == e.port; });
      if (!known) all.push_back(e);
    }
  };
  add(settings::kPpppInitText);
  add(settings::kPpcsHostDefaultText);
  add(settings::kPpcsServerText);
  for (const settings::PrefixText &p : settings::kPpppServerTexts) add(p.text);
  // Sorted by address and then port, so the result does not depend on the order of the texts.
  std::sort(all.begin(), all.end(),
            [](const net::Endpoint &a, const net::Endpoint &b) { return a.addr != b.addr ? a.addr < b.addr : a.port < b.port; });
  return all;
}

bool RequestStatus(const net::Endpoint &server, std::string *text) {
  net::Socket s = ConnectWithin(server, kConnectTimeoutMs);
  if (!s.valid() || !SendMessage(s.get(), FrameType::kStatus, {}, kReplyTimeoutMs)) return false;
  Message m;
  // Any other frame type counts as a failure, and *text is left untouched.
  if (RecvMessage(s.get(), &m, kReplyTimeoutMs) != RecvResult::kOk || m.header.type != FrameType::kStatusReply)
    return false;
  text->assign(m.payload.begin(), m.payload.end());
  return true;
}

bool RequestFault(const net::Endpoint &server, ServerFault fault, uint8_t network, const std::string &uid) {
  net::Socket s = ConnectWithin(server, kConnectTimeoutMs);
  // The order kind, network, UID matches what the server's fault handler reads.
  const std::vector<uint8_t> payload = PayloadWriter().u8(static_cast<uint8_t>(fault)).u8(network).text(uid).data();
  if (!s.valid() || !SendMessage(s.get(), FrameType::kFault, payload, kReplyTimeoutMs)) return false;
  Message m;
  // A refused request shows up here as a connection closed without an acknowledgement.
  return RecvMessage(s.get(), &m, kReplyTimeoutMs) == RecvResult::kOk && m.header.type == FrameType::kFaultAck;
}

}  // namespace rdz::p2p
