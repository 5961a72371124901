// Running ffmpeg and ffprobe over files in a per-test folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/process.h"

namespace rdz::sim::media::testing {

// Gives media tests a folder of their own and a way to run command-line tools and collect what
// they print. MediaDirTest makes the folder in SetUp and removes it in TearDown; Run keeps each
// tool's output there as files and returns their text with the exit code. The tool paths are
// macros that the build must define.
inline const std::string kFfprobe = RDZ_FFPROBE;
inline const std::string kFfmpeg = RDZ_FFMPEG;

inline bool ToolsFound() {
  return std::filesystem::exists(kFfprobe) && std::filesystem::exists(kFfmpeg);
}

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string ReadText(const std::filesystem::path &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path &path) {
  const std::string s = ReadText(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline void WriteBytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder per test, removed at the end.
class MediaDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Names of parameterized tests contain slashes, which would otherwise become nested folders.
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char &c : name)
      if (c == '/') c = '_';
    dir_ = std::filesystem::temp_directory_path() /
           ("rdz-media-" + std::to_string(std::random_device{}()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing. gtest calls TearDown even
    // after a skipped SetUp, when dir_ is still empty.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path Path(const std::string &name) const { return dir_ / name; }

  // Runs a tool to its end (a minute at most: a hung tool fails the test).
  RunResult Run(const std::vector<std::string> &argv) {
    proc::ProcessOptions o;
    o.argv = argv;
    // Output goes to files, so a talkative tool cannot stall on a full pipe while Wait blocks.
    o.stdoutTo = proc::Output::kFile;
    o.stdoutFile = Path("stdout.txt").string();
    o.stderrTo = proc::Output::kFile;
    o.stderrFile = Path("stderr.txt").string();
    proc::ChildProcess child;
    RunResult r;
    // If the tool does not start, code stays -1 and err holds the reason from Start.
    if (!child.Start(o, &r.err)) return r;
    const proc::WaitResult w = child.Wait(60000);
    r.code = w.exited ? w.exitCode : -1;
    r.out = ReadText(o.stdoutFile);
    r.err += ReadText(o.stderrFile);
    return r;
  }

  std::filesystem::path dir_;
};

}  // namespace rdz::sim::media::testing
