// The stream thread: paces video and audio frames in real time and writes them
// on channel 2 as a camera does.
#include "stream/live_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

#include "PPCS_API.h"
#include "base/os.h"
#include "media/encoder.h"
#include "session_io.h"
#include "tunables.h"

namespace rdz::sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kAvChannel = 2;
constexpr uint32_t kBadFrameFlag = 0x12345678u;
constexpr uint32_t kEncryptedPrefix = wire::kKeyFrameCipherBytes;
constexpr uint32_t kAudioPeriodMs = 20;
constexpr uint32_t kAudioPerPacket = 5;
// Bytes per 20 ms frame: 160 bytes make 64 kbit/s for A-law, and 40 bytes make 16 kbit/s for
// G.726.
constexpr uint32_t kAlawBytes = 160;
constexpr uint32_t kG726Bytes = 40;

// What the stream reads of its device's configuration, once per frame.
struct StreamSettings {
  StreamInfo info;
  VideoSource source = VideoSource::kSynthetic;
  uint32_t syntheticFps = 25;
  uint32_t syntheticFrameBytes = 4000;
  uint32_t syntheticGop = 25;
  bool frameStamps = false;
  bool audio = true;
  bool audioPackets = true;
  StreamFaults faults;
  uint32_t throttleBps = 0;
  VideoInfo encoder{};
};

// Copies the settings under the device lock so that encoding and writing run without it, and a
// configuration change takes effect at the next frame. The lower bounds keep later arithmetic
// valid: the frame rate is a divisor and the key-frame interval a modulus. Bundled audio also
// needs the PPPP network, whatever the setting says.
StreamSettings ReadSettings(DeviceState *dev, uint32_t mainSub) {
  std::lock_guard<std::mutex> lock(dev->mu);
  const DeviceConfig &c = dev->cfg;
  StreamSettings s;
  s.info = c.streamInfo;
  s.source = c.videoSource;
  s.syntheticFps = std::max<uint32_t>(c.syntheticFps, 1);
  s.syntheticFrameBytes = std::max<uint32_t>(c.syntheticFrameBytes, 16);
  s.syntheticGop = std::max<uint32_t>(c.syntheticGop, 1);
  s.frameStamps = c.frameStamps;
  s.audio = c.audio;
  s.audioPackets = c.audioPackets && c.network == Network::kPppp;
  s.faults = c.streamFaults;
  s.throttleBps = c.linkThrottleBps;
  s.encoder = mainSub == 1 ? c.mainVideo : c.subVideo;
  return s;
}

media::VideoParams ParamsOf(const StreamSettings &s) {
  media::VideoParams p;
  p.width = s.info.u32Width;
  p.height = s.info.u32Height;
  p.fps = std::max<uint32_t>(s.encoder.u32Frame, 1);
  p.kbps = std::max<uint32_t>(s.encoder.u32BitRate, 1);
  p.gop = std::max<uint32_t>(s.encoder.u32FrameInter, 1);
  p.quality = s.encoder.u32Quality;
  return p;
}

bool SameParams(const media::VideoParams &a, const media::VideoParams &b) {
  // Quality is compared by the quantiser it maps to, so two quality values with the same effect do
  // not cause a reconfiguration and its extra key frame.
  return a.width == b.width && a.height == b.height && a.fps == b.fps && a.kbps == b.kbps && a.gop == b.gop &&
         media::MinQuantiser(a.quality) == media::MinQuantiser(b.quality);
}

void UpdateStats(DeviceState *dev, int32_t session, void (*apply)(SessionStreamStats &, uint64_t), uint64_t n) {
  std::lock_guard<std::mutex> lock(dev->mu);
  apply(dev->streams.sessions[session], n);
}

// The announced length is separate from the payload so that a cut frame can promise more than it
// carries: 4000 in the header, for example, with 2000 bytes behind it.
std::vector<uint8_t> AvFrame(uint32_t flag, uint32_t timeStamp, uint32_t type, const std::vector<uint8_t> &payload,
                             size_t announced) {
  std::vector<uint8_t> out(wire::kAvHeaderSize + payload.size());
  wire::StoreU32(out.data(), flag);
  wire::StoreU32(out.data() + 4, static_cast<uint32_t>(announced));
  wire::StoreU32(out.data() + 8, timeStamp);
  wire::StoreU32(out.data() + 12, type);
  if (!payload.empty()) std::memcpy(out.data() + wire::kAvHeaderSize, payload.data(), payload.size());
  return out;
}

// Where the first slice's start code begins in an Annex B access unit (the end
// when there is none): an SEI goes after the parameter sets, where a parser that
// needs the SPS first keeps it.
size_t FirstSliceAt(const std::vector<uint8_t> &au) {
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    const uint8_t type = au[i + 3] & 0x1F;
    // Types 1 to 5 are slices; parameter sets (7 and 8) are passed over. The search matches the
    // three-byte start code, then steps back over a fourth byte: with 00 00 00 01 65 at offset 10
    // it matches at 11 and returns 10, so an insertion does not split the code.
    if (type >= 1 && type <= 5) return i > 0 && au[i - 1] == 0 ? i - 1 : i;
  }
  return au.size();
}

// One stream's sources and counters.
class StreamWriter {
 public:
  StreamWriter(SessionState *s, uint32_t mainSub, StopSignal &stopping)
      : s_(s), dev_(s->device), mainSub_(mainSub), stopping_(stopping) {}

  void Run() {
    StreamSettings cfg = ReadSettings(dev_, mainSub_);
    OpenSources(cfg);
    if (cfg.throttleBps > 0) dev_->ops->Fault(s_->id, P2P_FAULT_THROTTLE, kAvChannel, cfg.throttleBps);
    // Taken after the sources are open, so the time spent creating an encoder does not count as
    // lateness.
    Clock::time_point start = Clock::now();
    // Kept as a fraction so that rounding does not build up: at 30 frames per second the stamps
    // run 0, 33, 66 while the schedule itself advances by 33.33 ms.
    double videoAtMs = 0;
    uint64_t audioIndex = 0;
    while (Live()) {
      cfg = ReadSettings(dev_, mainSub_);
      const uint32_t audioStep = cfg.audioPackets ? kAudioPerPacket : 1;
      // With audio off its due time is infinite, so video is chosen each time. With bundles the
      // index moves by 5, giving due times of 0, 100 and 200 ms.
      const double audioAtMs =
          cfg.audio ? static_cast<double>(audioIndex * kAudioPeriodMs) : std::numeric_limits<double>::infinity();
      const double nextMs = std::min(videoAtMs, audioAtMs);
      if (!WaitUntil(start + std::chrono::microseconds(static_cast<int64_t>(nextMs * 1000)))) break;
      // Checked before choosing between video and audio, so the silence fault stops both.
      if (Silenced(cfg)) {
        // The schedule moves by the silence, so that the stream resumes at its pace.
        const Clock::time_point silentFrom = Clock::now();
        if (!WaitWhileSilent()) break;
        start += Clock::now() - silentFrom;
        continue;
      }
      // Video wins a tie, so the stream opens with a video frame at time 0.
      if (videoAtMs <= audioAtMs) {
        if (!SendVideo(cfg, static_cast<uint32_t>(videoAtMs))) break;
        videoAtMs += 1000.0 / VideoFps(cfg);
      } else {
        if (!SendAudio(cfg, audioIndex, audioStep)) break;
        audioIndex += audioStep;
      }
    }
  }

 private:
  bool Live() const {
    return !stopping_.Flag().load(std::memory_order_acquire) && !dev_->stop.load(std::memory_order_acquire) &&
           !s_->closed.load(std::memory_order_acquire);
  }

  // Sleeps until `at`: a stop of the stream wakes it at once, a device stop or a
  // closed session is seen within a slice. False when the stream must end.
  bool WaitUntil(Clock::time_point at) {
    for (;;) {
      if (!Live()) return false;
      const auto now = Clock::now();
      if (now >= at) return true;
      // The stop signal can cut this sleep short, but the device and session flags cannot, hence
      // the cap.
      stopping_.SleepUntil(std::min<Clock::time_point>(at, now + std::chrono::milliseconds(kStallPollMs)));
    }
  }

  bool Silenced(const StreamSettings &cfg) const {
    return cfg.faults.silenceAfterFrames > 0 && videoFrames_ >= cfg.faults.silenceAfterFrames;
  }

  // False when the stream must end.
  bool WaitWhileSilent() {
    while (Live()) {
      // Settings are read again on each pass, so lifting or raising the limit in the configuration
      // lets the stream go on.
      const StreamSettings cfg = ReadSettings(dev_, mainSub_);
      if (!Silenced(cfg)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(kStallPollMs));
    }
    return false;
  }

  // With an encoder the pace follows the parameters it really runs with, not a requested rate it
  // may have failed to adopt.
  uint32_t VideoFps(const StreamSettings &cfg) const { return h264_ ? h264_->Params().fps : cfg.syntheticFps; }

  void OpenSources(const StreamSettings &cfg) {
    std::string fallback;
    if (cfg.source == VideoSource::kH264) {
      params_ = ParamsOf(cfg);
      h264_ = media::MakeH264Encoder(params_);
      // A null encoder is what selects synthetic video in the rest of the class. The choice is
      // made once; a later change of the configured source does not affect a running stream.
      if (!h264_) {
        fallback = "no H.264 encoder in this build; synthetic video";
        RDZ_TRACE("sim %s: %s\n", dev_->uid.c_str(), fallback.c_str());
      }
    }
    // The synthetic source stays deterministic end to end: its audio is synthetic too.
    if (cfg.audio && cfg.source == VideoSource::kH264) {
      audio_ =
          media::MakeAudioEncoder(cfg.info.u32AudioType == 1 ? media::AudioCodec::kG726 : media::AudioCodec::kAlaw);
    }
    // Locked only now, after the encoders are made, so that their set-up does not hold up other
    // users of the device state.
    std::lock_guard<std::mutex> lock(dev_->mu);
    SessionStreamStats &st = dev_->streams.sessions[s_->id];
    st.running = true;
    st.mainSub = mainSub_;
    ++st.starts;
    st.source = h264_ ? VideoSource::kH264 : VideoSource::kSynthetic;
    st.fallback = fallback;
  }

  // The next video payload and whether it is a key frame. False on an encoder failure.
  bool NextVideo(const StreamSettings &cfg, std::vector<uint8_t> *payload, bool *key) {
    const uint32_t lead = cfg.faults.leadingNonKeyFrames;
    if (!h264_) {
      *payload = SyntheticVideo(static_cast<uint32_t>(videoFrames_), cfg.syntheticFrameBytes);
      *key = videoFrames_ >= lead && (videoFrames_ - lead) % cfg.syntheticGop == 0;
      return true;
    }
    const media::VideoParams wanted = ParamsOf(cfg);
    // A changed encoder record, and the end of the leading non-key frames, start with a key frame.
    if (!SameParams(wanted, params_) || (lead > 0 && videoFrames_ == lead)) {
      if (h264_->Reconfigure(wanted)) {
        if (!SameParams(wanted, params_)) MarkApplied(wanted);
        params_ = wanted;
      }
    }
    media::EncodedFrame frame;
    if (!h264_->Next(&frame)) {
      RDZ_TRACE("sim %s: the H.264 encoder failed\n", dev_->uid.c_str());
      return false;
    }
    *payload = std::move(frame.data);
    *key = frame.key && videoFrames_ >= lead;
    return true;
  }

  // The newest record of this session that the encoder now runs with is marked with the
  // frame that starts it; older unmarked ones were replaced before they took effect.
  void MarkApplied(const media::VideoParams &now) {
    std::lock_guard<std::mutex> lock(dev_->mu);
    auto &changes = dev_->encoderChanges;
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (it->session != s_->id || it->appliedAtFrame >= 0) continue;
      StreamSettings as = {};
      as.info.u32Width = now.width;
      as.info.u32Height = now.height;
      as.encoder = it->record;
      if (!SameParams(ParamsOf(as), now)) continue;
      it->appliedAtFrame = static_cast<int64_t>(videoFrames_);
      return;
    }
  }

  void EncryptKeyPrefix(std::vector<uint8_t> *payload) {
    // A key frame shorter than the prefix goes out unencrypted, as does one on a session without a
    // cipher.
    if (payload->size() < kEncryptedPrefix) return;
    std::lock_guard<std::mutex> lock(s_->cryptoMu);
    if (s_->crypto) s_->crypto->Encrypt(payload->data(), static_cast<int32_t>(kEncryptedPrefix));
  }

  bool SendVideo(const StreamSettings &cfg, uint32_t timeStamp) {
    std::vector<uint8_t> payload;
    bool key = false;
    if (!NextVideo(cfg, &payload, &key)) return false;
    // Counted from 1, so a fault position of 0 matches no frame.
    const uint64_t number = videoFrames_ + 1;
    if (h264_ && cfg.frameStamps) {
      const auto sent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
      const std::vector<uint8_t> sei =
          FrameStampNal(static_cast<uint32_t>(videoFrames_), static_cast<uint64_t>(sent.count()));
      // The stamp must go in before the encryption below: it shifts the slice data, and the
      // encrypted prefix has to cover the bytes as they are finally sent.
      payload.insert(payload.begin() + static_cast<ptrdiff_t>(FirstSliceAt(payload)), sei.begin(), sei.end());
    }
    if (key) EncryptKeyPrefix(&payload);
    const uint32_t flag = cfg.faults.badMarkerAtFrame == number ? kBadFrameFlag : wire::kFlagVideo;
    // Taken before the cut, so the header still announces the full length.
    const size_t announced = payload.size();
    if (cfg.faults.cutFrameAt == number) payload.resize(payload.size() / 2);
    const std::vector<uint8_t> frame = AvFrame(flag, timeStamp, key ? wire::kFrameTypeKey : 0, payload, announced);
    if (WriteStream(frame) != 0) return false;
    // Advanced only after a successful write. The same count drives the synthetic content, the
    // key-frame rhythm and the fault positions.
    ++videoFrames_;
    UpdateStats(
        dev_, s_->id,
        [](SessionStreamStats &st, uint64_t k) {
          ++st.videoFrames;
          st.keyFrames += k;
        },
        key ? 1 : 0);
    if (cfg.faults.closeAfterFrames > 0 && number >= cfg.faults.closeAfterFrames) {
      // The queue is drained before the forced close, so that frames already counted as sent have
      // a chance to reach the client.
      DrainSendQueue(*dev_->ops, s_->id, kAvChannel);
      CloseSession(s_);
      return false;
    }
    return true;
  }

  bool SendAudio(const StreamSettings &cfg, uint64_t index, uint32_t count) {
    const uint32_t size = cfg.info.u32AudioType == 1 ? kG726Bytes : kAlawBytes;
    std::vector<uint8_t> payloads;
    for (uint32_t k = 0; k < count; ++k) {
      std::vector<uint8_t> one;
      // A missing encoder, a failure or an unexpected size is replaced by synthetic audio of the
      // right size, so a bundle of five is exactly 800 or 200 bytes.
      if (!audio_ || !audio_->Next(&one) || one.size() != size) {
        one = SyntheticAudio(static_cast<uint32_t>(index + k), size);
      }
      payloads.insert(payloads.end(), one.begin(), one.end());
    }
    const uint32_t flag = count > 1 ? wire::kFlagAudioBundle : wire::kFlagAudio;
    // A bundle carries the time of its first frame: index 10 gives 200 ms.
    const auto timeStamp = static_cast<uint32_t>(index * kAudioPeriodMs);
    if (WriteStream(AvFrame(flag, timeStamp, 0, payloads, payloads.size())) != 0) return false;
    UpdateStats(
        dev_, s_->id,
        [](SessionStreamStats &st, uint64_t n) {
          st.audioFrames += n;
          if (n > 1) ++st.audioPackets;
        },
        count);
    return true;
  }

  // Whole frames only; a stop while the queue is full ends the write.
  int32_t WriteStream(const std::vector<uint8_t> &frame) {
    // This is the mutex WriteBytes takes for the channel, but the write here watches the stream's
    // own stop flag, so stopping the stream does not need the device to stop.
    std::lock_guard<std::mutex> lock(s_->writeMu[kAvChannel]);
    return WriteAll(*dev_->ops, s_->id, kAvChannel, frame.data(), static_cast<uint32_t>(frame.size()), stopping_.Flag());
  }

  SessionState *s_;
  DeviceState *dev_;
  uint32_t mainSub_;
  StopSignal &stopping_;
  std::unique_ptr<media::VideoEncoder> h264_;
  std::unique_ptr<media::AudioEncoder> audio_;
  media::VideoParams params_;
  uint64_t videoFrames_ = 0;
};

}  // namespace

void StopSignal::Raise() {
  {
    // The flag is set under the mutex because a sleeper could otherwise test it, miss the
    // notification and sleep on to its deadline.
    std::lock_guard<std::mutex> lock(mu_);
    raised_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool StopSignal::SleepUntil(std::chrono::steady_clock::time_point at) {
  std::unique_lock<std::mutex> lock(mu_);
  // True when the time was reached without a stop, false when the signal was raised.
  return !cv_.wait_until(lock, at, [this] { return raised_.load(std::memory_order_acquire); });
}

void LiveStream::Start(SessionState *session, uint32_t mainSub) {
  // Stop runs before the lock is taken, since it locks the same mutex. It also joins the old
  // thread before the signal is reset; otherwise that thread could miss its stop, and assigning
  // over a joinable thread would terminate the program.
  Stop();
  std::lock_guard<std::mutex> lock(mu_);
  stopping_.Reset();
  thread_ = std::thread([this, session, mainSub] { Run(session, mainSub); });
}

void LiveStream::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_.Raise();
  // The join happens with this mutex held, so the stream thread must not take it. That thread does
  // need the device mutex to finish, so a caller holding the device mutex would deadlock here.
  if (thread_.joinable()) thread_.join();
}

// Uses the raw session pointer until its last line, so the session must outlive the thread; the
// session loop sees to this by dropping its modules before it marks itself done.
void LiveStream::Run(SessionState *session, uint32_t mainSub) {
  StreamWriter(session, mainSub, stopping_).Run();
  std::lock_guard<std::mutex> lock(session->device->mu);
  session->device->streams.sessions[session->id].running = false;
}

}  // namespace rdz::sim
