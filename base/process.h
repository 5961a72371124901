// Child processes and cross-process file locks for tests and tools: one
// implementation per platform (posix/, win32/) behind these declarations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/os.h"

namespace rdz::proc {

// A time-out without a limit.
inline constexpr int kInfinite = -1;

// The exit codes Wait() reports for a child ended by Kill() and by Terminate().
// POSIX reports 128 + the signal number for any child a signal ended; Win32 ends
// the child with these codes so that both platforms read alike.
inline constexpr int kKilledExitCode = 137;
inline constexpr int kTerminatedExitCode = 143;

// Where the child's standard input comes from.
enum class Input {
  kNull,  // the null device
  kPipe,  // a pipe the parent writes with WriteInput() and closes with CloseInput()
};

// Where the child's standard output or error goes.
enum class Output {
  kInherit,  // the parent's
  kNull,     // the null device
  kPipe,     // a pipe the parent reads with ReadLine() (stdout only)
  kFile,     // a file, created or truncated
  kStdout,   // wherever stdout goes (stderr only)
};

struct ProcessOptions {
  // argv[0] is the program: a path, or a bare name looked up on PATH.
  std::vector<std::string> argv;
  // Variables added to (or replacing those of) the parent's environment.
  std::vector<std::pair<std::string, std::string>> env;
  Input stdinFrom = Input::kNull;
  Output stdoutTo = Output::kInherit;
  Output stderrTo = Output::kInherit;
  std::string stdoutFile;  // with Output::kFile
  std::string stderrFile;  // with Output::kFile
};

struct WaitResult {
  bool exited = false;  // false: still running when the time-out passed, or never started
  int exitCode = -1;    // the exit code, or 128 + the signal number when a signal ended it
};

enum class LineResult {
  kLine,     // a line, without its "\n" or "\r\n"
  kTimeout,  // no complete line within the time-out
  kEnd,      // the output is closed and drained
};

// A child process, killed and reaped by the destructor if it still runs.
class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();
  ChildProcess(ChildProcess &&other) noexcept;
  ChildProcess &operator=(ChildProcess &&other) noexcept;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Starts the program. False, with the reason in *error, when it cannot be
  // started (or when this object already holds a child).
  bool Start(const ProcessOptions &options, std::string *error = nullptr);
  bool started() const;
  // The system's process id, or -1 before Start().
  int64_t pid() const;

  // Reads one line of the child's stdout pipe, waiting at most timeoutMs. A last
  // line without a newline comes out once the output ends.
  LineResult ReadLine(std::string *line, int timeoutMs);
  // Writes to the child's stdin pipe. False when it is closed or missing.
  bool WriteInput(std::string_view bytes);
  void CloseInput();

  // Ends the child at once (SIGKILL, TerminateProcess). True when it was signalled.
  bool Kill();
  // Asks the child to stop (SIGTERM). Win32 has no such request for a console
  // program without a shared console, so there it ends the child as Kill() does.
  bool Terminate();
  // Freezes and thaws every thread of the child (SIGSTOP/SIGCONT,
  // NtSuspendProcess/NtResumeProcess). Suspend() returns once the child is stopped.
  bool Suspend();
  bool Resume();

  // Waits at most timeoutMs (kInfinite: no limit) for the child to end and reaps it.
  // Once it has ended, every later call returns the same result.
  WaitResult Wait(int timeoutMs);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An exclusive lock on a file, shared by every process of the machine
// (flock, LockFileEx). The file is created when missing and left in place.
class FileLock {
 public:
  FileLock() = default;
  // Takes the lock, waiting at most timeoutMs (kInfinite: no limit); held() tells.
  explicit FileLock(const std::string &path, int timeoutMs = kInfinite);
  ~FileLock();
  FileLock(FileLock &&other) noexcept;
  FileLock &operator=(FileLock &&other) noexcept;
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

  bool held() const { return handle_ != kNoHandle; }
  void Release();

 private:
  static constexpr intptr_t kNoHandle = -1;
  // Unlocks and closes a held handle: the one part of the release that each OS
  // layer has its own.
  static void UnlockAndClose(intptr_t handle);
  intptr_t handle_ = kNoHandle;  // a file descriptor or a HANDLE
};

// The lock file that guards the fixed port (or group of ports) `name` against
// parallel test runs: /tmp/rdz-port-<name>.lock on POSIX, in the temp folder on Win32.
std::string PortLockPath(const std::string &name);

// The platform's file name of a program: base, or base + ".exe".
std::string ExecutableName(const std::string &base);

// The directory of the running executable, ignoring the ExecutableDir() test seam
// (tests point that at their data while their helper programs stay beside them).
inline std::string ProgramDir() {
  return os_native::ExecutableDir();
}

// A helper program built beside the running executable.
inline std::string HelperProgramPath(const std::string &base) {
  return ProgramDir() + PathSeparator() + ExecutableName(base);
}

// Whether a process with this id exists. On POSIX an ended child that nobody has
// reaped yet still exists.
bool ProcessAlive(int64_t pid);

}  // namespace rdz::proc
