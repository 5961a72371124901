#include "recording_search.h"

#include <algorithm>
#include <cstdio>

namespace rdz::gateway {
namespace {

// Room for every packet a search can bring: 400 responses of up to 5120 bytes.
constexpr uint32_t kSearchResultSize = 400 * 5120;
constexpr int64_t kDaySeconds = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysOf(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool Digits(const std::string &s, size_t at, size_t n, int *out) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// The host's own parser checks the calendar; the compact form goes through it.
bool ViaHostParser(int y, int mo, int d, int h, int mi, int s, DeviceTime *out) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, s);
  return host::ParseDeviceTime(text, out);
}

}  // namespace

int64_t SecondsOf(const DeviceTime &t) {
  return DaysOf(t.year, t.month, t.day) * kDaySeconds + t.hour * 3600 + t.minute * 60 + t.second;
}

DeviceTime TimeOf(int64_t seconds) {
  int64_t days = seconds / kDaySeconds;
  int64_t rest = seconds % kDaySeconds;
  if (rest < 0) {
    rest += kDaySeconds;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  DeviceTime t;
  t.year = static_cast<uint16_t>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  t.month = static_cast<uint8_t>(m);
  t.day = static_cast<uint8_t>(d);
  t.hour = static_cast<uint8_t>(rest / 3600);
  t.minute = static_cast<uint8_t>(rest / 60 % 60);
  t.second = static_cast<uint8_t>(rest % 60);
  return t;
}

int64_t RecordingMeta::StartSeconds() const {
  return SecondsOf(start);
}

std::string RecordingIdOf(const DeviceTime &t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u%02u%02uT%02u%02u%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

bool ParseRecordingId(const std::string &text, DeviceTime *out) {
  if (text.size() != 15 || text[8] != 'T') return false;
  int y, mo, d, h, mi, s;
  if (!Digits(text, 0, 4, &y) || !Digits(text, 4, 2, &mo) || !Digits(text, 6, 2, &d) || !Digits(text, 9, 2, &h) ||
      !Digits(text, 11, 2, &mi) || !Digits(text, 13, 2, &s))
    return false;
  return ViaHostParser(y, mo, d, h, mi, s, out);
}

bool ParseDay(const std::string &text, DeviceTime *out) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int y, mo, d;
  if (!Digits(text, 0, 4, &y) || !Digits(text, 5, 2, &mo) || !Digits(text, 8, 2, &d)) return false;
  return ViaHostParser(y, mo, d, 0, 0, 0, out);
}

std::vector<RecordingMeta> RecordingsOf(const uint8_t *data, size_t length) {
  std::vector<RecordingMeta> out;
  for (const host::RecordingEntry &e : host::ParseSearchRecords(data, length, nullptr)) {
    RecordingMeta m;
    m.id = RecordingIdOf(e.start);
    m.start = e.start;
    m.deviceId = e.id;
    m.durationMs = e.durationMs;
    m.size = e.size;
    m.kind = e.kind;
    m.name = e.name;
    out.push_back(std::move(m));
  }
  return out;
}

int32_t SearchRange(QVP2P_HANDLE h, const DeviceTime &from, const DeviceTime &to, std::vector<RecordingMeta> *out) {
  const std::vector<uint8_t> request = host::BuildSearchRequest(from, to);
  std::vector<uint8_t> result(kSearchResultSize, 0);
  const int32_t n = QVP2P_PBSearchEx(h, request.data(), static_cast<uint32_t>(request.size()), result.data(),
                                     kSearchResultSize);
  if (n < 0) return n;
  *out = RecordingsOf(result.data(), std::min<size_t>(static_cast<size_t>(n), result.size()));
  return 0;
}

int32_t SearchDay(QVP2P_HANDLE h, const DeviceTime &day, std::vector<RecordingMeta> *out) {
  DeviceTime from = day;
  from.hour = from.minute = from.second = 0;
  DeviceTime to = from;
  to.hour = 23;
  to.minute = to.second = 59;
  return SearchRange(h, from, to, out);
}

const RecordingMeta *FindStartingAt(const std::vector<RecordingMeta> &list, const DeviceTime &t) {
  const int64_t at = SecondsOf(t);
  for (const RecordingMeta &m : list)
    if (m.Playable() && m.StartSeconds() == at) return &m;
  return nullptr;
}

const RecordingMeta *FindHolding(const std::vector<RecordingMeta> &list, const DeviceTime &t, uint32_t *offsetMs) {
  const int64_t atMs = SecondsOf(t) * 1000;
  for (const RecordingMeta &m : list) {
    const int64_t startMs = m.StartSeconds() * 1000;
    if (!m.Playable() || atMs < startMs || atMs >= startMs + m.durationMs) continue;
    *offsetMs = static_cast<uint32_t>(atMs - startMs);
    return &m;
  }
  return nullptr;
}

}  // namespace rdz::gateway
