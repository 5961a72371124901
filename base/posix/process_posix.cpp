// POSIX child processes (posix_spawn, pipes, waitpid) and flock file locks.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/process.h"

// Starts and controls one child process per object, and provides file locks shared between
// processes. Start builds pipes and redirections, spawns the child and stores its state in an
// Impl; ReadLine and WriteInput then use the parent's pipe ends, while Wait, Suspend and the
// destructor collect its status. Once that status is recorded, the pid is no longer signalled,
// since the system may give it to another process. Waits with a limit poll with growing pauses up
// to a deadline on the steady clock, so changes of the wall time don't affect them.
extern char **environ;

namespace rdz::proc {
namespace {

using Clock = std::chrono::steady_clock;

// The exit codes that Record computes as 128 plus the signal number have to match the shared
// constants: SIGKILL is 9, so 137.
static_assert(kKilledExitCode == 128 + SIGKILL);
static_assert(kTerminatedExitCode == 128 + SIGTERM);

// The longest pause between two polls of a child's state or a busy lock.
constexpr int kPollStepMaxMs = 20;

// Milliseconds left until deadline for poll(): -1 without a limit, never below 0.
int MsLeft(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Storing -1 makes a second call harmless, which the shared cleanup in Start and the Impl
// destructor rely on.
void CloseFd(int *fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

void SetError(std::string *error, const std::string &text) {
  if (error != nullptr) *error = text;
}

std::string ErrnoText(const char *what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Both ends close on exec, so that no other child started meanwhile keeps a copy.
bool MakePipe(int fds[2]) {
  return ::pipe2(fds, O_CLOEXEC) == 0;
}

// The parent's environment with the additions replacing variables of the same name.
std::vector<std::string> MergedEnvironment(const std::vector<std::pair<std::string, std::string>> &additions) {
  std::vector<std::string> merged;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without '=' counts as a name as a whole, since substr accepts npos as a length.
    // With PATH=/bin inherited and PATH set to /x in the additions, the old entry is dropped here
    // and PATH=/x is appended below.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto &add : additions)
      replaced = replaced || add.first == name;
    if (!replaced) merged.emplace_back(entry);
  }
  for (const auto &add : additions)
    merged.push_back(add.first + "=" + add.second);
  return merged;
}

// Owns a posix_spawn_file_actions_t and a posix_spawnattr_t for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  // A copy would destroy the same native objects twice.
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;
};

}  // namespace

// State of one started child. stdinFd and stdoutFd are the parent's pipe ends, or -1 when there is
// no pipe or it has been closed; pending holds bytes read but not yet returned as lines. reaped
// means that the exit has been seen and result is final.
struct ChildProcess::Impl {
  pid_t pid = -1;
  int stdinFd = -1;
  int stdoutFd = -1;
  std::string pending;
  bool outputEnded = false;
  bool suspended = false;
  bool reaped = false;
  WaitResult result;

  // A child still running is killed and then waited for without a limit, so no zombie is left.
  // SIGKILL also ends a suspended child, so this wait doesn't need a Resume.
  ~Impl() {
    CloseFd(&stdinFd);
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      Reap(false, Clock::time_point{});
    }
    CloseFd(&stdoutFd);
  }

  void Record(int status) {
    reaped = true;
    result.exited = true;
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exitCode = 128 + WTERMSIG(status);
    }
  }

  // Polls waitpid until the child ends or the deadline passes.
  WaitResult Reap(bool limited, Clock::time_point deadline) {
    int stepMs = 1;
    while (!reaped) {
      int status = 0;
      // WNOHANG returns 0 while the child runs. Without WUNTRACED a stopped child also counts as
      // running, so waiting on a suspended one lasts until the deadline.
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        Record(status);
        break;
      }
      if (r < 0 && errno != EINTR) {
        // Reaped elsewhere (SIGCHLD ignored, a stray waitpid(-1)): it has ended, code unknown.
        reaped = true;
        result.exited = true;
        break;
      }
      if (r == 0) {
        const int left = MsLeft(limited, deadline);
        if (left == 0) break;
        // The pause never goes past the deadline. With 10 ms allowed, the sleeps are about 1, 2, 4
        // and then the remaining 3 ms.
        const int step = left < 0 || stepMs < left ? stepMs : left;
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        // Pauses double from 1 through 16 ms and then stay at 20, so short-lived children are
        // noticed quickly and long waits cost little.
        stepMs = stepMs * 2 > kPollStepMaxMs ? kPollStepMaxMs : stepMs * 2;
      }
    }
    // A time-out gives a default result and changes nothing, so the caller can wait again; after
    // the exit, each call returns the same stored result.
    return reaped ? result : WaitResult{};
  }

  bool Signal(int sig) const { return pid > 0 && !reaped && ::kill(pid, sig) == 0; }
};

// Defaulted here because Impl is complete only in this source file, and destroying or replacing
// impl_ needs its destructor.
ChildProcess::ChildProcess() = default;
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess &&other) noexcept = default;
ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept = default;

// Returns true once the child is spawned. impl_ is set only at the very end, so a failed Start
// leaves the object unused and it can be tried again.
bool ChildProcess::Start(const ProcessOptions &options, std::string *error) {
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
  auto impl = std::make_unique<Impl>();
  SpawnSetup setup;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // Closes whatever is open at the time of the call; ends not yet made, or already closed, are -1
  // and skipped.
  auto closeAll = [&] {
    CloseFd(&in[0]);
    CloseFd(&in[1]);
    CloseFd(&out[0]);
    CloseFd(&out[1]);
  };

  if (options.stdinFrom == Input::kPipe) {
    if (!MakePipe(in)) {
      SetError(error, ErrnoText("pipe", errno));
      return false;
    }
    // The copy made by dup2 doesn't carry close-on-exec, so the child keeps descriptor 0 while the
    // pipe's original ends close at exec.
    posix_spawn_file_actions_adddup2(&setup.actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }

  auto redirect = [&](int fd, Output to, const std::string &file) {
    switch (to) {
      case Output::kInherit:
        break;
      case Output::kNull:
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_WRONLY, 0);
        break;
      case Output::kPipe:
        posix_spawn_file_actions_adddup2(&setup.actions, out[1], fd);
        break;
      case Output::kFile:
        posix_spawn_file_actions_addopen(&setup.actions, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
      case Output::kStdout:
        posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, fd);
        break;
    }
  };
  if (options.stdoutTo == Output::kPipe && !MakePipe(out)) {
    // Saved first, because the closes below may change errno.
    const int err = errno;
    closeAll();
    SetError(error, ErrnoText("pipe", err));
    return false;
  }
  // File actions run in the order they were added. stdout has to come first so that a stderr set
  // to Output::kStdout copies the redirected stdout and not the parent's.
  redirect(STDOUT_FILENO, options.stdoutTo, options.stdoutFile);
  redirect(STDERR_FILENO, options.stderrTo, options.stderrFile);

  // The child starts with no blocked signals and default handlers, whatever the test runner set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char *> argv;
  for (const auto &a : options.argv)
    argv.push_back(const_cast<char *>(a.c_str()));
  // argv and envp both have to end with a null pointer.
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char *> envp;
  char **envArg = environ;
  if (!options.env.empty()) {
    envStrings = MergedEnvironment(options.env);
    // envp points into envStrings, which therefore must not change or go away before the spawn
    // call.
    for (auto &e : envStrings)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  // The error comes back as the return value, not in errno. A program name without a slash is
  // looked up in PATH.
  const int rc = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envArg);
  // The child has its own copies now. If the parent kept out[1], reading the output would never
  // reach its end, because a writer would still be open.
  CloseFd(&in[0]);
  CloseFd(&out[1]);
  if (rc != 0) {
    closeAll();
    SetError(error, ErrnoText(options.argv[0].c_str(), rc));
    return false;
  }
  impl->pid = pid;
  impl->stdinFd = in[1];
  impl->stdoutFd = out[0];
  // Without an output pipe there is nothing to read, so ReadLine reports the end at once instead
  // of polling.
  impl->outputEnded = impl->stdoutFd < 0;
  impl_ = std::move(impl);
  return true;
}

bool ChildProcess::started() const {
  return impl_ != nullptr;
}

int64_t ChildProcess::pid() const {
  return impl_ != nullptr ? impl_->pid : -1;
}

// Returns a buffered line if there is one, otherwise reads more until a newline, the end or the
// deadline. A time-out keeps the partial line in pending for the next call. A negative time-out
// waits without a limit, and 0 takes only what is ready.
LineResult ChildProcess::ReadLine(std::string *line, int timeoutMs) {
  line->clear();
  if (impl_ == nullptr) return LineResult::kEnd;
  Impl &p = *impl_;
  const bool limited = timeoutMs >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  for (;;) {
    const size_t nl = p.pending.find('\n');
    if (nl != std::string::npos) {
      // From "ab\r\ncd" the line is "ab" and "cd" stays pending: the newline is at 3 and the '\r'
      // before it moves the end to 2.
      size_t end = nl;
      if (end > 0 && p.pending[end - 1] == '\r') --end;
      line->assign(p.pending, 0, end);
      p.pending.erase(0, nl + 1);
      return LineResult::kLine;
    }
    if (p.outputEnded) {
      if (p.pending.empty()) return LineResult::kEnd;
      // Text after the last newline is still returned as a line; the call after that gives kEnd.
      line->swap(p.pending);
      p.pending.clear();
      return LineResult::kLine;
    }
    pollfd pfd{p.stdoutFd, POLLIN, 0};
    // The time left is worked out anew in each round, so output that trickles in without a newline
    // can't extend the limit.
    const int ready = ::poll(&pfd, 1, MsLeft(limited, deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return LineResult::kTimeout;
    char buf[4096];
    const ssize_t n = ready < 0 ? -1 : ::read(p.stdoutFd, buf, sizeof buf);
    if (n > 0) {
      p.pending.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      // A read of 0 means that all writers have closed. Other read or poll errors end the output
      // in the same way, and what is pending is still handed out.
      p.outputEnded = true;
      CloseFd(&p.stdoutFd);
    }
  }
}

// Blocks until the bytes are written or an error occurs. After false, part of them may already
// have reached the child.
bool ChildProcess::WriteInput(std::string_view bytes) {
  if (impl_ == nullptr || impl_->stdinFd < 0) return false;
  // A child that closed its input must not raise SIGPIPE in this process: block it
  // for this thread and take back a SIGPIPE that the write raised.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  // A SIGPIPE that was pending before belongs to someone else, so it isn't taken below.
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  bool ok = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(impl_->stdinFd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (errno == EPIPE && !wasPending) {
        const timespec zero{0, 0};
        // The zero time-out makes this take the signal if it is there and never wait. It has to
        // happen before the old mask returns, or the signal would be delivered then.
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      ok = false;
      break;
    }
    // A pipe may accept only part of the data, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// The child sees the end of its input after reading what was already written, and later WriteInput
// calls return false.
void ChildProcess::CloseInput() {
  if (impl_ != nullptr) CloseFd(&impl_->stdinFd);
}

// True means only that the signal was sent. The exit is recorded by a later Wait or by the
// destructor.
bool ChildProcess::Kill() {
  return impl_ != nullptr && impl_->Signal(SIGKILL);
}

// A suspended child doesn't act on SIGTERM until Resume, unlike SIGKILL.
bool ChildProcess::Terminate() {
  return impl_ != nullptr && impl_->Signal(SIGTERM);
}

bool ChildProcess::Suspend() {
  if (impl_ == nullptr) return false;
  Impl &p = *impl_;
  // Repeating the call is harmless: a child already stopped isn't signalled again.
  if (p.suspended) return !p.reaped;
  if (!p.Signal(SIGSTOP)) return false;
  // SIGSTOP is delivered asynchronously; the stop report says it has taken effect.
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(p.pid, &status, WUNTRACED);
    if (r < 0 && errno == EINTR) continue;
    if (r == p.pid && WIFSTOPPED(status)) break;
    // The child ended before it could stop. This waitpid has consumed its status, so it is
    // recorded here or a later Wait would lose the exit code.
    if (r == p.pid) p.Record(status);
    return false;
  }
  p.suspended = true;
  return true;
}

bool ChildProcess::Resume() {
  if (impl_ == nullptr || !impl_->Signal(SIGCONT)) return false;
  impl_->suspended = false;
  return true;
}

WaitResult ChildProcess::Wait(int timeoutMs) {
  if (impl_ == nullptr) return WaitResult{};
  const bool limited = timeoutMs >= 0;
  return impl_->Reap(limited, Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0));
}

// Takes an exclusive lock on the file, creating it if needed. On failure or time-out the
// constructor just returns without setting handle_. Close-on-exec keeps spawned programs from
// holding the lock through an inherited descriptor.
FileLock::FileLock(const std::string &path, int timeoutMs) {
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  // Another user's lock file in a sticky /tmp may refuse O_CREAT or writing; reading is enough to lock.
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const bool limited = timeoutMs >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  int stepMs = 1;
  for (;;) {
    // Without a limit flock itself waits. With one, it is tried without blocking and repeated
    // after pauses, since flock has no time-out of its own.
    if (::flock(fd, limited ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) {
      handle_ = fd;
      return;
    }
    if (errno == EINTR) continue;
    const int left = MsLeft(limited, deadline);
    // Only a lock held elsewhere is worth another try; other errors end the loop at once.
    if (errno != EWOULDBLOCK || left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs < left ? stepMs : left));
    stepMs = stepMs * 2 > kPollStepMaxMs ? kPollStepMaxMs : stepMs * 2;
  }
  ::close(fd);
}

void FileLock::UnlockAndClose(intptr_t handle) {
  const int fd = static_cast<int>(handle);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

// The name "8080" gives /tmp/rdz-port-8080.lock; processes exclude each other only if they use the
// same name.
std::string PortLockPath(const std::string &name) {
  return "/tmp/rdz-port-" + name + ".lock";
}

std::string ExecutableName(const std::string &base) {
  return base;
}

bool ProcessAlive(int64_t pid) {
  // kill treats 0 and negative numbers as process groups, so they must not get through.
  if (pid <= 0) return false;
  // Signal 0 checks for the process without sending anything. EPERM means that it exists but
  // belongs to another user; a child that has ended but hasn't been waited for still counts as
  // alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace rdz::proc
