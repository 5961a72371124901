// Win32 child processes (CreateProcessW, anonymous pipes, TerminateProcess) and
// LockFileEx file locks.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cwchar>
#include <mutex>

#include "base/process.h"

namespace rdz::proc {
namespace {

using Clock = std::chrono::steady_clock;

// The longest pause between two polls of a pipe or a busy lock.
constexpr DWORD kPollStepMaxMs = 20;

// The time left in the form Sleep() and the wait functions take. Fractions are cut off, so with
// 0.4 ms to go the result is already 0, which callers treat as expired.
DWORD MsLeft(bool limited, Clock::time_point deadline) {
  if (!limited) return INFINITE;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(left);
}

// Tests both values because CreateFileW() reports failure with INVALID_HANDLE_VALUE and other
// calls with null. Nulling the handle makes a second close harmless, which the destructor and
// CloseInput() rely on.
void CloseH(HANDLE *h) {
  if (*h != nullptr && *h != INVALID_HANDLE_VALUE) CloseHandle(*h);
  *h = nullptr;
}

void SetError(std::string *error, const std::string &text) {
  if (error != nullptr) *error = text;
}

std::string LastErrorText(const std::string &what) {
  return what + ": error " + std::to_string(static_cast<unsigned long>(GetLastError()));
}

// Converts in two passes, first to measure and then to fill. Malformed UTF-8 returns false instead
// of being replaced by substitute characters. Empty text is handled first, because
// MultiByteToWideChar() treats a zero length as an error.
bool Widen(const std::string &in, std::wstring *out) {
  out->clear();
  if (in.empty()) return true;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), out->data(), n) ==
         n;
}

std::string Narrow(const std::wstring &in) {
  if (in.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Appends one argument quoted so that the C runtime's parser (and CommandLineToArgvW)
// gives it back unchanged: backslashes double only before a quote or the closing quote.
void AppendQuoted(const std::wstring &arg, std::wstring *cmd) {
  if (!cmd->empty()) cmd->push_back(L' ');
  // An argument without blanks or quotes goes in as it is, and its backslashes stay single. An
  // empty one must still be quoted, or it would vanish from the child's argv.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd->append(arg);
    return;
  }
  cmd->push_back(L'"');
  // Counts a run of backslashes until the next character shows how to write it. One backslash
  // before a quote becomes 1 * 2 + 1 = 3, the last of which escapes the quote; before any other
  // character the run is copied unchanged.
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      cmd->append(backslashes * 2 + 1, L'\\');
    } else {
      cmd->append(backslashes, L'\\');
    }
    backslashes = 0;
    cmd->push_back(c);
  }
  cmd->append(backslashes * 2, L'\\');
  cmd->push_back(L'"');
}

bool SameName(const std::wstring &a, const std::wstring &b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The parent's environment block with the additions replacing variables of the same
// name (names compare without case). Empty when a text is not valid UTF-8.
std::wstring MergedEnvironment(const std::vector<std::pair<std::string, std::string>> &additions) {
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto &a : additions) {
    std::wstring name;
    std::wstring value;
    // An empty result signals the error. It cannot be mistaken for success, because a finished
    // block holds at least its terminator.
    if (!Widen(a.first, &name) || !Widen(a.second, &value) || name.empty()) return {};
    wide.emplace_back(std::move(name), std::move(value));
  }
  std::wstring block;
  wchar_t *env = GetEnvironmentStringsW();
  // The block is a series of NUL-terminated entries closed by an empty one, so each step skips one
  // string and its terminator.
  for (const wchar_t *e = env; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::wstring entry(e);
    // Entries such as "=C:=C:\dir" start with '='; their name runs to the next one.
    const size_t eq = entry.find(L'=', 1);
    const std::wstring name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto &w : wide)
      replaced = replaced || SameName(w.first, name);
    if (replaced) continue;
    block.append(entry);
    block.push_back(L'\0');
  }
  if (env != nullptr) FreeEnvironmentStringsW(env);
  for (const auto &w : wide) {
    block.append(w.first).append(L"=").append(w.second);
    block.push_back(L'\0');
  }
  // The second NUL in a row ends the whole block.
  block.push_back(L'\0');
  return block;
}

// Handles are made inheritable only while this lock is held, so that two children
// started at once never inherit each other's pipe ends.
std::mutex g_spawnMutex;

// The caller's attributes decide whether the child can inherit the handle; an OpenNull() handle
// passed to a child needs the inheritable ones.
HANDLE OpenNull(DWORD access, SECURITY_ATTRIBUTES *sa) {
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, sa, OPEN_EXISTING, 0, nullptr);
}

using NtProcessCall = LONG(NTAPI *)(HANDLE);

// Looks the function up at run time in ntdll.dll. The result is null when the name is missing, and
// Suspend() and Resume() then return false.
NtProcessCall NtProcessFunction(const char *name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  // Through a generic function pointer, which converts to any other without a warning.
  return reinterpret_cast<NtProcessCall>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, name)));
}

}  // namespace

// Owns the process handle and the parent's pipe ends. ChildProcess gets an Impl only after a
// successful start, so process is non-null in every Impl its methods reach; one dropped by a
// failed Start() just closes its pipe ends.
struct ChildProcess::Impl {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE stdinWrite = nullptr;
  HANDLE stdoutRead = nullptr;
  // Bytes read from the pipe but not yet returned as lines; a partial line waits here between
  // ReadLine() calls.
  std::string pending;
  bool outputEnded = false;
  // Set once the end of the process has been seen. From then on result is final and the process is
  // no longer signalled or waited for.
  bool reaped = false;
  WaitResult result;

  ~Impl() {
    CloseH(&stdinWrite);
    if (process != nullptr && !reaped) {
      TerminateProcess(process, static_cast<UINT>(kKilledExitCode));
      // TerminateProcess() only starts the ending, so the wait makes sure the child is gone when
      // the destructor returns. The process handle must stay open until then. For a child that has
      // already ended the wait returns at once.
      Reap(INFINITE);
    }
    CloseH(&stdoutRead);
    CloseH(&process);
  }

  // Waits for the process and stores its result the first time it is seen to have ended; a
  // time-out returns a default WaitResult and changes nothing.
  WaitResult Reap(DWORD ms) {
    if (!reaped && WaitForSingleObject(process, ms) == WAIT_OBJECT_0) {
      DWORD code = 0;
      reaped = true;
      result.exited = true;
      // Asked only after the wait succeeded, so this is the real exit code and not the "still
      // active" value. The DWORD is reinterpreted as an int: 0xC0000005 is reported as
      // -1073741819.
      result.exitCode = GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
    }
    return reaped ? result : WaitResult{};
  }

  // Does not wait, so Wait() is still needed to collect the result. Returns false for a reaped
  // child, and also for one that has ended unreaped, as TerminateProcess() then fails.
  bool End(int code) {
    return process != nullptr && !reaped && TerminateProcess(process, static_cast<UINT>(code)) != 0;
  }
};

// These are defined here, where Impl is complete, because unique_ptr needs the full type to
// destroy it.
ChildProcess::ChildProcess() = default;
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess &&other) noexcept = default;
// Assigning over an object that still holds a running child destroys its Impl and so kills that
// child.
ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept = default;

// Checks and converts all text before opening any handle, then builds everything in a local Impl.
// impl_ is set as the last step, so after a failure the object is still empty and Start() can be
// called again.
bool ChildProcess::Start(const ProcessOptions &options, std::string *error) {
  // Wait() does not clear impl_, so an object whose child has ended cannot start another one.
  if (impl_ != nullptr) {
    SetError(error, "a child was already started");
    return false;
  }
  if (options.argv.empty() || options.argv[0].empty()) {
    SetError(error, "no program");
    return false;
  }
  if (options.stdoutTo == Output::kStdout || options.stderrTo == Output::kPipe) {
    SetError(error, "stdout cannot go to itself, and stderr reaches a pipe only through Output::kStdout");
    return false;
  }
  std::wstring cmd;
  for (const auto &a : options.argv) {
    std::wstring w;
    if (!Widen(a, &w)) {
      SetError(error, "an argument is not valid UTF-8");
      return false;
    }
    AppendQuoted(w, &cmd);
  }
  std::wstring envBlock;
  if (!options.env.empty()) {
    envBlock = MergedEnvironment(options.env);
    if (envBlock.empty()) {
      SetError(error, "an environment variable is not valid UTF-8 or has no name");
      return false;
    }
  }
  std::wstring stdoutFile;
  std::wstring stderrFile;
  if (!Widen(options.stdoutFile, &stdoutFile) || !Widen(options.stderrFile, &stderrFile)) {
    SetError(error, "an output file name is not valid UTF-8");
    return false;
  }

  auto impl = std::make_unique<Impl>();
  // The child's ends, inheritable; closed here once the child has its copies.
  HANDLE childIn = nullptr;
  HANDLE childOut = nullptr;
  HANDLE childErr = nullptr;
  auto closeChildEnds = [&] {
    CloseH(&childIn);
    CloseH(&childOut);
    CloseH(&childErr);
  };
  // Held until the function returns. CreateProcessW() below passes on every inheritable handle of
  // this process, so the child's ends must be both created and closed under the lock.
  std::lock_guard<std::mutex> lock(g_spawnMutex);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

  if (options.stdinFrom == Input::kPipe) {
    if (!CreatePipe(&childIn, &impl->stdinWrite, &inherit, 0)) {
      SetError(error, LastErrorText("CreatePipe"));
      return false;
    }
    // CreatePipe() made both ends inheritable. If the child got a copy of the write end, its own
    // stdin would never reach the end after CloseInput().
    SetHandleInformation(impl->stdinWrite, HANDLE_FLAG_INHERIT, 0);
  } else {
    childIn = OpenNull(GENERIC_READ, &inherit);
  }

  // Opens the child's handle for one output stream into *child. False means that *error is set and
  // the caller must close the ends opened so far.
  auto redirect = [&](DWORD stdId, Output to, const std::wstring &file, HANDLE *child) -> bool {
    switch (to) {
      case Output::kInherit: {
        const HANDLE own = GetStdHandle(stdId);
        // An inheritable duplicate leaves the parent's own handle unchanged and gives
        // closeChildEnds() one that it may close.
        if (own == nullptr || own == INVALID_HANDLE_VALUE ||
            !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), child, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
          // Nothing to inherit (no console, closed handle): the child writes nowhere.
          *child = OpenNull(GENERIC_WRITE, &inherit);
        }
        break;
      }
      case Output::kNull:
        *child = OpenNull(GENERIC_WRITE, &inherit);
        break;
      // Only stdout gets here, as kPipe for stderr was refused above, so stdoutRead is never
      // overwritten.
      case Output::kPipe:
        if (!CreatePipe(&impl->stdoutRead, child, &inherit, 0)) {
          SetError(error, LastErrorText("CreatePipe"));
          return false;
        }
        // The parent's read end stays out of the child; otherwise the pipe would keep a reader
        // after the parent closed its own.
        SetHandleInformation(impl->stdoutRead, HANDLE_FLAG_INHERIT, 0);
        break;
      case Output::kFile:
        *child = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (*child == INVALID_HANDLE_VALUE) {
          *child = nullptr;
          SetError(error, LastErrorText("cannot create " + Narrow(file)));
          return false;
        }
        break;
      // Leaves childErr null; the startup information below uses childOut for both streams.
      case Output::kStdout:
        break;
    }
    return true;
  };
  if (!redirect(STD_OUTPUT_HANDLE, options.stdoutTo, stdoutFile, &childOut) ||
      !redirect(STD_ERROR_HANDLE, options.stderrTo, stderrFile, &childErr)) {
    closeChildEnds();
    return false;
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = childIn;
  si.hStdOutput = childOut;
  si.hStdError = options.stderrTo == Output::kStdout ? childOut : childErr;
  PROCESS_INFORMATION pi{};
  // The block is UTF-16 and must be announced as such. Without additions a null block is passed
  // and the child gets the parent's environment.
  const DWORD flags = envBlock.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT;
  // With no application name, the program is taken from the first argument in cmd and searched for
  // on PATH. The call may write into the command line, hence the mutable buffer.
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags,
                                 envBlock.empty() ? nullptr : envBlock.data(), nullptr, &si, &pi);
  // Taken before the handles are closed, since closing them can change the last error.
  const std::string failure = ok ? std::string() : LastErrorText(options.argv[0]);
  // The parent must drop its copy of the stdout write end, or ReadLine() would never see the pipe
  // end after the child exits.
  closeChildEnds();
  if (!ok) {
    SetError(error, failure);
    return false;
  }
  CloseHandle(pi.hThread);
  impl->process = pi.hProcess;
  impl->pid = pi.dwProcessId;
  // Without a stdout pipe the output counts as ended, so ReadLine() returns kEnd and never touches
  // the null handle.
  impl->outputEnded = impl->stdoutRead == nullptr;
  impl_ = std::move(impl);
  return true;
}

bool ChildProcess::started() const {
  return impl_ != nullptr;
}

int64_t ChildProcess::pid() const {
  return impl_ != nullptr ? static_cast<int64_t>(impl_->pid) : -1;
}

// Tries buffered lines, then the end, then the pipe, and only then the clock, so a time-out of 0
// still returns a line that is already there. On kTimeout a partial line stays in pending for the
// next call.
LineResult ChildProcess::ReadLine(std::string *line, int timeoutMs) {
  line->clear();
  if (impl_ == nullptr) return LineResult::kEnd;
  Impl &p = *impl_;
  const bool limited = timeoutMs >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  DWORD stepMs = 1;
  for (;;) {
    const size_t nl = p.pending.find('\n');
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > 0 && p.pending[end - 1] == '\r') --end;
      line->assign(p.pending, 0, end);
      p.pending.erase(0, nl + 1);
      return LineResult::kLine;
    }
    if (p.outputEnded) {
      if (p.pending.empty()) return LineResult::kEnd;
      // The last line may lack its newline: after "a\r\nb" the calls give "a", then "b", then
      // kEnd.
      if (p.pending.back() == '\r') p.pending.pop_back();
      line->swap(p.pending);
      p.pending.clear();
      return LineResult::kLine;
    }
    // Anonymous pipes cannot be waited on: peek, and pause a little while empty.
    DWORD avail = 0;
    // Fails once every copy of the write end is closed and the data is drained. A grandchild that
    // inherited the child's stdout can therefore delay the end beyond the child's exit.
    if (!PeekNamedPipe(p.stdoutRead, nullptr, 0, nullptr, &avail, nullptr)) {
      p.outputEnded = true;
      CloseH(&p.stdoutRead);
      continue;
    }
    if (avail > 0) {
      char buf[4096];
      DWORD got = 0;
      // Asking for no more than the peek reported keeps ReadFile() from blocking past the
      // deadline.
      const DWORD want = avail < sizeof buf ? avail : static_cast<DWORD>(sizeof buf);
      if (!ReadFile(p.stdoutRead, buf, want, &got, nullptr) || got == 0) {
        p.outputEnded = true;
        CloseH(&p.stdoutRead);
        continue;
      }
      p.pending.append(buf, got);
      stepMs = 1;
      continue;
    }
    const DWORD left = MsLeft(limited, deadline);
    if (left == 0) return LineResult::kTimeout;
    Sleep(stepMs < left ? stepMs : left);
    // The pause grows 1, 2, 4, 8, 16, 20 ms and starts again at 1 when data arrives: quick replies
    // are noticed soon and a silent child costs little.
    stepMs = stepMs * 2 > kPollStepMaxMs ? kPollStepMaxMs : stepMs * 2;
  }
}

// Blocks while the pipe is full and the child does not read. A false return can come after part of
// the bytes has been written.
bool ChildProcess::WriteInput(std::string_view bytes) {
  if (impl_ == nullptr || impl_->stdinWrite == nullptr) return false;
  while (!bytes.empty()) {
    DWORD wrote = 0;
    const DWORD chunk = bytes.size() > 65536 ? 65536u : static_cast<DWORD>(bytes.size());
    if (!WriteFile(impl_->stdinWrite, bytes.data(), chunk, &wrote, nullptr) || wrote == 0) return false;
    bytes.remove_prefix(wrote);
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (impl_ != nullptr) CloseH(&impl_->stdinWrite);
}

bool ChildProcess::Kill() {
  return impl_ != nullptr && impl_->End(kKilledExitCode);
}

bool ChildProcess::Terminate() {
  return impl_ != nullptr && impl_->End(kTerminatedExitCode);
}

// The result is an NTSTATUS, where negative values are errors. Suspensions are counted by the
// system, so two Suspend() calls need two Resume() calls.
bool ChildProcess::Suspend() {
  static const NtProcessCall suspend = NtProcessFunction("NtSuspendProcess");
  return impl_ != nullptr && !impl_->reaped && suspend != nullptr && suspend(impl_->process) >= 0;
}

bool ChildProcess::Resume() {
  static const NtProcessCall resume = NtProcessFunction("NtResumeProcess");
  return impl_ != nullptr && !impl_->reaped && resume != nullptr && resume(impl_->process) >= 0;
}

// A time-out of 0 only checks whether the child has ended.
WaitResult ChildProcess::Wait(int timeoutMs) {
  if (impl_ == nullptr) return WaitResult{};
  return impl_->Reap(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
}

// Every early return leaves handle_ at kNoHandle, so held() is the only sign of failure.
FileLock::FileLock(const std::string &path, int timeoutMs) {
  std::wstring wpath;
  if (!Widen(path, &wpath) || wpath.empty()) return;
  // Not inheritable: a child started while the lock is held must not keep it alive.
  HANDLE h =
      CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const bool limited = timeoutMs >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  // Without a limit LockFileEx() itself blocks until the lock is free. With one it must return at
  // once, and the loop below tries again until the deadline.
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (limited ? LOCKFILE_FAIL_IMMEDIATELY : 0);
  DWORD stepMs = 1;
  for (;;) {
    // Offset 0 with the largest length covers the whole file; a range may reach past the end, so
    // an empty file can be locked too.
    OVERLAPPED whole{};
    if (LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &whole)) {
      handle_ = reinterpret_cast<intptr_t>(h);
      return;
    }
    const DWORD left = MsLeft(limited, deadline);
    // Only a lock held elsewhere is worth another try; any other error gives up at once. A
    // time-out of 0 makes exactly one attempt.
    if (GetLastError() != ERROR_LOCK_VIOLATION || left == 0) break;
    Sleep(stepMs < left ? stepMs : left);
    stepMs = stepMs * 2 > kPollStepMaxMs ? kPollStepMaxMs : stepMs * 2;
  }
  CloseHandle(h);
}

void FileLock::UnlockAndClose(intptr_t handle) {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  OVERLAPPED whole{};
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(h);
}

std::string PortLockPath(const std::string &name) {
  wchar_t dir[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  // GetTempPathW() returns 0 on failure and the needed size when the buffer is too small; both
  // fall back to the current directory. The name 8080 gives rdz-port-8080.lock in the chosen
  // folder.
  std::string base = n > 0 && n <= MAX_PATH ? Narrow(std::wstring(dir, n)) : std::string(".\\");
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base.push_back('\\');
  return base + "rdz-port-" + name + ".lock";
}

std::string ExecutableName(const std::string &base) {
  return base + ".exe";
}

bool ProcessAlive(int64_t pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Being denied access shows that the process exists, though this one may not open it.
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process can still be opened while someone holds a handle to it, so opening proves
  // nothing. Its handle is signalled from then on, and only a running one times out.
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

}  // namespace rdz::proc
