// Platform-independent parts of the OS layer: the clock offset, the trace sink,
// the executable-directory override, the file-time arithmetic and the file lock's
// ownership.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log_hook.h"
#include "base/os.h"
#include "base/process.h"

namespace rdz {
namespace {

std::atomic<int64_t> g_clockOffsetMs{0};

struct TraceState {
  std::atomic<test_seams::TraceSink> sink{nullptr};
  std::atomic<void *> user{nullptr};
};
TraceState g_trace;

// The sink that RDZ_TRACE names, opened on the first trace of the process.
class EnvTrace {
 public:
  // Never destroyed: library threads may still trace while the process exits.
  static EnvTrace &Get() {
    static EnvTrace *instance = new EnvTrace;
    return *instance;
  }
  bool enabled() const { return out_ != nullptr; }

  void Write(const char *line) {
    LocalTime t{};
    GetLocalTime(&t);
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%04u-%02u-%02u %02u:%02u:%02u.%03u [%llu] ", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                  static_cast<unsigned long long>(os_native::CurrentThreadId()));
    std::lock_guard<std::mutex> lock(mutex_);
    std::fputs(prefix, out_);
    std::fwrite(line, 1, n, out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }

 private:
  EnvTrace() {
    const char *where = std::getenv("RDZ_TRACE");
    if (where == nullptr || where[0] == '\0') return;
    if (std::strcmp(where, "stderr") == 0) {
      out_ = stderr;
      return;
    }
    // A path that cannot be opened leaves the trace off: diagnostics never fail the host.
    out_ = std::fopen(where, "a");
  }
  EnvTrace(const EnvTrace &) = delete;
  EnvTrace &operator=(const EnvTrace &) = delete;

  std::FILE *out_ = nullptr;
  std::mutex mutex_;
};

std::mutex g_exeDirMutex;
std::string g_exeDirOverride;


// 100-ns units since 1601-01-01, as a file time.
int64_t ToFileTime(const LocalTime &t) {
  constexpr int64_t kDaysFrom1601To1970 = 134774;
  const int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + kDaysFrom1601To1970;
  const int64_t ms = ((days * 24 + t.wHour) * 60 + t.wMinute) * 60000 + t.wSecond * 1000LL + t.wMilliseconds;
  return ms * 10000;
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

uint32_t GetTickCount32() {
  const int64_t now = static_cast<int64_t>(os_native::MonotonicMs()) + g_clockOffsetMs.load(std::memory_order_relaxed);
  return static_cast<uint32_t>(static_cast<uint64_t>(now));
}

void GetLocalTime(LocalTime *out) {
  if (out == nullptr) return;
  os_native::ToLocalTime(os_native::WallClockMs() + g_clockOffsetMs.load(std::memory_order_relaxed), out);
}

int32_t SysTimeDiffMs(const LocalTime *a, const LocalTime *b) {
  if (a == nullptr || b == nullptr) return 0;
  const int64_t diff = (ToFileTime(*b) - ToFileTime(*a)) / 10000;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(diff)));
}

namespace {

void TraceV(int32_t level, const char *format, va_list args) {
  if (format == nullptr) return;
  const test_seams::TraceSink sink = g_trace.sink.load(std::memory_order_acquire);
  const bool hook = LogHookLevel() >= level;
  EnvTrace *env = nullptr;
  if (sink == nullptr) {
    env = &EnvTrace::Get();
    if (!env->enabled()) env = nullptr;
  }
  if (sink == nullptr && env == nullptr && !hook) return;
  char line[2048];
  std::vsnprintf(line, sizeof line, format, args);
  if (sink != nullptr) {
    sink(line, g_trace.user.load(std::memory_order_acquire));
  } else if (env != nullptr) {
    env->Write(line);
  }
  if (hook) LogHookPost(level, line);
}

}  // namespace

void TraceMsg(const char *format, ...) {
  va_list args;
  va_start(args, format);
  TraceV(kTraceDebug, format, args);
  va_end(args);
}

void TraceMsgLevel(int32_t level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  TraceV(level, format, args);
  va_end(args);
}

std::string ExecutableDir() {
  {
    std::lock_guard<std::mutex> lock(g_exeDirMutex);
    if (!g_exeDirOverride.empty()) return g_exeDirOverride;
  }
  return os_native::ExecutableDir();
}

namespace test_seams {

void AdvanceClock(int64_t ms) { g_clockOffsetMs.fetch_add(ms, std::memory_order_relaxed); }
void ResetClock() { g_clockOffsetMs.store(0, std::memory_order_relaxed); }

void SetTraceSink(TraceSink sink, void *user) {
  // The user word goes first so that a concurrent TraceMsg never pairs a new sink with an old user.
  g_trace.user.store(user, std::memory_order_release);
  g_trace.sink.store(sink, std::memory_order_release);
}

void SetExecutableDirOverride(const char *dir) {
  std::lock_guard<std::mutex> lock(g_exeDirMutex);
  g_exeDirOverride = dir != nullptr ? dir : "";
}

}  // namespace test_seams

namespace proc {

FileLock::~FileLock() {
  Release();
}

FileLock::FileLock(FileLock &&other) noexcept : handle_(other.handle_) {
  other.handle_ = kNoHandle;
}

FileLock &FileLock::operator=(FileLock &&other) noexcept {
  if (this != &other) {
    Release();
    handle_ = other.handle_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

void FileLock::Release() {
  if (handle_ == kNoHandle) return;
  UnlockAndClose(handle_);
  handle_ = kNoHandle;
}

}  // namespace proc

}  // namespace rdz
