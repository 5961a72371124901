// The login block, the new-generation binding and the session key derivation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "security_test_util.h"

namespace rdz {
namespace {

using security_internal::KeyRecipe;
using testing_security::Hex;
using testing_security::ReferenceEncrypt;
using testing_security::TraceCapture;

// Checks how login texts become a login block and how both key derivations reach their results. A
// context is bound by Init or InitV22, which readies key A and draws random values; MakeLoginBlock
// then encrypts the two credential texts under key A and scatters the random values among them.
// InitExt derives two further keys from the same texts and random values and combines them into
// the session key. The last tests feed the derivation chosen random values so that each key byte
// can be predicted.
constexpr char kUid[] = "XXXX-123456-ABCDE";
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "s3cret!";

// Expands seven ranges, both ends included, into single offsets in table order. The order matters:
// the entry at index i is where random byte i is stored.
std::vector<int> HiddenPositions(const settings::Range *table) {
  std::vector<int> out;
  for (int r = 0; r < 7; ++r) {
    for (int p = table[r].lo; p <= table[r].hi; ++p)
      out.push_back(p);
  }
  return out;
}

// The credential texts a block carries, decrypted with the context's key A.
void OpenBlock(CP2PCrypto *c, const uint8_t *block, std::string *userText, std::string *passwordText) {
  uint8_t rand[32], text[288];
  security_internal::SplitBlob(block + 64, settings::kHidingTableA, rand, text);
  security_internal::AesDecryptBlocksAlways(&c->stKeyCtxA, text, 288);
  userText->assign(reinterpret_cast<char *>(text), 288);
  security_internal::SplitBlob(block + 384, settings::kHidingTableB, rand, text);
  security_internal::AesDecryptBlocksAlways(&c->stKeyCtxA, text, 288);
  passwordText->assign(reinterpret_cast<char *>(text), 288);
}

// Needs s.size() <= n. The subtraction is unsigned, so a longer text would wrap to a huge count
// and the string constructor would throw.
std::string Padded(const std::string &s, size_t n) {
  return s + std::string(n - s.size(), '0');
}

TEST(MakeLoginBlock, LayoutHidesTheRandomValuesAndCarriesBothTexts) {
  CP2PCrypto c;
  c.Init(kUid);
  uint8_t block[kLoginBlockSize];
  ASSERT_EQ(c.MakeLoginBlock(kUser, kPassword, kUid, block), 0);
  EXPECT_EQ(Hex(block, 32), Hex(c.au8RandA, 32));
  // Hex writes two digits per byte, so 64 '0' digits mean 32 zero bytes. Padding characters would
  // show as "30".
  EXPECT_EQ(Hex(block + 32, 32), std::string(64, '0'));
  const auto hiddenA = HiddenPositions(settings::kHidingTableA);
  const auto hiddenB = HiddenPositions(settings::kHidingTableB);
  ASSERT_EQ(hiddenA.size(), 32u);
  ASSERT_EQ(hiddenB.size(), 32u);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(block[64 + hiddenA[i]], c.au8RandA[i]) << i;
    EXPECT_EQ(block[384 + hiddenB[i]], c.au8RandB[i]) << i;
  }
  std::string userText, passwordText;
  OpenBlock(&c, block, &userText, &passwordText);
  // Each text is a 256-character credential field followed by a 32-character UID field, both
  // filled up with '0': 288 characters, or 18 AES blocks.
  EXPECT_EQ(userText, Padded(kUser, 256) + Padded(kUid, 32));
  EXPECT_EQ(passwordText, Padded(kPassword, 256) + Padded(kUid, 32));
}

TEST(MakeLoginBlock, LimitsOfTheTexts) {
  // These strings must outlive the table below, which keeps only their c_str() pointers.
  const std::string s255(255, 'u'), s256(256, 'u'), uid31(31, 'D'), uid32(32, 'D');
  struct Case {
    const char *name;
    const char *user;
    const char *password;
    const char *uid;
    int32_t rc;
  };
  const Case cases[] = {
      {"255-character user name", s255.c_str(), "p", kUid, 0},
      {"256-character user name", s256.c_str(), "p", kUid, -1},
      {"255-character password", "u", s255.c_str(), kUid, 0},
      {"256-character password", "u", s256.c_str(), kUid, -1},
      {"31-character UID", "u", "p", uid31.c_str(), 0},
      {"32-character UID", "u", "p", uid32.c_str(), -1},
      {"empty user name and password", "", "", kUid, 0},
      {"missing user name", nullptr, "p", kUid, -1},
      {"missing password", "u", nullptr, kUid, -1},
      {"missing UID", "u", "p", nullptr, -1},
  };
  for (const auto &k : cases) {
    CP2PCrypto c;
    // The context is bound even in the missing-UID case, so that the refusal comes from
    // MakeLoginBlock's own argument and not from an absent key A.
    c.Init(k.uid != nullptr ? k.uid : kUid);
    uint8_t block[kLoginBlockSize];
    // The 0xEE fill lets the first and last byte of the block show whether a refused call wrote to
    // the output.
    std::memset(block, 0xEE, sizeof block);
    EXPECT_EQ(c.MakeLoginBlock(k.user, k.password, k.uid, block), k.rc) << k.name;
    if (k.rc != 0) {
      EXPECT_EQ(block[0], 0xEE) << k.name << ": output untouched";
      EXPECT_EQ(block[703], 0xEE) << k.name;
    }
  }
  // Init still binds a 32-character UID; only the block refuses it.
  CP2PCrypto c;
  c.Init(uid32.c_str());
  EXPECT_EQ(c.s32KeyAReady, 1);
  EXPECT_STREQ(c.szUid, uid32.c_str());
  // No key A yet.
  CP2PCrypto unbound;
  uint8_t block[kLoginBlockSize];
  EXPECT_EQ(unbound.MakeLoginBlock("u", "p", kUid, block), -1);
}

TEST(MakeLoginBlock, A255CharacterNameLeavesOnePaddingCharacter) {
  const std::string user(255, 'n');
  CP2PCrypto c;
  c.Init(kUid);
  uint8_t block[kLoginBlockSize];
  ASSERT_EQ(c.MakeLoginBlock(user.c_str(), "pw", kUid, block), 0);
  std::string userText, passwordText;
  OpenBlock(&c, block, &userText, &passwordText);
  EXPECT_EQ(userText.substr(0, 255), user);
  // Index 255 is the last place of the name field. A 256-character name would fill it completely,
  // and that length is refused.
  EXPECT_EQ(userText[255], '0');
  EXPECT_EQ(userText.substr(256), Padded(kUid, 32));
}

TEST(MakeLoginBlock, EqualNameAndPasswordGiveEqualTextsAndNoDiagnostics) {
  TraceCapture trace;
  CP2PCrypto c;
  c.Init(kUid);
  uint8_t block[kLoginBlockSize];
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(c.MakeLoginBlock("same", "same", kUid, block), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(trace.lines().empty());
  uint8_t randA[32], randB[32], textA[288], textB[288];
  security_internal::SplitBlob(block + 64, settings::kHidingTableA, randA, textA);
  security_internal::SplitBlob(block + 384, settings::kHidingTableB, randB, textB);
  // The UID, the padding and the key are shared, so equal credentials encrypt to equal bytes. The
  // raw halves of the block still differ, because other random values are mixed into each;
  // SplitBlob has to take those out first.
  EXPECT_EQ(0, std::memcmp(textA, textB, 288)) << "equal encrypted texts";
}

TEST(MakeLoginBlock, DifferingPositionsGoToTheTraceSinkNotStandardOutput) {
  TraceCapture trace;
  CP2PCrypto c;
  c.Init(kUid);
  uint8_t block[kLoginBlockSize];
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(c.MakeLoginBlock("abcd", "abXd", kUid, block), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // "abcd" and "abXd" differ at zero-based index 2, which is the number in the middle line.
  const std::vector<std::string> expected = {"error\n", "h=2\n", "error\n"};
  EXPECT_EQ(trace.lines(), expected);
}

TEST(InitV22, KeyAComesFromTheDigestOfKeyWordPasswordUidAndUser) {
  CP2PCrypto c;
  uint32_t keyWord = 0;
  c.InitV22(kUid, kUser, kPassword, &keyWord);
  EXPECT_EQ(keyWord, settings::kKeyWord);
  // The parts are joined without separators in the order key word, password, UID, user name.
  // Changing the order changes the digest and with it key A.
  const std::string base = std::to_string(static_cast<int32_t>(settings::kKeyWord)) + kPassword + kUid + kUser;
  char digest[33];
  ASSERT_EQ(QV_P2P_MD5_Get(base.c_str(), digest), 0);
  EXPECT_STREQ(c.szBaseKey, digest);
  std::vector<uint8_t> padded(32, '0');
  std::memcpy(padded.data(), kUid, std::strlen(kUid));
  // The key is the digest's text, not the bytes it spells: its leading hex characters are used as
  // they stand. The plaintext is the padded UID, as in the older binding.
  ReferenceEncrypt(reinterpret_cast<const uint8_t *>(digest), padded.data(), 2, true);
  EXPECT_EQ(Hex(c.stKeyCtxA.au8Key, 16), Hex(padded.data(), 16));
  EXPECT_EQ(c.s32KeyAReady, 1);
  EXPECT_STREQ(c.szUid, kUid);

  CP2PCrypto noOut;
  noOut.InitV22(kUid, kUser, kPassword, nullptr);
  EXPECT_EQ(Hex(noOut.stKeyCtxA.au8Key, 16), Hex(c.stKeyCtxA.au8Key, 16));
}

TEST(InitV22, TheKeyWordIsWrittenAsASignedNumber) {
  CP2PCrypto c;
  // As a signed 32-bit number 0x80000001 is 2147483649 - 4294967296 = -2147483647. Printed
  // unsigned it would give another base text and another digest.
  security_internal::BindV22(&c, kUid, kUser, kPassword, 0x80000001u, nullptr, nullptr);
  char digest[33];
  ASSERT_EQ(QV_P2P_MD5_Get((std::string("-2147483647") + kPassword + kUid + kUser).c_str(), digest), 0);
  EXPECT_STREQ(c.szBaseKey, digest);
}

TEST(InitV22, KeyAIsIndependentOfTheRandomValuesAndBlocksDifferOnlyWhereTheyHide) {
  CP2PCrypto a, b;
  a.InitV22(kUid, kUser, kPassword, nullptr);
  b.InitV22(kUid, kUser, kPassword, nullptr);
  EXPECT_EQ(Hex(a.stKeyCtxA.au8Key, 16), Hex(b.stKeyCtxA.au8Key, 16));
  // Equal random values would make the byte comparison below prove nothing, so the test stops here
  // if they match.
  ASSERT_NE(Hex(a.au8RandA, 32), Hex(b.au8RandA, 32));
  uint8_t blockA[kLoginBlockSize], blockB[kLoginBlockSize];
  ASSERT_EQ(a.MakeLoginBlock(kUser, kPassword, kUid, blockA), 0);
  ASSERT_EQ(b.MakeLoginBlock(kUser, kPassword, kUid, blockB), 0);
  // Marks the places that depend on the random values: the clear copy in bytes 0 to 31 and the
  // hidden offsets of each half. Everything else depends on key A and the texts, which are the
  // same for both contexts.
  std::vector<bool> mayDiffer(kLoginBlockSize, false);
  for (int i = 0; i < 32; ++i)
    mayDiffer[i] = true;
  for (int p : HiddenPositions(settings::kHidingTableA))
    mayDiffer[64 + p] = true;
  for (int p : HiddenPositions(settings::kHidingTableB))
    mayDiffer[384 + p] = true;
  for (int i = 0; i < kLoginBlockSize; ++i) {
    if (!mayDiffer[i]) {
      EXPECT_EQ(blockA[i], blockB[i]) << "byte " << i;
    }
  }
  EXPECT_NE(0, std::memcmp(blockA, blockB, 32));
}

TEST(InitV22, ALongBaseKeyTextIsCutTo1023Characters) {
  const std::string password(2000, 'p');
  CP2PCrypto c;
  c.InitV22(kUid, kUser, password.c_str(), nullptr);
  // The password alone passes the 1023-character limit, so the UID and user name that would follow
  // it never reach the digest and are left out here.
  const std::string base = std::to_string(static_cast<int32_t>(settings::kKeyWord)) + password;
  char digest[33];
  ASSERT_EQ(QV_P2P_MD5_Get(base.substr(0, 1023).c_str(), digest), 0);
  EXPECT_STREQ(c.szBaseKey, digest);
  EXPECT_EQ(c.s32KeyAReady, 1);
}

TEST(InitExt, SessionKeyIsKeyBEncryptedUnderKeyAAndRepeatable) {
  CP2PCrypto c;
  c.InitV22(kUid, kUser, kPassword, nullptr);
  ASSERT_EQ(c.InitExt(kUid, kUser, kPassword), 0);
  EXPECT_EQ(c.s32ExtReady, 1);
  uint8_t keyA[16], keyB[16];
  ASSERT_EQ(QV_P2P_V22_GetKeyA(kUid, kUser, kPassword, c.au8RandA, keyA), 0);
  ASSERT_EQ(QV_P2P_V22_GetDataB(kUid, kUser, kPassword, c.au8RandB, keyB), 0);
  // The key A used here is the one QV_P2P_V22_GetKeyA derives from au8RandA, not the AES key held
  // in stKeyCtxA. It encrypts the 16 bytes derived from au8RandB as a single block.
  ReferenceEncrypt(keyA, keyB, 1, true);
  EXPECT_EQ(Hex(c.au8SessionKey, 16), Hex(keyB, 16));

  const std::string first = Hex(c.au8SessionKey, 16);
  // A second call reuses the random values drawn at binding, so the result must not change.
  // Drawing new ones inside InitExt would break this.
  ASSERT_EQ(c.InitExt(kUid, kUser, kPassword), 0);
  EXPECT_EQ(Hex(c.au8SessionKey, 16), first);
}

TEST(InitExt, RefusesMissingAndOverLongTextsAndLeavesTheContext) {
  const std::string s256(256, 'x'), uid32(32, 'D');
  struct Case {
    const char *uid;
    const char *user;
    const char *password;
  };
  // Each case spoils one text and keeps the other two valid, so each check is exercised alone.
  const Case cases[] = {{nullptr, kUser, kPassword},     {kUid, nullptr, kPassword},
                        {kUid, kUser, nullptr},          {uid32.c_str(), kUser, kPassword},
                        {kUid, s256.c_str(), kPassword}, {kUid, kUser, s256.c_str()}};
  for (const auto &k : cases) {
    CP2PCrypto c;
    c.InitV22(kUid, kUser, kPassword, nullptr);
    EXPECT_EQ(c.InitExt(k.uid, k.user, k.password), -1);
    EXPECT_EQ(c.s32ExtReady, 0);
    EXPECT_EQ(Hex(c.au8SessionKey, 16), std::string(32, '0'));
  }
  // The limits themselves are accepted.
  const std::string s255(255, 'x'), uid31(31, 'D');
  CP2PCrypto c;
  c.InitV22(uid31.c_str(), s255.c_str(), s255.c_str(), nullptr);
  EXPECT_EQ(c.InitExt(uid31.c_str(), s255.c_str(), s255.c_str()), 0);
}

// Expected keys computed by hand from the rules for this digest and random value.
TEST(KeyDerivation, KnownAnswersOfBothKeys) {
  uint8_t rand[32];
  for (int i = 0; i < 32; ++i)
    rand[i] = static_cast<uint8_t>((i * 37 + 11) % 161);
  uint8_t key[16];
  // Digest "aff964e5046cb1d603aaa4f8c9e05423": '3' at 17 and 31, '1' at 13, '9' at 3 and 25.
  ASSERT_EQ(QV_P2P_V22_GetKeyA(kUid, kUser, kPassword, rand, key), 0);
  // The first five bytes are digest positions themselves, not random values. Next come two values
  // from each of four value ranges, taken in index order: 11 and 35, 48 and 72, 85 and 109, 122
  // and 159. The second round adds 122, 159 and 109 to reach 16 bytes, so a value may occur twice.
  EXPECT_EQ(Hex(key, 16),
            Hex(std::vector<uint8_t>{17, 31, 13, 3, 25, 11, 35, 48, 72, 85, 109, 122, 159, 122, 159, 109}.data(), 16));
  // Digest "0be8db0e3172c49ae5dff177a9d7553a".
  ASSERT_EQ(QV_P2P_V22_GetDataB(kUid, kUser, kPassword, rand, key), 0);
  // Positions 13, 11, 0, 6 and 3 come first. This recipe has other ranges: 11 and 9, 48 and 85,
  // 122 and 109, 159 and 146, then 85, 122 and 159 from the second round.
  EXPECT_EQ(Hex(key, 16),
            Hex(std::vector<uint8_t>{13, 11, 0, 6, 3, 11, 9, 48, 85, 122, 109, 159, 146, 85, 122, 159}.data(), 16));
  EXPECT_EQ(QV_P2P_V22_GetKeyA(nullptr, kUser, kPassword, rand, key), -1);
  EXPECT_EQ(QV_P2P_V22_GetDataB(kUid, kUser, kPassword, rand, nullptr), -1);
}

// With no positions in front, the first round supplies eight bytes and the second round the other
// eight. This shows the value ranges of each recipe by themselves, and the key does not depend on
// the text.
TEST(KeyDerivation, AConstantOfOnlyLettersAToFAddsNoPositions) {
  uint8_t rand[32];
  for (int i = 0; i < 32; ++i)
    rand[i] = static_cast<uint8_t>(i * 5);
  const KeyRecipe a{"ABCDEFA", 6, settings::kKeyABandsRound1, settings::kKeyABandsRound2};
  const KeyRecipe b{"FEDCBAFE", 7, settings::kKeyBBandsRound1, settings::kKeyBBandsRound2};
  struct Case {
    const KeyRecipe *recipe;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {&a, {0, 5, 40, 45, 80, 85, 120, 125, 100, 105, 110, 115, 120, 125, 130, 135}},
      {&b, {0, 5, 25, 30, 95, 100, 145, 150, 50, 55, 60, 65, 70, 75, 80, 85}},
  };
  for (const auto &k : cases) {
    // Whatever the digest, only the bands fill the key.
    for (const char *text : {"x", "XXXX-123456-ABCDE&admin*s3cret!", ""}) {
      uint8_t key[16];
      ASSERT_EQ(security_internal::DeriveV22Key(text, *k.recipe, rand, key), 0);
      EXPECT_EQ(Hex(key, 16), Hex(k.expected.data(), 16)) << k.recipe->constant << " " << text;
    }
  }
}

TEST(KeyDerivation, DigestCharactersAddEveryPositionUpToTheLimit) {
  // The digest of "x" is 9dd4e461268c8034f5c8564e155c67a6: '6' occurs at 6, 9, 21, 28, 31.
  uint8_t rand[32];
  for (int i = 0; i < 32; ++i)
    rand[i] = static_cast<uint8_t>(i * 5);
  // The constant's characters are taken in order, so the positions of '6' come before those of '4'
  // although 3 is the lowest. The second member, 6, caps the positions, so the later '4' at 5 is
  // dropped.
  const KeyRecipe r{"64", 6, settings::kKeyABandsRound1, settings::kKeyABandsRound2};
  uint8_t key[16];
  ASSERT_EQ(security_internal::DeriveV22Key("x", r, rand, key), 0);
  // '6' gives five positions, '4' (first at 3) only one more before the limit.
  const std::vector<uint8_t> head = {6, 9, 21, 28, 31, 3};
  EXPECT_EQ(Hex(key, 6), Hex(head.data(), 6));
  // The ranges start right after the positions: the first two values of the first range are
  // rand[0] = 0 and rand[1] = 5.
  EXPECT_EQ(key[6], 0);
  EXPECT_EQ(key[7], 5);
}

}  // namespace
}  // namespace rdz
