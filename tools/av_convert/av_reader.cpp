#include "av_reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "RiDizIvo_device.h"

namespace rdz::avconvert {
namespace {

uint32_t LoadU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::string Where(uint64_t record, uint64_t offset) {
  return "record " + std::to_string(record) + " at byte " + std::to_string(offset);
}

}  // namespace

void AvReader::StopAt(AvStop why, const std::string &what) {
  stop_ = why;
  done_ = true;
  stopOffset_ = offset_;
  stopRecord_ = records_ + 1;
  error_ = Where(stopRecord_, stopOffset_) + ": " + what;
}

bool AvReader::CheckHeader(const uint8_t *p) {
  const uint32_t flag = LoadU32(p);
  if (flag != QVP2P_AV_FLAG_VIDEO && flag != QVP2P_AV_FLAG_AUDIO) {
    char text[160];
    if (records_ == 0) {
      std::snprintf(text, sizeof text, "no frame header (flag 0x%08" PRIx32 ")", flag);
    } else {
      std::snprintf(text, sizeof text,
                    "no frame header (flag 0x%08" PRIx32 "): garbage, or record %" PRIu64 " at byte %" PRIu64
                    " gave a wrong length",
                    flag, records_, previousOffset_);
    }
    StopAt(AvStop::kBadHeader, text);
    return false;
  }
  const uint32_t length = LoadU32(p + 4);
  if (length > kMaxAvBody) {
    StopAt(AvStop::kTooLong, "a length of " + std::to_string(length) + " bytes, more than a frame may hold (" +
                                 std::to_string(kMaxAvBody) + ")");
    return false;
  }
  return true;
}

bool AvReader::Emit(const uint8_t *header, const uint8_t *body) {
  AvFrame f;
  f.record = records_ + 1;
  f.offset = offset_;
  f.video = LoadU32(header) == QVP2P_AV_FLAG_VIDEO;
  f.length = LoadU32(header + 4);
  f.timeStampMs = LoadU32(header + 8);
  f.key = f.video && LoadU32(header + 12) == QVP2P_FRAME_TYPE_KEY;
  f.body = body;
  if (!sink_(f)) {
    sinkStopped_ = true;
    done_ = true;
    stopOffset_ = offset_;
    stopRecord_ = f.record;
    return false;
  }
  ++records_;
  previousOffset_ = offset_;
  offset_ += kAvHeaderSize + f.length;
  return true;
}

bool AvReader::Feed(const uint8_t *data, size_t length) {
  if (done_) return false;
  bytesIn_ += length;
  // First the record begun by an earlier call.
  while (!pending_.empty() && length > 0) {
    if (pending_.size() < kAvHeaderSize) {
      const size_t take = std::min(kAvHeaderSize - pending_.size(), length);
      pending_.insert(pending_.end(), data, data + take);
      data += take;
      length -= take;
      if (pending_.size() < kAvHeaderSize) return true;
      if (!CheckHeader(pending_.data())) return false;
    }
    const size_t whole = kAvHeaderSize + LoadU32(pending_.data() + 4);
    const size_t take = std::min(whole - pending_.size(), length);
    pending_.insert(pending_.end(), data, data + take);
    data += take;
    length -= take;
    if (pending_.size() < whole) return true;
    const bool go = Emit(pending_.data(), pending_.data() + kAvHeaderSize);
    pending_.clear();
    if (!go) return false;
  }
  // Then the records that lie whole in this piece, read in place.
  while (length >= kAvHeaderSize) {
    if (!CheckHeader(data)) return false;
    const size_t whole = kAvHeaderSize + LoadU32(data + 4);
    if (length < whole) break;
    if (!Emit(data, data + kAvHeaderSize)) return false;
    data += whole;
    length -= whole;
  }
  pending_.assign(data, data + length);
  return true;
}

bool AvReader::End() {
  if (done_) return false;
  done_ = true;
  if (pending_.empty()) return true;
  const size_t have = pending_.size();
  if (have < kAvHeaderSize) {
    StopAt(AvStop::kCut, "the input ends " + std::to_string(have) + " bytes into a record header");
  } else {
    const uint64_t whole = kAvHeaderSize + LoadU32(pending_.data() + 4);
    StopAt(AvStop::kCut, "the input ends inside the record: " + std::to_string(whole) + " bytes announced, " +
                             std::to_string(have) + " present");
  }
  pending_.clear();
  return false;
}

// ---- H.264 sequence parameter set -------------------------------------------------

namespace {

// Exp-Golomb reading over an RBSP (emulation prevention bytes removed). Reads past
// the end give zero bits and set the overrun flag.
class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t> &bytes) : bytes_(bytes) {}
  uint32_t Bit() {
    if (pos_ >= bytes_.size() * 8) {
      overrun_ = true;
      return 0;
    }
    const uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return b;
  }
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | Bit();
    return v;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0) {
      if (overrun_ || ++zeros > 31) {
        overrun_ = true;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    return ((1u << zeros) - 1) + Bits(zeros);
  }
  int32_t Se() {
    const uint32_t k = Ue();
    return (k & 1u) != 0 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool Overrun() const { return overrun_; }

 private:
  const std::vector<uint8_t> &bytes_;
  size_t pos_ = 0;
  bool overrun_ = false;
};

void SkipScalingList(BitReader *r, int size) {
  int32_t last = 8, next = 8;
  for (int j = 0; j < size && !r->Overrun(); ++j) {
    if (next != 0) next = (last + r->Se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

bool ParseSps(const std::vector<uint8_t> &rbsp, uint32_t *width, uint32_t *height) {
  BitReader r(rbsp);
  const uint32_t profile = r.Bits(8);
  r.Bits(16);  // constraint flags, level
  r.Ue();      // seq_parameter_set_id
  uint32_t chroma = 1;
  bool separatePlanes = false;
  static const uint32_t kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) != std::end(kHighProfiles)) {
    chroma = r.Ue();
    if (chroma > 3) return false;
    if (chroma == 3) separatePlanes = r.Bit() != 0;
    r.Ue();   // bit_depth_luma_minus8
    r.Ue();   // bit_depth_chroma_minus8
    r.Bit();  // qpprime_y_zero_transform_bypass_flag
    if (r.Bit() != 0) {
      const int lists = chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists && !r.Overrun(); ++i) {
        if (r.Bit() != 0) SkipScalingList(&r, i < 6 ? 16 : 64);
      }
    }
  }
  r.Ue();  // log2_max_frame_num_minus4
  const uint32_t pocType = r.Ue();
  if (pocType == 0) {
    r.Ue();
  } else if (pocType == 1) {
    r.Bit();
    r.Se();
    r.Se();
    const uint32_t cycle = r.Ue();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && !r.Overrun(); ++i) r.Se();
  } else if (pocType != 2) {
    return false;
  }
  r.Ue();   // max_num_ref_frames
  r.Bit();  // gaps_in_frame_num_value_allowed_flag
  const uint32_t mbWidth = r.Ue() + 1;
  const uint32_t mapHeight = r.Ue() + 1;
  const uint32_t frameMbsOnly = r.Bit();
  if (frameMbsOnly == 0) r.Bit();  // mb_adaptive_frame_field_flag
  r.Bit();                         // direct_8x8_inference_flag
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (r.Bit() != 0) {
    cropLeft = r.Ue();
    cropRight = r.Ue();
    cropTop = r.Ue();
    cropBottom = r.Ue();
  }
  if (r.Overrun() || mbWidth > 1024 || mapHeight > 1024) return false;
  const uint32_t arrayType = separatePlanes ? 0 : chroma;
  const uint32_t cropX = arrayType == 0 ? 1 : (arrayType == 3 ? 1 : 2);
  const uint32_t cropY = (arrayType == 0 ? 1 : (arrayType == 1 ? 2 : 1)) * (2 - frameMbsOnly);
  const uint64_t w = uint64_t{mbWidth} * 16;
  const uint64_t h = uint64_t{mapHeight} * 16 * (2 - frameMbsOnly);
  const uint64_t cutX = (uint64_t{cropLeft} + cropRight) * cropX;
  const uint64_t cutY = (uint64_t{cropTop} + cropBottom) * cropY;
  if (cutX >= w || cutY >= h) return false;
  *width = static_cast<uint32_t>(w - cutX);
  *height = static_cast<uint32_t>(h - cutY);
  return true;
}

}  // namespace

bool H264PictureSize(const uint8_t *annexB, size_t length, uint32_t *width, uint32_t *height) {
  // Each NAL unit starts after a 00 00 01 start code (a four-byte code ends the same way).
  size_t i = 0;
  while (i + 3 <= length) {
    if (annexB[i] != 0 || annexB[i + 1] != 0 || annexB[i + 2] != 1) {
      ++i;
      continue;
    }
    const size_t start = i + 3;
    size_t end = start;
    while (end + 3 <= length && !(annexB[end] == 0 && annexB[end + 1] == 0 && annexB[end + 2] == 1)) ++end;
    if (end + 3 > length) end = length;
    if (start < end && (annexB[start] & 0x1F) == 7) {
      std::vector<uint8_t> rbsp;
      rbsp.reserve(end - start);
      int zeros = 0;
      for (size_t k = start + 1; k < end; ++k) {
        if (zeros >= 2 && annexB[k] == 3) {
          zeros = 0;
          continue;
        }
        zeros = annexB[k] == 0 ? zeros + 1 : 0;
        rbsp.push_back(annexB[k]);
      }
      if (ParseSps(rbsp, width, height)) return true;
    }
    i = end;
  }
  return false;
}

}  // namespace rdz::avconvert
