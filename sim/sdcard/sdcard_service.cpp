#include "sdcard/sdcard_service.h"

#include <utility>

#include "proto/device_wire.h"

namespace rdz::sim {

namespace {

constexpr int32_t kRefused = -1;

CommandAnswer Refused() {
  CommandAnswer a;
  a.result = kRefused;
  return a;
}

CommandAnswer Empty() {
  return CommandAnswer{};
}

}  // namespace

SdCardSession::SdCardSession(std::shared_ptr<const SdCard> card, const SdCardBehaviour &behaviour)
    : card_(std::move(card)), behaviour_(behaviour) {}

bool SdCardSession::Handles(uint32_t command) {
  switch (command) {
    case kCmdSearch:
    case kCmdSearchEx:
    case kCmdPlayControl:
    case kCmdPlayControlEx:
    case kCmdPlaySetPos:
    case kCmdDownloadStart:
    case kCmdDownloadStartEx:
    case kCmdDownloadStop:
    case kCmdDownloadPause:
      return true;
    default:
      return false;
  }
}

CommandAnswer SdCardSession::Handle(uint32_t command, const uint8_t *body, size_t length) {
  switch (command) {
    case kCmdSearch:
    case kCmdSearchEx: {
      SearchReply r = SearchPackets(*card_, body, length, behaviour_.search);
      CommandAnswer a;
      a.answer = r.answer;
      a.result = r.result;
      a.bodies = std::move(r.packets);
      return a;
    }
    case kCmdPlayControl:
    case kCmdPlayControlEx:
      return Control(command, body, length);
    case kCmdPlaySetPos:
      return SetPos(body, length);
    case kCmdDownloadStart:
    case kCmdDownloadStartEx:
      return StartDownload(body, length);
    case kCmdDownloadStop: {
      std::lock_guard<std::mutex> lock(mu_);
      if (downloading_) download_.Stop();
      downloading_ = false;
      return Empty();
    }
    case kCmdDownloadPause: {
      std::lock_guard<std::mutex> lock(mu_);
      if (!downloading_) return Refused();
      download_.TogglePause();
      return Empty();
    }
    default:
      return Empty();
  }
}

std::vector<uint8_t> SdCardSession::PlaybackReply(uint32_t command, const Recording &r) const {
  const bool ex = command == kCmdPlayControlEx;
  std::vector<uint8_t> b(ex ? kPlaybackReplyExSize : kPlaybackReplySize, 0);
  wire::StoreU32(b.data(), behaviour_.width);
  wire::StoreU32(b.data() + 4, behaviour_.height);
  wire::StoreU32(b.data() + 8, behaviour_.audioType);
  if (ex) {
    wire::StoreU32(b.data() + 12, command);
    wire::StoreU32(b.data() + 16, behaviour_.codingType);
    wire::StoreU32(b.data() + 20, r.durationMs);
  } else {
    wire::StoreU32(b.data() + 12, r.durationMs);
  }
  return b;
}

CommandAnswer SdCardSession::Control(uint32_t command, const uint8_t *body, size_t length) {
  ControlRecord rec;
  if (!ParseControlRecord(body, length, &rec)) return Refused();
  std::lock_guard<std::mutex> lock(mu_);
  switch (rec.code) {
    case kControlStart: {
      if (behaviour_.refusePlayback) return Refused();
      const Recording *r = Resolve(*card_, rec.id, rec.start);
      if (r == nullptr) return Refused();
      PlaybackOptions options = behaviour_.playback;
      if (rec.speedPercent != 0) options.speedPercent = rec.speedPercent;
      PlaybackReader reader;
      if (reader.Open(*r, OffsetInto(*r, rec.start), options) != 0) return Refused();
      playback_ = std::move(reader);
      playing_ = true;
      ++playbackStarts_;
      CommandAnswer a;
      a.bodies.push_back(PlaybackReply(command, *r));
      return a;
    }
    case kControlStop:
      if (playing_) playback_.Stop();
      playing_ = false;
      return Empty();
    case kControlPause:
      if (!playing_) return Refused();
      playback_.TogglePause();
      return Empty();
    default:
      return Empty();
  }
}

CommandAnswer SdCardSession::SetPos(const uint8_t *body, size_t length) {
  PositionRecord rec;
  if (!ParsePositionRecord(body, length, &rec)) return Refused();
  std::lock_guard<std::mutex> lock(mu_);
  if (!playing_) return Refused();
  if (rec.id != 0 && rec.id != playback_.Source().id) return Refused();
  playback_.Seek(rec.positionMs);
  return Empty();
}

CommandAnswer SdCardSession::StartDownload(const uint8_t *body, size_t length) {
  DownloadRequest req;
  if (behaviour_.refuseDownload || !ParseDownloadRequest(body, length, &req)) return Refused();
  const Recording *r = Resolve(*card_, req.id, req.start);
  if (r == nullptr) return Refused();
  DownloadReader reader;
  if (reader.Open(*r, behaviour_.download) != 0) return Refused();
  std::lock_guard<std::mutex> lock(mu_);
  download_ = std::move(reader);
  downloading_ = true;
  ++downloadStarts_;
  Recording sized = *r;
  std::ifstream probe(r->path, std::ios::binary | std::ios::ate);
  if (probe) sized.size = static_cast<uint64_t>(probe.tellg());
  CommandAnswer a;
  a.bodies.push_back(DownloadInfo(sized));
  return a;
}

SendStep SdCardSession::PlaybackNext(uint64_t nowMs, WireFrame *out, uint32_t *waitMs) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!playing_) return SendStep::kDone;
  return playback_.Next(nowMs, out, waitMs);
}

SendStep SdCardSession::DownloadNext(uint64_t nowMs, WireRecord *out, uint32_t *waitMs) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!downloading_) return SendStep::kDone;
  const SendStep step = download_.Next(nowMs, out, waitMs);
  if (step == SendStep::kDone) downloading_ = false;
  return step;
}

uint32_t SdCardSession::PlaybackStarts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return playbackStarts_;
}

uint32_t SdCardSession::DownloadStarts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return downloadStarts_;
}

}  // namespace rdz::sim
