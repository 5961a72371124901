// The recording commands of one device session: the answers on channel 0 to search
// (0x2001, 0x4159), playback control (0x2003, 0x415D), seek (0x4125) and download
// (0x4122, 0x4131 start, 0x4124 pause or resume, 0x4123 stop), and the readers whose
// frames and records the session's workers write on channels 3 and 5.
//
// Thread-safe: the session's command thread calls Handle, one worker per channel
// calls PlaybackNext / DownloadNext. Holds no thread and does no I/O on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "RiDizIvo_device.h"
#include "sdcard/sdcard.h"
#include "sdcard/sdcard_download.h"
#include "sdcard/sdcard_playback.h"

namespace rdz::sim {

inline constexpr uint32_t kCmdSearch = QVP2P_CMD_SEARCH;
inline constexpr uint32_t kCmdSearchEx = QVP2P_CMD_SEARCH_EX;
inline constexpr uint32_t kCmdPlayControl = QVP2P_CMD_PLAY_CONTROL;
inline constexpr uint32_t kCmdPlayControlEx = QVP2P_CMD_PLAY_CONTROL_EX;
inline constexpr uint32_t kCmdPlaySetPos = QVP2P_CMD_PLAY_SET_POS;
inline constexpr uint32_t kCmdDownloadStart = QVP2P_CMD_DOWNLOAD;
inline constexpr uint32_t kCmdDownloadStartEx = QVP2P_CMD_DOWNLOAD_EX;
inline constexpr uint32_t kCmdDownloadStop = QVP2P_CMD_DOWNLOAD_STOP;
inline constexpr uint32_t kCmdDownloadPause = QVP2P_CMD_DOWNLOAD_PAUSE;

struct SdCardBehaviour {
  SearchOptions search;
  PlaybackOptions playback;  // audioBundles is set from the network by the owner
  DownloadOptions download;
  bool refusePlayback = false;  // a start answers result -1
  bool refuseDownload = false;
  // The start reply's picture and codec words.
  uint32_t width = 320;
  uint32_t height = 240;
  uint32_t audioType = 0;   // 0 G.711 A-law, 1 G.726
  uint32_t codingType = 0;  // 0 H.264
};

// One command's answer: zero or more response bodies, each with the result.
struct CommandAnswer {
  bool answer = true;  // false: send nothing
  int32_t result = 0;
  std::vector<std::vector<uint8_t>> bodies;  // none: one response without a body
};

class SdCardSession {
 public:
  SdCardSession(std::shared_ptr<const SdCard> card, const SdCardBehaviour &behaviour);

  static bool Handles(uint32_t command);
  CommandAnswer Handle(uint32_t command, const uint8_t *body, size_t length);

  // kDone while no playback (or download) runs.
  SendStep PlaybackNext(uint64_t nowMs, WireFrame *out, uint32_t *waitMs);
  SendStep DownloadNext(uint64_t nowMs, WireRecord *out, uint32_t *waitMs);

  // Counts of starts, for the owner's worker bookkeeping: a change means a new activity.
  uint32_t PlaybackStarts() const;
  uint32_t DownloadStarts() const;

 private:
  CommandAnswer Control(uint32_t command, const uint8_t *body, size_t length);
  CommandAnswer SetPos(const uint8_t *body, size_t length);
  CommandAnswer StartDownload(const uint8_t *body, size_t length);
  std::vector<uint8_t> PlaybackReply(uint32_t command, const Recording &r) const;

  const std::shared_ptr<const SdCard> card_;
  const SdCardBehaviour behaviour_;
  mutable std::mutex mu_;
  PlaybackReader playback_;
  bool playing_ = false;
  DownloadReader download_;
  bool downloading_ = false;
  uint32_t playbackStarts_ = 0;
  uint32_t downloadStarts_ = 0;
};

}  // namespace rdz::sim
