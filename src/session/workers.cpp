// The start, join and publication of a session's worker threads.
#include "session/workers.h"

#include <atomic>
#include <memory>
#include <new>

namespace rdz {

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

}  // namespace rdz
