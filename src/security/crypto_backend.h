// The platform's crypto primitives behind one small interface: AES-128 on whole
// 16-byte blocks (ECB, no padding) with a prepared key, MD5 and strong random
// bytes, and Base64. One implementation per platform: openssl/ (libcrypto) and win32/ (CNG).
//
// Every function returns 0 on success and -1 on failure, and never throws.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rdz::crypto_backend {

// A prepared AES-128 key lives in caller-owned storage of this size and
// alignment; its content is the backend's own. All zero bytes is the empty
// state, so zero-filled storage needs no set-up.
inline constexpr size_t kAesStateSize = 512;
inline constexpr size_t kAesStateAlign = 16;

// Prepares (or re-keys in place) the state for a 16-byte key. Re-keying reuses
// what the state already holds, so calling it often is cheap. The caller
// serialises all calls on one state.
int32_t AesPrepare(void *state, const uint8_t key[16]);
// Frees what the state holds and leaves it empty. An empty state is fine.
void AesRelease(void *state);
// Encrypts or decrypts blockCount whole blocks in place, each on its own.
// -1 for an empty state.
int32_t AesEcbEncrypt(void *state, uint8_t *data, size_t blockCount);
int32_t AesEcbDecrypt(void *state, uint8_t *data, size_t blockCount);

// MD5 of length bytes (data may be null when length is 0).
int32_t Md5(const void *data, size_t length, uint8_t digest[16]);
// length bytes from the platform's cryptographically strong generator.
int32_t RandomBytes(void *out, size_t length);
// Standard Base64 with "=" padding and no line breaks, zero-terminated: out holds
// outSize bytes, at least 4 * ceil(count / 3) + 1; *written gets the characters
// before the terminator. count from 1 to INT32_MAX.
int32_t Base64Encode(const uint8_t *bytes, size_t count, char *out, size_t outSize, size_t *written);

}  // namespace rdz::crypto_backend
