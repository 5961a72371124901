#include "talk/talk_sink.h"

#include <algorithm>

#include "media/encoder.h"
#include "proto/device_wire.h"

namespace rdz::sim {

namespace {

constexpr uint8_t kAudioFlagBytes[4] = {'H', 'X', 'A', 'F'};

}  // namespace

bool ParseTalkRequest(const std::vector<uint8_t> &body, TalkRequest *out) {
  if (body.size() != kTalkRequestSize || !out) return false;
  out->u32Field0 = wire::LoadU32(body.data());
  out->u32Param = wire::LoadU32(body.data() + 4);
  return true;
}

std::vector<uint8_t> BuildTalkRequest(const TalkRequest &request) {
  std::vector<uint8_t> body(kTalkRequestSize);
  wire::StoreU32(body.data(), request.u32Field0);
  wire::StoreU32(body.data() + 4, request.u32Param);
  return body;
}

void TalkSink::Open(uint32_t param) {
  std::lock_guard<std::mutex> lock(mu_);
  stats_.open = true;
  stats_.param = param;
  ++stats_.opens;
}

void TalkSink::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  stats_.open = false;
  ++stats_.closes;
}

void TalkSink::Feed(const uint8_t *data, size_t length, uint32_t nowMs) {
  if (!data || length == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  pending_.insert(pending_.end(), data, data + length);
  CutFrames(nowMs);
}

void TalkSink::CutFrames(uint32_t nowMs) {
  const uint8_t *p = pending_.data();
  const size_t size = pending_.size();
  size_t at = 0;
  while (size - at >= wire::kAvHeaderSize) {
    const uint32_t flag = wire::LoadU32(p + at);
    const uint32_t len = wire::LoadU32(p + at + 4);
    if (flag != wire::kFlagAudio || len > kMaxTalkPayload) {
      // One count per run of bytes skipped, however the reads cut it.
      if (!skipping_) ++stats_.badHeaders;
      skipping_ = true;
      const uint8_t *next = std::search(p + at + 1, p + size, kAudioFlagBytes, kAudioFlagBytes + 4);
      if (next != p + size) {
        at = static_cast<size_t>(next - p);
        continue;
      }
      // Keep a tail that may be the start of a flag.
      at = std::max(at + 1, size - 3);
      break;
    }
    skipping_ = false;
    if (size - at < wire::kAvHeaderSize + len) break;
    const uint8_t *payload = p + at + wire::kAvHeaderSize;
    if (stats_.open) {
      ++stats_.frames;
      stats_.bytes += len;
      if (keptBytes_ + len <= keepBytes_) {
        TalkFrame f;
        f.u32TimeStamp = wire::LoadU32(p + at + 8);
        f.u32FrameType = wire::LoadU32(p + at + 12);
        f.payload.assign(payload, payload + len);
        f.arrivalMs = nowMs;
        frames_.push_back(std::move(f));
        keptBytes_ += len;
      } else {
        ++stats_.framesNotKept;
      }
    } else {
      ++stats_.framesOutside;
      stats_.bytesOutside += len;
    }
    at += wire::kAvHeaderSize + len;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(at));
}

TalkStats TalkSink::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

std::vector<TalkFrame> TalkSink::Frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

std::vector<uint8_t> TalkSink::Audio() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint8_t> out;
  out.reserve(keptBytes_);
  for (const TalkFrame &f : frames_) out.insert(out.end(), f.payload.begin(), f.payload.end());
  return out;
}

bool TalkSink::WriteWav(const std::string &path) const {
  return media::WriteAlawAsWav(Audio(), path);
}

void TalkSink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  const bool open = stats_.open;
  const uint32_t param = stats_.param;
  stats_ = TalkStats{};
  stats_.open = open;
  stats_.param = param;
  frames_.clear();
  keptBytes_ = 0;
  pending_.clear();
  skipping_ = false;
}

}  // namespace rdz::sim
