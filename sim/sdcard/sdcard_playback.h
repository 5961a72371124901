// Remote playback of one recording: the frames a device writes on channel 3, each
// with the time it is due, with pause, stop, seek and the end-of-stream marker.
// Pure logic: the caller passes its clock (any monotonic milliseconds) into every
// call and does the waiting and the writing.
//
//   PlaybackReader reader;
//   reader.Open(*recording, offsetMs, options);
//   for (;;) {
//     WireFrame f; uint32_t wait = 0;
//     switch (reader.Next(now(), &f, &wait)) {
//       case SendStep::kSend: write f.bytes on channel 3; break;
//       case SendStep::kWait: sleep min(wait, slice); break;
//       ...
//     }
//   }
//
// Frames come in file order from the last key frame at or before the start (or the
// seek position), so the client's wait for a key frame passes at once. A frame with
// time stamp t is due at anchor + (t - anchor's stamp) * 100 / speed; the anchor is
// set at the start, after a resume and after a seek. A seek is answered first with
// the seek marker (0x46000002, stamp = the new position), an end with the end marker
// (0x46000000, stamp = the last frame's). With audio bundles (PPPP devices), five
// audio frames of 40 or 160 bytes 20 ms apart go out as one 0x43215678 frame of 200
// or 800 bytes, due with its first; the video frames between them keep their order.
// On an encrypted session the caller encrypts the first 96 body bytes of key frames
// (frameType 1, body of at least 96 bytes) before writing.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "sdcard/sdcard.h"

namespace rdz::sim {

struct PlaybackOptions {
  uint32_t speedPercent = 100;  // 100 real time, 200 twice as fast; 0 no pacing at all
  bool audioBundles = false;
  // Faults, counted in frames sent (markers included); 0 never.
  uint32_t closeAfterFrames = 0;    // kClose in place of the next frame
  uint32_t silenceAfterFrames = 0;  // kSilent from then on
};

struct WireFrame {
  std::vector<uint8_t> bytes;  // 16-byte AV header and body
  uint32_t flag = 0;
  uint32_t timeStamp = 0;
  uint32_t frameType = 0;
  uint64_t dueMs = 0;
};

class PlaybackReader {
 public:
  // Opens the recording's file and places the start at offsetMs. 0, or -1 with
  // *error (no file, a listed-only entry, a damaged stream, no frames).
  // The clock starts with the first Next.
  int32_t Open(const Recording &recording, uint32_t offsetMs, const PlaybackOptions &options,
               std::string *error = nullptr);

  SendStep Next(uint64_t nowMs, WireFrame *out, uint32_t *waitMs);

  void Pause();
  void Resume();
  // Pause when playing, resume when paused (control code 3). True when now paused.
  bool TogglePause();
  // Control code 2: nothing more is sent, not even the end marker.
  void Stop();
  // Moves to the last key frame at or before the position (clamped to the recording);
  // the next frame sent is the seek marker. Also restarts a playback that ended.
  void Seek(uint32_t positionMs);

  bool Ended() const { return ended_; }
  const Recording &Source() const { return recording_; }

 private:
  size_t KeyAtOrBefore(uint32_t positionMs) const;
  bool ReadBody(const FrameEntry &f, uint8_t *to);
  bool TryBundle(size_t index, WireFrame *out);
  uint64_t DueOf(uint32_t timeStamp) const;
  SendStep Marker(uint32_t flag, uint32_t stamp, uint64_t nowMs, WireFrame *out);

  Recording recording_;
  PlaybackOptions options_;
  std::vector<FrameEntry> frames_;
  std::vector<bool> consumed_;  // audio frames already sent inside a bundle
  std::ifstream file_;
  size_t cursor_ = 0;
  bool paused_ = false;
  bool stopped_ = false;
  bool ended_ = false;
  bool silent_ = false;
  bool reanchor_ = true;
  bool seekPending_ = false;
  uint32_t seekStamp_ = 0;
  uint64_t anchorNow_ = 0;
  uint32_t anchorStamp_ = 0;
  uint32_t sent_ = 0;
};

// The frames of one AV-frame stream (header and body each), for checks.
std::vector<WireFrame> SplitAvStream(const std::vector<uint8_t> &bytes);

}  // namespace rdz::sim
