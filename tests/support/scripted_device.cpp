#include "scripted_device.h"

#include <utility>

#include "base/os.h"
#include "proto/device_wire.h"

namespace rdz::testing {
namespace {
constexpr int64_t kStallStepMs = 1000;
}  // namespace

ScriptedDevice::ScriptedDevice(FakeP2P &fake) : fake_(fake) {
  fake_.OnWrite([this](FakeP2P &f, uint8_t channel, const std::vector<uint8_t> &data) {
    if (channel == wire::kChannelCommand) OnBytes(f, data);
  });
  fake_.OnCall([this](P2POp op) {
    bool stalled;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stalled = stalled_;
    }
    // Waiting costs no real time: a 5000 ms timeout on the test clock passes after five polls.
    if (stalled && op == P2POp::kCheckBuffer) test_seams::AdvanceClock(kStallStepMs);
  });
}

ScriptedDevice::~ScriptedDevice() {
  // Both hooks capture this, so they must go before the object does; the fake has to outlive it.
  fake_.OnWrite(nullptr);
  fake_.OnCall(nullptr);
  test_seams::ResetClock();
}

void ScriptedDevice::Answer(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.push_back(std::move(handler));
}

void ScriptedDevice::Reply(const std::vector<uint8_t> &frame) {
  Answer([frame](const std::vector<uint8_t> &) { return frame; });
}

void ScriptedDevice::Stall() {
  // The null handler takes a place in the queue, so Reply, Stall, Reply leaves only the second
  // request unanswered.
  Answer(nullptr);
}

std::vector<std::vector<uint8_t>> ScriptedDevice::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ScriptedDevice::OnBytes(FakeP2P &fake, const std::vector<uint8_t> &data) {
  std::vector<std::pair<std::vector<uint8_t>, Handler>> work;
  {
    std::lock_guard<std::mutex> lock(mu_);
    partial_.insert(partial_.end(), data.begin(), data.end());
    // One write may hold part of a request or several: with a 24-byte header and an 8-byte body,
    // 40 bytes yield one request and keep 8.
    while (partial_.size() >= wire::kCmdHeaderSize) {
      const uint32_t len = wire::LoadU32(partial_.data() + wire::kCmdOffLen);
      if (len > wire::kMaxCmdBody) {
        partial_.clear();  // not a request this device understands
        break;
      }
      const size_t whole = wire::kCmdHeaderSize + len;
      if (partial_.size() < whole) break;
      std::vector<uint8_t> request(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(whole));
      partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(whole));
      requests_.push_back(request);
      Handler handler;
      if (!handlers_.empty()) {
        handler = std::move(handlers_.front());
        handlers_.pop_front();
      }
      // Must be read before the handler is moved from; the last request of a batch decides.
      stalled_ = !handler;
      work.emplace_back(std::move(request), std::move(handler));
    }
  }
  // Handlers run unlocked: they may script the fake or this device.
  for (auto &[request, handler] : work) {
    if (!handler) continue;
    std::vector<uint8_t> answer = handler(request);
    if (!answer.empty()) fake.Deliver(wire::kChannelCommand, answer);
  }
}

}  // namespace rdz::testing
