// The live subcommand's view of stream callback data.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "live_stats.h"

namespace rdz::host {
namespace {

// Feeds hand-built callback data to LiveStats and checks its counters, picture size and frame
// rate. Frame writes four little-endian words and then filler, taking the length field and the
// real body size separately so that a test can make them disagree. Type 1 passes a stream header
// to Add and type 0 a media frame. Data that fails the length checks must raise only the malformed
// count.
std::vector<uint8_t> Frame(uint32_t flag, uint32_t lengthField, uint32_t stamp, uint32_t frameType,
                           size_t bodyBytes) {
  std::vector<uint8_t> f(16 + bodyBytes, 0xAB);
  const uint32_t words[4] = {flag, lengthField, stamp, frameType};
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b) f[static_cast<size_t>(i) * 4 + static_cast<size_t>(b)] = static_cast<uint8_t>(words[i] >> (8 * b));
  return f;
}

TEST(LiveStats, CountsVideoKeyAndAudioFramesAndTheCameraRate) {
  LiveStats st;
  // Little-endian sizes: 00 05 is 0x0500, or 1280, and D0 02 is 0x02D0, or 720.
  const uint8_t header[16] = {'H', 'X', 'V', 'S', 0x00, 0x05, 0, 0, 0xD0, 0x02, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(st.Add(1, header, 16));
  EXPECT_EQ(st.header().width, 1280u);
  EXPECT_EQ(st.header().height, 720u);
  for (uint32_t i = 0; i < 26; ++i) {
    // Frames 0 and 25 are the key frames.
    auto v = Frame(kFlagVideo, 100, 1000 + i * 40, i % 25 == 0 ? 1 : 0, 100);
    ASSERT_TRUE(st.Add(0, v.data(), static_cast<uint32_t>(v.size())));
  }
  // Audio as delivered: the length field counts the 4-byte sub-header.
  auto a = Frame(kFlagAudio, 164, 1000, 0, 164);
  ASSERT_TRUE(st.Add(0, a.data(), static_cast<uint32_t>(a.size())));
  EXPECT_EQ(st.videoFrames(), 26u);
  EXPECT_EQ(st.keyFrames(), 2u);
  EXPECT_EQ(st.videoBytes(), 2600u);
  EXPECT_EQ(st.audioFrames(), 1u);
  EXPECT_EQ(st.audioBytes(), 160u);
  // Stamps run from 1000 to 2000, so 26 frames span 25 intervals in 1000 ms; dividing the frame
  // count by the span would give 26.
  EXPECT_DOUBLE_EQ(st.CameraFrameRate(), 25.0);
}

TEST(LiveStats, RefusesDataThatDoesNotMatchItsLengths) {
  struct Case {
    const char *name;
    int32_t type;
    std::vector<uint8_t> data;
  };
  // Both 15-byte inputs are one short of their 16-byte header. The audio case's length matches its
  // data but cannot hold the 4-byte sub-header.
  const Case cases[] = {
      {"short stream header", 1, std::vector<uint8_t>(15)},
      {"short frame", 0, std::vector<uint8_t>(15)},
      {"video length beyond the data", 0, Frame(kFlagVideo, 101, 0, 1, 100)},
      {"audio without sub-header", 0, Frame(kFlagAudio, 3, 0, 0, 3)},
  };
  for (const auto &c : cases) {
    LiveStats st;
    EXPECT_FALSE(st.Add(c.type, c.data.data(), static_cast<uint32_t>(c.data.size()))) << c.name;
    EXPECT_EQ(st.malformed(), 1u) << c.name;
    EXPECT_EQ(st.videoFrames() + st.audioFrames(), 0u) << c.name;
  }
  LiveStats st;
  EXPECT_FALSE(st.Add(0, nullptr, 100));
  // With no frames there is no time span, and the rate must be 0.
  EXPECT_EQ(st.CameraFrameRate(), 0.0);
}

}  // namespace
}  // namespace rdz::host
