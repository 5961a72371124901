// The simulator's media sources: live H.264 video of a moving test pattern with a
// burned-in clock, and G.711 A-law or G.726 audio of a tone, encoded with FFmpeg's
// libavcodec; and the decoding of received talk audio into a WAV file.
// Where the build has no media libraries (the Windows build), the factories
// return null and the simulator streams its synthetic source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rdz::sim::media {

struct VideoParams {
  uint32_t width = 1280;
  uint32_t height = 720;
  uint32_t fps = 25;
  uint32_t kbps = 1024;
  uint32_t gop = 50;  // frames from one key frame to the next
};

struct EncodedFrame {
  std::vector<uint8_t> data;  // H.264 Annex B access unit (start codes included)
  bool key = false;
  uint32_t index = 0;  // frame number since the source was made
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Takes new parameters; the next frame is a key frame. False when refused.
  virtual bool Reconfigure(const VideoParams &params) = 0;
  // Encodes the next picture of the pattern. False on an encoder failure.
  virtual bool Next(EncodedFrame *out) = 0;
  virtual VideoParams Params() const = 0;
};

enum class AudioCodec : int32_t {
  kAlaw = 0,   // G.711 A-law, 160-byte payloads per 20 ms
  kG726 = 1,   // G.726 at 16 kbit/s, 40-byte payloads per 20 ms
};

class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  // The next 20 ms of the tone, encoded. False on an encoder failure.
  virtual bool Next(std::vector<uint8_t> *out) = 0;
};

// True when this build has the media libraries.
bool Available();
std::unique_ptr<VideoEncoder> MakeH264Encoder(const VideoParams &params);
std::unique_ptr<AudioEncoder> MakeAudioEncoder(AudioCodec codec, uint32_t toneHz = 440);
// Decodes G.711 A-law bytes into a 8 kHz mono 16-bit WAV file. False on failure.
bool WriteAlawAsWav(const std::vector<uint8_t> &alaw, const std::string &path);

}  // namespace rdz::sim::media
