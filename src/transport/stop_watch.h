// A worker thread's stop condition, for the reads and pauses underneath it. With
// the wait extension a read or a pause wakes when its session is broken
// (WaitBreak), and then ends early only when the condition of its thread holds.
#pragma once

namespace rdz {

using StopTest = bool (*)(const void *arg);

namespace detail {
struct StopWatch {
  StopTest test;
  const void *arg;
  StopTest abandon;
};
inline thread_local StopWatch t_stopWatch{nullptr, nullptr, nullptr};
}  // namespace detail

// True when the calling thread runs under a stop condition that holds now.
inline bool StopRequested() {
  const detail::StopWatch &w = detail::t_stopWatch;
  return w.test != nullptr && w.test(w.arg);
}

// True when the calling thread's read may be given up even in the middle of a
// frame: the thread ends and whoever reads the channel next puts it back in step.
inline bool AbandonRequested() {
  const detail::StopWatch &w = detail::t_stopWatch;
  return w.abandon != nullptr && w.abandon(w.arg);
}

// Sets the calling thread's stop condition for its scope; scopes nest. With
// abandon, a read also ends in the middle of a frame once abandon holds.
class StopWatchScope {
 public:
  StopWatchScope(StopTest test, const void *arg, StopTest abandon = nullptr) : previous_(detail::t_stopWatch) {
    detail::t_stopWatch = detail::StopWatch{test, arg, abandon};
  }
  ~StopWatchScope() { detail::t_stopWatch = previous_; }
  StopWatchScope(const StopWatchScope &) = delete;
  StopWatchScope &operator=(const StopWatchScope &) = delete;

 private:
  detail::StopWatch previous_;
};

}  // namespace rdz
