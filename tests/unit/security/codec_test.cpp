// Known answers of the backend and the codecs (FIPS-197, RFC 1321, RFC 4648),
// and the codecs' own rules for odd input.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "security_test_util.h"

namespace rdz {
namespace {

using testing_security::FromHex;
using testing_security::Hex;

struct AesVector {
  const char *key;
  const char *plain;
  const char *cipher;
};
// FIPS-197 appendix C.1 and appendix B.
constexpr AesVector kAesVectors[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
};

TEST(CryptoBackend, AesKnownAnswersBothWays) {
  for (const auto &v : kAesVectors) {
    alignas(16) uint8_t state[crypto_backend::kAesStateSize] = {};
    const auto key = FromHex(v.key);
    auto data = FromHex(v.plain);
    ASSERT_EQ(crypto_backend::AesPrepare(state, key.data()), 0);
    ASSERT_EQ(crypto_backend::AesEcbEncrypt(state, data.data(), 1), 0);
    EXPECT_EQ(Hex(data.data(), 16), v.cipher);
    // Both calls work in place, so this starts from the ciphertext checked above and has to bring
    // the plaintext back.
    ASSERT_EQ(crypto_backend::AesEcbDecrypt(state, data.data(), 1), 0);
    EXPECT_EQ(Hex(data.data(), 16), v.plain);
    crypto_backend::AesRelease(state);
  }
}

// If AesPrepare replaced the key for encryption only, the earlier AesEcbDecrypt would leave a
// context under key 1, and the second vector would decrypt to something else.
TEST(CryptoBackend, RekeyingOneStateTakesTheNewKeyInBothDirections) {
  alignas(16) uint8_t state[crypto_backend::kAesStateSize] = {};
  const auto key1 = FromHex(kAesVectors[0].key);
  const auto key2 = FromHex(kAesVectors[1].key);
  // Decrypt under key 1 first so that both directions hold a keyed context.
  auto warm = FromHex(kAesVectors[0].cipher);
  ASSERT_EQ(crypto_backend::AesPrepare(state, key1.data()), 0);
  ASSERT_EQ(crypto_backend::AesEcbDecrypt(state, warm.data(), 1), 0);
  ASSERT_EQ(crypto_backend::AesPrepare(state, key2.data()), 0);
  auto data = FromHex(kAesVectors[1].cipher);
  ASSERT_EQ(crypto_backend::AesEcbDecrypt(state, data.data(), 1), 0);
  EXPECT_EQ(Hex(data.data(), 16), kAesVectors[1].plain);
  // Back to the first key, now checked by encryption, so each direction is tested after a key
  // change.
  ASSERT_EQ(crypto_backend::AesPrepare(state, key1.data()), 0);
  data = FromHex(kAesVectors[0].plain);
  ASSERT_EQ(crypto_backend::AesEcbEncrypt(state, data.data(), 1), 0);
  EXPECT_EQ(Hex(data.data(), 16), kAesVectors[0].cipher);
  crypto_backend::AesRelease(state);
  uint8_t block[16] = {};
  EXPECT_EQ(crypto_backend::AesEcbEncrypt(state, block, 1), -1) << "a released state holds no key";
}

// In ECB mode a block's result depends on the key and the block alone; a chaining mode would give
// a different second block.
TEST(CryptoBackend, EcbTreatsEqualBlocksAlike) {
  alignas(16) uint8_t state[crypto_backend::kAesStateSize] = {};
  const auto key = FromHex(kAesVectors[0].key);
  std::vector<uint8_t> data;
  for (int i = 0; i < 3; ++i) {
    const auto p = FromHex(kAesVectors[0].plain);
    data.insert(data.end(), p.begin(), p.end());
  }
  ASSERT_EQ(crypto_backend::AesPrepare(state, key.data()), 0);
  ASSERT_EQ(crypto_backend::AesEcbEncrypt(state, data.data(), 3), 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Hex(data.data() + 16 * i, 16), kAesVectors[0].cipher);
  crypto_backend::AesRelease(state);
}

// A 3-byte key is stored as 1, 2, 3 and thirteen zeros; of a 20-byte key, bytes 17 to 20 are left
// out.
TEST(AesSetKey, PadsShortKeysIgnoresLongOnesAndRefusesNoContext) {
  const uint8_t longKey[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  AesKeyContext ctx;
  ASSERT_EQ(AesSetKey(&ctx, longKey, 3), 0);
  const uint8_t padded[16] = {1, 2, 3};
  EXPECT_EQ(0, std::memcmp(ctx.au8Key, padded, 16));
  // The same context is reused, so the longer key also has to replace the zeros of the padded one.
  ASSERT_EQ(AesSetKey(&ctx, longKey, 20), 0);
  EXPECT_EQ(0, std::memcmp(ctx.au8Key, longKey, 16));
  EXPECT_EQ(AesSetKey(nullptr, longKey, 16), -1);

  // The padded key is the one the cipher uses.
  ASSERT_EQ(AesSetKey(&ctx, longKey, 3), 0);
  // Both ciphers start from the same block of zeros, so a difference can come only from the key or
  // the cipher. The length for AesEncryptBlocks is in bytes.
  uint8_t block[16] = {};
  uint8_t expected[16] = {};
  AesEncryptBlocks(&ctx, block, 16);
  testing_security::ReferenceEncrypt(padded, expected, 1, true);
  EXPECT_EQ(Hex(block, 16), Hex(expected, 16));
}

// RFC 1321 appendix A.5.
TEST(Md5Get, Rfc1321TestSuite) {
  // The texts are 0, 1, 3, 14, 26, 62 and 80 bytes long. MD5 needs at least 9 bytes of padding, so
  // 62 (62 + 9 = 71) and 80 take a second 64-byte block.
  const std::pair<const char *, const char *> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &[text, digest] : cases) {
    char out[33];
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(QV_P2P_MD5_Get(text, out), 0) << text;
    EXPECT_STREQ(out, digest) << text;
  }
}

TEST(Md5Get, DigestsAtMostTheFirst1024BytesAndRefusesMissingPointers) {
  std::string text(2000, 'q');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>('a' + i % 26);
  // Three digests pin the limit from both sides: a longer limit would make the first differ from
  // the second, a shorter one would make the first equal the third.
  char whole[33], first1024[33], first1023[33];
  ASSERT_EQ(QV_P2P_MD5_Get(text.c_str(), whole), 0);
  ASSERT_EQ(QV_P2P_MD5_Get(text.substr(0, 1024).c_str(), first1024), 0);
  ASSERT_EQ(QV_P2P_MD5_Get(text.substr(0, 1023).c_str(), first1023), 0);
  EXPECT_STREQ(whole, first1024);
  EXPECT_STRNE(whole, first1023);
  EXPECT_EQ(QV_P2P_MD5_Get(nullptr, whole), -1);
  EXPECT_EQ(QV_P2P_MD5_Get("abc", nullptr), -1);
}

// RFC 4648 section 10.
constexpr std::pair<const char *, const char *> kBase64Vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648VectorsEncodeAndDecode) {
  for (const auto &[plain, encoded] : kBase64Vectors) {
    char out[16];
    std::memset(out, 'x', sizeof out);
    // A start value that no vector's length equals, so the check below proves it was written. The
    // terminator is not counted: "Zg==" gives 4.
    uint32_t length = 99;
    Base64Encode(reinterpret_cast<const uint8_t *>(plain), static_cast<int32_t>(std::strlen(plain)), out, &length);
    EXPECT_STREQ(out, encoded);
    EXPECT_EQ(length, std::strlen(encoded));
    std::memset(out, 'x', sizeof out);
    Base64EncodeString(plain, out);
    EXPECT_STREQ(out, encoded);

    uint8_t decoded[16] = {};
    const int32_t n = Base64Decode(encoded, static_cast<int32_t>(std::strlen(encoded)), decoded);
    EXPECT_EQ(n, static_cast<int32_t>(std::strlen(plain))) << encoded;
    EXPECT_EQ(0, std::memcmp(decoded, plain, std::strlen(plain))) << encoded;
  }
}

TEST(Base64, EncodeOfAllByteValuesRoundTripsWithoutLineBreaks) {
  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i)
    bytes[i] = static_cast<uint8_t>(255 - i);
  // 256 bytes are 85 full groups and one of a single byte, so 86 groups of 4 characters (344) and
  // the terminator.
  std::vector<char> text(4 * 86 + 1, 'x');
  uint32_t length = 0;
  Base64Encode(bytes.data(), 256, text.data(), &length);
  ASSERT_EQ(length, 4u * 86u);
  EXPECT_EQ(std::strlen(text.data()), length);
  // MIME-style encoders break lines at 76 characters, which a text of 344 would reach.
  EXPECT_EQ(std::string(text.data()).find('\n'), std::string::npos);
  // Room for three bytes per group, more than the 256 counted: the last group also writes an
  // uncounted byte.
  std::vector<uint8_t> back(3 * 86, 0);
  ASSERT_EQ(Base64Decode(text.data(), static_cast<int32_t>(length), back.data()), 256);
  EXPECT_EQ(0, std::memcmp(back.data(), bytes.data(), 256));
}

TEST(Base64, EncodeOfNothingIsTheEmptyText) {
  char out[4] = {'x', 'x', 'x', 'x'};
  uint32_t length = 7;
  // The pointer is valid, so the count alone decides; below, a negative count is treated like 0
  // and the length pointer may be null.
  Base64Encode(reinterpret_cast<const uint8_t *>("abc"), 0, out, &length);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(length, 0u);
  out[0] = 'x';
  Base64Encode(reinterpret_cast<const uint8_t *>("abc"), -5, out, nullptr);
  EXPECT_EQ(out[0], '\0');
}

struct DecodeCase {
  const char *name;
  std::string text;
  int32_t count;
  std::vector<int> written;  // every byte written, counted or not; -1 = left as it was
};

// Each character stands for 6 bits. "QR==" starts with the values 16 and 17: the first byte is 16
// << 2 | 17 >> 4 = 65 ('A'), and the low four bits of 17 land in the next byte as 0x10, which is
// written but not counted.
TEST(Base64, DecodeRulesForShortTextPaddingAndForeignCharacters) {
  // Foreign characters matter by number, not by place: one in a group gives 2 bytes, two give 1,
  // and none, three or four give 3. "Q=QQ" starts with the values 16, 63, 16, so its bytes are 16
  // << 2 | 63 >> 4 = 0x43 and 15 << 4 | 16 >> 2 = 0xF4.
  const DecodeCase cases[] = {
      {"three characters", "QUJ", 0, {-1, -1, -1, -1}},
      {"six characters decode the first four", "QUJDRE", 3, {'A', 'B', 'C', -1}},
      {"one byte writes an uncounted zero after it", "QQ==", 1, {'A', 0, -1, -1}},
      {"two bytes write an uncounted zero after them", "QUI=", 2, {'A', 'B', 0, -1}},
      {"left-over bits of a one-byte group", "QR==", 1, {'A', 0x10, -1, -1}},
      {"left-over bits of a two-byte group", "QUJ=", 2, {'A', 'B', 0x40, -1}},
      {"a foreign character counts as padding and as 63", "Q=QQ", 2, {0x43, 0xF4, 0x00, -1}},
      {"bytes above 127 count as padding", "\xC3\xA9QQ", 1, {0xFF, 0xF0, -1, -1}},
      {"four foreign characters give three bytes of 63s", "====", 3, {0xFF, 0xFF, 0xFF, -1}},
      {"three foreign characters give three bytes", "Q===", 3, {0x43, 0xFF, 0xFF, -1}},
      {"a group after a short one overwrites the uncounted byte", "QQ==QUJD", 4, {'A', 'A', 'B', 'C'}},
  };
  for (const auto &c : cases) {
    uint8_t out[8];
    // 0xEE marks untouched bytes; a -1 in `written` is turned into it below.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(Base64Decode(c.text.data(), static_cast<int32_t>(c.text.size()), out), c.count) << c.name;
    for (size_t i = 0; i < c.written.size(); ++i) {
      const int expected = c.written[i] < 0 ? 0xEE : c.written[i];
      EXPECT_EQ(out[i], expected) << c.name << " byte " << i;
    }
  }
}

TEST(Base64, DecodeNeverWritesMoreThanThreeBytesPerGroup) {
  // Every four-character combination of one alphabet letter and "=" stays within 3 bytes.
  const char chars[] = {'A', '=', '\x80'};
  // Three characters in 4 places give 81 texts. The base-3 digits of mask pick them, lowest first:
  // mask 5 gives 2, 1, 0, 0, so \x80, =, A, A.
  for (int mask = 0; mask < 81; ++mask) {
    char text[4];
    int m = mask;
    for (char &ch : text) {
      ch = chars[m % 3];
      m /= 3;
    }
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const int32_t n = Base64Decode(text, 4, out);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 3);
    EXPECT_EQ(out[3], 0xEE);
  }
}

// 97 + 98 + 99 = 294, and 0xFF + 0x80 = 255 + 128 = 383 = 0x17F; signed bytes would give -129 for
// the second.
TEST(Checksum, SumsBytesUnsignedAndWraps) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(CP2PCrypto::Checksum(abc, 3), 294u);
  const uint8_t high[] = {0xFF, 0x80};
  EXPECT_EQ(CP2PCrypto::Checksum(high, 2), 0x17Fu);
  EXPECT_EQ(CP2PCrypto::Checksum(abc, 0), 0u);
  EXPECT_EQ(CP2PCrypto::Checksum(abc, -1), 0u);
  EXPECT_EQ(CP2PCrypto::Checksum(nullptr, 3), 0u);
}

TEST(GetRands, ValuesLieInRangeWithOneMarkedByteAndDiffer) {
  std::set<std::string> seen;
  int firstByteMarked = 0;
  for (int round = 0; round < 200; ++round) {
    uint8_t a[32], b[32];
    ASSERT_EQ(QV_V22_GetRands(a, b), 0);
    for (const uint8_t *r : {a, b}) {
      // A generator that marked index 0 every time would reach 400 here; the limit below is 200.
      firstByteMarked += r[0] >= 128 && r[0] <= 159;
      int marked = 0;
      for (int i = 0; i < 32; ++i) {
        // 160 is allowed but lies outside the marked range of 128 to 159.
        EXPECT_LE(r[i], 160);
        marked += r[i] >= 128 && r[i] <= 159;
      }
      EXPECT_GE(marked, 1);
      seen.insert(Hex(r, 32));
    }
  }
  EXPECT_EQ(seen.size(), 400u);
  // The marked byte sits at a random index, not always at the same one (about 92 of 400 expected here).
  EXPECT_LT(firstByteMarked, 200);
}

TEST(GetRands, MissingBufferGivesMinusOneAndItsLine) {
  uint8_t a[32];
  ::testing::internal::CaptureStdout();
  // Either missing buffer fails the call, and each failure prints one line, so the captured text
  // holds it twice.
  EXPECT_EQ(QV_V22_GetRands(a, nullptr), -1);
  EXPECT_EQ(QV_V22_GetRands(nullptr, a), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "QV_V22_GetRands failed\nQV_V22_GetRands failed\n");
}

}  // namespace
}  // namespace rdz
