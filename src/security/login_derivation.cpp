// The key derivations of the encrypted logins: the login block, the
// new-generation binding and the generation-1 session key.
#include <cstdio>
#include <cstring>

#include "rdz/settings.h"
#include "security/crypto_internal.h"
#include "security/p2p_crypto.h"

namespace rdz {

using namespace security_internal;

namespace {

// Both band tables and hiding tables must keep the forms the devices share.
constexpr bool BandsCover(const settings::Range (&bands)[4]) {
  // Proves at compile time that each value from 0 to 160 lies in exactly one band. FillRand draws
  // from this same range, so none of its bytes is without a band.
  bool seen[161] = {};
  for (const auto &b : bands) {
    if (b.lo > b.hi || b.hi > 160) return false;
    for (int v = b.lo; v <= b.hi; ++v) {
      if (seen[v]) return false;
      seen[v] = true;
    }
  }
  for (bool s : seen) {
    if (!s) return false;
  }
  return true;
}
// Requires ascending ranges without overlap inside the 320 positions, 32 positions in total. That
// leaves 288 for text, so BuildBlob and SplitBlob use up both of their arrays exactly.
constexpr bool HidingTableValid(const settings::Range (&table)[7]) {
  int total = 0;
  int next = 0;
  for (const auto &r : table) {
    if (r.lo < next || r.lo > r.hi || r.hi >= kBlobSize) return false;
    total += r.hi - r.lo + 1;
    next = r.hi + 1;
  }
  return total == kRandSize;
}
static_assert(BandsCover(settings::kKeyABandsRound1) && BandsCover(settings::kKeyABandsRound2));
static_assert(BandsCover(settings::kKeyBBandsRound1) && BandsCover(settings::kKeyBBandsRound2));
static_assert(HidingTableValid(settings::kHidingTableA) && HidingTableValid(settings::kHidingTableB));
static_assert(sizeof(settings::kKeyAConstant) - 1 == 7 && sizeof(settings::kKeyBConstant) - 1 == 8);

constexpr int32_t kKeyAPositions = 6;
constexpr int32_t kKeyBPositions = 7;
constexpr int kKeySize = 16;
constexpr int kDigestChars = 32;
// Joined texts beyond this are digested over their first 1024 bytes only.
constexpr size_t kJoinedTextSize = kMd5InputLimit + 1;

bool InBand(uint8_t value, const settings::Range &band) {
  return value >= band.lo && value <= band.hi;
}

bool InTable(int position, const settings::Range *table) {
  for (int r = 0; r < 7; ++r) {
    if (position >= table[r].lo && position <= table[r].hi) return true;
  }
  return false;
}

// Walks the blob once, taking the next random byte at a hidden position and the next text byte
// elsewhere. With a range of 5 to 8, text 0 to 4 comes first, then random bytes 0 to 3, then text
// 5 at position 9. SplitBlob reverses it with the same table.
void BuildBlob(const uint8_t *text288, const uint8_t *rand32, const settings::Range *table, uint8_t *blob320) {
  int t = 0;
  int r = 0;
  for (int p = 0; p < kBlobSize; ++p)
    blob320[p] = InTable(p, table) ? rand32[r++] : text288[t++];
}

// Reads at most limit + 1 characters; a result of limit + 1 means too long. With a limit of 255, a
// text of 300 characters gives 256.
size_t TextLength(const char *text, size_t limit) {
  return strnlen(text, limit + 1);
}

}  // namespace

const KeyRecipe &security_internal::KeyARecipe() {
  static const KeyRecipe recipe{settings::kKeyAConstant, kKeyAPositions, settings::kKeyABandsRound1,
                                settings::kKeyABandsRound2};
  return recipe;
}

const KeyRecipe &security_internal::KeyBRecipe() {
  static const KeyRecipe recipe{settings::kKeyBConstant, kKeyBPositions, settings::kKeyBBandsRound1,
                                settings::kKeyBBandsRound2};
  return recipe;
}

// The '0' fill comes first and the texts are laid over it; no terminator is written. For "admin"
// and a 20-character UID, 251 '0' characters follow the name and the UID takes positions 256 to
// 275.
void security_internal::MakeCredentialText(const char *name, const char *uid, char *out288) {
  std::memset(out288, '0', kCredentialChars);
  std::memcpy(out288, name, strnlen(name, kMaxNameChars));
  std::memcpy(out288 + kNameChars, uid, strnlen(uid, kUidKeyChars));
}

void security_internal::SplitBlob(const uint8_t *blob320, const settings::Range *table, uint8_t *rand32,
                                  uint8_t *text288) {
  int t = 0;
  int r = 0;
  for (int p = 0; p < kBlobSize; ++p) {
    if (InTable(p, table)) {
      rand32[r++] = blob320[p];
    } else {
      text288[t++] = blob320[p];
    }
  }
}

// Fills the key in three steps that share n: digest positions, up to two random bytes per
// first-round band, then second-round matches until 16 bytes are reached. The order of the steps
// and of the bands decides the key, so a change to either yields a different one.
int32_t security_internal::DeriveV22Key(const char *joinedText, const KeyRecipe &recipe, const uint8_t *rand32,
                                        uint8_t *key16) {
  if (joinedText == nullptr || rand32 == nullptr || key16 == nullptr) return -1;
  char digest[kDigestChars + 1];
  const int32_t rc = QV_P2P_MD5_Get(joinedText, digest);
  if (rc != 0) {
    (void)std::fputs("QV_P2P_MD5_Get failed\n", stdout);
    return rc;
  }
  // Random bytes above 160 match no band, so a caller's own rand32 may leave the key short; the
  // missing bytes then stay zero.
  std::memset(key16, 0, kKeySize);
  int n = 0;
  // The constant's order leads, not the digest's: if its first character stands at digest
  // positions 4 and 20, the key begins 4, 20 before the second character is looked up.
  for (const char *x = recipe.constant; *x != '\0' && n < recipe.maxPositions; ++x) {
    for (int j = 0; j < kDigestChars && n < recipe.maxPositions; ++j) {
      if (digest[j] == *x) key16[n++] = static_cast<uint8_t>(j);
    }
  }
  // On top of at most 6 or 7 digest positions this adds at most 8 bytes, so key A reaches 14 at
  // most here and key B 15.
  for (int b = 0; b < 4 && n < kKeySize; ++b) {
    int taken = 0;
    for (int i = 0; i < kRandSize && taken < 2 && n < kKeySize; ++i) {
      if (InBand(rand32[i], recipe.round1[b])) {
        key16[n++] = rand32[i];
        ++taken;
      }
    }
  }
  // Here a band gives every match, including bytes the first round already took. As the bands
  // cover 0 to 160, 32 bytes in that range are enough to complete the key.
  for (int b = 0; b < 4 && n < kKeySize; ++b) {
    for (int i = 0; i < kRandSize && n < kKeySize; ++i) {
      if (InBand(rand32[i], recipe.round2[b])) key16[n++] = rand32[i];
    }
  }
  std::memset(digest, 0, sizeof digest);
  return 0;
}

// Joins the texts as "uid&user*password". QV_P2P_V22_GetDataB uses another order, other separators
// and its own recipe, so the same login yields a second, separate key.
int32_t QV_P2P_V22_GetKeyA(const char *uid, const char *user, const char *password, const uint8_t *rand32,
                           uint8_t *key16) {
  if (uid == nullptr || user == nullptr || password == nullptr) return -1;
  char joined[kJoinedTextSize];
  (void)std::snprintf(joined, sizeof joined, "%s&%s*%s", uid, user, password);
  const int32_t rc = DeriveV22Key(joined, KeyARecipe(), rand32, key16);
  std::memset(joined, 0, sizeof joined);
  return rc;
}

int32_t QV_P2P_V22_GetDataB(const char *uid, const char *user, const char *password, const uint8_t *rand32,
                            uint8_t *key16) {
  if (uid == nullptr || user == nullptr || password == nullptr) return -1;
  char joined[kJoinedTextSize];
  (void)std::snprintf(joined, sizeof joined, "%s@%s-%s", user, uid, password);
  const int32_t rc = DeriveV22Key(joined, KeyBRecipe(), rand32, key16);
  std::memset(joined, 0, sizeof joined);
  return rc;
}

int32_t CP2PCrypto::MakeLoginBlock(const char *user, const char *password, const char *uid, uint8_t *out704) {
  if (user == nullptr || password == nullptr || uid == nullptr || out704 == nullptr) return -1;
  if (TextLength(user, kMaxNameChars) > kMaxNameChars || TextLength(password, kMaxNameChars) > kMaxNameChars ||
      TextLength(uid, kMaxUidChars) > kMaxUidChars || s32KeyAReady == 0) {
    return -1;
  }
  char userText[kCredentialChars];
  char passwordText[kCredentialChars];
  MakeCredentialText(user, uid, userText);
  MakeCredentialText(password, uid, passwordText);
  // The positions where the two texts differ tell where the password differs
  // from the user name, so they go to the trace sink only.
  if (std::memcmp(userText, passwordText, kCredentialChars) != 0) {
    TraceMsg("error\n");
    for (int p = 0; p < kCredentialChars; ++p) {
      if (userText[p] != passwordText[p]) TraceMsg("h=%d\n", p);
    }
  }
  uint8_t userCipher[kCredentialChars];
  uint8_t passwordCipher[kCredentialChars];
  std::memcpy(userCipher, userText, kCredentialChars);
  std::memcpy(passwordCipher, passwordText, kCredentialChars);
  // 288 bytes are 18 blocks, within the 25-block cap, so each text is encrypted whole.
  AesEncryptBlocks(&stKeyCtxA, userCipher, kCredentialChars);
  AesEncryptBlocks(&stKeyCtxA, passwordCipher, kCredentialChars);
  if (std::memcmp(userCipher, passwordCipher, kCredentialChars) != 0) TraceMsg("error\n");

  // Block layout: 32 bytes of au8RandA, 32 zero bytes, the user blob at 64 and the password blob
  // at 384, ending at 704.
  std::memset(out704, 0, 64);
  std::memcpy(out704, au8RandA, kRandSize);
  BuildBlob(userCipher, au8RandA, settings::kHidingTableA, out704 + 64);
  BuildBlob(passwordCipher, au8RandB, settings::kHidingTableB, out704 + 64 + kBlobSize);
  std::memset(userText, 0, sizeof userText);
  std::memset(passwordText, 0, sizeof passwordText);
  return 0;
}

void security_internal::BindV22(CP2PCrypto *c, const char *uid, const char *user, const char *password,
                                uint32_t keyWord, const uint8_t *randA, const uint8_t *randB) {
  if (c == nullptr || uid == nullptr || user == nullptr || password == nullptr) return;
  CopyUid(uid, c->szUid);
  std::memset(c->au8RandA, 0, sizeof c->au8RandA);
  std::memset(c->au8RandB, 0, sizeof c->au8RandB);
  // Both values are needed; if one is null, both are drawn afresh.
  if (randA != nullptr && randB != nullptr) {
    std::memcpy(c->au8RandA, randA, kRandSize);
    std::memcpy(c->au8RandB, randB, kRandSize);
  } else {
    QV_V22_GetRands(c->au8RandA, c->au8RandB);
  }
  PadUid(uid, c->au8UidKey);
  // A text over 1023 characters is cut to fit; the digest takes at most 1024 bytes anyway.
  char baseText[sizeof c->szBaseKey];
  (void)std::snprintf(baseText, sizeof baseText, "%d%s%s%s", static_cast<int32_t>(keyWord), password, c->szUid, user);
  std::memset(c->szBaseKey, 0, sizeof c->szBaseKey);
  QV_P2P_MD5_Get(baseText, c->szBaseKey);
  std::memset(baseText, 0, sizeof baseText);
  // Two-step key: the first 16 of the 32 hex characters encrypt the padded UID, and the first 16
  // bytes of that result become the working key. Setting the second key any earlier would encrypt
  // the UID under the wrong one.
  AesSetKey(&c->stKeyCtxA, c->szBaseKey, kKeySize);
  AesEncryptBlocks(&c->stKeyCtxA, c->au8UidKey, kUidKeyChars);
  AesSetKey(&c->stKeyCtxA, c->au8UidKey, kKeySize);
  c->s32KeyAReady = 1;
}

void CP2PCrypto::InitV22(const char *uid, const char *user, const char *password, uint32_t *keyWord) {
  if (keyWord != nullptr) *keyWord = settings::kKeyWord;
  BindV22(this, uid, user, password, settings::kKeyWord, nullptr, nullptr);
}

// Relies on au8RandA and au8RandB from an earlier binding. Key A encrypts key B, and the result is
// the session key; a failed derivation leaves the previous session key in place.
int32_t CP2PCrypto::InitExt(const char *uid, const char *user, const char *password) {
  if (uid == nullptr || user == nullptr || password == nullptr) return -1;
  if (TextLength(uid, kMaxUidChars) > kMaxUidChars || TextLength(user, kMaxNameChars) > kMaxNameChars ||
      TextLength(password, kMaxNameChars) > kMaxNameChars) {
    return -1;
  }
  uint8_t keyA[kKeySize] = {};
  uint8_t keyB[kKeySize] = {};
  int32_t rc = QV_P2P_V22_GetKeyA(uid, user, password, au8RandA, keyA);
  if (rc != 0) {
    TraceMsg("QV_P2P_V22_GetKeyA failed\n");
    return rc;
  }
  rc = QV_P2P_V22_GetDataB(uid, user, password, au8RandB, keyB);
  if (rc != 0) {
    TraceMsg("QV_P2P_V22_GetDataB failed\n");
    return rc;
  }
  AesSetKey(&stKeyCtxB, keyA, kKeySize);
  AesEncryptBlocks(&stKeyCtxB, keyB, kKeySize);
  s32ExtReady = 1;
  std::memcpy(au8SessionKey, keyB, kKeySize);
  std::memset(keyA, 0, sizeof keyA);
  std::memset(keyB, 0, sizeof keyB);
  return 0;
}

}  // namespace rdz
