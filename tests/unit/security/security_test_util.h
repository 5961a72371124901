// Helpers of the security tests: hex text, a trace capture, reference AES
// through the backend, and the client's side of the two encrypted logins.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/os.h"
#include "rdz/settings.h"
#include "security/crypto_backend.h"
#include "security/crypto_internal.h"
#include "security/p2p_crypto.h"

namespace rdz::testing_security {

// The login request's sizes and its new-generation marker (header byte 16).
inline constexpr int kLoginBodySize = 688;
inline constexpr int kLoginHeaderSize = 24;
inline constexpr uint8_t kNewLoginMarker = 10;

inline std::string Hex(const uint8_t *bytes, size_t count, bool upper = false) {
  static const char *lower = "0123456789abcdef";
  static const char *upperDigits = "0123456789ABCDEF";
  const char *digits = upper ? upperDigits : lower;
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

inline std::vector<uint8_t> FromHex(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Collects every trace line while it lives.
class TraceCapture {
 public:
  TraceCapture() { test_seams::SetTraceSink(&TraceCapture::Sink, this); }
  ~TraceCapture() { test_seams::SetTraceSink(nullptr, nullptr); }
  TraceCapture(const TraceCapture &) = delete;
  TraceCapture &operator=(const TraceCapture &) = delete;
  const std::vector<std::string> &lines() const { return lines_; }
  std::string joined() const {
    std::string all;
    for (const auto &l : lines_)
      all += l;
    return all;
  }

 private:
  static void Sink(const char *line, void *user) { static_cast<TraceCapture *>(user)->lines_.emplace_back(line); }
  std::vector<std::string> lines_;
};

// Plain AES-128 ECB of whole blocks through the backend, as the oracle of the masked forms.
inline void ReferenceEncrypt(const uint8_t *key16, uint8_t *data, size_t blocks, bool masked) {
  alignas(16) uint8_t state[crypto_backend::kAesStateSize] = {};
  ASSERT_EQ(crypto_backend::AesPrepare(state, key16), 0);
  if (masked) {
    for (size_t i = 0; i < blocks * 16; ++i)
      data[i] ^= settings::kBlockMask;
  }
  ASSERT_EQ(crypto_backend::AesEcbEncrypt(state, data, blocks), 0);
  crypto_backend::AesRelease(state);
}

inline void ReferenceDecrypt(const uint8_t *key16, uint8_t *data, size_t blocks, bool masked) {
  alignas(16) uint8_t state[crypto_backend::kAesStateSize] = {};
  ASSERT_EQ(crypto_backend::AesPrepare(state, key16), 0);
  ASSERT_EQ(crypto_backend::AesEcbDecrypt(state, data, blocks), 0);
  if (masked) {
    for (size_t i = 0; i < blocks * 16; ++i)
      data[i] ^= settings::kBlockMask;
  }
  crypto_backend::AesRelease(state);
}

// The 688-byte login body from a 704-byte login block.
inline std::vector<uint8_t> BodyFromBlock(const uint8_t *block704) {
  std::vector<uint8_t> body(kLoginBodySize, 0);
  std::memcpy(body.data() + 4, block704 + 64, 320);
  std::memcpy(body.data() + 346, block704 + 384, 320);
  return body;
}

struct ClientLogin {
  std::vector<uint8_t> header = std::vector<uint8_t>(kLoginHeaderSize, 0);
  std::vector<uint8_t> body;
  int32_t rc = -1;
};

// Old generation: Init, MakeLoginBlock, body, Encrypt.
inline ClientLogin MakeOldClientLogin(CP2PCrypto *c, const char *uid, const char *user, const char *password) {
  ClientLogin out;
  c->SetGeneration(0);
  c->Init(uid);
  uint8_t block[kLoginBlockSize];
  out.rc = c->MakeLoginBlock(user, password, uid, block);
  if (out.rc != 0) return out;
  out.body = BodyFromBlock(block);
  c->Encrypt(out.body.data(), kLoginBodySize);
  return out;
}

// New generation: InitV22 (or a binding with another key word), MakeLoginBlock,
// body, checksum, Encrypt, header with marker, checksum and key word.
inline ClientLogin MakeNewClientLogin(CP2PCrypto *c, const char *uid, const char *user, const char *password,
                                      const uint32_t *otherKeyWord = nullptr) {
  ClientLogin out;
  c->SetGeneration(0);
  uint32_t keyWord = 0;
  if (otherKeyWord != nullptr) {
    keyWord = *otherKeyWord;
    security_internal::BindV22(c, uid, user, password, keyWord, nullptr, nullptr);
  } else {
    c->InitV22(uid, user, password, &keyWord);
  }
  uint8_t block[kLoginBlockSize];
  out.rc = c->MakeLoginBlock(user, password, uid, block);
  if (out.rc != 0) return out;
  out.body = BodyFromBlock(block);
  const uint32_t sum = CP2PCrypto::Checksum(out.body.data(), kLoginBodySize);
  c->Encrypt(out.body.data(), kLoginBodySize);
  out.header[16] = kNewLoginMarker;
  out.header[17] = static_cast<uint8_t>(sum & 0xFF);
  out.header[18] = static_cast<uint8_t>((sum >> 8) & 0xFF);
  for (int i = 0; i < 4; ++i)
    out.header[20 + i] = static_cast<uint8_t>(keyWord >> (8 * i));
  return out;
}

}  // namespace rdz::testing_security
