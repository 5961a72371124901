// Login, logout, the connect-and-login, the response reader and the session's
// command-capability set.
#include "session/session.h"

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "RiDizIvo.h"
#include "session/session_registry.h"
#include "session/command_channel.h"
#include "session/tunables.h"
#include "base/os.h"
#include "session/workers.h"
#include "rdz/settings.h"
#include "security/p2p_crypto.h"
#include "transport/daza_net.h"
#include "transport/kw_daza_net.h"
#include "transport/p2p_tun.h"
#include "transport/stop_watch.h"
#include "proto/device_wire.h"
#include "uidservice/uid_cache.h"

namespace rdz {

using namespace session;

namespace {

std::atomic<test_seams::TunnelFactory> g_tunnelFactory{nullptr};
std::atomic<void *> g_tunnelFactoryUser{nullptr};

// ---- Command-capability table ---------------------------------------------------

constexpr std::array<uint16_t, kCmdCapCount> MakeCapTable() {
  constexpr uint16_t listed[] = {
      0x1001, 0x1002, 0xF001, 0xF002, 0x3101, 0x3102, 0x3107, 0x3108, 0x3109, 0x3110, 0x410A, 0x410B, 0x9106,
      0x411C, 0x411D, 0x3103, 0x3104, 0x1011, 0x1012, 0x3111, 0x3112, 0x3105, 0x3106, 0x3207, 0x4112, 0x4113,
      0x2001, 0x2000, 0x2002, 0x2003, 0x9105, 0x4101, 0x4102, 0x4106, 0x4107, 0x4114, 0x4115, 0x4103, 0x4104,
      0x4105, 0x410C, 0x8101, 0x411E, 0x8103, 0x411F, 0x8104, 0x8105, 0x8106, 0x8107, 0x4118, 0x4119, 0x5107,
      0x5108, 0x5101, 0x5102, 0x5103, 0x5104, 0x5105, 0x5106, 0x5109, 0x5110, 0x4110, 0x4111, 0x4108, 0x4109,
      0x1000, 0x7105, 0x7106, 0x6101, 0x6102, 0x6103, 0x6104, 0x6105, 0x6106, 0x6107, 0x6108, 0x9107, 0x9103,
      0x7107, 0x7108, 0x7116, 0x7117, 0x7109, 0x7110, 0x7114, 0x7111, 0x4117, 0x7112, 0x7113, 0x411B, 0xF005,
      0x9104, 0x9101, 0x9102, 0x7101, 0x7102, 0x410E, 0x410F, 0x7103, 0x7104, 0x410D, 0x4116, 0x411A, 0x4801,
      0x4121, 0x4122, 0x4123, 0x4124, 0x4125, 0x4126, 0x4127, 0x4128, 0x4129, 0x412A, 0x412B, 0x412C, 0x412D,
      0x412E, 0x412F, 0x4130, 0x4131, 0x4132, 0x4133, 0x4134, 0x4135, 0x4136, 0x4137, 0x4138, 0x4139, 0x413A,
      0x413B, 0x413D};
  std::array<uint16_t, kCmdCapCount> t{};
  size_t n = 0;
  for (uint16_t c : listed) t[n++] = c;
  for (uint16_t c = 0x414E; c <= 0x416C; ++c) t[n++] = c;
  for (uint16_t c = 0x416E; c <= 0x41A0; ++c) t[n++] = c;
  return t;
}

constexpr std::array<uint16_t, kCmdCapCount> kCapTable = MakeCapTable();
static_assert(kCapTable[212] == QVP2P_CMD_CAP_FOUR_SECOND && kCapTable[90] == QVP2P_CMD_CAPABILITIES &&
              kCapTable[86] == QVP2P_CMD_DEVICE_INFO);
static_assert(kCapTable[kCmdCapCount - 1] == 0x41A0);

// ---- Firmware dates ---------------------------------------------------------------

bool IsValidDate(int y, int m, int d) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int days = kDays[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) days = 29;
  return d <= days;
}

// The fixed-P2P firmware dates, YYYYMMDD, both ends included.
constexpr int32_t kFixP2PFirst = 20151127;
constexpr int32_t kFixP2PLast = 20160315;

// ---- Session record life --------------------------------------------------------

CP2PTun *MakeTunnel(int32_t platform) {
  if (auto factory = g_tunnelFactory.load(std::memory_order_acquire)) {
    return factory(platform, g_tunnelFactoryUser.load(std::memory_order_acquire));
  }
  if (platform == kPlatformPpcs) return new CSYSTun();
  return new CKWSTun();
}

void CopyText(char (&field)[kTextFieldSize], const char *text) {
  std::memset(field, 0, sizeof(field));
  std::snprintf(field, sizeof(field), "%s", text);
}

// Releases everything the record owns, and the record.
void DestroySession(SessionHandle *s) {
  MutexDestroy(&s->csResponse);
  // The tunnel goes before the crypto context that its logins used.
  s->pTunnel.reset();
  s->pCrypto.reset();
  delete s;
}

// The reads that follow a successful login; their failure only sets defaults.
void ReadDeviceInformation(SessionHandle *s, bool probeStreamControl) {
  uint8_t info[wire::kDeviceInfoSize] = {};
  int32_t r = GetConfig(s, kCmdDeviceInfo, info, sizeof(info));
  if (r >= 0) {
    s->chiptype = ChipTypeOf(info, sizeof(info));
    RDZ_TRACE("chip type: %.16s chiptype=%d\n", reinterpret_cast<const char *>(info + kChipTypeOffset),
             s->chiptype);
    s->s32FixP2P = s->chiptype == 1 ? 0 : IsFixP2PDevice(info, sizeof(info));
  } else {
    s->chiptype = 0;
    s->s32FixP2P = 1;
  }
  if (probeStreamControl) {
    uint8_t probe[kProbeSize] = {};
    s->s32StreamCtrlEnable = GetConfig(s, kCmdStreamCtrlProbe, probe, sizeof(probe)) >= 0 ? 1 : 0;
  }
}

bool TooLong(const char *text) { return strnlen(text, kTextFieldSize) >= kTextFieldSize; }

}  // namespace

int32_t Login(QVP2P_HANDLE *out, const char *uid, const char *user, const char *password, bool encLogin,
              int32_t loginKind) {
  if (out == nullptr || uid == nullptr || user == nullptr || password == nullptr) return QVP2P_ERROR_PARAM;
  if (TooLong(uid) || TooLong(user) || TooLong(password)) return QVP2P_ERROR_PARAM;

  int32_t platform = SelectPlatform(uid);
  if (platform != kPlatformPpcs && platform != kPlatformPppp) return -1;
  TunnelPtr tunnel(MakeTunnel(platform));
  if (!tunnel) return -1;

  auto s = std::make_unique<SessionHandle>();
  auto crypto = std::make_unique<CP2PCrypto>();
  s->m_s32Handle = -1;
  s->s32NetType = -1;
  if (encLogin) {
    s->s32ConnectTimeout = kEncLoginConnectTimeoutMs;
    s->s32ReconnectInterval = kEncLoginReconnectMs;
    s->s32LoginKind = loginKind == 1 ? 1 : 0;
    crypto->Init(uid);
  } else {
    s->s32ConnectTimeout = kLoginConnectTimeoutMs;
    s->s32ReconnectInterval = kLoginReconnectMs;
    s->s32LoginKind = -1;
    for (int i = 0; i < kVideoLadders; ++i) s->au32VideoTabRows[i] = kLoginVideoTabRows[i];
    crypto->Init(uid);
    crypto->SetGeneration(1);
    s->stLoginInfo.s32NewGeneration = 1;
  }
  MutexInit(&s->csResponse);
  CopyText(s->szDevUid, uid);
  CopyText(s->szUserName, user);
  CopyText(s->szPassword, password);
  s->pTunnel = std::move(tunnel);
  s->pCrypto = std::move(crypto);

  int32_t r = SessionOpen(s.get());
  if (r < 0) {
    DestroySession(s.release());
    return r;
  }

  RegisterSession(s.get());
  SessionHandle *session = s.release();
  // Held until the login returns: the handle is not the host's before that.
  SessionRef hold(session);
  session->s32LoggedIn.store(1, std::memory_order_release);
  if (StartWorker(session, &session->hRespThread, ThreadRecvResponse, kWorkerReader) != 0) {
    session->s32LoggedIn.store(0, std::memory_order_release);
    SessionClose(session);
    hold.Unregister();
    DestroySession(session);
    return -1;
  }
  *out = session;

  ReadDeviceInformation(session, !encLogin);
  return 0;
}

int32_t Logout(QVP2P_HANDLE handle) {
  SessionRef ref(handle);
  SessionHandle *s = ref.get();
  if (s == nullptr) return QVP2P_ERROR_PARAM;
  // On one of the session's workers or in its callbacks the joins below would
  // wait for the calling thread itself.
  if (CurrentWorkerSession() == s) return QVP2P_ERROR_THREAD;
  // From here on other calls are turned away; those in flight end first.
  if (int32_t r = ClaimForRelease(s); r != 0) return r;
  if (int32_t r = StopSessionWorkers(s); r != 0) return r;
  // A session whose device session was already lost is released all the same, and
  // so is one whose close fails (the P2P libraries already stopped, say): its
  // record would otherwise stay for good. The failure is still reported.
  int32_t result = 0;
  if (s->m_s32Handle.load() >= 0 && SessionClose(s) != 0) result = QVP2P_ERROR_HANDLE;
  if (EventCallBack fn = s->pfnEvent.load(std::memory_order_acquire)) {
    // A logout from inside this callback is refused rather than freeing the record
    // twice, and so is a start, whose workers would outlive the record.
    WorkerScope scope(s, kWorkerAll);
    fn(handle, QVP2P_EVENT_LOGOUT, s->pEventUser.load(std::memory_order_acquire));
  }
  ref.Unregister();
  DestroySession(s);
  return result;
}

// ---- Platform choice, capability set, device information -------------------------

int32_t SelectPlatform(const char *uid) {
  if (uid == nullptr) return -1;
  char key[6] = {};
  for (size_t i = 0; i < 5 && uid[i] != '\0'; ++i) {
    key[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(uid[i])));
  }
  for (const settings::PlatformGroup &g : settings::kPlatformGroups) {
    if (std::strstr(key, g.group) != nullptr) return g.platform;
  }
  UIDServeRecord record{};
  if (LookupUIDServe(key, &record) == 0) return record.s32Platform;
  return kPlatformPppp;
}

int32_t CmdCapPosition(uint32_t command) {
  for (int i = 0; i < kCmdCapCount; ++i) {
    if (kCapTable[i] == command) return i;
  }
  return -1;
}

int32_t HasCmdCap(const SessionHandle *s, uint32_t command) {
  if (s == nullptr) return 0;
  int32_t i = CmdCapPosition(command);
  if (i < 0) return 0;
  return (s->au8CmdCaps[i / 8] >> (i % 8)) & 1;
}

int32_t IsFixP2PDevice(const uint8_t *reply, size_t length) {
  if (reply == nullptr || length <= kFirmwareOffset) return 1;
  const char *v = reinterpret_cast<const char *>(reply + kFirmwareOffset);
  size_t n = strnlen(v, length - kFirmwareOffset);
  if (n < 9) return 1;
  if (v[n - 9] != '-') return 0;
  int32_t date = 0;
  for (size_t i = n - 8; i < n; ++i) {
    if (v[i] < '0' || v[i] > '9') return 0;
    date = date * 10 + (v[i] - '0');
  }
  // A text whose digits are no calendar date is not a fixed-P2P firmware.
  if (!IsValidDate(date / 10000, date / 100 % 100, date % 100)) return 0;
  if (date < kFixP2PFirst || date > kFixP2PLast) return 0;
  RDZ_TRACE("FixP2P Device=1\n");
  return 1;
}

int32_t ChipTypeOf(const uint8_t *reply, size_t length) {
  if (reply == nullptr || length < kChipTypeOffset + 2) return 0;
  return reply[kChipTypeOffset] == 'C' && reply[kChipTypeOffset + 1] == '9' ? 1 : 0;
}

bool IsEncryptedSession(const SessionHandle *s) { return s->stLoginInfo.s32LoginKind == 1 && s->pCrypto != nullptr; }

// ---- Connect-and-login ------------------------------------------------------------

namespace {

// With mxOpen held.
int32_t CloseBrokenLocked(SessionHandle *s) {
  const int32_t handle = s->m_s32Handle.load();
  if (handle < 0) return 0;
  const int32_t check = s->pTunnel->DAZA_ConnectCheck(handle);
  if (check >= 0) return 0;
  RDZ_TRACE("[%s] handle=[%d] session broken, closing it\r\n", s->szDevUid, handle);
  s->pTunnel->DAZA_Close(handle);
  s->m_s32Handle = -1;
  return check;
}

}  // namespace

int32_t CloseBrokenSession(SessionHandle *s) {
  if (s == nullptr || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  std::lock_guard<std::mutex> lock(s->mxOpen);
  return CloseBrokenLocked(s);
}

int32_t SessionOpen(SessionHandle *s) {
  if (s == nullptr || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  std::lock_guard<std::mutex> lock(s->mxOpen);
  // A login over a handle still held would leave that device session open for good.
  CloseBrokenLocked(s);
  if (s->m_s32Handle.load() >= 0) return 0;
  CP2PTun *tun = s->pTunnel.get();
  LoginInfo info{};
  info.s32LoginKind = s->s32LoginKind;
  info.s32NewGeneration = s->stLoginInfo.s32NewGeneration;
  info.pCrypto = s->pCrypto.get();
  s->s32AuthState.store(-1, std::memory_order_release);
  // Waits for replies to the old session's requests end rather than take the new one's.
  s->u32SessionEpoch.fetch_add(1);
  if (WaitsWake(s)) SignalSession(s);

  int32_t handle = s->m_s32Handle.load();
  int32_t r = tun->DAZA_Login(&handle, s->szDevUid, s->szUserName, s->szPassword, &info);
  s->m_s32Handle = handle;
  if (r < 0) {
    RDZ_TRACE("[%s] handle=[%d] session connect failed: %d\r\n", s->szDevUid, handle, r);
    tun->DAZA_Close(handle);
    s->m_s32Handle = -1;
    return r;
  }

  for (int call = 1;; ++call) {
    r = tun->DAZA_Authenticate(&handle, s->szDevUid, s->szUserName, s->szPassword, &info);
    s->m_s32Handle = handle;
    if (r >= 0 && r <= kNetTypeRelay) break;
    bool retry = r == QVP2P_ERROR_ENCRYPT || r > kNetTypeRelay;
    if (retry && call < kAuthenticateCalls) continue;
    RDZ_TRACE_LEVEL(kTraceWarning, "[%s] handle=[%d] login failed: %d\r\n", s->szDevUid, handle, r);
    tun->DAZA_Close(handle);
    s->m_s32Handle = -1;
    // A mode value past the network types is no login.
    return r > kNetTypeRelay ? QVP2P_ERROR_CONNECT : r;
  }

  s->stLoginInfo = info;
  s->s32NetType = r;
  s->s32LoginKind = info.s32LoginKind;
  s->s32AuthState.store(0, std::memory_order_release);
  TraceMsg("[%s] logged in, network type %d\r\n", s->szDevUid, r);
  return 0;
}

int32_t SessionClose(SessionHandle *s) {
  if (s == nullptr) return QVP2P_ERROR_PARAM;
  if (s->pTunnel == nullptr) return -1;
  std::lock_guard<std::mutex> lock(s->mxOpen);
  int32_t handle = s->m_s32Handle.load();
  if (handle < 0) return -1;
  RDZ_TRACE("[%s] closing the session\r\n", s->szDevUid);
  int32_t r = s->pTunnel->DAZA_Close(handle);
  if (r != 0) {
    TraceMsg("close failed: %d\r\n", r);
    return r;
  }
  s->m_s32Handle = -1;
  s->stLoginInfo = LoginInfo{};
  RDZ_TRACE("[%s] closed\r\n", s->szDevUid);
  return 0;
}

int32_t StopSessionWorkers(SessionHandle *s) {
  // On one of the session's own workers (or in its callbacks) a join would wait for
  // the calling thread itself.
  if (CurrentWorkerSession() == s) return QVP2P_ERROR_THREAD;
  // The reconnect supervisor first: it may start stream threads of its own.
  s->s32ReconnectRun.store(0, std::memory_order_release);
  s->s32StreamRun.store(0, std::memory_order_release);
  s->s32AlarmRun.store(0, std::memory_order_release);
  s->s32PlaybackRun.store(0, std::memory_order_release);
  s->s32DownloadRun.store(0, std::memory_order_release);
  BreakSessionWaits(s);
  JoinThread(&s->hReconnectThread);
  // A restart that the supervisor finished set the stream's run words again.
  s->s32StreamRun.store(0, std::memory_order_release);
  s->s32AlarmRun.store(0, std::memory_order_release);
  BreakSessionWaits(s);
  JoinThread(&s->hRecvThread);
  // The receive thread may have started stream control in its last pass.
  JoinThread(&s->hStreamCtrlThread);
  JoinThread(&s->hAlarmThread);
  JoinThread(&s->hPlaybackThread);
  JoinThread(&s->hDownloadThread);
  s->s32LoggedIn.store(0, std::memory_order_release);
  BreakSessionWaits(s);
  JoinThread(&s->hRespThread);
  return 0;
}

// ---- Response reader ----------------------------------------------------------------

namespace {

bool LoggedOut(const void *p) {
  return static_cast<const SessionHandle *>(p)->s32LoggedIn.load(std::memory_order_acquire) == 0;
}

bool IsWaitedLocked(const SessionHandle *s, uint32_t command) {
  for (int i = 0; i < kMaxResponseWaits; ++i) {
    if (s->abWaitUsed[i] && s->au32WaitCmd[i] == command) return true;
  }
  return false;
}

// Puts a response into the slot. While the slot holds a response that a caller is
// still waiting for, the new one is kept here (and the channel is not read) until
// that wait took its response or ended.
void DepositResponse(SessionHandle *s, const uint8_t *frame) {
  const bool wakes = WaitsWake(s);
  for (;;) {
    uint64_t seen = 0;
    if (wakes) {
      std::lock_guard<std::mutex> lock(s->mxSignal);
      seen = s->u64Signal;
    }
    {
      MutexGuard guard(&s->csResponse);
      uint32_t held = wire::LoadU32(s->au8RespSlot + wire::kCmdOffType);
      if (!s->bRespHeld || !IsWaitedLocked(s, held)) {
        std::memcpy(s->au8RespSlot, frame, kRespSlotSize);
        s->bRespHeld = true;
        break;
      }
    }
    if (s->s32LoggedIn.load(std::memory_order_acquire) == 0) return;
    if (!wakes) {
      SleepMs(kReaderHoldSleepMs);
      continue;
    }
    // The slot empties, or its wait ends, with a signal; so does a logout.
    std::unique_lock<std::mutex> lock(s->mxSignal);
    s->cvSignal.wait_for(lock, std::chrono::milliseconds(kReaderHoldWaitMs),
                         [&] { return s->u64Signal != seen; });
  }
  if (wakes) SignalSession(s);
}

}  // namespace

uint32_t ThreadRecvResponse(void *arg) {
  auto *s = static_cast<SessionHandle *>(arg);
  // Only the reader's own reads and pauses end early on a logout.
  StopWatchScope stop(LoggedOut, s);
  std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[kRespSlotSize]);
  if (!frame) return 0;
  while (s->s32LoggedIn.load(std::memory_order_acquire) != 0) {
    int32_t handle = s->m_s32Handle.load();
    CP2PTun *tun = s->pTunnel.get();
    if (handle < 0 || s->s32AuthState.load(std::memory_order_acquire) == -1 || tun == nullptr) {
      if (tun == nullptr) {
        RDZ_TRACE("no P2P library\n");
      } else if (handle >= 0) {
        RDZ_TRACE("not authenticated\n");
      }
      WorkerPause(s, kReaderIdleSleepMs, LoggedOut);
      continue;
    }
    std::memset(frame.get(), 0, kRespSlotSize);
    int32_t r = tun->DAZA_RecvResponse(handle, wire::kChannelCommand, frame.get(), kRespSlotSize, kReaderRecvTimeoutMs);
    if (r > 0 && wire::LoadU32(frame.get() + wire::kCmdOffType) != kCmdStreamCtrlSet) {
      DepositResponse(s, frame.get());
    } else if (r == QVP2P_ERROR_HEAD) {
      tun->DAZA_ClearBuffered(handle, wire::kChannelCommand);
    }
    if (tun->DAZA_CanWait() && StopRequested()) break;
    // With the wait extension the pause ends when the next response arrives.
    tun->DAZA_Pause(handle, wire::kChannelCommand, kReaderPassSleepMs);
  }
  return 0;
}

// ---- Test seams ----------------------------------------------------------------------

namespace test_seams {
void SetTunnelFactory(TunnelFactory factory, void *user) {
  g_tunnelFactoryUser.store(user, std::memory_order_release);
  g_tunnelFactory.store(factory, std::memory_order_release);
}
}  // namespace test_seams

}  // namespace rdz
