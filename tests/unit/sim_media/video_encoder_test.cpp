// The H.264 source checked with ffprobe and ffmpeg: stream parameters, frame
// counts, key frames with their parameter sets, reconfiguration, and the pattern's
// mean colour that snapshot tests compare against.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <set>

#include "media/encoder.h"
#include "media_test_util.h"

namespace rdz::sim::media {
namespace {

using testing::MediaDirTest;
using testing::ReadBytes;
using testing::WriteBytes;

// NAL unit types of an Annex B access unit, in order.
std::vector<int> NalTypes(const std::vector<uint8_t> &au) {
  // Scans for the three-byte start code 00 00 01. The four-byte form needs no case of its own, as
  // the scan matches at its second zero. H.264 escapes that sequence inside a NAL unit, so a match
  // is a real boundary.
  std::vector<int> types;
  // The bound keeps the header byte at i + 3 inside the buffer, and being an addition it cannot
  // wrap around for a buffer under four bytes.
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      // The type is the low five bits of the header byte: 0x67 & 0x1F is 7, a sequence parameter
      // set, and 0x65 & 0x1F is 5, an IDR slice.
      types.push_back(au[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

bool Has(const std::vector<int> &v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Fixture for tests that encode frames, write them as a raw stream and let the command line tools
// judge the file.
class VideoEncoderTest : public MediaDirTest {
 protected:
  // GTEST_SKIP returns from SetUp and the test body is not run, so on a skip the base class's
  // SetUp is not reached either.
  void SetUp() override {
    if (!Available()) GTEST_SKIP() << "this build has no media libraries";
    if (!testing::ToolsFound()) GTEST_SKIP() << "ffmpeg or ffprobe not found";
    MediaDirTest::SetUp();
  }

  // Takes the encoder by reference, so a second call carries on where the first stopped. The check
  // is an EXPECT because an ASSERT cannot be used in a function that returns a value; a failed
  // Next still adds its entry, which keeps the result at count frames.
  static std::vector<EncodedFrame> Encode(VideoEncoder &enc, int count) {
    std::vector<EncodedFrame> frames;
    for (int i = 0; i < count; ++i) {
      EncodedFrame f;
      EXPECT_TRUE(enc.Next(&f)) << "frame " << i;
      frames.push_back(std::move(f));
    }
    return frames;
  }

  // Annex B frames need no container, so their bytes joined are a file a decoder can open. A tail
  // decodes by itself if from is the index of a key frame, as 25 and 20 are in the tests below.
  std::string Write(const std::string &name, const std::vector<EncodedFrame> &frames, size_t from = 0) {
    std::vector<uint8_t> bytes;
    for (size_t i = from; i < frames.size(); ++i) bytes.insert(bytes.end(), frames[i].data.begin(), frames[i].data.end());
    WriteBytes(Path(name), bytes);
    return Path(name).string();
  }

  // -count_frames makes ffprobe decode the stream to fill nb_read_frames, which arrives as a
  // string such as "50". On bad output the result is an empty object, so the callers' value()
  // lookups fall back to defaults and fail their checks instead of throwing.
  nlohmann::json ProbeStream(const std::string &file) {
    const auto r = Run({testing::kFfprobe, "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_name,width,height,nb_read_frames,r_frame_rate", "-of", "json", file});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("streams") || j["streams"].size() != 1) {
      ADD_FAILURE() << "ffprobe said: " << r.out;
      return nlohmann::json::object();
    }
    return j["streams"][0];
  }

  // The whole file through the decoder: no error may be reported.
  void ExpectDecodes(const std::string &file) {
    // ffmpeg can conceal a damaged picture and still exit with 0, so the exit code alone proves
    // little; at -v error, text on stderr is the sign of a decoding error.
    const auto r = Run({testing::kFfmpeg, "-v", "error", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "") << file;
  }

  // Each frame's size and key flag as the decoder saw them; no decode error.
  std::vector<std::array<int, 3>> ProbeFrames(const std::string &file) {
    const auto r = Run({testing::kFfprobe, "-v", "error", "-show_entries", "frame=width,height,key_frame", "-of",
                        "json", file});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::array<int, 3>> out;
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    // Unreadable output gives an empty list, which the caller's size check turns into a failure.
    if (j.is_discarded()) return out;
    for (const auto &f : j.value("frames", nlohmann::json::array()))
      out.push_back({f.value("width", 0), f.value("height", 0), f.value("key_frame", -1)});
    return out;
  }
};

TEST_F(VideoEncoderTest, FiftyFramesProbeAsH264WithKeyFramesAtTheInterval) {
  // The fields are width, height, frames per second, kbit/s and key frame interval. With an
  // interval of 25, fifty frames hold key frames at 0 and 25.
  auto enc = MakeH264Encoder({640, 360, 25, 512, 25});
  ASSERT_NE(enc, nullptr);
  const auto frames = Encode(*enc, 50);
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto types = NalTypes(frames[i].data);
    EXPECT_EQ(frames[i].index, i);
    EXPECT_EQ(frames[i].key, i % 25 == 0) << "frame " << i;
    if (frames[i].key) {
      // Parameter sets ahead of the IDR slice.
      ASSERT_GE(types.size(), 3u);
      // Types 7 and 8 are the sequence and picture parameter sets, 5 the IDR slice. A decoder
      // joining at this frame needs them, as the tail file below does.
      EXPECT_TRUE(Has(types, 7) && Has(types, 8) && Has(types, 5)) << "frame " << i;
    } else {
      EXPECT_TRUE(Has(types, 1) && !Has(types, 5) && !Has(types, 7)) << "frame " << i;
    }
  }
  const std::string file = Write("all.h264", frames);
  const auto s = ProbeStream(file);
  EXPECT_EQ(s.value("codec_name", ""), "h264");
  EXPECT_EQ(s.value("width", 0), 640);
  EXPECT_EQ(s.value("height", 0), 360);
  EXPECT_EQ(s.value("nb_read_frames", ""), "50");
  EXPECT_EQ(s.value("r_frame_rate", ""), "25/1");
  ExpectDecodes(file);

  // The second key frame starts a stream of its own.
  const std::string tail = Write("tail.h264", frames, 25);
  EXPECT_EQ(ProbeStream(tail).value("nb_read_frames", ""), "25");
  ExpectDecodes(tail);
}

TEST_F(VideoEncoderTest, ReconfigureStartsWithAKeyFrameOfTheNewSize) {
  // An interval of 50 puts the old encoder's next key frame at 50, so the one seen at 20 comes
  // from the reconfiguration.
  auto enc = MakeH264Encoder({640, 360, 25, 512, 50});
  ASSERT_NE(enc, nullptr);
  auto frames = Encode(*enc, 20);
  const VideoParams next{320, 180, 15, 256, 10};
  ASSERT_TRUE(enc->Reconfigure(next));
  EXPECT_EQ(enc->Params().width, 320u);
  EXPECT_EQ(enc->Params().fps, 15u);
  const auto after = Encode(*enc, 20);
  ASSERT_EQ(after.size(), 20u);
  EXPECT_TRUE(after[0].key);
  // Frame numbers run on over the change, while the key interval restarts: after[10] is frame 30,
  // ten after the key frame at 20.
  EXPECT_EQ(after[0].index, 20u);
  EXPECT_TRUE(after[10].key);
  EXPECT_FALSE(after[1].key);
  frames.insert(frames.end(), after.begin(), after.end());

  // The decoder takes the change (ffmpeg's null muxer would only complain of the
  // raw stream's time stamps when the rate changes).
  const std::string file = Write("both.h264", frames);
  const auto seen = ProbeFrames(file);
  ASSERT_EQ(seen.size(), 40u);
  for (size_t i = 0; i < seen.size(); ++i) {
    const bool second = i >= 20;
    EXPECT_EQ(seen[i][0], second ? 320 : 640) << "frame " << i;
    EXPECT_EQ(seen[i][1], second ? 180 : 360) << "frame " << i;
  }
  EXPECT_EQ(seen[20][2], 1);

  // Size and rate are constant within this file, so the stream-level probe and the full decode can
  // be used on it.
  const std::string tail = Write("after.h264", frames, 20);
  const auto s = ProbeStream(tail);
  EXPECT_EQ(s.value("width", 0), 320);
  EXPECT_EQ(s.value("height", 0), 180);
  EXPECT_EQ(s.value("nb_read_frames", ""), "20");
  EXPECT_EQ(s.value("r_frame_rate", ""), "15/1");
  ExpectDecodes(tail);
}

TEST_F(VideoEncoderTest, RefusedParametersMakeNoEncoderAndKeepARunningOne) {
  // Beyond the odd width: a zero height, a picture of 8x8, a width of 5000, rates of 0 and 61, a
  // bit rate of 0 and a key interval of 0.
  const VideoParams bad[] = {
      {641, 360, 25, 512, 25},  // odd width
      {640, 0, 25, 512, 25},    {8, 8, 25, 512, 25},       {5000, 360, 25, 512, 25},
      {640, 360, 0, 512, 25},   {640, 360, 61, 512, 25},   {640, 360, 25, 0, 25},
      {640, 360, 25, 512, 0},
  };
  auto enc = MakeH264Encoder({320, 180, 25, 256, 25});
  ASSERT_NE(enc, nullptr);
  for (const auto &p : bad) {
    SCOPED_TRACE(std::to_string(p.width) + "x" + std::to_string(p.height) + "@" + std::to_string(p.fps) + " " +
                 std::to_string(p.kbps) + "k gop " + std::to_string(p.gop));
    EXPECT_EQ(MakeH264Encoder(p), nullptr);
    EXPECT_FALSE(enc->Reconfigure(p));
    EXPECT_EQ(enc->Params().width, 320u);
  }
  EncodedFrame f;
  ASSERT_TRUE(enc->Next(&f));
  EXPECT_TRUE(f.key);  // still the first frame of the first encoder
  ASSERT_TRUE(enc->Next(&f));
  EXPECT_FALSE(f.key);
  EXPECT_EQ(f.index, 1u);
}

TEST_F(VideoEncoderTest, BitRateFollowsTheTarget) {
  for (uint32_t kbps : {256u, 1024u}) {
    SCOPED_TRACE(kbps);
    auto enc = MakeH264Encoder({640, 360, 25, kbps, 25});
    ASSERT_NE(enc, nullptr);
    size_t bytes = 0;
    for (const auto &f : Encode(*enc, 100)) bytes += f.data.size();
    // For example, 128000 bytes are 1024 kbit, which over 4 s is 256 kbit/s. The target of 256
    // accepts a result between 128 and 384.
    const double kbit = static_cast<double>(bytes) * 8 / 1000 / 4.0;  // 100 frames: 4 s
    EXPECT_GT(kbit, kbps * 0.5);
    EXPECT_LT(kbit, kbps * 1.5);
  }
}

TEST_F(VideoEncoderTest, ALowerQualityLevelSpendsFewerBytesOnTheEasyPattern) {
  // The largest size_t lets the first level pass; after that a level must come out strictly
  // smaller than the one before.
  size_t previous = SIZE_MAX;
  for (uint32_t quality : {1u, 2u, 3u}) {
    SCOPED_TRACE(quality);
    auto enc = MakeH264Encoder({640, 360, 25, 1024, 25, quality});
    ASSERT_NE(enc, nullptr);
    size_t bytes = 0;
    for (const auto &f : Encode(*enc, 50)) bytes += f.data.size();
    EXPECT_LT(bytes, previous);
    previous = bytes;
  }
}

// Decodes one picture to RGB and returns the channel means.
class PatternColourTest : public VideoEncoderTest, public ::testing::WithParamInterface<VideoParams> {};

TEST_P(PatternColourTest, MeanColourIsTheDocumentedOneAndThePatternMoves) {
  const VideoParams p = GetParam();
  auto enc = MakeH264Encoder(p);
  ASSERT_NE(enc, nullptr);
  const std::string file = Write("pattern.h264", Encode(*enc, 11));
  const std::string rgb = Path("pattern.rgb").string();
  const auto r = Run({testing::kFfmpeg, "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "rgb24", rgb});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto pixels = ReadBytes(rgb);
  const size_t pixelCount = static_cast<size_t>(p.width) * p.height;
  const size_t picture = pixelCount * 3;
  // rgb24 has three bytes a pixel and no padding: at 320x180 a picture takes 172800 bytes and the
  // eleven together 1900800.
  ASSERT_EQ(pixels.size(), picture * 11);
  for (size_t frame : {size_t{0}, size_t{10}}) {
    double sum[3] = {0, 0, 0};
    // A picture's length is a multiple of three, so i % 3 is the channel in either picture.
    for (size_t i = 0; i < picture; ++i) sum[i % 3] += pixels[frame * picture + i];
    for (int c = 0; c < 3; ++c) {
      const double mean = sum[c] / static_cast<double>(pixelCount);
      EXPECT_NEAR(mean, kPatternMeanRgb[c], kPatternMeanSlack) << "frame " << frame << " channel " << c;
    }
  }
  // The stripes move: frame 10 differs from frame 0 nearly everywhere.
  double diff = 0;
  for (size_t i = 0; i < picture; ++i)
    diff += std::abs(static_cast<int>(pixels[i]) - static_cast<int>(pixels[10 * picture + i]));
  EXPECT_GT(diff / picture, 20.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PatternColourTest,
                         ::testing::Values(VideoParams{320, 180, 25, 512, 25}, VideoParams{640, 360, 25, 1024, 25},
                                           VideoParams{1280, 720, 25, 2048, 25}),
                         [](const auto &info) {
                           // Test names take letters, digits and underscores and must be unique,
                           // so two entries of the same size would clash here.
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace rdz::sim::media
