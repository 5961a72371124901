// The Win32 OS layer against the system's own view of time, paths and handles.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/os.h"

namespace rdz {
namespace {

TEST(Win32Paths, ExecutableDirIsTheProgramsFolderWithoutTheBackslash) {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  // n doesn't count the terminator, so the string holds exactly the path.
  const std::string full(path, n);
  const std::string dir = ExecutableDir();
  EXPECT_EQ(PathSeparator(), '\\');
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), '\\');
  // Joined as the context file's path is, it names this program again.
  const std::string exe = full.substr(full.find_last_of('\\') + 1);
  EXPECT_EQ(dir + PathSeparator() + exe, full);
  const DWORD attributes = GetFileAttributesA(dir.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

class Win32Clock : public ::testing::Test {
 protected:
  // The clock's state outlives a single test, so it is reset on both sides: nothing leaks in from
  // earlier tests or out to later ones.
  void SetUp() override { test_seams::ResetClock(); }
  void TearDown() override { test_seams::ResetClock(); }
};

TEST_F(Win32Clock, TickCountIsTheSystems) {
  const uint32_t system = GetTickCount();
  const uint32_t ours = GetTickCount32();
  // The unsigned difference stays right when the counter wraps, after about 49.7 days: 5 -
  // 0xFFFFFFF0 is 21. The system is read first, so the result can't go below zero.
  EXPECT_LT(ours - system, 100u);
}

TEST_F(Win32Clock, WallClockCountsFrom1970) {
  const int64_t ms = os_native::WallClockMs();
  const int64_t crt = static_cast<int64_t>(std::time(nullptr)) * 1000;
  // std::time drops the fraction and so lags by up to 999 ms; two seconds cover that and a short
  // delay between the two reads.
  EXPECT_LT(std::llabs(ms - crt), 2000);
}

TEST_F(Win32Clock, LocalTimeIsTheSystemsLocalTime) {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  LocalTime ours{};
  GetLocalTime(&ours);
  // The fields follow SYSTEMTIME's order, with the day of the week before the day of the month.
  const LocalTime system{st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
  EXPECT_LT(std::abs(SysTimeDiffMs(&system, &ours)), 2000);
  EXPECT_EQ(ours.wDayOfWeek, st.wDayOfWeek);
}

// Pairs milliseconds since 1970 with the same moment as calendar fields, Sunday being day 0.
struct Instant {
  int64_t wallMs;
  // The same instant in UTC.
  LocalTime utc;
};

TEST_F(Win32Clock, LocalTimeConvertsBackToTheUtcInstant) {
  // Covers the epoch, a leap day, 2^31 seconds, and the last millisecond of February 2100, which
  // has no 29th.
  const Instant cases[] = {
      {0, {1970, 1, 4, 1, 0, 0, 0, 0}},
      {951827696789LL, {2000, 2, 2, 29, 12, 34, 56, 789}},
      // Past the 32-bit time_t limit.
      {2147483648000LL, {2038, 1, 2, 19, 3, 14, 8, 0}},
      {4107542399999LL, {2100, 2, 0, 28, 23, 59, 59, 999}},
  };
  for (const Instant &c : cases) {
    SCOPED_TRACE(c.wallMs);
    LocalTime local{};
    os_native::ToLocalTime(c.wallMs, &local);
    const SYSTEMTIME asLocal{local.wYear, local.wMonth, local.wDayOfWeek, local.wDay,
                             local.wHour, local.wMinute, local.wSecond, local.wMilliseconds};
    SYSTEMTIME utc{};
    // A null zone means the machine's current one. Converting back to UTC lets fixed expectations
    // hold whatever zone the test runs in.
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &asLocal, &utc));
    EXPECT_EQ(utc.wYear, c.utc.wYear);
    EXPECT_EQ(utc.wMonth, c.utc.wMonth);
    EXPECT_EQ(utc.wDay, c.utc.wDay);
    EXPECT_EQ(utc.wHour, c.utc.wHour);
    EXPECT_EQ(utc.wMinute, c.utc.wMinute);
    EXPECT_EQ(utc.wSecond, c.utc.wSecond);
    EXPECT_EQ(utc.wMilliseconds, c.utc.wMilliseconds);
    // The day of the week is that of the local date.
    SYSTEMTIME check = asLocal;
    FILETIME ft{};
    // SystemTimeToFileTime ignores the weekday and the way back computes it from the date, which
    // gives an independent value to compare with.
    ASSERT_TRUE(SystemTimeToFileTime(&check, &ft));
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &check));
    EXPECT_EQ(local.wDayOfWeek, check.wDayOfWeek);
  }
}

uint32_t SlowSetFlag(void *arg) {
  // Long enough that a join which didn't wait would find the flag still 0.
  Sleep(100);
  static_cast<std::atomic<int> *>(arg)->store(1);
  return 0;
}

uint32_t Nothing(void *) { return 0; }

TEST(Win32Threads, JoinWaitsForARunningThread) {
  std::atomic<int> flag{0};
  ThreadHandle h = 0;
  ASSERT_EQ(ThreadCreate(&h, 0, SlowSetFlag, &flag), 0);
  EXPECT_EQ(ThreadJoin(h), 0);
  EXPECT_EQ(flag.load(), 1);
  EXPECT_EQ(ThreadClose(h), 0);
}

TEST(Win32Threads, CloseReleasesTheHandle) {
  DWORD before = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  // One handle leaked per round would add 200 to the count, far beyond the margin of 10 left for
  // handles the process opens for itself.
  for (int i = 0; i < 200; ++i) {
    ThreadHandle h = 0;
    ASSERT_EQ(ThreadCreate(&h, 0, Nothing, nullptr), 0);
    ThreadJoin(h);
    ThreadClose(h);
  }
  DWORD after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_LT(after, before + 10);
}

}  // namespace
}  // namespace rdz
