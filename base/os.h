// The base library, under the client library, the P2P platform, the simulator and the
// tools: threads, locks, clocks, sleeps, the trace sink and the executable's directory.
// One implementation per platform (posix/, win32/) behind these declarations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/log_hook.h"

namespace rdz {

// A thread handle; 0 means no thread.
using ThreadHandle = uintptr_t;
// A thread entry takes one pointer-sized argument and returns 0.
using ThreadEntry = uint32_t (*)(void *arg);

// Creates and starts a thread. 0 with the handle stored, or -1 with *handle untouched.
int32_t ThreadCreate(ThreadHandle *handle, int32_t unused, ThreadEntry entry, void *arg);
// Waits for the thread to end, without a time limit. 0.
int32_t ThreadJoin(ThreadHandle handle);
// Releases the handle (after ThreadJoin). 0.
int32_t ThreadClose(ThreadHandle handle);

// A recursive lock embedded in the record it protects.
struct Mutex {
  alignas(16) unsigned char opaque[64];
};
int32_t MutexInit(Mutex *mutex);
int32_t MutexDestroy(Mutex *mutex);
int32_t MutexLock(Mutex *mutex);
int32_t MutexUnlock(Mutex *mutex);

class MutexGuard {
 public:
  explicit MutexGuard(Mutex *mutex) : mutex_(mutex) { MutexLock(mutex_); }
  ~MutexGuard() { MutexUnlock(mutex_); }
  MutexGuard(const MutexGuard &) = delete;
  MutexGuard &operator=(const MutexGuard &) = delete;

 private:
  Mutex *mutex_;
};

// Local time in the 16-byte layout of the Win32 SYSTEMTIME record.
struct LocalTime {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};
static_assert(sizeof(LocalTime) == 16);

// Milliseconds since system start, wrapping at 2^32; take differences unsigned.
uint32_t GetTickCount32();
void GetLocalTime(LocalTime *out);
// Milliseconds from a to b (b minus a), through 100-ns file times, truncated to 32 bits.
int32_t SysTimeDiffMs(const LocalTime *a, const LocalTime *b);
// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void SleepMs(uint32_t ms);

// The library's diagnostics. Formatted and passed on only while a sink is installed:
// a test sink, else the one that RDZ_TRACE names when the process first traces
// ("stderr", or a file path appended to), each line with the local time and the
// thread id. Unset or empty, they are discarded.
void TraceMsg(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// A diagnostic that begins with the caller's line number: RDZ_TRACE("x=%d\n", x) writes
// "Line-<n> x=..." through TraceMsg.
#define RDZ_TRACE(fmt, ...) ::rdz::TraceMsg("Line-%d " fmt, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// TraceMsg with a level (0 error, 1 warning, 2 info, 3 debug; TraceMsg's lines are
// debug) for the host's log hook (base/log_hook.h), which takes the lines of its
// chosen level and below. The other sinks take every line.
void TraceMsgLevel(int32_t level, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// RDZ_TRACE with a level: RDZ_TRACE_LEVEL(::rdz::kTraceWarning, "x=%d\n", x).
#define RDZ_TRACE_LEVEL(level, fmt, ...) \
  ::rdz::TraceMsgLevel(level, "Line-%d " fmt, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The directory of the host program's executable, without a trailing separator.
std::string ExecutableDir();
// The path separator of the platform's file names.
char PathSeparator();

// The running process's id.
uint32_t CurrentProcessId();
// Writes a file's buffered bytes through to the disk. 0, or -1.
int32_t FlushFileToDisk(std::FILE *file);
// Renames `from` to `to` in one step, replacing `to` when it exists: a reader opens
// either the old or the new file, never a part of one. Both in one folder. 0, or -1.
// A replace that another process holds up for a moment (Windows refuses to replace a
// file while a rename or an open without delete sharing is under way) is tried again
// for up to kReplaceRetryMs.
int32_t ReplaceFileAtomic(const char *from, const char *to);
inline constexpr uint32_t kReplaceRetryMs = 2000;
// Opens an existing file for reading and writing ("rb+"), shared so that it never
// stands in the way of ReplaceFileAtomic on it: the reader keeps the file it opened.
// nullptr when it does not exist or cannot be opened so.
std::FILE *OpenExistingShared(const char *path);

// A zero-filled byte buffer whose pages stay untouched until written. Large sizes
// are pages of their own from the system, given back when the buffer goes: the
// allocator would hand out a freed block again (and calloc clear all of it, making
// every page resident), and its per-thread arenas keep such blocks after the thread
// is gone. Large frame buffers that most streams never fill cost no memory that way.
inline constexpr size_t kZeroedPagesMin = size_t{64} << 10;
// Fresh zero pages of at least n bytes, or null. n >= kZeroedPagesMin.
uint8_t *AllocZeroedPages(size_t n);
void FreeZeroedPages(uint8_t *p, size_t n);
struct ZeroedDeleter {
  size_t size = 0;
  void operator()(uint8_t *p) const {
    if (size >= kZeroedPagesMin) {
      FreeZeroedPages(p, size);
    } else {
      std::free(p);
    }
  }
};
using ZeroedBytes = std::unique_ptr<uint8_t[], ZeroedDeleter>;
// Null when the memory is not available.
inline ZeroedBytes AllocZeroedBytes(size_t n) {
  uint8_t *p = n >= kZeroedPagesMin ? AllocZeroedPages(n) : static_cast<uint8_t *>(std::calloc(n, 1));
  return ZeroedBytes(p, ZeroedDeleter{n});
}

// Test seams. Not exported from the shared library.
namespace test_seams {
// Moves the tick count and the local time by ms (sleeps stay real).
void AdvanceClock(int64_t ms);
void ResetClock();
using TraceSink = void (*)(const char *line, void *user);
// Installs a sink for TraceMsg; null restores the default, which discards.
void SetTraceSink(TraceSink sink, void *user);
// Overrides ExecutableDir(); null or empty removes the override.
void SetExecutableDirOverride(const char *dir);
}  // namespace test_seams

// Implemented per platform; common.cpp adds the seams on top.
namespace os_native {
uint64_t MonotonicMs();
// Milliseconds since 1970-01-01 UTC.
int64_t WallClockMs();
// Converts a wall-clock time to local time.
void ToLocalTime(int64_t wallMs, LocalTime *out);
std::string ExecutableDir();
// The calling thread's id as the system shows it (Linux: the task id).
uint64_t CurrentThreadId();
}  // namespace os_native

}  // namespace rdz
