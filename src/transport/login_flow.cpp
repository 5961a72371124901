// The login of both tunnels, top to bottom: the connect, the handshake the login
// kind and generation call for, the UID check and the finish. The sequence is the
// engine's; what differs per library is a row of its policy (tunnel_policy.h):
// where the session record is read, whether the device speaks the new generation,
// whether its UID is checked, and what the success value is made from. The two
// encrypted request builders are in tunnel_common.cpp, side by side.
#include <cstdio>
#include <cstring>

#include "RiDizIvo.h"
#include "base/os.h"
#include "proto/device_wire.h"
#include "security/p2p_crypto.h"
#include "transport/tunnel_common.h"
#include "transport/tunnel_engine.h"

namespace rdz {
namespace {

void FormatIpv4(char (&out)[64], const uint8_t *ip) {
  std::snprintf(out, sizeof(out), "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
}

// Rewrites the accepted login response in resp into the UID query; its bytes
// 12-23 stay as they came (the result is 0 there).
void BuildUidQuery(uint8_t *resp) {
  wire::StoreU32(resp, wire::kCmdHeadFlag);
  wire::StoreU32(resp + wire::kCmdOffLen, wire::kUidQueryBodySize);
  wire::StoreU32(resp + wire::kCmdOffType, wire::kCmdUidQuery);
  std::memset(resp + wire::kCmdHeaderSize, 0, wire::kUidQueryBodySize);
}

// The device speaks the new generation: generation 1 with its session keys.
void AdoptNewGeneration(CP2PCrypto &crypto, const char *uid, const char *user, const char *password,
                        LoginInfo *info) {
  info->s32NewGeneration = 1;
  crypto.SetGeneration(1);
  crypto.InitExt(uid, user, password);
}

}  // namespace

// ---- The sequence -------------------------------------------------------------------

int32_t TunnelEngine::OpenSession(int32_t *ps32Handle, const char *uid, const char *user, LoginInfo *info) {
  if (ps32Handle == nullptr || uid == nullptr || user == nullptr) return QVP2P_ERROR_PARAM;
  if (policy_.recordAtConnect && info == nullptr) return QVP2P_ERROR_PARAM;
  int32_t r = Connect(ps32Handle, uid);
  if (r < 0 || !policy_.recordAtConnect) return r;
  // The session record stays in info for the handshake's finish.
  uint8_t session[wire::kSessionInfoSize] = {};
  r = CheckSession(ps32Handle, session);
  if (r < 0) return r;
  std::memcpy(info->au8SessionInfo, session, sizeof(session));
  return 0;
}

int32_t TunnelEngine::Authenticate(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                   LoginInfo *info) {
  if (ps32Handle == nullptr || uid == nullptr || user == nullptr || info == nullptr) return QVP2P_ERROR_PARAM;
  BeginLogin(uid);
  if (policy_.recordAtConnect) info->s32Cleared160 = 0;
  int32_t kind = info->s32LoginKind;
  if (kind == -1) {
    if (IsDualLoginUid(uid) == 0) return DualLogin(ps32Handle, uid, user, password, info);
    kind = SelectLoginKindFor(uid);
  }
  if (kind == 0) return PlainHandshake(ps32Handle, uid, user, password, info);
  if (policy_.speaksNewGeneration && info->s32NewGeneration != 0) {
    return NewGenerationHandshake(ps32Handle, uid, user, password, info);
  }
  return OldGenerationHandshake(ps32Handle, uid, user, password, info);
}

// ---- The handshakes -----------------------------------------------------------------
// Each takes the session record where the policy reads it at the handshake, and
// ends with the UID check (where the policy asks for it) and the finish.

int32_t TunnelEngine::PlainHandshake(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                     LoginInfo *info) {
  RDZ_TRACE("plain login\n");
  uint8_t record[wire::kSessionInfoSize] = {};
  if (!policy_.recordAtConnect) {
    int32_t r = CheckSession(ps32Handle, record);
    if (r < 0) return r;
  }
  uint8_t resp[wire::kCmdFrameMax];
  int32_t r = PlainLogin(ps32Handle, user, password, resp);
  if (r < 0) return r;
  if (policy_.checksDeviceUid) {
    r = CheckDeviceUid(ps32Handle, uid, resp, UidQueryForm::kPlain, nullptr);
    if (r < 0) return r;
  }
  return FinishLogin(info, record, 0);
}

int32_t TunnelEngine::OldGenerationHandshake(int32_t *ps32Handle, const char *uid, const char *user,
                                             const char *password, LoginInfo *info) {
  RDZ_TRACE("%s old-generation encrypted login\n", szUid);
  uint8_t record[wire::kSessionInfoSize] = {};
  if (!policy_.recordAtConnect) {
    int32_t r = CheckSession(ps32Handle, record);
    if (r < 0) return r;
  }
  // Without the new generation a device that asks for it gets -1025 and the same
  // request on the next call.
  uint8_t resp[wire::kCmdFrameMax];
  int32_t r = OldGenerationLogin(ps32Handle, uid, user, password, info, resp);
  if (r < 0) return r;
  if (policy_.checksDeviceUid) {
    r = CheckDeviceUid(ps32Handle, uid, resp, UidQueryForm::kOldGeneration, info->pCrypto);
    if (r < 0) return r;
  }
  return FinishLogin(info, record, 1);
}

int32_t TunnelEngine::NewGenerationHandshake(int32_t *ps32Handle, const char *uid, const char *user,
                                             const char *password, LoginInfo *info) {
  RDZ_TRACE("%s new-generation encrypted login\n", szUid);
  CP2PCrypto *crypto = info->pCrypto;
  if (crypto == nullptr) return QVP2P_ERROR_PARAM;
  const char *pass = password != nullptr ? password : "";
  uint8_t request[wire::kCmdHeaderSize + wire::kLoginBodySize];
  int32_t r = BuildNewGenerationLoginRequest(*crypto, uid, user, pass, request);
  if (r < 0) return r;
  uint8_t resp[wire::kCmdFrameMax];
  r = LoginExchange(ps32Handle, request, sizeof(request), resp);
  if (r < 0) return r;
  const wire::CmdHeader h = wire::LoadCmdHeader(resp);
  if (h.result != 0) return NewGenerationRefused(ps32Handle, h.result, h.u8Encrypt, uid, user, pass, info);
  AdoptNewGeneration(*crypto, uid, user, pass, info);
  r = CheckDeviceUid(ps32Handle, uid, resp, UidQueryForm::kNewGeneration, crypto);
  if (r < 0) return r;
  return FinishLogin(info, nullptr, 1);
}

int32_t TunnelEngine::NewGenerationRefused(int32_t *ps32Handle, uint32_t result, uint8_t marker, const char *uid,
                                           const char *user, const char *password, LoginInfo *info) {
  CP2PCrypto &crypto = *info->pCrypto;
  if (marker == wire::kEncryptMarker) {
    // The device speaks the new generation but refuses the credentials.
    AdoptNewGeneration(crypto, uid, user, password, info);
    return RefusePassword(ps32Handle, result);
  }
  info->s32NewGeneration = 0;
  crypto.SetGeneration(0);
  RDZ_TRACE("the device asks for the old-generation login\n");
  return QVP2P_ERROR_ENCRYPT;
}

int32_t TunnelEngine::FinishLogin(LoginInfo *info, const uint8_t *record, int32_t kind) {
  if (policy_.loginValue == LoginValue::kSessionNetworkType) {
    // The plain login leaves the login kind as it was.
    if (kind != 0) info->s32LoginKind = kind;
    return ClassifySessionRecord(record);
  }
  const uint8_t *session = info->au8SessionInfo;
  // The mode byte is signed on the wire.
  const int32_t raw = session[wire::kInfoOffMode];
  const int32_t mode = raw >= 0x80 ? raw - 0x100 : raw;
  info->s32Mode = mode;
  info->s32LoginKind = kind;
  FormatIpv4(info->szRemoteAddr, session + wire::kInfoOffRemoteIp);
  FormatIpv4(info->szLocalAddr, session + wire::kInfoOffLocalIp);
  const int32_t type = ClassifyLoginPath(session, kNetTypeLan);
  RDZ_TRACE("uid-[%s] password verified, logged in, network type %d\n", szUid, type);
  return type;
}

// ---- The steps ------------------------------------------------------------------------

void TunnelEngine::BeginLogin(const char *uid) { StoreUidText(szUid, uid); }

int32_t TunnelEngine::CheckSession(int32_t *ps32Handle, uint8_t (&record)[wire::kSessionInfoSize]) {
  int32_t r = Lib().Check(*ps32Handle, record);
  if (r < 0) {
    RDZ_TRACE("session check failed, uid-[%s] ret=%d\n", szUid, r);
    CloseSession(ps32Handle);
  }
  return r;
}

int32_t TunnelEngine::Exchange(int32_t s32Handle, const uint8_t *request, uint32_t length, uint8_t *resp,
                               uint32_t timeoutMs) {
  int32_t r = DAZA_SendData(s32Handle, wire::kChannelCommand, request, length);
  if (r < 0) {
    RDZ_TRACE("login request not sent, error %d\n", r);
    return r;
  }
  std::memset(resp, 0, wire::kCmdFrameMax);
  r = DAZA_RecvResponse(s32Handle, wire::kChannelCommand, resp, wire::kCmdFrameMax, timeoutMs);
  if (r < 0) {
    RDZ_TRACE("login response not read, error %d\n", r);
    return r;
  }
  return 0;
}

int32_t TunnelEngine::LoginExchange(int32_t *ps32Handle, const uint8_t *request, uint32_t length, uint8_t *resp) {
  int32_t r = Exchange(*ps32Handle, request, length, resp, policy_.loginTimeoutMs);
  if (r < 0) CloseSession(ps32Handle);
  return r;
}

int32_t TunnelEngine::RefusePassword(int32_t *ps32Handle, uint32_t result) {
  CloseSession(ps32Handle);
  s32LastResult = static_cast<int32_t>(result);
  RDZ_TRACE("password verification failed, uid-[%s] result=%d\n", szUid, s32LastResult);
  return QVP2P_ERROR_PASSWORD;
}

int32_t TunnelEngine::PlainLogin(int32_t *ps32Handle, const char *user, const char *password, uint8_t *resp) {
  PlainLoginRequest request;
  if (request.Build(user, password) != 0) return QVP2P_ERROR_PARAM;
  int32_t r = LoginExchange(ps32Handle, request.bytes, request.length, resp);
  if (r < 0) return r;
  const wire::CmdHeader h = wire::LoadCmdHeader(resp);
  if (h.result != 0) return RefusePassword(ps32Handle, h.result);
  return 0;
}

int32_t TunnelEngine::OldGenerationLogin(int32_t *ps32Handle, const char *uid, const char *user,
                                         const char *password, LoginInfo *info, uint8_t *resp) {
  CP2PCrypto *crypto = info->pCrypto;
  if (crypto == nullptr) return QVP2P_ERROR_PARAM;
  crypto->SetGeneration(0);
  crypto->Init(uid);
  uint8_t request[wire::kCmdHeaderSize + wire::kLoginBodySize];
  int32_t r = BuildOldGenerationLoginRequest(*crypto, user, password, uid, request);
  if (r < 0) return r;
  r = LoginExchange(ps32Handle, request, sizeof(request), resp);
  if (r < 0) return r;
  const wire::CmdHeader h = wire::LoadCmdHeader(resp);
  if (h.result == 0) return 0;
  if (h.u8Encrypt == wire::kEncryptMarker) {
    s32LastResult = static_cast<int32_t>(h.result);
    info->s32LoginKind = 1;
    info->s32NewGeneration = 1;
    RDZ_TRACE("the device asks for the new-generation login\n");
    return QVP2P_ERROR_ENCRYPT;
  }
  info->s32NewGeneration = 0;
  return RefusePassword(ps32Handle, h.result);
}

int32_t TunnelEngine::DualLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                LoginInfo *info) {
  if (policy_.dualRefusesNegativeId && *ps32Handle < 0) return -1;
  uint8_t record[wire::kSessionInfoSize] = {};
  int32_t r = CheckSession(ps32Handle, record);
  if (r < 0) return r;
  uint8_t resp[wire::kCmdFrameMax];
  const int32_t encrypted = DualEncryptedTry(*ps32Handle, uid, user, password, resp);
  if (encrypted == 0) {
    info->s32LoginKind = 1;
    // The session's context is bound to the same UID with the same key text, so
    // its key A is the private one's; generation 0 makes the session's commands
    // really encrypted rather than only marked.
    if (info->pCrypto != nullptr) info->pCrypto->SetGeneration(0);
  } else {
    RDZ_TRACE("dual login: encrypted try failed (%d), trying plain\n", encrypted);
    r = DualPlainTry(*ps32Handle, user, password, resp);
    if (r < 0) {
      CloseSession(ps32Handle);
      RDZ_TRACE("dual login failed, uid-[%s] error %d\n", szUid, r);
      return r;
    }
    info->s32LoginKind = 0;
  }
  if (policy_.loginValue == LoginValue::kSessionNetworkType) return ClassifySessionRecord(record);
  return ClassifyLoginPath(record, static_cast<int8_t>(record[wire::kInfoOffMode]));
}

int32_t TunnelEngine::DualEncryptedTry(int32_t s32Handle, const char *uid, const char *user, const char *password,
                                       uint8_t *resp) {
  // A private context: the session's own one keeps its binding.
  CP2PCrypto own;
  own.Init(uid);
  uint8_t request[wire::kCmdHeaderSize + wire::kLoginBodySize];
  if (BuildOldGenerationLoginRequest(own, user, password, uid, request) != 0 ||
      Exchange(s32Handle, request, sizeof(request), resp, policy_.dualLoginTimeoutMs) != 0) {
    return -1;
  }
  return wire::LoadCmdHeader(resp).result == 0 ? 0 : QVP2P_ERROR_PASSWORD;
}

int32_t TunnelEngine::DualPlainTry(int32_t s32Handle, const char *user, const char *password, uint8_t *resp) {
  PlainLoginRequest request;
  if (request.Build(user, password) != 0) return QVP2P_ERROR_PARAM;
  int32_t r = Exchange(s32Handle, request.bytes, request.length, resp, policy_.dualLoginTimeoutMs);
  if (r < 0) return r;
  return wire::LoadCmdHeader(resp).result == 0 ? 0 : QVP2P_ERROR_PASSWORD;
}

int32_t TunnelEngine::CheckDeviceUid(int32_t *ps32Handle, const char *uid, uint8_t *resp, UidQueryForm form,
                                     CP2PCrypto *crypto) {
  BuildUidQuery(resp);
  uint8_t *body = resp + wire::kCmdHeaderSize;
  if (form == UidQueryForm::kNewGeneration) {
    crypto->Encrypt(body, static_cast<int32_t>(wire::kUidQueryBodySize));
    resp[wire::kCmdOffEncrypt] = wire::kEncryptMarker;
    wire::StoreU16(resp + wire::kCmdOffChecksum, wire::BodyChecksum(body, wire::kUidQueryBodySize));
  }
  // A query that cannot be sent skips the check.
  if (DAZA_SendData(*ps32Handle, wire::kChannelCommand, resp, wire::kCmdHeaderSize + wire::kUidQueryBodySize) < 0) {
    return 0;
  }
  std::memset(resp, 0, wire::kCmdFrameMax);
  int32_t r = DAZA_RecvResponse(*ps32Handle, wire::kChannelCommand, resp, wire::kCmdFrameMax, policy_.loginTimeoutMs);
  if (r < 0) {
    if (form == UidQueryForm::kOldGeneration) return 0;
    CloseSession(ps32Handle);
    return r;
  }
  if (form != UidQueryForm::kPlain) crypto->Decrypt(body, static_cast<int32_t>(wire::kUidQueryBodySize));
  if (form == UidQueryForm::kNewGeneration &&
      wire::LoadU16(resp + wire::kCmdOffChecksum) != wire::BodyChecksum(body, wire::kUidQueryBodySize)) {
    CloseSession(ps32Handle);
    s32LastResult = static_cast<int32_t>(wire::LoadCmdHeader(resp).result);
    RDZ_TRACE("UID check failed: checksum mismatch\n");
    return QVP2P_ERROR_CRC;
  }
  if (!UidAnswerMatches(body, uid)) {
    RDZ_TRACE("UID check failed: dialled UID-[%s], the device reports another\n", szUid);
    CloseSession(ps32Handle);
    return QVP2P_ERROR_UID;
  }
  return 0;
}

}  // namespace rdz
