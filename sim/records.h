// Byte forms of the records the device sends and receives.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "camera_sim.h"

namespace rdz::sim {

inline std::vector<uint8_t> VideoBytes(const VideoInfo &v) {
  std::vector<uint8_t> out(sizeof(VideoInfo));
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

inline VideoInfo VideoFromBytes(const std::vector<uint8_t> &body) {
  VideoInfo v{};
  if (!body.empty()) std::memcpy(&v, body.data(), std::min(body.size(), sizeof v));
  return v;
}

// Zero-terminated text of a body at an offset, bounded by the body.
inline std::string TextAt(const std::vector<uint8_t> &body, size_t offset) {
  if (offset >= body.size()) return {};
  const auto *start = reinterpret_cast<const char *>(body.data() + offset);
  size_t n = 0;
  while (offset + n < body.size() && start[n] != '\0')
    ++n;
  return std::string(start, n);
}

// Puts a text at an offset, cut to leave a zero within limit bytes.
inline void PutText(std::vector<uint8_t> &body, size_t offset, size_t limit, const std::string &text) {
  const size_t n = std::min(text.size(), limit - 1);
  std::memcpy(body.data() + offset, text.data(), n);
}

}  // namespace rdz::sim
