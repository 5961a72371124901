// A session's live stream on channel 2: started by 0x1001, stopped by 0x1002,
// by a new 0x1001 or by the session's end (the module's destructor).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "device_state.h"

namespace rdz::sim {

// A stop flag that a sleeping stream writer wakes on at once.
class StopSignal {
 public:
  void Raise();
  void Reset() { raised_.store(false, std::memory_order_release); }
  const std::atomic<bool> &Flag() const { return raised_; }
  // Sleeps until `at` at most; ends early once raised. False when raised.
  bool SleepUntil(std::chrono::steady_clock::time_point at);

 private:
  std::atomic<bool> raised_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

class LiveStream {
 public:
  LiveStream() = default;
  ~LiveStream() { Stop(); }
  LiveStream(const LiveStream &) = delete;
  LiveStream &operator=(const LiveStream &) = delete;

  // Stops a running stream, then starts one for the request's main/sub selector.
  void Start(SessionState *session, uint32_t mainSub);
  // Stops and joins the stream. Safe to call when none runs.
  void Stop();

 private:
  void Run(SessionState *session, uint32_t mainSub);

  std::mutex mu_;  // thread_
  std::thread thread_;
  StopSignal stopping_;
};

}  // namespace rdz::sim
