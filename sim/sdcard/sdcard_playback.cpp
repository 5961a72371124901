#include "sdcard/sdcard_playback.h"

#include <algorithm>
#include <cstring>

#include "proto/device_wire.h"

namespace rdz::sim {

namespace {

constexpr uint32_t kBundleFrames = 5;
constexpr uint32_t kBundleStepMs = 20;

void PutHeader(uint8_t *p, uint32_t flag, uint32_t length, uint32_t stamp, uint32_t type) {
  wire::StoreU32(p, flag);
  wire::StoreU32(p + 4, length);
  wire::StoreU32(p + 8, stamp);
  wire::StoreU32(p + 12, type);
}

bool Bundleable(const FrameEntry &f) {
  return f.flag == wire::kFlagAudio && (f.length == 40 || f.length == 160);
}

}  // namespace

int32_t PlaybackReader::Open(const Recording &recording, uint32_t offsetMs, const PlaybackOptions &options,
                             std::string *error) {
  *this = PlaybackReader();
  if (recording.kind != kRecordingKindFile || recording.path.empty()) {
    if (error != nullptr) *error = "recording " + std::to_string(recording.id) + " has no file";
    return -1;
  }
  if (ScanFrames(recording.path, &frames_, error) != 0) return -1;
  if (frames_.empty()) {
    if (error != nullptr) *error = recording.path + ": no frames";
    return -1;
  }
  file_.open(recording.path, std::ios::binary);
  if (!file_) {
    if (error != nullptr) *error = "cannot read " + recording.path;
    return -1;
  }
  recording_ = recording;
  options_ = options;
  consumed_.assign(frames_.size(), false);
  cursor_ = KeyAtOrBefore(offsetMs);
  return 0;
}

size_t PlaybackReader::KeyAtOrBefore(uint32_t positionMs) const {
  size_t best = frames_.size();
  size_t firstKey = frames_.size();
  for (size_t i = 0; i < frames_.size(); ++i) {
    const FrameEntry &f = frames_[i];
    if (f.flag != wire::kFlagVideo || f.frameType != wire::kFrameTypeKey) continue;
    if (firstKey == frames_.size()) firstKey = i;
    if (f.timeStamp <= positionMs) best = i;
  }
  if (best != frames_.size()) return best;
  return firstKey != frames_.size() ? firstKey : 0;
}

bool PlaybackReader::ReadBody(const FrameEntry &f, uint8_t *to) {
  if (f.length == 0) return true;
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(f.offset + wire::kAvHeaderSize));
  return static_cast<bool>(file_.read(reinterpret_cast<char *>(to), f.length));
}

uint64_t PlaybackReader::DueOf(uint32_t timeStamp) const {
  if (options_.speedPercent == 0 || timeStamp <= anchorStamp_) return anchorNow_;
  return anchorNow_ + static_cast<uint64_t>(timeStamp - anchorStamp_) * 100 / options_.speedPercent;
}

// Five bundleable audio frames from index on, 20 ms apart, skipping the video frames
// between them. False leaves nothing marked.
bool PlaybackReader::TryBundle(size_t index, WireFrame *out) {
  const FrameEntry &first = frames_[index];
  if (!Bundleable(first)) return false;
  std::vector<size_t> parts{index};
  for (size_t i = index + 1; i < frames_.size() && parts.size() < kBundleFrames; ++i) {
    const FrameEntry &f = frames_[i];
    if (f.flag != wire::kFlagAudio) continue;
    if (consumed_[i] || f.length != first.length ||
        f.timeStamp != first.timeStamp + kBundleStepMs * static_cast<uint32_t>(parts.size())) {
      return false;
    }
    parts.push_back(i);
  }
  if (parts.size() < kBundleFrames) return false;
  out->bytes.assign(wire::kAvHeaderSize + kBundleFrames * first.length, 0);
  PutHeader(out->bytes.data(), wire::kFlagAudioBundle, kBundleFrames * first.length, first.timeStamp,
            first.frameType);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (!ReadBody(frames_[parts[k]], out->bytes.data() + wire::kAvHeaderSize + k * first.length)) return false;
  }
  for (size_t k = 1; k < parts.size(); ++k)
    consumed_[parts[k]] = true;
  out->flag = wire::kFlagAudioBundle;
  return true;
}

SendStep PlaybackReader::Marker(uint32_t flag, uint32_t stamp, uint64_t nowMs, WireFrame *out) {
  out->bytes.assign(wire::kAvHeaderSize, 0);
  PutHeader(out->bytes.data(), flag, 0, stamp, 0);
  out->flag = flag;
  out->timeStamp = stamp;
  out->frameType = 0;
  out->dueMs = nowMs;
  ++sent_;
  return SendStep::kSend;
}

SendStep PlaybackReader::Next(uint64_t nowMs, WireFrame *out, uint32_t *waitMs) {
  if (stopped_ || ended_) return SendStep::kDone;
  if (silent_) return SendStep::kSilent;
  if (paused_) return SendStep::kPaused;
  if (options_.closeAfterFrames != 0 && sent_ >= options_.closeAfterFrames) return SendStep::kClose;
  if (options_.silenceAfterFrames != 0 && sent_ >= options_.silenceAfterFrames) {
    silent_ = true;
    return SendStep::kSilent;
  }
  if (seekPending_) {
    seekPending_ = false;
    return Marker(wire::kFlagSeekPos, seekStamp_, nowMs, out);
  }
  while (cursor_ < frames_.size() && consumed_[cursor_])
    ++cursor_;
  if (cursor_ >= frames_.size()) {
    ended_ = true;
    return Marker(wire::kFlagEndOfStream, frames_.back().timeStamp, nowMs, out);
  }
  const FrameEntry &f = frames_[cursor_];
  if (reanchor_) {
    anchorNow_ = nowMs;
    anchorStamp_ = f.timeStamp;
    reanchor_ = false;
  }
  const uint64_t due = DueOf(f.timeStamp);
  if (due > nowMs) {
    *waitMs = static_cast<uint32_t>(std::min<uint64_t>(due - nowMs, UINT32_MAX));
    return SendStep::kWait;
  }
  if (!(options_.audioBundles && TryBundle(cursor_, out))) {
    out->bytes.assign(wire::kAvHeaderSize + f.length, 0);
    PutHeader(out->bytes.data(), f.flag, f.length, f.timeStamp, f.frameType);
    if (!ReadBody(f, out->bytes.data() + wire::kAvHeaderSize)) {
      // The file changed under us: end here as a camera would at a bad sector.
      cursor_ = frames_.size();
      ended_ = true;
      return Marker(wire::kFlagEndOfStream, f.timeStamp, nowMs, out);
    }
    out->flag = f.flag;
  }
  out->timeStamp = f.timeStamp;
  out->frameType = f.frameType;
  out->dueMs = due;
  ++cursor_;
  ++sent_;
  return SendStep::kSend;
}

void PlaybackReader::Pause() {
  paused_ = true;
}

void PlaybackReader::Resume() {
  if (paused_) reanchor_ = true;
  paused_ = false;
}

bool PlaybackReader::TogglePause() {
  if (paused_) {
    Resume();
  } else {
    Pause();
  }
  return paused_;
}

void PlaybackReader::Stop() {
  stopped_ = true;
}

void PlaybackReader::Seek(uint32_t positionMs) {
  if (frames_.empty() || stopped_) return;
  positionMs = std::min(positionMs, recording_.durationMs);
  cursor_ = KeyAtOrBefore(positionMs);
  consumed_.assign(frames_.size(), false);
  seekPending_ = true;
  seekStamp_ = positionMs;
  ended_ = false;
  reanchor_ = true;
}

std::vector<WireFrame> SplitAvStream(const std::vector<uint8_t> &bytes) {
  std::vector<WireFrame> frames;
  size_t at = 0;
  while (at + wire::kAvHeaderSize <= bytes.size()) {
    const uint32_t length = wire::LoadU32(bytes.data() + at + 4);
    if (at + wire::kAvHeaderSize + length > bytes.size()) break;
    WireFrame f;
    f.flag = wire::LoadU32(bytes.data() + at);
    f.timeStamp = wire::LoadU32(bytes.data() + at + 8);
    f.frameType = wire::LoadU32(bytes.data() + at + 12);
    f.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + wire::kAvHeaderSize + length));
    frames.push_back(std::move(f));
    at += wire::kAvHeaderSize + length;
  }
  return frames;
}

}  // namespace rdz::sim
