// A build without media libraries: only the raw H.264 writer (recorder_raw.cpp).
#include "media.h"
#include "media_internal.h"

namespace rdz::host::media {

// CheckRecordingName, PrepareSnapshot and PrepareTalk test this before they create or load
// anything, so requests this build cannot serve end early as usage errors.
bool Available() { return false; }

void SetLogLevel(int) {}

std::unique_ptr<Recorder> MakeContainerRecorder(const std::string &, Container, const StreamParams &,
                                                std::string *error) {
  *error = kNotAvailable;
  return nullptr;
}

// The width and height outputs stay untouched, so a caller must not read them after false.
bool WriteSnapshot(const uint8_t *, size_t, const std::string &, bool, uint32_t *, uint32_t *, std::string *error) {
  *error = kNotAvailable;
  return false;
}

bool LoadTalkAudio(const std::string &, std::vector<int16_t> *, std::string *error) {
  *error = kNotAvailable;
  return false;
}

bool EncodeTalkAudio(const std::vector<int16_t> &, TalkCodec, std::vector<uint8_t> *, std::string *error) {
  *error = kNotAvailable;
  return false;
}

}  // namespace rdz::host::media
