// What a device records of the talk audio it receives, one recorder per session.
//
// The client opens talk with command 0x1011 and closes it with 0x1012, both with an
// 8-byte body of two u32: 1, then the talk parameter (0 for a stop). Between them
// it writes the host's audio on channel 1, each send one AV frame:
//
//   offset 0  u32 flag "HXAF" (0x46415848)
//   offset 4  u32 payload length
//   offset 8  u32 time stamp, 0
//   offset 12 u32 frame type, 0
//   offset 16 the payload: the host's bytes as they are (on a PPPP tunnel up to
//             five host chunks joined, under 1024 bytes)
//
// The session's command handlers call Open and Close; its channel-1 reader hands
// every byte it reads to Feed, in pieces of any size. Frames that complete while
// talk is open are kept (header fields, payload, arrival time); those that
// complete while it is closed are only counted. Bytes that do not begin a frame
// (a wrong flag, a length over kMaxTalkPayload) are skipped up to the next "HXAF"
// and counted. Every method is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "RiDizIvo_device.h"

namespace rdz::sim {

inline constexpr uint32_t kCmdTalkStart = QVP2P_CMD_TALK_START;
inline constexpr uint32_t kCmdTalkStop = QVP2P_CMD_TALK_STOP;
inline constexpr size_t kTalkRequestSize = 8;
// A talk frame longer than this is taken for a bad header.
inline constexpr uint32_t kMaxTalkPayload = 1u << 20;
// Payload bytes a sink keeps by default (about half an hour of A-law).
inline constexpr size_t kTalkKeepDefault = 16u << 20;

// The body of 0x1011 / 0x1012.
struct TalkRequest {
  uint32_t u32Field0 = 0;  // 1
  uint32_t u32Param = 0;   // the talk parameter; 0 in a stop
};
// False unless the body is exactly 8 bytes.
bool ParseTalkRequest(const std::vector<uint8_t> &body, TalkRequest *out);
std::vector<uint8_t> BuildTalkRequest(const TalkRequest &request);

struct TalkFrame {
  uint32_t u32TimeStamp = 0;
  uint32_t u32FrameType = 0;
  std::vector<uint8_t> payload;
  uint32_t arrivalMs = 0;  // the Feed call's clock when the frame completed
};

struct TalkStats {
  bool open = false;
  uint32_t param = 0;   // of the last Open
  uint32_t opens = 0;   // Open calls
  uint32_t closes = 0;  // Close calls
  uint32_t frames = 0;  // frames completed while open
  uint64_t bytes = 0;   // their payload bytes
  uint32_t framesOutside = 0;  // frames completed while closed
  uint64_t bytesOutside = 0;
  uint32_t framesNotKept = 0;  // counted in frames, but over the keep limit
  uint32_t badHeaders = 0;     // times bytes were skipped to find a frame
};

class TalkSink {
 public:
  explicit TalkSink(size_t keepBytes = kTalkKeepDefault) : keepBytes_(keepBytes) {}

  // Talk opened (0x1011) with its parameter; opening an open talk only takes the
  // new parameter.
  void Open(uint32_t param);
  // Talk closed (0x1012). The frames kept so far stay.
  void Close();
  // Bytes read on channel 1; nowMs stamps the frames they complete.
  void Feed(const uint8_t *data, size_t length, uint32_t nowMs);

  TalkStats Stats() const;
  // Frames kept, oldest first.
  std::vector<TalkFrame> Frames() const;
  // Their payloads end to end.
  std::vector<uint8_t> Audio() const;
  // Audio() taken as G.711 A-law, written as an 8 kHz mono 16-bit WAV file. False
  // without media libraries or on a file error.
  bool WriteWav(const std::string &path) const;
  // Forgets the frames, the counts and a partial frame; the open state stays.
  void Clear();

 private:
  void CutFrames(uint32_t nowMs);

  const size_t keepBytes_;
  mutable std::mutex mu_;
  TalkStats stats_;
  std::vector<TalkFrame> frames_;
  size_t keptBytes_ = 0;
  std::vector<uint8_t> pending_;  // bytes of a frame not yet complete
  bool skipping_ = false;         // inside a run of bytes that begin no frame
};

}  // namespace rdz::sim
