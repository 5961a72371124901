// Download of one recording: the records a device writes on channel 5, each a
// 12-byte download header (flag 0x88888888, body length, kind) and its body:
//   kind 0x73  the start record, empty body;
//   kind 1     data records, the file's bytes in order, chunkBytes at a time;
//   kind 2     the end record, empty body.
// The client hands the start record's body to the host's download callback like the
// data that follows it, so the start record carries nothing: what the host receives,
// joined, is the file. The recording's facts go in the start reply (DownloadInfo).
// Pure logic like PlaybackReader: the caller passes its clock, sleeps and writes.
// Pace: with bytesPerSecond set, a record is due when the bodies sent since the
// anchor (the first Next, or the last resume) have had their time at that rate.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "sdcard/sdcard.h"

namespace rdz::sim {

inline constexpr uint8_t kDownloadKindEnd = 2;

struct DownloadOptions {
  uint32_t bytesPerSecond = 0;  // 0: as fast as the channel takes them
  uint32_t chunkBytes = 32768;  // data record body, 1 to the reader's buffer less the header
  // Faults, by record number (1 is the start record); 0 never.
  uint32_t badMarkerAtRecord = 0;    // that record goes out with flag 0x77777777
  uint32_t closeAfterRecords = 0;    // kClose in place of the next record
  uint32_t silenceAfterRecords = 0;  // kSilent from then on
  // That record's header announces its whole body, half of the body follows, and
  // then nothing more: a device that stalls in the middle of a record.
  uint32_t stallInRecord = 0;
};

inline constexpr uint32_t kBadDownloadFlag = 0x77777777u;

struct WireRecord {
  std::vector<uint8_t> bytes;  // 12-byte header and body
  uint8_t kind = 0;
  uint64_t dueMs = 0;
};

class DownloadReader {
 public:
  // 0, or -1 with *error (no file, a listed-only entry).
  int32_t Open(const Recording &recording, const DownloadOptions &options, std::string *error = nullptr);

  SendStep Next(uint64_t nowMs, WireRecord *out, uint32_t *waitMs);

  // 0x4124 toggles. True when now paused.
  bool TogglePause();
  // 0x4123: nothing more is sent, not even the end record.
  void Stop();

  uint32_t RecordsSent() const { return records_; }
  uint64_t BytesSent() const { return offset_; }

 private:
  SendStep Emit(uint8_t kind, const uint8_t *body, uint32_t length, uint64_t due, WireRecord *out);

  Recording recording_;
  DownloadOptions options_;
  std::ifstream file_;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;  // file bytes sent
  bool started_ = false;
  bool ended_ = false;
  bool paused_ = false;
  bool stopped_ = false;
  bool silent_ = false;
  bool reanchor_ = true;
  uint64_t anchorNow_ = 0;
  uint64_t anchorBytes_ = 0;
  uint64_t paced_ = 0;  // body bytes counted by the pace
  uint32_t records_ = 0;
};

// The records of one channel-5 byte stream, for checks. Stops at a header without
// the download flag or a cut-short body.
std::vector<WireRecord> SplitDownloadStream(const std::vector<uint8_t> &bytes);

}  // namespace rdz::sim
