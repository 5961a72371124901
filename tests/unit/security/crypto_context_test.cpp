// The crypto context: binding, masked AES blocks and both cipher generations.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "security_test_util.h"

namespace rdz {
namespace {

using testing_security::Hex;
using testing_security::ReferenceDecrypt;
using testing_security::ReferenceEncrypt;
using testing_security::TraceCapture;

// Pins down how a crypto context turns texts into keys and what its two cipher generations do to a
// buffer. Most tests run on a fixture with two bound contexts: generation 0 encrypts under key A,
// generation 1 under the session key with an XOR mask on top. Expected bytes are built separately,
// usually from the Reference helpers, and compared with what Encrypt and Decrypt leave in place.
// The later tests call the AES block functions directly, then try contexts whose keys are not
// ready.
constexpr char kUid[] = "XXXX-123456-ABCDE";
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "s3cret!";

// The fixed seed makes the data repeatable, so a failing length or byte index shows up again with
// the same plaintext.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto &b : out)
    b = static_cast<uint8_t>(gen());
  return out;
}

// Key A of the old binding, computed from its definition over the plain backend.
std::vector<uint8_t> ExpectedUidKey(const char *uid) {
  // Ten bytes of key text are copied over a zeroed field, so the last six key bytes stay zero.
  uint8_t bindingKey[16] = {};
  // A 16-byte key field, zero-padded; not a string.
  std::memcpy(bindingKey, settings::kBindingKeyText, 10);  // NOLINT(bugprone-not-null-terminated-result)
  // Padding is the character '0' (0x30), not a zero byte. The 17-character kUid is followed by 15
  // of them to fill two AES blocks.
  std::vector<uint8_t> padded(32, '0');
  std::memcpy(padded.data(), uid, std::min<size_t>(std::strlen(uid), 32));
  ReferenceEncrypt(bindingKey, padded.data(), 2, true);
  return padded;
}

// Both contexts are rebuilt for each test, so a test may rebind or re-key them freely. The two
// differ in binding as well as in generation: Init for one, InitV22 followed by InitExt for the
// other.
class CryptoContext : public ::testing::Test {
 protected:
  void SetUp() override {
    old_.SetGeneration(0);
    old_.Init(kUid);
    fresh_.SetGeneration(0);
    fresh_.InitV22(kUid, kUser, kPassword, nullptr);
    // A fatal failure in SetUp makes gtest skip the test body, so no generation 1 test runs
    // without a session key. Without that key Encrypt would leave its buffer unchanged.
    ASSERT_EQ(fresh_.InitExt(kUid, kUser, kPassword), 0);
    fresh_.SetGeneration(1);
  }
  CP2PCrypto old_;    // generation 0, key A
  CP2PCrypto fresh_;  // generation 1, session key ready
};

TEST_F(CryptoContext, ConstructionLeavesEveryFieldZero) {
  CP2PCrypto c;
  EXPECT_EQ(c.generation(), 0);
  EXPECT_EQ(c.s32KeyAReady, 0);
  EXPECT_EQ(c.s32ExtReady, 0);
  EXPECT_EQ(c.szUid[0], '\0');
  // One block of zeros serves each comparison below, so it has to be at least as long as the
  // largest field compared.
  const std::vector<uint8_t> zero(1024, 0);
  EXPECT_EQ(0, std::memcmp(c.au8RandA, zero.data(), 32));
  EXPECT_EQ(0, std::memcmp(c.au8SessionKey, zero.data(), 16));
  EXPECT_EQ(0, std::memcmp(c.szBaseKey, zero.data(), sizeof c.szBaseKey));
  EXPECT_EQ(0, std::memcmp(c.au8UidKey, zero.data(), sizeof c.au8UidKey));
}

TEST_F(CryptoContext, InitDerivesKeyAFromTheBindingKeyAndThePaddedUid) {
  const auto expected = ExpectedUidKey(kUid);
  EXPECT_EQ(Hex(old_.au8UidKey, 32), Hex(expected.data(), 32));
  EXPECT_EQ(old_.au8UidKey[32], 0);
  // The AES key is the first 16 of the 32 encrypted bytes, while au8UidKey keeps all 32 with a
  // zero byte after them.
  EXPECT_EQ(Hex(old_.stKeyCtxA.au8Key, 16), Hex(expected.data(), 16));
  EXPECT_STREQ(old_.szUid, kUid);
  EXPECT_EQ(old_.s32KeyAReady, 1);

  // A second binding of the same UID separates what is derived from what is drawn: key A repeats,
  // the random values do not.
  CP2PCrypto again;
  again.Init(kUid);
  EXPECT_EQ(Hex(again.stKeyCtxA.au8Key, 16), Hex(old_.stKeyCtxA.au8Key, 16));
  EXPECT_NE(Hex(again.au8RandA, 32), Hex(old_.au8RandA, 32)) << "every binding draws new random values";
}

TEST_F(CryptoContext, InitCutsAUidOver32Characters) {
  const std::string longUid(40, 'K');
  CP2PCrypto c;
  c.Init(longUid.c_str());
  EXPECT_EQ(std::string(c.szUid), longUid.substr(0, 32));
  // Binding the already cut text must give the same key, which proves that characters 33 to 40
  // have no influence on it.
  CP2PCrypto cut;
  cut.Init(longUid.substr(0, 32).c_str());
  EXPECT_EQ(Hex(c.stKeyCtxA.au8Key, 16), Hex(cut.stKeyCtxA.au8Key, 16));
  EXPECT_EQ(c.au8UidKey[32], 0);
}

// Init replaces the UID binding but leaves the session state alone. A context rebound this way
// still encrypts in generation 1 under the key that InitExt made for the earlier UID.
TEST_F(CryptoContext, BindingAgainKeepsTheSessionKeyAndGeneration) {
  uint8_t key[16];
  std::memcpy(key, fresh_.au8SessionKey, 16);
  fresh_.Init("YYYY-000001-ZZZZZ");
  EXPECT_EQ(fresh_.s32ExtReady, 1);
  EXPECT_EQ(fresh_.generation(), 1);
  EXPECT_EQ(0, std::memcmp(key, fresh_.au8SessionKey, 16));
}

// Expected size is the length rounded down to a multiple of 16 and capped at 400: 17 gives 16, 401
// and 688 both give 400.
struct BlockLimitCase {
  int32_t length;
  int32_t encryptedBytes;
};

TEST_F(CryptoContext, GenerationZeroEncryptsWholeBlocksOfTheFirst400Bytes) {
  const BlockLimitCase cases[] = {{1, 0}, {15, 0}, {16, 16}, {17, 16}, {400, 400}, {401, 400}, {688, 400}};
  for (const auto &c : cases) {
    const auto plain = RandomBytes(static_cast<size_t>(c.length), 7);
    auto buffer = plain;
    EXPECT_EQ(old_.Encrypt(buffer.data(), c.length), 0);
    auto expected = plain;
    // Only the leading blocks of the expected copy are encrypted. The rest stays plaintext, so the
    // comparison also catches any change to the tail.
    if (c.encryptedBytes > 0) ReferenceEncrypt(old_.stKeyCtxA.au8Key, expected.data(), c.encryptedBytes / 16, true);
    EXPECT_EQ(Hex(buffer.data(), buffer.size()), Hex(expected.data(), expected.size())) << c.length;
  }
}

// The mask runs in stretches of 43 bytes, and a final stretch that is exactly full stays bare. So
// 86 is masked up to 43 and 4300 up to 4257, while 44 and 5120 leave a partial stretch and are
// masked to the end.
struct MaskCase {
  int32_t length;
  int32_t maskedUpTo;  // bytes [0, maskedUpTo) carry the mask
};

TEST_F(CryptoContext, GenerationOneMaskCoversTheWholeBufferButABareLastRun) {
  const MaskCase cases[] = {{5, 5}, {43, 0}, {44, 44}, {86, 43}, {129, 86}, {160, 160}, {5120, 5120}, {4300, 4257}};
  for (const auto &c : cases) {
    const auto plain = RandomBytes(static_cast<size_t>(c.length), 11);
    auto buffer = plain;
    EXPECT_EQ(fresh_.Encrypt(buffer.data(), c.length), 0);
    auto aesOnly = plain;
    AesKeyContext k;
    AesSetKey(&k, fresh_.au8SessionKey, 16);
    // Running AES alone over the same plaintext gives the layer beneath the mask. XOR with the
    // real output then leaves just the mask, or zero where there is none. Past byte 400 AES has
    // stopped, so there the mask lies directly on plaintext.
    AesEncryptBlocks(&k, aesOnly.data(), c.length);
    for (int32_t i = 0; i < c.length; ++i) {
      const uint8_t mask = i < c.maskedUpTo ? settings::kGen1MaskTable[i % 43] : 0;
      ASSERT_EQ(buffer[i] ^ aesOnly[i], mask) << "length " << c.length << " byte " << i;
    }
  }
}

TEST_F(CryptoContext, GenerationOneBlocksUseTheSessionKey) {
  // 43 bytes: no mask, so the first 32 bytes are two masked AES blocks under the session key.
  const auto plain = RandomBytes(43, 3);
  auto buffer = plain;
  fresh_.Encrypt(buffer.data(), 43);
  auto expected = plain;
  // Bytes 32 to 42 fill no whole block and carry no mask at this length, so they must come out as
  // plaintext.
  ReferenceEncrypt(fresh_.au8SessionKey, expected.data(), 2, true);
  EXPECT_EQ(Hex(buffer.data(), 43), Hex(expected.data(), 43));
}

TEST_F(CryptoContext, RoundTripsInBothGenerations) {
  // The lengths sit on both sides of each boundary: the 16-byte block, the 43-byte mask run and
  // the 400-byte AES limit.
  const int32_t lengths[] = {1, 3, 4, 15, 16, 17, 42, 43, 44, 86, 129, 160, 400, 401, 688, 5120};
  for (CP2PCrypto *c : {&old_, &fresh_}) {
    for (int32_t length : lengths) {
      const auto plain = RandomBytes(static_cast<size_t>(length), static_cast<uint32_t>(length));
      auto buffer = plain;
      c->Encrypt(buffer.data(), length);
      // Below 16 bytes generation 0 has no whole block to encrypt and returns the plaintext, so a
      // difference can be demanded only from 16 upwards.
      if (length >= 16) {
        EXPECT_NE(Hex(buffer.data(), 16), Hex(plain.data(), 16));
      }
      c->Decrypt(buffer.data(), length);
      EXPECT_EQ(Hex(buffer.data(), buffer.size()), Hex(plain.data(), plain.size()))
          << "generation " << c->generation() << " length " << length;
    }
  }
}

// Decrypt leaves data alone when its encrypted form starts with 00 00 00 01. To reach that case
// through Encrypt, the test fixes the wanted ciphertext first and works back to its plaintext with
// ReferenceDecrypt.
TEST_F(CryptoContext, DecryptRefusesTheAesStepForAnEncryptedFormBeginning00000001) {
  std::vector<uint8_t> cipher = RandomBytes(48, 5);
  cipher[0] = 0;
  cipher[1] = 0;
  cipher[2] = 0;
  cipher[3] = 1;

  // Generation 0: the plaintext whose encrypted form is cipher.
  auto plain = cipher;
  ReferenceDecrypt(old_.stKeyCtxA.au8Key, plain.data(), 3, true);
  auto buffer = plain;
  old_.Encrypt(buffer.data(), 48);
  ASSERT_EQ(Hex(buffer.data(), 48), Hex(cipher.data(), 48));
  old_.Decrypt(buffer.data(), 48);
  EXPECT_EQ(Hex(buffer.data(), 48), Hex(cipher.data(), 48)) << "left as it was";

  // Generation 1: the refusal looks at the buffer after unmasking and leaves it unmasked.
  plain = cipher;
  ReferenceDecrypt(fresh_.au8SessionKey, plain.data(), 3, true);
  buffer = plain;
  fresh_.Encrypt(buffer.data(), 48);
  // The mask covers all 48 bytes, since 48 is no multiple of 43, so the output differs from the
  // bare ciphertext. Decrypt removes the mask, then meets the prefix and stops, which leaves the
  // bare ciphertext rather than the plaintext.
  EXPECT_NE(Hex(buffer.data(), 48), Hex(cipher.data(), 48));
  fresh_.Decrypt(buffer.data(), 48);
  EXPECT_EQ(Hex(buffer.data(), 48), Hex(cipher.data(), 48));
}

TEST(AesDecryptBlocks, RefusalRules) {
  AesKeyContext k;
  const uint8_t key[16] = {9};
  AesSetKey(&k, key, 16);
  uint8_t prefixed[32] = {0, 0, 0, 1, 5, 6};
  uint8_t copy[32];
  std::memcpy(copy, prefixed, 32);
  EXPECT_EQ(AesDecryptBlocks(&k, prefixed, 32), -1);
  EXPECT_EQ(0, std::memcmp(prefixed, copy, 32));
  // Three bytes are too few to hold the four-byte prefix, and the length alone causes the refusal.
  // From four bytes on, a buffer without a whole block is accepted and returned unchanged.
  uint8_t tiny[3] = {1, 2, 3};
  EXPECT_EQ(AesDecryptBlocks(&k, tiny, 3), -1);
  uint8_t small[15] = {1, 2, 3, 4};
  EXPECT_EQ(AesDecryptBlocks(&k, small, 15), 0);
  EXPECT_EQ(small[0], 1) << "no whole block: unchanged";
  // Differs from the refused prefix in the fourth byte only, which shows that all four bytes must
  // match.
  uint8_t other[32] = {0, 0, 0, 2};
  EXPECT_EQ(AesDecryptBlocks(&k, other, 32), 0);
  EXPECT_EQ(AesDecryptBlocks(nullptr, other, 32), -1);
}

TEST(AesEncryptBlocks, StopsAfter25BlocksAndLeavesTheTail) {
  AesKeyContext k;
  const uint8_t key[16] = {1, 2, 3};
  AesSetKey(&k, key, 16);
  std::vector<uint8_t> buffer(16 * 30, 0xAB);
  AesEncryptBlocks(&k, buffer.data(), static_cast<int32_t>(buffer.size()));
  // Blocks are encrypted independently with no chaining, so equal input blocks give equal output
  // and one reference block stands for the first 25. Thirty blocks are 480 bytes, five blocks past
  // the 400-byte limit.
  std::vector<uint8_t> block(16, 0xAB);
  ReferenceEncrypt(key, block.data(), 1, true);
  for (int b = 0; b < 30; ++b) {
    const uint8_t *expected = b < 25 ? block.data() : nullptr;
    if (expected != nullptr) {
      EXPECT_EQ(0, std::memcmp(buffer.data() + 16 * b, expected, 16)) << "block " << b;
    } else {
      EXPECT_EQ(buffer[16 * b], 0xAB) << "block " << b;
    }
  }
}

// A call that cannot encrypt still returns 0 and leaves the buffer as it was, so the return value
// does not tell a caller whether anything was encrypted.
TEST(CryptoContextNoKey, EncryptAndDecryptLeaveTheBufferWithoutAKey) {
  TraceCapture trace;
  CP2PCrypto c;
  const auto plain = RandomBytes(64, 1);
  auto buffer = plain;
  EXPECT_EQ(c.Encrypt(buffer.data(), 64), 0);
  EXPECT_EQ(c.Decrypt(buffer.data(), 64), 0);
  EXPECT_EQ(buffer, plain);
  EXPECT_TRUE(trace.lines().empty());

  // Bound, but generation 1 before InitExt: unchanged, with the diagnostic.
  c.Init(kUid);
  EXPECT_EQ(c.SetGeneration(1), 0);
  EXPECT_EQ(c.Encrypt(buffer.data(), 64), 0);
  EXPECT_EQ(c.Decrypt(buffer.data(), 64), 0);
  EXPECT_EQ(buffer, plain);
  // One line comes from each of the two calls. The fatal check on the count also protects the
  // index in the next line.
  ASSERT_EQ(trace.lines().size(), 2u);
  EXPECT_NE(trace.lines()[0].find("not call InitExt"), std::string::npos);

  // Missing buffers and empty lengths change nothing and do not crash.
  c.SetGeneration(0);
  EXPECT_EQ(c.Encrypt(nullptr, 64), 0);
  EXPECT_EQ(c.Decrypt(buffer.data(), 0), 0);
  EXPECT_EQ(c.Encrypt(buffer.data(), -3), 0);
  EXPECT_EQ(buffer, plain);
}

}  // namespace
}  // namespace rdz
