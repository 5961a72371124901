// A sample card made once per test binary, and drains of the readers over a clock
// that the test advances.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdcard/sdcard.h"
#include "sdcard/sdcard_download.h"
#include "sdcard/sdcard_playback.h"

namespace rdz::sim::test {

// A fresh folder under the system's temporary folder, removed by the destructor.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  const std::string &Path() const { return path_; }

 private:
  std::string path_;
};

// The sample folder of the default options with synthetic frames (3 clips: 4, 5, 6 s,
// starting 2024-01-01 10:00:00, 10:10:00, 10:20:00), shared by the binary's tests.
const std::string &SampleFolder();
std::vector<uint8_t> ReadFile(const std::string &path);

struct Drained {
  std::vector<WireFrame> frames;
  SendStep last = SendStep::kDone;
  uint64_t endMs = 0;  // the clock when the drain stopped
};
// Calls Next until it returns neither kSend nor kWait (or `limit` frames were sent),
// moving the clock to each wait's end.
Drained DrainPlayback(PlaybackReader &reader, uint64_t startMs, size_t limit = SIZE_MAX);

struct DrainedRecords {
  std::vector<WireRecord> records;
  SendStep last = SendStep::kDone;
  uint64_t endMs = 0;
};
DrainedRecords DrainDownload(DownloadReader &reader, uint64_t startMs, size_t limit = SIZE_MAX);

// The bodies of the data records, joined.
std::vector<uint8_t> JoinData(const std::vector<WireRecord> &records);

}  // namespace rdz::sim::test
