// The context file shared by processes: two save in a loop while a third starts
// again and again; every start must find one whole reply, never an empty or torn file.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/process.h"

namespace rdz {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 60000;
// Records of the two replies the savers write; a start sees one count or the other.
constexpr int kRecordsA = 150;
constexpr int kRecordsB = 190;

proc::ProcessOptions Helper(std::vector<std::string> args) {
  proc::ProcessOptions o;
  o.argv = std::move(args);
  o.argv.insert(o.argv.begin(), proc::HelperProgramPath("uidservice_context_file_helper"));
  o.stdoutTo = proc::Output::kPipe;
  return o;
}

// Runs a helper to its end: its exit code and its one line of output.
std::pair<int, std::string> RunToEnd(proc::ChildProcess &child) {
  std::string line;
  child.ReadLine(&line, kWaitMs);
  const proc::WaitResult w = child.Wait(kWaitMs);
  return {w.exited ? w.exitCode : -1, line};
}

TEST(ContextFileProcesses, StartingProcessNeverLoadsAnEmptyOrTornFile) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("rdz-ctxp-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  fs::create_directories(dir);
  {
    proc::ChildProcess first;
    ASSERT_TRUE(first.Start(Helper({"save", dir.string(), std::to_string(kRecordsA), "1"})));
    ASSERT_EQ(RunToEnd(first).first, 0);
  }
  proc::ChildProcess saverA;
  proc::ChildProcess saverB;
  std::string error;
  ASSERT_TRUE(saverA.Start(Helper({"save", dir.string(), std::to_string(kRecordsA), "200"}), &error)) << error;
  ASSERT_TRUE(saverB.Start(Helper({"save", dir.string(), std::to_string(kRecordsB), "200"}), &error)) << error;
  int starts = 0;
  int sawA = 0;
  int sawB = 0;
  // Starts until both savers are done, and at least a few.
  while (starts < 10 || saverA.Wait(0).exited == false || saverB.Wait(0).exited == false) {
    proc::ChildProcess loader;
    ASSERT_TRUE(loader.Start(Helper({"load", dir.string()}), &error)) << error;
    const auto [code, line] = RunToEnd(loader);
    ASSERT_EQ(code, 0) << "start " << starts << ": the file could not be read whole";
    const int records = std::atoi(line.c_str());
    ASSERT_TRUE(records == kRecordsA || records == kRecordsB) << "start " << starts << " loaded " << records;
    sawA += records == kRecordsA;
    sawB += records == kRecordsB;
    ++starts;
    if (starts > 2000) break;
  }
  EXPECT_EQ(RunToEnd(saverA), std::make_pair(0, std::string("0")));
  EXPECT_EQ(RunToEnd(saverB), std::make_pair(0, std::string("0")));
  EXPECT_GT(sawA + sawB, 0);
  // Nothing but the context file is left in the folder.
  int entries = 0;
  for (const auto &e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename(), "qvnet.dat");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace rdz
