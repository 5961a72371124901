// src/security: the login security of a session. The crypto context below, the
// key derivations of the encrypted logins, and AES-128, MD5, Base64 and strong
// random bytes behind one backend interface per platform (crypto_backend.h;
// openssl/ and win32/). Stands on base/ and the built-in settings.
//
// The session's crypto context: AES-128 blocks with the block mask in two cipher
// generations, and the key derivations of the encrypted logins.
#pragma once

#include <cstdint>

#include "base/os.h"

namespace rdz {

// A raw AES-128 key and the backend's prepared form of it (opaque; it may own
// backend resources, which the destructor frees).
struct AesKeyContext {
  AesKeyContext();
  ~AesKeyContext();
  AesKeyContext(const AesKeyContext &) = delete;
  AesKeyContext &operator=(const AesKeyContext &) = delete;

  uint8_t au8Key[16];
  alignas(16) uint8_t au8Schedule[512];
};

// Clears the context and loads min(length, 16) key bytes, zero-padded. 0, or -1 without a context.
int32_t AesSetKey(AesKeyContext *ctx, const void *key, int32_t length);
// Masked AES on the first min(length / 16, 25) blocks, in place. 0.
int32_t AesEncryptBlocks(AesKeyContext *ctx, uint8_t *buffer, int32_t length);
// 0, or -1 when it refuses (length below 4, or a buffer beginning 00 00 00 01).
int32_t AesDecryptBlocks(AesKeyContext *ctx, uint8_t *buffer, int32_t length);

// Fills two 32-byte random values (bytes 0-160, one byte 128-159). 0, or -1.
int32_t QV_V22_GetRands(uint8_t *randA, uint8_t *randB);
// MD5 of at most the first 1024 bytes of text, as 32 lowercase hex characters and a zero. 0, or -1.
int32_t QV_P2P_MD5_Get(const char *text, char *out33);
int32_t QV_P2P_V22_GetKeyA(const char *uid, const char *user, const char *password, const uint8_t *rand32,
                           uint8_t *key16);
int32_t QV_P2P_V22_GetDataB(const char *uid, const char *user, const char *password, const uint8_t *rand32,
                            uint8_t *key16);

// Standard Base64 with "=" padding; the output ends with a zero byte (4 * ceil(count / 3) + 1 bytes).
void Base64Encode(const uint8_t *bytes, int32_t count, char *out, uint32_t *outLength);
void Base64EncodeString(const char *text, char *out);
// Decodes length / 4 whole groups; characters outside the alphabet count as padding.
// Writes no terminator; returns the number of bytes decoded.
int32_t Base64Decode(const char *text, int32_t length, uint8_t *out);

inline constexpr int kLoginBlockSize = 704;

class CP2PCrypto {
 public:
  CP2PCrypto();
  ~CP2PCrypto();
  CP2PCrypto(const CP2PCrypto &) = delete;
  CP2PCrypto &operator=(const CP2PCrypto &) = delete;

  // Binds the context to a UID with the built-in key text (old generation).
  void Init(const char *uid);
  int32_t SetGeneration(int32_t generation);
  // Both return 0 whatever happened; a missing key leaves the buffer unchanged.
  int32_t Encrypt(uint8_t *buffer, int32_t length);
  int32_t Decrypt(uint8_t *buffer, int32_t length);
  static uint32_t Checksum(const uint8_t *buffer, int32_t length);

  // The 704-byte login block from the user name, password and UID. 0, or -1.
  int32_t MakeLoginBlock(const char *user, const char *password, const char *uid, uint8_t *out704);
  // The new-generation binding; stores the key word when keyWord is not null.
  void InitV22(const char *uid, const char *user, const char *password, uint32_t *keyWord);
  // The generation-1 session key from the binding's random values. 0, -1, or a derivation's code.
  int32_t InitExt(const char *uid, const char *user, const char *password);

  int32_t generation() const { return s32Generation; }

  // Fields in the order of the design.
  char szUid[33];
  uint8_t au8UidKey[33];
  AesKeyContext stKeyCtxA;
  int32_t s32KeyAReady;
  uint8_t au8RandA[32];
  uint8_t au8RandB[32];
  int32_t s32ExtReady;
  int32_t s32Generation;
  uint8_t au8SessionKey[16];
  AesKeyContext stKeyCtxB;
  char szBaseKey[1024];
  Mutex csLock;
};

}  // namespace rdz
