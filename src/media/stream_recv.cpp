// The live frame receive thread: reads channel 2, delivers each frame to the host,
// keeps the counters that stream control and the reconnect supervisor watch.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "base/os.h"
#include "RiDizIvo.h"
#include "session/session.h"
#include "base/os.h"
#include "media/channel_access.h"
#include "media/live_stream.h"
#include "media/media_common.h"
#include "media/media_tunables.h"
#include "media/stream_ctrl.h"
#include "session/workers.h"
#include "security/p2p_crypto.h"
#include "transport/p2p_tun.h"
#include "transport/stop_watch.h"
#include "proto/device_wire.h"
#include "session/command_channel.h"

namespace rdz {

using namespace media;

namespace {

std::atomic<ThreadEntry> g_ctrlEntry{nullptr};
std::atomic<ThreadEntry> g_ctrl4sEntry{nullptr};

enum class Next { kGoOn, kLeave };

bool StreamStopped(const void *p) {
  return static_cast<const SessionHandle *>(p)->s32StreamRun.load(std::memory_order_acquire) != 1;
}

class Receiver {
 public:
  Receiver(SessionHandle *s, const SessionRules &rules) : s_(s), rules_(rules) {}

  void Run();

 private:
  bool Allocate();
  Next OnReadError(int32_t r);
  void ClearUsed(int32_t lastResult);
  void DeliverAudio(const wire::AvFrameHeader &h);
  void DeliverBundle();
  // The pause after a delivered frame where the tunnel paces its frames: with the
  // wait extension it ends when the next frame is there or the stream stops.
  void FramePause() {
    StopWatchScope stop(StreamStopped, s_);
    s_->pTunnel->DAZA_Pause(s_->m_s32Handle.load(), wire::kChannelLive, 1);
  }
  Next DeliverOther(const wire::AvFrameHeader &h, int32_t length);
  void StartStreamCtrl();
  void GiveUp(int32_t r) {
    RDZ_TRACE("[%s] frame read failed, receive thread ends s32Ret = %d\r\n", s_->szDevUid, r);
    s_->s32NeedReconnect.store(1, std::memory_order_release);
  }

  SessionHandle *s_;
  const SessionRules &rules_;
  ZeroedBytes frame_;
  std::unique_ptr<uint8_t[]> audio_;
  uint32_t audioSize_ = 0;
  uint32_t audioType_ = 0;
  uint32_t used_ = 0;  // bytes of frame_ that the last read may have written
  bool fourSecond_ = false;
  bool first_ = true;
};

bool Receiver::Allocate() {
  frame_ = AllocZeroedBytes(kLiveFrameBufferSize);
  if (!frame_) {
    RDZ_TRACE("[%s] video frame memory not available\r\n", s_->szDevUid);
    return false;
  }
  audioType_ = s_->stStreamInfo.u32AudioType;
  audioSize_ = audioType_ == 1 ? rules_.audioBufType1 : rules_.audioBufOther;
  audio_.reset(new (std::nothrow) uint8_t[audioSize_]());
  if (!audio_) {
    RDZ_TRACE("[%s] audio frame memory not available\r\n", s_->szDevUid);
    return false;
  }
  return true;
}

// Where the tunnel asks for it, every read starts on a clear buffer. Only what the
// last read can have written is cleared: the header and at most the body length it
// announced.
void Receiver::ClearUsed(int32_t lastResult) {
  if (!rules_.receiveClearsWholeFrame) {
    std::memset(frame_.get(), 0, sizeof(uint32_t));
    return;
  }
  if (lastResult >= 0) {
    used_ = static_cast<uint32_t>(lastResult);
  } else {
    uint32_t len = wire::LoadU32(frame_.get() + 4);
    used_ = wire::kAvHeaderSize + std::min(len, kLiveFrameBufferSize - wire::kAvHeaderSize);
  }
  std::memset(frame_.get(), 0, std::min(used_, kLiveFrameBufferSize));
}

Next Receiver::OnReadError(int32_t r) {
  if (rules_.receiveTracesReadErrors) RDZ_TRACE("[%s] frame read failed, s32Ret = %d \r\n", s_->szDevUid, r);
  switch (r) {
    case QVP2P_ERROR_BUF:
      if (NetworkType(s_) < 0) {
        GiveUp(r);
        return Next::kLeave;
      }
      return Next::kGoOn;
    case QVP2P_ERROR_READ:
      if (rules_.receiveEndsOnReadError || NetworkType(s_) < 0) {
        GiveUp(r);
        return Next::kLeave;
      }
      ClearLiveChannel(s_, wire::kChannelLive);
      return Next::kGoOn;
    case QVP2P_ERROR_SESSION:
      GiveUp(r);
      return Next::kLeave;
    default:
      if (rules_.receivePacesFrames) WorkerPause(s_, 1, StreamStopped);
      return Next::kGoOn;
  }
}

void Receiver::DeliverAudio(const wire::AvFrameHeader &h) {
  // A payload the audio buffer cannot hold is dropped, never cut or overrun.
  if (h.u32AVFrameLen > audioSize_ - wire::kAvHeaderSize - kAudioSubHeaderSize) {
    RDZ_TRACE("[%s] audio frame of %u bytes dropped\n", s_->szDevUid, h.u32AVFrameLen);
    return;
  }
  uint8_t *a = audio_.get();
  std::memcpy(a, frame_.get(), wire::kAvHeaderSize);
  wire::StoreU32(a + 4, h.u32AVFrameLen + kAudioSubHeaderSize);
  a[16] = 0x00;
  a[17] = 0x01;
  a[18] = audioType_ == 1 ? kAudioSizeCodeType1 : audioType_ == 0 ? kAudioSizeCodeType0 : 0;
  a[19] = 0x00;
  std::memcpy(a + 20, frame_.get() + wire::kAvHeaderSize, h.u32AVFrameLen);
  DeliverStream(s_, QVP2P_DATA_FRAME, a, h.u32AVFrameLen + wire::kAvHeaderSize + kAudioSubHeaderSize);
  if (rules_.receivePacesFrames) FramePause();
}

// Five audio payloads of equal size in one frame; a short packet reads as zeros,
// since the frame buffer is clear behind what was read.
void Receiver::DeliverBundle() {
  const uint32_t each = audioType_ == 1 ? kBundlePayloadType1 : kBundlePayloadOther;
  uint8_t *a = audio_.get();
  std::memcpy(a, frame_.get(), wire::kAvHeaderSize);
  a[16] = 0x00;
  a[17] = 0x01;
  a[18] = audioType_ == 1 ? kAudioSizeCodeType1 : audioType_ == 0 ? kAudioSizeCodeType0 : 0;
  a[19] = 0x00;
  uint32_t stamp = wire::LoadU32(a + 8);
  for (int i = 0; i < kBundleFrames; ++i) {
    wire::StoreU32(a, wire::kFlagAudio);
    wire::StoreU32(a + 4, each + kAudioSubHeaderSize);
    wire::StoreU32(a + 8, stamp);
    std::memcpy(a + 20, frame_.get() + wire::kAvHeaderSize + i * each, each);
    DeliverStream(s_, QVP2P_DATA_FRAME, a, each + wire::kAvHeaderSize + kAudioSubHeaderSize);
    stamp += kBundleStampStep;
    // One pause between the deliveries and one after the last.
    WorkerPause(s_, 1, StreamStopped);
  }
}

void Receiver::StartStreamCtrl() {
  ThreadEntry entry = fourSecond_ ? g_ctrl4sEntry.load() : g_ctrlEntry.load();
  if (entry == nullptr) entry = fourSecond_ ? ThreadStreamCtrl_4S : ThreadStreamCtrl;
  if (StartWorker(s_, &s_->hStreamCtrlThread, entry, kWorkerLive) != 0) {
    RDZ_TRACE_LEVEL(kTraceError, "[%s] stream control thread not created!\r\n", s_->szDevUid);
  }
}

Next Receiver::DeliverOther(const wire::AvFrameHeader &h, int32_t length) {
  DeliverStream(s_, QVP2P_DATA_FRAME, frame_.get(), static_cast<uint32_t>(length));
  s_->u32RecvFrames.fetch_add(1, std::memory_order_acq_rel);
  s_->u32LastTimeStamp.store(h.u32TimeStamp, std::memory_order_release);
  if (first_) {
    GetLocalTime(&s_->stFirstFrameTime);
    if (s_->s32StreamCtrlEnable != 0 && s_->s32StreamCtrlRun.load(std::memory_order_acquire) != 0) StartStreamCtrl();
    first_ = false;
  } else if (s_->s32NetType == kNetTypeRelay) {
    LocalTime now{};
    GetLocalTime(&now);
    if (SysTimeDiffMs(&s_->stFirstFrameTime, &now) > kRelayLimitMs) {
      RDZ_TRACE("[%s] relayed for an hour, reconnecting\r\n", s_->szDevUid);
      s_->s32NeedReconnect.store(1, std::memory_order_release);
      return Next::kLeave;
    }
  }
  if (rules_.receivePacesFrames) FramePause();
  return Next::kGoOn;
}

void Receiver::Run() {
  if (!Allocate()) return;
  s_->u32LastFrameTime.store(GetTickCount32(), std::memory_order_release);
  fourSecond_ = HasCmdCap(s_, QVP2P_CMD_CAP_FOUR_SECOND) != 0;
  first_ = true;
  int32_t last = 0;
  while (s_->s32StreamRun.load(std::memory_order_acquire) == 1) {
    ClearUsed(last);
    if (s_->m_s32Handle.load() < 0) break;
    int32_t r;
    {
      // A stop ends the read at once, also in the middle of a frame, instead of
      // after its time-out.
      StopWatchScope stop(StreamStopped, s_, StreamStopped);
      r = ReadLiveFrame(s_, wire::kChannelLive, frame_.get(), kLiveFrameBufferSize, LiveReadTimeoutMs());
    }
    last = r;
    if (r < 0) {
      if (OnReadError(r) == Next::kLeave) break;
      continue;
    }
    wire::AvFrameHeader h{};
    h.u32Flag = wire::LoadU32(frame_.get());
    h.u32AVFrameLen = wire::LoadU32(frame_.get() + 4);
    h.u32TimeStamp = wire::LoadU32(frame_.get() + 8);
    h.u32FrameType = wire::LoadU32(frame_.get() + 12);
    // The tunnel never reports more than the buffer; a shorter body than the header
    // announces is cut to what was read.
    uint32_t body = static_cast<uint32_t>(r) < wire::kAvHeaderSize ? 0 : static_cast<uint32_t>(r) - wire::kAvHeaderSize;
    if (h.u32AVFrameLen > body) h.u32AVFrameLen = body;

    if (first_ && h.u32Flag == wire::kFlagVideo && h.u32FrameType != wire::kFrameTypeKey) continue;
    if (h.u32FrameType == wire::kFrameTypeKey && IsEncryptedSession(s_) && h.u32AVFrameLen >= wire::kKeyFrameCipherBytes) {
      s_->pCrypto->Decrypt(frame_.get() + wire::kAvHeaderSize, static_cast<int32_t>(wire::kKeyFrameCipherBytes));
    }
    s_->u32LastFrameTime.store(GetTickCount32(), std::memory_order_release);
    s_->u32RecvBytes.fetch_add(static_cast<uint32_t>(r), std::memory_order_relaxed);

    if (h.u32Flag == wire::kFlagAudio) {
      DeliverAudio(h);
      continue;
    }
    if (rules_.splitsAudioBundles && h.u32Flag == wire::kFlagAudioBundle) {
      DeliverBundle();
      continue;
    }
    if (DeliverOther(h, r) == Next::kLeave) break;
  }
  // A header in the buffer with a read that did not complete: the stop cut a frame.
  if (last == QVP2P_ERROR_TIMEOUT && StreamStopped(s_) && wire::LoadU32(frame_.get()) != 0) {
    s_->s32LiveOutOfStep.store(1, std::memory_order_release);
  }
  if (rules_.receiveTracesEnd) RDZ_TRACE("UID-[%s] stream receive thread ends\n", s_->szDevUid);
}

}  // namespace

uint32_t ThreadStreamRecv(void *arg) {
  auto *s = static_cast<SessionHandle *>(arg);
  if (s == nullptr || s->pTunnel == nullptr) return 0;
  WorkerScope scope(s, kWorkerLive);
  Receiver r(s, s->pTunnel->DAZA_Rules());
  r.Run();
  return 0;
}

namespace test_seams {
void SetStreamCtrlEntries(ThreadEntry normal, ThreadEntry fourSecond) {
  g_ctrlEntry.store(normal);
  g_ctrl4sEntry.store(fourSecond);
}
}  // namespace test_seams

}  // namespace rdz
