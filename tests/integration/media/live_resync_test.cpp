// Bad bytes from the simulator inside a flood of small live frames, through the
// real P2P libraries: on PPCS the receive loop clears only the garbage and every
// frame the device sent around it arrives, in order; on PPPP the loop gives up,
// and the reconnect supervisor's restarted stream delivers again. The command
// channel answers the next command after a reply whose length is impossible.
// Times are printed (time to the next frame, and the frame interval beside it),
// never asserted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "session/session_handle.h"
#include "camera_sim.h"
#include "media_host.h"
#include "sim_login_env.h"

namespace rdz {
namespace {

using Clock = std::chrono::steady_clock;
using mediatest::kKinds;

constexpr uint32_t kWaitMs = 20000;  // bound of every wait
constexpr uint32_t kFps = 100;       // a frame every 10 ms
constexpr int32_t kReconnectMs = 1000;

enum class Bad { kGarbage, kLyingLength };

struct Case {
  const char *name;
  int kind;  // index into kKinds
  Bad bad;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {"ppcs_garbage", 0, Bad::kGarbage},
    {"ppcs_lying_length", 0, Bad::kLyingLength},
    {"pppp_garbage", 2, Bad::kGarbage},
    {"pppp_lying_length", 2, Bad::kLyingLength},
};

std::vector<uint8_t> BadBytes(Bad bad) {
  std::vector<uint8_t> out;
  if (bad == Bad::kGarbage) {
    std::mt19937 rng(5000);
    out.resize(5000);
    for (auto &b : out) b = static_cast<uint8_t>(rng());
  } else {
    out.resize(wire::kAvHeaderSize);
    wire::StoreAvHeader(out.data(), wire::kFlagVideo, 0x7FFFFFFFu, 0, 0);
  }
  return out;
}

class LiveResync : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    if (h_ != nullptr) {
      EXPECT_EQ(QVP2P_StopStream(h_), 0);
      EXPECT_EQ(QVP2P_Logout(h_), 0);
    }
    sim_.Stop();
  }
  sim::Simulator sim_;
  sim::DeviceConfig dev_;
  mediatest::Capture cap_;
  QVP2P_HANDLE h_ = nullptr;
};

TEST_P(LiveResync, TheStreamGoesOnAfterBadBytesInAFlood) {
  const Case &c = GetParam();
  const auto &kind = kKinds[c.kind];
  const bool pppp = kind.network == sim::Network::kPppp;
  dev_ = mediatest::DeviceFor(kind);
  dev_.syntheticFps = kFps;
  dev_.syntheticGop = 5;
  dev_.syntheticFrameBytes = 300;
  ASSERT_EQ(sim_.Start({dev_}), 0);
  ASSERT_EQ(mediatest::LoginTo(kind, dev_, &h_), 0);
  cap_.Attach(h_);
  ASSERT_EQ(QVP2P_SetReconnect(h_, kReconnectMs), 0);
  ASSERT_EQ(QVP2P_StartStream(h_, 1, 0), 0);
  ASSERT_TRUE(cap_.WaitVideo(20, kWaitMs));

  const size_t before = cap_.VideoCount();
  const auto injected = Clock::now();
  ASSERT_EQ(sim_.WriteRaw(dev_.uid, wire::kChannelLive, BadBytes(c.bad)), 0);
  // Hang guard: the wait is bounded; the time is only reported.
  ASSERT_TRUE(cap_.WaitFor([&] { return cap_.VideoCount() > before + 1; }, kWaitMs)) << "no frame after the bad bytes";
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - injected).count();
  std::printf("[ resync ] %s: the next frames %.1f ms after the bad bytes (frame interval %u ms)\n", c.name, ms,
              1000 / kFps);
  ASSERT_TRUE(cap_.WaitVideo(before + 100, kWaitMs));

  const std::vector<mediatest::VideoFrame> video = cap_.Video();
  for (const auto &v : video) EXPECT_TRUE(v.synthetic);
  EXPECT_TRUE(cap_.OtherFlags().empty());
  const SessionHandle *s = FromHandle(h_);
  if (!pppp) {
    // No frame lost: the numbers run on without a gap across the bad bytes.
    for (size_t i = 1; i < video.size(); ++i) {
      ASSERT_EQ(video[i].number, video[i - 1].number + 1) << "frame " << i << " of " << video.size();
    }
    EXPECT_EQ(s->s32NeedReconnect.load(), 0);
  } else {
    // The restarted stream begins with a key frame and counts again from there.
    size_t restart = 0;
    for (size_t i = before; i < video.size() && restart == 0; ++i) {
      if (video[i].number < video[i - 1].number) restart = i;
    }
    ASSERT_NE(restart, 0u) << "the stream was not restarted";
    for (size_t i = restart + 1; i < video.size(); ++i) EXPECT_EQ(video[i].number, video[i - 1].number + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveResync, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Sound input is never misread: a flood of back-to-back frames of many sizes, with
// audio, is read as the frames it is on both networks, with no reconnect.
class SoundFlood : public ::testing::TestWithParam<int> {};

TEST_P(SoundFlood, BackToBackFramesOfAnySizeAreReadAsTheyAre) {
  const auto &kind = kKinds[GetParam()];
  for (uint32_t bytes : {16u, 17u, 100u, 1500u, 70000u}) {
    SCOPED_TRACE("frames of " + std::to_string(bytes) + " bytes");
    sim::Simulator sim;
    sim::DeviceConfig dev = mediatest::DeviceFor(kind);
    dev.syntheticFps = bytes > 10000 ? 200 : 1000;
    dev.syntheticGop = 3;
    dev.syntheticFrameBytes = bytes;
    ASSERT_EQ(sim.Start({dev}), 0);
    QVP2P_HANDLE h = nullptr;
    ASSERT_EQ(mediatest::LoginTo(kind, dev, &h), 0);
    mediatest::Capture cap;
    cap.Attach(h);
    ASSERT_EQ(QVP2P_SetReconnect(h, 0), 0);  // a give-up stays visible
    ASSERT_EQ(QVP2P_StartStream(h, 1, 0), 0);
    const bool enough = cap.WaitVideo(bytes > 10000 ? 200 : 600, kWaitMs);
    const SessionHandle *s = FromHandle(h);
    EXPECT_EQ(s->s32NeedReconnect.load(), 0);
    EXPECT_EQ(QVP2P_StopStream(h), 0);
    EXPECT_TRUE(enough) << cap.VideoCount() << " frames";
    const auto video = cap.Video();
    for (size_t i = 1; i < video.size(); ++i) {
      ASSERT_TRUE(video[i].synthetic) << "frame " << i;
      ASSERT_EQ(video[i].number, video[i - 1].number + 1) << "frame " << i;
    }
    for (const auto &a : cap.Audio()) EXPECT_TRUE(a.syntheticOk);
    EXPECT_TRUE(cap.OtherFlags().empty());
    EXPECT_EQ(QVP2P_Logout(h), 0);
    sim.Stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SoundFlood, ::testing::Values(0, 2),
                         [](const auto &info) { return std::string(kKinds[info.param].name); });

// A burst of thousands of back-to-back audio frames written at once, between two
// frames of the stream: each arrives whole and in order, with no reconnect.
TEST_P(SoundFlood, ABurstOfBackToBackFramesIsReadAsItIs) {
  const auto &kind = kKinds[GetParam()];
  sim::Simulator sim;
  sim::DeviceConfig dev = mediatest::DeviceFor(kind);
  ASSERT_EQ(sim.Start({dev}), 0);
  QVP2P_HANDLE h = nullptr;
  ASSERT_EQ(mediatest::LoginTo(kind, dev, &h), 0);
  mediatest::Capture cap;
  cap.Attach(h);
  ASSERT_EQ(QVP2P_SetReconnect(h, 0), 0);
  ASSERT_EQ(QVP2P_StartStream(h, 1, 0), 0);
  ASSERT_TRUE(cap.WaitVideo(3, kWaitMs));
  constexpr uint32_t kBurst = 3000;
  constexpr uint32_t kFirst = 5000000;  // audio indexes far from the stream's own
  std::vector<uint8_t> burst;
  for (uint32_t i = 0; i < kBurst; ++i) {
    const auto payload = sim::SyntheticAudio(kFirst + i, 160);
    uint8_t header[wire::kAvHeaderSize];
    wire::StoreAvHeader(header, wire::kFlagAudio, 160, (kFirst + i) * 20, 0);
    burst.insert(burst.end(), header, header + sizeof header);
    burst.insert(burst.end(), payload.begin(), payload.end());
  }
  ASSERT_EQ(sim.WriteRaw(dev.uid, wire::kChannelLive, burst), 0);
  auto burstCount = [&] {
    size_t n = 0;
    for (const auto &a : cap.Audio()) n += a.timeStamp >= kFirst * 20;
    return n;
  };
  EXPECT_TRUE(cap.WaitFor([&] { return burstCount() >= kBurst; }, kWaitMs)) << burstCount();
  EXPECT_EQ(FromHandle(h)->s32NeedReconnect.load(), 0);
  EXPECT_EQ(QVP2P_StopStream(h), 0);
  uint32_t next = kFirst * 20;
  for (const auto &a : cap.Audio()) {
    if (a.timeStamp < kFirst * 20) continue;
    ASSERT_EQ(a.timeStamp, next);
    ASSERT_TRUE(a.syntheticOk);
    next += 20;
  }
  EXPECT_EQ(QVP2P_Logout(h), 0);
  sim.Stop();
}

// A reply on channel 0 whose length no reply can have: the next command is answered.
class CommandResync : public ::testing::TestWithParam<int> {};

TEST_P(CommandResync, TheNextCommandIsAnswered) {
  const auto &kind = kKinds[GetParam()];
  sim::Simulator sim;
  sim::DeviceConfig dev = mediatest::DeviceFor(kind);
  ASSERT_EQ(sim.Start({dev}), 0);
  QVP2P_HANDLE h = nullptr;
  ASSERT_EQ(mediatest::LoginTo(kind, dev, &h), 0);
  std::vector<uint8_t> info(376);
  ASSERT_EQ(QVP2P_GetConfig(h, 0x4117, info.data(), 376), 376);
  for (uint32_t length : {5121u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    // The header and some of the body it announces: 1001 bytes, no whole number of
    // headers, so that reading on header by header never finds the step again.
    std::vector<uint8_t> lie(wire::kCmdHeaderSize + 1001, 0x5A);
    wire::StoreCmdHeader(lie.data(), 0x4117, length);
    ASSERT_EQ(sim.WriteRaw(dev.uid, wire::kChannelCommand, lie), 0);
    EXPECT_EQ(QVP2P_GetConfig(h, 0x4117, info.data(), 376), 376) << "after a length of " << length;
  }
  EXPECT_EQ(QVP2P_Logout(h), 0);
  sim.Stop();
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommandResync, ::testing::Values(0, 2),
                         [](const auto &info) { return std::string(kKinds[info.param].name); });

}  // namespace
}  // namespace rdz
