// The host's media work: recording a camera's frames into a file (raw H.264,
// MP4 or Matroska), one picture of a key frame, and talk audio from a WAV file.
// The containers and codecs are FFmpeg's; where the build has no media libraries
// (media_none.cpp) only the raw H.264 file is available.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rdz::host::media {

// True when this build has the media libraries.
bool Available();
// FFmpeg's log lines of this level and more severe reach stderr, prefixed
// "rdz_host: ffmpeg:": 0 errors (the default), 1 warnings, 2 notes, 3 debug.
void SetLogLevel(int level);
// The message for a media subcommand in a build without them.
inline constexpr const char *kNotAvailable = "not available in this build";

enum class Container { kRaw, kMp4, kMkv };
// The container a file name asks for (.h264/.264, .mp4, .mkv); false for others.
bool ContainerFor(const std::string &path, Container *out);

// What a recording knows of its stream before the first frame.
struct StreamParams {
  uint32_t width = 0;
  uint32_t height = 0;
  bool audio = false;
  uint32_t audioType = 0;  // 0 G.711 A-law (160 bytes per 20 ms), 1 G.726 at 16 kbit/s (40 bytes)
  // MP4: the AAC sample rate (0: 48000). The camera's audio is 8 kHz, so 16000 keeps
  // all of it at a third of the encoding work.
  uint32_t aacSampleRate = 0;
  // MP4: FFmpeg's fast AAC coder in the place of its default search, at about a
  // third of the time; for a converter that runs at disk speed.
  bool fastAacCoder = false;
};

// Frames go in with time stamps in ms from the first key frame (the first call
// is AddVideo with a key frame and stamp 0). A writer builds its file under the
// name it is given; Finish completes it (endMs, when not 0, is where the last
// video frame ends); after a failure the caller removes the half-written file.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual bool AddVideo(const uint8_t *annexB, size_t length, uint32_t ms, bool key) = 0;
  virtual bool AddAudio(const uint8_t *payload, size_t length, uint32_t ms) = 0;
  virtual bool Finish(uint32_t endMs) = 0;
  // Why the last call failed.
  virtual std::string Error() const = 0;
};

// A recorder writing the file `path` in the container; null with *error.
std::unique_ptr<Recorder> MakeRecorder(const std::string &path, Container container, const StreamParams &params,
                                       std::string *error);

// Decodes one H.264 key frame (Annex B, with its parameter sets) and writes it as
// a PNG (png) or JPEG picture to `path`. The picture's size goes to *width /
// *height. False with *error.
bool WriteSnapshot(const uint8_t *annexB, size_t length, const std::string &path, bool png, uint32_t *width,
                   uint32_t *height, std::string *error);
// True when the name ends in .jpg, .jpeg or .png; IsPngName for .png alone.
bool IsPictureName(const std::string &path);
bool IsPngName(const std::string &path);

// Talk audio goes to the camera at 8 kHz mono in its own audio type, in 20 ms
// chunks: G.711 A-law (160 bytes) or G.726 at 16 kbit/s (40 bytes).
inline constexpr uint32_t kTalkSampleRate = 8000;
inline constexpr size_t kTalkChunkSamples = 160;  // 20 ms
inline constexpr size_t kTalkChunkBytes = 160;    // 20 ms of A-law
enum class TalkCodec { kAlaw, kG726 };
// The bytes of one 20 ms chunk in the codec.
inline size_t TalkChunkBytesOf(TalkCodec codec) { return codec == TalkCodec::kG726 ? 40 : kTalkChunkBytes; }
inline const char *TalkCodecName(TalkCodec codec) { return codec == TalkCodec::kG726 ? "g726" : "alaw"; }
// Reads a WAV file of any sample format, rate and channel count and converts it to
// 8 kHz mono 16-bit samples. False with *error (not a WAV file, a format without a
// decoder, no samples).
bool LoadTalkAudio(const std::string &path, std::vector<int16_t> *pcm, std::string *error);
// Encodes the samples in the codec, the last chunk filled with silence: whole
// chunks of TalkChunkBytesOf(codec). False with *error when this build's FFmpeg
// has no encoder for it.
bool EncodeTalkAudio(const std::vector<int16_t> &pcm, TalkCodec codec, std::vector<uint8_t> *out, std::string *error);

}  // namespace rdz::host::media
