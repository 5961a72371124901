// Alarm and HSR pushes on channel 4 of a session whose live stream runs: the
// device's schedule (DeviceConfig::pushes, times from the stream's start) and
// pushes on demand (Simulator::PushAlarm / PushHsr / PushRaw). 0x1001 starts the
// schedule once the stream runs, 0x1002 and the session's end stop it; a session
// takes pushes only between the two.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "alarm_push.h"
#include "device_state.h"

namespace rdz::sim {

class PushSender {
 public:
  PushSender() = default;
  ~PushSender() { Stop(); }
  PushSender(const PushSender &) = delete;
  PushSender &operator=(const PushSender &) = delete;

  // Stops a running schedule, then runs this one from now; the session takes pushes.
  void Start(SessionState *session, std::vector<PushEvent> schedule);
  // The session takes pushes from now, before any schedule runs: a start takes them
  // from the moment it is answered.
  void Arm(SessionState *session);
  // Ends the schedule and joins it; the session takes no more pushes.
  void Stop();
  bool Streaming() const;
  // Writes one push, encrypted as the session requires. False when the session
  // takes no pushes or the write failed.
  bool Send(const PushRecord &push);

 private:
  void Run(const std::vector<PushEvent> &schedule);

  mutable std::mutex mu_;  // thread_, session_
  std::condition_variable wake_;
  std::thread thread_;
  SessionState *session_ = nullptr;
  // Set by Stop: ends the schedule and any write that waits for queue space.
  std::atomic<bool> stopped_{true};
};

// Writes a push to every session of the device whose stream runs. Sessions written.
int32_t PushToStreams(DeviceState *dev, const PushRecord &push);

}  // namespace rdz::sim
