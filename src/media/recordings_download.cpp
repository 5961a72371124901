// Recording download: the request, the record thread on channel 5, pause, resume
// and stop, and the download state the host reads.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "RiDizIvo.h"
#include "media/recordings.h"
#include "session/session.h"
#include "base/os.h"
#include "media/channel_access.h"
#include "media/media_common.h"
#include "session/workers.h"
#include "transport/p2p_tun.h"
#include "transport/stop_watch.h"
#include "proto/device_wire.h"
#include "session/command_channel.h"

namespace rdz {

using namespace recordings;

namespace {

constexpr uint32_t kStatsIntervalMs = 1000;

bool DownloadEnding(const void *p) {
  return static_cast<const SessionHandle *>(p)->s32DownloadRun.load(std::memory_order_acquire) == 0;
}

// The thread must not start reading another record: it is stopping or paused.
bool DownloadHeld(const void *p) {
  const auto *s = static_cast<const SessionHandle *>(p);
  return DownloadEnding(s) || s->s32DownloadPaused.load(std::memory_order_acquire) == 1;
}

bool StopAsked(const void *) { return true; }

// The thread's pauses. With the wait extension the one after a record ends when the
// next one is there, and every one ends when the thread is to stop.
void RecordPause(SessionHandle *s) {
  StopWatchScope stop(DownloadEnding, s);
  s->pTunnel->DAZA_Pause(s->m_s32Handle.load(), wire::kChannelDownload, kFrameSleepMs);
}

void ErrorPause(SessionHandle *s) { WorkerPause(s, kErrorSleepMs, DownloadEnding); }

// The loop's own state across passes.
struct DownloadLoop {
  SessionHandle *s;
  uint8_t *buffer;
  bool started = false;
  bool brokenReported = false;
  int bufErrors = 0;
  uint32_t statsStart = 0;
  uint32_t statsRecords = 0;
  uint32_t statsBytes = 0;
};

void DeliverRecord(SessionHandle *s, const uint8_t *body, uint32_t length) {
  if (StreamCallBack fn = s->pfnDownload.load(std::memory_order_acquire)) {
    fn(s, 0, body, length, s->pDownloadUser.load(std::memory_order_acquire));
  }
}

void ReportDownloadEvent(SessionHandle *s, int32_t code) {
  if (EventCallBack fn = s->pfnDownloadEvent.load(std::memory_order_acquire)) {
    fn(s, code, s->pDownloadEventUser.load(std::memory_order_acquire));
  }
}

void SetState(SessionHandle *s, int32_t state) {
  s->s32DownloadState.store(state, std::memory_order_release);
}

void CountRecord(DownloadLoop &d, uint32_t bytes) {
  ++d.statsRecords;
  d.statsBytes += bytes;
  uint32_t now = GetTickCount32();
  if (now - d.statsStart < kStatsIntervalMs) return;
  RDZ_TRACE("[%s] download uTimeNow=%u u32FrameCount=%u u32TotalBytes=%u kB\r\n", d.s->szDevUid, now, d.statsRecords,
            d.statsBytes / 1024);
  d.statsStart = now;
  d.statsRecords = 0;
  d.statsBytes = 0;
}

// One record of r bytes read. True when it was the end record. Only what was read
// is delivered, even when the header announces a longer body.
bool HandleRecord(DownloadLoop &d, int32_t r) {
  SessionHandle *s = d.s;
  s->u32LastFrameTime.store(GetTickCount32(), std::memory_order_relaxed);
  uint32_t got = std::min(static_cast<uint32_t>(r), kFrameBufferSize);
  if (got < wire::kDownloadHeaderSize) return false;
  wire::DownloadHeader h = wire::LoadDownloadHeader(d.buffer);
  uint32_t length = std::min(h.u32Length, got - wire::kDownloadHeaderSize);
  const uint8_t *body = d.buffer + wire::kDownloadHeaderSize;
  CountRecord(d, length);
  switch (static_cast<uint8_t>(h.u32Kind)) {
    case wire::kDownloadKindData:
      if (length > 0 && d.started) DeliverRecord(s, body, length);
      break;
    case wire::kDownloadKindStart:
      RDZ_TRACE("[%s] download start record uTimeNow=%u\n", s->szDevUid, GetTickCount32());
      DeliverRecord(s, body, length);
      d.started = true;
      break;
    case kDownloadKindEnd:
      RDZ_TRACE("[%s] download end record uTimeNow=%u\n", s->szDevUid, GetTickCount32());
      SetState(s, kDownFinished);
      if (length > 0 && d.started) DeliverRecord(s, body, length);
      DeliverRecord(s, nullptr, 0);
      return true;
    default:
      break;
  }
  RecordPause(s);
  d.bufErrors = 0;
  d.brokenReported = false;
  return false;
}

void HandleReadError(DownloadLoop &d, int32_t r) {
  SessionHandle *s = d.s;
  switch (r) {
    case QVP2P_ERROR_SESSION:
      RDZ_TRACE("[%s] connection lost\n", s->szDevUid);
      if (!d.brokenReported) {
        SetState(s, kDownFailed);
        ReportDownloadEvent(s, QVP2P_DOWNLOAD_EVENT_BROKEN);
        d.brokenReported = true;
      }
      ErrorPause(s);
      d.bufErrors = 0;
      break;
    case QVP2P_ERROR_READ:
      ClearChannelData(s, wire::kChannelDownload);
      d.bufErrors = 0;
      SetState(s, kDownBroken);
      ErrorPause(s);
      break;
    case QVP2P_ERROR_BUF:
      if (++d.bufErrors >= kBufErrorLimit) {
        d.bufErrors = 0;
        SetState(s, kDownBroken);
      }
      break;
    case QVP2P_ERROR_FRAME:
      RDZ_TRACE("[%s] download record with a wrong header\n", s->szDevUid);
      ClearChannelData(s, wire::kChannelDownload);
      d.bufErrors = 0;
      SetState(s, kDownBroken);
      ErrorPause(s);
      ReportDownloadEvent(s, QVP2P_DOWNLOAD_EVENT_BAD_FRAME);
      break;
    default:
      break;
  }
}

// The device session was found broken: it is closed and the download has failed.
// The tunnel's negative code, or 0 while the session is fine.
int32_t CloseIfBroken(SessionHandle *s) {
  int32_t check = CloseBrokenSession(s);
  if (check < 0) SetState(s, kDownFailed);
  return check;
}

// With mxDownloadWorker held.
void JoinDownloadThread(SessionHandle *s) {
  s->s32DownloadRun.store(0, std::memory_order_release);
  if (HasThread(&s->hDownloadThread)) BreakSessionWaits(s);
  JoinThread(&s->hDownloadThread);
}

void StoreControlPayload(uint8_t (&payload)[kDownloadControlSize]) {
  wire::StoreU32(payload, kDownloadControlWord);
  wire::StoreU32(payload + 4, 0);
}

}  // namespace

int32_t DownloadStart(SessionHandle *s, const uint8_t *request, uint32_t length, uint32_t command) {
  if (s == nullptr || request == nullptr || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  int32_t r = EnsureSession(s);
  if (r < 0) {
    RDZ_TRACE("[%s] remote download login failed: %d\r\n", s->szDevUid, r);
    return r;
  }
  // The start time is read for the diagnostic only, and only where the request has it.
  if (length >= kDownloadTimeFieldsEnd) {
    RDZ_TRACE("[%s] remote download, recording start %04d-%02d-%02d %02d:%02d:%02d\r\n", s->szDevUid,
              wire::LoadU16(request + 4), request[6], request[7], request[8], request[9], request[10]);
  }
  uint8_t reply[kDownloadReplySize] = {};
  r = SetConfigExt(s, command, request, static_cast<int32_t>(length), reply, sizeof(reply));
  if (r < 0) {
    RDZ_TRACE("[%s] remote download request failed: %d\r\n", s->szDevUid, r);
    return QVP2P_ERROR_PLAYREQ;
  }
  SetState(s, kDownRunning);
  if (StreamCallBack fn = s->pfnDownload.load(std::memory_order_acquire)) {
    // Runs inside the start, which holds the download's lock: a start, stop, logout
    // or library stop from inside it is refused as on the download thread.
    WorkerScope scope(s, kWorkerDownload);
    fn(s, 1, reply, sizeof(reply), s->pDownloadUser.load(std::memory_order_acquire));
  }
  return 0;
}

int32_t DownloadStop(SessionHandle *s, const uint8_t *payload, uint32_t length) {
  if (s == nullptr || payload == nullptr || length == 0 || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  if (int32_t check = CloseIfBroken(s)) {
    RDZ_TRACE("StopDownload: connection lost\n");
    return check;
  }
  RDZ_TRACE("[%s] sending the download stop\n", s->szDevUid);
  int32_t r = SetConfig(s, static_cast<int32_t>(kCmdDownloadStop), payload, static_cast<int32_t>(length));
  if (r < 0) {
    SetState(s, kDownFailed);
    RDZ_TRACE("[%s] download stop failed: %d\r\n", s->szDevUid, r);
    return QVP2P_ERROR_PLAYCTRL;
  }
  SetState(s, kDownFinished);
  ClearChannelData(s, wire::kChannelDownload);
  return 0;
}

int32_t DownloadPauseReq(SessionHandle *s, const uint8_t *payload, uint32_t length) {
  if (s == nullptr || payload == nullptr || length == 0 || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  if (int32_t check = CloseIfBroken(s)) return check;
  if (s->m_s32Handle.load() < 0) {
    int32_t r = SessionOpen(s);
    if (r < 0) return r;
  }
  RDZ_TRACE("[%s] pausing or resuming the download\n", s->szDevUid);
  int32_t r = SetConfig(s, static_cast<int32_t>(kCmdDownloadPause), payload, static_cast<int32_t>(length));
  if (r < 0) {
    RDZ_TRACE("[%s] pausing or resuming the download failed: %d\r\n", s->szDevUid, r);
    return QVP2P_ERROR_PLAYCTRL;
  }
  return 0;
}

uint32_t ThreadDownload(void *arg) {
  auto *s = static_cast<SessionHandle *>(arg);
  TraceMsg("[%s] download thread starts uTimeNow=%u\r\n", s->szDevUid, GetTickCount32());
  ZeroedBytes buffer = AllocRecordingBuffer();
  if (!buffer) {
    // Nothing can be read: the download has failed, and the host is told as for a
    // broken session. The stop still joins this thread.
    SetState(s, kDownFailed);
    ReportDownloadEvent(s, QVP2P_DOWNLOAD_EVENT_BROKEN);
    TraceMsg("[%s] download buffer not available\r\n", s->szDevUid);
    return 0;
  }
  SetState(s, kDownRunning);
  s->s32DownloadPaused.store(0, std::memory_order_release);
  DownloadLoop d;
  d.s = s;
  d.buffer = buffer.get();
  d.statsStart = GetTickCount32();
  while (s->s32DownloadRun.load(std::memory_order_acquire) != 0) {
    if (s->s32DownloadPaused.load(std::memory_order_acquire) == 1) {
      WorkerPause(s, kDownloadPausedSleepMs, DownloadEnding);
      continue;
    }
    int32_t r;
    {
      // A pause ends the read between records, a stop at once, also in the middle
      // of a record (the stop drains the channel after the thread), instead of
      // after its time-out.
      StopWatchScope stop(DownloadHeld, s, DownloadEnding);
      r = ReadDownloadFrame(s, wire::kChannelDownload, buffer.get(), kFrameBufferSize, kDownloadReadTimeoutMs);
    }
    if (r > 0) {
      if (HandleRecord(d, r)) break;
    } else {
      HandleReadError(d, r);
    }
  }
  TraceMsg("[%s] download thread ends\r\n", s->szDevUid);
  return 0;
}

int32_t StartDownload(SessionHandle *s, const void *request, uint32_t length, uint32_t command) {
  if (s == nullptr || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  // The start replaces the download thread: on it, or inside a callback of the
  // download, it would join the calling thread itself.
  if (InWorkerOf(s, kWorkerDownload)) return QVP2P_ERROR_THREAD;
  std::lock_guard<std::mutex> lock(s->mxDownloadWorker);
  if (command == kCmdDownloadEx) RDZ_TRACE("[%s] QVP2P_StartDownloadEx requesting a recording\n", s->szDevUid);
  // A running thread would read the start record of the new download and leave the
  // new thread waiting for one that never comes, so it ends before the request.
  JoinDownloadThread(s);
  ClearChannelData(s, wire::kChannelDownload);
  int32_t r = DownloadStart(s, static_cast<const uint8_t *>(request), length, command);
  if (r != 0) {
    RDZ_TRACE("[%s] download request failed\n", s->szDevUid);
    return r;
  }
  s->s32DownloadRun.store(1, std::memory_order_release);
  if (StartWorker(s, &s->hDownloadThread, ThreadDownload, kWorkerDownload) != 0) {
    RDZ_TRACE("[%s] download thread could not be created\n", s->szDevUid);
    return -1;
  }
  return 0;
}


int32_t StopDownload(SessionHandle *s) {
  if (s == nullptr || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  // On the download thread, or inside any callback of the session, the join
  // would wait for the calling thread itself.
  if (CurrentWorkerSession() == s) return QVP2P_ERROR_THREAD;
  std::lock_guard<std::mutex> lock(s->mxDownloadWorker);
  s->s32DownloadPaused.store(1, std::memory_order_release);
  // The thread ends, after the record it may be reading, before the stop drains
  // the channel: a drain beside that read would take part of the record and leave
  // the rest to be read as a header.
  JoinDownloadThread(s);
  uint8_t payload[kDownloadControlSize];
  StoreControlPayload(payload);
  int32_t r;
  {
    StopWatchScope stop(StopAsked, nullptr);
    r = DownloadStop(s, payload, sizeof(payload));
  }
  if (r != 0) RDZ_TRACE("[%s] download stop failed: %d\n", s->szDevUid, r);
  SetState(s, kDownFinished);
  return 0;
}

int32_t PauseDownload(SessionHandle *s) {
  if (s == nullptr || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  int32_t was = s->s32DownloadState.load(std::memory_order_acquire);
  s->s32DownloadPaused.store(was == kDownRunning ? 1 : 0, std::memory_order_release);
  uint8_t payload[kDownloadControlSize];
  StoreControlPayload(payload);
  int32_t r = DownloadPauseReq(s, payload, sizeof(payload));
  if (r != 0) {
    SetState(s, kDownFailed);
    RDZ_TRACE("PauseDownload failure, s32Ret=%d\n", r);
    return r;
  }
  SetState(s, was == kDownRunning ? kDownPaused : kDownRunning);
  return 0;
}

int32_t DownloadStatus(const SessionHandle *s) {
  if (s == nullptr) return QVP2P_ERROR_PARAM;
  return s->s32DownloadState.load(std::memory_order_acquire);
}

}  // namespace rdz
