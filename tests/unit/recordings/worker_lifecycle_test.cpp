// The lives of the playback and download threads: what a host may call inside
// their callbacks, stops and starts racing on many host threads, and a stop called
// from the thread it would join. Run under AddressSanitizer and ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/media_common.h"
#include "recording_tunnel.h"

namespace rdz {
namespace {

using testing::AvFrame;
using testing::Bytes;
using testing::FakeDevice;
using testing::Fill;
using testing::FrameChannels;
using testing::Record;
using testing::RecordingTunnel;
using testing::Reply;
using testing::WaitUntil;

constexpr uint32_t kDownloadStart = 0x4122;
constexpr uint32_t kDownloadStartEx = 0x4131;
constexpr uint32_t kDownloadStop = 0x4123;
constexpr uint32_t kData = 1;
constexpr uint32_t kBegin = 0x73;

// Rounds of the races below: each of 8 host threads runs this many. The default
// keeps a run to a few seconds under ThreadSanitizer on two cores; the long form is
//   RDZ_WORKER_ROUNDS=1000 ctest --test-dir build -R recordings_worker_lifecycle_test
int Rounds() {
  const char *v = std::getenv("RDZ_WORKER_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 40;
}
constexpr int kRaceThreads = 8;

// The recording tunnel with the wait extension, as over our P2P libraries: a stop
// wakes the threads instead of sleeping first (the scripted reads end within 5 ms).
class WaitingTunnel : public RecordingTunnel {
 public:
  using RecordingTunnel::RecordingTunnel;
  bool DAZA_CanWait() override { return true; }
  int32_t DAZA_WaitBreak(int32_t) override { return 0; }
};

class WaitingScope {
 public:
  WaitingScope(std::shared_ptr<FakeDevice> d, std::shared_ptr<FrameChannels> c) : d_(std::move(d)), c_(std::move(c)) {
    test_seams::SetTunnelFactory(&WaitingScope::Make, this);
  }
  ~WaitingScope() { test_seams::SetTunnelFactory(nullptr, nullptr); }
  WaitingScope(const WaitingScope &) = delete;
  WaitingScope &operator=(const WaitingScope &) = delete;

 private:
  static CP2PTun *Make(int32_t, void *user) {
    auto *self = static_cast<WaitingScope *>(user);
    return new WaitingTunnel(self->d_, self->c_);
  }
  std::shared_ptr<FakeDevice> d_;
  std::shared_ptr<FrameChannels> c_;
};

// What a stream callback runs: the session and the data type (1: the start's reply
// on the host's thread, 0: a frame or record on the worker).
using Hook = std::function<void(QVP2P_HANDLE, int32_t)>;

void QVP2P_CDECL OnStream(QVP2P_HANDLE h, int32_t type, const void *, uint32_t, void *user) {
  (*static_cast<Hook *>(user))(h, type);
}

class Session {
 public:
  explicit Session(bool waits = true) {
    test_seams::SetCommandTimeoutScale(50);
    if (waits) {
      waiting_ = std::make_unique<WaitingScope>(dev, channels);
    } else {
      plain_ = std::make_unique<testing::RecordingTunnelScope>(dev, channels);
    }
    dev->replies[0x4117] = {Reply{Bytes(376, 0)}};
    dev->replies[0xF001] = {Reply{}};
    loggedIn = QVP2P_Login(&handle, "AAAA-000001-ABCDE", "admin", "secret") == 0;
    dev->replies.clear();
    dev->replies[kDownloadStart] = {Reply{Fill(16, 50)}};
    dev->replies[kDownloadStartEx] = {Reply{Fill(16, 50)}};
    dev->replies[kDownloadStop] = {Reply{}};
  }
  ~Session() {
    if (loggedIn) {
      EXPECT_EQ(QVP2P_Logout(handle), 0);
    }
    test_seams::SetCommandTimeoutScale(1000);
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  SessionHandle *S() const { return FromHandle(handle); }
  int32_t StartDownload(bool ex = false) {
    return (ex ? QVP2P_StartDownloadEx : QVP2P_StartDownload)(handle, 0, request.data(),
                                                              static_cast<uint32_t>(request.size()));
  }
  void PushKeyFrame() {
    channels->Push(wire::kChannelPlayback, AvFrame(wire::kFlagVideo, Fill(32, 1), 0, wire::kFrameTypeKey));
  }
  void PushRecords() {
    channels->Push(wire::kChannelDownload, Record(kBegin, {}));
    channels->Push(wire::kChannelDownload, Record(kData, Fill(40, 2)));
  }

  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  std::shared_ptr<FrameChannels> channels = std::make_shared<FrameChannels>();
  QVP2P_HANDLE handle = nullptr;
  bool loggedIn = false;
  const Bytes request = Fill(64, 4);

 private:
  std::unique_ptr<WaitingScope> waiting_;
  std::unique_ptr<testing::RecordingTunnelScope> plain_;
};

// ---- Calls inside the callbacks of the playback and download threads ------------------

enum class Worker { kPlayback, kDownload };
enum class Call { kLogout, kDeInit, kOwnStop, kOwnStart };

struct InsideCase {
  const char *name;
  Worker worker;
  Call call;
};

void PrintTo(const InsideCase &c, std::ostream *os) { *os << c.name; }

class InsideCallback : public ::testing::TestWithParam<InsideCase> {};

// Each call would join or free the thread it runs on, or stop the libraries under
// it: it is refused with -1012 and does nothing, and the session goes on working.
TEST_P(InsideCallback, IsRefusedAndTheSessionStaysUsable) {
  const InsideCase c = GetParam();
  Session s;
  ASSERT_TRUE(s.loggedIn);
  std::atomic<int32_t> result{1};
  std::atomic<int> calls{0};
  Hook hook = [&](QVP2P_HANDLE h, int32_t type) {
    // The start's own reply (on the host's thread) is left alone.
    if (type != 0) return;
    if (calls++ != 0) return;
    int32_t r = 0;
    switch (c.call) {
      case Call::kLogout:
        r = QVP2P_Logout(h);
        break;
      case Call::kDeInit:
        r = QVP2P_DeInit();
        break;
      case Call::kOwnStop:
        r = c.worker == Worker::kPlayback ? QVP2P_StopRPlay(h) : QVP2P_StopDownload(h);
        break;
      case Call::kOwnStart:
        r = c.worker == Worker::kPlayback ? QVP2P_StartRPlay(h) : s.StartDownload();
        break;
    }
    result = r;
  };
  if (c.worker == Worker::kPlayback) {
    ASSERT_EQ(QVP2P_SetRemoteStreamCallBack(s.handle, OnStream, &hook), 0);
    ASSERT_EQ(QVP2P_StartRPlay(s.handle), 0);
    s.PushKeyFrame();
  } else {
    ASSERT_EQ(QVP2P_SetDownloadCallback(s.handle, OnStream, &hook), 0);
    s.PushRecords();
    ASSERT_EQ(s.StartDownload(), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return result.load() != 1; }));
  EXPECT_EQ(result.load(), QVP2P_ERROR_THREAD);
  EXPECT_EQ(s.dev->Count("Destroyed"), 0) << "the session was released under its thread";

  // Still usable: it answers, its thread delivers, and the host's own stop joins it.
  EXPECT_GE(QVP2P_GetNetworkType(s.handle), 0);
  const int before = calls.load();
  if (c.worker == Worker::kPlayback) {
    s.PushKeyFrame();
    EXPECT_TRUE(WaitUntil([&] { return calls.load() > before; }));
    EXPECT_EQ(QVP2P_StopRPlay(s.handle), 0);
    EXPECT_EQ(s.S()->hPlaybackThread, 0u);
  } else {
    s.channels->Push(wire::kChannelDownload, Record(kData, Fill(40, 3)));
    EXPECT_TRUE(WaitUntil([&] { return calls.load() > before; }));
    EXPECT_EQ(QVP2P_StopDownload(s.handle), 0);
    EXPECT_EQ(s.S()->hDownloadThread, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InsideCallback,
    ::testing::Values(InsideCase{"logout_in_playback", Worker::kPlayback, Call::kLogout},
                      InsideCase{"deinit_in_playback", Worker::kPlayback, Call::kDeInit},
                      InsideCase{"stop_in_playback", Worker::kPlayback, Call::kOwnStop},
                      InsideCase{"start_in_playback", Worker::kPlayback, Call::kOwnStart},
                      InsideCase{"logout_in_download", Worker::kDownload, Call::kLogout},
                      InsideCase{"deinit_in_download", Worker::kDownload, Call::kDeInit},
                      InsideCase{"stop_in_download", Worker::kDownload, Call::kOwnStop},
                      InsideCase{"start_in_download", Worker::kDownload, Call::kOwnStart}),
    [](const ::testing::TestParamInfo<InsideCase> &i) { return std::string(i.param.name); });

// The download start's reply runs on the host's thread inside the start: a stop, a
// second start or the library stop from there is refused as well.
TEST(InsideDownloadStartReply, StopStartAndDeInitAreRefused) {
  Session s;
  ASSERT_TRUE(s.loggedIn);
  std::vector<int32_t> results;
  Hook hook = [&](QVP2P_HANDLE h, int32_t type) {
    if (type != 1 || !results.empty()) return;
    results.push_back(QVP2P_StopDownload(h));
    results.push_back(s.StartDownload());
    results.push_back(QVP2P_DeInit());
  };
  ASSERT_EQ(QVP2P_SetDownloadCallback(s.handle, OnStream, &hook), 0);
  ASSERT_EQ(s.StartDownload(), 0);
  EXPECT_EQ(results, (std::vector<int32_t>{QVP2P_ERROR_THREAD, QVP2P_ERROR_THREAD, QVP2P_ERROR_THREAD}));
  EXPECT_EQ(QVP2P_StopDownload(s.handle), 0);
}

// ---- Races of host threads ----------------------------------------------------------------

// Runs body(thread, round) on 8 threads for Rounds() rounds each, all at once.
void Race(const std::function<void(int, int, std::mt19937 &)> &body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRaceThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(7000 + t);
      ++ready;
      while (ready.load() < kRaceThreads) std::this_thread::yield();
      for (int round = 0; round < Rounds(); ++round) body(t, round, rng);
    });
  }
  for (auto &th : threads) th.join();
}

// kRaceThreads threads call stop at the same moment; the number whose result was not 0.
int StopTogether(int32_t(QVP2P_STDCALL *stop)(QVP2P_HANDLE), QVP2P_HANDLE handle) {
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> stops;
  for (int t = 0; t < kRaceThreads; ++t) {
    stops.emplace_back([&] {
      ++ready;
      while (ready.load() < kRaceThreads) std::this_thread::yield();
      if (stop(handle) != 0) ++failures;
    });
  }
  for (auto &th : stops) th.join();
  return failures.load();
}

TEST(WorkerRace, ConcurrentPlaybackStopsJoinOnce) {
  Session s;
  ASSERT_TRUE(s.loggedIn);
  // Every round: one start, then all eight stop together.
  for (int round = 0; round < Rounds(); ++round) {
    ASSERT_EQ(QVP2P_StartRPlay(s.handle), 0);
    ASSERT_EQ(StopTogether(QVP2P_StopRPlay, s.handle), 0) << "round " << round;
    ASSERT_EQ(s.S()->hPlaybackThread, 0u) << "round " << round;
  }
  EXPECT_EQ(QVP2P_GetRPlayStatus(s.handle), 3);
}

TEST(WorkerRace, PlaybackStartsAndStopsInRandomOrder) {
  Session s;
  ASSERT_TRUE(s.loggedIn);
  std::atomic<int> failures{0};
  Race([&](int, int, std::mt19937 &rng) {
    const int32_t r = rng() % 2 == 0 ? QVP2P_StartRPlay(s.handle) : QVP2P_StopRPlay(s.handle);
    if (r != 0) ++failures;
  });
  EXPECT_EQ(failures.load(), 0);
  // Whatever order they came in, the last word is the host's: a start runs a thread
  // that delivers, a stop leaves none.
  std::atomic<int> frames{0};
  Hook hook = [&](QVP2P_HANDLE, int32_t) { ++frames; };
  ASSERT_EQ(QVP2P_SetRemoteStreamCallBack(s.handle, OnStream, &hook), 0);
  ASSERT_EQ(QVP2P_StartRPlay(s.handle), 0);
  s.PushKeyFrame();
  EXPECT_TRUE(WaitUntil([&] { return frames.load() > 0; }));
  ASSERT_EQ(QVP2P_StopRPlay(s.handle), 0);
  EXPECT_EQ(s.S()->hPlaybackThread, 0u);
}

TEST(WorkerRace, ConcurrentDownloadStopsJoinOnce) {
  Session s;
  ASSERT_TRUE(s.loggedIn);
  for (int round = 0; round < Rounds(); ++round) {
    ASSERT_EQ(s.StartDownload(round % 2 == 1), 0);
    ASSERT_EQ(StopTogether(QVP2P_StopDownload, s.handle), 0) << "round " << round;
    ASSERT_EQ(s.S()->hDownloadThread, 0u) << "round " << round;
  }
}

TEST(WorkerRace, DownloadStartsAndStopsInRandomOrder) {
  Session s;
  ASSERT_TRUE(s.loggedIn);
  std::atomic<int> failures{0};
  Race([&](int, int, std::mt19937 &rng) {
    const uint32_t pick = rng() % 3;
    const int32_t r = pick == 2 ? QVP2P_StopDownload(s.handle) : s.StartDownload(pick == 1);
    if (r != 0) ++failures;
  });
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(QVP2P_StopDownload(s.handle), 0);
  EXPECT_EQ(s.S()->hDownloadThread, 0u);
}

// ---- A stop inside its own callback, many times --------------------------------------------

// The process's address space in kB (VmSize), or -1.
long VmSizeKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::strtol(line.c_str() + 7, nullptr, 10);
  }
  return -1;
}

constexpr int kLeakRounds = 50;
// A thread that is never joined keeps its stack (8 MiB by default, and ours are no
// smaller than 64 kB); 50 of them would pass this margin many times over.
constexpr long kLeakMarginKb = 16 * 1024;

TEST(StopInOwnCallback, IsRefusedAndLeavesNoThreadBehind) {
  Session s;
  ASSERT_TRUE(s.loggedIn);
  std::atomic<int32_t> playStop{1}, downStop{1};
  Hook playHook = [&](QVP2P_HANDLE h, int32_t type) {
    if (type == 0) playStop = QVP2P_StopRPlay(h);
  };
  Hook downHook = [&](QVP2P_HANDLE h, int32_t type) {
    if (type == 0) downStop = QVP2P_StopDownload(h);
  };
  ASSERT_EQ(QVP2P_SetRemoteStreamCallBack(s.handle, OnStream, &playHook), 0);
  ASSERT_EQ(QVP2P_SetDownloadCallback(s.handle, OnStream, &downHook), 0);
  auto round = [&] {
    playStop = 1;
    downStop = 1;
    ASSERT_EQ(QVP2P_StartRPlay(s.handle), 0);
    s.PushKeyFrame();
    s.PushRecords();
    ASSERT_EQ(s.StartDownload(), 0);
    ASSERT_TRUE(WaitUntil([&] { return playStop.load() != 1 && downStop.load() != 1; }));
    EXPECT_EQ(playStop.load(), QVP2P_ERROR_THREAD);
    EXPECT_EQ(downStop.load(), QVP2P_ERROR_THREAD);
    ASSERT_EQ(QVP2P_StopRPlay(s.handle), 0);
    ASSERT_EQ(QVP2P_StopDownload(s.handle), 0);
  };
  // The first round brings in what the process keeps once (allocator arenas).
  round();
  const long before = VmSizeKb();
  ASSERT_GT(before, 0);
  for (int i = 0; i < kLeakRounds; ++i) round();
  const long after = VmSizeKb();
  EXPECT_LT(after - before, kLeakMarginKb) << "before " << before << " kB, after " << after << " kB";
  EXPECT_EQ(s.S()->hPlaybackThread, 0u);
  EXPECT_EQ(s.S()->hDownloadThread, 0u);
}

// The same rules without the wait extension: the stop sleeps before it joins.
TEST(StopInOwnCallback, WithoutTheWaitExtensionToo) {
  Session s(false);
  ASSERT_TRUE(s.loggedIn);
  std::atomic<int32_t> r{1};
  Hook hook = [&](QVP2P_HANDLE h, int32_t type) {
    if (type == 0 && r.load() == 1) r = QVP2P_StopRPlay(h);
  };
  ASSERT_EQ(QVP2P_SetRemoteStreamCallBack(s.handle, OnStream, &hook), 0);
  ASSERT_EQ(QVP2P_StartRPlay(s.handle), 0);
  s.PushKeyFrame();
  ASSERT_TRUE(WaitUntil([&] { return r.load() != 1; }));
  EXPECT_EQ(r.load(), QVP2P_ERROR_THREAD);
  EXPECT_EQ(QVP2P_StopRPlay(s.handle), 0);
  EXPECT_EQ(s.S()->hPlaybackThread, 0u);
}

}  // namespace
}  // namespace rdz
