// Frames of a stream callback into a recording: the 16-byte AV header parsed, the
// recording begun at the first video key frame with its time stamps counted from
// there (the camera's clock, in ms), ended when that clock reaches the limit.
// Live audio carries a 4-byte sub-header behind the AV header; playback audio
// does not. The recorder is made at the first key frame, from the stream header
// seen by then. Thread-safe: the callbacks feed it, the host's thread watches it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live_stats.h"
#include "media/media.h"

namespace rdz::host {

inline constexpr uint32_t kFlagPlaybackEnd = QVP2P_AV_FLAG_END_OF_STREAM;

class Capture {
 public:
  using Factory = std::function<std::unique_ptr<media::Recorder>(const media::StreamParams &, std::string *error)>;

  // limitMs: the recording's length by the camera's clock (0: no limit).
  Capture(Factory factory, uint32_t limitMs, bool audioSubHeader)
      : factory_(std::move(factory)), limitMs_(limitMs), audioSubHeader_(audioSubHeader) {}

  // The stream header record (type 1 of the live stream callback).
  void SetHeader(const StreamHeader &header);
  // One type-0 delivery.
  void OnFrame(const uint8_t *data, uint32_t length);

  bool started() const;
  // The limit was reached, or a playback's end marker arrived.
  bool done() const;
  // The recorder failed; error() says why. No more frames are taken.
  bool failed() const;
  std::string error() const;
  // The first key frame's Annex B bytes (kept when keepFirstKey).
  std::vector<uint8_t> firstKey() const;
  void keepFirstKey() { keepKey_ = true; }
  uint32_t recordedMs() const;
  uint64_t videoFrames() const;
  uint64_t audioFrames() const;

  // Takes no more frames: the recording ends at the last frame taken (an
  // interrupted recording, while its stream is still being stopped).
  void Stop();
  // Completes the recording; false with error() when there was none or it failed.
  bool Finish();

 private:
  const Factory factory_;
  const uint32_t limitMs_;
  const bool audioSubHeader_;
  mutable std::mutex mu_;
  StreamHeader header_;
  bool keepKey_ = false;
  std::unique_ptr<media::Recorder> recorder_;
  std::vector<uint8_t> firstKey_;
  bool started_ = false, done_ = false, failed_ = false;
  uint32_t firstStamp_ = 0, lastMs_ = 0, endMs_ = 0;
  uint64_t video_ = 0, audio_ = 0;
  std::string error_;
};

}  // namespace rdz::host
