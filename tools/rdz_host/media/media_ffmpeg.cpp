// The media work with FFmpeg: libavformat muxes MP4 and Matroska, libavcodec
// decodes the camera's audio and encodes AAC, decodes a key frame and encodes the
// picture, decodes WAV audio and encodes A-law; libswresample and libswscale convert.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "ffmpeg_support/ffmpeg_support.h"
#include "media.h"
#include "media_internal.h"

namespace rdz::host::media {
namespace {

struct SwrFree {
  void operator()(SwrContext *s) const { swr_free(&s); }
};
struct FifoFree {
  void operator()(AVAudioFifo *f) const { av_audio_fifo_free(f); }
};
struct BsfFree {
  void operator()(AVBSFContext *b) const { av_bsf_free(&b); }
};
struct SwsFree {
  void operator()(SwsContext *s) const { sws_freeContext(s); }
};
struct ParserClose {
  void operator()(AVCodecParserContext *p) const { av_parser_close(p); }
};
struct InputClose {
  void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
using ffmpeg_support::CodecContextPtr;
using ffmpeg_support::FramePtr;
using ffmpeg_support::PacketPtr;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoFree>;
using BsfPtr = std::unique_ptr<AVBSFContext, BsfFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;

constexpr int kCameraRate = 8000;
constexpr int64_t kAacBitRate = 64000;
constexpr AVRational kMs{1, 1000};
// The frame duration used until a real gap between two frames has been measured; 40 ms is 25
// frames a second.
constexpr uint32_t kDefaultFrameMs = 40;

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The camera's audio decoder: A-law, or G.726 at 16 kbit/s (2 bits a sample).
CodecContextPtr OpenCameraAudioDecoder(uint32_t audioType) {
  const AVCodec *codec = avcodec_find_decoder(audioType == 1 ? AV_CODEC_ID_ADPCM_G726 : AV_CODEC_ID_PCM_ALAW);
  if (codec == nullptr) return nullptr;
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return nullptr;
  ctx->sample_rate = kCameraRate;
  av_channel_layout_default(&ctx->ch_layout, 1);
  // Must be set before the codec is opened, because G.726 takes its code size from it: 16000 bit/s
  // over 8000 samples/s is 2 bits, so a 40-byte payload holds 160 samples.
  if (audioType == 1) ctx->bits_per_coded_sample = 2;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}

// The parameter sets of a key frame as Annex B extradata, by FFmpeg's own filter.
bool ExtractExtradata(const uint8_t *data, size_t length, std::vector<uint8_t> *out, std::string *error) {
  const AVBitStreamFilter *filter = av_bsf_get_by_name("extract_extradata");
  AVBSFContext *raw = nullptr;
  if (filter == nullptr || av_bsf_alloc(filter, &raw) < 0) {
    *error = "no extract_extradata filter";
    return false;
  }
  // Owned from here on, so each later return frees the filter. The input parameters below have to
  // be filled in before av_bsf_init reads them.
  BsfPtr bsf(raw);
  bsf->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
  bsf->par_in->codec_id = AV_CODEC_ID_H264;
  if (av_bsf_init(bsf.get()) < 0) {
    *error = "extract_extradata did not start";
    return false;
  }
  PacketPtr pkt(av_packet_alloc());
  // The bytes are copied into a packet of FFmpeg's own, which also has the zeroed padding its
  // bitstream readers need after the data.
  if (!pkt || av_new_packet(pkt.get(), static_cast<int>(length)) < 0) {
    *error = "out of memory";
    return false;
  }
  std::memcpy(pkt->data, data, length);
  pkt->flags |= AV_PKT_FLAG_KEY;
  // Sending moves the packet's contents into the filter and leaves it blank, so the same packet
  // can receive the result.
  int rc = av_bsf_send_packet(bsf.get(), pkt.get());
  if (rc >= 0) rc = av_bsf_receive_packet(bsf.get(), pkt.get());
  if (rc < 0) {
    *error = "the key frame could not be read: " + AvError(rc);
    return false;
  }
  size_t size = 0;
  const uint8_t *side = av_packet_get_side_data(pkt.get(), AV_PKT_DATA_NEW_EXTRADATA, &size);
  // A frame without parameter sets still passes through the filter, only without this side data,
  // so the absence has to be tested separately from rc.
  if (side == nullptr || size == 0) {
    *error = "the first key frame has no SPS/PPS";
    return false;
  }
  // The side data belongs to the packet and goes away with it, hence the copy.
  out->assign(side, side + size);
  return true;
}

// The picture size from the parameter sets of a key frame, by FFmpeg's H.264
// parser: for a recording whose stream header (and its size) had not come yet.
bool SizeFromKeyFrame(const uint8_t *key, size_t length, int *width, int *height) {
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr || length > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  std::unique_ptr<AVCodecParserContext, ParserClose> parser(av_parser_init(AV_CODEC_ID_H264));
  if (!ctx || !parser) return false;
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  std::vector<uint8_t> padded(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded.data(), key, length);
  uint8_t *out = nullptr;
  int outSize = 0;
  av_parser_parse2(parser.get(), ctx.get(), &out, &outSize, padded.data(), static_cast<int>(length), AV_NOPTS_VALUE,
                   AV_NOPTS_VALUE, 0);
  if (parser->width <= 0 || parser->height <= 0) return false;
  *width = parser->width;
  *height = parser->height;
  return true;
}

class ContainerRecorder final : public Recorder {
 public:
  // pb is still open only when Finish did not get as far as closing it. Freeing the context frees
  // its streams too, so video_ and audio_ need no release.
  ~ContainerRecorder() override {
    if (fmt_ != nullptr) {
      if (fmt_->pb != nullptr) avio_closep(&fmt_->pb);
      avformat_free_context(fmt_);
    }
  }

  bool Open(const std::string &path, Container container, const StreamParams &params) {
    path_ = path;
    mp4_ = container == Container::kMp4;
    params_ = params;
    if (params.aacSampleRate != 0) aacRate_ = static_cast<int>(params.aacSampleRate);
    int rc = avformat_alloc_output_context2(&fmt_, nullptr, mp4_ ? "mp4" : "matroska", path.c_str());
    if (rc < 0 || fmt_ == nullptr) return Fail("no muxer", rc);
    video_ = avformat_new_stream(fmt_, nullptr);
    if (video_ == nullptr) return Fail("out of memory");
    video_->time_base = kMs;
    AVCodecParameters *vp = video_->codecpar;
    vp->codec_type = AVMEDIA_TYPE_VIDEO;
    vp->codec_id = AV_CODEC_ID_H264;
    vp->width = static_cast<int>(params.width);
    vp->height = static_cast<int>(params.height);
    if (params.audio && !OpenAudio()) return false;
    return true;
  }

  bool AddVideo(const uint8_t *data, size_t length, uint32_t ms, bool key) override {
    if (!headerWritten_) {
      if (!key) return Fail("the recording must begin with a key frame");
      if (!WriteHeader(data, length)) return false;
    }
    // The new frame's stamp settles the held frame's duration: with stamps 0, 40 and 120 the first
    // frame gets 40 ms and the second 80. A gap of zero or less keeps the previous duration.
    // held_->dts is still in ms here, as it is rescaled only in WriteHeld.
    if (held_) {
      const int64_t gap = static_cast<int64_t>(ms) - held_->dts;
      if (gap > 0) lastDuration_ = gap;
      held_->duration = lastDuration_;
      if (!WriteHeld()) return false;
    }
    PacketPtr pkt(av_packet_alloc());
    if (!pkt || av_new_packet(pkt.get(), static_cast<int>(length)) < 0) return Fail("out of memory");
    std::memcpy(pkt->data, data, length);
    int64_t ts = ms;
    // Muxers want decoding stamps that rise, so a repeated or earlier stamp is moved just past the
    // last one: 80, 80 becomes 80, 81. The start value -1 lets the first stamp 0 through.
    if (lastVideoDts_ >= 0 && ts <= lastVideoDts_) ts = lastVideoDts_ + 1;
    lastVideoDts_ = ts;
    // Presentation and decoding time are the same, so frames must come in display order, without
    // B-frames.
    pkt->pts = pkt->dts = ts;
    if (key) pkt->flags |= AV_PKT_FLAG_KEY;
    pkt->stream_index = video_->index;
    held_ = std::move(pkt);
    return true;
  }

  bool AddAudio(const uint8_t *data, size_t length, uint32_t ms) override {
    if (!headerWritten_ || audio_ == nullptr || length == 0) return true;
    PacketPtr pkt(av_packet_alloc());
    if (!pkt || av_new_packet(pkt.get(), static_cast<int>(length)) < 0) return Fail("out of memory");
    std::memcpy(pkt->data, data, length);
    if (!mp4_) {
      // Stored as the camera sent it: 8 samples a ms for A-law, 2 for G.726.
      pkt->pts = pkt->dts = ms;
      pkt->duration = static_cast<int64_t>(length) / (params_.audioType == 1 ? 2 : 8);
      pkt->stream_index = audio_->index;
      return Write(pkt.get());
    }
    if (nextAacPts_ < 0) nextAacPts_ = av_rescale_q(ms, kMs, AVRational{1, aacRate_});
    int rc = avcodec_send_packet(decoder_.get(), pkt.get());
    if (rc < 0) return true;  // a damaged payload is skipped, not fatal
    return DrainDecoder();
  }

  // Can succeed only after a key frame has been written. The order is fixed: last video frame,
  // audio stages, trailer, close.
  bool Finish(uint32_t endMs) override {
    if (!headerWritten_) return Fail("no key frame was recorded");
    if (held_) {
      const int64_t toEnd = static_cast<int64_t>(endMs) - held_->dts;
      // With the last frame at 4000 and endMs 4100 it lasts 100 ms. When endMs is 0 or not after
      // the frame's stamp, the last known duration is used.
      held_->duration = endMs != 0 && toEnd > 0 ? toEnd : lastDuration_;
      if (!WriteHeld()) return false;
    }
    // Each stage may hold samples back, so they are flushed front to back: decoder, resampler,
    // FIFO with its short remainder, then encoder. Flushing a later stage first would cut off what
    // the earlier ones still release.
    if (mp4_ && audio_ != nullptr) {
      if (avcodec_send_packet(decoder_.get(), nullptr) >= 0 && !DrainDecoder()) return false;
      if (!Resample(nullptr) || !EncodeFifo(true)) return false;
      if (avcodec_send_frame(encoder_.get(), nullptr) < 0 || !DrainEncoder()) return false;
    }
    int rc = av_write_trailer(fmt_);
    if (rc < 0) return Fail("finishing the file", rc);
    // Output is buffered, so a failed write can show up in the I/O context without the trailer
    // call returning it. Closing flushes once more and is checked for the same reason.
    if (fmt_->pb->error < 0) return Fail("writing", fmt_->pb->error);
    // Also sets pb to null, which keeps the destructor from closing it again.
    rc = avio_closep(&fmt_->pb);
    if (rc < 0) return Fail("closing", rc);
    return true;
  }

  std::string Error() const override { return error_; }

 private:
  // Returns false in every case so that callers can write "return Fail(...)". A code of 0 means
  // there is no FFmpeg error text to append.
  bool Fail(const std::string &what, int code = 0) {
    error_ = code != 0 ? what + ": " + AvError(code) : what;
    return false;
  }

  bool OpenAudio() {
    audio_ = avformat_new_stream(fmt_, nullptr);
    if (audio_ == nullptr) return Fail("out of memory");
    AVCodecParameters *ap = audio_->codecpar;
    if (!mp4_) {
      audio_->time_base = kMs;
      ap->codec_type = AVMEDIA_TYPE_AUDIO;
      ap->codec_id = params_.audioType == 1 ? AV_CODEC_ID_ADPCM_G726 : AV_CODEC_ID_PCM_ALAW;
      ap->sample_rate = kCameraRate;
      av_channel_layout_default(&ap->ch_layout, 1);
      ap->bits_per_coded_sample = params_.audioType == 1 ? 2 : 8;
      ap->bit_rate = params_.audioType == 1 ? 16000 : 64000;
      ap->block_align = 1;
      return true;
    }
    decoder_ = OpenCameraAudioDecoder(params_.audioType);
    if (!decoder_) return Fail("no decoder for the camera's audio");
    const AVCodec *aac = avcodec_find_encoder_by_name("aac");
    if (aac == nullptr) return Fail("no aac encoder");
    encoder_.reset(avcodec_alloc_context3(aac));
    if (!encoder_) return Fail("out of memory");
    encoder_->sample_rate = aacRate_;
    encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder_->bit_rate = kAacBitRate;
    if (params_.fastAacCoder) av_opt_set(encoder_->priv_data, "aac_coder", "fast", 0);
    encoder_->time_base = AVRational{1, aacRate_};
    av_channel_layout_default(&encoder_->ch_layout, 1);
    if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(encoder_.get(), aac, nullptr);
    if (rc < 0) return Fail("the aac encoder did not open", rc);
    rc = avcodec_parameters_from_context(ap, encoder_.get());
    if (rc < 0) return Fail("aac parameters", rc);
    audio_->time_base = encoder_->time_base;
    SwrContext *swr = nullptr;
    rc = swr_alloc_set_opts2(&swr, &encoder_->ch_layout, AV_SAMPLE_FMT_FLTP, aacRate_, &decoder_->ch_layout,
                             decoder_->sample_fmt, kCameraRate, 0, nullptr);
    swr_.reset(swr);
    if (rc < 0 || swr_init(swr_.get()) < 0) return Fail("no resampler", rc);
    fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, encoder_->frame_size * 4));
    decoded_.reset(av_frame_alloc());
    encPkt_.reset(av_packet_alloc());
    if (!fifo_ || !decoded_ || !encPkt_) return Fail("out of memory");
    return true;
  }

  bool WriteHeader(const uint8_t *key, size_t length) {
    std::vector<uint8_t> extradata;
    if (!ExtractExtradata(key, length, &extradata, &error_)) return false;
    AVCodecParameters *vp = video_->codecpar;
    vp->extradata = static_cast<uint8_t *>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (vp->extradata == nullptr) return Fail("out of memory");
    std::memcpy(vp->extradata, extradata.data(), extradata.size());
    vp->extradata_size = static_cast<int>(extradata.size());
    // Matroska refuses a track without a size; the key frame's parameter sets have it.
    if ((vp->width <= 0 || vp->height <= 0) && !SizeFromKeyFrame(key, length, &vp->width, &vp->height))
      return Fail("the key frame gives no picture size");
    int rc = avio_open(&fmt_->pb, path_.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return Fail("cannot write " + path_, rc);
    AVDictionary *opts = nullptr;
    // A browser plays the file while it loads: the index goes to the front.
    if (mp4_) av_dict_set(&opts, "movflags", "+faststart", 0);
    rc = avformat_write_header(fmt_, &opts);
    av_dict_free(&opts);
    if (rc < 0) return Fail("writing the header", rc);
    headerWritten_ = true;
    return true;
  }

  // The muxer takes over the packet's data and leaves the packet blank, so encPkt_ can be used
  // again. It queues packets to interleave the streams by time, so an error here may concern an
  // earlier packet.
  bool Write(AVPacket *pkt) {
    int rc = av_interleaved_write_frame(fmt_, pkt);
    if (rc < 0) return Fail("writing", rc);
    if (fmt_->pb->error < 0) return Fail("writing", fmt_->pb->error);
    return true;
  }

  // The duration must already be set, in ms, because it is rescaled together with the stamps. In a
  // time base of 1/16000, 40 ms becomes 640. The slot is emptied even when writing fails.
  bool WriteHeld() {
    av_packet_rescale_ts(held_.get(), kMs, video_->time_base);
    const bool ok = Write(held_.get());
    held_.reset();
    return ok;
  }

  // A decoding error ends the loop as success, in line with AddAudio skipping damaged payloads.
  // False therefore means that resampling, encoding or writing failed.
  bool DrainDecoder() {
    for (;;) {
      int rc = avcodec_receive_frame(decoder_.get(), decoded_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return true;
      const bool ok = Resample(decoded_.get());
      av_frame_unref(decoded_.get());
      if (!ok || !EncodeFifo(false)) return false;
    }
  }

  // In: decoded camera samples (null flushes the resampler); out: the FIFO.
  bool Resample(const AVFrame *in) {
    const int inSamples = in != nullptr ? in->nb_samples : 0;
    const int room = swr_get_out_samples(swr_.get(), inSamples);
    if (room <= 0) return true;
    FramePtr out(av_frame_alloc());
    if (!out) return Fail("out of memory");
    out->format = AV_SAMPLE_FMT_FLTP;
    out->sample_rate = aacRate_;
    out->nb_samples = room;
    if (av_channel_layout_copy(&out->ch_layout, &encoder_->ch_layout) < 0 || av_frame_get_buffer(out.get(), 0) < 0)
      return Fail("out of memory");
    const int got = swr_convert(swr_.get(), out->data, room,
                                in != nullptr ? const_cast<const uint8_t **>(in->extended_data) : nullptr, inSamples);
    if (got < 0) return Fail("resampling", got);
    if (got > 0 && av_audio_fifo_write(fifo_.get(), reinterpret_cast<void **>(out->data), got) < got)
      return Fail("out of memory");
    return true;
  }

  bool EncodeFifo(bool last) {
    const int frameSize = encoder_->frame_size;
    while (av_audio_fifo_size(fifo_.get()) >= frameSize || (last && av_audio_fifo_size(fifo_.get()) > 0)) {
      const int n = std::min(frameSize, av_audio_fifo_size(fifo_.get()));
      FramePtr frame(av_frame_alloc());
      if (!frame) return Fail("out of memory");
      frame->format = AV_SAMPLE_FMT_FLTP;
      frame->sample_rate = aacRate_;
      frame->nb_samples = n;
      if (av_channel_layout_copy(&frame->ch_layout, &encoder_->ch_layout) < 0 ||
          av_frame_get_buffer(frame.get(), 0) < 0)
        return Fail("out of memory");
      if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void **>(frame->data), n) < n) return Fail("audio queue");
      frame->pts = nextAacPts_;
      nextAacPts_ += n;
      int rc = avcodec_send_frame(encoder_.get(), frame.get());
      if (rc < 0) return Fail("aac encoding", rc);
      if (!DrainEncoder()) return false;
    }
    return true;
  }

  bool DrainEncoder() {
    for (;;) {
      int rc = avcodec_receive_packet(encoder_.get(), encPkt_.get());
      // EAGAIN means the encoder wants more input, the usual end of this loop; EOF follows the
      // null frame sent by Finish. Other errors are fatal here, unlike in DrainDecoder.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return Fail("aac encoding", rc);
      av_packet_rescale_ts(encPkt_.get(), encoder_->time_base, audio_->time_base);
      // The encoder knows nothing of streams and leaves index 0, which is the video stream.
      encPkt_->stream_index = audio_->index;
      if (!Write(encPkt_.get())) return false;
    }
  }

  std::string path_;
  bool mp4_ = false;
  StreamParams params_;
  AVFormatContext *fmt_ = nullptr;
  AVStream *video_ = nullptr;
  AVStream *audio_ = nullptr;
  bool headerWritten_ = false;
  PacketPtr held_;
  int64_t lastDuration_ = kDefaultFrameMs;
  int64_t lastVideoDts_ = -1;
  CodecContextPtr decoder_, encoder_;
  SwrPtr swr_;
  FifoPtr fifo_;
  FramePtr decoded_;
  PacketPtr encPkt_;
  int64_t nextAacPts_ = -1;
  int aacRate_ = 48000;
  std::string error_;
};

bool WriteBytes(const std::string &path, const uint8_t *data, size_t length, std::string *error) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool wrote = std::fwrite(data, 1, length, f) == length && std::fflush(f) == 0;
  // fclose may overwrite errno, so the reason for a failed write is kept first. A failing fclose
  // counts as an error too.
  const int savedErrno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) {
    *error = "writing " + path + ": " + std::strerror(wrote ? errno : savedErrno);
    return false;
  }
  return true;
}

// FFmpeg's lines go to stderr as the host's own, "rdz_host: ffmpeg: ...", at the
// level the host chose; by default only its errors (its encoder statistics and
// the faststart pass are not the host's output).
// Internal to this file (no C linkage): the simulator's media code has its own, and a
// test may link both.
void OnHostFfmpegLog(void *avcl, int level, const char *fmt, va_list args) {
  ffmpeg_support::WriteLogLine("rdz_host", avcl, level, fmt, args);
}

struct RoutedLog {
  RoutedLog() {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(OnHostFfmpegLog);
  }
};
const RoutedLog kRoutedLog;

}  // namespace

void SetLogLevel(int level) { av_log_set_level(ffmpeg_support::LogLevelOf(level)); }

bool Available() {
  return true;
}

// Success does not yet mean that the path can be written: the file is opened in the first
// AddVideo, and an error there comes from the recorder's Error().
std::unique_ptr<Recorder> MakeContainerRecorder(const std::string &path, Container container,
                                                const StreamParams &params, std::string *error) {
  auto r = std::make_unique<ContainerRecorder>();
  if (!r->Open(path, container, params)) {
    *error = r->Error();
    return nullptr;
  }
  return r;
}

// Decodes the frame, converts its pixels at unchanged size, encodes them and writes the file. The
// decoder gets no extradata, so the parameter sets must be in the frame itself.
bool WriteSnapshot(const uint8_t *annexB, size_t length, const std::string &path, bool png, uint32_t *width,
                   uint32_t *height, std::string *error) {
  const AVCodec *h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  CodecContextPtr dec(h264 != nullptr ? avcodec_alloc_context3(h264) : nullptr);
  if (!dec || avcodec_open2(dec.get(), h264, nullptr) < 0) {
    *error = "no H.264 decoder";
    return false;
  }
  PacketPtr pkt(av_packet_alloc());
  FramePtr picture(av_frame_alloc());
  if (!pkt || !picture || av_new_packet(pkt.get(), static_cast<int>(length)) < 0) {
    *error = "out of memory";
    return false;
  }
  std::memcpy(pkt->data, annexB, length);
  pkt->flags |= AV_PKT_FLAG_KEY;
  int rc = avcodec_send_packet(dec.get(), pkt.get());
  // The null packet ends the stream. Without it the decoder could keep the single picture back,
  // waiting for later frames to settle the display order.
  if (rc >= 0) rc = avcodec_send_packet(dec.get(), nullptr);
  if (rc >= 0) rc = avcodec_receive_frame(dec.get(), picture.get());
  if (rc < 0) {
    *error = "the key frame could not be decoded: " + AvError(rc);
    return false;
  }

  const AVCodec *enc = avcodec_find_encoder(png ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG);
  CodecContextPtr ectx(enc != nullptr ? avcodec_alloc_context3(enc) : nullptr);
  if (!ectx) {
    *error = png ? "no png encoder" : "no mjpeg encoder";
    return false;
  }
  const AVPixelFormat outFormat = png ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_YUVJ420P;
  ectx->width = picture->width;
  ectx->height = picture->height;
  ectx->pix_fmt = outFormat;
  // The encoder will not open without a time base; for a single picture its value does not matter.
  ectx->time_base = AVRational{1, 25};
  if (!png) {
    ectx->color_range = AVCOL_RANGE_JPEG;
    // Selects a fixed quantiser, 3 here, in place of a target bit rate. global_quality is in
    // lambda units, hence the FF_QP2LAMBDA factor; lower values mean better quality and larger
    // files.
    ectx->flags |= AV_CODEC_FLAG_QSCALE;
    ectx->global_quality = FF_QP2LAMBDA * 3;
  }
  if (avcodec_open2(ectx.get(), enc, nullptr) < 0) {
    *error = "the picture encoder did not open";
    return false;
  }
  FramePtr out(av_frame_alloc());
  if (!out) {
    *error = "out of memory";
    return false;
  }
  out->format = outFormat;
  out->width = picture->width;
  out->height = picture->height;
  if (av_frame_get_buffer(out.get(), 0) < 0) {
    *error = "out of memory";
    return false;
  }
  SwsPtr sws(sws_getContext(picture->width, picture->height, static_cast<AVPixelFormat>(picture->format),
                            picture->width, picture->height, outFormat, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!sws) {
    *error = "no picture converter";
    return false;
  }
  // BT.601 both ways; the camera's picture is limited range, JPEG and RGB full range.
  const int *coefficients = sws_getCoefficients(SWS_CS_ITU601);
  // A picture that does not state its range is treated as limited.
  const int srcFull = picture->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  // Limited luma of 16 to 235 is stretched to 0 to 255. The last three values are brightness 0 and
  // contrast and saturation of 1.0 in 16.16 fixed point, so neither is altered.
  sws_setColorspaceDetails(sws.get(), coefficients, srcFull, coefficients, 1, 0, 1 << 16, 1 << 16);
  sws_scale(sws.get(), picture->data, picture->linesize, 0, picture->height, out->data, out->linesize);
  out->pts = 0;
  rc = avcodec_send_frame(ectx.get(), out.get());
  // The packet that carried the key frame is reused; receiving releases its old contents first.
  if (rc >= 0) rc = avcodec_receive_packet(ectx.get(), pkt.get());
  if (rc < 0) {
    *error = "the picture could not be encoded: " + AvError(rc);
    return false;
  }
  // The size is reported only once the file is written, so *width and *height stay untouched on
  // failure.
  if (!WriteBytes(path, pkt->data, static_cast<size_t>(pkt->size), error)) return false;
  *width = static_cast<uint32_t>(picture->width);
  *height = static_cast<uint32_t>(picture->height);
  return true;
}

bool LoadTalkAudio(const std::string &path, std::vector<int16_t> *pcm, std::string *error) {
  pcm->clear();
  const AVInputFormat *wav = av_find_input_format("wav");
  AVFormatContext *raw = nullptr;
  int rc = avformat_open_input(&raw, path.c_str(), wav, nullptr);
  if (rc < 0) {
    *error = rc == AVERROR(ENOENT) ? "cannot read " + path : path + " is not a WAV file";
    return false;
  }
  InputPtr in(raw);
  if (avformat_find_stream_info(in.get(), nullptr) < 0) {
    *error = path + " is not a WAV file";
    return false;
  }
  const int index = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) {
    *error = path + " holds no audio";
    return false;
  }
  const AVCodecParameters *par = in->streams[index]->codecpar;
  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  if (codec == nullptr || par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "0x%04x", par->codec_tag);
    *error = path + ": unsupported WAV format (format tag " + tag + ")";
    return false;
  }
  CodecContextPtr dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), par) < 0 || avcodec_open2(dec.get(), codec, nullptr) < 0) {
    *error = path + ": unsupported WAV format (" + codec->name + ")";
    return false;
  }
  AVChannelLayout mono{};
  av_channel_layout_default(&mono, 1);
  AVChannelLayout inLayout{};
  if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&inLayout, dec->ch_layout.nb_channels);
  } else {
    av_channel_layout_copy(&inLayout, &dec->ch_layout);
  }
  SwrContext *swrRaw = nullptr;
  rc = swr_alloc_set_opts2(&swrRaw, &mono, AV_SAMPLE_FMT_S16, static_cast<int>(kTalkSampleRate), &inLayout,
                           dec->sample_fmt, dec->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  SwrPtr swr(swrRaw);
  if (rc < 0 || swr_init(swr.get()) < 0) {
    *error = path + ": unsupported WAV format (no conversion)";
    return false;
  }
  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) {
    *error = "out of memory";
    return false;
  }
  // Resampled samples to the output.
  auto encode = [&](const uint8_t *const *data, int samples) -> bool {
    const int room = swr_get_out_samples(swr.get(), samples);
    if (room <= 0) return true;
    FramePtr out(av_frame_alloc());
    if (!out) return false;
    out->format = AV_SAMPLE_FMT_S16;
    out->sample_rate = static_cast<int>(kTalkSampleRate);
    out->nb_samples = room;
    if (av_channel_layout_copy(&out->ch_layout, &mono) < 0 || av_frame_get_buffer(out.get(), 0) < 0) return false;
    const int got = swr_convert(swr.get(), out->data, room, const_cast<const uint8_t **>(data), samples);
    if (got < 0) return false;
    if (got == 0) return true;
    const auto *resampled = reinterpret_cast<const int16_t *>(out->data[0]);
    pcm->insert(pcm->end(), resampled, resampled + got);
    return true;
  };
  auto drain = [&]() -> bool {
    for (;;) {
      rc = avcodec_receive_frame(dec.get(), frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return false;
      const bool ok = encode(frame->extended_data, frame->nb_samples);
      av_frame_unref(frame.get());
      if (!ok) return false;
    }
  };
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    bool ok = true;
    if (pkt->stream_index == index) ok = avcodec_send_packet(dec.get(), pkt.get()) >= 0 && drain();
    av_packet_unref(pkt.get());
    if (!ok) {
      *error = path + ": the audio could not be decoded";
      return false;
    }
  }
  if (avcodec_send_packet(dec.get(), nullptr) < 0 || !drain() || !encode(nullptr, 0)) {
    *error = path + ": the audio could not be decoded";
    return false;
  }
  if (pcm->empty()) {
    *error = path + " holds no audio samples";
    return false;
  }
  return true;
}

bool EncodeTalkAudio(const std::vector<int16_t> &pcm, TalkCodec codec, std::vector<uint8_t> *out, std::string *error) {
  out->clear();
  const AVCodecID id = codec == TalkCodec::kG726 ? AV_CODEC_ID_ADPCM_G726 : AV_CODEC_ID_PCM_ALAW;
  const char *name = codec == TalkCodec::kG726 ? "G.726" : "G.711 A-law";
  const AVCodec *encoder = avcodec_find_encoder(id);
  CodecContextPtr enc(encoder != nullptr ? avcodec_alloc_context3(encoder) : nullptr);
  if (!enc) {
    *error = std::string("this build's FFmpeg has no ") + name + " encoder";
    return false;
  }
  enc->sample_rate = static_cast<int>(kTalkSampleRate);
  enc->sample_fmt = AV_SAMPLE_FMT_S16;
  enc->time_base = AVRational{1, static_cast<int>(kTalkSampleRate)};
  av_channel_layout_default(&enc->ch_layout, 1);
  if (codec == TalkCodec::kG726) {
    enc->bit_rate = 16000;  // 2 bits a sample
    enc->bits_per_coded_sample = 2;
  }
  if (avcodec_open2(enc.get(), encoder, nullptr) < 0) {
    *error = std::string("the ") + name + " encoder did not open";
    return false;
  }
  // Whole chunks of samples, the last one filled with silence; the encoder takes
  // its own frame size (G.726: 4096 samples), its output is cut to the chunks.
  const size_t chunks = (pcm.size() + kTalkChunkSamples - 1) / kTalkChunkSamples;
  const size_t samples = chunks * kTalkChunkSamples;
  const size_t frameSize = enc->frame_size > 0 ? static_cast<size_t>(enc->frame_size) : kTalkChunkSamples;
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!frame || !packet) {
    *error = "out of memory";
    return false;
  }
  frame->format = AV_SAMPLE_FMT_S16;
  frame->sample_rate = static_cast<int>(kTalkSampleRate);
  frame->nb_samples = static_cast<int>(frameSize);
  if (av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout) < 0 || av_frame_get_buffer(frame.get(), 0) < 0) {
    *error = "out of memory";
    return false;
  }
  auto receive = [&]() {
    while (avcodec_receive_packet(enc.get(), packet.get()) == 0) {
      out->insert(out->end(), packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  };
  for (size_t at = 0; at < samples; at += frameSize) {
    if (av_frame_make_writable(frame.get()) < 0) {
      *error = "out of memory";
      return false;
    }
    auto *dst = reinterpret_cast<int16_t *>(frame->data[0]);
    for (size_t i = 0; i < frameSize; ++i)
      dst[i] = at + i < pcm.size() ? pcm[at + i] : 0;
    frame->pts = static_cast<int64_t>(at);
    if (avcodec_send_frame(enc.get(), frame.get()) < 0) {
      *error = std::string("the ") + name + " encoder failed";
      return false;
    }
    receive();
  }
  avcodec_send_frame(enc.get(), nullptr);
  receive();
  const size_t want = chunks * TalkChunkBytesOf(codec);
  if (out->size() < want) {
    *error = std::string("the ") + name + " encoder gave too few bytes";
    return false;
  }
  out->resize(want);
  return true;
}

}  // namespace rdz::host::media
