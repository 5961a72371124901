// A fragmented MP4 of one H.264 track written by hand, for playback of
// recordings in the browser: the init segment (ftyp, moov with an avc1 entry),
// then one fragment (moof and mdat) per frame. The time scale is 1000, so that a
// fragment's decode time (tfdt) is the frame's place in the recording in ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rdz::gateway {

// The NAL units of an Annex B access unit (without start codes).
std::vector<std::string> SplitAnnexB(const uint8_t *data, size_t size);
// Width and height of an SPS (NAL header included); false when it cannot be read.
bool SpsSize(const std::string &sps, uint32_t *width, uint32_t *height);

inline constexpr uint32_t kFmp4Timescale = 1000;

class Fmp4Writer {
 public:
  // The init segment, from the first key frame's SPS and PPS; empty when either
  // is missing or the SPS cannot be read.
  static std::string Init(const std::string &sps, const std::string &pps);
  // One fragment of one frame: its NAL units, length-prefixed, at decodeMs for
  // durationMs.
  std::string Fragment(const std::vector<std::string> &nals, uint64_t decodeMs, uint32_t durationMs, bool key);

 private:
  uint32_t sequence_ = 0;
};

// The decode time (tfdt) of the first fragment in a byte string, or -1.
int64_t FirstDecodeTime(const std::string &bytes);

}  // namespace rdz::gateway
