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
  // A camera's quality level: 1 best; 2 and 3 raise the quantiser's floor, so an
  // easy picture takes fewer bytes than the bit rate allows. 0 counts as 1, above 3 as 3.
  uint32_t quality = 1;
};

// The lowest quantiser of a quality level (0: the encoder's own floor).
inline int MinQuantiser(uint32_t quality) {
  return quality <= 1 ? 0 : quality == 2 ? 24 : 32;
}

struct EncodedFrame {
  std::vector<uint8_t> data;  // H.264 Annex B access unit (start codes included)
  bool key = false;
  uint32_t index = 0;  // frame number since the source was made
};

// The test pattern, as an encoder fills its pictures (8-bit, limited range):
//   - luma: diagonal stripes, a triangle wave between 80 and 176 (mean 128) with a
//     period of 64 pixels along x + y/2, moving 4 pixels to the left per frame;
//   - chroma: U = 100, V = 150 everywhere, except in the clock box;
//   - the clock, top left: a box of luma 16 and neutral chroma (128) holding
//     seven-segment digits of luma 235, "HH:MM:SS.mmm NNNNNN": the frame's time
//     since the source was made and its index.
// Converted with BT.601 (the stream's colour tags say so), the whole picture's mean
// is RGB (163, 121, 73), orange-brown, each channel within kPatternMeanSlack at any
// size from 320x180 up (the clock box takes about 2.5 % of the picture).
inline constexpr uint8_t kPatternMeanY = 128;
inline constexpr uint8_t kPatternU = 100;
inline constexpr uint8_t kPatternV = 150;
inline constexpr uint8_t kPatternMeanRgb[3] = {163, 121, 73};
inline constexpr int kPatternMeanSlack = 6;

// Limits an encoder accepts: even sizes within [16, 4096], 1..60 fps,
// 16..50000 kbit/s, a key frame interval of 1..1000 frames.
inline bool ValidVideoParams(const VideoParams &p) {
  const bool size = p.width >= 16 && p.width <= 4096 && p.height >= 16 && p.height <= 4096 &&
                    p.width % 2 == 0 && p.height % 2 == 0;
  return size && p.fps >= 1 && p.fps <= 60 && p.kbps >= 16 && p.kbps <= 50000 && p.gop >= 1 && p.gop <= 1000;
}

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

// Bytes of one 20 ms payload: 160 for A-law, 40 for G.726 at 16 kbit/s.
inline uint32_t AudioPayloadBytes(AudioCodec codec) {
  return codec == AudioCodec::kG726 ? 40u : 160u;
}
// The tone's peak, in 16-bit sample units (half of full scale).
inline constexpr int16_t kToneAmplitude = 16384;

class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  // The next 20 ms of the tone, encoded. False on an encoder failure.
  virtual bool Next(std::vector<uint8_t> *out) = 0;
};

// True when this build has the media libraries. The factories return null without
// them, or for parameters they refuse.
bool Available();
// FFmpeg's lines of this level and more severe reach stderr, prefixed
// "rdz_camera_sim: ffmpeg:": 0 errors (the default), 1 warnings, 2 notes, 3 debug.
void SetLogLevel(int level);
std::unique_ptr<VideoEncoder> MakeH264Encoder(const VideoParams &params);
std::unique_ptr<AudioEncoder> MakeAudioEncoder(AudioCodec codec, uint32_t toneHz = 440);
// Decodes G.711 A-law bytes into an 8 kHz mono 16-bit WAV file (no bytes: a WAV
// without samples). False on a decoder or file failure.
bool WriteAlawAsWav(const std::vector<uint8_t> &alaw, const std::string &path);

}  // namespace rdz::sim::media
