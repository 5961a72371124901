// The reconnect supervisor: watches one session's live stream and restarts it when
// something flagged it broken or when frames stopped for 30 to 60 seconds.
#include "RiDizIvo.h"
#include "session/session.h"
#include "base/os.h"
#include "media/live_stream.h"
#include "media/media_common.h"
#include "media/media_tunables.h"
#include "session/workers.h"
#include "transport/p2p_tun.h"

namespace rdz {

using namespace media;

namespace {

class Supervisor {
 public:
  Supervisor(SessionHandle *s, bool relogs) : s_(s), relogs_(relogs), interval_(s->s32ReconnectInterval) {}

  void Run();

 private:
  bool Running() const { return s_->s32ReconnectRun.load(std::memory_order_acquire) == 1; }
  static bool Stopped(const void *s) {
    return static_cast<const SessionHandle *>(s)->s32ReconnectRun.load(std::memory_order_acquire) != 1;
  }
  // A pause of the restart sequence: with the wait extension a stop ends it, and
  // the sequence still runs to its end, as the stop waits for.
  void Pause(uint32_t ms) { MediaPauseOn(s_, ms, Stopped); }
  bool NeedReconnect() const { return s_->s32NeedReconnect.load(std::memory_order_acquire) != 0; }
  void PendingPass();
  void SilenceRestart();
  void SilenceCheck();
  // StartStream, then event 2 on failure or a fresh frame time on success.
  void Start();

  SessionHandle *s_;
  bool relogs_;  // a restart closes and reopens the device session
  int32_t interval_;  // read once: a later QVP2P_SetReconnect takes effect at the next start
  uint32_t passes_ = 0;
  bool silence_ = false;
};

void Supervisor::Start() {
  if (StartStream(s_) < 0) {
    ReportEvent(s_, QVP2P_EVENT_STREAM_FAILED);
  } else {
    s_->u32LastFrameTime.store(GetTickCount32(), std::memory_order_release);
  }
}

// Another part found the stream broken: count passes towards the interval, then restart.
void Supervisor::PendingPass() {
  MediaPauseOn(s_, kReconnectPassMs, Stopped);
  if (!Running()) return;
  if (passes_ == 0) {
    RDZ_TRACE_LEVEL(kTraceInfo, "[%s] reconnect begins\r\n", s_->szDevUid);
    ReportEvent(s_, QVP2P_EVENT_RECONNECT_BEGIN);
  } else if (passes_ == 1) {
    ReportEvent(s_, QVP2P_EVENT_RECONNECT_PENDING);
  }
  ++passes_;
  if (static_cast<int64_t>(passes_) * kReconnectPassUnitMs < interval_) return;
  if (relogs_) {
    StopStreamEx(s_);
    SessionClose(s_);
    Pause(kReconnectReloginPauseMs);
    if (SessionOpen(s_) < 0) {
      ReportEvent(s_, QVP2P_EVENT_STREAM_FAILED);
      passes_ = 0;
      return;
    }
    Pause(kReconnectRestartPauseMs);
    Start();
  } else {
    StopStream(s_);
    Pause(kReconnectRestartPauseMs);
    Start();
  }
  passes_ = 0;
  SilenceCheck();
}

// This thread found the silence itself: restart at once.
void Supervisor::SilenceRestart() {
  if (relogs_) {
    RDZ_TRACE_LEVEL(kTraceInfo, "UID=[%s] sessionid=[%d] reconnect begins\r\n", s_->szDevUid, s_->m_s32Handle.load());
    StopStreamEx(s_);
    SessionClose(s_);
    Pause(kReconnectRestartPauseMs);
    if (SessionOpen(s_) < 0) {
      ReportEvent(s_, QVP2P_EVENT_STREAM_FAILED);
      passes_ = 0;
      // The silence flag stays: the next pass tries again at once.
      Pause(kReconnectReloginPauseMs);
      return;
    }
    Start();
  } else {
    RDZ_TRACE_LEVEL(kTraceInfo, "[%s] reconnect begins\r\n", s_->szDevUid);
    StopStream(s_);
    Pause(kReconnectRestartPauseMs);
    Start();
  }
  passes_ = 0;
  silence_ = false;
  SilenceCheck();
}

void Supervisor::SilenceCheck() {
  if (passes_ != 0) return;
  uint32_t last = s_->u32LastFrameTime.load(std::memory_order_acquire);
  if (last == 0) return;
  uint32_t since = GetTickCount32() - last;
  if (since <= kSilenceMinMs || since >= kSilenceMaxMs) return;
  RDZ_TRACE("u32Interval=%u u32LastFrameTime=%u\n", since, last);
  silence_ = true;
  s_->s32NeedReconnect.store(1, std::memory_order_release);
  s_->u32LastFrameTime.store(GetTickCount32(), std::memory_order_release);
  ReportEvent(s_, relogs_ ? QVP2P_EVENT_RECONNECT_BEGIN : QVP2P_EVENT_LOGOUT);
}

void Supervisor::Run() {
  RDZ_TRACE("[%s] reconnect thread starts\r\n", s_->szDevUid);
  while (Running()) {
    MediaPauseOn(s_, kReconnectPassMs, Stopped);
    if (!Running()) break;
    if (NeedReconnect() && !silence_) {
      PendingPass();
    } else if (NeedReconnect() && silence_) {
      SilenceRestart();
    } else {
      SilenceCheck();
    }
  }
  RDZ_TRACE("[%s] reconnect thread ends!\r\n", s_->szDevUid);
}

}  // namespace

uint32_t ThreadReconnect(void *arg) {
  auto *s = static_cast<SessionHandle *>(arg);
  if (s == nullptr || s->pTunnel == nullptr) return 0;
  WorkerScope scope(s, kWorkerLive);
  Supervisor sup(s, s->pTunnel->DAZA_Rules().reconnectRelogs);
  sup.Run();
  return 0;
}

}  // namespace rdz
