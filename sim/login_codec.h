// The device's side of the login bodies, over device/device_login.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "security/p2p_crypto.h"

namespace rdz::sim {

struct OpenedLogin {
  bool credentialsOk = false;
  uint8_t randA[32] = {};
  uint8_t randB[32] = {};
};

// Plain body: u32 0, then the Base64 text of "user:password" and its zero byte.
bool CheckPlainLogin(const uint8_t *body, uint32_t length, const std::string &user, const std::string &password);
// 688-byte encrypted bodies. False when the body cannot be opened at all.
bool OpenOldLogin(const uint8_t *body688, const std::string &uid, const std::string &user, const std::string &password,
                  OpenedLogin *out);
bool OpenNewLogin(const uint8_t *header24, const uint8_t *body688, const std::string &uid, const std::string &user,
                  const std::string &password, OpenedLogin *out);

// The session's crypto state after an accepted login: generation 0 (key A of the
// UID) or generation 1 (the session key of the new generation).
std::unique_ptr<CP2PCrypto> MakeOldSessionCrypto(const std::string &uid);
std::unique_ptr<CP2PCrypto> MakeNewSessionCrypto(const uint8_t *header24, const std::string &uid,
                                                 const std::string &user, const std::string &password,
                                                 const OpenedLogin &login);

}  // namespace rdz::sim
