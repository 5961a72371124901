// The converter of a camera's recording (.av, see av_reader.h) into MP4 (H.264 and
// AAC, faststart) or Matroska (H.264 and the camera's audio as it is: A-law, or
// G.726 at 16 kbit/s), through the host's recorders (media/media.h): every video
// frame from the first key frame on keeps its time stamp, in ms from that frame.
// The input comes whole (ConvertAvFile) or piece by piece as it arrives
// (AvConverter, for a download that converts on the way); the work is a copy of
// the video and, for MP4, an audio transcode, so it runs at disk speed.
//
// A damaged input (cut short, garbage after the records, a record whose length
// lies) is converted as far as it is sound: the output is finished as a complete
// file holding the frames before the damage, and the summary names the record and
// byte where the reading stopped. An input without a key frame gives no output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "av_reader.h"
#include "media/media.h"

namespace rdz::avconvert {

// The camera's audio: the records do not name it, so by default it is told from
// the bytes per ms of the first audio frames (A-law 8, G.726-16 2).
enum class AudioChoice { kAuto, kAlaw, kG726, kNone };
// "auto", "alaw", "g726" or "none"; false for another word.
bool ParseAudioChoice(const std::string &text, AudioChoice *out);

struct ConvertProgress {
  uint64_t bytesIn = 0;
  uint64_t totalBytes = 0;  // 0: not known
  uint64_t videoFrames = 0;
  uint32_t ms = 0;  // the time stamp reached, from the first key frame
};

struct ConvertOptions {
  host::media::Container container = host::media::Container::kMp4;
  AudioChoice audio = AudioChoice::kAuto;
  uint64_t totalBytes = 0;  // the input's size when known, for the progress
  // Called after each kProgressBytes of input and once at the end.
  std::function<void(const ConvertProgress &)> progress;
};
inline constexpr uint64_t kProgressBytes = 1 << 20;

struct ConvertSummary {
  bool written = false;    // a complete output file was written
  bool damaged = false;    // the input was not sound to its end (error says where)
  std::string error;       // empty when the whole input was converted
  uint64_t bytesIn = 0;
  uint64_t records = 0;        // whole records read
  uint64_t stopOffset = 0;     // with damaged: where the reading stopped
  uint64_t stopRecord = 0;
  uint64_t videoFrames = 0;    // written
  uint64_t audioFrames = 0;    // camera audio frames taken (MP4: transcoded)
  uint64_t skippedFrames = 0;  // before the first key frame, or audio when there is no audio stream
  uint64_t clampedStamps = 0;  // time stamps before the first key frame's, written as its
  uint32_t durationMs = 0;     // of the video, the last frame's interval included
  uint32_t width = 0, height = 0;
  std::string audio;  // "alaw", "g726" or "none"
  bool ok() const { return written && error.empty(); }
};

class AvConverter {
 public:
  // Writes the output to outPath (made when the first frames are sound, so a
  // failed conversion may leave a partial file there: the caller removes it when
  // !Finish().written).
  AvConverter(std::string outPath, ConvertOptions options);
  ~AvConverter();
  AvConverter(const AvConverter &) = delete;
  AvConverter &operator=(const AvConverter &) = delete;

  // The next bytes of the recording. False once feeding more is of no use (the
  // input is damaged or the output failed); Finish then says why.
  bool Feed(const uint8_t *data, size_t length);
  // The end of the input: finishes the output file.
  ConvertSummary Finish();

 private:
  struct Queued {
    bool video = false, key = false;
    uint32_t ms = 0;
    std::vector<uint8_t> body;
  };
  bool OnFrame(const AvFrame &f);
  bool Decided() const { return recorder_ != nullptr; }
  bool Decide();
  bool Deliver(bool video, bool key, uint32_t stamp, const uint8_t *body, size_t length);
  uint32_t Relative(uint32_t stamp);
  void Report();

  std::string outPath_;
  ConvertOptions options_;
  AvReader reader_;
  std::unique_ptr<host::media::Recorder> recorder_;
  std::vector<Queued> queue_;  // from the first key frame until the audio is known
  size_t queuedAudio_ = 0;
  size_t queuedBytes_ = 0;
  bool started_ = false;
  bool failed_ = false;  // the output failed
  uint32_t base_ = 0;
  uint32_t lastVideo_ = 0, previousVideo_ = 0;
  uint64_t nextProgress_ = kProgressBytes;
  ConvertSummary summary_;
};

// Converts the file `in` to `out`; the output is written under `out` itself (the
// caller chooses a part name). A failure to read `in` gives error and no output.
ConvertSummary ConvertAvFile(const std::string &in, const std::string &out, const ConvertOptions &options);

}  // namespace rdz::avconvert
