// The lives of the live stream's workers: a second start replaces the workers of
// the first, starts and stops race on many host threads, and a start from inside
// the stream's own callbacks is refused. Run under the sanitizers: a worker that
// is never joined shows as a thread leak and as a race with the logout's free.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

#include "media/live_stream.h"
#include "media_session.h"

namespace rdz {
namespace {

using testing::Frm;
using testing::KeyFrame;
using testing::MediaSession;
using testing::Pattern;

// Rounds of the race below per host thread; the long form is
//   RDZ_WORKER_ROUNDS=1000 ctest --test-dir build -R media_stream_lifecycle_test
int Rounds() {
  const char *v = std::getenv("RDZ_WORKER_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 10;
}

// The threads of this process.
#ifdef _WIN32
size_t ThreadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  size_t n = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) n += e.th32OwnerProcessID == self;
  CloseHandle(snap);
  return n;
}
#else
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
#endif

// A worker handle as the library publishes it (atomically).
bool Held(const ThreadHandle &h) {
  return std::atomic_ref<ThreadHandle>(const_cast<ThreadHandle &>(h)).load(std::memory_order_acquire) != 0;
}

bool NoLiveWorkers(const SessionHandle *s) {
  return !Held(s->hRecvThread) && !Held(s->hAlarmThread) && !Held(s->hReconnectThread) && !Held(s->hStreamCtrlThread);
}

class StreamLifecycle : public MediaSession {
 protected:
  void SetUp() override {
    MediaSession::SetUp();
    // A supervisor beside every stream, with a pass long enough never to restart.
    ASSERT_EQ(QVP2P_SetReconnect(handle, 600000), 0);
  }
};

TEST_F(StreamLifecycle, SecondStartReplacesTheWorkersOfTheFirst) {
  const size_t idle = ThreadCount();
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  const size_t streaming = ThreadCount();
  // Receive, alarm push and the supervisor.
  EXPECT_EQ(streaming, idle + 3);
  for (int i = 0; i < 3; ++i) {
    // The supervisor of the first start is still there: the start used to refuse.
    ASSERT_EQ(QVP2P_StartStream(handle, 2, 0), 0);
    EXPECT_EQ(ThreadCount(), streaming) << "start " << i + 2;
  }
  // The replaced stream was not stopped at the device: only the new requests went.
  EXPECT_EQ(CountOf(0x1001), 4u);
  EXPECT_EQ(CountOf(0x1002), 0u);
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  EXPECT_TRUE(NoLiveWorkers(S()));
  EXPECT_EQ(ThreadCount(), idle);
}

TEST_F(StreamLifecycle, StartsAndStopsFromManyThreadsLeaveNoWorkerBehind) {
  const size_t idle = ThreadCount();
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(900 + t);
      ++ready;
      while (ready.load() < 8) std::this_thread::yield();
      for (int i = 0; i < Rounds(); ++i) {
        const int32_t r = rng() % 2 == 0 ? QVP2P_StartStream(handle, 1, 0) : QVP2P_StopStream(handle);
        if (r != 0) ++failures;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  EXPECT_TRUE(NoLiveWorkers(S()));
  EXPECT_EQ(ThreadCount(), idle);
}

// A start inside the stream's callbacks would join the thread it runs on (or wait
// for the start it runs in): refused, and the stream goes on.
TEST_F(StreamLifecycle, StartInsideItsOwnCallbacksIsRefused) {
  struct Seen {
    std::atomic<int32_t> inHeader{1}, inFrame{1}, inEvent{1};
    QVP2P_HANDLE h = nullptr;
  } seen;
  seen.h = handle;
  auto onStream = [](QVP2P_HANDLE h, int32_t type, const void *, uint32_t, void *user) {
    auto *s = static_cast<Seen *>(user);
    std::atomic<int32_t> &slot = type == 1 ? s->inHeader : s->inFrame;
    if (slot.load() == 1) slot = QVP2P_StartStream(h, 1, 0);
  };
  auto onEvent = [](QVP2P_HANDLE h, int32_t event, void *user) {
    auto *s = static_cast<Seen *>(user);
    if (event == QVP2P_EVENT_STREAM_STARTED && s->inEvent.load() == 1) s->inEvent = QVP2P_StartStream(h, 1, 0);
  };
  ASSERT_EQ(QVP2P_SetStreamCallBack(handle, onStream, &seen), 0);
  ASSERT_EQ(QVP2P_SetEventCallBack(handle, onEvent, &seen), 0);
  dev->Script({Frm(KeyFrame(Pattern(10, 1)))});
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  for (int i = 0; i < 2000 && seen.inFrame.load() == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(seen.inHeader.load(), QVP2P_ERROR_THREAD);
  EXPECT_EQ(seen.inEvent.load(), QVP2P_ERROR_THREAD);
  EXPECT_EQ(seen.inFrame.load(), QVP2P_ERROR_THREAD);
  EXPECT_EQ(CountOf(0x1001), 1u);
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  EXPECT_TRUE(NoLiveWorkers(S()));
  // The fixture's own event callback again, for its logout.
  ASSERT_EQ(QVP2P_SetEventCallBack(handle, &MediaSession::OnEvent, this), 0);
}

}  // namespace
}  // namespace rdz
