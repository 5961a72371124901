#include "transport/daza_net.h"

#include "RiDizIvo.h"
#include "base/os.h"
#include "transport/p2p_binding.h"
#include "transport/stop_watch.h"
#include "transport/tunables.h"
#include "transport/tunnel_common.h"
#include "transport/wire.h"

namespace rdz {

CSYSTun::CSYSTun() : CEngineTun(kPpcsPolicy) {}

int32_t CSYSTun::Init(const char *initText) {
  return TunnelEngine::FinishStart(kPpcsPolicy, Ppcs().Initialize(initText));
}

int32_t CSYSTun::DeInit() { return TunnelEngine::Stop(kPpcsPolicy); }

// ---- Session open ----------------------------------------------------------------

int32_t CSYSTun::DAZA_Login(int32_t *ps32Handle, const char *uid, const char *user, const char *, LoginInfo *) {
  if (ps32Handle == nullptr || uid == nullptr || user == nullptr) return QVP2P_ERROR_PARAM;
  return engine.Connect(ps32Handle, uid);
}

// ---- Handshakes ------------------------------------------------------------------
// Each reads the session record first; its network type is the success value.

int32_t CSYSTun::DAZA_Authenticate(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                   LoginInfo *info) {
  if (ps32Handle == nullptr || uid == nullptr || user == nullptr || info == nullptr) return QVP2P_ERROR_PARAM;
  engine.BeginLogin(uid);
  int32_t kind = info->s32LoginKind;
  if (kind == -1) {
    if (DAZA_IsDualLoginUid(uid) == 0) return engine.DualLogin(ps32Handle, uid, user, password, info);
    kind = SelectLoginKind(uid);
  }
  if (kind == 0) return PlainLogin(ps32Handle, user, password);
  return EncryptedLogin(ps32Handle, uid, user, password, info);
}

int32_t CSYSTun::PlainLogin(int32_t *ps32Handle, const char *user, const char *password) {
  RDZ_TRACE("plain login\n");
  uint8_t record[wire::kSessionInfoSize] = {};
  int32_t r = engine.CheckSession(ps32Handle, record);
  if (r < 0) return r;
  uint8_t resp[wire::kCmdFrameMax];
  r = engine.PlainLogin(ps32Handle, user, password, resp);
  if (r < 0) return r;
  // The login kind is left as it was.
  return ClassifySessionRecord(record);
}

int32_t CSYSTun::EncryptedLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                LoginInfo *info) {
  RDZ_TRACE("%s encrypted login\n", CurrentUid());
  uint8_t record[wire::kSessionInfoSize] = {};
  int32_t r = engine.CheckSession(ps32Handle, record);
  if (r < 0) return r;
  // No new-generation handshake here: a device that asks for it gets -1025 and
  // the same request on the next call.
  uint8_t resp[wire::kCmdFrameMax];
  r = engine.OldGenerationLogin(ps32Handle, uid, user, password, info, resp);
  if (r < 0) return r;
  info->s32LoginKind = 1;
  return ClassifySessionRecord(record);
}

}  // namespace rdz
