// Remote playback: the frame thread on channel 3, the control commands and the
// playback state the host reads.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "RiDizIvo.h"
#include "media/recordings.h"
#include "session/session.h"
#include "base/os.h"
#include "media/channel_access.h"
#include "media/media_common.h"
#include "session/workers.h"
#include "security/p2p_crypto.h"
#include "transport/p2p_tun.h"
#include "transport/stop_watch.h"
#include "proto/device_wire.h"
#include "session/command_channel.h"

namespace rdz {

using namespace recordings;

namespace {

std::atomic<bool> g_failBuffers{false};

bool PlaybackStopped(const void *p) {
  return static_cast<const SessionHandle *>(p)->s32PlaybackRun.load(std::memory_order_acquire) == 0;
}

// The thread's pauses. With the wait extension the one after a frame ends when the
// next one is there, and every one ends when the thread is to stop.
void FramePause(SessionHandle *s) {
  StopWatchScope stop(PlaybackStopped, s);
  s->pTunnel->DAZA_Pause(s->m_s32Handle.load(), wire::kChannelPlayback, kFrameSleepMs);
}

void StepPause(SessionHandle *s, uint32_t ms) { WorkerPause(s, ms, PlaybackStopped); }

// The loop's own state across passes.
struct PlaybackLoop {
  SessionHandle *s;
  uint8_t *frame;
  uint8_t split[kSplitBufferSize];
  bool waitingForKey = true;
  bool brokenReported = false;
  int bufErrors = 0;
};

void DeliverFrame(SessionHandle *s, const uint8_t *data, uint32_t length) {
  if (StreamCallBack fn = s->pfnRemoteStream.load(std::memory_order_acquire)) {
    fn(s, 0, data, length, s->pRemoteStreamUser.load(std::memory_order_acquire));
  }
}

void ReportRemoteEvent(SessionHandle *s, int32_t code) {
  if (EventCallBack fn = s->pfnRemoteEvent.load(std::memory_order_acquire)) {
    fn(s, code, s->pRemoteEventUser.load(std::memory_order_acquire));
  }
}

// Splits a bundle of five audio frames; a body of any other size delivers nothing.
void DeliverBundle(PlaybackLoop &p, const wire::AvFrameHeader &h, uint32_t bodyLength) {
  uint32_t slice = bodyLength == kBundleSmall   ? kBundleSmall / kBundleFrames
                   : bodyLength == kBundleLarge ? kBundleLarge / kBundleFrames
                                                : 0;
  if (slice == 0) return;
  const uint8_t *body = p.frame + wire::kAvHeaderSize;
  for (int k = 0; k < kBundleFrames; ++k) {
    wire::StoreAvHeader(p.split, wire::kFlagAudio, slice, h.u32TimeStamp + kBundleStampStep * static_cast<uint32_t>(k),
                        h.u32FrameType);
    std::memcpy(p.split + wire::kAvHeaderSize, body + slice * static_cast<uint32_t>(k), slice);
    DeliverFrame(p.s, p.split, wire::kAvHeaderSize + slice);
    StepPause(p.s, kFrameSleepMs);
  }
}

// One frame of r bytes read. Only what was read is looked at or delivered, even
// when the header announces a longer body.
void HandleFrame(PlaybackLoop &p, int32_t r) {
  SessionHandle *s = p.s;
  if (static_cast<uint32_t>(r) < wire::kAvHeaderSize) return;
  wire::AvFrameHeader h = wire::LoadAvHeader(p.frame);
  uint32_t bodyLength =
      std::min(h.u32AVFrameLen, std::min(static_cast<uint32_t>(r), kFrameBufferSize) - wire::kAvHeaderSize);
  uint8_t *body = p.frame + wire::kAvHeaderSize;

  if (h.u32FrameType == wire::kFrameTypeKey && bodyLength >= wire::kKeyFrameCipherBytes) {
    if (CP2PCrypto *cipher = SessionCipher(s)) cipher->Decrypt(body, static_cast<int32_t>(wire::kKeyFrameCipherBytes));
  }
  if (p.waitingForKey && h.u32Flag == wire::kFlagVideo) {
    if (h.u32FrameType != wire::kFrameTypeKey) return;
    p.waitingForKey = false;
  }
  if (h.u32Flag == wire::kFlagAudioBundle) {
    DeliverBundle(p, h, bodyLength);
  } else {
    DeliverFrame(s, p.frame, wire::kAvHeaderSize + bodyLength);
  }
  if (h.u32Flag == wire::kFlagEndOfStream) {
    s->s32PlaybackState.store(kPlayEnded, std::memory_order_release);
    TraceMsg("[%s] playback end-of-stream marker\n", s->szDevUid);
  } else if (h.u32Flag == wire::kFlagSeekPos) {
    RDZ_TRACE("[%s] playback seek-position marker\n", s->szDevUid);
  }
  FramePause(s);
  p.bufErrors = 0;
  p.brokenReported = false;
  s->u32LastFrameTime.store(GetTickCount32(), std::memory_order_relaxed);
}

void HandleReadError(PlaybackLoop &p, int32_t r) {
  SessionHandle *s = p.s;
  RDZ_TRACE("[%s] playback frame error: %d\r\n", s->szDevUid, r);
  switch (r) {
    case QVP2P_ERROR_SESSION:
      if (!p.brokenReported) {
        ReportRemoteEvent(s, QVP2P_REMOTE_EVENT_BROKEN);
        p.brokenReported = true;
      }
      StepPause(s, kErrorSleepMs);
      break;
    case QVP2P_ERROR_READ:
      ClearChannelData(s, wire::kChannelPlayback);
      s->s32PlaybackState.store(kPlayBroken, std::memory_order_release);
      StepPause(s, kErrorSleepMs);
      break;
    case QVP2P_ERROR_BUF:
      TraceMsg("[%s] playback frame error: ERROR BUF\r\n", s->szDevUid);
      if (++p.bufErrors >= kBufErrorLimit) {
        p.bufErrors = 0;
        s->s32PlaybackState.store(kPlayBroken, std::memory_order_release);
      }
      break;
    case QVP2P_ERROR_FRAME:
      ClearChannelData(s, wire::kChannelPlayback);
      s->s32PlaybackState.store(kPlayBroken, std::memory_order_release);
      StepPause(s, kErrorSleepMs);
      ReportRemoteEvent(s, QVP2P_REMOTE_EVENT_BAD_FRAME);
      break;
    default:
      break;
  }
}

}  // namespace

ZeroedBytes AllocRecordingBuffer() {
  if (g_failBuffers.load(std::memory_order_acquire)) return nullptr;
  return AllocZeroedBytes(kFrameBufferSize);
}

int32_t PlaybackStart(SessionHandle *s, const uint8_t *record, uint32_t length, uint32_t command, uint32_t replySize) {
  if (s == nullptr || record == nullptr || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  int32_t r = EnsureSession(s);
  if (r < 0) {
    RDZ_TRACE("[%s] remote playback login failed: %d\r\n", s->szDevUid, r);
    return r;
  }
  if (length >= kControlSize) {
    RDZ_TRACE("[%s] remote playback, recording start %04d-%02d-%02d %02d:%02d:%02d\r\n", s->szDevUid,
              wire::LoadU16(record + kControlOffYear), record[kControlOffMonth], record[kControlOffMonth + 1],
              record[kControlOffMonth + 2], record[kControlOffMonth + 3], record[kControlOffMonth + 4]);
  }
  uint8_t reply[kPlayReplyExSize] = {};
  r = SetConfigExt(s, command, record, static_cast<int32_t>(length), reply, replySize);
  if (r < 0) {
    RDZ_TRACE("[%s] remote playback request failed: %d\r\n", s->szDevUid, r);
    return QVP2P_ERROR_PLAYREQ;
  }
  s->s32PlaybackState.store(kPlayPlaying, std::memory_order_release);
  if (command == kCmdPlayControlEx) {
    RDZ_TRACE("w=%u h=%u audiotype=%u cmd=%u codetype=%u\n", wire::LoadU32(reply), wire::LoadU32(reply + 4),
              wire::LoadU32(reply + 8), wire::LoadU32(reply + 12), wire::LoadU32(reply + 16));
  }
  if (StreamCallBack fn = s->pfnRemoteStream.load(std::memory_order_acquire)) {
    // A stop, logout or library stop from inside it is refused as on the thread.
    WorkerScope scope(s, kWorkerCallback);
    fn(s, 1, reply, replySize, s->pRemoteStreamUser.load(std::memory_order_acquire));
  }
  return 0;
}

int32_t PlaybackStop(SessionHandle *s, const uint8_t *record, uint32_t length) {
  if (s == nullptr || record == nullptr || length == 0 || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  if (CloseBrokenSession(s) < 0) {
    s->s32PlaybackState.store(kPlayEnded, std::memory_order_release);
    return 0;
  }
  if (s->m_s32Handle.load() < 0) {
    int32_t r = SessionOpen(s);
    if (r < 0) return r;
  }
  RDZ_TRACE("[%s] stopping the remote playback stream\n", s->szDevUid);
  int32_t r = SetConfig(s, static_cast<int32_t>(kCmdPlayControl), record, static_cast<int32_t>(length));
  if (r < 0) {
    RDZ_TRACE("[%s] stopping the remote playback stream failed: %d\r\n", s->szDevUid, r);
    return QVP2P_ERROR_PLAYCTRL;
  }
  return 0;
}

uint32_t ThreadPlayback(void *arg) {
  auto *s = static_cast<SessionHandle *>(arg);
  TraceMsg("[%s] playback frame thread starts\r\n", s->szDevUid);
  ZeroedBytes frame = AllocRecordingBuffer();
  if (!frame) {
    // Without its buffer the thread cannot read; the host sees a broken playback.
    s->s32PlaybackState.store(kPlayBroken, std::memory_order_release);
    TraceMsg("[%s] playback frame buffer not available\r\n", s->szDevUid);
    return 0;
  }
  auto loop = std::make_unique<PlaybackLoop>();
  loop->s = s;
  loop->frame = frame.get();
  while (s->s32PlaybackRun.load(std::memory_order_acquire) != 0) {
    int32_t r;
    {
      // A stop ends the read between frames instead of after its time-out.
      StopWatchScope stop(PlaybackStopped, s);
      r = ReadPlaybackFrame(s, wire::kChannelPlayback, frame.get(), kFrameBufferSize, kPlayReadTimeoutMs);
    }
    if (r >= 0) {
      HandleFrame(*loop, r);
    } else {
      HandleReadError(*loop, r);
    }
  }
  TraceMsg("[%s] playback frame thread ends\r\n", s->szDevUid);
  return 0;
}

namespace test_seams {
void SetRecordingBufferFailure(bool fail) {
  g_failBuffers.store(fail, std::memory_order_release);
}
}  // namespace test_seams

int32_t PlayControl(SessionHandle *s, const void *control, uint32_t length, bool ex) {
  if (s == nullptr || control == nullptr || s->pTunnel == nullptr || length != kControlSize) {
    return QVP2P_ERROR_PARAM;
  }
  const auto *record = static_cast<const uint8_t *>(control);
  uint16_t code = wire::LoadU16(record + kControlOffCode);
  uint32_t command = ex ? kCmdPlayControlEx : kCmdPlayControl;
  int32_t r;
  if (code == kControlStart) {
    r = PlaybackStart(s, record, length, command, ex ? kPlayReplyExSize : kPlayReplySize);
  } else if (code == kControlStop) {
    r = PlaybackStop(s, record, length);
  } else {
    r = SetConfig(s, static_cast<int32_t>(command), record, static_cast<int32_t>(length));
    // A pause or resume that the device refused leaves the state as it was.
    if (r >= 0 && code == kControlPause) {
      int32_t state = s->s32PlaybackState.load(std::memory_order_acquire);
      s->s32PlaybackState.store(state == kPlayPlaying ? kPlayPaused : kPlayPlaying, std::memory_order_release);
    }
  }
  return r < 0 ? r : 0;
}


int32_t StartPlayback(SessionHandle *s) {
  if (s == nullptr || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  // The playback thread itself (or a callback of its start) would wait here for
  // a stop that is joining it.
  if (InWorkerOf(s, kWorkerPlayback)) return QVP2P_ERROR_THREAD;
  std::lock_guard<std::mutex> lock(s->mxPlaybackWorker);
  s->s32PlaybackRun.store(1, std::memory_order_release);
  if (HasThread(&s->hPlaybackThread)) return 0;
  if (StartWorker(s, &s->hPlaybackThread, ThreadPlayback, kWorkerPlayback) != 0) {
    RDZ_TRACE("[%s] playback thread could not be created\n", s->szDevUid);
    return -1;
  }
  return 0;
}

int32_t StopPlayback(SessionHandle *s) {
  if (s == nullptr || s->pTunnel == nullptr) return 0;
  // On the playback thread, or inside any callback of the session, the join
  // would wait for the calling thread itself.
  if (CurrentWorkerSession() == s) return QVP2P_ERROR_THREAD;
  std::lock_guard<std::mutex> lock(s->mxPlaybackWorker);
  s->s32PlaybackRun.store(0, std::memory_order_release);
  // The pause gives the thread time to see the run word; with the wait
  // extension its read ends at once and the join below is the wait (with no
  // thread there is nothing to wait for).
  if (WaitsWake(s)) {
    if (HasThread(&s->hPlaybackThread)) BreakSessionWaits(s);
  } else {
    SleepMs(kStopPlaySleepMs);
  }
  JoinThread(&s->hPlaybackThread);
  s->s32PlaybackState.store(kPlayEnded, std::memory_order_release);
  return 0;
}

int32_t SetPlayPosition(SessionHandle *s, const void *position, uint32_t length) {
  if (s == nullptr || position == nullptr || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  if (length != kPositionSize) {
    RDZ_TRACE("u32BufLen=%u Invalid size\n", length);
    return QVP2P_ERROR_PARAM;
  }
  int32_t id = s->m_s32Handle.load();
  if (id >= 0) {
    int32_t check = s->pTunnel->DAZA_ConnectCheck(id);
    if (check < 0) {
      RDZ_TRACE("QVP2P_PBSetPos: connection lost %d\n", check);
      return check;
    }
  }
  uint8_t record[kPositionSize];
  std::memcpy(record, position, sizeof(record));
  int32_t r = SetConfig(s, static_cast<int32_t>(kCmdPlaySetPos), record, sizeof(record));
  if (r < 0) {
    RDZ_TRACE("[%s] setting the playback position failed: %d\r\n", s->szDevUid, r);
    return QVP2P_ERROR_SEEK;
  }
  return 0;
}

int32_t PlaybackStatus(const SessionHandle *s) {
  if (s == nullptr) return -1;
  return s->s32PlaybackState.load(std::memory_order_acquire);
}

}  // namespace rdz
