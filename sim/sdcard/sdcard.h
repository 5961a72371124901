// The simulated SD card: a folder of recordings, its index, the sample clips a device
// makes for itself, and the search over them.
//
// Folder layout:
//   index.txt        one line per recording, '#' starts a comment:
//                      <id> <file name> <start YYYY-MM-DDThh:mm:ss> <duration ms> <size bytes>
//   <file name>      one recording: the raw AV-frame stream as a camera sends it live,
//                    each frame a 16-byte AV header (flag "HXVF" or "HXAF", body length,
//                    time stamp in ms from the recording's start, frame type 1 for a
//                    video key frame) followed by its body; nothing else in the file.
// Without index.txt every "*.av" file is a recording: its start time comes from its
// name ("YYYYMMDD-hhmmss.av"), its duration from its frames, ids follow start order.
// A size in the index that differs from the file's is replaced by the file's.
//
// Search request (body of 0x2001 / 0x4159), at least 20 bytes:
//   0  u32       reserved (0)
//   4  8 bytes   from: u16 year, u8 month, day, hour, minute, second, u8 0
//   12 8 bytes   to:   same layout
// A recording matches when its span [start, start + duration] meets [from, to].
//
// Search reply: responses with the request's code, each body a 12-byte packet header
//   0 u32 packet number from 0, 4 u32 records in this packet, 8 u8 end flag (1 on
//   the last packet), 9 3 bytes 0
// followed by that many 64-byte records:
//   0  u32       recording id
//   4  8 bytes   start time (layout as in the request)
//   12 u32       duration in ms
//   16 u32       size in bytes
//   20 u32       kind: 0 a recording, 1 a listed-only entry (not playable)
//   24 40 bytes  file name, zero-padded
// A search that finds nothing answers one packet without records and with the end flag.
//
// Playback control record (16 bytes, 0x2003 / 0x415D):
//   0 u32 recording id (0: the recording that holds the start time), 4 u16 code
//   (1 start, 2 stop, 3 pause or resume), 6 u16 year, 8 u8 month, day, hour, minute,
//   second of the instant to start from (all 0: the recording's start), 13 u8 speed
//   in percent of real time (0: real time), 14 2 bytes 0.
// Position record (20 bytes, 0x4125): 0 u32 recording id, 4 u32 position in ms from
//   the recording's start, 8 12 bytes 0.
// Download request (0x4122 / 0x4131, at least 11 bytes): 0 u32 recording id (0: the
//   recording that holds the start time), 4 u16 year, 6 u8 month, day, hour, minute,
//   second.
// Start replies: playback 0x2003 16 bytes {u32 width, u32 height, u32 audio type,
//   u32 duration ms}; 0x415D 24 bytes {u32 width, u32 height, u32 audio type,
//   u32 command, u32 coding type, u32 duration ms}; download 16 bytes {u32 size,
//   u32 recording id, u32 duration ms, u32 0}. The download's start record has an
//   empty body (sdcard_download.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/encoder.h"

namespace rdz::sim {

// Calendar time of the device's clock, as the records carry it.
struct DateTime {
  uint16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;

  bool IsZero() const { return year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0; }
  bool operator==(const DateTime &o) const {
    return year == o.year && month == o.month && day == o.day && hour == o.hour && minute == o.minute &&
           second == o.second;
  }
};

// Seconds since 1970-01-01 00:00:00 of the calendar time (no time zone), and back.
int64_t ToSeconds(const DateTime &t);
DateTime FromSeconds(int64_t seconds);
// "YYYY-MM-DDThh:mm:ss"; false for any other text or an impossible date.
bool ParseDateTime(const std::string &text, DateTime *out);
std::string FormatDateTime(const DateTime &t);
// 8 bytes: u16 year, u8 month, day, hour, minute, second, u8 0.
DateTime LoadDateTime(const uint8_t *p);
void StoreDateTime(uint8_t *p, const DateTime &t);

inline constexpr uint32_t kRecordingKindFile = 0;
inline constexpr uint32_t kRecordingKindListed = 1;

struct Recording {
  uint32_t id = 0;
  std::string fileName;
  std::string path;  // empty for a listed-only entry
  DateTime start;
  uint32_t durationMs = 0;
  uint64_t size = 0;
  uint32_t kind = kRecordingKindFile;
};

// One frame of a recording file.
struct FrameEntry {
  uint64_t offset = 0;  // of its header in the file
  uint32_t flag = 0;
  uint32_t length = 0;
  uint32_t timeStamp = 0;
  uint32_t frameType = 0;
};

// The frames of a recording file, in file order. A truncated last frame ends the
// list; a header with a flag other than video or audio, or a body too long for a
// reader's buffer, is an error (-1, *error says where).
int32_t ScanFrames(const std::string &path, std::vector<FrameEntry> *frames, std::string *error);

struct SampleOptions {
  uint32_t clips = 3;
  DateTime firstStart{2024, 1, 1, 10, 0, 0};
  uint32_t gapSeconds = 600;  // from one clip's start to the next
  media::AudioCodec audio = media::AudioCodec::kAlaw;
  media::VideoParams video{320, 240, 25, 256, 25};
  bool useEncoders = true;  // the encoders when the build has them; else synthetic frames
};

// Writes the sample clips (4, 5, 6, 4, ... seconds) and index.txt into the folder,
// which is created when missing. 0 or -1 with *error.
int32_t MakeSampleFolder(const std::string &folder, const SampleOptions &options, std::string *error);

// The recordings of a folder (see the layout above), oldest first. 0 or -1 with *error.
int32_t IndexFolder(const std::string &folder, std::vector<Recording> *out, std::string *error);

struct SdCardOptions {
  std::string folder;        // empty: a card without files
  bool makeSamples = false;  // a folder without recordings gets the sample clips first
  SampleOptions samples;
  // Listed-only entries added after the last recording, a minute apart, for searches
  // of many packets. They can be found, not played or downloaded.
  uint32_t extraRecords = 0;
  uint32_t extraDurationMs = 30000;
};

class SdCard {
 public:
  // Indexes the folder (making the samples first when asked). 0 or -1 with *error.
  int32_t Open(const SdCardOptions &options, std::string *error);

  const std::vector<Recording> &Recordings() const { return recordings_; }
  const Recording *Find(uint32_t id) const;
  // The recording whose span holds the instant (the first of overlapping ones).
  const Recording *FindAt(const DateTime &t) const;
  // Recordings whose span meets [from, to], oldest first.
  std::vector<Recording> Search(const DateTime &from, const DateTime &to) const;

 private:
  std::vector<Recording> recordings_;
};

// ---- Record layouts ---------------------------------------------------------------

inline constexpr uint32_t kSearchRequestSize = 20;
inline constexpr uint32_t kSearchPacketHeaderSize = 12;
inline constexpr uint32_t kSearchRecordSize = 64;
inline constexpr uint32_t kSearchRecordNameSize = 40;
inline constexpr uint32_t kControlRecordSize = 16;
inline constexpr uint32_t kPositionRecordSize = 20;
inline constexpr uint32_t kDownloadRequestMin = 11;
inline constexpr uint32_t kDownloadInfoSize = 16;
inline constexpr uint32_t kPlaybackReplySize = 16;
inline constexpr uint32_t kPlaybackReplyExSize = 24;

inline constexpr uint16_t kControlStart = 1;
inline constexpr uint16_t kControlStop = 2;
inline constexpr uint16_t kControlPause = 3;

struct SearchRequest {
  DateTime from;
  DateTime to;
};
bool ParseSearchRequest(const uint8_t *body, size_t length, SearchRequest *out);
std::vector<uint8_t> BuildSearchRequest(const SearchRequest &request);

void StoreSearchRecord(uint8_t *out64, const Recording &r);
// The record back (path stays empty).
Recording LoadSearchRecord(const uint8_t *in64);

struct ControlRecord {
  uint32_t id = 0;
  uint16_t code = 0;
  DateTime start;
  uint8_t speedPercent = 0;
};
bool ParseControlRecord(const uint8_t *body, size_t length, ControlRecord *out);
std::vector<uint8_t> BuildControlRecord(const ControlRecord &record);

struct PositionRecord {
  uint32_t id = 0;
  uint32_t positionMs = 0;
};
bool ParsePositionRecord(const uint8_t *body, size_t length, PositionRecord *out);
std::vector<uint8_t> BuildPositionRecord(const PositionRecord &record);

struct DownloadRequest {
  uint32_t id = 0;
  DateTime start;
};
bool ParseDownloadRequest(const uint8_t *body, size_t length, DownloadRequest *out);
std::vector<uint8_t> BuildDownloadRequest(const DownloadRequest &request);
// The 16-byte download start reply.
std::vector<uint8_t> DownloadInfo(const Recording &r);

// The recording a request names: by id, else (id 0 or unknown) the one that holds
// the time. Null when none does or the entry is listed only.
const Recording *Resolve(const SdCard &card, uint32_t id, const DateTime &at);
// Where a playback of r starts for the instant asked (0 for a zero time or one
// outside r).
uint32_t OffsetInto(const Recording &r, const DateTime &at);

// What a reader of a recording asks its caller to do next.
enum class SendStep : int32_t {
  kSend,    // write the item now
  kWait,    // nothing is due yet: ask again after *waitMs
  kPaused,  // paused: ask again after a resume
  kDone,    // finished or stopped: nothing more will come
  kClose,   // fault: close the session now
  kSilent,  // fault: send nothing more, keep the session open
};

// ---- Search -------------------------------------------------------------------------

struct SearchOptions {
  uint32_t packetBytes = 5120;  // largest packet body; at least one record per packet
  bool refuse = false;          // answer result -1 and no body
  bool silent = false;          // answer nothing
};

struct SearchReply {
  bool answer = true;
  int32_t result = 0;
  std::vector<std::vector<uint8_t>> packets;  // bodies, in sending order
};

// Records that fit one packet of that size (1 to 79).
uint32_t RecordsPerPacket(uint32_t packetBytes);
// The answer to one search request. A request too short to read is refused.
SearchReply SearchPackets(const SdCard &card, const uint8_t *body, size_t length, const SearchOptions &options);

}  // namespace rdz::sim
