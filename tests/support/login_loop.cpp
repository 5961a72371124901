/*
 * Opens sessions the way the app does, without the app around it. MakeTunnel and MakeLoginCrypto
 * supply the parts; OpenSession connects once, then repeats the authenticate step on the same
 * handle. The crypto pointer is only borrowed and stays in the returned info, so the caller keeps
 * that object alive.
 */
#include "login_loop.h"

#include <chrono>
#include <thread>

#include "transport/daza_net.h"
#include "transport/kw_daza_net.h"

namespace rdz::testenv {

// The built-in server texts name fixed loopback ports: one user at a time.
BuiltinPortsLock::BuiltinPortsLock() : lock_(proc::PortLockPath("p2p-builtin")) {}

std::unique_ptr<CP2PTun> MakeTunnel(sim::Network network) {
  if (network == sim::Network::kPpcs) return std::make_unique<CSYSTun>();
  return std::make_unique<CKWSTun>();
}

std::unique_ptr<CP2PCrypto> MakeLoginCrypto(const std::string &uid) {
  auto crypto = std::make_unique<CP2PCrypto>();
  crypto->Init(uid.c_str());
  crypto->SetGeneration(1);
  return crypto;
}

OpenResult OpenSession(CP2PTun &tun, const std::string &uid, const std::string &user, const std::string &password,
                       int32_t loginKind, int32_t newGeneration, CP2PCrypto *crypto) {
  constexpr int kMaxCalls = 3;
  constexpr int32_t kOtherGeneration = -1025;
  OpenResult out;
  out.info.s32LoginKind = loginKind;
  out.info.s32NewGeneration = newGeneration;
  out.info.pCrypto = crypto;
  int32_t handle = -1;
  int32_t r = tun.DAZA_Login(&handle, uid.c_str(), user.c_str(), password.c_str(), &out.info);
  // A failed connect returns with calls at 0 and results empty, which sets it apart from a refused
  // login.
  if (r < 0) {
    tun.DAZA_Close(handle);
    out.result = r;
    return out;
  }
  for (int call = 1; call <= kMaxCalls; ++call) {
    r = tun.DAZA_Authenticate(&handle, uid.c_str(), user.c_str(), password.c_str(), &out.info);
    ++out.calls;
    out.results.push_back(r);
    // From here the caller owns the handle and must close it.
    if (r >= 0 && r <= 2) {
      out.result = r;
      out.session = handle;
      return out;
    }
    // Results of -1025, 3, 0 make three calls and succeed; -5 stops after one.
    if ((r == kOtherGeneration || r > 2) && call < kMaxCalls) continue;
    break;
  }
  tun.DAZA_Close(handle);
  out.result = r;
  return out;
}

bool WaitNoSessions(sim::Simulator &sim, const std::string &uid, uint32_t limitMs) {
  constexpr uint32_t kPollMs = 20;
  // The limit counts sleeps only; a limit of 0 still checks once.
  for (uint32_t waited = 0; waited <= limitMs; waited += kPollMs) {
    if (sim.Sessions(uid).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return false;
}

}  // namespace rdz::testenv
