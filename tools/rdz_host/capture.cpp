#include "capture.h"

#include <cstddef>

namespace rdz::host {
namespace {

constexpr uint32_t kAvHeaderSize = sizeof(QVP2P_AvFrameHeader);
constexpr uint32_t kAudioSubHeaderSize = QVP2P_AUDIO_SUB_HEADER_SIZE;
constexpr uint32_t kKeyFrame = QVP2P_FRAME_TYPE_KEY;
constexpr uint32_t kAudioFrameMs = 20;

// Little-endian: bytes 10 01 00 00 (hex) give 0x110, 272.
uint32_t U32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void Capture::SetHeader(const StreamHeader &header) {
  std::lock_guard<std::mutex> guard(mu_);
  header_ = header;
}

void Capture::OnFrame(const uint8_t *data, uint32_t length) {
  if (data == nullptr || length < kAvHeaderSize) return;
  const uint32_t flag = U32(data + offsetof(QVP2P_AvFrameHeader, u32Flag));
  const uint32_t payload = U32(data + offsetof(QVP2P_AvFrameHeader, u32AVFrameLen));
  const uint32_t stamp = U32(data + offsetof(QVP2P_AvFrameHeader, u32TimeStamp));
  const uint32_t type = U32(data + offsetof(QVP2P_AvFrameHeader, u32FrameType));
  std::lock_guard<std::mutex> guard(mu_);
  if (done_ || failed_) return;
  if (flag == kFlagPlaybackEnd) {
    if (started_) done_ = true;
    return;
  }
  if (payload > length - kAvHeaderSize) return;
  const uint8_t *body = data + kAvHeaderSize;
  if (flag == kFlagVideo) {
    const bool key = type == kKeyFrame;
    if (!started_) {
      if (!key) return;
      media::StreamParams params;
      params.width = header_.width;
      params.height = header_.height;
      params.audio = header_.seen && (header_.audioType == 0 || header_.audioType == 1);
      params.audioType = header_.audioType;
      recorder_ = factory_(params, &error_);
      if (!recorder_) {
        failed_ = true;
        return;
      }
      started_ = true;
      firstStamp_ = stamp;
      if (keepKey_) firstKey_.assign(body, body + payload);
    }
    // Unsigned difference: the camera's clock may wrap.
    const uint32_t ms = stamp - firstStamp_;
    if (ms > 0x80000000u) return;  // older than the first key frame
    if (limitMs_ != 0 && ms >= limitMs_) {
      done_ = true;
      endMs_ = limitMs_;
      return;
    }
    if (!recorder_->AddVideo(body, payload, ms, key)) {
      failed_ = true;
      error_ = recorder_->Error();
      return;
    }
    lastMs_ = ms;
    ++video_;
    return;
  }
  if (flag != kFlagAudio || !started_) return;
  uint32_t skip = audioSubHeader_ ? kAudioSubHeaderSize : 0;
  if (payload < skip) return;
  const uint32_t ms = stamp - firstStamp_;
  if (ms > 0x80000000u) return;
  if (limitMs_ != 0 && ms + kAudioFrameMs > limitMs_) return;
  if (!recorder_->AddAudio(body + skip, payload - skip, ms)) {
    failed_ = true;
    error_ = recorder_->Error();
    return;
  }
  ++audio_;
}

bool Capture::started() const {
  std::lock_guard<std::mutex> guard(mu_);
  return started_;
}
bool Capture::done() const {
  std::lock_guard<std::mutex> guard(mu_);
  return done_;
}
bool Capture::failed() const {
  std::lock_guard<std::mutex> guard(mu_);
  return failed_;
}
std::string Capture::error() const {
  std::lock_guard<std::mutex> guard(mu_);
  return error_;
}
std::vector<uint8_t> Capture::firstKey() const {
  std::lock_guard<std::mutex> guard(mu_);
  return firstKey_;
}
uint32_t Capture::recordedMs() const {
  std::lock_guard<std::mutex> guard(mu_);
  // endMs_ is set only when the limit was reached; otherwise the last video frame's time counts.
  return endMs_ != 0 ? endMs_ : lastMs_;
}
uint64_t Capture::videoFrames() const {
  std::lock_guard<std::mutex> guard(mu_);
  return video_;
}
uint64_t Capture::audioFrames() const {
  std::lock_guard<std::mutex> guard(mu_);
  return audio_;
}

void Capture::Stop() {
  std::lock_guard<std::mutex> guard(mu_);
  done_ = true;
}

bool Capture::Finish() {
  std::lock_guard<std::mutex> guard(mu_);
  // Set first, so frames that arrive later are ignored.
  done_ = true;
  if (failed_) return false;
  if (!recorder_) {
    error_ = "no key frame arrived";
    return false;
  }
  if (!recorder_->Finish(endMs_)) {
    failed_ = true;
    error_ = recorder_->Error();
    return false;
  }
  recorder_.reset();
  return true;
}

}  // namespace rdz::host
