// libcrypto implementation of the crypto backend.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <new>

#include "security/crypto_backend.h"

namespace rdz::crypto_backend {
namespace {

// Two cipher contexts, made once per state and re-keyed in place. A direction is
// keyed only when it is first used after a key change: the generation-1 path
// re-sets the same key before every call and mostly runs one direction.
struct AesState {
  // All-zero storage reads as two null contexts and clear flags, which is the empty state.
  EVP_CIPHER_CTX *enc;
  EVP_CIPHER_CTX *dec;
  uint8_t key[16];
  uint8_t hasKey;
  uint8_t encKeyed;
  uint8_t decKeyed;
};
static_assert(sizeof(AesState) <= kAesStateSize);
static_assert(alignof(AesState) <= kAesStateAlign);

AesState *StateOf(void *state) {
  return std::launder(reinterpret_cast<AesState *>(state));
}

// Makes the context on first use, otherwise gives the existing one a new key. *ctx is set only
// when set-up succeeded, so a failed attempt leaves it null and the next call tries again.
bool KeyDirection(EVP_CIPHER_CTX **ctx, const uint8_t *key, int encrypt) {
  if (*ctx == nullptr) {
    EVP_CIPHER_CTX *made = EVP_CIPHER_CTX_new();
    if (made == nullptr) return false;
    if (EVP_CipherInit_ex(made, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt) != 1) {
      EVP_CIPHER_CTX_free(made);
      return false;
    }
    // With padding on, decryption would hold back the last block and Run's length check would
    // fail.
    EVP_CIPHER_CTX_set_padding(made, 0);
    *ctx = made;
    return true;
  }
  // The null cipher argument keeps AES-128-ECB and changes the key alone.
  return EVP_CipherInit_ex(*ctx, nullptr, nullptr, key, nullptr, encrypt) == 1;
}

int32_t Run(AesState *s, bool encrypt, uint8_t *data, size_t blockCount) {
  if (!s->hasKey) return -1;
  if (blockCount == 0) return 0;
  // EVP_CipherUpdate takes an int length: 134217727 blocks is the largest count whose 16-fold
  // fits.
  if (blockCount > static_cast<size_t>(INT_MAX / 16)) return -1;
  EVP_CIPHER_CTX **ctx = encrypt ? &s->enc : &s->dec;
  uint8_t *keyed = encrypt ? &s->encKeyed : &s->decKeyed;
  // The flag is set after keying succeeds, so a failure is retried at the next call.
  if (!*keyed) {
    if (!KeyDirection(ctx, s->key, encrypt ? 1 : 0)) return -1;
    *keyed = 1;
  }
  const int length = static_cast<int>(blockCount * 16);
  int written = 0;
  // ECB without padding keeps no state between calls, so no final step is due.
  if (EVP_CipherUpdate(*ctx, data, &written, data, length) != 1 || written != length) return -1;
  return 0;
}

}  // namespace

int32_t AesPrepare(void *state, const uint8_t key[16]) {
  if (state == nullptr || key == nullptr) return -1;
  AesState *s = StateOf(state);
  // An unchanged key returns here with both directions still keyed as they were, which makes the
  // per-message AesSetKey of generation 1 cheap.
  if (s->hasKey && std::memcmp(s->key, key, 16) == 0) return 0;
  std::memcpy(s->key, key, 16);
  s->hasKey = 1;
  s->encKeyed = 0;
  s->decKeyed = 0;
  return 0;
}

void AesRelease(void *state) {
  if (state == nullptr) return;
  AesState *s = StateOf(state);
  // Freeing null is allowed, and the zeroing makes a second release harmless.
  EVP_CIPHER_CTX_free(s->enc);
  EVP_CIPHER_CTX_free(s->dec);
  std::memset(state, 0, kAesStateSize);
}

int32_t AesEcbEncrypt(void *state, uint8_t *data, size_t blockCount) {
  if (state == nullptr || (data == nullptr && blockCount != 0)) return -1;
  return Run(StateOf(state), true, data, blockCount);
}

int32_t AesEcbDecrypt(void *state, uint8_t *data, size_t blockCount) {
  if (state == nullptr || (data == nullptr && blockCount != 0)) return -1;
  return Run(StateOf(state), false, data, blockCount);
}

int32_t Md5(const void *data, size_t length, uint8_t digest[16]) {
  if (digest == nullptr || (data == nullptr && length != 0)) return -1;
  // An empty input gets the address of a real byte, so EVP_Digest is not handed a null pointer.
  static const uint8_t kEmpty = 0;
  unsigned int outLength = 0;
  if (EVP_Digest(length != 0 ? data : &kEmpty, length, digest, &outLength, EVP_md5(), nullptr) != 1 ||
      outLength != 16) {
    return -1;
  }
  return 0;
}

int32_t RandomBytes(void *out, size_t length) {
  if (out == nullptr && length != 0) return -1;
  auto *bytes = static_cast<unsigned char *>(out);
  while (length > 0) {
    // RAND_bytes takes an int, so longer requests go in pieces; a failure may leave earlier pieces
    // written.
    const int piece = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
    if (RAND_bytes(bytes, piece) != 1) return -1;
    bytes += piece;
    length -= static_cast<size_t>(piece);
  }
  return 0;
}

int32_t Base64Encode(const uint8_t *bytes, size_t count, char *out, size_t outSize, size_t *written) {
  if (bytes == nullptr || out == nullptr || written == nullptr || count == 0 || count > INT_MAX) return -1;
  if (outSize < 4 * ((count + 2) / 3) + 1) return -1;
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), bytes, static_cast<int>(count));
  if (n < 0) return -1;
  *written = static_cast<size_t>(n);
  return 0;
}

}  // namespace rdz::crypto_backend
