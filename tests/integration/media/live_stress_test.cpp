// Many streaming sessions at once: 32 devices, logged in, streamed, stopped and
// logged out again in random order from several host threads. Every stop must
// leave the session without stream threads; nothing may crash or hang.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "session/session.h"
#include "camera_sim.h"
#include "media/media_common.h"
#include "media_host.h"
#include "sim_login_env.h"

namespace rdz {
namespace {

using mediatest::Capture;
using mediatest::SessionKind;

constexpr int kDevices = 32;
// A logout joins the session's response reader, which waits out its current read:
// many threads keep the run short.
constexpr int kThreads = 16;
constexpr int kCycles = 2;  // login, start, stop, logout per session and cycle

struct Slot {
  SessionKind kind;
  sim::DeviceConfig dev;
  std::unique_ptr<Capture> cap = std::make_unique<Capture>();  // lives to the end: logout reports event 4
  QVP2P_HANDLE h = nullptr;
  enum class State { kOut, kIn, kStreaming } state = State::kOut;
  int cycles = 0;
};

TEST(LiveStress, SessionsStartAndStopInRandomOrderFromManyThreads) {
  // Shorter command waits and reconnect passes; a supervisor runs beside every stream.
  test_seams::SetCommandTimeoutScale(200);
  test_seams::SetMediaPauseScale(100);
  std::vector<Slot> slots(kDevices);
  std::vector<sim::DeviceConfig> devices;
  for (int i = 0; i < kDevices; ++i) {
    Slot &s = slots[i];
    s.kind = mediatest::kKinds[i % 2 == 0 ? 0 : 2];  // PPCS and PPPP, plain
    s.dev = mediatest::DeviceFor(s.kind);
    s.dev.syntheticFps = 10;
    s.dev.syntheticFrameBytes = 200;
    s.dev.syntheticGop = 5;
    s.dev.audio = false;
    devices.push_back(s.dev);
  }
  sim::Simulator sim;
  ASSERT_EQ(sim.Start(devices), 0);

  std::atomic<int> failures{0};
  std::atomic<int> stops{0};
  std::atomic<int> waitedWithFrames{0};
  std::atomic<int> waited{0};
  auto worker = [&](int t) {
    std::mt19937 rng(1000 + t);
    std::vector<Slot *> mine;
    for (int i = t; i < kDevices; i += kThreads) mine.push_back(&slots[i]);
    for (;;) {
      std::vector<Slot *> open;
      for (Slot *s : mine) {
        if (s->cycles < kCycles) open.push_back(s);
      }
      if (open.empty()) return;
      Slot &s = *open[rng() % open.size()];
      switch (s.state) {
        case Slot::State::kOut:
          if (mediatest::LoginTo(s.kind, s.dev, &s.h) != 0) {
            ++failures;
            s.cycles = kCycles;
            break;
          }
          s.cap->Attach(s.h);
          s.state = Slot::State::kIn;
          break;
        case Slot::State::kIn:
          if (QVP2P_StartStream(s.h, 1, 0) != 0) ++failures;
          s.state = Slot::State::kStreaming;
          break;
        case Slot::State::kStreaming: {
          // Half of the stops wait for a first frame, the others may come before it.
          if (rng() % 2 == 0) {
            ++waited;
            if (s.cap->WaitVideo(1, 10000)) ++waitedWithFrames;
          }
          if (QVP2P_StopStream(s.h) != 0) ++failures;
          if (!mediatest::NoStreamThreads(s.h)) ++failures;
          ++stops;
          // Logged out now, or streamed again first.
          if (rng() % 3 != 0) {
            if (QVP2P_Logout(s.h) != 0) ++failures;
            s.h = nullptr;
            s.state = Slot::State::kOut;
            ++s.cycles;
          } else {
            s.state = Slot::State::kIn;
          }
          break;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto &th : threads) th.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(stops.load(), kDevices * kCycles);
  EXPECT_EQ(waitedWithFrames.load(), waited.load()) << "a session waited for frames in vain";
  for (const Slot &s : slots) {
    EXPECT_EQ(s.h, nullptr);
    // Every frame a session got was whole, and each of its streams began with a key frame.
    const auto video = s.cap->Video();
    for (size_t i = 0; i < video.size(); ++i) {
      EXPECT_TRUE(video[i].synthetic) << s.dev.uid;
      if (video[i].number == 0) {
        EXPECT_EQ(video[i].type, wire::kFrameTypeKey) << s.dev.uid;
      }
    }
  }
  sim.Stop();
  test_seams::SetCommandTimeoutScale(1000);
  test_seams::SetMediaPauseScale(1000);
}

}  // namespace
}  // namespace rdz
