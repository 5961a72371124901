// The media sources of a build without media libraries.
#include "media/encoder.h"

namespace rdz::sim::media {

bool Available() { return false; }

void SetLogLevel(int) {}
std::unique_ptr<VideoEncoder> MakeH264Encoder(const VideoParams &) { return nullptr; }
std::unique_ptr<AudioEncoder> MakeAudioEncoder(AudioCodec, uint32_t) { return nullptr; }
bool WriteAlawAsWav(const std::vector<uint8_t> &, const std::string &) { return false; }

}  // namespace rdz::sim::media
