#include "live_stats.h"

#include <cstddef>

namespace rdz::host {
namespace {

constexpr uint32_t kAvHeaderSize = sizeof(QVP2P_AvFrameHeader);
constexpr uint32_t kAudioSubHeaderSize = QVP2P_AUDIO_SUB_HEADER_SIZE;
constexpr uint32_t kStreamHeaderSize = 16;
constexpr uint32_t kKeyFrame = QVP2P_FRAME_TYPE_KEY;

// Reads little-endian byte by byte, so p needs no alignment.
uint32_t U32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool LiveStats::Add(int32_t type, const uint8_t *data, uint32_t length) {
  if (type == 1) {
    if (data == nullptr || length < kStreamHeaderSize) return ++malformed_, false;
    header_ = {true, U32(data), U32(data + 4), U32(data + 8), U32(data + 12)};
    return true;
  }
  if (data == nullptr || length < kAvHeaderSize) return ++malformed_, false;
  const uint32_t flag = U32(data + offsetof(QVP2P_AvFrameHeader, u32Flag));
  const uint32_t payload = U32(data + offsetof(QVP2P_AvFrameHeader, u32AVFrameLen));
  const uint32_t stamp = U32(data + offsetof(QVP2P_AvFrameHeader, u32TimeStamp));
  if (flag == kFlagAudio) {
    // The delivered length field counts the sub-header too.
    if (payload < kAudioSubHeaderSize || length != kAvHeaderSize + payload) return ++malformed_, false;
    ++audioFrames_;
    audioBytes_ += payload - kAudioSubHeaderSize;
    return true;
  }
  if (length != kAvHeaderSize + payload) return ++malformed_, false;
  if (flag != kFlagVideo) {
    ++otherFrames_;
    return true;
  }
  if (videoFrames_ == 0) firstStamp_ = stamp;
  lastStamp_ = stamp;
  ++videoFrames_;
  if (U32(data + offsetof(QVP2P_AvFrameHeader, u32FrameType)) == kKeyFrame) ++keyFrames_;
  videoBytes_ += payload;
  return true;
}

double LiveStats::CameraFrameRate() const {
  const uint32_t span = lastStamp_ - firstStamp_;
  if (videoFrames_ < 2 || span == 0) return 0.0;
  // Counts intervals, not frames: 26 frames spanning 1000 ms give 25.0.
  return static_cast<double>(videoFrames_ - 1) * 1000.0 / span;
}

}  // namespace rdz::host
