// The raw Annex B writer and the choice of writer; no media library needed.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "media.h"
#include "media_internal.h"

namespace rdz::host::media {
namespace {

// Compares the last bytes of s with tail. Only A-Z in s is folded, so tail must be given in lower
// case: "CAM.MP4" ends with ".mp4".
bool EndsWith(const std::string &s, const char *tail) {
  const size_t n = std::strlen(tail);
  // Without this test the subtraction in the loop would wrap around for a name shorter than the
  // tail.
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[s.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

// Video only: the access units as they came, back to back.
class RawRecorder final : public Recorder {
 public:
  // Closes the file when Finish was not reached. Finish sets file_ to null, so the file is not
  // closed twice.
  ~RawRecorder() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool Open(const std::string &path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) error_ = std::strerror(errno);
    return file_ != nullptr;
  }
  // The time and the key flag are dropped, as a bare stream has no place for them. Open must have
  // succeeded first: file_ is used unchecked.
  bool AddVideo(const uint8_t *annexB, size_t length, uint32_t, bool) override {
    if (std::fwrite(annexB, 1, length, file_) != length) return Fail();
    return true;
  }
  // Reports success so that a stream with sound can still be recorded; the audio is dropped.
  bool AddAudio(const uint8_t *, size_t, uint32_t) override { return true; }
  bool Finish(uint32_t) override {
    const bool flushed = std::fflush(file_) == 0;
    // fclose may change errno, so the reason of a failed flush is kept before it runs.
    const int savedErrno = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) {
      error_ = std::strerror(flushed ? errno : savedErrno);
      return false;
    }
    return true;
  }
  std::string Error() const override { return error_; }

 private:
  bool Fail() {
    error_ = std::strerror(errno);
    return false;
  }
  std::FILE *file_ = nullptr;
  std::string error_;
};

}  // namespace

// Leaves *out untouched when the ending is not a known one.
bool ContainerFor(const std::string &path, Container *out) {
  if (EndsWith(path, ".h264") || EndsWith(path, ".264")) {
    *out = Container::kRaw;
  } else if (EndsWith(path, ".mp4")) {
    *out = Container::kMp4;
  } else if (EndsWith(path, ".mkv")) {
    *out = Container::kMkv;
  } else {
    return false;
  }
  return true;
}

bool IsPictureName(const std::string &path) {
  return EndsWith(path, ".jpg") || EndsWith(path, ".jpeg") || EndsWith(path, ".png");
}

bool IsPngName(const std::string &path) { return EndsWith(path, ".png"); }

std::unique_ptr<Recorder> MakeRecorder(const std::string &path, Container container, const StreamParams &params,
                                       std::string *error) {
  if (container == Container::kRaw) {
    auto raw = std::make_unique<RawRecorder>();
    if (!raw->Open(path)) {
      *error = raw->Error();
      return nullptr;
    }
    return raw;
  }
  return MakeContainerRecorder(path, container, params, error);
}

}  // namespace rdz::host::media
