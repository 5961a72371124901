// POSIX threads, recursive mutexes, clocks and the executable's path.
#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdio>
#include <new>

#include "base/os.h"

namespace rdz {
namespace {

// Maps the base library's threads, locks, clocks, files and pages onto POSIX calls. A thread
// handle is the address of a heap record that ThreadCreate makes, the new thread reads its entry
// and argument from, ThreadJoin uses and ThreadClose deletes, so the calls have to come in that
// order. Locks live inside the caller's own Mutex storage and need MutexInit before use. The
// os_native functions give raw clock and path values, without the test offsets and overrides.
struct PosixThread {
  pthread_t thread;
  ThreadEntry entry;
  void *arg;
};

// Adapts the entry to the signature pthreads expects; the entry's return value is dropped. It must
// not read t->thread, which pthread_create may still be storing when this starts.
void *ThreadTrampoline(void *p) {
  auto *t = static_cast<PosixThread *>(p);
  t->entry(t->arg);
  return nullptr;
}

pthread_mutex_t *Native(Mutex *mutex) { return reinterpret_cast<pthread_mutex_t *>(mutex->opaque); }
// The opaque bytes have to hold the native mutex on this platform; a larger or more strictly
// aligned one stops the build here.
static_assert(sizeof(pthread_mutex_t) <= sizeof(Mutex::opaque));
static_assert(alignof(pthread_mutex_t) <= alignof(Mutex));

}  // namespace

int32_t ThreadCreate(ThreadHandle *handle, int32_t /*unused*/, ThreadEntry entry, void *arg) {
  if (handle == nullptr || entry == nullptr) return -1;
  auto *t = new (std::nothrow) PosixThread{};
  if (t == nullptr) return -1;
  t->entry = entry;
  t->arg = arg;
  if (pthread_create(&t->thread, nullptr, ThreadTrampoline, t) != 0) {
    // No thread was started, so the record still belongs to this function.
    delete t;
    return -1;
  }
  *handle = reinterpret_cast<ThreadHandle>(t);
  return 0;
}

int32_t ThreadJoin(ThreadHandle handle) {
  // ThreadHandle is an integer at the boundary; it holds the PosixThread made by ThreadCreate.
  auto *t = reinterpret_cast<PosixThread *>(handle);  // NOLINT(performance-no-int-to-ptr)
  if (t == nullptr) return 0;
  pthread_join(t->thread, nullptr);
  return 0;
}

// The record is freed whether or not the thread has ended, hence the join first. A handle of 0
// does nothing.
int32_t ThreadClose(ThreadHandle handle) {
  delete reinterpret_cast<PosixThread *>(handle);  // NOLINT(performance-no-int-to-ptr): see ThreadJoin
  return 0;
}

int32_t MutexInit(Mutex *mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive locking lets a function that holds the lock call another that takes it again; each
  // lock needs its own unlock.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(Native(mutex), &attr);
  pthread_mutexattr_destroy(&attr);
  return 0;
}

int32_t MutexDestroy(Mutex *mutex) {
  pthread_mutex_destroy(Native(mutex));
  return 0;
}

int32_t MutexLock(Mutex *mutex) {
  pthread_mutex_lock(Native(mutex));
  return 0;
}

int32_t MutexUnlock(Mutex *mutex) {
  pthread_mutex_unlock(Native(mutex));
  return 0;
}

void SleepMs(uint32_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns, since the nanosecond field has to stay below one second.
  // On a signal, nanosleep writes the remaining time back into ts, so the loop sleeps only the
  // rest.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

char PathSeparator() { return '/'; }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

int32_t FlushFileToDisk(std::FILE *file) {
  // The stdio buffer has to reach the kernel first, because fsync knows nothing of bytes still
  // held in the process.
  if (file == nullptr || std::fflush(file) != 0) return -1;
  return fsync(fileno(file)) == 0 ? 0 : -1;
}

int32_t ReplaceFileAtomic(const char *from, const char *to) {
  if (from == nullptr || to == nullptr) return -1;
  return std::rename(from, to) == 0 ? 0 : -1;
}

std::FILE *OpenExistingShared(const char *path) { return path == nullptr ? nullptr : std::fopen(path, "rb+"); }

uint8_t *AllocZeroedPages(size_t n) {
  // Anonymous pages read as zero and get memory only when touched. Failure is MAP_FAILED, not
  // null, so it is translated below.
  void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

// n has to be the size given to AllocZeroedPages; a smaller one could leave pages mapped.
void FreeZeroedPages(uint8_t *p, size_t n) {
  if (p != nullptr) munmap(p, n);
}

namespace os_native {

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int64_t WallClockMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void ToLocalTime(int64_t wallMs, LocalTime *out) {
  int64_t secs = wallMs / 1000;
  int64_t ms = wallMs % 1000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // which becomes -1 s and 999 ms.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const auto t = static_cast<time_t>(secs);
  tm local{};
  localtime_r(&t, &local);
  out->wYear = static_cast<uint16_t>(local.tm_year + 1900);
  out->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
  out->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
  out->wDay = static_cast<uint16_t>(local.tm_mday);
  out->wHour = static_cast<uint16_t>(local.tm_hour);
  out->wMinute = static_cast<uint16_t>(local.tm_min);
  // tm_sec may be 60 in a leap second; it is held at 59 to stay in the record's usual range.
  out->wSecond = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  out->wMilliseconds = static_cast<uint16_t>(ms);
}

std::string ExecutableDir() {
  char path[PATH_MAX];
  // readlink adds no terminator, so the string below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // For a program directly in the root, the separator is the directory itself and has to stay.
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

uint64_t CurrentThreadId() {
#if defined(__linux__)
  return static_cast<uint64_t>(syscall(SYS_gettid));
#else
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pthread_self()));
#endif
}

}  // namespace os_native
}  // namespace rdz
