// Stops against devices that misbehave, through the real P2P libraries: a device
// that stalls in the middle of a frame or a record, and the P2P libraries stopped
// (QVP2P_DeInit) under a session that streams, plays back, downloads and talks.
// A stop must come back in either case; the bounds here only guard against a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "session/session_handle.h"
#include "camera_sim.h"
#include "media/media_common.h"
#include "media_host.h"
#include "rdz/settings.h"
#include "sdcard/sdcard.h"
#include "sim_login_env.h"

namespace rdz {
namespace {

using mediatest::Capture;
using mediatest::SessionKind;
using Clock = std::chrono::steady_clock;

// The frame a stalled device cuts in half and after which it sends nothing.
constexpr uint32_t kStallFrame = 6;
// A read of the stalled frame would end by its time-out: 15 s live, 8 s download.
// A stop that ends the read itself is back far earlier than this.
constexpr int64_t kWellBeforeTimeoutMs = 5000;
// A hang guard, not a speed goal.
constexpr int64_t kReturnsAtAllMs = 10000;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string CardFolder() {
  static const std::string folder = ::testing::TempDir() + "rdz_teardown_" + std::to_string(std::random_device{}());
  return folder;
}

// Synthetic sample clips, no encoder needed; made once per run.
const sim::SdCard &Card() {
  static const sim::SdCard card = [] {
    sim::SampleOptions samples;
    samples.useEncoders = false;
    std::string error;
    EXPECT_EQ(sim::MakeSampleFolder(CardFolder(), samples, &error), 0) << error;
    sim::SdCardOptions o;
    o.folder = CardFolder();
    sim::SdCard c;
    EXPECT_EQ(c.Open(o, &error), 0) << error;
    return c;
  }();
  return card;
}

class CardCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(CardFolder(), ec);
  }
};
::testing::Environment *const kCardCleanup = ::testing::AddGlobalTestEnvironment(new CardCleanup);

sim::DeviceConfig DeviceWithCard(const SessionKind &k) {
  sim::DeviceConfig d = mediatest::DeviceFor(k);
  d.recordingsFolder = CardFolder();
  return d;
}

int32_t StartDownloadOf(QVP2P_HANDLE h, uint32_t id) {
  const sim::Recording *r = Card().Find(id);
  if (r == nullptr) return -1;
  const std::vector<uint8_t> request = sim::BuildDownloadRequest({id, r->start});
  return QVP2P_StartDownload(h, 0, request.data(), static_cast<uint32_t>(request.size()));
}

class StalledDevice : public ::testing::TestWithParam<SessionKind> {
 protected:
  void SetUp() override {
    // The built-in read time-outs: the stop must not wait for them.
    test_seams::SetLiveReadTimeoutMs(0);
    ASSERT_NE(Card().Find(3), nullptr);
  }
  void TearDown() override { test_seams::SetLiveReadTimeoutMs(1000); }
};

TEST_P(StalledDevice, StopStreamEndsAReadInTheMiddleOfAFrame) {
  sim::DeviceConfig dev = mediatest::DeviceFor(GetParam());
  dev.audio = false;
  dev.syntheticFrameBytes = 60000;  // the cut frame is many pieces long
  dev.streamFaults.cutFrameAt = kStallFrame;
  dev.streamFaults.silenceAfterFrames = kStallFrame;
  sim::Simulator sim;
  ASSERT_EQ(sim.Start({dev}), 0);
  QVP2P_HANDLE h = nullptr;
  ASSERT_EQ(mediatest::LoginTo(GetParam(), dev, &h), 0);
  ASSERT_EQ(QVP2P_SetReconnect(h, 0), 0);
  Capture cap;
  cap.Attach(h);
  ASSERT_EQ(QVP2P_StartStream(h, 1, 0), 0);
  // The frames before the cut one arrive whole; the cut one never does.
  ASSERT_TRUE(cap.WaitVideo(1, 20000));
  auto sentFrames = [&]() -> uint64_t {
    const sim::StreamStats st = sim.Streams(dev.uid);
    return st.sessions.empty() ? 0 : st.sessions.begin()->second.videoFrames;
  };
  ASSERT_TRUE(cap.WaitFor([&] { return sentFrames() >= kStallFrame; }, 20000));
  cap.WaitVideo(kStallFrame, 300);
  EXPECT_LT(cap.VideoCount(), kStallFrame);
  const auto t0 = Clock::now();
  EXPECT_EQ(QVP2P_StopStream(h), 0);
  EXPECT_LT(MsSince(t0), kWellBeforeTimeoutMs);
  EXPECT_TRUE(mediatest::NoStreamThreads(h));
  EXPECT_EQ(QVP2P_Logout(h), 0);
  sim.Stop();
}

TEST_P(StalledDevice, StopDownloadEndsAReadInTheMiddleOfARecord) {
  sim::DeviceConfig dev = DeviceWithCard(GetParam());
  dev.sdcard.download.chunkBytes = 60000;
  dev.sdcard.download.stallInRecord = 3;
  sim::Simulator sim;
  ASSERT_EQ(sim.Start({dev}), 0);
  QVP2P_HANDLE h = nullptr;
  ASSERT_EQ(mediatest::LoginTo(GetParam(), dev, &h), 0);
  std::atomic<int> records{0};
  auto onRecord = [](QVP2P_HANDLE, int32_t type, const void *, uint32_t, void *user) {
    if (type == 0) ++*static_cast<std::atomic<int> *>(user);
  };
  ASSERT_EQ(QVP2P_SetDownloadCallback(h, onRecord, &records), 0);
  ASSERT_EQ(StartDownloadOf(h, 3), 0);
  // The start record and one data record; the third is cut.
  Capture wait;
  ASSERT_TRUE(wait.WaitFor([&] { return records.load() >= 2; }, 20000));
  wait.WaitFor([&] { return records.load() >= 3; }, 300);
  EXPECT_EQ(records.load(), 2);
  const auto t0 = Clock::now();
  EXPECT_EQ(QVP2P_StopDownload(h), 0);
  EXPECT_LT(MsSince(t0), kWellBeforeTimeoutMs);
  EXPECT_EQ(FromHandle(h)->hDownloadThread, 0u);
  EXPECT_EQ(QVP2P_Logout(h), 0);
  sim.Stop();
}

INSTANTIATE_TEST_SUITE_P(Kinds, StalledDevice, ::testing::Values(mediatest::kKinds[0], mediatest::kKinds[2]),
                         [](const ::testing::TestParamInfo<SessionKind> &i) { return std::string(i.param.name); });

// The P2P libraries stopped under a busy session: every stop afterwards returns
// (their loops end on the stopped library instead of asking it again for good),
// and the session can still be logged out. The libraries are started again
// afterwards, for the other tests of this program and the environment's end.
TEST(LibrariesStoppedUnderASession, EveryStopReturns) {
  test_seams::SetLiveReadTimeoutMs(0);
  for (const SessionKind &kind : {mediatest::kKinds[0], mediatest::kKinds[2]}) {
    SCOPED_TRACE(kind.name);
    ASSERT_NE(Card().Find(3), nullptr);
    sim::DeviceConfig dev = DeviceWithCard(kind);
    dev.sdcard.download.bytesPerSecond = 20000;  // still downloading when the libraries stop
    sim::Simulator sim;
    ASSERT_EQ(sim.Start({dev}), 0);
    QVP2P_HANDLE h = nullptr;
    ASSERT_EQ(mediatest::LoginTo(kind, dev, &h), 0);
    ASSERT_EQ(QVP2P_SetReconnect(h, 1000), 0);
    Capture cap;
    cap.Attach(h);
    ASSERT_EQ(QVP2P_StartStream(h, 1, 0), 0);
    ASSERT_TRUE(cap.WaitVideo(2, 20000));
    ASSERT_EQ(QVP2P_StartVoice(h, 0), 0);
    ASSERT_EQ(QVP2P_StartRPlay(h), 0);
    const std::vector<uint8_t> control = sim::BuildControlRecord({1, 1, Card().Find(1)->start, 0});
    EXPECT_EQ(QVP2P_PBControl(h, 0, control.data(), static_cast<uint32_t>(control.size())), 0);
    ASSERT_EQ(StartDownloadOf(h, 3), 0);

    EXPECT_EQ(QVP2P_DeInit(), 0);
    const uint8_t audio[320] = {};
    QVP2P_SendVoiceData(h, audio, sizeof(audio), 0, 0);
    struct Stop {
      const char *name;
      int32_t(QVP2P_STDCALL *call)(QVP2P_HANDLE);
    };
    const Stop stops[] = {{"StopStream", QVP2P_StopStream}, {"StopVoice", QVP2P_StopVoice},
                          {"StopRPlay", QVP2P_StopRPlay}, {"StopDownload", QVP2P_StopDownload}};
    for (const Stop &s : stops) {
      const auto t0 = Clock::now();
      s.call(h);
      EXPECT_LT(MsSince(t0), kReturnsAtAllMs) << s.name;
    }
    EXPECT_TRUE(mediatest::NoStreamThreads(h));
    const auto t0 = Clock::now();
    QVP2P_Logout(h);  // -1005: the session cannot be closed any more; released all the same
    EXPECT_LT(MsSince(t0), kReturnsAtAllMs) << "Logout";
    sim.Stop();
    ASSERT_EQ(QVP2P_Init(QVP2P_INTERFACE_VERSION, settings::kPpcsHostDefaultText), 0);
  }
  test_seams::SetLiveReadTimeoutMs(1000);
}

}  // namespace
}  // namespace rdz
