#include "media/media_common.h"

#include <atomic>
#include <memory>
#include <new>

#include "api/session.h"
#include "media/media_tunables.h"
#include "media/worker_marker.h"

namespace rdz {
namespace {
std::atomic<uint32_t> g_pausePermille{1000};

uint32_t ScaledPause(uint32_t ms) {
  uint64_t scaled = static_cast<uint64_t>(ms) * g_pausePermille.load(std::memory_order_relaxed) / 1000;
  return scaled == 0 ? 1 : static_cast<uint32_t>(scaled);
}

}  // namespace

void MediaPause(uint32_t ms) { SleepMs(ScaledPause(ms)); }

void MediaPauseOn(SessionHandle *s, uint32_t ms, bool (*stopped)(const void *session)) {
  WorkerPause(s, ScaledPause(ms), stopped);
}

void BreakWorkerWaits(SessionHandle *s) { BreakSessionWaits(s); }

void ReportEvent(SessionHandle *s, int32_t event) {
  EventCallBack fn = s->pfnEvent.load(std::memory_order_acquire);
  if (fn == nullptr) return;
  // A stop export called from inside the callback must see whose callback it is in.
  WorkerScope scope(s, kWorkerLive);
  fn(s, event, s->pEventUser.load(std::memory_order_acquire));
}

void DeliverStream(SessionHandle *s, int32_t type, const void *data, uint32_t length) {
  StreamCallBack fn = s->pfnStream.load(std::memory_order_acquire);
  if (fn == nullptr) return;
  WorkerScope scope(s, kWorkerLive);
  fn(s, type, data, length, s->pStreamUser.load(std::memory_order_acquire));
}

namespace {

// What a new worker thread needs before it runs its entry.
struct WorkerStart {
  SessionHandle *session;
  ThreadEntry entry;
  uint32_t kind;
};

uint32_t RunWorker(void *arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart *>(arg));
  WorkerScope scope(start->session, start->kind);
  return start->entry(start->session);
}

}  // namespace

int32_t StartWorker(SessionHandle *s, ThreadHandle *field, ThreadEntry entry, uint32_t kind) {
  std::unique_ptr<WorkerStart> start(new (std::nothrow) WorkerStart{s, entry, kind});
  if (!start) return -1;
  ThreadHandle h = 0;
  if (ThreadCreate(&h, 0, RunWorker, start.get()) != 0) return -1;
  // The thread owns it now; RunWorker frees it.
  [[maybe_unused]] WorkerStart *owned = start.release();
  PublishThread(field, h);
  return 0;
}

bool HasThread(const ThreadHandle *field) {
  // Read only; atomic_ref takes no const object.
  return std::atomic_ref<ThreadHandle>(*const_cast<ThreadHandle *>(field)).load(std::memory_order_acquire) != 0;
}

void JoinThread(ThreadHandle *handle) {
  // The receive thread stores the stream-control handle while a stop may look at it.
  ThreadHandle h = std::atomic_ref<ThreadHandle>(*handle).exchange(0, std::memory_order_acq_rel);
  if (h == 0) return;
  ThreadJoin(h);
  ThreadClose(h);
}

void PublishThread(ThreadHandle *field, ThreadHandle h) {
  std::atomic_ref<ThreadHandle>(*field).store(h, std::memory_order_release);
}

namespace {
std::atomic<uint32_t> g_liveReadTimeoutMs{0};
}  // namespace

uint32_t LiveReadTimeoutMs() {
  uint32_t ms = g_liveReadTimeoutMs.load(std::memory_order_relaxed);
  return ms != 0 ? ms : media::kLiveReadTimeoutMs;
}

namespace test_seams {
void SetMediaPauseScale(uint32_t permille) { g_pausePermille.store(permille, std::memory_order_relaxed); }
void SetLiveReadTimeoutMs(uint32_t ms) { g_liveReadTimeoutMs.store(ms, std::memory_order_relaxed); }
}  // namespace test_seams

}  // namespace rdz
