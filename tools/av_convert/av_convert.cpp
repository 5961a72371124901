#include "av_convert.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rdz::avconvert {
namespace {

namespace media = host::media;

// How far the converter looks ahead of the first key frame to tell the audio
// before it opens the output: two audio frames, or this much of the recording (by
// time, frames or bytes, whichever comes first, so that its memory stays bounded).
constexpr uint32_t kLookAheadMs = 1000;
constexpr size_t kLookAheadFrames = 256;
constexpr size_t kLookAheadBytes = 16 << 20;
// A-law takes 8 bytes a ms, G.726 at 16 kbit/s 2; the line between them.
constexpr uint32_t kAlawBytesPerMsAtLeast = 4;
// One 20 ms frame: 160 bytes of A-law, 40 of G.726.
constexpr uint32_t kAlawFrameBytesAtLeast = 100;
constexpr uint32_t kFallbackFrameMs = 40;
constexpr size_t kReadPiece = 1 << 20;
// The camera's audio is 8 kHz: AAC at 16 kHz holds all of it, for a third of the
// work of 48 kHz.
constexpr uint32_t kAacRate = 16000;

const char *AudioName(AudioChoice a) {
  switch (a) {
    case AudioChoice::kAlaw:
      return "alaw";
    case AudioChoice::kG726:
      return "g726";
    default:
      return "none";
  }
}

}  // namespace

bool ParseAudioChoice(const std::string &text, AudioChoice *out) {
  if (text == "auto") {
    *out = AudioChoice::kAuto;
  } else if (text == "alaw") {
    *out = AudioChoice::kAlaw;
  } else if (text == "g726") {
    *out = AudioChoice::kG726;
  } else if (text == "none") {
    *out = AudioChoice::kNone;
  } else {
    return false;
  }
  return true;
}

AvConverter::AvConverter(std::string outPath, ConvertOptions options)
    : outPath_(std::move(outPath)),
      options_(std::move(options)),
      reader_([this](const AvFrame &f) { return OnFrame(f); }) {}

AvConverter::~AvConverter() = default;

uint32_t AvConverter::Relative(uint32_t stamp) {
  if (stamp >= base_) return stamp - base_;
  ++summary_.clampedStamps;
  return 0;
}

bool AvConverter::OnFrame(const AvFrame &f) {
  if (!started_) {
    if (!f.key) {
      ++summary_.skippedFrames;
      return true;
    }
    started_ = true;
    base_ = f.timeStampMs;
    if (!H264PictureSize(f.body, f.length, &summary_.width, &summary_.height)) {
      summary_.error = "record " + std::to_string(f.record) + " at byte " + std::to_string(f.offset) +
                       ": the first key frame has no readable sequence parameter set";
      failed_ = true;
      return false;
    }
  }
  if (Decided()) return Deliver(f.video, f.key, f.timeStampMs, f.body, f.length);
  queue_.push_back(Queued{f.video, f.key, f.timeStampMs, std::vector<uint8_t>(f.body, f.body + f.length)});
  queuedBytes_ += f.length;
  if (!f.video) ++queuedAudio_;
  const bool enough = options_.audio != AudioChoice::kAuto || queuedAudio_ >= 2 ||
                      queue_.size() >= kLookAheadFrames || queuedBytes_ >= kLookAheadBytes ||
                      (f.timeStampMs >= base_ && f.timeStampMs - base_ >= kLookAheadMs);
  return !enough || Decide();
}

bool AvConverter::Decide() {
  AudioChoice audio = options_.audio;
  if (audio == AudioChoice::kAuto) {
    const Queued *first = nullptr;
    const Queued *second = nullptr;
    for (const Queued &q : queue_) {
      if (q.video) continue;
      if (first == nullptr) {
        first = &q;
      } else {
        second = &q;
        break;
      }
    }
    if (first == nullptr) {
      audio = AudioChoice::kNone;
    } else if (second != nullptr && second->ms > first->ms) {
      const uint64_t perMs = first->body.size() / (second->ms - first->ms);
      audio = perMs >= kAlawBytesPerMsAtLeast ? AudioChoice::kAlaw : AudioChoice::kG726;
    } else {
      audio = first->body.size() >= kAlawFrameBytesAtLeast ? AudioChoice::kAlaw : AudioChoice::kG726;
    }
  }
  summary_.audio = AudioName(audio);
  media::StreamParams params;
  params.width = summary_.width;
  params.height = summary_.height;
  params.audio = audio != AudioChoice::kNone;
  params.audioType = audio == AudioChoice::kG726 ? 1 : 0;
  params.aacSampleRate = kAacRate;
  params.fastAacCoder = true;
  std::string error;
  recorder_ = media::MakeRecorder(outPath_, options_.container, params, &error);
  if (!recorder_) {
    summary_.error = "cannot write " + outPath_ + ": " + error;
    failed_ = true;
    return false;
  }
  std::vector<Queued> queued;
  queued.swap(queue_);
  for (const Queued &q : queued) {
    if (!Deliver(q.video, q.key, q.ms, q.body.data(), q.body.size())) return false;
  }
  return true;
}

bool AvConverter::Deliver(bool video, bool key, uint32_t stamp, const uint8_t *body, size_t length) {
  const uint32_t ms = Relative(stamp);
  bool ok = true;
  if (video) {
    ok = recorder_->AddVideo(body, length, ms, key);
    if (ok) {
      if (summary_.videoFrames > 0) previousVideo_ = lastVideo_;
      lastVideo_ = std::max(ms, summary_.videoFrames > 0 ? lastVideo_ : 0);
      ++summary_.videoFrames;
    }
  } else if (summary_.audio != "none") {
    ok = recorder_->AddAudio(body, length, ms);
    if (ok) ++summary_.audioFrames;
  } else {
    ++summary_.skippedFrames;
  }
  if (!ok) {
    summary_.error = "writing " + outPath_ + ": " + recorder_->Error();
    failed_ = true;
  }
  return ok;
}

void AvConverter::Report() {
  if (!options_.progress) return;
  ConvertProgress p;
  p.bytesIn = reader_.BytesIn();
  p.totalBytes = options_.totalBytes;
  p.videoFrames = summary_.videoFrames;
  p.ms = lastVideo_;
  options_.progress(p);
}

bool AvConverter::Feed(const uint8_t *data, size_t length) {
  const bool go = reader_.Feed(data, length);
  if (reader_.BytesIn() >= nextProgress_) {
    nextProgress_ = reader_.BytesIn() + kProgressBytes;
    Report();
  }
  return go;
}

ConvertSummary AvConverter::Finish() {
  const bool whole = reader_.End();
  summary_.bytesIn = reader_.BytesIn();
  summary_.records = reader_.Records();
  if (!whole && reader_.Stopped() != AvStop::kNone) {
    summary_.damaged = true;
    summary_.stopOffset = reader_.StopOffset();
    summary_.stopRecord = reader_.StopRecord();
    summary_.error = reader_.Error();
  }
  if (!failed_ && started_ && !Decided()) Decide();
  if (failed_) {
    recorder_.reset();
    Report();
    return summary_;
  }
  if (!started_) {
    const std::string why = "no key frame in " + std::to_string(summary_.records) + " records";
    summary_.error = summary_.error.empty() ? why : summary_.error + "; " + why + " before it";
    Report();
    return summary_;
  }
  const uint32_t step = summary_.videoFrames > 1 && lastVideo_ > previousVideo_ ? lastVideo_ - previousVideo_
                                                                                 : kFallbackFrameMs;
  const uint32_t endMs = lastVideo_ + step;
  if (!recorder_->Finish(summary_.videoFrames > 1 ? endMs : 0)) {
    const std::string why = "finishing " + outPath_ + ": " + recorder_->Error();
    summary_.error = summary_.error.empty() ? why : summary_.error + "; " + why;
    recorder_.reset();
    Report();
    return summary_;
  }
  recorder_.reset();
  summary_.written = true;
  summary_.durationMs = endMs;
  Report();
  return summary_;
}

ConvertSummary ConvertAvFile(const std::string &in, const std::string &out, const ConvertOptions &options) {
  std::FILE *f = std::fopen(in.c_str(), "rb");
  if (f == nullptr) {
    ConvertSummary s;
    s.error = "cannot read " + in + ": " + std::strerror(errno);
    return s;
  }
  ConvertOptions o = options;
  if (o.totalBytes == 0 && std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0) o.totalBytes = static_cast<uint64_t>(size);
    std::rewind(f);
  }
  AvConverter converter(out, o);
  std::vector<uint8_t> piece(kReadPiece);
  std::string readError;
  for (;;) {
    const size_t n = std::fread(piece.data(), 1, piece.size(), f);
    if (n > 0 && !converter.Feed(piece.data(), n)) break;
    if (n < piece.size()) {
      if (std::ferror(f) != 0) readError = "reading " + in + ": " + std::strerror(errno);
      break;
    }
  }
  std::fclose(f);
  ConvertSummary s = converter.Finish();
  if (!readError.empty()) {
    s.damaged = true;
    s.error = s.error.empty() ? readError : readError + "; " + s.error;
  }
  return s;
}

}  // namespace rdz::avconvert
