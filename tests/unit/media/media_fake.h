// A scripted device for the live-stream tests: the command table of the session
// fake, plus live frames on channel 2, pushes on channel 4 and talk on channel 1.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_tunnel.h"
#include "RiDizIvo.h"
#include "session/session.h"
#include "proto/device_wire.h"

namespace rdz::testing {

// Builds a frame as it comes off the live channel: flag at byte 0, payload length at 4, time stamp
// at 8 and type at 12, then the payload. The length does not count the header.
inline Bytes AvFrame(uint32_t flag, const Bytes &payload, uint32_t stamp = 0, uint32_t type = 0) {
  Bytes f(wire::kAvHeaderSize + payload.size());
  wire::StoreU32(f.data(), flag);
  wire::StoreU32(f.data() + 4, static_cast<uint32_t>(payload.size()));
  wire::StoreU32(f.data() + 8, stamp);
  wire::StoreU32(f.data() + 12, type);
  // An empty vector may return a null data pointer, which must not be passed to memcpy.
  if (!payload.empty()) std::memcpy(f.data() + wire::kAvHeaderSize, payload.data(), payload.size());
  return f;
}
// Type 1 marks a video frame as a key frame; the tests use 0 for the others.
inline Bytes KeyFrame(const Bytes &payload, uint32_t stamp = 0) { return AvFrame(wire::kFlagVideo, payload, stamp, 1); }
// Each byte is 7 more than the last, modulo 256: Pattern(4, 1) is 1, 8, 15, 22. The values repeat
// only after 256 bytes, so shifted or swapped pieces show up in a comparison.
inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// One live read: a frame, or a negative result.
struct LiveItem {
  // When this is negative, ReadLive returns it and ignores the frame.
  int32_t result = 0;
  Bytes frame;
};
inline LiveItem Err(int32_t code) { return LiveItem{code, {}}; }
inline LiveItem Frm(Bytes frame) { return LiveItem{0, std::move(frame)}; }

class MediaDevice : public FakeDevice {
 public:
  explicit MediaDevice(int32_t platform) : FakeDevice(platform) {}

  // Live reads in order; then liveIdle after a short wait (stands for the time-out).
  void Script(std::vector<LiveItem> items) {
    std::lock_guard<std::mutex> lock(liveMu_);
    for (auto &i : items) live_.push_back(std::move(i));
  }
  std::atomic<int32_t> liveIdle{QVP2P_ERROR_SESSION};
  std::atomic<int32_t> connectCheck{0};
  std::atomic<int32_t> talkResult{0};
  std::atomic<bool> pushOutOfStep{false};  // channel 4 reads give -1023 until it is drained
  std::atomic<int> liveClears{0};
  std::atomic<int> pushClears{0};
  // The rules the tunnel answers instead of its platform's, when set before the login.
  const SessionRules *rules = nullptr;

  std::vector<Bytes> TalkFrames() {
    std::lock_guard<std::mutex> lock(liveMu_);
    return talk_;
  }

  int32_t ReadLive(uint8_t *buffer, uint32_t size) {
    LiveItem item;
    {
      std::unique_lock<std::mutex> lock(liveMu_);
      if (live_.empty()) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return liveIdle.load();
      }
      item = std::move(live_.front());
      live_.pop_front();
    }
    if (item.result < 0) return item.result;
    if (item.frame.size() > size) return QVP2P_ERROR_READ;
    std::memcpy(buffer, item.frame.data(), item.frame.size());
    return static_cast<int32_t>(item.frame.size());
  }
  // For each talk frame, how many requests the device had seen when it came.
  std::vector<size_t> TalkAfterRequests() {
    std::lock_guard<std::mutex> lock(liveMu_);
    return talkAfter_;
  }
  int32_t SendTalk(const uint8_t *data, uint32_t length) {
    const size_t requests = Requests().size();
    std::lock_guard<std::mutex> lock(liveMu_);
    talk_.emplace_back(data, data + length);
    talkAfter_.push_back(requests);
    return talkResult.load();
  }

 private:
  std::mutex liveMu_;
  std::deque<LiveItem> live_;
  std::vector<Bytes> talk_;
  std::vector<size_t> talkAfter_;
};

class MediaTunnel : public FakeTunnel {
 public:
  // The base takes a copy of d and m_ then takes d itself. Moving d into the base instead would
  // leave m_ null.
  explicit MediaTunnel(std::shared_ptr<MediaDevice> d) : FakeTunnel(d), m_(std::move(d)) {}

  int32_t DAZA_ConnectCheck(int32_t) override { return m_->connectCheck.load(); }
  const SessionRules &DAZA_Rules() override { return m_->rules != nullptr ? *m_->rules : FakeTunnel::DAZA_Rules(); }
  int32_t DAZA_ReadAVFrame(int32_t, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t) override {
    if (channel != wire::kChannelLive) return QVP2P_ERROR_PARAM;
    return m_->ReadLive(buffer, size);
  }
  int32_t DAZA_SendTalk(int32_t, const uint8_t *data, uint32_t length, uint32_t, uint32_t) override {
    return m_->SendTalk(data, length);
  }
  int32_t DAZA_RecvResponse(int32_t id, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs) override {
    if (channel == wire::kChannelPush && m_->pushOutOfStep.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return QVP2P_ERROR_HEAD;
    }
    return FakeTunnel::DAZA_RecvResponse(id, channel, buffer, size, timeoutMs);
  }
  int32_t DAZA_ClearBuffered(int32_t, int32_t channel) override {
    m_->Note("ClearBuffered");
    if (channel == wire::kChannelLive) ++m_->liveClears;
    if (channel == wire::kChannelPush) {
      ++m_->pushClears;
      m_->pushOutOfStep = false;
    }
    return 0;
  }

 private:
  std::shared_ptr<MediaDevice> m_;
};

// Hands out MediaTunnels over one device for the scope.
class MediaTunnelScope {
 public:
  explicit MediaTunnelScope(std::shared_ptr<MediaDevice> d) : d_(std::move(d)) {
    // The seam gets this object's address, so the scope has to stay in place for as long as
    // tunnels may be made.
    test_seams::SetTunnelFactory(&MediaTunnelScope::Make, this);
  }
  ~MediaTunnelScope() { test_seams::SetTunnelFactory(nullptr, nullptr); }

 private:
  // Every tunnel holds its own reference to the device and may therefore outlive the scope.
  static CP2PTun *Make(int32_t, void *user) { return new MediaTunnel(static_cast<MediaTunnelScope *>(user)->d_); }
  std::shared_ptr<MediaDevice> d_;
};

// What a host callback saw, thread-safe, with a wait for a condition.
template <typename T>
class Recorder {
 public:
  void Add(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(v));
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    cv_.notify_all();
  }
  std::vector<T> Items() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }
  // Waits until pred(items) holds; a generous bound keeps a broken test from hanging.
  bool WaitFor(const std::function<bool(const std::vector<T> &)> &pred) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns the predicate's last value, hence false after 20 seconds. The predicate runs with
    // mu_ held, so it must use the vector it is given; calling Items or Add from it would
    // deadlock.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(items_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// Waits (bounded) until a condition on shared state holds.
inline bool Eventually(const std::function<bool()> &pred) {
  // Counts real time with steady_clock, so changes to the system time do not move the limit.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace rdz::testing
