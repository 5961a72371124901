#include "playback_request.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace rdz::gateway {
namespace {

constexpr const char *kRecordings = "/recordings/";

// An npt time: seconds with a fraction, or h:mm:ss with one. Negative when it does not parse.
double NptSeconds(const std::string &s) {
  if (s.empty() || s.size() > 32) return -1;
  int colons = 0;
  for (char c : s) {
    if (c == ':') ++colons;
    else if (c != '.' && (c < '0' || c > '9')) return -1;
  }
  if (colons != 0 && colons != 2) return -1;
  double total = 0;
  size_t at = 0;
  for (int part = 0; part <= colons; ++part) {
    const size_t end = part < colons ? s.find(':', at) : s.size();
    const std::string field = s.substr(at, end - at);
    if (field.empty() || field.front() == '.' || std::count(field.begin(), field.end(), '.') > (part == colons ? 1 : 0))
      return -1;
    const double v = std::strtod(field.c_str(), nullptr);
    if (part > 0 && v >= 60) return -1;
    total = total * 60 + v;
    at = end + 1;
  }
  return total;
}

}  // namespace

bool ParsePlaybackPath(const std::string &absPath, PlaybackTarget *out) {
  const size_t at = absPath.find(kRecordings);
  if (absPath.empty() || absPath[0] != '/' || at == std::string::npos || at == 0) return false;
  PlaybackTarget t;
  t.camera = absPath.substr(1, at - 1);
  std::string rest = absPath.substr(at + std::strlen(kRecordings));
  // A stream's control URL ends in "/stream=N".
  if (const size_t slash = rest.rfind('/'); slash != std::string::npos && rest.compare(slash, 8, "/stream=") == 0)
    rest.erase(slash);
  if (rest.rfind("at/", 0) == 0) {
    t.at = true;
    rest.erase(0, 3);
  }
  if (!ParseRecordingId(rest, &t.time)) return false;
  t.mount = "/" + t.camera + kRecordings + (t.at ? "at/" : "") + rest;
  *out = t;
  return true;
}

int CheckScale(const std::string &value, uint8_t *percent) {
  const char *text = value.c_str();
  char *end = nullptr;
  const double scale = std::strtod(text, &end);
  if (value.empty() || end == text || *end != '\0' || !std::isfinite(scale) || value.find_first_of("xXnN") != value.npos)
    return 400;
  if (scale == 0) return 400;
  if (scale < 0) return 456;
  for (uint8_t p : kPlaybackSpeeds) {
    if (std::fabs(scale * 100 - p) < 1e-6) {
      *percent = p;
      return 0;
    }
  }
  return 456;
}

int CheckRange(const std::string &value, uint32_t durationMs) {
  std::string v = value;
  v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == ' ' || c == '\t'; }), v.end());
  if (v.rfind("npt=", 0) != 0) return 0;
  const std::string range = v.substr(4, v.find(';') == std::string::npos ? std::string::npos : v.find(';') - 4);
  const size_t dash = range.find('-');
  if (dash == std::string::npos) return 400;
  const std::string from = range.substr(0, dash), to = range.substr(dash + 1);
  double start = 0, stop = -1;
  if (!from.empty() && from != "now") {
    start = NptSeconds(from);
    if (start < 0) return 400;
  }
  if (!to.empty()) {
    stop = NptSeconds(to);
    if (stop < 0) return 400;
  }
  if (from.empty() && to.empty()) return 400;
  const double duration = durationMs / 1000.0;
  if (start >= duration) return 457;
  if (stop >= 0 && stop < start) return 457;
  return 0;
}

}  // namespace rdz::gateway
