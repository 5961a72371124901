// Windows CNG (bcrypt) implementation of the crypto backend.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// bcrypt.h after windows.h: it needs its base types.
#include <bcrypt.h>
#include <wincrypt.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>

#include "security/crypto_backend.h"

namespace rdz::crypto_backend {
namespace {

bool Ok(NTSTATUS status) { return status >= 0; }

// Opening a provider is costly, so each is opened once per process and kept
// open: closing it while the process unloads would call into a DLL that may
// already be gone. Key and hash objects are allocated by CNG itself.
struct Providers {
  BCRYPT_ALG_HANDLE aes = nullptr;
  BCRYPT_ALG_HANDLE md5 = nullptr;
};

const Providers &GetProviders() {
  static Providers providers;
  static std::once_flag once;
  std::call_once(once, [] {
    BCRYPT_ALG_HANDLE aes = nullptr;
    if (Ok(BCryptOpenAlgorithmProvider(&aes, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
      auto *mode = const_cast<wchar_t *>(BCRYPT_CHAIN_MODE_ECB);
      if (Ok(BCryptSetProperty(aes, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode),
                               static_cast<ULONG>((std::wcslen(mode) + 1) * sizeof(wchar_t)), 0))) {
        providers.aes = aes;
      } else {
        BCryptCloseAlgorithmProvider(aes, 0);
      }
    }
    BCRYPT_ALG_HANDLE md5 = nullptr;
    if (Ok(BCryptOpenAlgorithmProvider(&md5, BCRYPT_MD5_ALGORITHM, nullptr, 0))) providers.md5 = md5;
  });
  return providers;
}

// The key handle and the raw key it was made from; all zero is the empty state.
struct AesState {
  BCRYPT_KEY_HANDLE key;
  uint8_t raw[16];
};
static_assert(sizeof(AesState) <= kAesStateSize);
static_assert(alignof(AesState) <= kAesStateAlign);

AesState *StateOf(void *state) { return std::launder(reinterpret_cast<AesState *>(state)); }

int32_t Run(void *state, bool encrypt, uint8_t *data, size_t blockCount) {
  if (state == nullptr || (data == nullptr && blockCount != 0)) return -1;
  AesState *s = StateOf(state);
  if (s->key == nullptr) return -1;
  if (blockCount == 0) return 0;
  if (blockCount > static_cast<size_t>(ULONG_MAX / 16)) return -1;
  const auto length = static_cast<ULONG>(blockCount * 16);
  ULONG written = 0;
  // ECB without padding: no IV, whole blocks only, in place.
  const NTSTATUS status = encrypt ? BCryptEncrypt(s->key, data, length, nullptr, nullptr, 0, data, length, &written, 0)
                                  : BCryptDecrypt(s->key, data, length, nullptr, nullptr, 0, data, length, &written, 0);
  return Ok(status) && written == length ? 0 : -1;
}

}  // namespace

int32_t AesPrepare(void *state, const uint8_t key[16]) {
  if (state == nullptr || key == nullptr) return -1;
  AesState *s = StateOf(state);
  if (s->key != nullptr && std::memcmp(s->raw, key, 16) == 0) return 0;
  const Providers &p = GetProviders();
  if (p.aes == nullptr) return -1;
  BCRYPT_KEY_HANDLE made = nullptr;
  if (!Ok(BCryptGenerateSymmetricKey(p.aes, &made, nullptr, 0, const_cast<PUCHAR>(key), 16, 0))) return -1;
  if (s->key != nullptr) BCryptDestroyKey(s->key);
  s->key = made;
  std::memcpy(s->raw, key, 16);
  return 0;
}

void AesRelease(void *state) {
  if (state == nullptr) return;
  AesState *s = StateOf(state);
  if (s->key != nullptr) BCryptDestroyKey(s->key);
  SecureZeroMemory(state, kAesStateSize);
}

int32_t AesEcbEncrypt(void *state, uint8_t *data, size_t blockCount) { return Run(state, true, data, blockCount); }

int32_t AesEcbDecrypt(void *state, uint8_t *data, size_t blockCount) { return Run(state, false, data, blockCount); }

int32_t Md5(const void *data, size_t length, uint8_t digest[16]) {
  if (digest == nullptr || (data == nullptr && length != 0)) return -1;
  const Providers &p = GetProviders();
  if (p.md5 == nullptr) return -1;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!Ok(BCryptCreateHash(p.md5, &hash, nullptr, 0, nullptr, 0, 0))) return -1;
  bool ok = true;
  auto *bytes = static_cast<PUCHAR>(const_cast<void *>(data));
  while (ok && length > 0) {
    const ULONG piece = length > static_cast<size_t>(ULONG_MAX) ? ULONG_MAX : static_cast<ULONG>(length);
    ok = Ok(BCryptHashData(hash, bytes, piece, 0));
    bytes += piece;
    length -= piece;
  }
  ok = ok && Ok(BCryptFinishHash(hash, digest, 16, 0));
  BCryptDestroyHash(hash);
  return ok ? 0 : -1;
}

int32_t RandomBytes(void *out, size_t length) {
  if (out == nullptr && length != 0) return -1;
  auto *bytes = static_cast<PUCHAR>(out);
  while (length > 0) {
    const ULONG piece = length > static_cast<size_t>(ULONG_MAX) ? ULONG_MAX : static_cast<ULONG>(length);
    if (!Ok(BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return -1;
    bytes += piece;
    length -= piece;
  }
  return 0;
}

int32_t Base64Encode(const uint8_t *bytes, size_t count, char *out, size_t outSize, size_t *written) {
  if (bytes == nullptr || out == nullptr || written == nullptr || count == 0 || count > INT_MAX) return -1;
  if (outSize < 4 * ((count + 2) / 3) + 1 || outSize > ULONG_MAX) return -1;
  // In: the buffer's size with the terminator; out: the characters without it.
  DWORD size = static_cast<DWORD>(outSize);
  if (!CryptBinaryToStringA(bytes, static_cast<DWORD>(count), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, out, &size)) {
    return -1;
  }
  *written = size;
  return 0;
}

}  // namespace rdz::crypto_backend
