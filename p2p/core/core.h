// p2p/core: the engine shared by our PPCS_API and PPPP_API (p2p/api gives each
// its C layer) and by the P2P server (p2p/server): sessions over TCP with
// channels, credit and heartbeats (session.h), the frame codec (wire.h), UIDs
// and server texts, and the tunables of all of it (tunables.h).
//
// One P2P library instance (PPCS_API and PPPP_API each hold one, on their own
// network): the client side, the device side and the session table.
//
// Threads: every session has a reader and a writer (session.h); the device
// side adds one accept thread for its listener, one thread per rendezvous
// server it is registered with (relay requests arrive there; it refreshes the
// registrations and re-registers them after the server comes back), and a
// short-lived thread per incoming handshake. API calls block only on their own session,
// registration or exchange; the instance lock is never held across I/O.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/task_list.h"
#include "core/session.h"
#include "core/wire.h"
#include "base/net.h"

namespace rdz::p2p {

class Core {
 public:
  explicit Core(Network network);
  ~Core();
  Core(const Core &) = delete;
  Core &operator=(const Core &) = delete;

  int32_t initialize(const char *initText);
  int32_t initializeExt(const char *initText, int32_t a, int32_t b, int32_t c, int32_t d, const char *vendorText);
  int32_t deinitialize();
  int32_t networkDetect(void *info);

  // serverText null: the servers of the init text.
  int32_t connect(const char *uid, const char *serverText);
  int32_t check(int32_t session, void *info84);
  int32_t checkBuffer(int32_t session, uint8_t channel, uint32_t *writeWaiting, uint32_t *readReady);
  int32_t write(int32_t session, uint8_t channel, const char *data, int32_t length);
  int32_t read(int32_t session, uint8_t channel, char *buffer, int32_t *length, uint32_t timeoutMs);
  int32_t forceClose(int32_t session);

  int32_t listen(const char *uid, uint32_t timeoutMs, uint32_t flags, const char *serverText);
  int32_t listenBreak(const char *uid);

  int32_t setDeviceAddress(const char *address);
  int32_t fault(int32_t session, uint32_t kind, uint8_t channel, uint32_t value);
  int32_t wait(int32_t session, uint8_t channel, uint32_t events, uint32_t timeoutMs);
  int32_t waitBreak(int32_t session);

 private:
  struct Registration;
  struct ServerLink;
  struct LinkTiming {
    uint32_t retryMinMs = 0;
    uint32_t retryMaxMs = 0;
    uint32_t refreshMs = 0;
    uint32_t ackMs = 0;
  };

  std::shared_ptr<Session> findLocked(int32_t session) const;
  int32_t lookupSession(int32_t session, std::shared_ptr<Session> *out);
  void reapLocked();
  int32_t addSession(std::shared_ptr<Session> s, uint64_t epoch);

  int32_t connectVia(const std::string &uid, const std::vector<net::Endpoint> &servers, uint64_t epoch);
  int32_t clientHandshake(net::Socket &s, const std::string &uid, uint32_t timeoutMs);
  void serveIncoming(net::Socket s, PathMode mode);
  void acceptLoop();
  void linkLoop(std::shared_ptr<ServerLink> link);
  void serveLink(ServerLink &link, const LinkTiming &timing, bool resend, uint32_t *backoff);
  bool reconnect(ServerLink &link);
  bool sendRegistrations(ServerLink &link, uint64_t *last);
  bool wantedBy(const net::Endpoint &server) const;
  net::Endpoint bindFromFor(const net::Endpoint &server) const;
  void relayToDevice(net::Endpoint relay, uint32_t token);

  bool ensureListenerLocked(const std::vector<net::Endpoint> &servers);
  std::shared_ptr<ServerLink> linkTo(const net::Endpoint &server, bool *tried);
  int registerWith(const std::shared_ptr<Registration> &reg);

  const Network network_;
  mutable std::mutex mu_;
  // Writers of initialized_ and sessions_ hold it as well as mu_, so that the
  // lookups of every Read and Write need only this one, shared.
  mutable std::shared_mutex tableMu_;
  bool initialized_ = false;
  uint64_t epoch_ = 0;
  std::vector<net::Endpoint> servers_;
  std::map<int32_t, std::shared_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<Session>> closing_;
  int32_t nextId_ = 0;

  // Device side.
  std::map<std::string, std::shared_ptr<Registration>> regs_;
  net::Socket listener_;
  net::Endpoint listenEp_{};
  std::thread acceptThread_;
  std::mutex linksMu_;
  std::map<uint64_t, std::shared_ptr<ServerLink>> links_;
  TaskList tasks_;
  std::atomic<bool> stopping_{false};

  // The heartbeats of the sessions in sessions_: one thread, from initialize to
  // deinitialize, that looks every kBeatTickMs while there are sessions. Each
  // thread has its own control, so that an initialize right after a deinitialize
  // cannot take back the stop of the thread that one is still joining.
  struct BeatControl {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool kick = false;
  };
  void beatLoop(BeatControl *control);
  // Wakes the beat thread for a session just added; mu_ held.
  void kickBeatsLocked();
  std::shared_ptr<BeatControl> beat_;  // mu_
  std::thread beatThread_;             // mu_
  std::string deviceAddress_;
};

}  // namespace rdz::p2p
