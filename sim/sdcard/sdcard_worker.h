// The threads that write a session's playback frames on channel 3 and download
// records on channel 5 from its SdCardSession. One thread per channel, started by
// the first start of its activity and kept until Stop (the session's end); between
// activities it idles. The session's owner supplies the wire.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sdcard/sdcard_service.h"

namespace rdz::sim {

struct SdCardIo {
  // Writes one frame or record on the channel: 0, or negative when the session is gone.
  std::function<int32_t(uint8_t channel, const std::vector<uint8_t> &bytes)> write;
  // Closes the session at once (the close faults).
  std::function<void()> close;
  // Encrypts in place the first 96 body bytes of a key frame (header included in
  // `frame`) on an encrypted session; empty for a session in the clear.
  std::function<void(std::vector<uint8_t> &frame)> encryptKeyFrame;
};

class SdCardWorkers {
 public:
  // sliceMs: the longest sleep between looks at the stop flag and the session.
  SdCardWorkers(std::shared_ptr<SdCardSession> session, SdCardIo io, uint32_t sliceMs = 20);
  ~SdCardWorkers();
  SdCardWorkers(const SdCardWorkers &) = delete;
  SdCardWorkers &operator=(const SdCardWorkers &) = delete;

  // Call after each handled command: starts the worker of an activity begun since.
  void Kick();
  // Ends and joins both workers. Idempotent.
  void Stop();

 private:
  void PlaybackLoop();
  void DownloadLoop();
  // Sleeps up to ms or until Stop. False once stopping.
  bool Idle(uint32_t ms);

  std::shared_ptr<SdCardSession> session_;
  SdCardIo io_;
  uint32_t sliceMs_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread playback_;
  std::thread download_;
};

}  // namespace rdz::sim
