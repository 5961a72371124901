#include "transport/kw_daza_net.h"

#include <cstdio>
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

bool WriteLost(int32_t r) {
  return IsOneOf(r, {P2P_ERROR_SESSION_CLOSED_REMOTE, P2P_ERROR_SESSION_CLOSED_TIMEOUT,
                     P2P_ERROR_SESSION_CLOSED_CALLED});
}
constexpr int32_t kConnectRejected = P2P_ERROR_INVALID_ID;
constexpr int32_t kInitialLastResult = -1;

bool LiveFlag(uint32_t flag) {
  return flag == wire::kFlagVideo || flag == wire::kFlagAudio || flag == wire::kFlagEndOfStream ||
         flag == wire::kFlagAudioBundle;
}

bool PlaybackFlag(uint32_t flag) {
  return LiveFlag(flag) || flag == wire::kFlagPlayback || flag == wire::kFlagSeekPos;
}

bool DownloadFlag(uint32_t flag) { return flag == wire::kDownloadFlag; }

void FormatIpv4(char (&out)[64], const uint8_t *ip) {
  std::snprintf(out, sizeof(out), "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
}

}  // namespace

CKWSTun::CKWSTun() : szUid{}, s32LastResult(kInitialLastResult) {}

CKWSTun::~CKWSTun() = default;

int32_t CKWSTun::Init() {
  const P2PBinding &lib = Pppp();
  int32_t r = lib.InitializeExt(settings::kPpppInitText, settings::kPpppInitNumbers[0], settings::kPpppInitNumbers[1],
                                settings::kPpppInitNumbers[2], settings::kPpppInitNumbers[3],
                                settings::kPpppVendorText);
  if (r != 0) {
    RDZ_TRACE("PPPP_Initialize failure,Ret=%d\n", r);
    return QVP2P_ERROR_INIT;
  }
  uint32_t v = lib.GetAPIVersion();
  TraceMsg("P2P version: V%d.%d.%d.%d\n", static_cast<int>((v >> 24) & 0xFF), static_cast<int>((v >> 16) & 0xFF),
           static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF));
  uint8_t info[tunables::kNetworkDetectInfoSize] = {};
  r = lib.NetworkDetect(info, 0);
  if (r != 0) {
    RDZ_TRACE("PPPP_NetworkDetect failure,Ret=%d\n", r);
    return QVP2P_ERROR_INIT;
  }
  return 0;
}

int32_t CKWSTun::DeInit() {
  int32_t r = Pppp().DeInitialize();
  if (r != 0) {
    RDZ_TRACE("PPPP_DeInitialize failure,Ret=%d\n", r);
    return QVP2P_ERROR_DEINIT;
  }
  return 0;
}

int32_t CKWSTun::GetPlatform() { return kPlatformPppp; }

// ---- Session open and close ------------------------------------------------------

int32_t CKWSTun::DAZA_Login(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                            LoginInfo *info) {
  if (ps32Handle == nullptr || uid == nullptr || user == nullptr || info == nullptr) return QVP2P_ERROR_PARAM;
  const P2PBinding &lib = Pppp();
  const char *serverText = nullptr;
  for (const auto &row : settings::kPpppServerTexts) {
    if (std::strncmp(uid, row.prefix, std::strlen(row.prefix)) == 0) {
      serverText = row.text;
      break;
    }
  }
  int32_t r;
  UIDServeRecord record{};
  if (serverText != nullptr) {
    r = lib.ConnectByServer(uid, 1, 0, serverText);
  } else if (LookupUIDServe(uid, &record) == 0) {
    record.szServer[sizeof(record.szServer) - 1] = '\0';
    r = lib.ConnectByServer(uid, 1, 0, record.szServer);
    RDZ_TRACE("UID-[%s] s32Ret=%d DAZA_LoginEx4->Platform=%d AES=%d Srv=%s\n", uid, r,
             record.s32Platform, record.s32Encrypt, record.szServer);
  } else {
    r = lib.Connect(uid, 1, 0);
  }
  if (r < 0) {
    RDZ_TRACE("connect failed, uid-[%s] ret=%d\n", uid, r);
    return r == kConnectRejected ? QVP2P_ERROR_CONNECT_REJECT : QVP2P_ERROR_CONNECT;
  }
  *ps32Handle = r;
  uint8_t session[wire::kSessionInfoSize] = {};
  int32_t c = lib.Check(r, session);
  if (c < 0) {
    RDZ_TRACE("session check failed after connect, ret=%d\n", c);
    CloseSession(ps32Handle);
    return c;
  }
  std::memcpy(info->au8SessionInfo, session, sizeof(session));
  return 0;
}

int32_t CKWSTun::DAZA_Close(int32_t s32Handle) {
  if (s32Handle < 0) return QVP2P_ERROR_SESSION;
  int32_t r = Pppp().ForceClose(s32Handle);
  if (r < 0) RDZ_TRACE("PPPP_ForceClose failed, handle=%d ret=%d\n", s32Handle, r);
  return r;
}

void CKWSTun::CloseSession(int32_t *ps32Handle) {
  DAZA_Close(*ps32Handle);
  *ps32Handle = -1;
}

int32_t CKWSTun::DAZA_ConnectCheck(int32_t) { return 0; }

int32_t CKWSTun::DAZA_GetNetworkType(int32_t s32Handle) { return ClassifySession(Pppp(), s32Handle); }

int32_t CKWSTun::DAZA_IsDualLoginUid(const char *uid) { return IsDualLoginUid(uid); }

int32_t CKWSTun::SelectLoginKind(const char *uid) { return SelectLoginKindFor(uid); }

// ---- Handshakes ------------------------------------------------------------------

int32_t CKWSTun::DAZA_Authenticate(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                   LoginInfo *info) {
  if (ps32Handle == nullptr || uid == nullptr || user == nullptr || info == nullptr) return QVP2P_ERROR_PARAM;
  StoreUidText(szUid, uid);
  info->s32Cleared160 = 0;
  int32_t kind = info->s32LoginKind;
  if (kind == -1) {
    if (DAZA_IsDualLoginUid(uid) == 0) return DualLogin(ps32Handle, uid, user, password, info);
    kind = SelectLoginKind(uid) == 0 ? 0 : 1;
  }
  if (kind == 0) return PlainLogin(ps32Handle, uid, user, password, info);
  if (info->s32NewGeneration != 0) return NewGenerationLogin(ps32Handle, uid, user, password, info);
  return OldGenerationLogin(ps32Handle, uid, user, password, info);
}

int32_t CKWSTun::Exchange(int32_t s32Handle, const uint8_t *request, uint32_t length, uint8_t *resp,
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

void CKWSTun::BuildUidQuery(uint8_t *resp) {
  // Built over the accepted login response: its bytes 12-23 stay as they came
  // (the result is 0 there).
  wire::StoreU32(resp, wire::kCmdHeadFlag);
  wire::StoreU32(resp + wire::kCmdOffLen, wire::kUidQueryBodySize);
  wire::StoreU32(resp + wire::kCmdOffType, wire::kCmdUidQuery);
  std::memset(resp + wire::kCmdHeaderSize, 0, wire::kUidQueryBodySize);
}

int32_t CKWSTun::Finish(LoginInfo *info, int32_t kind) {
  const uint8_t *session = info->au8SessionInfo;
  const auto mode = static_cast<int8_t>(session[wire::kInfoOffMode]);
  info->s32Mode = mode;
  info->s32LoginKind = kind;
  FormatIpv4(info->szRemoteAddr, session + wire::kInfoOffRemoteIp);
  FormatIpv4(info->szLocalAddr, session + wire::kInfoOffLocalIp);
  const int32_t type = ClassifyLoginPath(session, kNetTypeLan);
  RDZ_TRACE("uid-[%s] password verified, logged in, network type %d\n", szUid, type);
  return type;
}

int32_t CKWSTun::PlainLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                            LoginInfo *info) {
  RDZ_TRACE("plain login\n");
  uint8_t request[wire::kCmdFrameMax];
  int32_t length = BuildPlainLoginRequest(user, password, request);
  if (length < 0) return length;
  uint8_t resp[wire::kCmdFrameMax];
  int32_t r = Exchange(*ps32Handle, request, static_cast<uint32_t>(length), resp, tunables::kPpppLoginTimeoutMs);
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
  BuildUidQuery(resp);
  if (DAZA_SendData(*ps32Handle, wire::kChannelCommand, resp, wire::kCmdHeaderSize + wire::kUidQueryBodySize) >= 0) {
    std::memset(resp, 0, sizeof(resp));
    r = DAZA_RecvResponse(*ps32Handle, wire::kChannelCommand, resp, sizeof(resp), tunables::kPpppLoginTimeoutMs);
    if (r < 0) {
      CloseSession(ps32Handle);
      return r;
    }
    if (!UidAnswerMatches(resp + wire::kCmdHeaderSize, uid)) {
      RDZ_TRACE("UID check failed: dialled UID-[%s], the device reports another\n", szUid);
      CloseSession(ps32Handle);
      return QVP2P_ERROR_UID;
    }
  }
  return Finish(info, 0);
}

int32_t CKWSTun::OldGenerationLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                    LoginInfo *info) {
  RDZ_TRACE("%s old-generation encrypted login\n", szUid);
  CP2PCrypto *crypto = info->pCrypto;
  if (crypto == nullptr) return QVP2P_ERROR_PARAM;
  crypto->SetGeneration(0);
  crypto->Init(uid);
  uint8_t request[wire::kCmdHeaderSize + wire::kLoginBodySize];
  int32_t r = BuildEncryptedLoginRequest(*crypto, user, password, uid, request);
  if (r < 0) return r;
  uint8_t resp[wire::kCmdFrameMax];
  r = Exchange(*ps32Handle, request, sizeof(request), resp, tunables::kPpppLoginTimeoutMs);
  if (r < 0) {
    CloseSession(ps32Handle);
    return r;
  }
  const wire::CmdHeader h = wire::LoadCmdHeader(resp);
  if (h.result != 0) {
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
  BuildUidQuery(resp);
  if (DAZA_SendData(*ps32Handle, wire::kChannelCommand, resp, wire::kCmdHeaderSize + wire::kUidQueryBodySize) >= 0) {
    std::memset(resp, 0, sizeof(resp));
    r = DAZA_RecvResponse(*ps32Handle, wire::kChannelCommand, resp, sizeof(resp), tunables::kPpppLoginTimeoutMs);
    if (r >= 0) {
      crypto->Decrypt(resp + wire::kCmdHeaderSize, static_cast<int32_t>(wire::kUidQueryBodySize));
      if (!UidAnswerMatches(resp + wire::kCmdHeaderSize, uid)) {
        RDZ_TRACE("UID check failed: dialled UID-[%s], the device reports another\n", szUid);
        CloseSession(ps32Handle);
        return QVP2P_ERROR_UID;
      }
    }
  }
  return Finish(info, 1);
}

int32_t CKWSTun::NewGenerationLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                    LoginInfo *info) {
  RDZ_TRACE("%s new-generation encrypted login\n", szUid);
  CP2PCrypto *crypto = info->pCrypto;
  if (crypto == nullptr) return QVP2P_ERROR_PARAM;
  const char *pass = password != nullptr ? password : "";
  crypto->SetGeneration(0);
  uint32_t keyWord = 0;
  crypto->InitV22(uid, user, pass, &keyWord);
  uint8_t block[wire::kLoginBlockSize] = {};
  if (crypto->MakeLoginBlock(user, pass, uid, block) != 0) {
    RDZ_TRACE("login block not derived, uid-[%s]\n", szUid);
    return QVP2P_ERROR_PARAM;
  }
  uint8_t request[wire::kCmdHeaderSize + wire::kLoginBodySize];
  uint8_t *body = request + wire::kCmdHeaderSize;
  wire::StoreCmdHeader(request, wire::kCmdLogin, wire::kLoginBodySize);
  FillLoginBody(block, body);
  std::memset(block, 0, sizeof(block));
  request[wire::kCmdOffEncrypt] = wire::kEncryptMarker;
  wire::StoreU16(request + wire::kCmdOffChecksum, wire::BodyChecksum(body, wire::kLoginBodySize));
  wire::StoreU32(request + wire::kCmdOffKeyWord, keyWord);
  crypto->Encrypt(body, static_cast<int32_t>(wire::kLoginBodySize));
  uint8_t resp[wire::kCmdFrameMax];
  int32_t r = Exchange(*ps32Handle, request, sizeof(request), resp, tunables::kPpppLoginTimeoutMs);
  if (r < 0) {
    CloseSession(ps32Handle);
    return r;
  }
  const wire::CmdHeader h = wire::LoadCmdHeader(resp);
  if (h.result != 0) {
    if (h.u8Encrypt == wire::kEncryptMarker) {
      // The device speaks the new generation but refuses the credentials.
      info->s32NewGeneration = 1;
      crypto->SetGeneration(1);
      crypto->InitExt(uid, user, pass);
      CloseSession(ps32Handle);
      s32LastResult = static_cast<int32_t>(h.result);
      RDZ_TRACE("password verification failed, uid-[%s] result=%d\n", szUid, s32LastResult);
      return QVP2P_ERROR_PASSWORD;
    }
    info->s32NewGeneration = 0;
    crypto->SetGeneration(0);
    RDZ_TRACE("the device asks for the old-generation login\n");
    return QVP2P_ERROR_ENCRYPT;
  }
  info->s32NewGeneration = 1;
  crypto->SetGeneration(1);
  crypto->InitExt(uid, user, pass);

  BuildUidQuery(resp);
  uint8_t *qbody = resp + wire::kCmdHeaderSize;
  crypto->Encrypt(qbody, static_cast<int32_t>(wire::kUidQueryBodySize));
  resp[wire::kCmdOffEncrypt] = wire::kEncryptMarker;
  wire::StoreU16(resp + wire::kCmdOffChecksum, wire::BodyChecksum(qbody, wire::kUidQueryBodySize));
  if (DAZA_SendData(*ps32Handle, wire::kChannelCommand, resp, wire::kCmdHeaderSize + wire::kUidQueryBodySize) >= 0) {
    std::memset(resp, 0, sizeof(resp));
    r = DAZA_RecvResponse(*ps32Handle, wire::kChannelCommand, resp, sizeof(resp), tunables::kPpppLoginTimeoutMs);
    if (r < 0) {
      CloseSession(ps32Handle);
      return r;
    }
    crypto->Decrypt(qbody, static_cast<int32_t>(wire::kUidQueryBodySize));
    const wire::CmdHeader q = wire::LoadCmdHeader(resp);
    if (wire::LoadU16(resp + wire::kCmdOffChecksum) != wire::BodyChecksum(qbody, wire::kUidQueryBodySize)) {
      CloseSession(ps32Handle);
      s32LastResult = static_cast<int32_t>(q.result);
      RDZ_TRACE("UID check failed: checksum mismatch\n");
      return QVP2P_ERROR_CRC;
    }
    if (!UidAnswerMatches(qbody, uid)) {
      RDZ_TRACE("UID check failed: dialled UID-[%s], the device reports another\n", szUid);
      CloseSession(ps32Handle);
      return QVP2P_ERROR_UID;
    }
  }
  return Finish(info, 1);
}

int32_t CKWSTun::DualLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                           LoginInfo *info) {
  if (*ps32Handle < 0) return -1;
  uint8_t record[wire::kSessionInfoSize] = {};
  int32_t r = Pppp().Check(*ps32Handle, record);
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
        Exchange(*ps32Handle, request, sizeof(request), resp, tunables::kDualLoginTimeoutMs) == 0) {
      encrypted = wire::LoadCmdHeader(resp).result == 0 ? 0 : QVP2P_ERROR_PASSWORD;
    }
  }
  if (encrypted == 0) {
    info->s32LoginKind = 1;
    // Same UID and key text: the session's context has the private one's key A,
    // and generation 0 makes the session's commands really encrypted.
    if (info->pCrypto != nullptr) info->pCrypto->SetGeneration(0);
  } else {
    RDZ_TRACE("dual login: encrypted try failed (%d), trying plain\n", encrypted);
    uint8_t request[wire::kCmdFrameMax];
    int32_t length = BuildPlainLoginRequest(user, password, request);
    r = length < 0 ? length
                   : Exchange(*ps32Handle, request, static_cast<uint32_t>(length), resp, tunables::kDualLoginTimeoutMs);
    std::memset(request, 0, sizeof(request));
    if (r == 0 && wire::LoadCmdHeader(resp).result != 0) r = QVP2P_ERROR_PASSWORD;
    if (r < 0) {
      CloseSession(ps32Handle);
      RDZ_TRACE("dual login failed, uid-[%s] error %d\n", szUid, r);
      return r;
    }
    info->s32LoginKind = 0;
  }
  return ClassifyLoginPath(record, static_cast<int8_t>(record[wire::kInfoOffMode]));
}

// ---- Byte moving -----------------------------------------------------------------

int32_t CKWSTun::DAZA_SendFrame(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) {
  return SendFrameOver(Pppp(), s32Handle, channel, data, length);
}

int32_t CKWSTun::SendLoop(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) {
  const P2PBinding &lib = Pppp();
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
    if (lib.Check_Buffer(s32Handle, ch, &waiting, &readable) < 0) return QVP2P_ERROR_SESSION;
    uint32_t rest = length - sent;
    if (rest > static_cast<uint32_t>(INT32_MAX)) rest = static_cast<uint32_t>(INT32_MAX);
    int32_t r = lib.Write(s32Handle, ch, reinterpret_cast<const char *>(data + sent), static_cast<int32_t>(rest));
    if (WriteLost(r)) return QVP2P_ERROR_SESSION;
    if (r < 0) continue;
    sent += static_cast<uint32_t>(r) > rest ? rest : static_cast<uint32_t>(r);
    SleepMs(tunables::kPollSleepMs);
  }
  return static_cast<int32_t>(sent);
}

int32_t CKWSTun::DAZA_SendData(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) {
  if (s32Handle < 0) return QVP2P_ERROR_WRITE;
  if (data == nullptr && length != 0) return QVP2P_ERROR_WRITE;
  int32_t r = SendLoop(s32Handle, channel, data, length);
  return r < 0 ? QVP2P_ERROR_WRITE : r;
}

int32_t CKWSTun::DAZA_RecvData(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t count,
                               uint32_t *got, uint32_t timeoutMs) {
  uint32_t read = 0;
  if (got != nullptr) *got = 0;
  if (s32Handle < 0) return QVP2P_ERROR_SESSION;
  if (count == 0) return 0;
  const P2PBinding &lib = Pppp();
  const auto ch = static_cast<uint8_t>(channel);
  const uint32_t start = GetTickCount32();
  while (true) {
    if (timeoutMs != 0 && GetTickCount32() - start > timeoutMs) {
      if (channel == wire::kChannelLive) {
        RDZ_TRACE("read time-out on channel %d, %u of %u bytes\n", channel, read, count);
      }
      return QVP2P_ERROR_TIMEOUT;
    }
    uint32_t waiting = 0;
    uint32_t readable = 0;
    int32_t r = lib.Check_Buffer(s32Handle, ch, &waiting, &readable);
    if (r < 0) {
      if (channel == wire::kChannelLive) RDZ_TRACE("session lost on channel %d, ret=%d\n", channel, r);
      return QVP2P_ERROR_SESSION;
    }
    if (readable == 0) {
      SleepMs(tunables::kPollSleepMs);
      continue;
    }
    const uint32_t rest = count - read;
    // Only a remainder that is buffered whole is read.
    if (rest > readable) {
      SleepMs(tunables::kKwWaitWholeSleepMs);
      continue;
    }
    int32_t n = static_cast<int32_t>(rest);
    r = lib.Read(s32Handle, ch, reinterpret_cast<char *>(buffer + read), &n,
                 timeoutMs / tunables::kReadTimeoutDivisor);
    if (n > 0) {
      read += static_cast<uint32_t>(n) > rest ? rest : static_cast<uint32_t>(n);
      if (got != nullptr) *got = read;
    }
    if (read > size) RDZ_TRACE("read %u bytes past a buffer of %u\n", read, size);
    if (read >= count) return static_cast<int32_t>(count);
    SleepMs(r == 0 ? tunables::kPollSleepMs : tunables::kKwShortReadSleepMs);
  }
}

int32_t CKWSTun::ReadFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs,
                           uint32_t headerSize, bool (*accepts)(uint32_t flag), int32_t badFlagCode) {
  const auto recvExact = [&](uint8_t *destination, uint32_t room, uint32_t count, uint32_t *got) {
    return DAZA_RecvData(s32Handle, channel, destination, room, count, got, timeoutMs);
  };
  return ReadFrameWith(recvExact, s32Handle, channel, buffer, size, headerSize, accepts, badFlagCode);
}

int32_t CKWSTun::DAZA_ReadAVFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                  uint32_t timeoutMs) {
  return ReadFrame(s32Handle, channel, buffer, size, timeoutMs, wire::kAvHeaderSize, LiveFlag, QVP2P_ERROR_READ);
}

int32_t CKWSTun::DAZA_ReadPlaybackFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                        uint32_t timeoutMs) {
  return ReadFrame(s32Handle, channel, buffer, size, timeoutMs, wire::kAvHeaderSize, PlaybackFlag,
                   QVP2P_ERROR_FRAME);
}

int32_t CKWSTun::DAZA_ReadDownloadFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                        uint32_t timeoutMs) {
  return ReadFrame(s32Handle, channel, buffer, size, timeoutMs, wire::kDownloadHeaderSize, DownloadFlag,
                   QVP2P_ERROR_FRAME);
}

int32_t CKWSTun::RecvResponseWith(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                  uint32_t timeoutMs, int32_t badHeadCode) {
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
    return badHeadCode;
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

int32_t CKWSTun::DAZA_RecvResponse(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                   uint32_t timeoutMs) {
  return RecvResponseWith(s32Handle, channel, buffer, size, timeoutMs, QVP2P_ERROR_HEAD);
}

int32_t CKWSTun::DAZA_RecvResponseEx(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                     uint32_t timeoutMs) {
  return RecvResponseWith(s32Handle, channel, buffer, size, timeoutMs, QVP2P_ERROR_READ);
}

int32_t CKWSTun::DAZA_SendTalk(int32_t s32Handle, const uint8_t *data, uint32_t length, uint32_t, uint32_t) {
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

int32_t CKWSTun::DAZA_ClearResidual(int32_t, int32_t) { return 0; }

int32_t CKWSTun::DAZA_ClearBuffered(int32_t s32Handle, int32_t channel) {
  uint8_t *scratch = AllocDrainBuffer();
  if (scratch == nullptr) return -1;
  const P2PBinding &lib = Pppp();
  const auto ch = static_cast<uint8_t>(channel);
  int32_t tries = tunables::kKwClearBufferedTries;
  while (true) {
    uint32_t waiting = 0;
    uint32_t readable = 0;
    lib.Check_Buffer(s32Handle, ch, &waiting, &readable);
    int32_t n = 0;
    if (readable > 0) {
      n = static_cast<int32_t>(readable < tunables::kKwClearBufferedPiece ? readable
                                                                          : tunables::kKwClearBufferedPiece);
      lib.Read(s32Handle, ch, reinterpret_cast<char *>(scratch), &n, tunables::kKwClearBufferedReadTimeoutMs);
    }
    if (n > 0) continue;
    if (--tries < 0) break;
  }
  FreeDrainBuffer(scratch);
  return 0;
}

}  // namespace rdz
