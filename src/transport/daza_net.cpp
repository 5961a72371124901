#include "transport/daza_net.h"

#include <cstring>
#include <new>

#include "RiDizIvo.h"
#include "p2p_api_common.h"
#include "base/os.h"
#include "rdz/settings.h"
#include "security/p2p_crypto.h"
#include "transport/p2p_binding.h"
#include "transport/tunnel_common.h"
#include "transport/tunnel_tunables.h"
#include "transport/wire.h"
#include "uidservice/uid_cache.h"

namespace rdz {
namespace {

// Library codes that mean the session is lost, per loop.
bool CheckLost(int32_t r) {
  return IsOneOf(r, {P2P_ERROR_INVALID_SESSION_HANDLE, P2P_ERROR_SESSION_CLOSED_REMOTE,
                     P2P_ERROR_SESSION_CLOSED_TIMEOUT, P2P_ERROR_OUT_OF_MEMORY});
}
bool WriteLost(int32_t r) {
  return IsOneOf(r, {P2P_ERROR_SESSION_CLOSED_REMOTE, P2P_ERROR_SESSION_CLOSED_TIMEOUT,
                     P2P_ERROR_SESSION_CLOSED_CALLED, P2P_ERROR_OUT_OF_MEMORY});
}
constexpr int32_t kRetry = P2P_ERROR_TIME_OUT;
constexpr int32_t kConnectRejected = P2P_ERROR_INVALID_ID;
constexpr int32_t kInitialLastResult = -100;

bool LiveFlag(uint32_t flag) {
  return flag == wire::kFlagVideo || flag == wire::kFlagAudio || flag == wire::kFlagEndOfStream;
}

bool PlaybackFlag(uint32_t flag) {
  return LiveFlag(flag) || flag == wire::kFlagPlayback || flag == wire::kFlagSeekPos;
}

bool DownloadFlag(uint32_t flag) { return flag == wire::kDownloadFlag; }

}  // namespace

CSYSTun::CSYSTun() : szUid{}, s32LastResult(kInitialLastResult) {}

CSYSTun::~CSYSTun() = default;

int32_t CSYSTun::Init(const char *initText) {
  const P2PBinding &lib = Ppcs();
  int32_t r = lib.Initialize(initText);
  if (r != 0) {
    RDZ_TRACE("PPCS_Initialize failure,Ret=%d\n", r);
    return QVP2P_ERROR_INIT;
  }
  uint32_t v = lib.GetAPIVersion();
  TraceMsg("P2P version: V%d.%d.%d.%d\n", static_cast<int>((v >> 24) & 0xFF), static_cast<int>((v >> 16) & 0xFF),
           static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF));
  uint8_t info[tunables::kNetworkDetectInfoSize] = {};
  r = lib.NetworkDetect(info, 0);
  if (r != 0) {
    RDZ_TRACE("PPCS_NetworkDetect failure,Ret=%d\n", r);
    return QVP2P_ERROR_INIT;
  }
  return 0;
}

int32_t CSYSTun::DeInit() {
  int32_t r = Ppcs().DeInitialize();
  if (r != 0) {
    RDZ_TRACE("PPCS_DeInitialize failure,Ret=%d\n", r);
    return QVP2P_ERROR_DEINIT;
  }
  return 0;
}

int32_t CSYSTun::GetPlatform() { return kPlatformPpcs; }

// ---- Session open and close ------------------------------------------------------

int32_t CSYSTun::DAZA_Login(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                            LoginInfo *info) {
  if (ps32Handle == nullptr || uid == nullptr || user == nullptr) return QVP2P_ERROR_PARAM;
  const P2PBinding &lib = Ppcs();
  bool builtIn = false;
  for (const char *prefix : settings::kPpcsServerPrefixes) {
    if (std::strncmp(uid, prefix, std::strlen(prefix)) == 0) builtIn = true;
  }
  int32_t r;
  UIDServeRecord record{};
  if (builtIn) {
    r = lib.ConnectByServer(uid, 1, 0, settings::kPpcsServerText);
  } else if (LookupUIDServe(uid, &record) == 0) {
    record.szServer[sizeof(record.szServer) - 1] = '\0';
    r = lib.ConnectByServer(uid, 1, 0, record.szServer);
    RDZ_TRACE("UID-[%s] s32Ret=%d DAZA_LoginEx3->Platform=%d AES=%d Srv=%s\n", uid, r,
             record.s32Platform, record.s32Encrypt, record.szServer);
  } else {
    r = lib.Connect(uid, 1, 0);
  }
  if (r < 0) {
    RDZ_TRACE("connect failed, uid-[%s] ret=%d\n", uid, r);
    return r == kConnectRejected ? QVP2P_ERROR_CONNECT_REJECT : QVP2P_ERROR_CONNECT;
  }
  *ps32Handle = r;
  return 0;
}

int32_t CSYSTun::DAZA_Close(int32_t s32Handle) { return Ppcs().ForceClose(s32Handle); }

void CSYSTun::CloseSession(int32_t *ps32Handle) {
  DAZA_Close(*ps32Handle);
  *ps32Handle = -1;
}

int32_t CSYSTun::DAZA_ConnectCheck(int32_t s32Handle) { return ClassifySession(Ppcs(), s32Handle); }

int32_t CSYSTun::DAZA_GetNetworkType(int32_t s32Handle) { return CSYSTun::DAZA_ConnectCheck(s32Handle); }

int32_t CSYSTun::DAZA_IsDualLoginUid(const char *uid) { return IsDualLoginUid(uid); }

int32_t CSYSTun::SelectLoginKind(const char *uid) { return SelectLoginKindFor(uid); }

// ---- Handshakes ------------------------------------------------------------------

int32_t CSYSTun::DAZA_Authenticate(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                   LoginInfo *info) {
  if (ps32Handle == nullptr || uid == nullptr || user == nullptr || info == nullptr) return QVP2P_ERROR_PARAM;
  StoreUidText(szUid, uid);
  int32_t kind = info->s32LoginKind;
  if (kind == -1) {
    if (DAZA_IsDualLoginUid(uid) == 0) return DualLogin(ps32Handle, uid, user, password, info);
    kind = SelectLoginKind(uid);
  }
  if (kind == 0) return PlainLogin(ps32Handle, uid, user, password);
  return EncryptedLogin(ps32Handle, uid, user, password, info);
}

int32_t CSYSTun::Exchange(int32_t s32Handle, const uint8_t *request, uint32_t length, uint8_t *resp,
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

int32_t CSYSTun::PlainLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password) {
  RDZ_TRACE("plain login\n");
  uint8_t record[wire::kSessionInfoSize] = {};
  int32_t r = Ppcs().Check(*ps32Handle, record);
  if (r < 0) {
    CloseSession(ps32Handle);
    return r;
  }
  uint8_t request[wire::kCmdFrameMax];
  int32_t length = BuildPlainLoginRequest(user, password, request);
  if (length < 0) return length;
  uint8_t resp[wire::kCmdFrameMax];
  r = Exchange(*ps32Handle, request, static_cast<uint32_t>(length), resp, tunables::kPpcsLoginTimeoutMs);
  std::memset(request, 0, sizeof(request));
  if (r < 0) {
    CloseSession(ps32Handle);
    return r;
  }
  const wire::CmdHeader h = wire::LoadCmdHeader(resp);
  if (h.result != 0) {
    CloseSession(ps32Handle);
    s32LastResult = static_cast<int32_t>(h.result);
    RDZ_TRACE("password verification failed, uid-[%s] result=%d\n", szUid, s32LastResult);
    return QVP2P_ERROR_PASSWORD;
  }
  return ClassifySessionRecord(record);
}

int32_t CSYSTun::EncryptedLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                LoginInfo *info) {
  RDZ_TRACE("%s encrypted login\n", szUid);
  uint8_t record[wire::kSessionInfoSize] = {};
  int32_t r = Ppcs().Check(*ps32Handle, record);
  if (r < 0) {
    CloseSession(ps32Handle);
    return r;
  }
  CP2PCrypto *crypto = info->pCrypto;
  if (crypto == nullptr) return QVP2P_ERROR_PARAM;
  crypto->SetGeneration(0);
  crypto->Init(uid);
  uint8_t request[wire::kCmdHeaderSize + wire::kLoginBodySize];
  r = BuildEncryptedLoginRequest(*crypto, user, password, uid, request);
  if (r < 0) return r;
  uint8_t resp[wire::kCmdFrameMax];
  r = Exchange(*ps32Handle, request, sizeof(request), resp, tunables::kPpcsLoginTimeoutMs);
  if (r < 0) {
    CloseSession(ps32Handle);
    return r;
  }
  const wire::CmdHeader h = wire::LoadCmdHeader(resp);
  if (h.result == 0) {
    info->s32LoginKind = 1;
    return ClassifySessionRecord(record);
  }
  s32LastResult = static_cast<int32_t>(h.result);
  if (h.u8Encrypt == wire::kEncryptMarker) {
    info->s32LoginKind = 1;
    info->s32NewGeneration = 1;
    RDZ_TRACE("the device asks for the new-generation login\n");
    return QVP2P_ERROR_ENCRYPT;
  }
  info->s32NewGeneration = 0;
  CloseSession(ps32Handle);
  RDZ_TRACE("password verification failed, uid-[%s] result=%d\n", szUid, s32LastResult);
  return QVP2P_ERROR_PASSWORD;
}

int32_t CSYSTun::DualLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                           LoginInfo *info) {
  uint8_t record[wire::kSessionInfoSize] = {};
  int32_t r = Ppcs().Check(*ps32Handle, record);
  if (r < 0) {
    CloseSession(ps32Handle);
    return r;
  }
  uint8_t resp[wire::kCmdFrameMax];
  int32_t encrypted = -1;
  {
    // A private context: the session's own one keeps its binding.
    CP2PCrypto own;
    own.Init(uid);
    uint8_t request[wire::kCmdHeaderSize + wire::kLoginBodySize];
    if (BuildEncryptedLoginRequest(own, user, password, uid, request) == 0 &&
        Exchange(*ps32Handle, request, sizeof(request), resp, tunables::kPpcsLoginTimeoutMs) == 0) {
      encrypted = wire::LoadCmdHeader(resp).result == 0 ? 0 : QVP2P_ERROR_PASSWORD;
    }
  }
  if (encrypted == 0) {
    info->s32LoginKind = 1;
    // The session's context is bound to the same UID with the same key text, so
    // its key A is the private one's; generation 0 makes the session's commands
    // really encrypted rather than only marked.
    if (info->pCrypto != nullptr) info->pCrypto->SetGeneration(0);
    return ClassifySessionRecord(record);
  }
  RDZ_TRACE("dual login: encrypted try failed (%d), trying plain\n", encrypted);
  uint8_t request[wire::kCmdFrameMax];
  int32_t length = BuildPlainLoginRequest(user, password, request);
  r = length < 0 ? length : Exchange(*ps32Handle, request, static_cast<uint32_t>(length), resp,
                                     tunables::kPpcsLoginTimeoutMs);
  std::memset(request, 0, sizeof(request));
  if (r == 0 && wire::LoadCmdHeader(resp).result != 0) r = QVP2P_ERROR_PASSWORD;
  if (r < 0) {
    CloseSession(ps32Handle);
    RDZ_TRACE("dual login failed, uid-[%s] error %d\n", szUid, r);
    return r;
  }
  info->s32LoginKind = 0;
  return ClassifySessionRecord(record);
}

// ---- Byte moving -----------------------------------------------------------------

int32_t CSYSTun::DAZA_SendFrame(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) {
  return SendFrameOver(Ppcs(), s32Handle, channel, data, length);
}

int32_t CSYSTun::SendLoop(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) {
  const P2PBinding &lib = Ppcs();
  const auto ch = static_cast<uint8_t>(channel);
  const uint32_t start = GetTickCount32();
  const uint32_t limit = tunables::SendDataLimitMs();
  uint32_t sent = 0;
  while (sent < length) {
    if (GetTickCount32() - start > limit) {
      RDZ_TRACE("send on channel %d timed out after %u of %u bytes\n", channel, sent, length);
      return -1;
    }
    uint32_t waiting = 0;
    uint32_t readable = 0;
    int32_t r = lib.Check_Buffer(s32Handle, ch, &waiting, &readable);
    if (r == kRetry) {
      SleepMs(tunables::kPollSleepMs);
      continue;
    }
    if (CheckLost(r)) return QVP2P_ERROR_SESSION;
    if (r < 0) continue;
    uint32_t rest = length - sent;
    if (rest > static_cast<uint32_t>(INT32_MAX)) rest = static_cast<uint32_t>(INT32_MAX);
    r = lib.Write(s32Handle, ch, reinterpret_cast<const char *>(data + sent), static_cast<int32_t>(rest));
    if (WriteLost(r)) return QVP2P_ERROR_SESSION;
    if (r < 0) continue;
    sent += static_cast<uint32_t>(r) > rest ? rest : static_cast<uint32_t>(r);
    SleepMs(tunables::kPollSleepMs);
  }
  return static_cast<int32_t>(sent);
}

int32_t CSYSTun::DAZA_SendData(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) {
  if (s32Handle < 0) return QVP2P_ERROR_WRITE;
  if (data == nullptr && length != 0) return QVP2P_ERROR_WRITE;
  int32_t r = SendLoop(s32Handle, channel, data, length);
  return r < 0 ? QVP2P_ERROR_WRITE : r;
}

int32_t CSYSTun::DAZA_RecvData(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t count,
                               uint32_t *got, uint32_t timeoutMs) {
  uint32_t read = 0;
  if (got != nullptr) *got = 0;
  if (s32Handle < 0) return QVP2P_ERROR_SESSION;
  if (count == 0) return 0;
  const P2PBinding &lib = Ppcs();
  const auto ch = static_cast<uint8_t>(channel);
  const uint32_t start = GetTickCount32();
  while (true) {
    if (timeoutMs != 0 && GetTickCount32() - start > timeoutMs) {
      if (channel == wire::kChannelLive) {
        RDZ_TRACE("read time-out on channel %d, %u of %u bytes\n", channel, read, count);
      }
      return QVP2P_ERROR_TIMEOUT;
    }
    uint32_t readable = 0;
    int32_t r = lib.Check_Buffer(s32Handle, ch, nullptr, &readable);
    if (r == kRetry) {
      SleepMs(tunables::kPollSleepMs);
      continue;
    }
    if (CheckLost(r)) return QVP2P_ERROR_SESSION;
    if (r < 0) continue;
    if (readable == 0) {
      SleepMs(tunables::kPollSleepMs);
      continue;
    }
    const uint32_t rest = count - read;
    int32_t n = static_cast<int32_t>(rest);
    r = lib.Read(s32Handle, ch, reinterpret_cast<char *>(buffer + read), &n,
                 timeoutMs / tunables::kReadTimeoutDivisor);
    if (n > 0) {
      read += static_cast<uint32_t>(n) > rest ? rest : static_cast<uint32_t>(n);
      if (got != nullptr) *got = read;
    }
    if (read >= count) return static_cast<int32_t>(count);
    if (r != kRetry) SleepMs(tunables::kPollSleepMs);
  }
}

int32_t CSYSTun::ReadFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs,
                           uint32_t headerSize, bool (*accepts)(uint32_t flag), int32_t badFlagCode) {
  const auto recvExact = [&](uint8_t *destination, uint32_t room, uint32_t count, uint32_t *got) {
    return DAZA_RecvData(s32Handle, channel, destination, room, count, got, timeoutMs);
  };
  return ReadFrameWith(recvExact, s32Handle, channel, buffer, size, headerSize, accepts, badFlagCode);
}

int32_t CSYSTun::DAZA_ReadAVFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                  uint32_t timeoutMs) {
  return ReadFrame(s32Handle, channel, buffer, size, timeoutMs, wire::kAvHeaderSize, LiveFlag, QVP2P_ERROR_READ);
}

int32_t CSYSTun::DAZA_ReadPlaybackFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                        uint32_t timeoutMs) {
  return ReadFrame(s32Handle, channel, buffer, size, timeoutMs, wire::kAvHeaderSize, PlaybackFlag,
                   QVP2P_ERROR_FRAME);
}

int32_t CSYSTun::DAZA_ReadDownloadFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                        uint32_t timeoutMs) {
  return ReadFrame(s32Handle, channel, buffer, size, timeoutMs, wire::kDownloadHeaderSize, DownloadFlag,
                   QVP2P_ERROR_FRAME);
}

int32_t CSYSTun::DAZA_RecvResponse(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                   uint32_t timeoutMs) {
  if (s32Handle < 0) return QVP2P_ERROR_SESSION;
  // The whole frame buffer is always written back, so a smaller one is refused.
  if (buffer == nullptr || size < wire::kCmdFrameMax) return QVP2P_ERROR_PARAM;
  uint8_t scratch[wire::kCmdFrameMax] = {};
  uint32_t got = 0;
  int32_t r = DAZA_RecvData(s32Handle, channel, scratch, wire::kCmdFrameMax, wire::kCmdHeaderSize, &got, timeoutMs);
  if (r < 0) return r;
  const wire::CmdHeader h = wire::LoadCmdHeader(scratch);
  if (h.u32HeadFlag != wire::kCmdHeadFlag) {
    RDZ_TRACE("DAZA_RecvResponse error: bad head flag head:0x%x\n", h.u32HeadFlag);
    return QVP2P_ERROR_READ;
  }
  if (h.len > wire::kMaxCmdBody) {
    RDZ_TRACE("DAZA_RecvResponse error: too long headflag:0x%x len=%u cmdtype=%u\n", h.u32HeadFlag,
             h.len, h.cmdtype);
    return QVP2P_ERROR_READ;
  }
  r = DAZA_RecvData(s32Handle, channel, scratch + wire::kCmdHeaderSize, wire::kMaxCmdBody, h.len, &got, timeoutMs);
  if (r < 0) return r;
  std::memcpy(buffer, scratch, wire::kCmdFrameMax);
  return static_cast<int32_t>(h.len + wire::kCmdHeaderSize);
}

int32_t CSYSTun::DAZA_SendTalk(int32_t s32Handle, const uint8_t *data, uint32_t length, uint32_t, uint32_t) {
  if (data == nullptr || length == 0) return QVP2P_ERROR_PARAM;
  if (length > UINT32_MAX - wire::kAvHeaderSize) return QVP2P_ERROR_BUF;
  uint8_t *frame = new (std::nothrow) uint8_t[length + wire::kAvHeaderSize];
  if (frame == nullptr) return QVP2P_ERROR_BUF;
  wire::StoreAvHeader(frame, wire::kFlagAudio, length, 0, 0);
  std::memcpy(frame + wire::kAvHeaderSize, data, length);
  // The talk sender paces itself; a lost frame is not reported.
  DAZA_SendFrame(s32Handle, wire::kChannelTalk, frame, length + wire::kAvHeaderSize);
  delete[] frame;
  return 0;
}

// ---- Draining --------------------------------------------------------------------

int32_t CSYSTun::DAZA_ClearResidual(int32_t s32Handle, int32_t channel) {
  if (channel != wire::kChannelPlayback && channel != wire::kChannelDownload) return 0;
  uint8_t *scratch = AllocDrainBuffer();
  if (scratch == nullptr) return -1;
  const P2PBinding &lib = Ppcs();
  int32_t tries = tunables::kClearResidualTries;
  while (true) {
    int32_t n = static_cast<int32_t>(tunables::kDrainBufferSize);
    int32_t r = lib.Read(s32Handle, static_cast<uint8_t>(channel), reinterpret_cast<char *>(scratch), &n,
                         tunables::kClearResidualReadTimeoutMs);
    if (r != 0) break;
    if (n > 0) continue;
    if (--tries == 0) break;
  }
  FreeDrainBuffer(scratch);
  return 0;
}

int32_t CSYSTun::DAZA_ClearBuffered(int32_t s32Handle, int32_t channel) {
  if (channel != wire::kChannelLive) return 0;
  uint8_t *scratch = AllocDrainBuffer();
  if (scratch == nullptr) return -1;
  const P2PBinding &lib = Ppcs();
  const auto ch = static_cast<uint8_t>(channel);
  int32_t tries = tunables::kSysClearBufferedTries;
  while (true) {
    uint32_t readable = 0;
    lib.Check_Buffer(s32Handle, ch, nullptr, &readable);
    bool drained = false;
    if (readable > 0) {
      int32_t n = static_cast<int32_t>(tunables::kDrainBufferSize);
      int32_t r = lib.Read(s32Handle, ch, reinterpret_cast<char *>(scratch), &n,
                           tunables::kSysClearBufferedReadTimeoutMs);
      if (r != 0) break;
      drained = n > 0;
    }
    if (!drained && --tries < 0) break;
  }
  FreeDrainBuffer(scratch);
  return 0;
}

}  // namespace rdz
