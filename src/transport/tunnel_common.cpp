#include "transport/tunnel_common.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "RiDizIvo.h"
#include "base/os.h"
#include "rdz/settings.h"
#include "security/p2p_crypto.h"
#include "transport/p2p_tun.h"
#include "proto/device_wire.h"
#include "uidservice/uid_cache.h"

namespace rdz {

namespace {

// Dual-login prefixes are compared on exactly this many characters; anything behind them in the
// UID is left to the check code.
constexpr size_t kPrefixLength = 4;
constexpr size_t kCheckCodeBuffer = 64;

}  // namespace

int32_t IsDualLoginUid(const char *uid) {
  if (uid == nullptr) return -1;
  // The check code: everything after the second '-', without further '-'.
  char code[kCheckCodeBuffer] = {};
  size_t n = 0;
  int hyphens = 0;
  // For ABCD-123456-EFGHJ the copy starts after the second hyphen and code becomes EFGHJ. The
  // bound stops at 63 characters, so the zero fill leaves a terminator for strstr.
  for (const char *p = uid; *p != '\0' && n < kCheckCodeBuffer - 1; ++p) {
    if (*p == '-') {
      ++hyphens;
      continue;
    }
    if (hyphens >= 2) code[n++] = *p;
  }
  bool prefixed = false;
  for (const char *prefix : settings::kDualLoginUidPrefixes) {
    if (std::strncmp(uid, prefix, kPrefixLength) == 0) prefixed = true;
  }
  if (!prefixed) return -1;
  for (const char *entry : settings::kDualLoginCodes) {
    if (std::strstr(code, entry) != nullptr) return 0;
  }
  return -1;
}

int32_t SelectLoginKindFor(const char *uid) {
  if (uid == nullptr) return 1;
  // The plain table outranks the cache: a listed prefix gives 0 even when the cached record
  // carries another flag.
  for (const char *entry : settings::kPlainLoginPrefixes) {
    if (std::strncmp(uid, entry, std::strlen(entry)) == 0) return 0;
  }
  UIDServeRecord record{};
  if (LookupUIDServe(uid, &record) == 0) return record.s32Encrypt;
  return 1;
}

int32_t IsPrivateAddress(const uint8_t *sockaddr) {
  if (sockaddr == nullptr) return 0;
  const uint8_t *ip = sockaddr + wire::kSockaddrOffIp;
  if (ip[0] == 10) return 1;
  // Second octets 16 to 31 match, so 172.31.x.x is private and 172.32.x.x is not.
  if (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) return 1;
  if (ip[0] == 192 && ip[1] == 168) return 1;
  return 0;
}

int32_t ClassifySessionRecord(const uint8_t *record) {
  const uint8_t *local = record + wire::kInfoOffLocalIp;
  const uint8_t *remote = record + wire::kInfoOffRemoteIp;
  if (local[0] == 0 && local[1] == 0) return kNetTypeLan;
  // The addresses outrank the mode byte: 192.168.1.x and 192.168.7.x count as LAN even when the
  // mode says relay.
  if (remote[0] == local[0] && remote[1] == local[1]) return kNetTypeLan;
  switch (record[wire::kInfoOffMode]) {
    case 0:
      return kNetTypeP2P;
    case 1:
      return kNetTypeRelay;
    default:
      return kNetTypeLan;
  }
}

int32_t ClassifySession(const P2PBinding &lib, int32_t s32Handle) {
  if (s32Handle < 0) return QVP2P_ERROR_SESSION;
  uint8_t record[wire::kSessionInfoSize] = {};
  int32_t r = lib.Check(s32Handle, record);
  if (r < 0) {
    RDZ_TRACE("session check failed, handle=%d ret=%d\n", s32Handle, r);
    return -1;
  }
  return ClassifySessionRecord(record);
}

int32_t ClassifyLoginPath(const uint8_t *record, int32_t otherModeResult) {
  switch (record[wire::kInfoOffMode]) {
    case 1:
      return kNetTypeRelay;
    case 0:
    case 2:
      // The local address plays no part here, unlike in ClassifySessionRecord: a remote 10.x.x.x
      // gives LAN whatever the local side is.
      return IsPrivateAddress(record + wire::kInfoOffRemoteSockaddr) ? kNetTypeLan : kNetTypeP2P;
    default:
      return otherModeResult;
  }
}

void FillLoginBody(const uint8_t *block, uint8_t *body) {
  // Bytes that neither half covers go out as zero.
  std::memset(body, 0, wire::kLoginBodySize);
  std::memcpy(body + wire::kLoginBodyOffField1, block + wire::kLoginBlockOffHalf1, wire::kLoginHalfSize);
  std::memcpy(body + wire::kLoginBodyOffField2, block + wire::kLoginBlockOffHalf2, wire::kLoginHalfSize);
}

int32_t PlainLoginRequest::Build(const char *user, const char *password) {
  // Base64 turns n characters into 4 * ceil(n / 3) + 1 bytes; both forms must stay
  // inside their 688-byte buffers.
  constexpr size_t kMaxJoined = (wire::kPlainLoginTextMax - 1) / 4 * 3;
  char joined[wire::kPlainLoginTextMax] = {};
  char encoded[wire::kPlainLoginTextMax] = {};
  int n = std::snprintf(joined, sizeof(joined), "%s:%s", user, password != nullptr ? password : "");
  // The limit works out at 687 / 4 * 3 = 513 characters, which encode to 684 and a terminator.
  // snprintf returns the untruncated length, so longer credentials are refused instead of being
  // cut.
  if (n < 0 || static_cast<size_t>(n) > kMaxJoined) {
    std::memset(joined, 0, sizeof(joined));
    return QVP2P_ERROR_PARAM;
  }
  Base64EncodeString(joined, encoded);
  std::memset(joined, 0, sizeof(joined));
  const size_t textLength = strnlen(encoded, sizeof(encoded) - 1);
  const auto len = static_cast<uint32_t>(wire::kPlainLoginOffText + textLength + 1);
  // len counts a terminating zero that the copy below leaves out; clearing the frame first
  // supplies it.
  std::memset(bytes, 0, wire::kCmdHeaderSize + len);
  wire::StoreCmdHeader(bytes, wire::kCmdLogin, len);
  std::memcpy(bytes + wire::kCmdHeaderSize + wire::kPlainLoginOffText, encoded, textLength);
  std::memset(encoded, 0, sizeof(encoded));
  length = wire::kCmdHeaderSize + len;
  return 0;
}

PlainLoginRequest::~PlainLoginRequest() { std::memset(bytes, 0, sizeof(bytes)); }

int32_t BuildOldGenerationLoginRequest(CP2PCrypto &crypto, const char *user, const char *password, const char *uid,
                                       uint8_t *out) {
  uint8_t block[wire::kLoginBlockSize] = {};
  if (crypto.MakeLoginBlock(user, password != nullptr ? password : "", uid, block) != 0) {
    RDZ_TRACE("login block not derived, uid-[%s]\n", uid);
    return QVP2P_ERROR_PARAM;
  }
  wire::StoreCmdHeader(out, wire::kCmdLogin, wire::kLoginBodySize);
  FillLoginBody(block, out + wire::kCmdHeaderSize);
  std::memset(block, 0, sizeof(block));
  crypto.Encrypt(out + wire::kCmdHeaderSize, static_cast<int32_t>(wire::kLoginBodySize));
  return 0;
}

int32_t BuildNewGenerationLoginRequest(CP2PCrypto &crypto, const char *uid, const char *user, const char *password,
                                       uint8_t (&request)[wire::kCmdHeaderSize + wire::kLoginBodySize]) {
  crypto.SetGeneration(0);
  uint32_t keyWord = 0;
  crypto.InitV22(uid, user, password, &keyWord);
  uint8_t block[wire::kLoginBlockSize] = {};
  if (crypto.MakeLoginBlock(user, password, uid, block) != 0) {
    RDZ_TRACE("login block not derived, uid-[%s]\n", uid);
    return QVP2P_ERROR_PARAM;
  }
  uint8_t *body = request + wire::kCmdHeaderSize;
  wire::StoreCmdHeader(request, wire::kCmdLogin, wire::kLoginBodySize);
  FillLoginBody(block, body);
  std::memset(block, 0, sizeof(block));
  request[wire::kCmdOffEncrypt] = wire::kEncryptMarker;
  wire::StoreU16(request + wire::kCmdOffChecksum, wire::BodyChecksum(body, wire::kLoginBodySize));
  wire::StoreU32(request + wire::kCmdOffKeyWord, keyWord);
  crypto.Encrypt(body, static_cast<int32_t>(wire::kLoginBodySize));
  return 0;
}

void StoreUidText(char (&field)[32], const char *uid) {
  std::memset(field, 0, sizeof(field));
  if (uid != nullptr) std::memcpy(field, uid, strnlen(uid, sizeof(field) - 1));
}

bool UidAnswerMatches(const uint8_t *body, const char *uid) {
  const char *answer = reinterpret_cast<const char *>(body);
  // The answer need not be zero-terminated, so the search for its end is bounded by the body size.
  const size_t answerLength = strnlen(answer, wire::kUidQueryBodySize);
  const size_t uidLength = std::strlen(uid);
  if (answerLength != uidLength) return false;
  for (size_t i = 0; i < uidLength; ++i) {
    // tolower needs a value in the unsigned char range, and a plain char may be negative.
    if (std::tolower(static_cast<unsigned char>(answer[i])) != std::tolower(static_cast<unsigned char>(uid[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace rdz
