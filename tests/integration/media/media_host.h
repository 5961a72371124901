// The host side of the live-stream integration tests: a capture that the stream
// and event callbacks fill, devices with unique UIDs per session kind, and the
// login through QVP2P_Login / QVP2P_EncLogin.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RiDizIvo.h"
#include "session/session_handle.h"
#include "media/media_common.h"
#include "camera_sim.h"
#include "transport/p2p_tun.h"
#include "proto/device_wire.h"

namespace rdz::mediatest {

// A stream stop waits for the receive thread's read in progress; a short read
// time-out keeps the stops of these tests short.
class ShortLiveReads : public ::testing::Environment {
 public:
  void SetUp() override { test_seams::SetLiveReadTimeoutMs(1000); }
  void TearDown() override { test_seams::SetLiveReadTimeoutMs(0); }
};
inline ::testing::Environment *const kShortLiveReads = ::testing::AddGlobalTestEnvironment(new ShortLiveReads);

struct SessionKind {
  const char *name;
  sim::Network network;
  const char *prefix;
  uint32_t logins;
  bool encLogin;   // QVP2P_EncLogin(kind 1), else QVP2P_Login
  bool encrypted;  // the session ends up encrypted
};

inline void PrintTo(const SessionKind &k, std::ostream *os) { *os << k.name; }

inline const SessionKind kKinds[] = {
    {"ppcs_plain", sim::Network::kPpcs, "AAAA", sim::kLoginPlain, false, false},
    {"ppcs_encrypted", sim::Network::kPpcs, "TTTT", sim::kLoginOldGen, true, true},
    {"pppp_plain", sim::Network::kPppp, "XXXX", sim::kLoginPlain, false, false},
    {"pppp_encrypted", sim::Network::kPppp, "SSSS", sim::kLoginNewGen, false, true},
};

inline std::string UniqueUid(const char *prefix, const char *check = "BCDEF") {
  static int serial = 0;
  char uid[40];
  std::snprintf(uid, sizeof uid, "%s-%06d-%s", prefix, 810000 + ++serial, check);
  return uid;
}

// A device of a kind with a low-rate synthetic stream (640x360, A-law audio).
inline sim::DeviceConfig DeviceFor(const SessionKind &k) {
  sim::DeviceConfig d;
  d.uid = UniqueUid(k.prefix);
  d.network = k.network;
  d.logins = k.logins;
  d.password = "pw1234";
  d.streamInfo = sim::StreamInfo{4, 640, 360, 0};
  d.syntheticFps = 25;
  d.syntheticGop = 10;
  d.syntheticFrameBytes = 600;
  return d;
}

inline int32_t LoginTo(const SessionKind &k, const sim::DeviceConfig &d, QVP2P_HANDLE *h) {
  return k.encLogin ? QVP2P_EncLogin(h, d.uid.c_str(), d.user.c_str(), d.password.c_str(), 1)
                    : QVP2P_Login(h, d.uid.c_str(), d.user.c_str(), d.password.c_str());
}

struct VideoFrame {
  uint32_t timeStamp = 0;
  uint32_t type = 0;
  bool synthetic = false;  // a whole synthetic payload (checked on arrival)
  uint32_t number = 0;     // its frame number
  uint32_t length = 0;     // payload bytes
};

struct AudioFrame {
  uint32_t timeStamp = 0;
  uint32_t length = 0;        // delivered bytes
  uint32_t lengthField = 0;   // the header's payload length
  uint8_t subHeader[4] = {};
  bool syntheticOk = false;   // payload == SyntheticAudio(time stamp / 20)
};

// What the callbacks of one session saw. Frames are checked on arrival, so the
// buffers the library reuses are never kept.
class Capture {
 public:
  void Attach(QVP2P_HANDLE h) {
    QVP2P_SetStreamCallBack(h, &Capture::OnStream, this);
    QVP2P_SetEventCallBack(h, &Capture::OnEvent, this);
  }

  // Keep every video payload (for the H.264 file).
  bool keepPayloads = false;

  // Waits (bounded by limitMs of real time) until pred holds; true when it did.
  // pred runs without the capture's lock (it may call the getters below) and is
  // polled as well, for conditions that no callback announces.
  bool WaitFor(const std::function<bool()> &pred, uint32_t limitMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }
  size_t VideoCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return video_.size();
  }
  bool WaitVideo(size_t n, uint32_t limitMs) {
    return WaitFor([&] { return VideoCount() >= n; }, limitMs);
  }
  bool WaitEvent(int32_t e, uint32_t limitMs) {
    return WaitFor(
        [&] {
          const auto ev = Events();
          return std::find(ev.begin(), ev.end(), e) != ev.end();
        },
        limitMs);
  }

  std::vector<VideoFrame> Video() {
    std::lock_guard<std::mutex> lock(mu_);
    return video_;
  }
  std::vector<AudioFrame> Audio() {
    std::lock_guard<std::mutex> lock(mu_);
    return audio_;
  }
  std::vector<QVP2P_StreamHeader> Headers() {
    std::lock_guard<std::mutex> lock(mu_);
    return headers_;
  }
  std::vector<int32_t> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<uint32_t> OtherFlags() {
    std::lock_guard<std::mutex> lock(mu_);
    return otherFlags_;
  }
  std::vector<uint8_t> Payloads() {
    std::lock_guard<std::mutex> lock(mu_);
    return payloads_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    video_.clear();
    audio_.clear();
    headers_.clear();
    events_.clear();
    otherFlags_.clear();
    payloads_.clear();
  }

 private:
  static void QVP2P_CDECL OnStream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
    static_cast<Capture *>(user)->Stream(type, static_cast<const uint8_t *>(data), length);
  }
  static void QVP2P_CDECL OnEvent(QVP2P_HANDLE, int32_t event, void *user) {
    auto *c = static_cast<Capture *>(user);
    std::lock_guard<std::mutex> lock(c->mu_);
    c->events_.push_back(event);
    c->cv_.notify_all();
  }

  void Stream(int32_t type, const uint8_t *data, uint32_t length) {
    std::lock_guard<std::mutex> lock(mu_);
    if (type == QVP2P_DATA_DESCRIPTION) {
      QVP2P_StreamHeader h{};
      if (length == sizeof h) std::memcpy(&h, data, sizeof h);
      headers_.push_back(h);
    } else if (length < wire::kAvHeaderSize) {
      otherFlags_.push_back(0);
    } else {
      const uint32_t flag = wire::LoadU32(data);
      const uint32_t len = wire::LoadU32(data + 4);
      const uint32_t stamp = wire::LoadU32(data + 8);
      const uint32_t ftype = wire::LoadU32(data + 12);
      if (flag == wire::kFlagVideo) {
        VideoFrame f;
        f.timeStamp = stamp;
        f.type = ftype;
        f.length = length - wire::kAvHeaderSize;
        if (len != f.length) f.length = 0xFFFFFFFFu;  // delivered length disagrees with the header
        f.synthetic = sim::VerifySyntheticVideo(data + wire::kAvHeaderSize, length - wire::kAvHeaderSize, &f.number);
        if (keepPayloads) payloads_.insert(payloads_.end(), data + wire::kAvHeaderSize, data + length);
        video_.push_back(f);
      } else if (flag == wire::kFlagAudio) {
        AudioFrame a;
        a.timeStamp = stamp;
        a.length = length;
        a.lengthField = len;
        if (length >= 20) {
          std::memcpy(a.subHeader, data + 16, 4);
          const auto expected = sim::SyntheticAudio(stamp / 20, length - 20);
          a.syntheticOk = std::memcmp(expected.data(), data + 20, expected.size()) == 0;
        }
        audio_.push_back(a);
      } else {
        otherFlags_.push_back(flag);
      }
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<VideoFrame> video_;
  std::vector<AudioFrame> audio_;
  std::vector<QVP2P_StreamHeader> headers_;
  std::vector<int32_t> events_;
  std::vector<uint32_t> otherFlags_;
  std::vector<uint8_t> payloads_;
};

// Whether the events contain `want` in this order (others may come between).
inline bool InOrder(const std::vector<int32_t> &events, const std::vector<int32_t> &want) {
  size_t at = 0;
  for (int32_t e : events) {
    if (at < want.size() && e == want[at]) ++at;
  }
  return at == want.size();
}

// Every stream thread of the session is joined and its handle cleared.
inline bool NoStreamThreads(QVP2P_HANDLE h) {
  const SessionHandle *s = FromHandle(h);
  return s->hRecvThread == 0 && s->hReconnectThread == 0 && s->hStreamCtrlThread == 0 && s->hAlarmThread == 0;
}

}  // namespace rdz::mediatest
