/*
 * Checks the platform layer on the real clock and real threads: tick count and local time, time
 * differences, thread creation and joining, the mutex, trace output and the executable's
 * directory. Because real time goes on during a test, the clock checks accept a range above the
 * step they made. The clock offset, the trace sink and the directory override outlive the call
 * that sets them, so they are put back afterwards, the clock in the fixture's TearDown and the
 * other two in the test bodies.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/os.h"

namespace rdz {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { test_seams::ResetClock(); }
};

TEST_F(ClockTest, TickDifferenceAcrossTheWrapIsTheElapsedTime) {
  // Put the tick count just below the 32-bit wrap, then step across it.
  const uint32_t now = GetTickCount32();
  // Worked out in 64 bits, since the step can exceed a signed 32-bit value: from a tick of 1000 it
  // is 4294966280.
  test_seams::AdvanceClock(static_cast<int64_t>(0xFFFFFFF0u) - now);
  const uint32_t before = GetTickCount32();
  ASSERT_GE(before, 0xFFFFFF00u);
  test_seams::AdvanceClock(100);
  const uint32_t after = GetTickCount32();
  EXPECT_LT(after, before);  // it wrapped
  // Unsigned subtraction undoes the wrap: from 0xFFFFFFF0 to 0x54 it gives 0x64, which is 100.
  const uint32_t elapsed = after - before;
  EXPECT_GE(elapsed, 100u);
  EXPECT_LT(elapsed, 1100u);
}

TEST_F(ClockTest, AdvanceMovesLocalTimeAndTickTogether) {
  LocalTime a{};
  GetLocalTime(&a);
  const uint32_t t0 = GetTickCount32();
  test_seams::AdvanceClock(3600 * 1000);
  LocalTime b{};
  GetLocalTime(&b);
  // The result is the second time minus the first, so a later second time gives a positive number.
  const int32_t diff = SysTimeDiffMs(&a, &b);
  EXPECT_GE(diff, 3600 * 1000);
  EXPECT_LT(diff, 3600 * 1000 + 1000);
  EXPECT_GE(GetTickCount32() - t0, 3600u * 1000u);
}

struct TimeDiffCase {
  LocalTime a;
  LocalTime b;
  int32_t expected;
};

// The fields run year, month, day of week, day, then the time down to milliseconds. In the leap
// case, 500 ms remain of 28 February and 250 ms pass on 1 March, with the whole of 29 February
// between them.
TEST(SysTimeDiffMs, Table) {
  const TimeDiffCase cases[] = {
      // One hour apart, and the same pair reversed.
      {{2026, 12, 2, 22, 10, 0, 0, 0}, {2026, 12, 2, 22, 11, 0, 0, 0}, 3600000},
      {{2026, 12, 2, 22, 11, 0, 0, 0}, {2026, 12, 2, 22, 10, 0, 0, 0}, -3600000},
      // Across midnight, a month end and a leap day.
      {{2024, 2, 4, 28, 23, 59, 59, 500}, {2024, 3, 5, 1, 0, 0, 0, 250}, 86400000 + 750},
      {{2026, 12, 4, 31, 23, 59, 59, 999}, {2027, 1, 5, 1, 0, 0, 0, 0}, 1},
      // The day of the week plays no part.
      {{2026, 1, 0, 1, 0, 0, 0, 0}, {2026, 1, 6, 1, 0, 0, 0, 7}, 7},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SysTimeDiffMs(&c.a, &c.b), c.expected) << c.a.wYear << "-" << c.a.wMonth << "-" << c.a.wDay;
  }
}

TEST(SysTimeDiffMs, LongSpansAreTruncatedTo32Bits) {
  const LocalTime a{2000, 1, 6, 1, 0, 0, 0, 0};
  const LocalTime b{2026, 1, 4, 1, 0, 0, 0, 0};
  // 9497 days of milliseconds do not fit 32 bits; the result keeps the low 32 bits.
  const int64_t full = 9497LL * 86400000LL;
  // The full span is 820540800000 ms, of which the low 32 bits are 202046464.
  EXPECT_EQ(SysTimeDiffMs(&a, &b), static_cast<int32_t>(static_cast<uint32_t>(full)));
}

uint32_t SetFlag(void *arg) {
  static_cast<std::atomic<int> *>(arg)->store(1);
  return 0;
}

TEST(Threads, JoinAThreadThatHasAlreadyReturned) {
  std::atomic<int> flag{0};
  ThreadHandle h = 0;
  ASSERT_EQ(ThreadCreate(&h, 0, SetFlag, &flag), 0);
  ASSERT_NE(h, 0u);
  while (flag.load() == 0) SleepMs(1);
  SleepMs(20);  // the thread has returned by now
  EXPECT_EQ(ThreadJoin(h), 0);
  EXPECT_EQ(ThreadClose(h), 0);
  EXPECT_EQ(flag.load(), 1);
}

TEST(Threads, FailedCreateLeavesTheHandleZero) {
  ThreadHandle h = 0;
  // Without a routine to run the create fails, and the handle must stay 0, the value that means no
  // thread.
  EXPECT_EQ(ThreadCreate(&h, 0, nullptr, nullptr), -1);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(ThreadCreate(nullptr, 0, SetFlag, nullptr), -1);
}

struct Counter {
  Mutex lock;
  int value = 0;
};

uint32_t AddMany(void *arg) {
  auto *c = static_cast<Counter *>(arg);
  for (int i = 0; i < 10000; ++i) {
    MutexLock(&c->lock);
    // A mutex that is not recursive would block here for good. Each lock needs its own unlock
    // before another thread can enter.
    MutexLock(&c->lock);  // recursion on one thread
    ++c->value;
    MutexUnlock(&c->lock);
    MutexUnlock(&c->lock);
  }
  return 0;
}

TEST(Mutex, IsRecursiveAndExcludesOtherThreads) {
  Counter c;
  MutexInit(&c.lock);
  std::vector<ThreadHandle> threads(4, 0);
  for (auto &t : threads) ASSERT_EQ(ThreadCreate(&t, 0, AddMany, &c), 0);
  for (auto t : threads) {
    ThreadJoin(t);
    ThreadClose(t);
  }
  // Four threads add 10000 each. The counter is a plain int, so increments that overlapped could
  // be lost and leave a smaller sum.
  EXPECT_EQ(c.value, 40000);
  MutexDestroy(&c.lock);
}

TEST(Trace, DiscardsByDefaultAndFeedsAnInstalledSink) {
  std::vector<std::string> lines;
  TraceMsg("Line-%d nobody listens\n", 1);
  // The sink is a plain function and cannot capture, so the vector travels as its user value.
  test_seams::SetTraceSink([](const char *line, void *user) { static_cast<std::vector<std::string> *>(user)->push_back(line); },
                           &lines);
  TraceMsg("Line-%d value=%s\n", 42, "x");
  // Removed before the vector goes out of scope; the message after it must not arrive.
  test_seams::SetTraceSink(nullptr, nullptr);
  TraceMsg("Line-%d after\n", 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Line-42 value=x\n");
}

TEST(ExecutableDir, HasNoTrailingSeparatorAndCanBeOverridden) {
  const std::string dir = ExecutableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), PathSeparator());
  test_seams::SetExecutableDirOverride("/tmp/rdz-test-dir");
  EXPECT_EQ(ExecutableDir(), "/tmp/rdz-test-dir");
  // Null lifts the override, and the real directory is reported again.
  test_seams::SetExecutableDirOverride(nullptr);
  EXPECT_EQ(ExecutableDir(), dir);
}

}  // namespace
}  // namespace rdz
