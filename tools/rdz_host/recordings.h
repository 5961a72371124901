// The recording records the host exchanges with a camera through the library,
// which passes them through unread: the search request and its 64-byte records,
// the playback control record, the download request and its start reply. All
// fields little-endian; times as 8 bytes: u16 year, u8 month, day, hour, minute,
// second, u8 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rdz::host {

struct DeviceTime {
  uint16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "YYYY-MM-DDThh:mm:ss" (or a space for the T); false for any other text or an
// impossible date.
bool ParseDeviceTime(const std::string &text, DeviceTime *out);
std::string FormatDeviceTime(const DeviceTime &t);

// 20 bytes: u32 0, from, to.
std::vector<uint8_t> BuildSearchRequest(const DeviceTime &from, const DeviceTime &to);

inline constexpr size_t kSearchRecordSize = 64;
struct RecordingEntry {
  uint32_t id = 0;
  DeviceTime start;
  uint32_t durationMs = 0;
  uint32_t size = 0;
  uint32_t kind = 0;  // 0 a recording, 1 listed only
  std::string name;
};
// The records of a search's result; *trailing gets the bytes after the last whole record.
std::vector<RecordingEntry> ParseSearchRecords(const uint8_t *data, size_t length, size_t *trailing);

// 16 bytes: u32 id, u16 code (1 start, 2 stop, 3 pause or resume), the start
// instant (zero: the recording's start), u8 speed (0: real time), 2 bytes 0.
inline constexpr uint16_t kPlayStart = 1;
inline constexpr uint16_t kPlayStop = 2;
std::vector<uint8_t> BuildControlRecord(uint32_t id, uint16_t code, const DeviceTime &from);
// The playback start reply: u32 width, u32 height, u32 audio type, u32 duration ms.
struct PlaybackInfo {
  uint32_t width = 0, height = 0, audioType = 0, durationMs = 0;
};
bool ParsePlaybackInfo(const uint8_t *data, size_t length, PlaybackInfo *out);

// 12 bytes: u32 id, then the start instant of the recording (zero: by id alone).
std::vector<uint8_t> BuildDownloadRequest(uint32_t id);
// The download start reply: u32 size, u32 id, u32 duration ms, u32 0.
struct DownloadInfo {
  uint32_t size = 0, id = 0, durationMs = 0;
};
bool ParseDownloadInfo(const uint8_t *data, size_t length, DownloadInfo *out);

// The text as the body of a JSON string (quotes not included).
std::string JsonEscape(const std::string &text);

}  // namespace rdz::host
