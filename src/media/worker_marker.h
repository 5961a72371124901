// Marks the calling thread as running for one session: inside one of its worker
// threads or inside one of its callbacks. The stop exports ask for it, so that a
// host calling them from a callback is refused instead of joining its own thread.
#pragma once

#include "api/session_handle.h"

namespace rdz {

namespace detail {
inline thread_local SessionHandle *t_workerSession = nullptr;
}  // namespace detail

// The session whose worker or callback the calling thread is in, or null.
inline SessionHandle *CurrentWorkerSession() { return detail::t_workerSession; }

// Sets the mark for its scope and restores the previous one; scopes nest.
class WorkerScope {
 public:
  explicit WorkerScope(SessionHandle *s) : previous_(detail::t_workerSession) { detail::t_workerSession = s; }
  ~WorkerScope() { detail::t_workerSession = previous_; }
  WorkerScope(const WorkerScope &) = delete;
  WorkerScope &operator=(const WorkerScope &) = delete;

 private:
  SessionHandle *previous_;
};

}  // namespace rdz
