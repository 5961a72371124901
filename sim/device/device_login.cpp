// The device's side of the encrypted logins, over the crypto context's public
// operations: the body is taken apart here as a device does it.
#include "device/device_login.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "rdz/settings.h"

namespace rdz::sim {

namespace {

// The body is 4 zero bytes followed by two equal fields, A at 4 to 345 and B at 346 to 687, which
// makes 688 bytes. Each field starts with a blob of 256 + 32 + 32 = 320 bytes and ends in 22 zero
// bytes.
constexpr int kFieldSize = 342;
constexpr int kFieldA = 4;
constexpr int kFieldB = kFieldA + kFieldSize;
static_assert(kFieldB + kFieldSize == kLoginBodySize);
constexpr int kMarkerOffset = 16;
constexpr int kChecksumOffset = 17;
constexpr int kKeyWordOffset = 20;
// A credential text: the name padded with "0" to 256 characters, then the UID
// padded with "0" to 32; in the body it is hidden with a 32-byte random value.
constexpr int kUidKeyChars = 32;
// One less than the 32 places, so a UID always has at least one "0" of padding after it.
constexpr size_t kMaxUidChars = 31;
constexpr int kNameChars = 256;
constexpr size_t kMaxNameChars = 255;
constexpr int kCredentialChars = kNameChars + kUidKeyChars;
constexpr int kRandSize = 32;
constexpr int kBlobSize = kCredentialChars + kRandSize;

constexpr int kAesBlock = 16;
constexpr int kAesBlocksAtMost = 25;
constexpr uint8_t kClearPrefix[4] = {0x00, 0x00, 0x00, 0x01};
constexpr int kBaseKeyTextSize = 1024;

// Binds key A as the client's new generation does, but with the key word and
// the random values a login request carried.
void BindKeyA(CP2PCrypto *c, const char *uid, const char *user, const char *password, uint32_t keyWord,
              const uint8_t *randA, const uint8_t *randB) {
  const size_t uidLength = strnlen(uid, kUidKeyChars);
  std::memcpy(c->szUid, uid, uidLength);
  c->szUid[uidLength] = '\0';
  std::memcpy(c->au8RandA, randA, kRandSize);
  std::memcpy(c->au8RandB, randB, kRandSize);
  std::memset(c->au8UidKey, '0', kUidKeyChars);
  std::memcpy(c->au8UidKey, uid, uidLength);
  c->au8UidKey[kUidKeyChars] = 0;
  static_assert(sizeof c->szBaseKey == kBaseKeyTextSize);
  char baseText[kBaseKeyTextSize];
  (void)std::snprintf(baseText, sizeof baseText, "%d%s%s%s", static_cast<int32_t>(keyWord), password, c->szUid, user);
  std::memset(c->szBaseKey, 0, sizeof c->szBaseKey);
  QV_P2P_MD5_Get(baseText, c->szBaseKey);
  std::memset(baseText, 0, sizeof baseText);
  AesSetKey(&c->stKeyCtxA, c->szBaseKey, kAesBlock);
  AesEncryptBlocks(&c->stKeyCtxA, c->au8UidKey, kUidKeyChars);
  AesSetKey(&c->stKeyCtxA, c->au8UidKey, kAesBlock);
  c->s32KeyAReady = 1;
}

bool AllZero(const uint8_t *bytes, int count) {
  for (int i = 0; i < count; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The text before its "0" padding; an empty name stays empty.
std::string Unpad(const char *text, int count) {
  int length = count;
  while (length > 0 && text[length - 1] == '0')
    --length;
  return std::string(text, static_cast<size_t>(length));
}

// Such a text can't be told from its padding: "user1" and "user10" fill the 256 places
// identically, so each would match the other, and Unpad returns "user1" for both. ResetResult
// reports this as paddingAmbiguous.
bool EndsInZeroChar(const char *text) {
  const size_t length = std::strlen(text);
  return length > 0 && text[length - 1] == '0';
}

// Scans at most limit + 1 characters, enough to see that a text is too long without reading to its
// end.
bool Within(const char *text, size_t limit) {
  return strnlen(text, limit + 1) <= limit;
}

// Writes exactly 288 characters and no terminator. A longer name would be cut to 255 characters,
// so OpenBody checks the lengths with Within before calling this.
void CredentialText(const char *name, const char *uid, char *out288) {
  std::memset(out288, '0', kCredentialChars);
  std::memcpy(out288, name, strnlen(name, kMaxNameChars));
  std::memcpy(out288 + kNameChars, uid, strnlen(uid, kUidKeyChars));
}

// Both ends of a range are inclusive, and a table has seven ranges.
bool InTable(int position, const settings::Range *table) {
  for (int r = 0; r < 7; ++r) {
    if (position >= table[r].lo && position <= table[r].hi) return true;
  }
  return false;
}

// The random value sits at the table's positions of the blob, the text around it.
void SplitBlob(const uint8_t *blob, const settings::Range *table, uint8_t *rand32, uint8_t *text288) {
  // The table has to select exactly 32 of the 320 positions; the two counters have no bounds of
  // their own, and any other number would overrun rand32 or text288.
  int t = 0;
  int r = 0;
  for (int p = 0; p < kBlobSize; ++p) {
    if (InTable(p, table)) {
      rand32[r++] = blob[p];
    } else {
      text288[t++] = blob[p];
    }
  }
}

// Opens a decrypted body with key A of crypto; fills *out.
void OpenBody(const uint8_t *body, CP2PCrypto *crypto, const char *uid, const char *expectUser,
              const char *expectPassword, DeviceLoginResult *out) {
  if (!AllZero(body, 4) || !AllZero(body + kFieldA + kBlobSize, kFieldSize - kBlobSize) ||
      !AllZero(body + kFieldB + kBlobSize, kFieldSize - kBlobSize)) {
    return;
  }
  uint8_t randA[kRandSize];
  uint8_t randB[kRandSize];
  uint8_t userText[kCredentialChars];
  uint8_t passwordText[kCredentialChars];
  SplitBlob(body + kFieldA, settings::kHidingTableA, randA, userText);
  SplitBlob(body + kFieldB, settings::kHidingTableB, randB, passwordText);
  DeviceDecryptKeyA(crypto, userText, kCredentialChars);
  DeviceDecryptKeyA(crypto, passwordText, kCredentialChars);

  const char *userChars = reinterpret_cast<const char *>(userText);
  const char *passwordChars = reinterpret_cast<const char *>(passwordText);
  char uidPart[kUidKeyChars];
  std::memset(uidPart, '0', sizeof uidPart);
  std::memcpy(uidPart, uid, strnlen(uid, kUidKeyChars));
  // A name holds at most 255 characters, so the last of its 256 places is padding.
  const bool wellFormed = std::memcmp(userChars + kNameChars, uidPart, kUidKeyChars) == 0 &&
                          std::memcmp(passwordChars + kNameChars, uidPart, kUidKeyChars) == 0 &&
                          userChars[kNameChars - 1] == '0' && passwordChars[kNameChars - 1] == '0' &&
                          std::memchr(userChars, 0, kNameChars) == nullptr &&
                          std::memchr(passwordChars, 0, kNameChars) == nullptr;
  if (wellFormed) {
    out->bodyOk = true;
    out->user = Unpad(userChars, kNameChars);
    out->password = Unpad(passwordChars, kNameChars);
    out->uid = Unpad(userChars + kNameChars, kUidKeyChars);
    std::memcpy(out->randA, randA, kRandSize);
    std::memcpy(out->randB, randB, kRandSize);
    char expected[kCredentialChars];
    bool ok = Within(expectUser, kMaxNameChars) && Within(expectPassword, kMaxNameChars);
    if (ok) {
      CredentialText(expectUser, uid, expected);
      ok = std::memcmp(expected, userChars, kCredentialChars) == 0;
    }
    if (ok) {
      CredentialText(expectPassword, uid, expected);
      ok = std::memcmp(expected, passwordChars, kCredentialChars) == 0;
    }
    std::memset(expected, 0, sizeof expected);
    out->credentialsOk = ok;
  }
  std::memset(userText, 0, sizeof userText);
  std::memset(passwordText, 0, sizeof passwordText);
}

void ResetResult(DeviceLoginResult *out, const char *expectUser, const char *expectPassword) {
  *out = DeviceLoginResult{};
  out->paddingAmbiguous = EndsInZeroChar(expectUser) || EndsInZeroChar(expectPassword);
}

}  // namespace

// Each run of blocks is decrypted behind a lead block of 0xFF bytes, which the
// context's own decryption does not refuse; ECB leaves the others as they are.
void DeviceDecryptKeyA(CP2PCrypto *c, uint8_t *buffer, int32_t length) {
  if (c == nullptr || buffer == nullptr) return;
  const int blocks = length < kAesBlock ? 0 : std::min(length / kAesBlock, kAesBlocksAtMost);
  constexpr int kRun = kAesBlocksAtMost - 1;
  uint8_t work[kAesBlocksAtMost * kAesBlock];
  MutexGuard guard(&c->csLock);
  for (int first = 0; first < blocks; first += kRun) {
    const int count = std::min(kRun, blocks - first);
    const size_t bytes = static_cast<size_t>(count) * kAesBlock;
    std::memset(work, 0xFF, kAesBlock);
    std::memcpy(work + kAesBlock, buffer + first * kAesBlock, bytes);
    static_assert(kClearPrefix[0] != 0xFF);
    AesDecryptBlocks(&c->stKeyCtxA, work, static_cast<int32_t>(bytes) + kAesBlock);
    std::memcpy(buffer + first * kAesBlock, work + kAesBlock, bytes);
  }
  std::memset(work, 0, sizeof work);
}


bool DeviceIsNewLoginHeader(const uint8_t *header24) {
  return header24 != nullptr && header24[kMarkerOffset] == kNewLoginMarker;
}

// Reads bytes 20 to 23 as little-endian whatever the host's order: 78 56 34 12 gives 0x12345678. A
// null header gives 0, which a real header may also hold.
uint32_t DeviceKeyWord(const uint8_t *header24) {
  if (header24 == nullptr) return 0;
  const uint8_t *p = header24 + kKeyWordOffset;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

int32_t DeviceOpenOldLogin(const uint8_t *body688, const char *uid, const char *expectUser, const char *expectPassword,
                           DeviceLoginResult *out) {
  if (body688 == nullptr || uid == nullptr || expectUser == nullptr || expectPassword == nullptr || out == nullptr ||
      !Within(uid, kMaxUidChars)) {
    return -1;
  }
  ResetResult(out, expectUser, expectPassword);
  CP2PCrypto crypto;
  crypto.Init(uid);
  uint8_t body[kLoginBodySize];
  std::memcpy(body, body688, sizeof body);
  DeviceDecryptKeyA(&crypto, body, kLoginBodySize);
  OpenBody(body, &crypto, uid, expectUser, expectPassword, out);
  std::memset(body, 0, sizeof body);
  return 0;
}

int32_t DeviceOpenNewLogin(const uint8_t *header24, const uint8_t *body688, const char *uid, const char *expectUser,
                           const char *expectPassword, DeviceLoginResult *out) {
  if (header24 == nullptr || body688 == nullptr || uid == nullptr || expectUser == nullptr ||
      expectPassword == nullptr || out == nullptr || !Within(uid, kMaxUidChars) || !Within(expectUser, kMaxNameChars) ||
      !Within(expectPassword, kMaxNameChars)) {
    return -1;
  }
  ResetResult(out, expectUser, expectPassword);
  out->keyWord = DeviceKeyWord(header24);
  if (!DeviceIsNewLoginHeader(header24)) return 0;
  CP2PCrypto crypto;
  static const uint8_t kNoRand[kRandSize] = {};
  BindKeyA(&crypto, uid, expectUser, expectPassword, out->keyWord, kNoRand, kNoRand);
  uint8_t body[kLoginBodySize];
  std::memcpy(body, body688, sizeof body);
  DeviceDecryptKeyA(&crypto, body, kLoginBodySize);
  const uint32_t sum = CP2PCrypto::Checksum(body, kLoginBodySize) & 0xFFFFu;
  const uint32_t sent = header24[kChecksumOffset] | static_cast<uint32_t>(header24[kChecksumOffset + 1]) << 8;
  // Another key A (other credentials or key word) leaves noise that fails the checksum.
  if (sum == sent) OpenBody(body, &crypto, uid, expectUser, expectPassword, out);
  std::memset(body, 0, sizeof body);
  return 0;
}

int32_t DeviceMakeSessionCrypto(CP2PCrypto *crypto, int32_t generation, const char *uid, const char *user,
                                const char *password, const DeviceLoginResult *login) {
  if (crypto == nullptr || uid == nullptr || !Within(uid, kMaxUidChars)) return -1;
  if (generation == 0) {
    crypto->SetGeneration(0);
    crypto->Init(uid);
    return 0;
  }
  if (generation != 1 || user == nullptr || password == nullptr || login == nullptr || !Within(user, kMaxNameChars) ||
      !Within(password, kMaxNameChars)) {
    return -1;
  }
  crypto->SetGeneration(0);
  BindKeyA(crypto, uid, user, password, login->keyWord, login->randA, login->randB);
  const int32_t rc = crypto->InitExt(uid, user, password);
  if (rc != 0) return rc;
  crypto->SetGeneration(1);
  return 0;
}

}  // namespace rdz::sim
