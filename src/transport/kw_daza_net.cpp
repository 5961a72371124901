#include "transport/kw_daza_net.h"

#include <cstdio>
#include <cstring>

#include "RiDizIvo.h"
#include "base/os.h"
#include "rdz/settings.h"
#include "security/p2p_crypto.h"
#include "transport/p2p_binding.h"
#include "transport/tunnel_common.h"
#include "transport/wire.h"

namespace rdz {
namespace {

void FormatIpv4(char (&out)[64], const uint8_t *ip) {
  std::snprintf(out, sizeof(out), "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
}

// The new-generation login request: marker 10, the checksum of the plain body
// and the key word in the header, the body encrypted in generation 0.
int32_t BuildNewGenerationRequest(CP2PCrypto &crypto, const char *uid, const char *user, const char *password,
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

// The device speaks the new generation: generation 1 with its session keys.
void AdoptNewGeneration(CP2PCrypto &crypto, const char *uid, const char *user, const char *password,
                        LoginInfo *info) {
  info->s32NewGeneration = 1;
  crypto.SetGeneration(1);
  crypto.InitExt(uid, user, password);
}

}  // namespace

CKWSTun::CKWSTun() : CEngineTun(kPpppPolicy) {}

int32_t CKWSTun::Init() {
  const int32_t r = Pppp().InitializeExt(settings::kPpppInitText, settings::kPpppInitNumbers[0],
                                         settings::kPpppInitNumbers[1], settings::kPpppInitNumbers[2],
                                         settings::kPpppInitNumbers[3], settings::kPpppVendorText);
  return TunnelEngine::FinishStart(kPpppPolicy, r);
}

int32_t CKWSTun::DeInit() { return TunnelEngine::Stop(kPpppPolicy); }

// ---- Session open ----------------------------------------------------------------

int32_t CKWSTun::DAZA_Login(int32_t *ps32Handle, const char *uid, const char *user, const char *, LoginInfo *info) {
  if (ps32Handle == nullptr || uid == nullptr || user == nullptr || info == nullptr) return QVP2P_ERROR_PARAM;
  int32_t r = engine.Connect(ps32Handle, uid);
  if (r < 0) return r;
  // The session record stays in info for the handshakes' finish.
  uint8_t session[wire::kSessionInfoSize] = {};
  r = engine.CheckSession(ps32Handle, session);
  if (r < 0) return r;
  std::memcpy(info->au8SessionInfo, session, sizeof(session));
  return 0;
}

// ---- Handshakes ------------------------------------------------------------------
// Plain and encrypted logins end with the UID check and the finish step.

int32_t CKWSTun::DAZA_Authenticate(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                   LoginInfo *info) {
  if (ps32Handle == nullptr || uid == nullptr || user == nullptr || info == nullptr) return QVP2P_ERROR_PARAM;
  engine.BeginLogin(uid);
  info->s32Cleared160 = 0;
  int32_t kind = info->s32LoginKind;
  if (kind == -1) {
    if (DAZA_IsDualLoginUid(uid) == 0) return engine.DualLogin(ps32Handle, uid, user, password, info);
    kind = SelectLoginKind(uid) == 0 ? 0 : 1;
  }
  if (kind == 0) return PlainLogin(ps32Handle, uid, user, password, info);
  if (info->s32NewGeneration != 0) return NewGenerationLogin(ps32Handle, uid, user, password, info);
  return OldGenerationLogin(ps32Handle, uid, user, password, info);
}

int32_t CKWSTun::PlainLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                            LoginInfo *info) {
  RDZ_TRACE("plain login\n");
  uint8_t resp[wire::kCmdFrameMax];
  int32_t r = engine.PlainLogin(ps32Handle, user, password, resp);
  if (r < 0) return r;
  r = engine.CheckDeviceUid(ps32Handle, uid, resp, UidQueryForm::kPlain, nullptr);
  if (r < 0) return r;
  return Finish(info, 0);
}

int32_t CKWSTun::OldGenerationLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                    LoginInfo *info) {
  RDZ_TRACE("%s old-generation encrypted login\n", CurrentUid());
  uint8_t resp[wire::kCmdFrameMax];
  int32_t r = engine.OldGenerationLogin(ps32Handle, uid, user, password, info, resp);
  if (r < 0) return r;
  r = engine.CheckDeviceUid(ps32Handle, uid, resp, UidQueryForm::kOldGeneration, info->pCrypto);
  if (r < 0) return r;
  return Finish(info, 1);
}

int32_t CKWSTun::NewGenerationLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                    LoginInfo *info) {
  RDZ_TRACE("%s new-generation encrypted login\n", CurrentUid());
  CP2PCrypto *crypto = info->pCrypto;
  if (crypto == nullptr) return QVP2P_ERROR_PARAM;
  const char *pass = password != nullptr ? password : "";
  uint8_t request[wire::kCmdHeaderSize + wire::kLoginBodySize];
  int32_t r = BuildNewGenerationRequest(*crypto, uid, user, pass, request);
  if (r < 0) return r;
  uint8_t resp[wire::kCmdFrameMax];
  r = engine.LoginExchange(ps32Handle, request, sizeof(request), resp);
  if (r < 0) return r;
  const wire::CmdHeader h = wire::LoadCmdHeader(resp);
  if (h.result != 0) return NewGenerationRefused(ps32Handle, h.result, h.u8Encrypt, uid, user, pass, info);
  AdoptNewGeneration(*crypto, uid, user, pass, info);
  r = engine.CheckDeviceUid(ps32Handle, uid, resp, UidQueryForm::kNewGeneration, crypto);
  if (r < 0) return r;
  return Finish(info, 1);
}

int32_t CKWSTun::NewGenerationRefused(int32_t *ps32Handle, uint32_t result, uint8_t marker, const char *uid,
                                      const char *user, const char *password, LoginInfo *info) {
  CP2PCrypto &crypto = *info->pCrypto;
  if (marker == wire::kEncryptMarker) {
    // The device speaks the new generation but refuses the credentials.
    AdoptNewGeneration(crypto, uid, user, password, info);
    return engine.RefusePassword(ps32Handle, result);
  }
  info->s32NewGeneration = 0;
  crypto.SetGeneration(0);
  RDZ_TRACE("the device asks for the old-generation login\n");
  return QVP2P_ERROR_ENCRYPT;
}

int32_t CKWSTun::Finish(LoginInfo *info, int32_t kind) {
  const uint8_t *session = info->au8SessionInfo;
  // The mode byte is signed on the wire.
  const int32_t raw = session[wire::kInfoOffMode];
  const int32_t mode = raw >= 0x80 ? raw - 0x100 : raw;
  info->s32Mode = mode;
  info->s32LoginKind = kind;
  FormatIpv4(info->szRemoteAddr, session + wire::kInfoOffRemoteIp);
  FormatIpv4(info->szLocalAddr, session + wire::kInfoOffLocalIp);
  const int32_t type = ClassifyLoginPath(session, kNetTypeLan);
  RDZ_TRACE("uid-[%s] password verified, logged in, network type %d\n", CurrentUid(), type);
  return type;
}

// ---- Readers ----------------------------------------------------------

int32_t CKWSTun::DAZA_RecvResponseEx(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                     uint32_t timeoutMs) {
  return engine.RecvResponseWith(s32Handle, channel, buffer, size, timeoutMs, QVP2P_ERROR_READ);
}

}  // namespace rdz
