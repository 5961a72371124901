// ChildProcess and FileLock against platform_process_helper, a scriptable child.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace rdz::proc {
namespace {

namespace fs = std::filesystem;

// Generous limits for a loaded machine; none of them is waited out on success.
constexpr int kLineMs = 10000;
// kLineMs and kExitMs bound steps that should succeed, so they only decide how long a broken run
// takes to fail. kForever plays a second part as well: it is the sleep of children that a test
// ends itself.
constexpr int kExitMs = 10000;
constexpr int kForever = 60000;

// Builds argv as the helper's path followed by its commands, so {"exit", "3"} becomes {path,
// "exit", "3"}. The vector is taken by value because the path is inserted at its front.
std::vector<std::string> Script(std::vector<std::string> commands) {
  commands.insert(commands.begin(), HelperProgramPath("platform_process_helper"));
  return commands;
}

// Only stdout is redirected here. A test that writes to its child must also set stdinFrom to
// Input::kPipe on the result, because the default input takes no writes, as NullInputReadsAsEmpty
// shows.
ProcessOptions Piped(std::vector<std::string> commands) {
  ProcessOptions o;
  o.argv = Script(std::move(commands));
  o.stdoutTo = Output::kPipe;
  return o;
}

// The ASSERT macros return from the function they stand in, so a failed start is recorded here but
// the calling test still runs on with a child that never started.
void StartOk(ChildProcess *child, const ProcessOptions &options) {
  std::string error;
  ASSERT_TRUE(child->Start(options, &error)) << error;
  ASSERT_GT(child->pid(), 0);
}

// Folds the three results of ReadLine into one string, so a single EXPECT_EQ checks both the
// result and the text. This works as long as no script prints "<end>" or "<timeout>" as a line of
// its own.
std::string NextLine(ChildProcess *child) {
  std::string line;
  const LineResult r = child->ReadLine(&line, kLineMs);
  return r == LineResult::kLine ? line : r == LineResult::kEnd ? "<end>" : "<timeout>";
}

// Opened in binary mode so that line ends arrive exactly as the child wrote them; callers strip
// '\r' themselves. A file that cannot be opened reads as an empty string.
std::string ReadWhole(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh scratch folder per test.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two random numbers in the name keep test processes that run at the same time out of each
    // other's folders, which matters for the lock tests above all.
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("rdz-proc-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The overload with an error code does not throw for a file that cannot be removed, so a
    // failed clean-up does not turn into a failed test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string LockPath() const { return (dir_ / "test.lock").string(); }

  fs::path dir_;
};

TEST_F(ProcessTest, ExitCodesComeBack) {
  // 255 is the largest code that fits the eight bits a POSIX exit status keeps, so the list covers
  // both ends of the portable range.
  for (const int code : {0, 1, 3, 42, 255}) {
    SCOPED_TRACE(code);
    ChildProcess child;
    ProcessOptions o;
    o.argv = Script({"exit", std::to_string(code)});
    StartOk(&child, o);
    const WaitResult r = child.Wait(kExitMs);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, code);
    // Reaped once; later calls report the same.
    EXPECT_EQ(child.Wait(0).exitCode, code);
    // Once a child is reaped, the system may give its pid to another process. Kill must therefore
    // refuse here instead of signalling whatever now has that number.
    EXPECT_FALSE(child.Kill());
  }
}

TEST_F(ProcessTest, LinesComeInOrderThenTheEnd) {
  ChildProcess child;
  // The empty "print" must come back as a line of length zero and not be taken for the end.
  // "partial" writes no newline, so its text becomes a line only when the pipe closes.
  StartOk(&child, Piped({"print", "first", "print", "", "print", "third", "partial", "no newline", "exit", "5"}));
  EXPECT_EQ(NextLine(&child), "first");
  EXPECT_EQ(NextLine(&child), "");
  EXPECT_EQ(NextLine(&child), "third");
  EXPECT_EQ(NextLine(&child), "no newline");
  EXPECT_EQ(NextLine(&child), "<end>");
  EXPECT_EQ(NextLine(&child), "<end>");
  EXPECT_EQ(child.Wait(kExitMs).exitCode, 5);
}

TEST_F(ProcessTest, ReadLineTimesOutOnAQuietChildAndEndsWhenItIsKilled) {
  ChildProcess child;
  // The half line sits in the pipe while the sleeping child keeps the write end open, so ReadLine
  // has some text but neither a newline nor an end to complete it.
  StartOk(&child, Piped({"print", "ready", "partial", "half a line", "sleep", std::to_string(kForever)}));
  EXPECT_EQ(NextLine(&child), "ready");
  // The stale text shows that a time-out clears the output string: the caller sees "" and not the
  // half line, which ReadLine keeps for a later call.
  std::string line = "stale";
  EXPECT_EQ(child.ReadLine(&line, 100), LineResult::kTimeout);
  EXPECT_EQ(line, "");
  EXPECT_EQ(child.ReadLine(&line, 0), LineResult::kTimeout);
  EXPECT_TRUE(child.Wait(0).exited == false);
  // Killing the child closes its end of the pipe. That turns the kept half line into a last line,
  // and the read after it reports the end.
  ASSERT_TRUE(child.Kill());
  // The text kept from before the time-outs is not lost.
  EXPECT_EQ(NextLine(&child), "half a line");
  EXPECT_EQ(NextLine(&child), "<end>");
  EXPECT_EQ(child.Wait(kExitMs).exitCode, kKilledExitCode);
}

TEST_F(ProcessTest, ArgumentsArriveUnchanged) {
  // The shapes a Win32 command line must quote: spaces, quotes, trailing and
  // embedded backslashes, empty arguments.
  const std::vector<std::string> args = {"plain",
                                         "",
                                         "two words",
                                         "tab\there",
                                         "say \"hi\"",
                                         "\"",
                                         "trailing\\",
                                         "trailing space\\",
                                         "back\\\\slashes\\\\\"quote",
                                         "C:\\dir with space\\",
                                         "--flag=a b",
                                         "*?&|<>^%"};
  // "args" takes all that follows as its operands and prints each between brackets, so an empty
  // argument shows as "[]" and spaces at the edges stay visible.
  std::vector<std::string> commands = {"args"};
  commands.insert(commands.end(), args.begin(), args.end());
  ChildProcess child;
  StartOk(&child, Piped(commands));
  for (const auto &a : args)
    EXPECT_EQ(NextLine(&child), "[" + a + "]");
  // The end right after the last expected line shows that no argument was split in two: twelve
  // went in and twelve lines came out.
  EXPECT_EQ(NextLine(&child), "<end>");
  EXPECT_EQ(child.Wait(kExitMs).exitCode, 0);
}

TEST_F(ProcessTest, EnvironmentAdditionsJoinAndReplaceTheParents) {
  // Some variable of the parent that the additions leave alone.
  std::string inherited;
  // Which of these names exist depends on the platform, so the first one that is set is used. With
  // none set there is nothing to compare, and the assertion below stops the test.
  for (const char *name : {"HOME", "SystemRoot", "USER", "TEMP", "TMPDIR", "LANG"}) {
    if (std::getenv(name) != nullptr) {
      inherited = name;
      break;
    }
  }
  ASSERT_FALSE(inherited.empty());
  ProcessOptions o = Piped({"env", "RDZ_PROC_ADDED", "env", "PATH", "env", inherited, "env", "RDZ_PROC_NEVER_SET"});
  // The value "a b=c" has an equals sign of its own, so only the first one in a NAME=value entry
  // may separate the two. PATH covers replacing a variable that the parent normally has already.
  o.env = {{"RDZ_PROC_ADDED", "a b=c"}, {"PATH", "rdz-replaced"}};
  ChildProcess child;
  StartOk(&child, o);
  EXPECT_EQ(NextLine(&child), "a b=c");
  EXPECT_EQ(NextLine(&child), "rdz-replaced");
  EXPECT_EQ(NextLine(&child), std::getenv(inherited.c_str()));
  // The helper prints "<unset>" for a variable it cannot find, which keeps a missing variable
  // apart from one with an empty value.
  EXPECT_EQ(NextLine(&child), "<unset>");
  EXPECT_EQ(child.Wait(kExitMs).exitCode, 0);
}

// The member pointer lets one test body run for both ways of stopping a child; the exit code tells
// afterwards which of them ended it.
struct StopCase {
  const char *name;
  bool (ChildProcess::*stop)();
  int exitCode;
};

class ProcessStopTest : public ProcessTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ProcessStopTest, EndsASleepingChild) {
  ChildProcess child;
  StartOk(&child, Piped({"print", "ready", "sleep", std::to_string(kForever)}));
  // Waiting for this line makes sure the child is already running its script when it is stopped,
  // not still being started.
  ASSERT_EQ(NextLine(&child), "ready");
  // A Wait that runs out must leave the child running and not reaped; the later Wait could not
  // report the exit code otherwise.
  EXPECT_FALSE(child.Wait(50).exited);
  EXPECT_TRUE(ProcessAlive(child.pid()));
  ASSERT_TRUE((child.*GetParam().stop)());
  const WaitResult r = child.Wait(kExitMs);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, GetParam().exitCode);
  EXPECT_FALSE(ProcessAlive(child.pid()));
}

INSTANTIATE_TEST_SUITE_P(Stops, ProcessStopTest,
                         ::testing::Values(StopCase{"Kill", &ChildProcess::Kill, kKilledExitCode},
                                           StopCase{"Terminate", &ChildProcess::Terminate, kTerminatedExitCode}),
                         [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

TEST_F(ProcessTest, DestructorKillsAndReapsARunningChild) {
  // Copied out of the inner block because the ChildProcess is gone by the time the pid is checked.
  int64_t pid = -1;
  {
    ProcessOptions o = Piped({"lock", LockPath(), "0", "print", "ready", "sleep", std::to_string(kForever)});
    o.stdinFrom = Input::kPipe;
    ChildProcess child;
    StartOk(&child, o);
    // "locked" proves that the child held the lock before the destructor ran. Without it the last
    // check would also pass for a child that never took the lock.
    ASSERT_EQ(NextLine(&child), "locked");
    ASSERT_EQ(NextLine(&child), "ready");
    pid = child.pid();
  }
  // There is no waiting loop here: the destructor must not return before the child is dead and
  // reaped.
  EXPECT_FALSE(ProcessAlive(pid));
  // The child's lock went with it.
  EXPECT_TRUE(FileLock(LockPath(), 0).held());
}

TEST_F(ProcessTest, MoveAssignmentEndsTheChildItReplaces) {
  ChildProcess first;
  StartOk(&first, Piped({"print", "ready", "sleep", std::to_string(kForever)}));
  ASSERT_EQ(NextLine(&first), "ready");
  // Saved before the assignment, since first.pid() names the second child afterwards.
  const int64_t replaced = first.pid();
  ChildProcess second;
  StartOk(&second, Piped({"print", "second", "exit", "9"}));
  // The assignment has to end the sleeping child before it takes over the new one, or that process
  // would run on with no owner. The pipe moves too, so the second child's output is read through
  // first.
  first = std::move(second);
  EXPECT_FALSE(ProcessAlive(replaced));
  EXPECT_FALSE(second.started());  // NOLINT(bugprone-use-after-move): a moved-from child is empty
  EXPECT_EQ(NextLine(&first), "second");
  EXPECT_EQ(first.Wait(kExitMs).exitCode, 9);
}

TEST_F(ProcessTest, StartFailuresAreReported) {
  struct Case {
    const char *name;
    ProcessOptions options;
  };
  ProcessOptions missing;
  missing.argv = {(dir_ / ExecutableName("no-such-program")).string()};
  // Output::kStdout means "where stdout goes", which makes sense for stderr only, so Start has to
  // refuse it for stdout itself.
  ProcessOptions stdoutToItself;
  stdoutToItself.argv = Script({"exit", "0"});
  stdoutToItself.stdoutTo = Output::kStdout;
  ProcessOptions unwritableFile;
  unwritableFile.argv = Script({"exit", "0"});
  unwritableFile.stdoutTo = Output::kFile;
  unwritableFile.stdoutFile = (dir_ / "no-such-dir" / "out.txt").string();
  const Case cases[] = {{"no program", ProcessOptions{}},
                        {"missing program", missing},
                        {"stdout to itself", stdoutToItself},
                        {"unwritable output file", unwritableFile}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child;
    std::string error;
    // POSIX reports an output file that cannot be opened only as the child's exit.
    if (child.Start(c.options, &error)) {
      // The unwritable case asks the helper for exit 0, so a nonzero code shows that the set-up
      // failed before the script could finish normally.
      EXPECT_NE(child.Wait(kExitMs).exitCode, 0);
      continue;
    }
    EXPECT_FALSE(error.empty());
    // A failed Start must leave the object as if it had never been started: no pid, nothing to
    // wait for and nothing to kill.
    EXPECT_FALSE(child.started());
    EXPECT_EQ(child.pid(), -1);
    EXPECT_FALSE(child.Wait(0).exited);
    EXPECT_FALSE(child.Kill());
  }
  ChildProcess twice;
  StartOk(&twice, Piped({"exit", "0"}));
  std::string error;
  // The second Start is refused whether or not the first child has already ended: having been
  // started counts, not still running.
  EXPECT_FALSE(twice.Start(Piped({"exit", "0"}), &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(ProcessTest, StderrFollowsStdoutIntoAPipeOrAFile) {
  ChildProcess piped;
  ProcessOptions o = Piped({"print", "out", "eprint", "err", "print", "out again"});
  // Both streams share one pipe, so the lines arrive in the order the child wrote them, with "err"
  // between the two from stdout.
  o.stderrTo = Output::kStdout;
  StartOk(&piped, o);
  EXPECT_EQ(NextLine(&piped), "out");
  EXPECT_EQ(NextLine(&piped), "err");
  EXPECT_EQ(NextLine(&piped), "out again");
  EXPECT_EQ(NextLine(&piped), "<end>");
  EXPECT_EQ(piped.Wait(kExitMs).exitCode, 0);

  const fs::path out = dir_ / "out.txt";
  const fs::path err = dir_ / "err.txt";
  { std::ofstream(out) << "old contents, longer than the new ones\n"; }
  // Both rounds write the same out.txt, so each also tests truncation. The first must replace the
  // longer old text with "out\nerr\n"; the second must cut that down to "out\n".
  for (const bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "separate files" : "one file");
    ChildProcess child;
    ProcessOptions f;
    f.argv = Script({"print", "out", "eprint", "err"});
    f.stdoutTo = Output::kFile;
    f.stdoutFile = out.string();
    f.stderrTo = separate ? Output::kFile : Output::kStdout;
    f.stderrFile = err.string();
    StartOk(&child, f);
    ASSERT_EQ(child.Wait(kExitMs).exitCode, 0);
    std::string text = ReadWhole(out);
    // A child on Windows may write "\r\n" for a newline, so the '\r' is removed before comparing.
    std::erase(text, '\r');
    EXPECT_EQ(text, separate ? "out\n" : "out\nerr\n");
    if (separate) {
      text = ReadWhole(err);
      std::erase(text, '\r');
      EXPECT_EQ(text, "err\n");
    }
  }
}

TEST_F(ProcessTest, InputPipeFeedsTheChildUntilClosed) {
  ProcessOptions o = Piped({"echo-stdin", "print", "input ended", "exit", "4"});
  o.stdinFrom = Input::kPipe;
  ChildProcess child;
  StartOk(&child, o);
  // The line "two" is split over two writes: a pipe carries bytes and not messages, so the child
  // has to join "tw" and "o\n" by itself.
  EXPECT_TRUE(child.WriteInput("one\ntw"));
  EXPECT_TRUE(child.WriteInput("o\n"));
  EXPECT_EQ(NextLine(&child), "got:one");
  EXPECT_EQ(NextLine(&child), "got:two");
  // Closing the pipe gives the child its end of file. "echo-stdin" reads until then, so without
  // this call "input ended" would not be printed.
  child.CloseInput();
  EXPECT_FALSE(child.WriteInput("late\n"));
  EXPECT_EQ(NextLine(&child), "input ended");
  EXPECT_EQ(child.Wait(kExitMs).exitCode, 4);
}

TEST_F(ProcessTest, NullInputReadsAsEmpty) {
  ChildProcess child;
  StartOk(&child, Piped({"echo-stdin", "print", "input ended"}));
  EXPECT_FALSE(child.WriteInput("x"));
  EXPECT_EQ(NextLine(&child), "input ended");
  EXPECT_EQ(child.Wait(kExitMs).exitCode, 0);
}

TEST_F(ProcessTest, WritingToAnEndedChildFailsQuietly) {
  ProcessOptions o = Piped({"exit", "0"});
  o.stdinFrom = Input::kPipe;
  ChildProcess child;
  StartOk(&child, o);
  // The child must be gone before the write. While it lives its end of the pipe is open, and a
  // large write could block instead of failing.
  ASSERT_TRUE(child.Wait(kExitMs).exited);
  // Large enough to exceed any pipe buffer: the write must fail, not raise a signal.
  EXPECT_FALSE(child.WriteInput(std::string(1 << 20, 'x')));
}

TEST_F(ProcessTest, SuspendFreezesTheChildAndResumeThawsIt) {
  ChildProcess child;
  StartOk(&child, Piped({"tick", "10"}));
  ASSERT_EQ(NextLine(&child), "0");
  ASSERT_TRUE(child.Suspend());
  // Drain what was written before the stop took effect.
  std::string line;
  // The limit ends the loop if Suspend has no effect, because new ticks would then keep arriving
  // within the 200 ms: the thousandth line fails the test.
  int drained = 0;
  while (child.ReadLine(&line, 200) == LineResult::kLine)
    ASSERT_LT(++drained, 1000);
  EXPECT_EQ(child.ReadLine(&line, 300), LineResult::kTimeout);
  EXPECT_FALSE(child.Wait(0).exited);
  ASSERT_TRUE(child.Resume());
  EXPECT_EQ(child.ReadLine(&line, kLineMs), LineResult::kLine);
  // A suspended child still dies by Kill.
  ASSERT_TRUE(child.Suspend());
  ASSERT_TRUE(child.Kill());
  EXPECT_EQ(child.Wait(kExitMs).exitCode, kKilledExitCode);
}

TEST_F(ProcessTest, FileLockExcludesOtherHoldersUntilReleased) {
  ChildProcess busy;
  {
    FileLock lock(LockPath());
    ASSERT_TRUE(lock.held());
    // A second open of the file conflicts even inside this process.
    EXPECT_FALSE(FileLock(LockPath(), 0).held());
    // The helper waits up to 200 ms for the lock, then prints "busy" and exits with 3. It is
    // started inside the block so that this process holds the lock all the while.
    StartOk(&busy, Piped({"lock", LockPath(), "200"}));
    EXPECT_EQ(NextLine(&busy), "busy");
    EXPECT_EQ(busy.Wait(kExitMs).exitCode, 3);
  }
  ChildProcess free;
  StartOk(&free, Piped({"lock", LockPath(), "0"}));
  EXPECT_EQ(NextLine(&free), "locked");
  // The child must have exited before the next FileLock is made, which does not wait at all and
  // would fail if the child still held the lock.
  EXPECT_EQ(free.Wait(kExitMs).exitCode, 0);

  FileLock moved(LockPath(), 0);
  ASSERT_TRUE(moved.held());
  // The move must hand over the lock without letting go of it, and leave the source empty so that
  // its destructor does not release what owner now holds.
  FileLock owner(std::move(moved));
  EXPECT_FALSE(moved.held());  // NOLINT(bugprone-use-after-move): a moved-from lock is empty
  EXPECT_TRUE(owner.held());
  owner.Release();
  EXPECT_FALSE(owner.held());
  EXPECT_TRUE(FileLock(LockPath(), 0).held());
}

// A waiting FileLock gets the lock as soon as the holder lets go, however it goes.
TEST_F(ProcessTest, FileLockWaitsForTheHolderToLetGo) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "holder killed" : "holder exits");
    ChildProcess holder;
    // The lock lasts as long as the helper process. In the first round it exits by itself after
    // 300 ms, well after the 50 ms attempt below has failed; in the second it sleeps until killed.
    StartOk(&holder, Piped({"lock", LockPath(), "0", "sleep", kill ? std::to_string(kForever) : "300"}));
    ASSERT_EQ(NextLine(&holder), "locked");
    EXPECT_FALSE(FileLock(LockPath(), 50).held());
    if (kill) {
      ASSERT_TRUE(holder.Kill());
    }
    FileLock waited(LockPath(), kForever);
    EXPECT_TRUE(waited.held());
    EXPECT_TRUE(holder.Wait(kExitMs).exited);
  }
}

TEST_F(ProcessTest, FileLockOnAnUnusablePathIsNotHeld) {
  EXPECT_FALSE(FileLock((dir_ / "no-such-dir" / "x.lock").string(), 0).held());
  EXPECT_FALSE(FileLock("", 0).held());
  // The lock files of fixed ports live where this process can create them.
  const std::string port = PortLockPath("rdz-proc-test");
  // Unlike LockPath, this file lies outside the test's own folder, so another test process may
  // hold it for a moment. That is why this check waits and the ones above do not.
  EXPECT_TRUE(FileLock(port, kForever).held());
}

}  // namespace
}  // namespace rdz::proc
