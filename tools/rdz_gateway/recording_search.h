// The camera's SD-card recordings as the gateway names them: a search by day or
// by range through the client library, and each recording's metadata. A
// recording's ID is its start time on the camera's clock, "YYYYMMDDThhmmss": it
// does not change when the camera renumbers its index, and one camera path is one
// channel, so the path and the ID name one recording.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "recordings.h"  // the host tools' record layouts (tools/rdz_host)

namespace rdz::gateway {

using DeviceTime = host::DeviceTime;

struct RecordingMeta {
  std::string id;         // the start time, RecordingIdOf
  DeviceTime start;
  uint32_t deviceId = 0;  // the camera's own number, valid for the search it came from
  uint32_t durationMs = 0;
  uint32_t size = 0;      // bytes
  uint32_t kind = 0;      // 0 a recording, 1 listed only (cannot be played)
  std::string name;
  bool Playable() const { return kind == 0 && durationMs > 0; }
  int64_t StartSeconds() const;
};

// Seconds since 1970-01-01 00:00:00 of a calendar time on the camera's clock (no
// time zone), and back.
int64_t SecondsOf(const DeviceTime &t);
DeviceTime TimeOf(int64_t seconds);

std::string RecordingIdOf(const DeviceTime &t);
// "YYYYMMDDThhmmss" with a possible date and time; false for anything else.
bool ParseRecordingId(const std::string &text, DeviceTime *out);
// "YYYY-MM-DD"; false for anything else.
bool ParseDay(const std::string &text, DeviceTime *out);

// The recordings whose span meets [from, to], oldest first, through an open
// session. 0, or the library's negative code.
int32_t SearchRange(QVP2P_HANDLE h, const DeviceTime &from, const DeviceTime &to, std::vector<RecordingMeta> *out);
// The recordings that meet one calendar day.
int32_t SearchDay(QVP2P_HANDLE h, const DeviceTime &day, std::vector<RecordingMeta> *out);

// The metadata of a search's result block (64-byte records).
std::vector<RecordingMeta> RecordingsOf(const uint8_t *data, size_t length);

// The playable recording that starts at t, or null.
const RecordingMeta *FindStartingAt(const std::vector<RecordingMeta> &list, const DeviceTime &t);
// The playable recording whose span holds t, or null; *offsetMs gets t's place in it.
const RecordingMeta *FindHolding(const std::vector<RecordingMeta> &list, const DeviceTime &t, uint32_t *offsetMs);

}  // namespace rdz::gateway
