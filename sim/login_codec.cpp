/*
 * Checks the three kinds of login body against a device's credentials and builds the crypto
 * context of an encrypted session. Plain bodies are compared here as Base64 text; encrypted ones
 * go to the device_login functions, whose result Keep cuts down to an OpenedLogin. For the new
 * generation that OpenedLogin then goes into MakeNewSessionCrypto, together with the same request
 * header.
 */
#include "login_codec.h"

#include <cstring>
#include <vector>

#include "device/device_login.h"
#include "proto/device_wire.h"

namespace rdz::sim {

namespace {

void Keep(const DeviceLoginResult &r, OpenedLogin *out) {
  out->credentialsOk = r.bodyOk && r.credentialsOk;
  std::memcpy(out->randA, r.randA, sizeof out->randA);
  std::memcpy(out->randB, r.randB, sizeof out->randB);
}

}  // namespace

bool CheckPlainLogin(const uint8_t *body, uint32_t length, const std::string &user, const std::string &password) {
  if (length <= wire::kPlainLoginOffText) return false;
  const auto *text = reinterpret_cast<const char *>(body + wire::kPlainLoginOffText);
  const size_t max = length - wire::kPlainLoginOffText;
  // strnlen stops at the body's end, so text without a zero byte is not read past. Bytes after the
  // zero are ignored.
  const size_t n = strnlen(text, max);
  if (n == max) return false;  // no terminating zero inside the body
  if (wire::LoadU32(body) != 0) return false;
  const std::string joined = user + ":" + password;
  // Base64 turns each started group of 3 bytes into 4 characters, plus the zero: 10 characters
  // joined need 12 / 3 * 4 + 1 = 17 bytes.
  std::vector<char> expected((joined.size() + 2) / 3 * 4 + 1, 0);
  Base64EncodeString(joined.c_str(), expected.data());
  return std::strlen(expected.data()) == n && std::memcmp(expected.data(), text, n) == 0;
}

bool OpenOldLogin(const uint8_t *body688, const std::string &uid, const std::string &user, const std::string &password,
                  OpenedLogin *out) {
  DeviceLoginResult r;
  // Refused arguments return before Keep, so *out stays as the caller set it.
  if (DeviceOpenOldLogin(body688, uid.c_str(), user.c_str(), password.c_str(), &r) != 0) return false;
  Keep(r, out);
  return r.bodyOk;
}

bool OpenNewLogin(const uint8_t *header24, const uint8_t *body688, const std::string &uid, const std::string &user,
                  const std::string &password, OpenedLogin *out) {
  DeviceLoginResult r;
  if (DeviceOpenNewLogin(header24, body688, uid.c_str(), user.c_str(), password.c_str(), &r) != 0) return false;
  Keep(r, out);
  return r.bodyOk;
}

std::unique_ptr<CP2PCrypto> MakeOldSessionCrypto(const std::string &uid) {
  auto crypto = std::make_unique<CP2PCrypto>();
  if (DeviceMakeSessionCrypto(crypto.get(), 0, uid.c_str(), nullptr, nullptr, nullptr) != 0) return nullptr;
  return crypto;
}

std::unique_ptr<CP2PCrypto> MakeNewSessionCrypto(const uint8_t *header24, const std::string &uid,
                                                 const std::string &user, const std::string &password,
                                                 const OpenedLogin &login) {
  DeviceLoginResult r;
  // Call this only after OpenNewLogin returned true: the body is taken as opened here. OpenedLogin
  // has no key word, so it is read again from the header.
  r.bodyOk = true;
  r.credentialsOk = login.credentialsOk;
  std::memcpy(r.randA, login.randA, sizeof r.randA);
  std::memcpy(r.randB, login.randB, sizeof r.randB);
  r.keyWord = DeviceKeyWord(header24);
  auto crypto = std::make_unique<CP2PCrypto>();
  if (DeviceMakeSessionCrypto(crypto.get(), 1, uid.c_str(), user.c_str(), password.c_str(), &r) != 0) {
    return nullptr;
  }
  return crypto;
}

}  // namespace rdz::sim
