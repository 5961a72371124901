#include "media/media_common.h"

#include <atomic>

#include "session/session.h"
#include "media/media_tunables.h"
#include "session/workers.h"

namespace rdz {
namespace {
std::atomic<uint32_t> g_pausePermille{1000};

uint32_t ScaledPause(uint32_t ms) {
  // The product is 64-bit because 5,000,000 ms times 1000 would wrap 32 bits. 10 ms at 50 permille
  // comes to 0 and is raised to 1.
  uint64_t scaled = static_cast<uint64_t>(ms) * g_pausePermille.load(std::memory_order_relaxed) / 1000;
  return scaled == 0 ? 1 : static_cast<uint32_t>(scaled);
}

}  // namespace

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
