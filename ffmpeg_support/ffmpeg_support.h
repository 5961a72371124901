// Owning pointers of libavcodec's codec contexts, frames and packets, and
// FFmpeg's log lines written to stderr as the program's own. Header-only: its
// users link libavcodec and libavutil themselves.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace rdz::ffmpeg_support {

struct CodecContextFree {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// FFmpeg's level for a program's verbosity: 0 errors (and below 0), 1 warnings,
// 2 information, 3 and above debugging.
inline int LogLevelOf(int verbosity) {
  static constexpr int kLevels[] = {AV_LOG_ERROR, AV_LOG_WARNING, AV_LOG_INFO, AV_LOG_DEBUG};
  return kLevels[verbosity < 0 ? 0 : verbosity > 3 ? 3 : verbosity];
}

// Writes one of FFmpeg's log lines to stderr as "PROGRAM: ffmpeg: LINE", its
// line breaks cut; nothing above the level set or for an empty line. For the
// program's own callback (av_log_set_callback takes no context).
inline void WriteLogLine(const char *program, void *avcl, int level, const char *fmt, va_list args) {
  if (level > av_log_get_level()) return;
  char line[1024];
  int print = 1;
  av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &print);
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
    line[--n] = '\0';
  if (n == 0) return;
  std::fprintf(stderr, "%s: ffmpeg: %s\n", program, line);
}

}  // namespace rdz::ffmpeg_support
