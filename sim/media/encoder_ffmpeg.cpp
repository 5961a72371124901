// The media sources over FFmpeg's libavcodec: libx264 for the video, pcm_alaw and
// adpcm_g726 for the audio, pcm_alaw's decoder for the talk WAV.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>

#include "ffmpeg_support/ffmpeg_support.h"
#include "media/encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace rdz::sim::media {

namespace {

using ffmpeg_support::CodecContextPtr;
using ffmpeg_support::FramePtr;
using ffmpeg_support::PacketPtr;

// ---- The test pattern ------------------------------------------------------------

constexpr uint8_t kClockBoxY = 16;
// 16 and 235 are black and white in limited-range video, in line with the colour range tagged in
// H264Encoder::Open.
constexpr uint8_t kClockDigitY = 235;
constexpr uint8_t kNeutralChroma = 128;
constexpr uint32_t kStripePeriod = 64;  // a power of two: the phase is masked
// The stripes repeat after 64 / 4 = 16 frames; beyond that only the clock tells two frames apart.
constexpr uint32_t kStripeStep = 4;     // pixels per frame

// Segments a..g as bits 0..6.
constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// In luma pixels; the edges x + w and y + h lie just outside the rectangle.
struct Rect {
  int x, y, w, h;
};

// Draws into a frame it does not own, which must be writable 8-bit YUV 4:2:0. Rows are found
// through linesize, as they can be padded beyond the picture's width.
class Picture {
 public:
  explicit Picture(AVFrame *f) : f_(f) {}

  // Fills the luma rectangle, cut to the picture.
  void FillY(Rect r, uint8_t value) {
    // A small picture may be narrower than the clock, so rectangles are cut here. The x1 > x0 test
    // below keeps a negative width from reaching memset as a huge size.
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.w, f_->width), y1 = std::min(r.y + r.h, f_->height);
    for (int y = y0; y < y1; ++y)
      if (x1 > x0) std::memset(f_->data[0] + static_cast<ptrdiff_t>(y) * f_->linesize[0] + x0, value, x1 - x0);
  }
  // Fills both chroma planes under the luma rectangle (even corners), cut to the picture.
  void FillChroma(Rect r, uint8_t u, uint8_t v) {
    // Chroma has half the luma resolution both ways: luma columns 8 to 487 become chroma columns 4
    // to 243. An odd right or bottom edge would round down and miss its last luma column or row,
    // hence the even corners.
    const int x0 = std::max(r.x / 2, 0), y0 = std::max(r.y / 2, 0);
    const int x1 = std::min((r.x + r.w) / 2, f_->width / 2), y1 = std::min((r.y + r.h) / 2, f_->height / 2);
    for (int y = y0; y < y1 && x1 > x0; ++y) {
      std::memset(f_->data[1] + static_cast<ptrdiff_t>(y) * f_->linesize[1] + x0, u, x1 - x0);
      std::memset(f_->data[2] + static_cast<ptrdiff_t>(y) * f_->linesize[2] + x0, v, x1 - x0);
    }
  }

 private:
  AVFrame *f_;
};

// Repaints all three planes, which also wipes the previous frame's clock. It must therefore run
// before DrawClock.
void DrawStripes(AVFrame *f, uint32_t index) {
  // Built once, on the first call, and shared by all encoders. Entry 0 is 176, entry 32 is 80 and
  // entry 63 is 173, so the wrap back to entry 0 is a step of 3 like the others.
  static const auto lut = [] {
    std::array<uint8_t, kStripePeriod> t{};
    // 176 down to 80 and back: a mean of exactly 128 over one period.
    for (uint32_t k = 0; k < kStripePeriod; ++k)
      t[k] = static_cast<uint8_t>(80 + 3 * (k > 32 ? k - 32 : 32 - k));
    return t;
  }();
  // The product may wrap at 2^32 without a jump in the picture, because 2^32 is a multiple of 64.
  // For frame 3 and row 10 the phase is 5 + 12 = 17, so column 0 gets 80 + 3 * 15 = 125.
  const uint32_t shift = index * kStripeStep;
  for (int y = 0; y < f->height; ++y) {
    uint8_t *row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
    const uint32_t phase = static_cast<uint32_t>(y) / 2 + shift;
    for (int x = 0; x < f->width; ++x) row[x] = lut[(static_cast<uint32_t>(x) + phase) & (kStripePeriod - 1)];
  }
  Picture(f).FillChroma({0, 0, f->width, f->height}, kPatternU, kPatternV);
}

// Width of one character of the clock in units of the segment thickness.
int Advance(char c) {
  // A digit is 5 units wide and leaves 2 free. DrawClock uses these widths both to size the box
  // and to place the characters, so the two stay in step.
  if (c >= '0' && c <= '9') return 7;
  if (c == ' ') return 4;
  return 3;  // ':' and '.'
}

// x and y are the character's top left corner and t the pixels per unit; digits are 9 units high.
// The rows of seg must keep the bit order of kSegments: top, upper right, lower right, bottom,
// lower left, upper left, middle. A space draws nothing.
void DrawChar(Picture &pic, char c, int x, int y, int t) {
  if (c >= '0' && c <= '9') {
    const Rect seg[7] = {
        {0, 0, 5, 1}, {4, 0, 1, 5}, {4, 4, 1, 5}, {0, 8, 5, 1}, {0, 4, 1, 5}, {0, 0, 1, 5}, {0, 4, 5, 1},
    };
    for (int s = 0; s < 7; ++s)
      if (kSegments[c - '0'] & (1 << s))
        pic.FillY({x + seg[s].x * t, y + seg[s].y * t, seg[s].w * t, seg[s].h * t}, kClockDigitY);
  } else if (c == ':') {
    pic.FillY({x + t, y + 2 * t, t, t}, kClockDigitY);
    pic.FillY({x + t, y + 6 * t, t, t}, kClockDigitY);
  } else if (c == '.') {
    pic.FillY({x + t, y + 8 * t, t, t}, kClockDigitY);
  }
}

void DrawClock(AVFrame *f, uint64_t elapsedMs, uint32_t index) {
  // The moduli hold each field to its width, so the text is 19 characters and a zero. 3725040 ms
  // gives 01:02:05.040; the hours restart after 99 and the index after 999999.
  char text[32];
  const uint64_t s = elapsedMs / 1000;
  snprintf(text, sizeof text, "%02u:%02u:%02u.%03u %06u", static_cast<unsigned>(s / 3600 % 100),
           static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60),
           static_cast<unsigned>(elapsedMs % 1000), static_cast<unsigned>(index % 1000000));
  // The clock grows with the picture: 4 pixels per unit at 720 lines, and 1 for anything below
  // 360.
  const int t = std::max(1, f->height / 180);
  int width = 0;
  for (const char *c = text; *c; ++c) width += Advance(*c) * t;
  // Even corners and sizes, so that the box covers whole chroma samples.
  const int margin = 2 * t;
  // The 19 characters take 118 units. At 720 lines that is 472 pixels, so the box is 480 x 44 at
  // (8, 8); with t = 1 its height of 11 is rounded up to 12.
  Rect box{margin, margin, width + 2 * t, 11 * t};
  box.w += box.w % 2;
  box.h += box.h % 2;
  Picture pic(f);
  pic.FillY(box, kClockBoxY);
  pic.FillChroma(box, kNeutralChroma, kNeutralChroma);
  int x = box.x + t;
  for (const char *c = text; *c; ++c) {
    DrawChar(pic, *c, x, box.y + t, t);
    x += Advance(*c) * t;
  }
}

// ---- H.264 -----------------------------------------------------------------------

class H264Encoder final : public VideoEncoder {
 public:
  // Builds the new context and frame in locals and moves them into the members only after the last
  // step that can fail. That is what lets Reconfigure fail without disturbing the running encoder.
  // The packet holds no settings and is kept.
  bool Open(const VideoParams &p) {
    if (!ValidVideoParams(p)) return false;
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return false;
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    FramePtr frame(av_frame_alloc());
    if (!packet_) packet_.reset(av_packet_alloc());
    if (!ctx || !frame || !packet_) return false;

    ctx->width = static_cast<int>(p.width);
    ctx->height = static_cast<int>(p.height);
    // One tick is one frame, so pts_ simply counts pictures.
    ctx->time_base = AVRational{1, static_cast<int>(p.fps)};
    ctx->framerate = AVRational{static_cast<int>(p.fps), 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->bit_rate = static_cast<int64_t>(p.kbps) * 1000;
    // A camera's constant-rate encoder: peaks bounded by a one-second buffer.
    ctx->rc_max_rate = ctx->bit_rate;
    ctx->rc_buffer_size = static_cast<int>(ctx->bit_rate);
    ctx->gop_size = static_cast<int>(p.gop);
    if (MinQuantiser(p.quality) > 0) ctx->qmin = MinQuantiser(p.quality);
    // A B-frame waits for a later picture; Next, which expects a packet for each picture sent,
    // would then fail.
    ctx->max_b_frames = 0;
    // One thread per encoder: the simulator runs many streams side by side.
    ctx->thread_count = 1;
    // These tags tell a player to convert with BT.601 and limited range. Without them it may guess
    // from the picture size, and the pattern's mean colour would no longer come out as encoder.h
    // states it.
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->colorspace = AVCOL_SPC_SMPTE170M;
    ctx->color_primaries = AVCOL_PRI_SMPTE170M;
    ctx->color_trc = AVCOL_TRC_SMPTE170M;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "profile", "baseline", 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    // SPS and PPS before every IDR, so that any key frame starts a stream; key
    // frames only at the interval.
    av_dict_set(&opts, "x264-params", "repeat-headers=1:scenecut=0", 0);
    const int rc = avcodec_open2(ctx.get(), codec, &opts);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed before the
    // result is looked at.
    av_dict_free(&opts);
    if (rc < 0) return false;

    // av_frame_get_buffer sizes the planes from format, width and height, so these come first.
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = ctx->width;
    frame->height = ctx->height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return false;

    ctx_ = std::move(ctx);
    frame_ = std::move(frame);
    params_ = p;
    // Only the codec's time restarts. index_ and elapsedUs_ are left alone, so the frame number
    // and the clock run on through a Reconfigure.
    pts_ = 0;
    return true;
  }

  bool Reconfigure(const VideoParams &p) override {
    // A fresh encoder starts with an IDR carrying the new SPS; the old one stays
    // when the new parameters are refused.
    return ValidVideoParams(p) && Open(p);
  }

  bool Next(EncodedFrame *out) override {
    // The encoder may still hold a reference to the last picture's buffer; this call then gives
    // the frame a buffer of its own before it is drawn over.
    if (!out || !ctx_ || av_frame_make_writable(frame_.get()) < 0) return false;
    DrawStripes(frame_.get(), index_);
    DrawClock(frame_.get(), elapsedUs_ / 1000, index_);
    frame_->pts = pts_;
    // Leaves the choice of the picture type to the encoder, which makes key frames at its start
    // and at the interval.
    frame_->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(ctx_.get(), frame_.get()) < 0) return false;
    // Without B-frames or look-ahead each picture comes out at once.
    if (avcodec_receive_packet(ctx_.get(), packet_.get()) < 0) return false;
    // The bytes are copied because the packet is released below and used again for the next
    // picture.
    out->data.assign(packet_->data, packet_->data + packet_->size);
    out->key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    out->index = index_;
    av_packet_unref(packet_.get());
    ++pts_;
    ++index_;
    // The clock counts frames, not real time, so a late call does not show in it. At 25 fps each
    // frame adds 40000 us and frame 25 reads 00:00:01.000; after a change of rate the new step
    // applies.
    elapsedUs_ += 1000000 / params_.fps;
    return true;
  }

  VideoParams Params() const override { return params_; }

 private:
  CodecContextPtr ctx_;
  FramePtr frame_;
  PacketPtr packet_;
  VideoParams params_;
  int64_t pts_ = 0;        // since the codec was opened
  uint32_t index_ = 0;     // since the source was made
  uint64_t elapsedUs_ = 0;  // the clock shown in the picture
};

// ---- Audio -----------------------------------------------------------------------

constexpr int kSampleRate = 8000;

// Opens a mono 8 kHz encoder for 16-bit samples, or returns null. G.726's rate follows from its 2
// bits per sample: 8000 * 2 = 16000 bit/s.
CodecContextPtr OpenAudioCodec(const AVCodec *codec, AudioCodec kind) {
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return nullptr;
  ctx->sample_rate = kSampleRate;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&ctx->ch_layout, 1);
  if (kind == AudioCodec::kG726) {
    ctx->bit_rate = 16000;
    ctx->bits_per_coded_sample = 2;
  }
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}

class ToneEncoder final : public AudioEncoder {
 public:
  bool Open(AudioCodec kind, uint32_t toneHz) {
    // A tone must lie below half the sample rate, here 4000 Hz, or the samples would show a
    // different, lower one.
    if (toneHz == 0 || toneHz >= kSampleRate / 2) return false;
    const AVCodec *codec =
        avcodec_find_encoder(kind == AudioCodec::kG726 ? AV_CODEC_ID_ADPCM_G726 : AV_CODEC_ID_PCM_ALAW);
    if (!codec) return false;
    ctx_ = OpenAudioCodec(codec, kind);
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!ctx_ || !frame_ || !packet_) return false;
    // PCM takes any count; G.726 wants its own frame size (4096 samples, 1024 bytes
    // at 2 bits), whose output is cut into payloads below.
    frame_->nb_samples = ctx_->frame_size > 0 ? ctx_->frame_size : kSampleRate / 50;
    frame_->format = AV_SAMPLE_FMT_S16;
    frame_->sample_rate = kSampleRate;
    if (av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout) < 0) return false;
    if (av_frame_get_buffer(frame_.get(), 0) < 0) return false;
    payload_ = AudioPayloadBytes(kind);
    // The phase advance per sample in radians: 440 Hz gives about 0.3456.
    step_ = 2.0 * std::numbers::pi * toneHz / kSampleRate;
    return true;
  }

  bool Next(std::vector<uint8_t> *out) override {
    if (!out) return false;
    // Encodes until a whole payload is waiting. One A-law chunk is exactly one payload of 160
    // bytes; a G.726 chunk of 1024 bytes gives 25 payloads of 40 and leaves 24 bytes, which start
    // the payload after the next chunk. The subtraction cannot go below zero, as used_ advances
    // only over bytes known to be there.
    while (pending_.size() - used_ < payload_)
      if (!EncodeChunk()) return false;
    out->assign(pending_.begin() + static_cast<ptrdiff_t>(used_),
                pending_.begin() + static_cast<ptrdiff_t>(used_ + payload_));
    used_ += payload_;
    return true;
  }

 private:
  // Encodes one frame of the tone and appends the output to pending_.
  bool EncodeChunk() {
    if (av_frame_make_writable(frame_.get()) < 0) return false;
    auto *samples = reinterpret_cast<int16_t *>(frame_->data[0]);
    for (int i = 0; i < frame_->nb_samples; ++i) {
      samples[i] = static_cast<int16_t>(std::lround(kToneAmplitude * std::sin(phase_)));
      // The phase carries over between chunks, so the tone has no clicks at their borders. Folding
      // it back under one turn keeps its precision however long the stream runs.
      phase_ = std::fmod(phase_ + step_, 2.0 * std::numbers::pi);
    }
    frame_->pts = pts_;
    pts_ += frame_->nb_samples;
    if (avcodec_send_frame(ctx_.get(), frame_.get()) < 0) return false;
    // Bytes already handed out are dropped here, once per chunk, so Next only has to move used_.
    // The offset must go back to 0 together with the erase.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(used_));
    used_ = 0;
    for (;;) {
      const int rc = avcodec_receive_packet(ctx_.get(), packet_.get());
      // The encoder wants more input: the normal end of a chunk. If too little came out, Next's
      // loop calls again.
      if (rc == AVERROR(EAGAIN)) return true;
      if (rc < 0) return false;
      pending_.insert(pending_.end(), packet_->data, packet_->data + packet_->size);
      av_packet_unref(packet_.get());
    }
  }

  CodecContextPtr ctx_;
  FramePtr frame_;
  PacketPtr packet_;
  std::vector<uint8_t> pending_;  // encoded bytes not yet handed out, from used_
  // Start of the bytes not yet handed out; never beyond pending_.size().
  size_t used_ = 0;
  uint32_t payload_ = 0;
  double phase_ = 0.0;
  double step_ = 0.0;
  // Counted in samples, unlike the video encoder's, which counts frames.
  int64_t pts_ = 0;
};

// ---- WAV ---------------------------------------------------------------------------

// Little-endian fields at fixed offsets: the header is written in place, never grown.
void Put32(uint8_t *p, uint32_t v) {
  // Shifting makes the order independent of the host: 8000, or 0x1F40, is written as 40 1F 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutTag(uint8_t *p, const char *tag) { std::memcpy(p, tag, 4); }

// The 44-byte header of a PCM WAV file: 8 kHz, mono, 16 bits.
std::vector<uint8_t> WavHeader(uint32_t dataBytes) {
  std::vector<uint8_t> h(44, 0);
  uint8_t *p = h.data();
  PutTag(p + 0, "RIFF");
  // A RIFF size leaves out the tag and the size field themselves: 44 - 8 = 36 header bytes, plus
  // the samples.
  Put32(p + 4, 36 + dataBytes);
  PutTag(p + 8, "WAVE");
  PutTag(p + 12, "fmt ");
  Put32(p + 16, 16);
  Put16(p + 20, 1);  // PCM
  Put16(p + 22, 1);  // channels
  Put32(p + 24, kSampleRate);
  Put32(p + 28, kSampleRate * 2);  // bytes per second
  Put16(p + 32, 2);                // bytes per sample frame
  Put16(p + 34, 16);               // bits per sample
  PutTag(p + 36, "data");
  Put32(p + 40, dataBytes);
  return h;
}

// Appends the samples to *pcm, one for each A-law byte. After a false return *pcm may already hold
// a part of them.
bool DecodeAlaw(const std::vector<uint8_t> &alaw, std::vector<int16_t> *pcm) {
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_PCM_ALAW);
  if (!codec) return false;
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!ctx || !frame || !packet) return false;
  ctx->sample_rate = kSampleRate;
  av_channel_layout_default(&ctx->ch_layout, 1);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return false;
  constexpr size_t kChunk = 4096;
  // With <= an empty input still enters once, goes straight to the flush and succeeds without
  // samples.
  for (size_t at = 0; at <= alaw.size(); at += kChunk) {
    const bool flush = at == alaw.size();
    if (flush) {
      if (avcodec_send_packet(ctx.get(), nullptr) < 0) return false;
    } else {
      const size_t n = std::min(kChunk, alaw.size() - at);
      // Decoders may read a little past the data, so FFmpeg wants padded packets. av_new_packet
      // allocates that padding, which the caller's vector does not have.
      if (av_new_packet(packet.get(), static_cast<int>(n)) < 0) return false;
      std::memcpy(packet->data, alaw.data() + at, n);
      const int rc = avcodec_send_packet(ctx.get(), packet.get());
      // Released before rc is tested, so that the failing path has nothing left to free.
      av_packet_unref(packet.get());
      if (rc < 0) return false;
    }
    for (;;) {
      const int rc = avcodec_receive_frame(ctx.get(), frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      // The samples are read below as 16-bit integers from the first plane, so another format must
      // stop here.
      if (rc < 0 || frame->format != AV_SAMPLE_FMT_S16) return false;
      const auto *s = reinterpret_cast<const int16_t *>(frame->data[0]);
      pcm->insert(pcm->end(), s, s + frame->nb_samples);
      av_frame_unref(frame.get());
    }
    if (flush) break;
  }
  return true;
}

}  // namespace

// The libraries' lines go to stderr as the simulator's own, "rdz_camera_sim:
// ffmpeg: ..."; a simulator with many streams keeps them to errors unless the
// program chose a level.
std::atomic<int> gFfmpegLevel{AV_LOG_ERROR};

extern "C" void OnFfmpegLog(void *avcl, int level, const char *fmt, va_list args) {
  ffmpeg_support::WriteLogLine("rdz_camera_sim", avcl, level, fmt, args);
}

void QuietLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_callback(OnFfmpegLog);
    av_log_set_level(gFfmpegLevel.load());
  });
}

bool Available() { return true; }

void SetLogLevel(int level) {
  gFfmpegLevel.store(ffmpeg_support::LogLevelOf(level));
  QuietLibraries();
  av_log_set_level(gFfmpegLevel.load());
}

std::unique_ptr<VideoEncoder> MakeH264Encoder(const VideoParams &params) {
  QuietLibraries();
  auto enc = std::make_unique<H264Encoder>();
  if (!enc->Open(params)) return nullptr;
  return enc;
}

std::unique_ptr<AudioEncoder> MakeAudioEncoder(AudioCodec codec, uint32_t toneHz) {
  // An integer cast to AudioCodec can hold other values, which ToneEncoder::Open would take for
  // A-law.
  if (codec != AudioCodec::kAlaw && codec != AudioCodec::kG726) return nullptr;
  QuietLibraries();
  auto enc = std::make_unique<ToneEncoder>();
  if (!enc->Open(codec, toneHz)) return nullptr;
  return enc;
}

bool WriteAlawAsWav(const std::vector<uint8_t> &alaw, const std::string &path) {
  // The RIFF sizes are 32-bit.
  if (alaw.size() > (0xFFFFFFFFu - 36) / 2) return false;
  QuietLibraries();
  std::vector<int16_t> pcm;
  pcm.reserve(alaw.size());
  if (!DecodeAlaw(alaw, &pcm)) return false;
  // The length test above makes this cast exact, since each input byte becomes one 2-byte sample.
  const auto dataBytes = static_cast<uint32_t>(pcm.size() * 2);
  std::vector<uint8_t> out = WavHeader(dataBytes);
  const size_t header = out.size();
  out.resize(header + dataBytes);
  for (size_t i = 0; i < pcm.size(); ++i) Put16(out.data() + header + 2 * i, static_cast<uint16_t>(pcm[i]));
  // Opened only now, so a failed decoding leaves a file already at this path as it was.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size()));
  // Written bytes may still sit in the stream's buffer. Flushing here turns a late error, such as
  // a full disk, into false; the destructor would not report it.
  return static_cast<bool>(f.flush());
}

}  // namespace rdz::sim::media
