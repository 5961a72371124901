#include "sdcard/sdcard_download.h"

#include <algorithm>

#include "proto/device_wire.h"

namespace rdz::sim {

int32_t DownloadReader::Open(const Recording &recording, const DownloadOptions &options, std::string *error) {
  *this = DownloadReader();
  if (recording.kind != kRecordingKindFile || recording.path.empty()) {
    if (error != nullptr) *error = "recording " + std::to_string(recording.id) + " has no file";
    return -1;
  }
  file_.open(recording.path, std::ios::binary);
  if (!file_) {
    if (error != nullptr) *error = "cannot read " + recording.path;
    return -1;
  }
  file_.seekg(0, std::ios::end);
  size_ = static_cast<uint64_t>(file_.tellg());
  file_.seekg(0);
  recording_ = recording;
  recording_.size = size_;
  options_ = options;
  options_.chunkBytes = std::clamp<uint32_t>(options.chunkBytes, 1, wire::kFrameBufferSize - wire::kDownloadHeaderSize);
  return 0;
}

SendStep DownloadReader::Emit(uint8_t kind, const uint8_t *body, uint32_t length, uint64_t due, WireRecord *out) {
  ++records_;
  out->bytes.resize(wire::kDownloadHeaderSize + length);
  const bool bad = options_.badMarkerAtRecord != 0 && records_ == options_.badMarkerAtRecord;
  wire::StoreU32(out->bytes.data(), bad ? kBadDownloadFlag : wire::kDownloadFlag);
  wire::StoreU32(out->bytes.data() + 4, length);
  wire::StoreU32(out->bytes.data() + 8, kind);
  if (length > 0 && body != nullptr) std::copy(body, body + length, out->bytes.begin() + wire::kDownloadHeaderSize);
  if (options_.stallInRecord != 0 && records_ == options_.stallInRecord) {
    out->bytes.resize(wire::kDownloadHeaderSize + length / 2);
    silent_ = true;
  }
  out->kind = kind;
  out->dueMs = due;
  paced_ += length;
  return SendStep::kSend;
}

SendStep DownloadReader::Next(uint64_t nowMs, WireRecord *out, uint32_t *waitMs) {
  if (stopped_ || ended_) return SendStep::kDone;
  if (silent_) return SendStep::kSilent;
  if (paused_) return SendStep::kPaused;
  if (options_.closeAfterRecords != 0 && records_ >= options_.closeAfterRecords) return SendStep::kClose;
  if (options_.silenceAfterRecords != 0 && records_ >= options_.silenceAfterRecords) {
    silent_ = true;
    return SendStep::kSilent;
  }
  if (reanchor_) {
    anchorNow_ = nowMs;
    anchorBytes_ = paced_;
    reanchor_ = false;
  }
  const uint64_t due =
      options_.bytesPerSecond == 0 ? anchorNow_ : anchorNow_ + (paced_ - anchorBytes_) * 1000 / options_.bytesPerSecond;
  if (due > nowMs) {
    *waitMs = static_cast<uint32_t>(std::min<uint64_t>(due - nowMs, UINT32_MAX));
    return SendStep::kWait;
  }
  if (!started_) {
    started_ = true;
    return Emit(wire::kDownloadKindStart, nullptr, 0, due, out);
  }
  if (offset_ < size_) {
    const auto length = static_cast<uint32_t>(std::min<uint64_t>(options_.chunkBytes, size_ - offset_));
    std::vector<uint8_t> chunk(length);
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(offset_));
    if (file_.read(reinterpret_cast<char *>(chunk.data()), length)) {
      offset_ += length;
      return Emit(wire::kDownloadKindData, chunk.data(), length, due, out);
    }
    // The file shrank under us; what was sent stands, the end record follows.
    size_ = offset_;
  }
  ended_ = true;
  return Emit(kDownloadKindEnd, nullptr, 0, due, out);
}

bool DownloadReader::TogglePause() {
  if (paused_) reanchor_ = true;
  paused_ = !paused_;
  return paused_;
}

void DownloadReader::Stop() {
  stopped_ = true;
}

std::vector<WireRecord> SplitDownloadStream(const std::vector<uint8_t> &bytes) {
  std::vector<WireRecord> records;
  size_t at = 0;
  while (at + wire::kDownloadHeaderSize <= bytes.size()) {
    if (wire::LoadU32(bytes.data() + at) != wire::kDownloadFlag) break;
    const uint32_t length = wire::LoadU32(bytes.data() + at + 4);
    if (at + wire::kDownloadHeaderSize + length > bytes.size()) break;
    WireRecord r;
    r.kind = bytes[at + 8];
    r.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + wire::kDownloadHeaderSize + length));
    records.push_back(std::move(r));
    at += wire::kDownloadHeaderSize + length;
  }
  return records;
}

}  // namespace rdz::sim
