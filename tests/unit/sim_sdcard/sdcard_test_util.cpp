/*
 * Builds the card folder that a test binary shares and runs playback and download readers against
 * a clock that is just a number. A gtest environment generates the folder before the first test
 * and deletes it after the last. The drain loops pass the number to the reader and add each wait
 * it reports, so a paced stream is drained without sleeping.
 */
#include "sdcard_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include "proto/device_wire.h"

namespace rdz::sim::test {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  static std::atomic<uint32_t> counter{0};
  std::random_device rd;
  // The random number keeps processes running at the same time apart, and the counter keeps
  // folders of one process apart.
  const auto name = "rdz-sdcard-" + std::to_string(rd()) + "-" + std::to_string(counter++);
  path_ = (fs::temp_directory_path() / name).string();
  fs::create_directories(path_);
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a failed removal from throwing, which in a destructor would end
  // the process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// Made before the first test and removed after the last.
class SampleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempFolder>();
    SampleOptions o;
    o.useEncoders = false;
    std::string error;
    ASSERT_EQ(MakeSampleFolder(folder_->Path(), o, &error), 0) << error;
  }
  void TearDown() override { folder_.reset(); }
  const std::string &Path() const { return folder_->Path(); }

 private:
  std::unique_ptr<TempFolder> folder_;
};

// gtest owns the environment and deletes it, so nothing here may. The path exists once SetUp has
// run, so SampleFolder must not be called from static initialisers.
SampleEnvironment *const g_samples =
    static_cast<SampleEnvironment *>(::testing::AddGlobalTestEnvironment(new SampleEnvironment));

}  // namespace

const std::string &SampleFolder() {
  return g_samples->Path();
}

std::vector<uint8_t> ReadFile(const std::string &path) {
  // A file that cannot be opened gives an empty vector, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Drained DrainPlayback(PlaybackReader &reader, uint64_t startMs, size_t limit) {
  Drained d;
  uint64_t now = startMs;
  while (d.frames.size() < limit) {
    WireFrame f;
    uint32_t wait = 0;
    const SendStep step = reader.Next(now, &f, &wait);
    if (step == SendStep::kWait) {
      // A wait does not count towards the limit: at 100 with a wait of 40, the same frame is asked
      // for again at 140.
      now += wait;
      continue;
    }
    if (step != SendStep::kSend) {
      d.last = step;
      break;
    }
    d.frames.push_back(std::move(f));
    // If the limit ends the loop, last is kSend, which tells a cut-off drain from one the reader
    // ended.
    d.last = SendStep::kSend;
  }
  d.endMs = now;
  return d;
}

DrainedRecords DrainDownload(DownloadReader &reader, uint64_t startMs, size_t limit) {
  DrainedRecords d;
  uint64_t now = startMs;
  while (d.records.size() < limit) {
    WireRecord r;
    uint32_t wait = 0;
    const SendStep step = reader.Next(now, &r, &wait);
    if (step == SendStep::kWait) {
      now += wait;
      continue;
    }
    if (step != SendStep::kSend) {
      d.last = step;
      break;
    }
    d.records.push_back(std::move(r));
    d.last = SendStep::kSend;
  }
  d.endMs = now;
  return d;
}

std::vector<uint8_t> JoinData(const std::vector<WireRecord> &records) {
  std::vector<uint8_t> out;
  for (const auto &r : records) {
    // Start and end records are skipped, and each data record loses its header, so the joined
    // bytes can be compared with the file.
    if (r.kind == wire::kDownloadKindData) out.insert(out.end(), r.bytes.begin() + wire::kDownloadHeaderSize, r.bytes.end());
  }
  return out;
}

}  // namespace rdz::sim::test
