// FFmpeg's log lines as a program's own, the verbosity levels, and the owning
// pointers.
#include "ffmpeg_support/ffmpeg_support.h"

#include <gtest/gtest.h>

#include <string>

namespace rdz::ffmpeg_support {
namespace {

std::string Written(const char *program, int level, const char *fmt, ...) {
  testing::internal::CaptureStderr();
  va_list args;
  va_start(args, fmt);
  WriteLogLine(program, nullptr, level, fmt, args);
  va_end(args);
  return testing::internal::GetCapturedStderr();
}

TEST(FfmpegSupport, VerbosityMapsToFfmpegLevels) {
  const struct {
    int verbosity;
    int level;
  } cases[] = {{-7, AV_LOG_ERROR}, {-1, AV_LOG_ERROR}, {0, AV_LOG_ERROR}, {1, AV_LOG_WARNING},
               {2, AV_LOG_INFO},   {3, AV_LOG_DEBUG},  {4, AV_LOG_DEBUG}, {1000, AV_LOG_DEBUG}};
  for (const auto &c : cases)
    EXPECT_EQ(LogLevelOf(c.verbosity), c.level) << c.verbosity;
}

TEST(FfmpegSupport, LogLinesCarryTheProgramsNameWithoutLineBreaks) {
  const int saved = av_log_get_level();
  av_log_set_level(AV_LOG_WARNING);
  EXPECT_EQ(Written("prog", AV_LOG_ERROR, "bad %s %d\n", "frame", 7), "prog: ffmpeg: bad frame 7\n");
  EXPECT_EQ(Written("other", AV_LOG_WARNING, "two breaks\r\n\n"), "other: ffmpeg: two breaks\n");
  EXPECT_EQ(Written("prog", AV_LOG_WARNING, "no break"), "prog: ffmpeg: no break\n");
  // Above the level set, and lines with nothing but breaks, are not written.
  EXPECT_EQ(Written("prog", AV_LOG_INFO, "chatter\n"), "");
  EXPECT_EQ(Written("prog", AV_LOG_ERROR, "\n"), "");
  EXPECT_EQ(Written("prog", AV_LOG_ERROR, ""), "");
  av_log_set_level(AV_LOG_DEBUG);
  EXPECT_EQ(Written("prog", AV_LOG_INFO, "chatter\n"), "prog: ffmpeg: chatter\n");
  av_log_set_level(saved);
}

// The sanitizer build's leak check fails this when a deleter leaves its object.
TEST(FfmpegSupport, PointersFreeWhatTheyOwn) {
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  ASSERT_NE(frame, nullptr);
  ASSERT_NE(packet, nullptr);
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_PCM_ALAW);
  ASSERT_NE(codec, nullptr);
  CodecContextPtr context(avcodec_alloc_context3(codec));
  ASSERT_NE(context, nullptr);
  frame.reset();
  packet.reset();
  context.reset();
  // Null pointers are fine to free.
  FrameFree{}(nullptr);
  PacketFree{}(nullptr);
  CodecContextFree{}(nullptr);
}

}  // namespace
}  // namespace rdz::ffmpeg_support
