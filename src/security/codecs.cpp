// Stateless codecs of the crypto context: Base64, the MD5 hex digest, the
// byte-sum checksum and the random values of a binding.
#include <cstdio>
#include <cstring>

#include "security/crypto_backend.h"
#include "security/crypto_internal.h"
#include "security/p2p_crypto.h"

namespace rdz {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A character outside the alphabet decodes as this value.
constexpr uint8_t kOutsideValue = 63;
// Random bytes run from 0 to 160, the range that the key derivation's bands divide among
// themselves.
constexpr int kRandRange = 161;
constexpr int kMarkedBase = 128;
constexpr int kMarkedRange = 32;

// Built at compile time. Entries start at -1 because 0 is a real value, that of 'A'; '=' has no
// entry of its own and so counts as outside the alphabet.
struct DecodeTable {
  int8_t value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i)
      value[i] = -1;
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr DecodeTable kDecode;

// Fills 32 bytes from 34 random words. A word of 1000 gives 1000 % 161 = 34; out is untouched when
// the generator fails.
int32_t FillRand(uint8_t *out) {
  // One word per byte keeps the modulo bias near 2^-24; two more pick the marked byte.
  uint32_t words[security_internal::kRandSize + 2];
  if (crypto_backend::RandomBytes(words, sizeof words) != 0) return -1;
  for (int i = 0; i < security_internal::kRandSize; ++i)
    out[i] = static_cast<uint8_t>(words[i] % kRandRange);
  // Overwrites one byte after the fill, so at least one lies in 128 to 159. Words 70 and 45 put
  // 128 + 13 = 141 at index 6.
  const uint32_t index = words[security_internal::kRandSize] % security_internal::kRandSize;
  out[index] = static_cast<uint8_t>(kMarkedBase + words[security_internal::kRandSize + 1] % kMarkedRange);
  return 0;
}

}  // namespace

int32_t QV_V22_GetRands(uint8_t *randA, uint8_t *randB) {
  if (randA == nullptr || randB == nullptr) {
    (void)std::fputs("QV_V22_GetRands failed\n", stdout);
    return -1;
  }
  if (FillRand(randA) != 0 || FillRand(randB) != 0) {
    RDZ_TRACE("random source failed\n");
    return -1;
  }
  return 0;
}

int32_t QV_P2P_MD5_Get(const char *text, char *out33) {
  if (text == nullptr || out33 == nullptr) return -1;
  static constexpr char kHex[] = "0123456789abcdef";
  uint8_t digest[16];
  // The limit bounds the read too: a text without a terminator in its first 1024 bytes is digested
  // over just those.
  const size_t length = strnlen(text, security_internal::kMd5InputLimit);
  if (crypto_backend::Md5(text, length, digest) != 0) return -1;
  for (int i = 0; i < 16; ++i) {
    out33[static_cast<size_t>(2 * i)] = kHex[digest[i] >> 4];
    out33[static_cast<size_t>(2 * i + 1)] = kHex[digest[i] & 0x0F];
  }
  out33[32] = '\0';
  return 0;
}

void Base64Encode(const uint8_t *bytes, int32_t count, char *out, uint32_t *outLength) {
  if (out == nullptr) return;
  out[0] = '\0';
  if (outLength != nullptr) *outLength = 0;
  if (count < 1 || bytes == nullptr) return;
  // The caller's buffer holds 4 * ceil(count / 3) + 1 bytes.
  const size_t size = 4 * ((static_cast<size_t>(count) + 2) / 3) + 1;
  size_t written = 0;
  if (crypto_backend::Base64Encode(bytes, static_cast<size_t>(count), out, size, &written) != 0) {
    out[0] = '\0';
    return;
  }
  if (outLength != nullptr) *outLength = static_cast<uint32_t>(written);
}

void Base64EncodeString(const char *text, char *out) {
  if (out == nullptr) return;
  if (text == nullptr) {
    out[0] = '\0';
    return;
  }
  const size_t length = std::strlen(text);
  // Texts here are user names and passwords; a text beyond the i32 range is cut.
  const int32_t count = length > 0x7FFFFFF0u ? 0x7FFFFFF0 : static_cast<int32_t>(length);
  Base64Encode(reinterpret_cast<const uint8_t *>(text), count, out, nullptr);
}

// Writes at most 3 * (length / 4) bytes.
int32_t Base64Decode(const char *text, int32_t length, uint8_t *out) {
  if (text == nullptr || out == nullptr || length < 4) return 0;
  // Up to three characters after the last whole group are ignored.
  const int32_t groups = length / 4;
  int32_t n = 0;
  for (int32_t g = 0; g < groups; ++g) {
    uint8_t v[4];
    int outside = 0;
    for (int k = 0; k < 4; ++k) {
      const int8_t d = kDecode.value[static_cast<unsigned char>(text[4 * g + k])];
      if (d < 0) {
        ++outside;
        v[k] = kOutsideValue;
      } else {
        v[k] = static_cast<uint8_t>(d);
      }
    }
    const uint8_t b0 = static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4));
    const uint8_t b1 = static_cast<uint8_t>((v[1] << 4) | (v[2] >> 2));
    const uint8_t b2 = static_cast<uint8_t>((v[2] << 6) | v[3]);
    // "TQ==" gives the values 19, 16, 63, 63: b0 is 77 and n grows by one. The extra byte is
    // overwritten by the next group, if there is one.
    if (outside == 2) {
      // The left-over low bits go into one more byte, which the count leaves out.
      out[n] = b0;
      out[n + 1] = static_cast<uint8_t>(v[1] << 4);
      n += 1;
    } else if (outside == 1) {
      // "TWE=" gives 19, 22, 4, 63, so 77 and 97 are counted and a zero byte follows them.
      out[n] = b0;
      out[n + 1] = b1;
      out[n + 2] = static_cast<uint8_t>(v[2] << 6);
      n += 2;
    } else {
      out[n] = b0;
      out[n + 1] = b1;
      out[n + 2] = b2;
      n += 3;
    }
  }
  return n;
}

uint32_t CP2PCrypto::Checksum(const uint8_t *buffer, int32_t length) {
  if (buffer == nullptr || length < 1) return 0;
  // Unsigned, so a long buffer wraps modulo 2^32; the bytes FF 02 give 257.
  uint32_t sum = 0;
  for (int32_t i = 0; i < length; ++i)
    sum += buffer[i];
  return sum;
}

}  // namespace rdz
