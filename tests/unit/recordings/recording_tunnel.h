// The session fake with scripted playback (3) and download (5) channels, a
// scripted connection check, and recorders for the host's callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_tunnel.h"
#include "RiDizIvo.h"
#include "media/recordings.h"
#include "session/session.h"
#include "proto/device_wire.h"

namespace rdz::testing {

// Polls a condition that another thread makes true; false after 20 s.
template <typename Pred>
bool WaitUntil(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One read of a frame channel: a negative code, or bytes that the tunnel hands
// back with `length` as its result (-1: the number of bytes).
struct ChannelRead {
  int32_t code = 0;
  Bytes bytes;
  // Changes the reported result alone: the number of bytes copied still follows `bytes` and the
  // buffer size.
  int32_t length = -1;
  uint32_t holdMs = 0;  // the read takes this long once it has its bytes (a record in progress)
};

inline ChannelRead Err(int32_t code) {
  return ChannelRead{code, {}, -1};
}

// The header is given the length of the body alone, not of the whole frame: a 10-byte body makes a
// frame of wire::kAvHeaderSize + 10 bytes whose header says 10.
inline Bytes AvFrame(uint32_t flag, const Bytes &body, uint32_t stamp = 0, uint32_t type = 0) {
  Bytes f(wire::kAvHeaderSize + body.size());
  wire::StoreAvHeader(f.data(), flag, static_cast<uint32_t>(body.size()), stamp, type);
  if (!body.empty()) std::memcpy(f.data() + wire::kAvHeaderSize, body.data(), body.size());
  return f;
}

inline Bytes Record(uint32_t kind, const Bytes &body) {
  Bytes f(wire::kDownloadHeaderSize + body.size());
  wire::StoreDownloadHeader(f.data(), static_cast<uint32_t>(body.size()), kind);
  if (!body.empty()) std::memcpy(f.data() + wire::kDownloadHeaderSize, body.data(), body.size());
  return f;
}

// Byte i is seed + 13 * i modulo 256: Fill(3, 250) gives 250, 7, 20. Blocks with different seeds
// differ at every index, so mixed-up blocks show in a comparison.
inline Bytes Fill(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// Scripted frame channels, shared by every tunnel object of a test.
class FrameChannels {
 public:
  void Push(int32_t channel, ChannelRead read) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queues_[channel].push_back(std::move(read));
    }
    cv_.notify_all();
  }
  void Push(int32_t channel, const Bytes &frame) { Push(channel, ChannelRead{0, frame, -1}); }

  // The reader's time-outs are cut short: a silent channel gives -1008 after 5 ms.
  int32_t Read(int32_t channel, uint8_t *buffer, uint32_t size) {
    std::unique_lock<std::mutex> lock(mu_);
    ++reads_[channel];
    // Set under the lock and cleared before the entry is popped. WaitDrained can therefore not see
    // an empty queue with this flag still up while an entry is being handled; the flag comes back
    // only when the reader calls again.
    waiting_[channel] = true;
    cv_.notify_all();
    // A wake-up for another channel does not end the wait: the predicate looks at this channel's
    // queue, and the result is its value.
    bool got = cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queues_[channel].empty(); });
    waiting_[channel] = false;
    if (!got) return QVP2P_ERROR_TIMEOUT;
    ChannelRead r = std::move(queues_[channel].front());
    queues_[channel].pop_front();
    if (r.holdMs > 0) {
      holding_[channel] = true;
      cv_.notify_all();
      // The sleep runs without the lock, so Push, Holding and reads of other channels go on
      // meanwhile. The entry is already off the queue, so it is delivered once.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(r.holdMs));
      lock.lock();
      holding_[channel] = false;
    }
    if (r.code < 0) return r.code;
    // The copy is cut at the buffer size but the result is not: 10 scripted bytes read into a
    // 4-byte buffer copy 4 and return 10.
    std::memcpy(buffer, r.bytes.data(), std::min<size_t>(r.bytes.size(), size));
    return r.length >= 0 ? r.length : static_cast<int32_t>(r.bytes.size());
  }

  // Waits until every scripted read of the channel was taken and the reader is
  // waiting for the next one, so that the last was handled in full.
  bool WaitDrained(int32_t channel) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return queues_[channel].empty() && waiting_[channel]; });
  }
  // True while a held read of the channel is in progress.
  bool Holding(int32_t channel) {
    std::lock_guard<std::mutex> lock(mu_);
    return holding_[channel];
  }
  int Reads(int32_t channel) {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_[channel];
  }

  // Each scripted result is used once and 0 follows: after ScriptConnectCheck({-3}) the first call
  // gives -3, the second 0.
  int32_t ConnectCheck() {
    std::lock_guard<std::mutex> lock(mu_);
    if (connectChecks_.empty()) return 0;
    int32_t r = connectChecks_.front();
    connectChecks_.pop_front();
    return r;
  }
  void ScriptConnectCheck(std::initializer_list<int32_t> results) {
    std::lock_guard<std::mutex> lock(mu_);
    connectChecks_.insert(connectChecks_.end(), results);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int32_t, std::deque<ChannelRead>> queues_;
  std::map<int32_t, int> reads_;
  std::map<int32_t, bool> waiting_;
  std::map<int32_t, bool> holding_;
  std::deque<int32_t> connectChecks_;
};

class RecordingTunnel : public FakeTunnel {
 public:
  RecordingTunnel(std::shared_ptr<FakeDevice> d, std::shared_ptr<FrameChannels> c)
      : FakeTunnel(d), d_(std::move(d)), c_(std::move(c)) {}
  int32_t DAZA_ConnectCheck(int32_t) override {
    d_->Note("ConnectCheck");
    return c_->ConnectCheck();
  }
  int32_t DAZA_ReadPlaybackFrame(int32_t id, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t) override {
    // Rejected before the queue is touched, so a call with a negative id uses up no scripted read.
    if (id < 0) return QVP2P_ERROR_SESSION;
    return c_->Read(channel, buffer, size);
  }
  int32_t DAZA_ReadDownloadFrame(int32_t id, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t) override {
    if (id < 0) return QVP2P_ERROR_SESSION;
    return c_->Read(channel, buffer, size);
  }
  // Channel 5 is noted as "ClearResidual5". The second note appears when a held read of that
  // channel is in progress, which lets a test detect that the two overlap.
  int32_t DAZA_ClearResidual(int32_t, int32_t channel) override {
    d_->Note("ClearResidual" + std::to_string(channel));
    if (c_->Holding(channel)) d_->Note("ClearDuringRead");
    return 0;
  }

 private:
  std::shared_ptr<FakeDevice> d_;
  std::shared_ptr<FrameChannels> c_;
};

// Makes the code under test build RecordingTunnel objects for as long as the scope lives. The
// factory keeps a raw pointer to this object, so it has to stay at its address until the
// destructor removes the factory.
class RecordingTunnelScope {
 public:
  RecordingTunnelScope(std::shared_ptr<FakeDevice> d, std::shared_ptr<FrameChannels> c)
      : d_(std::move(d)), c_(std::move(c)) {
    test_seams::SetTunnelFactory(&RecordingTunnelScope::Make, this);
  }
  ~RecordingTunnelScope() { test_seams::SetTunnelFactory(nullptr, nullptr); }

 private:
  // The caller receives a raw pointer from new and owns it. Each tunnel holds its own shares of
  // the device and channels, so it can outlive the scope.
  static CP2PTun *Make(int32_t, void *user) {
    auto *self = static_cast<RecordingTunnelScope *>(user);
    return new RecordingTunnel(self->d_, self->c_);
  }
  std::shared_ptr<FakeDevice> d_;
  std::shared_ptr<FrameChannels> c_;
};

// What the host's stream-type and event callbacks received.
struct Delivery {
  int32_t type;
  // Tells a null pointer from an empty buffer, as `data` is empty in both cases.
  bool null;
  Bytes data;
  void *user;
};

class CallbackLog {
 public:
  // Registered with a log as `user`. The bytes are copied here, so tests can inspect them after
  // the callback's buffer is gone.
  static void Stream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
    auto *self = static_cast<CallbackLog *>(user);
    std::lock_guard<std::mutex> lock(self->mu_);
    const auto *p = static_cast<const uint8_t *>(data);
    self->deliveries_.push_back(Delivery{type, data == nullptr, p ? Bytes(p, p + length) : Bytes(), user});
    self->cv_.notify_all();
  }
  static void Event(QVP2P_HANDLE, int32_t code, void *user) {
    auto *self = static_cast<CallbackLog *>(user);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->events_.push_back(code);
    self->cv_.notify_all();
  }
  // Wait until n deliveries (of any type) or n events arrived; false after 20 s.
  bool WaitDeliveries(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return deliveries_.size() >= n; });
  }
  bool WaitEvents(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= n; });
  }
  std::vector<Delivery> Deliveries() {
    std::lock_guard<std::mutex> lock(mu_);
    return deliveries_;
  }
  std::vector<int32_t> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Type-0 deliveries only.
  std::vector<Delivery> Frames() {
    std::vector<Delivery> out;
    // Deliveries() takes the lock itself; mu_ is not recursive, so it must not be held here.
    for (auto &d : Deliveries()) {
      if (d.type == 0) out.push_back(d);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
  std::vector<int32_t> events_;
};

}  // namespace rdz::testing

namespace rdz::testing {

// A logged-in session over the recording tunnel.
class RecordingRig {
 public:
  explicit RecordingRig(bool encrypted) {
    test_seams::SetCommandTimeoutScale(50);
    // Mode and login replies have to be in place before QVP2P_Login runs. The replies are cleared
    // afterwards, so a test starts with only what it scripts.
    dev->encryptedGen0 = encrypted;
    dev->replies[0x4117] = {Reply{Bytes(376, 0)}};
    dev->replies[0xF001] = {Reply{}};
    loggedIn = QVP2P_Login(&handle, "AAAA-000001-ABCDE", "admin", "secret") == 0;
    dev->replies.clear();
    // Marks the end of the login's own requests: with 2 of them, Sent() starts at index 2.
    base = dev->Requests().size();
    if (loggedIn) {
      // Playback and download use the same two static functions; the user pointer picks the log,
      // so their records stay apart.
      QVP2P_SetRemoteStreamCallBack(handle, &CallbackLog::Stream, &play);
      QVP2P_SetRemoteEventCallBack(handle, &CallbackLog::Event, &playEvents);
      QVP2P_SetDownloadCallback(handle, &CallbackLog::Stream, &down);
      QVP2P_SetDownloadEventCallback(handle, &CallbackLog::Event, &downEvents);
    }
  }
  ~RecordingRig() {
    // Done in the destructor body, while the logs, channels and tunnel factory still exist;
    // members are destroyed after it.
    if (loggedIn) QVP2P_Logout(handle);
    test_seams::SetCommandTimeoutScale(1000);
    test_seams::SetRecordingBufferFailure(false);
  }
  RecordingRig(const RecordingRig &) = delete;
  RecordingRig &operator=(const RecordingRig &) = delete;

  SessionHandle *S() const { return FromHandle(handle); }

  // Requests since login, bodies as the device reads them.
  std::vector<Request> Sent() const {
    auto all = dev->Requests();
    std::vector<Request> out(all.begin() + static_cast<long>(base), all.end());
    for (auto &r : out) {
      if (r.header[wire::kCmdOffEncrypt] == wire::kEncryptMarker) r.body = dev->Decrypt(r.body);
    }
    return out;
  }
  std::vector<uint32_t> Commands() const {
    std::vector<uint32_t> out;
    for (const auto &r : Sent())
      out.push_back(r.command);
    return out;
  }

  // Declaration order matters: scope is built from dev and channels, and all of them exist before
  // the constructor body logs in.
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  std::shared_ptr<FrameChannels> channels = std::make_shared<FrameChannels>();
  RecordingTunnelScope scope{dev, channels};
  CallbackLog play, playEvents, down, downEvents;
  QVP2P_HANDLE handle = nullptr;
  bool loggedIn = false;
  size_t base = 0;
};

}  // namespace rdz::testing
