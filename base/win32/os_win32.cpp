// Win32 threads, critical sections, clocks and the executable's path.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// process.h after windows.h: _beginthreadex.
#include <io.h>
#include <process.h>

#include <cstdio>
#include <new>
#include <string>

#include "base/os.h"

namespace rdz {
namespace {

struct ThreadStart {
  ThreadEntry entry;
  void *arg;
};

unsigned __stdcall ThreadTrampoline(void *p) {
  const ThreadStart start = *static_cast<ThreadStart *>(p);
  delete static_cast<ThreadStart *>(p);
  start.entry(start.arg);
  return 0;
}

CRITICAL_SECTION *Native(Mutex *mutex) { return reinterpret_cast<CRITICAL_SECTION *>(mutex->opaque); }
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(Mutex::opaque));
static_assert(alignof(CRITICAL_SECTION) <= alignof(Mutex));

// 100-ns intervals from 1601-01-01 (file time) to 1970-01-01.
constexpr int64_t kFileTimeAt1970 = 116444736000000000LL;

int64_t FileTimeToInt(const FILETIME &ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

int32_t ThreadCreate(ThreadHandle *handle, int32_t /*unused*/, ThreadEntry entry, void *arg) {
  if (handle == nullptr || entry == nullptr) return -1;
  auto *start = new (std::nothrow) ThreadStart{entry, arg};
  if (start == nullptr) return -1;
  const uintptr_t h = _beginthreadex(nullptr, 0, ThreadTrampoline, start, 0, nullptr);
  if (h == 0) {
    delete start;
    return -1;
  }
  *handle = static_cast<ThreadHandle>(h);
  return 0;
}

int32_t ThreadJoin(ThreadHandle handle) {
  if (handle == 0) return 0;
  WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
  return 0;
}

int32_t ThreadClose(ThreadHandle handle) {
  if (handle != 0) CloseHandle(reinterpret_cast<HANDLE>(handle));
  return 0;
}

// Critical sections are recursive by nature.
int32_t MutexInit(Mutex *mutex) {
  InitializeCriticalSection(Native(mutex));
  return 0;
}

int32_t MutexDestroy(Mutex *mutex) {
  DeleteCriticalSection(Native(mutex));
  return 0;
}

int32_t MutexLock(Mutex *mutex) {
  EnterCriticalSection(Native(mutex));
  return 0;
}

int32_t MutexUnlock(Mutex *mutex) {
  LeaveCriticalSection(Native(mutex));
  return 0;
}

void SleepMs(uint32_t ms) { Sleep(ms); }

char PathSeparator() { return '\\'; }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

int32_t FlushFileToDisk(std::FILE *file) {
  if (file == nullptr || std::fflush(file) != 0) return -1;
  const intptr_t h = _get_osfhandle(_fileno(file));
  if (h == -1) return -1;
  return FlushFileBuffers(reinterpret_cast<HANDLE>(h)) ? 0 : -1;
}

int32_t ReplaceFileAtomic(const char *from, const char *to) {
  if (from == nullptr || to == nullptr) return -1;
  // Another process's rename of the same file, or an open of it without delete
  // sharing, makes the replace fail for as long as it lasts: access denied or a
  // sharing violation. Those are tried again; any other failure is final.
  const uint32_t start = GetTickCount();
  for (;;) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return -1;
    if (GetTickCount() - start >= kReplaceRetryMs) return -1;
    Sleep(1);
  }
}

std::FILE *OpenExistingShared(const char *path) {
  if (path == nullptr) return nullptr;
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd == -1) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE *f = _fdopen(fd, "rb+");
  if (f == nullptr) _close(fd);
  return f;
}

uint8_t *AllocZeroedPages(size_t n) {
  return static_cast<uint8_t *>(VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void FreeZeroedPages(uint8_t *p, size_t /*n*/) {
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

namespace os_native {

// The low 32 bits are the system tick count; the 64-bit count does not wrap.
uint64_t MonotonicMs() { return GetTickCount64(); }

int64_t WallClockMs() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  return (FileTimeToInt(ft) - kFileTimeAt1970) / 10000;
}

void ToLocalTime(int64_t wallMs, LocalTime *out) {
  if (out == nullptr) return;
  int64_t fileTime = wallMs * 10000 + kFileTimeAt1970;
  if (fileTime < 0) fileTime = 0;
  FILETIME ft{};
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(fileTime) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(fileTime) >> 32);
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    // Outside the range the system converts: the current local time rather than garbage.
    ::GetLocalTime(&local);
  }
  out->wYear = local.wYear;
  out->wMonth = local.wMonth;
  out->wDayOfWeek = local.wDayOfWeek;
  out->wDay = local.wDay;
  out->wHour = local.wHour;
  out->wMinute = local.wMinute;
  out->wSecond = local.wSecond;
  out->wMilliseconds = local.wMilliseconds;
}

// The directory of the process image (not of this DLL), without the trailing backslash.
std::string ExecutableDir() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return ".";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    // Truncated: try again with room for the longest path the system allows.
    if (path.size() >= 32768) return ".";
    path.resize(path.size() * 4);
  }
  const size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  // At a drive's root this is "C:", which still joins with a backslash and a name.
  return path.substr(0, sep);
}

uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace os_native
}  // namespace rdz
