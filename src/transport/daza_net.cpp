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

// ---- Draining --------------------------------------------------------------------

int32_t CSYSTun::DAZA_ClearResidual(int32_t s32Handle, int32_t channel) {
  if (channel != wire::kChannelPlayback && channel != wire::kChannelDownload) return 0;
  ZeroedBytes scratch = AllocDrainBuffer();
  if (scratch == nullptr) return -1;
  const P2PBinding &lib = Ppcs();
  const auto ch = static_cast<uint8_t>(channel);
  // A drain that a stop asked for, with the wait extension, ends as soon as the
  // channel is empty instead of waiting out a read for what may still come: the
  // next download's start drains the channel again before its request.
  const bool untilEmpty = engine.CanWait() && StopRequested();
  int32_t tries = tunables::kClearResidualTries;
  while (true) {
    int32_t n = static_cast<int32_t>(tunables::kDrainBufferSize);
    if (untilEmpty) {
      uint32_t readable = 0;
      if (lib.Check_Buffer(s32Handle, ch, nullptr, &readable) != 0 || readable == 0) break;
      if (readable < static_cast<uint32_t>(n)) n = static_cast<int32_t>(readable);
    }
    int32_t r = lib.Read(s32Handle, ch, reinterpret_cast<char *>(scratch.get()), &n,
                         tunables::kClearResidualReadTimeoutMs);
    if (r != 0) break;
    if (n > 0) continue;
    if (--tries == 0) break;
  }
  return 0;
}

}  // namespace rdz
