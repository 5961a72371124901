// Marks the calling thread as running for one session: inside one of its worker
// threads or inside one of its callbacks. The stop exports, the logout and the
// library stop ask for it, so that a host calling them from a callback is refused
// instead of joining (or freeing) the thread it runs on; a start asks which worker
// it is in, because a start replaces the workers of its own activity.
#pragma once

#include <cstdint>

#include "base/os.h"
#include "session/session_handle.h"

namespace rdz {

// The activities whose workers a thread may be in; a set of bits.
enum WorkerKind : uint32_t {
  kWorkerCallback = 1u << 0,  // a callback on the host's own thread, no worker of an activity
  kWorkerLive = 1u << 1,      // receive, stream control, alarm push, reconnect supervisor
  kWorkerPlayback = 1u << 2,
  kWorkerDownload = 1u << 3,
  kWorkerReader = 1u << 4,  // the response reader
  kWorkerAll = 0x1Fu,       // the logout's own event callback: the session is going
};

namespace detail {
inline thread_local SessionHandle *t_workerSession = nullptr;
inline thread_local uint32_t t_workerKinds = 0;
}  // namespace detail

// The session whose worker or callback the calling thread is in, or null.
inline SessionHandle *CurrentWorkerSession() { return detail::t_workerSession; }

// True when the calling thread is in a worker or callback of s of one of kinds.
inline bool InWorkerOf(const SessionHandle *s, uint32_t kinds) {
  return s != nullptr && detail::t_workerSession == s && (detail::t_workerKinds & kinds) != 0;
}

// Sets the mark for its scope and restores the previous one; scopes nest, and a
// nested scope of the same session adds its kind to the outer ones.
class WorkerScope {
 public:
  explicit WorkerScope(SessionHandle *s, uint32_t kind = kWorkerCallback)
      : previous_(detail::t_workerSession), previousKinds_(detail::t_workerKinds) {
    detail::t_workerKinds = previous_ == s ? previousKinds_ | kind : kind;
    detail::t_workerSession = s;
  }
  ~WorkerScope() {
    detail::t_workerSession = previous_;
    detail::t_workerKinds = previousKinds_;
  }
  WorkerScope(const WorkerScope &) = delete;
  WorkerScope &operator=(const WorkerScope &) = delete;

 private:
  SessionHandle *previous_;
  uint32_t previousKinds_;
};

// The handles of a session's workers. Every worker starts through StartWorker, which
// marks the new thread as a worker of its session (of kind, see above) for
// its whole life, so that the logout, the library stop and every stop called on it,
// or inside a callback it makes, are refused instead of joining or freeing the
// thread they run on. Every stop takes the handle with JoinThread, in one atomic
// step: of two stops that race, one joins and the other finds 0.

// Starts entry(s) on a new thread marked as a worker of s and publishes its handle
// in *field. 0, or -1 when the thread could not be made (*field untouched).
int32_t StartWorker(SessionHandle *s, ThreadHandle *field, ThreadEntry entry, uint32_t kind);
// Takes a worker's handle out of its field, joins and closes it; no-op for 0.
void JoinThread(ThreadHandle *handle);
// True while *field holds a worker's handle.
bool HasThread(const ThreadHandle *field);
// Stores a handle that another thread may take with JoinThread.
void PublishThread(ThreadHandle *field, ThreadHandle h);

}  // namespace rdz
