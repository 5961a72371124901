/*
 * Converts between the camera's little-endian byte records and host structs, and between time text
 * and DeviceTime. The builders start from a zero-filled vector of fixed size and write into it at
 * set offsets, so untouched bytes stay zero. The parsers check the length before reading and
 * assemble values byte by byte, which makes them independent of host byte order and alignment. No
 * state is kept between calls.
 */
#include "recordings.h"

#include <cstdio>
#include <cstring>

namespace rdz::host {
namespace {

uint32_t U32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void PutU32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutTime(uint8_t *p, const DeviceTime &t) {
  p[0] = static_cast<uint8_t>(t.year);
  p[1] = static_cast<uint8_t>(t.year >> 8);
  p[2] = t.month;
  p[3] = t.day;
  p[4] = t.hour;
  p[5] = t.minute;
  p[6] = t.second;
  p[7] = 0;
}
DeviceTime GetTime(const uint8_t *p) {
  DeviceTime t;
  t.year = static_cast<uint16_t>(p[0] | p[1] << 8);
  t.month = p[2];
  t.day = p[3];
  t.hour = p[4];
  t.minute = p[5];
  t.second = p[6];
  return t;
}

// Reads exactly n digits without checking the string's length, so the caller must ensure at + n is
// within it. Signs and spaces are refused, hence no value is negative.
bool Digits(const std::string &s, size_t at, size_t n, int *out) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// The length and separators are checked first, which makes the fixed offsets below valid. *out is
// written only after every check has passed, so a failed parse leaves it as it was.
bool ParseDeviceTime(const std::string &text, DeviceTime *out) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':')
    return false;
  int y, mo, d, h, mi, s;
  if (!Digits(text, 0, 4, &y) || !Digits(text, 5, 2, &mo) || !Digits(text, 8, 2, &d) || !Digits(text, 11, 2, &h) ||
      !Digits(text, 14, 2, &mi) || !Digits(text, 17, 2, &s))
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1970 || mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59) return false;
  // 2024-02-29 passes. 2100-02-29 fails, because 2100 divides by 100 but not by 400 and February
  // keeps 28 days.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int days = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d < 1 || d > days) return false;
  out->year = static_cast<uint16_t>(y);
  out->month = static_cast<uint8_t>(mo);
  out->day = static_cast<uint8_t>(d);
  out->hour = static_cast<uint8_t>(h);
  out->minute = static_cast<uint8_t>(mi);
  out->second = static_cast<uint8_t>(s);
  return true;
}

std::string FormatDeviceTime(const DeviceTime &t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

std::vector<uint8_t> BuildSearchRequest(const DeviceTime &from, const DeviceTime &to) {
  std::vector<uint8_t> r(20, 0);
  PutTime(r.data() + 4, from);
  PutTime(r.data() + 12, to);
  return r;
}

std::vector<RecordingEntry> ParseSearchRecords(const uint8_t *data, size_t length, size_t *trailing) {
  std::vector<RecordingEntry> out;
  size_t at = 0;
  for (; at + kSearchRecordSize <= length; at += kSearchRecordSize) {
    const uint8_t *p = data + at;
    RecordingEntry e;
    e.id = U32(p);
    e.start = GetTime(p + 4);
    e.durationMs = U32(p + 12);
    e.size = U32(p + 16);
    e.kind = U32(p + 20);
    const char *name = reinterpret_cast<const char *>(p + 24);
    // The name field fills the record's last 40 bytes (24 + 40 = 64). A name using all of them has
    // no terminator, so the length is capped here.
    e.name.assign(name, strnlen(name, 40));
    out.push_back(std::move(e));
  }
  // With 150 bytes, two records are read, at stops at 128 and 22 bytes are reported as trailing.
  if (trailing != nullptr) *trailing = length - at;
  return out;
}

std::vector<uint8_t> BuildControlRecord(uint32_t id, uint16_t code, const DeviceTime &from) {
  std::vector<uint8_t> r(16, 0);
  PutU32(r.data(), id);
  r[4] = static_cast<uint8_t>(code);
  r[5] = static_cast<uint8_t>(code >> 8);
  // u16 year at 6, then month to second at 8..12: the time layout without its pad.
  uint8_t t[8];
  PutTime(t, from);
  std::memcpy(r.data() + 6, t, 7);
  return r;
}

bool ParsePlaybackInfo(const uint8_t *data, size_t length, PlaybackInfo *out) {
  if (data == nullptr || length < 16) return false;
  out->width = U32(data);
  out->height = U32(data + 4);
  out->audioType = U32(data + 8);
  // A reply of 24 bytes or more supplies the duration at offset 20; a shorter one supplies it at
  // offset 12.
  out->durationMs = length >= 24 ? U32(data + 20) : U32(data + 12);
  return true;
}

std::vector<uint8_t> BuildDownloadRequest(uint32_t id) {
  // Bytes 4 to 11 stay zero, which selects the recording by id alone.
  std::vector<uint8_t> r(12, 0);
  PutU32(r.data(), id);
  return r;
}

bool ParseDownloadInfo(const uint8_t *data, size_t length, DownloadInfo *out) {
  if (data == nullptr || length < 16) return false;
  out->size = U32(data);
  out->id = U32(data + 4);
  out->durationMs = U32(data + 8);
  return true;
}

std::string JsonEscape(const std::string &text) {
  std::string s;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall under the 0x20 test;
  // they pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      default:
        if (c < 0x20) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          s += u;
        } else {
          s.push_back(static_cast<char>(c));
        }
    }
  }
  return s;
}

}  // namespace rdz::host
