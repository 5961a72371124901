#include "sdcard/sdcard_worker.h"

#include <algorithm>
#include <chrono>

#include "proto/device_wire.h"

namespace rdz::sim {

namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

SdCardWorkers::SdCardWorkers(std::shared_ptr<SdCardSession> session, SdCardIo io, uint32_t sliceMs)
    : session_(std::move(session)), io_(std::move(io)), sliceMs_(std::max<uint32_t>(sliceMs, 1)) {}

SdCardWorkers::~SdCardWorkers() {
  Stop();
}

void SdCardWorkers::Kick() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) return;
  if (!playback_.joinable() && session_->PlaybackStarts() > 0) playback_ = std::thread([this] { PlaybackLoop(); });
  if (!download_.joinable() && session_->DownloadStarts() > 0) download_ = std::thread([this] { DownloadLoop(); });
}

void SdCardWorkers::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (playback_.joinable()) playback_.join();
  if (download_.joinable()) download_.join();
}

bool SdCardWorkers::Idle(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  wake_.wait_for(lock, std::chrono::milliseconds(std::min(ms, sliceMs_)), [this] { return stop_; });
  return !stop_;
}

void SdCardWorkers::PlaybackLoop() {
  for (;;) {
    WireFrame f;
    uint32_t wait = sliceMs_;
    const SendStep step = session_->PlaybackNext(NowMs(), &f, &wait);
    if (step == SendStep::kSend) {
      if (f.frameType == wire::kFrameTypeKey && f.bytes.size() >= wire::kAvHeaderSize + wire::kKeyFrameCipherBytes &&
          io_.encryptKeyFrame) {
        io_.encryptKeyFrame(f.bytes);
      }
      if (io_.write(wire::kChannelPlayback, f.bytes) != 0) return;
      if (!Idle(0)) return;
      continue;
    }
    if (step == SendStep::kClose) {
      if (io_.close) io_.close();
      return;
    }
    if (!Idle(step == SendStep::kWait ? wait : sliceMs_)) return;
  }
}

void SdCardWorkers::DownloadLoop() {
  for (;;) {
    WireRecord r;
    uint32_t wait = sliceMs_;
    const SendStep step = session_->DownloadNext(NowMs(), &r, &wait);
    if (step == SendStep::kSend) {
      if (io_.write(wire::kChannelDownload, r.bytes) != 0) return;
      if (!Idle(0)) return;
      continue;
    }
    if (step == SendStep::kClose) {
      if (io_.close) io_.close();
      return;
    }
    if (!Idle(step == SendStep::kWait ? wait : sliceMs_)) return;
  }
}

}  // namespace rdz::sim
