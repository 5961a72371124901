// A device on channel 0 of a FakeP2P: it cuts the bytes written on channel 0 into
// command frames and answers each with the next scripted handler.
//
//   ScriptedDevice dev(fake);
//   dev.Answer([](const std::vector<uint8_t> &req) { return MakeCmdFrame(0x1000, 0, {}); });
//   dev.Stall();   // the next request gets no answer; reads on it time out at once
//
// A request with no handler left gets no answer. A stalled request makes every
// Check_Buffer advance the clock by a second, so the reader's time-out passes
// without real waiting; the destructor resets the clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "fake_p2p.h"

namespace rdz::testing {

class ScriptedDevice {
 public:
  using Handler = std::function<std::vector<uint8_t>(const std::vector<uint8_t> &request)>;

  explicit ScriptedDevice(FakeP2P &fake);
  ~ScriptedDevice();
  ScriptedDevice(const ScriptedDevice &) = delete;
  ScriptedDevice &operator=(const ScriptedDevice &) = delete;

  // Handlers for the next requests, in order. An empty answer sends nothing.
  void Answer(Handler handler);
  // Answers the next request with a fixed frame.
  void Reply(const std::vector<uint8_t> &frame);
  // The next request gets no answer, and reads waiting for it time out.
  void Stall();

  // Every whole request seen so far (header and body).
  std::vector<std::vector<uint8_t>> Requests() const;

 private:
  void OnBytes(FakeP2P &fake, const std::vector<uint8_t> &data);

  FakeP2P &fake_;
  mutable std::mutex mu_;
  std::vector<uint8_t> partial_;
  std::deque<Handler> handlers_;
  std::vector<std::vector<uint8_t>> requests_;
  bool stalled_ = false;
};

}  // namespace rdz::testing
