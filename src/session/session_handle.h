// The per-device session record; the host's handle is its address.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "RiDizIvo.h"
#include "base/os.h"
#include "security/p2p_crypto.h"
#include "transport/login_info.h"
#include "transport/p2p_tun.h"

namespace rdz {

// The session owns its tunnel and crypto context.
using TunnelPtr = std::unique_ptr<CP2PTun>;
using CryptoPtr = std::unique_ptr<CP2PCrypto>;

// The device's video encoder record, the live stream request (payload of 0x1001
// and 0x1002) and its reply: the public device records.
using VideoInfo = QVP2P_VideoInfo;
using StreamReq = QVP2P_StreamReq;
using StreamInfo = QVP2P_StreamInfo;

inline constexpr uint32_t kRespSlotSize = 5144;
inline constexpr int kVideoLadders = 5;
inline constexpr int kVideoLadderMaxRows = 18;
inline constexpr int kMaxResponseWaits = 16;

// Fields in the order of the design. Shared words that threads write without a
// lock are atomics with the same meaning.
struct SessionHandle {
  std::atomic<int32_t> m_s32Handle{0};
  // Set once a logout claimed the record (session_registry.h): from then on only
  // the threads that hold it in a call may send on it.
  std::atomic<bool> bReleasing{false};
  // Counts the SessionOpen calls: a response wait ends when a newer session began
  // than the one its request went out on (ResponseWaitScope).
  std::atomic<uint32_t> u32SessionEpoch{0};
  int32_t s32NetType = 0;
  int32_t chiptype = 0;
  char szDevUid[64] = {};
  char szPassword[64] = {};
  char szUserName[64] = {};
  int32_t s32ConnectTimeout = 0;
  int32_t s32ReconnectInterval = 0;
  uint32_t u32TalkParam = 0;
  std::atomic<int32_t> s32StreamRun{0};
  std::atomic<int32_t> s32PlaybackState{0};
  std::atomic<int32_t> s32ReconnectRun{0};
  std::atomic<int32_t> s32AuthState{0};
  LocalTime stFirstFrameTime = {};
  std::atomic<int32_t> s32TalkOn{0};
  std::atomic<int32_t> s32TalkRestore{0};
  std::atomic<int32_t> s32NeedReconnect{0};
  int32_t s32StreamCtrlEnable = 0;
  // The host's switch of stream control (QVP2P_SetStreamControl), on by default;
  // each stream start copies it into s32StreamCtrlRun, which the receive thread reads.
  std::atomic<int32_t> s32HostStreamCtrl{1};
  std::atomic<int32_t> s32StreamCtrlRun{1};
  std::atomic<int32_t> s32AlarmRun{0};
  std::atomic<int32_t> s32PlaybackRun{0};
  std::atomic<int32_t> s32LoggedIn{0};
  LoginInfo stLoginInfo = {};
  ThreadHandle hRecvThread = 0;
  ThreadHandle hReconnectThread = 0;
  ThreadHandle hPlaybackThread = 0;
  ThreadHandle hStreamCtrlThread = 0;
  ThreadHandle hAlarmThread = 0;
  ThreadHandle hRespThread = 0;
  ThreadHandle hDownloadThread = 0;
  Mutex csResponse = {};
  StreamReq stStreamReq = {};
  StreamInfo stStreamInfo = {};
  uint8_t au8RespSlot[kRespSlotSize] = {};
  // Set while au8RespSlot holds a response, guarded by csResponse: an all-zero slot
  // reads as command 0, which is a command code like any other.
  bool bRespHeld = false;
  VideoInfo astVideoTab[kVideoLadders][kVideoLadderMaxRows] = {};
  VideoInfo stVideoInfo = {};
  std::atomic<uint32_t> u32RecvFrames{0};
  std::atomic<uint32_t> u32LastTimeStamp{0};
  std::atomic<uint32_t> u32LastFrameTime{0};
  std::atomic<uint32_t> u32RecvBytes{0};
  int32_t s32FixP2P = 0;
  uint32_t au32VideoTabRows[kVideoLadders] = {};
  // Callback registrations: function first, user value second, each a whole word.
  std::atomic<void *> pEventUser{nullptr};
  std::atomic<void *> pRemoteEventUser{nullptr};
  std::atomic<EventCallBack> pfnEvent{nullptr};
  std::atomic<EventCallBack> pfnRemoteEvent{nullptr};
  std::atomic<void *> pStreamUser{nullptr};
  std::atomic<void *> pRemoteStreamUser{nullptr};
  std::atomic<StreamCallBack> pfnStream{nullptr};
  std::atomic<StreamCallBack> pfnRemoteStream{nullptr};
  std::atomic<void *> pDataUser{nullptr};
  std::atomic<DataCallBack> pfnData{nullptr};
  std::atomic<HSRCallBack> pfnHSR{nullptr};
  std::atomic<void *> pHSRUser{nullptr};
  std::atomic<StreamCallBack> pfnDownload{nullptr};
  std::atomic<EventCallBack> pfnDownloadEvent{nullptr};
  std::atomic<void *> pDownloadUser{nullptr};
  std::atomic<void *> pDownloadEventUser{nullptr};
  std::atomic<int32_t> s32DownloadState{0};
  std::atomic<int32_t> s32DownloadPaused{0};
  std::atomic<int32_t> s32DownloadRun{0};
  TunnelPtr pTunnel;
  uint8_t au8CmdCaps[256] = {};
  uint32_t u32TalkCount = 0;
  uint32_t u32TalkLen = 0;
  uint8_t au8TalkBuf[1024] = {};
  int32_t s32LoginKind = 0;
  CallbackContext stCallbackContext = {};
  CryptoPtr pCrypto;
  // Command codes that callers are waiting for, one entry per wait (in use while its
  // abWaitUsed is set), guarded by csResponse: the response reader does not replace
  // a response in au8RespSlot while a wait for its command is listed.
  uint32_t au32WaitCmd[kMaxResponseWaits] = {};
  bool abWaitUsed[kMaxResponseWaits] = {};
  // Where the tunnel has the wait extension: u64Signal counts the changes of the
  // response slot and of the workers' run words (each with a notify of cvSignal),
  // both guarded by mxSignal, so that waits wake on them instead of polling.
  std::mutex mxSignal;
  std::condition_variable cvSignal;
  uint64_t u64Signal = 0;
  // Held while the device session is opened, closed or replaced (m_s32Handle
  // written): the reconnect supervisor, a download and a command may each find the
  // session gone at the same moment, and only one of them may log in again.
  std::mutex mxOpen;
  // Order the starts and stops of one activity's workers (live stream, playback,
  // download) called on different host threads, so that a start never publishes a
  // worker over one that a stop is joining. Never taken on a worker of the same
  // activity (those calls are refused first), so a holder that joins a worker
  // cannot wait for itself.
  std::mutex mxLiveWorkers;
  std::mutex mxPlaybackWorker;
  std::mutex mxDownloadWorker;
  // Set by a receive thread that a stop ended in the middle of a frame: the rest of
  // that frame is still in channel 2, and the next start drains it first.
  std::atomic<int32_t> s32LiveOutOfStep{0};
};

inline SessionHandle *FromHandle(QVP2P_HANDLE handle) { return static_cast<SessionHandle *>(handle); }

}  // namespace rdz
