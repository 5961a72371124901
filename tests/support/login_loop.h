// Pieces shared by the login integration tests and the login benchmark: the lock
// of the built-in P2P ports, tunnels, and the connect-and-login loop of a session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera_sim.h"
#include "base/process.h"
#include "security/p2p_crypto.h"
#include "transport/login_info.h"
#include "transport/p2p_tun.h"

namespace rdz::testenv {

// Loopback addresses of the pieces: distinct second octets so that direct and
// relayed paths classify as P2P and relay.
inline constexpr char kDeviceAddr[] = "127.1.0.1";
inline constexpr char kRelayAddr[] = "127.2.0.1";

// Holds the lock of the built-in P2P ports for its lifetime; it waits for any
// other holder, in this process or another.
class BuiltinPortsLock {
 public:
  BuiltinPortsLock();
  BuiltinPortsLock(const BuiltinPortsLock &) = delete;
  BuiltinPortsLock &operator=(const BuiltinPortsLock &) = delete;
  bool held() const { return lock_.held(); }

 private:
  proc::FileLock lock_;
};

std::unique_ptr<CP2PTun> MakeTunnel(sim::Network network);

// The outcome of one connect-and-login as a session makes it.
struct OpenResult {
  int32_t result = 0;            // 0, 1, 2 on success, else the failing code
  int32_t session = -1;          // open session id on success
  int32_t calls = 0;             // DAZA_Authenticate calls made
  std::vector<int32_t> results;  // each call's result
  LoginInfo info{};
};

// The session's crypto context as QVP2P_Login leaves it (bound, generation 1).
std::unique_ptr<CP2PCrypto> MakeLoginCrypto(const std::string &uid);

// DAZA_Login once, then DAZA_Authenticate up to three times while it returns
// -1025 or a value above 2; a failure closes the session.
OpenResult OpenSession(CP2PTun &tun, const std::string &uid, const std::string &user, const std::string &password,
                       int32_t loginKind, int32_t newGeneration, CP2PCrypto *crypto);

// Waits (bounded) until the device has no open session. True when it has none.
bool WaitNoSessions(sim::Simulator &sim, const std::string &uid, uint32_t limitMs = 3000);

}  // namespace rdz::testenv
