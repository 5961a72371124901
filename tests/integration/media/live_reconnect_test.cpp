// The reconnect supervisor against real breaks, with its pauses shortened and the
// clock moved for the silence window and the relay hour: a device program killed
// mid-stream and started again, a device that goes silent, a relayed stream at its
// hour, and a stop while a reconnect is pending or failing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "session/session_handle.h"
#include "base/os.h"
#include "base/process.h"
#include "camera_sim.h"
#include "media/media_common.h"
#include "media_host.h"
#include "sim_login_env.h"

namespace rdz {
namespace {

using mediatest::Capture;
using mediatest::InOrder;
using mediatest::SessionKind;

constexpr uint32_t kWaitMs = 20000;  // bound of every wait
constexpr int32_t kIntervalMs = 2000;  // two pending passes: events 3 and 0, then the restart

const SessionKind kPpcs = mediatest::kKinds[0];
const SessionKind kPppp = mediatest::kKinds[2];
const SessionKind kTwoKinds[] = {kPpcs, kPppp};

// The frames from `from` on are a new stream: key frame first, numbered from 0.
void ExpectFreshStream(const std::vector<mediatest::VideoFrame> &video, size_t from) {
  ASSERT_LT(from, video.size());
  EXPECT_EQ(video[from].type, wire::kFrameTypeKey);
  for (size_t i = from; i < video.size(); ++i) {
    ASSERT_TRUE(video[i].synthetic) << i;
    ASSERT_EQ(video[i].number, i - from) << i;
  }
}

class Reconnect : public ::testing::TestWithParam<SessionKind> {
 protected:
  void SetUp() override { test_seams::SetMediaPauseScale(50); }
  void TearDown() override {
    if (h_ != nullptr) {
      EXPECT_EQ(QVP2P_StopStream(h_), 0);
      EXPECT_TRUE(mediatest::NoStreamThreads(h_));
      EXPECT_EQ(QVP2P_Logout(h_), 0);
    }
    sim_.Stop();
    test_seams::SetMediaPauseScale(1000);
    test_seams::ResetClock();
  }

  sim::DeviceConfig Device() {
    sim::DeviceConfig d = mediatest::DeviceFor(GetParam());
    d.syntheticFps = 25;
    d.syntheticGop = 5;
    d.syntheticFrameBytes = 500;
    return d;
  }

  void Open(const sim::DeviceConfig &d, int32_t intervalMs) {
    dev_ = d;
    ASSERT_EQ(sim_.Start({dev_}), 0);
    ASSERT_EQ(mediatest::LoginTo(GetParam(), dev_, &h_), 0);
    cap_.Attach(h_);
    ASSERT_EQ(QVP2P_SetReconnect(h_, intervalMs), 0);
  }

  SessionHandle *S() { return FromHandle(h_); }

  sim::DeviceConfig dev_;
  sim::Simulator sim_;
  Capture cap_;  // outlives the logout, which reports event 4
  QVP2P_HANDLE h_ = nullptr;
};

// ---- (b) a device that stops sending while its session stays -------------------

using Silence = Reconnect;

TEST_P(Silence, IsFoundInsideTheWindowAndTheStreamRestarted) {
  sim::DeviceConfig d = Device();
  d.streamFaults.silenceAfterFrames = 10;
  ASSERT_NO_FATAL_FAILURE(Open(d, kIntervalMs));
  ASSERT_EQ(QVP2P_StartStream(h_, 1, 0), 0);
  ASSERT_TRUE(cap_.WaitVideo(10, kWaitMs));
  const bool pppp = GetParam().network == sim::Network::kPppp;
  EXPECT_EQ(cap_.Events(), std::vector<int32_t>{QVP2P_EVENT_STREAM_STARTED});

  // 31 s without a frame: inside the 30-60 s window.
  test_seams::AdvanceClock(31000);
  const int32_t found = pppp ? QVP2P_EVENT_RECONNECT_BEGIN : QVP2P_EVENT_LOGOUT;
  ASSERT_TRUE(cap_.WaitFor([&] { return InOrder(cap_.Events(), {1, found}); }, kWaitMs));
  // The restart joins the receive thread, which waits in a read of the silent
  // channel; once the stop is under way, moving the clock past the read's
  // time-out ends that read.
  ASSERT_TRUE(cap_.WaitFor([&] { return S()->s32StreamRun.load() == 2; }, kWaitMs));
  test_seams::AdvanceClock(16000);
  ASSERT_TRUE(cap_.WaitFor([&] { return InOrder(cap_.Events(), {1, found, 1}); }, kWaitMs));
  // The new stream sends its ten frames too.
  ASSERT_TRUE(cap_.WaitVideo(20, kWaitMs));
  ExpectFreshStream(cap_.Video(), 10);
  // Silence is restarted at once, without the pending passes (no event 0), and
  // PPPP logs the device session in again.
  const auto events = cap_.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), QVP2P_EVENT_RECONNECT_PENDING), 0);
  EXPECT_EQ(sim_.Streams(dev_.uid).startRequests, 2u);
  EXPECT_EQ(sim_.Logins(dev_.uid).size(), pppp ? 2u : 1u);
  // Frames again, so that the stop does not wait out a silent read.
  ASSERT_EQ(sim_.SetStreamFaults(dev_.uid, {}), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Silence, ::testing::ValuesIn(kTwoKinds),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- (c) a relayed stream is ended after an hour and brought back ---------------

using RelayHour = Reconnect;

TEST_P(RelayHour, EndsTheStreamAndTheSupervisorRestartsIt) {
  sim::DeviceConfig d = Device();
  d.relayOnly = true;
  ASSERT_NO_FATAL_FAILURE(Open(d, kIntervalMs));
  ASSERT_EQ(S()->s32NetType, kNetTypeRelay);
  ASSERT_EQ(QVP2P_StartStream(h_, 1, 0), 0);
  ASSERT_TRUE(cap_.WaitVideo(5, kWaitMs));
  EXPECT_EQ(S()->s32NeedReconnect.load(), 0);

  test_seams::AdvanceClock(3601 * 1000);
  ASSERT_TRUE(cap_.WaitFor([&] { return InOrder(cap_.Events(), {1, 3, 0, 1}); }, kWaitMs));
  // Through the relay again, a new stream from its key frame.
  EXPECT_EQ(S()->s32NetType, kNetTypeRelay);
  // The new stream begins at its frame 0. Frames the device sent before the stop
  // of the old one reached it may still come first, on a slow (sanitized) build.
  size_t restartAt = 0;
  ASSERT_TRUE(cap_.WaitFor(
      [&] {
        const auto v = cap_.Video();
        for (size_t i = v.size(); i-- > 1;) {
          if (v[i].number == 0) {
            restartAt = i;
            return true;
          }
        }
        return false;
      },
      kWaitMs));
  ASSERT_TRUE(cap_.WaitVideo(restartAt + 5, kWaitMs));
  ExpectFreshStream(cap_.Video(), restartAt);
  EXPECT_EQ(sim_.Streams(dev_.uid).startRequests, 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RelayHour, ::testing::ValuesIn(kTwoKinds),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- (d) the host's stop while a reconnect is pending or failing ------------------

struct StopCase {
  const char *name;
  SessionKind kind;
  bool deviceGone;     // the device is stopped: every restart fails (event 2)
  int32_t intervalMs;  // long: the reconnect stays pending
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

const StopCase kStopCases[] = {
    {"ppcs_pending", kPpcs, false, 60000},
    {"pppp_pending", kPppp, false, 60000},
    {"ppcs_failing", kPpcs, true, 1000},
    {"pppp_failing", kPppp, true, 1000},
};

class StopDuringReconnect : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override { test_seams::SetMediaPauseScale(50); }
  void TearDown() override {
    if (h_ != nullptr) {
      EXPECT_EQ(QVP2P_Logout(h_), 0);
    }
    sim_.Stop();
    test_seams::SetMediaPauseScale(1000);
  }
  sim::Simulator sim_;
  Capture cap_;
  QVP2P_HANDLE h_ = nullptr;
};

TEST_P(StopDuringReconnect, ReturnsAndLeavesNoThread) {
  const StopCase &c = GetParam();
  sim::DeviceConfig dev = mediatest::DeviceFor(c.kind);
  ASSERT_EQ(sim_.Start({dev}), 0);
  ASSERT_EQ(mediatest::LoginTo(c.kind, dev, &h_), 0);
  cap_.Attach(h_);
  ASSERT_EQ(QVP2P_SetReconnect(h_, c.intervalMs), 0);
  ASSERT_EQ(QVP2P_SetConnectTimeout(h_, 1000), 0);
  ASSERT_EQ(QVP2P_StartStream(h_, 1, 0), 0);
  ASSERT_TRUE(cap_.WaitVideo(3, kWaitMs));

  if (c.deviceGone) {
    sim_.Stop();
    ASSERT_TRUE(cap_.WaitEvent(QVP2P_EVENT_STREAM_FAILED, kWaitMs));
  } else {
    ASSERT_EQ(sim_.CloseSessions(dev.uid), 1);
    ASSERT_TRUE(cap_.WaitFor([&] { return InOrder(cap_.Events(), {1, 3, 0}); }, kWaitMs));
  }
  EXPECT_EQ(QVP2P_StopStream(h_), 0);
  EXPECT_TRUE(mediatest::NoStreamThreads(h_));
  EXPECT_EQ(FromHandle(h_)->s32ReconnectRun.load(), 0);
  if (!c.deviceGone) {
    // Stopped before the interval was up: no restart was tried.
    EXPECT_EQ(sim_.Streams(dev.uid).startRequests, 1u);
    const auto events = cap_.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), QVP2P_EVENT_STREAM_STARTED), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopDuringReconnect, ::testing::ValuesIn(kStopCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- (a) the device program killed mid-stream and started again ----------------

class KilledDevice : public ::testing::TestWithParam<SessionKind> {
 protected:
  void SetUp() override {
    test_seams::SetMediaPauseScale(50);
    uid_ = mediatest::UniqueUid(GetParam().prefix, "KILLD");
    file_ = ::testing::TempDir() + "rdz_live_killed_" + std::to_string(CurrentProcessId()) + "_" + GetParam().name + ".json";
    std::ofstream f(file_);
    f << R"({"devices": [{"uid": ")" << uid_ << R"(", "network": ")"
      << (GetParam().network == sim::Network::kPpcs ? "ppcs" : "pppp")
      << R"(", "logins": ["plain"], "password": "pw1234",
         "stream": {"source": "synthetic", "fps": 25, "gop": 5, "frame_bytes": 500}}]})";
  }
  void TearDown() override {
    if (h_ != nullptr) {
      EXPECT_EQ(QVP2P_StopStream(h_), 0);
      EXPECT_TRUE(mediatest::NoStreamThreads(h_));
      EXPECT_EQ(QVP2P_Logout(h_), 0);
    }
    if (device_.started()) device_.CloseInput();
    device_.Wait(10000);
    std::remove(file_.c_str());
    test_seams::SetMediaPauseScale(1000);
  }

  // Starts the device program and waits until its device listens.
  void StartDevice() {
    device_ = proc::ChildProcess();
    proc::ProcessOptions o;
    o.argv = {RDZ_CAMERA_SIM_PATH, "--devices", file_};
    o.stdinFrom = proc::Input::kPipe;
    o.stdoutTo = proc::Output::kPipe;
    std::string error;
    ASSERT_TRUE(device_.Start(o, &error)) << error;
    std::string line;
    ASSERT_EQ(device_.ReadLine(&line, 10000), proc::LineResult::kLine);
    ASSERT_NE(line.find("listening"), std::string::npos) << line;
    ASSERT_NE(line.find(uid_), std::string::npos) << line;
  }

  std::string uid_, file_;
  proc::ChildProcess device_;
  Capture cap_;
  QVP2P_HANDLE h_ = nullptr;
};

TEST_P(KilledDevice, ComesBackWithEventsThreeZeroOne) {
  ASSERT_NO_FATAL_FAILURE(StartDevice());
  const int32_t login = QVP2P_Login(&h_, uid_.c_str(), "admin", "pw1234");
  ASSERT_EQ(login, 0);
  cap_.Attach(h_);
  ASSERT_EQ(QVP2P_SetReconnect(h_, kIntervalMs), 0);
  ASSERT_EQ(QVP2P_StartStream(h_, 1, 0), 0);
  ASSERT_TRUE(cap_.WaitVideo(5, kWaitMs));

  ASSERT_TRUE(device_.Kill());
  ASSERT_TRUE(device_.Wait(10000).exited);
  ASSERT_TRUE(cap_.WaitEvent(QVP2P_EVENT_RECONNECT_BEGIN, kWaitMs));
  // The receive thread has given up: what came so far is the old stream.
  const size_t before = cap_.VideoCount();
  ASSERT_NO_FATAL_FAILURE(StartDevice());

  ASSERT_TRUE(cap_.WaitFor([&] { return InOrder(cap_.Events(), {1, 3, 0, 1}); }, kWaitMs)) << [&] {
    std::string s;
    for (int32_t e : cap_.Events()) s += std::to_string(e) + " ";
    return s;
  }();
  ASSERT_TRUE(cap_.WaitVideo(before + 5, kWaitMs));
  ExpectFreshStream(cap_.Video(), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KilledDevice, ::testing::ValuesIn(kTwoKinds),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rdz
