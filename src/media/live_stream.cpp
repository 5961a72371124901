// Live stream start and stop.
#include "media/live_stream.h"

#include <cstring>
#include <mutex>

#include "RiDizIvo.h"
#include "session/session.h"
#include "base/os.h"
#include "media/channel_access.h"
#include "media/media_common.h"
#include "media/media_tunables.h"
#include "media/stream_ctrl.h"
#include "session/workers.h"
#include "transport/p2p_tun.h"
#include "proto/device_wire.h"
#include "media/talk.h"
#include "session/command_channel.h"

namespace rdz {

using namespace media;

namespace {

// Talk again after a restart, if it was on when the stream went down.
void RestoreTalk(SessionHandle *s) {
  if (TalkStop(s) != 0) {
    RDZ_TRACE("restart: talk stop failed\n");
  } else {
    RDZ_TRACE("restart: talk stopped\n");
  }
  if (TalkStart(s, s->u32TalkParam) != 0) {
    RDZ_TRACE("restart: talk request failed\n");
  } else {
    RDZ_TRACE("restart: talk requested\n");
  }
}

void ReportHeader(SessionHandle *s) {
  if (s->pfnStream.load(std::memory_order_acquire) == nullptr) return;
  QVP2P_StreamHeader h{};
  h.u32Flag = s->stStreamInfo.u8Codec == kCodecHevc ? kHeaderFlagHevc : kHeaderFlagAvc;
  h.u32Width = s->stStreamInfo.u32Width;
  h.u32Height = s->stStreamInfo.u32Height;
  h.u32AudioType = s->stStreamInfo.u32AudioType;
  DeliverStream(s, QVP2P_DATA_DESCRIPTION, &h, sizeof(h));
}

// A restart of the supervisor that the host's stop waits for: with the wait
// extension its pauses end early, and its steps still run.
bool StopUnderWay(const void *p) {
  return static_cast<const SessionHandle *>(p)->s32ReconnectRun.load(std::memory_order_acquire) == 2;
}

int32_t RequestStream(SessionHandle *s) {
  for (int attempt = 1;; ++attempt) {
    StreamInfo info = s->stStreamInfo;
    int32_t r = SetConfigExt(s, kCmdStreamStart, &s->stStreamReq, sizeof(s->stStreamReq), &info, sizeof(info));
    if (r >= 0) {
      // A reply longer than the record is not stored; the previous one stays.
      if (static_cast<uint32_t>(r) <= sizeof(info)) s->stStreamInfo = info;
      RDZ_TRACE("[%s] stream started, 264/265(%d) %ux%u\r\n", s->szDevUid, s->stStreamInfo.u8Codec,
                s->stStreamInfo.u32Width, s->stStreamInfo.u32Height);
      return 0;
    }
    RDZ_TRACE("[%s] stream request failed: %d (attempt %d)\r\n", s->szDevUid, r, attempt);
    if (attempt == kStreamRequestAttempts) return QVP2P_ERROR_STREAM;
    MediaPauseOn(s, kStreamRetryPauseMs, StopUnderWay);
  }
}

// Stops and joins the stream-control and receive threads, in that order. The
// receive thread may start stream control during its last pass, so that handle is
// looked at once more after the receive thread is gone.
void JoinFrameThreads(SessionHandle *s) {
  s->s32StreamRun.store(2, std::memory_order_release);
  BreakWorkerWaits(s);
  JoinThread(&s->hStreamCtrlThread);
  JoinThread(&s->hRecvThread);
  JoinThread(&s->hStreamCtrlThread);
}

void JoinAlarmThread(SessionHandle *s) {
  s->s32AlarmRun.store(0, std::memory_order_release);
  BreakWorkerWaits(s);
  JoinThread(&s->hAlarmThread);
}

void JoinStreamThreads(SessionHandle *s) {
  JoinFrameThreads(s);
  JoinAlarmThread(s);
}

// The supervisor first: it may start stream threads of its own until it is gone.
void JoinSupervisor(SessionHandle *s) {
  s->s32ReconnectRun.store(2, std::memory_order_release);
  BreakWorkerWaits(s);
  JoinThread(&s->hReconnectThread);
  s->s32ReconnectRun.store(0, std::memory_order_release);
}

bool LiveWorkersRun(const SessionHandle *s) {
  return HasThread(&s->hReconnectThread) || HasThread(&s->hRecvThread) || HasThread(&s->hAlarmThread) ||
         HasThread(&s->hStreamCtrlThread);
}

}  // namespace

int32_t StartReconnectThread(SessionHandle *s) {
  if (s == nullptr || HasThread(&s->hReconnectThread)) return -1;
  s->s32ReconnectRun.store(1, std::memory_order_release);
  if (StartWorker(s, &s->hReconnectThread, ThreadReconnect, kWorkerLive) != 0) {
    s->s32ReconnectRun.store(0, std::memory_order_release);
    return -1;
  }
  return 0;
}

int32_t StartStream(SessionHandle *s) {
  if (s == nullptr || s->pTunnel == nullptr) {
    RDZ_TRACE("stream start: bad handle\r\n");
    return QVP2P_ERROR_PARAM;
  }
  if (CloseBrokenSession(s) < 0) RDZ_TRACE("[%s] network gone, session closed\r\n", s->szDevUid);
  if (s->m_s32Handle.load() < 0) {
    RDZ_TRACE_LEVEL(kTraceInfo, "[%s] logging in again\r\n", s->szDevUid);
    int32_t r = SessionOpen(s);
    if (r < 0) {
      ReportEvent(s, QVP2P_EVENT_STREAM_FAILED);
      s->s32NeedReconnect.store(1, std::memory_order_release);
      return r;
    }
  }
  // The rest of a frame that a stop cut short would be read as the next header.
  if (s->s32LiveOutOfStep.exchange(0, std::memory_order_acq_rel) != 0) ClearLiveChannel(s, wire::kChannelLive);
  // With the host's stream control off the camera's encoder record stays as it is:
  // no start preset and, below, no stream-control thread.
  const int32_t streamCtrl = s->s32HostStreamCtrl.load(std::memory_order_acquire);
  s->s32StreamCtrlRun.store(streamCtrl, std::memory_order_release);
  int32_t r = 0;
  if (streamCtrl != 0) {
    r = SetVideoParam(s, s->stStreamReq.u32Stream);
    if (r < 0) {
      s->s32NeedReconnect.store(1, std::memory_order_release);
      return r;
    }
  } else {
    RDZ_TRACE_LEVEL(kTraceInfo, "[%s] stream control off: the encoder record is left as the camera has it\r\n",
                    s->szDevUid);
  }
  r = RequestStream(s);
  if (r < 0) {
    s->s32NeedReconnect.store(1, std::memory_order_release);
    return r;
  }
  if (s->s32NeedReconnect.load(std::memory_order_acquire) != 0 &&
      s->s32TalkRestore.load(std::memory_order_acquire) == 1) {
    RestoreTalk(s);
  }
  ReportHeader(s);
  s->s32NeedReconnect.store(0, std::memory_order_release);
  ReportEvent(s, QVP2P_EVENT_STREAM_STARTED);

  // The ladders are filled before any frame can start stream control, which reads them.
  InitStreamCtrlTable(s);

  s->s32StreamRun.store(1, std::memory_order_release);
  if (StartWorker(s, &s->hRecvThread, ThreadStreamRecv, kWorkerLive) != 0) {
    RDZ_TRACE_LEVEL(kTraceError, "[%s] frame receive thread not created!\r\n", s->szDevUid);
    StopStream(s);
    return QVP2P_ERROR_THREAD;
  }
  s->s32AlarmRun.store(1, std::memory_order_release);
  if (!HasThread(&s->hAlarmThread) && StartWorker(s, &s->hAlarmThread, ThreadAlarmPush, kWorkerLive) != 0) {
    RDZ_TRACE_LEVEL(kTraceError, "[%s] alarm push thread not created!\r\n", s->szDevUid);
  }
  return 0;
}

int32_t StopStream(SessionHandle *s) {
  if (s == nullptr) return QVP2P_ERROR_PARAM;
  if (s->m_s32Handle.load() < 0 || s->pTunnel == nullptr) {
    RDZ_TRACE("UID-%s] sessionid-[%d]\r\n", s->szDevUid, s->m_s32Handle.load());
    // Nothing to tell the device, but the threads must be gone before the record can be.
    JoinStreamThreads(s);
    return QVP2P_ERROR_PARAM;
  }
  if (s->s32TalkOn.load(std::memory_order_acquire) != 0) {
    TalkStop(s);
    s->s32TalkRestore.store(s->s32NeedReconnect.load(std::memory_order_acquire) != 0 ? 1 : 0,
                            std::memory_order_release);
  } else {
    s->s32TalkRestore.store(0, std::memory_order_release);
  }
  if (s->pTunnel->DAZA_ConnectCheck(s->m_s32Handle.load()) < 0) {
    RDZ_TRACE("[%s] network broken\r\n", s->szDevUid);
    SessionClose(s);
  }
  // The threads see the run word at the top of their next pass; the receive thread's
  // read in progress ends first: at once between frames with the wait extension,
  // else after up to the live read time-out.
  s->s32StreamRun.store(2, std::memory_order_release);
  BreakWorkerWaits(s);
  int32_t r = SetConfig(s, static_cast<int32_t>(kCmdStreamStop), &s->stStreamReq, sizeof(s->stStreamReq));
  if (r != 0) RDZ_TRACE("[%s] stream stop failed: %d\r\n", s->szDevUid, r);
  JoinStreamThreads(s);
  return 0;
}

int32_t StopStreamEx(SessionHandle *s) {
  if (s == nullptr) return QVP2P_ERROR_PARAM;
  // The device session is about to be logged out, taking the device's talk with it;
  // a restart has to open talk again on the new one, as after StopStream.
  const bool talkOn = s->s32TalkOn.load(std::memory_order_acquire) != 0;
  const bool restart = s->s32NeedReconnect.load(std::memory_order_acquire) != 0;
  s->s32TalkRestore.store(talkOn && restart ? 1 : 0, std::memory_order_release);
  JoinStreamThreads(s);
  if (s->m_s32Handle.load() < 0) {
    RDZ_TRACE("pHandle=>m_s32Handle=%d\n", s->m_s32Handle.load());
    return QVP2P_ERROR_PARAM;
  }
  return 0;
}

int32_t StartLiveStream(SessionHandle *s, int32_t streamValue, uint32_t param) {
  if (s == nullptr || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  // The start replaces the stream's workers: on one of them (or in a stream or event
  // callback) it would join the calling thread itself.
  if (InWorkerOf(s, kWorkerLive)) return QVP2P_ERROR_THREAD;
  std::lock_guard<std::mutex> lock(s->mxLiveWorkers);
  // A stream that is still running gives way first; the device hears the new
  // request only, as it would without the old stream.
  if (LiveWorkersRun(s)) {
    JoinSupervisor(s);
    JoinStreamThreads(s);
  }
  StreamReq &req = s->stStreamReq;
  req.u32Mode = 2;
  req.u32Stream = static_cast<uint32_t>(streamValue);
  if (streamValue == 1) req.u32MainSub = 1;
  if (streamValue == 2) req.u32MainSub = 0;
  req.u32Param = param;
  s->s32NeedReconnect.store(0, std::memory_order_release);
  if (s->s32ReconnectInterval > 0) {
    int32_t r = StartReconnectThread(s);
    if (r != 0) {
      RDZ_TRACE("[%s] reconnect thread not started!\n", s->szDevUid);
      return r;
    }
  }
  return StartStream(s);
}

int32_t StopLiveStream(SessionHandle *s) {
  if (s == nullptr || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  // Joining from a worker of this session would wait for the calling thread itself.
  if (CurrentWorkerSession() == s) return QVP2P_ERROR_THREAD;
  std::lock_guard<std::mutex> lock(s->mxLiveWorkers);
  JoinSupervisor(s);
  StopStream(s);
  return 0;
}

}  // namespace rdz
