// What the live subcommand counts of a stream: frames as the stream callback hands
// them over (type 0: a 16-byte AV header and its payload; audio with a 4-byte
// sub-header behind the header), and the stream header (type 1).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "RiDizIvo_device.h"

namespace rdz::host {

inline constexpr uint32_t kFlagVideo = QVP2P_AV_FLAG_VIDEO;  // "HXVF"
inline constexpr uint32_t kFlagAudio = QVP2P_AV_FLAG_AUDIO;  // "HXAF"

struct StreamHeader {
  bool seen = false;
  uint32_t flag = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t audioType = 0;
};

class LiveStats {
 public:
  // One callback's data. False for data too short to be what its type says.
  bool Add(int32_t type, const uint8_t *data, uint32_t length);

  const StreamHeader &header() const { return header_; }
  uint64_t videoFrames() const { return videoFrames_; }
  uint64_t keyFrames() const { return keyFrames_; }
  uint64_t audioFrames() const { return audioFrames_; }
  uint64_t otherFrames() const { return otherFrames_; }
  uint64_t videoBytes() const { return videoBytes_; }
  uint64_t audioBytes() const { return audioBytes_; }
  uint64_t malformed() const { return malformed_; }
  // Video frames per second by the frames' own time stamps; 0 with fewer than two.
  double CameraFrameRate() const;

 private:
  StreamHeader header_;
  uint64_t videoFrames_ = 0, keyFrames_ = 0, audioFrames_ = 0, otherFrames_ = 0;
  uint64_t videoBytes_ = 0, audioBytes_ = 0, malformed_ = 0;
  uint32_t firstStamp_ = 0, lastStamp_ = 0;
};

}  // namespace rdz::host
