// The tone sources and the talk WAV, decoded and probed with ffmpeg and ffprobe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>

#include "media/encoder.h"
#include "media_test_util.h"

namespace rdz::sim::media {
namespace {

using testing::MediaDirTest;
using testing::ReadBytes;
using testing::WriteBytes;

// Checks the tone encoders and the A-law to WAV writer against ffmpeg as an independent decoder.
// EncodeOneSecond collects 50 payloads, the bytes go to a raw file in the test's folder, and
// Decode brings them back as 16-bit samples. Cycles then measures the pitch and Rms the loudness,
// since a lossy codec rules out comparing with an ideal sine sample by sample. The WAV tests check
// the container with ffprobe and by its raw bytes.
std::vector<int16_t> Samples(const std::vector<uint8_t> &bytes, size_t from = 0) {
  std::vector<int16_t> s((bytes.size() - std::min(from, bytes.size())) / 2);
  if (!s.empty()) std::memcpy(s.data(), bytes.data() + from, s.size() * 2);
  return s;
}

// Full cycles of a tone: upward crossings through a band around zero, so that
// coding noise near zero does not count.
int Cycles(const std::vector<int16_t> &s) {
  // A quarter of the peak: a peak of 16384, which matches the RMS of 11585 given below, makes the
  // band run from -4096 to 4096.
  const int band = kToneAmplitude / 4;
  int cycles = 0;
  bool low = false;
  for (int16_t v : s) {
    if (v < -band) low = true;
    // A crossing counts only after a dip below the band, so wobble inside it adds nothing. A rise
    // at the very start, with no dip before it, is not counted either; callers therefore allow a
    // small tolerance.
    if (low && v > band) {
      ++cycles;
      low = false;
    }
  }
  return cycles;
}

double Rms(const std::vector<int16_t> &s) {
  double sum = 0;
  for (int16_t v : s) sum += static_cast<double>(v) * v;
  // The empty check avoids dividing zero by zero.
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// Fifty payloads of 20 ms make the second. The checks inside are EXPECT because gtest's ASSERT
// macros need a function that returns void, so a failed payload does not stop the loop.
std::vector<uint8_t> EncodeOneSecond(AudioEncoder &enc, AudioCodec codec) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 50; ++i) {
    std::vector<uint8_t> p;
    EXPECT_TRUE(enc.Next(&p));
    EXPECT_EQ(p.size(), AudioPayloadBytes(codec)) << "payload " << i;
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

class AudioTest : public MediaDirTest {
 protected:
  void SetUp() override {
    // Each skip returns from SetUp at once, so the folder is made only when the test body is going
    // to run.
    if (!Available()) GTEST_SKIP() << "this build has no media libraries";
    if (!testing::ToolsFound()) GTEST_SKIP() << "ffmpeg or ffprobe not found";
    MediaDirTest::SetUp();
  }

  // Decodes a raw file to 16-bit samples with ffmpeg.
  std::vector<int16_t> Decode(const std::vector<std::string> &input, const std::string &file) {
    // ffmpeg applies options to the next file named, so the input options must come before -i and
    // the output format after it. There is no -y to permit overwriting, so call this once per
    // test: the output name is fixed.
    std::vector<std::string> argv{testing::kFfmpeg, "-v", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    const std::string out = Path("decoded.s16").string();
    for (const std::string &a : {std::string("-i"), file, std::string("-f"), std::string("s16le"),
                                 std::string("-ar"), std::string("8000"), std::string("-ac"), std::string("1"), out})
      argv.push_back(a);
    const auto r = Run(argv);
    EXPECT_EQ(r.code, 0) << r.err;
    // With -v error the tool prints nothing but errors, so even a warning-free exit code of 0 is
    // not enough if text appears here.
    EXPECT_EQ(r.err, "");
    return Samples(ReadBytes(out));
  }
};

struct ToneCase {
  const char *name;
  AudioCodec codec;
  uint32_t toneHz;
  std::vector<std::string> input;  // ffmpeg's options for the raw file
  double minRms, maxRms;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from AudioTest.
class ToneTest : public AudioTest, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(ToneTest, OneSecondDecodesToTheTone) {
  const ToneCase &c = GetParam();
  auto enc = MakeAudioEncoder(c.codec, c.toneHz);
  ASSERT_NE(enc, nullptr);
  const auto bytes = EncodeOneSecond(*enc, c.codec);
  ASSERT_EQ(bytes.size(), AudioPayloadBytes(c.codec) * 50);
  WriteBytes(Path("tone.raw"), bytes);
  const auto pcm = Decode(c.input, Path("tone.raw").string());
  ASSERT_EQ(pcm.size(), 8000u);
  // After the first 100 ms, by which ADPCM has adapted its step size: 0.9 s of tone.
  const std::vector<int16_t> settled(pcm.begin() + 800, pcm.end());
  // The 7200 samples left are 0.9 s, so 440 Hz gives 396 cycles and 1000 Hz gives 900. The
  // tolerance covers cycles cut off at either end.
  const double expected = c.toneHz * 0.9;
  EXPECT_NEAR(Cycles(settled), expected, 1.5);
  const double rms = Rms(settled);
  EXPECT_GT(rms, c.minRms);
  EXPECT_LT(rms, c.maxRms);
}

// A sine of peak A has an RMS of A / sqrt(2), 11585 for the tone.
INSTANTIATE_TEST_SUITE_P(
    Codecs, ToneTest,
    ::testing::Values(ToneCase{"alaw440", AudioCodec::kAlaw, 440, {"-f", "alaw", "-ar", "8000", "-ac", "1"}, 11300, 11900},
                      ToneCase{"alaw1000", AudioCodec::kAlaw, 1000, {"-f", "alaw", "-ar", "8000", "-ac", "1"}, 11300, 11900},
                      ToneCase{"g726_440", AudioCodec::kG726, 440, {"-f", "g726", "-code_size", "2", "-sample_rate", "8000"}, 10000, 13000},
                      ToneCase{"g726_1000", AudioCodec::kG726, 1000, {"-f", "g726", "-code_size", "2", "-sample_rate", "8000"}, 10000, 13000}),
    [](const auto &info) { return std::string(info.param.name); });

// At 8000 samples a second, 4000 Hz is exactly half the rate and already refused, as is 0. The
// last call passes a value outside the known codecs.
TEST(AudioSourceTest, RefusesAToneOutsideTheBand) {
  if (!Available()) GTEST_SKIP() << "this build has no media libraries";
  EXPECT_EQ(MakeAudioEncoder(AudioCodec::kAlaw, 0), nullptr);
  EXPECT_EQ(MakeAudioEncoder(AudioCodec::kAlaw, 4000), nullptr);
  EXPECT_EQ(MakeAudioEncoder(static_cast<AudioCodec>(7), 440), nullptr);
}

TEST_F(AudioTest, WavOfAlawProbesAsPcmAndHoldsTheDecodedTone) {
  auto enc = MakeAudioEncoder(AudioCodec::kAlaw, 440);
  ASSERT_NE(enc, nullptr);
  const auto alaw = EncodeOneSecond(*enc, AudioCodec::kAlaw);
  const std::string wav = Path("talk.wav").string();
  ASSERT_TRUE(WriteAlawAsWav(alaw, wav));

  const auto r = Run({testing::kFfprobe, "-v", "error", "-show_entries",
                      "stream=codec_name,sample_rate,channels,bits_per_sample,duration_ts", "-of", "json", wav});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The false turns parse exceptions off, so bad output gives a discarded value that the next line
  // reports.
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  ASSERT_EQ(j["streams"].size(), 1u) << r.out;
  const auto &s = j["streams"][0];
  EXPECT_EQ(s.value("codec_name", ""), "pcm_s16le");
  EXPECT_EQ(s.value("sample_rate", ""), "8000");
  EXPECT_EQ(s.value("channels", 0), 1);
  EXPECT_EQ(s.value("bits_per_sample", 0), 16);
  EXPECT_EQ(s.value("duration_ts", 0), 8000);

  // The samples are those ffmpeg's own decoder makes of the A-law bytes.
  WriteBytes(Path("talk.al"), alaw);
  const auto reference = Decode({"-f", "alaw", "-ar", "8000", "-ac", "1"}, Path("talk.al").string());
  const auto file = ReadBytes(wav);
  // A 44-byte header, then 8000 samples of two bytes each. The fatal check comes before the
  // samples are read from offset 44.
  ASSERT_EQ(file.size(), 44u + 16000u);
  const auto samples = Samples(file, 44);
  EXPECT_EQ(samples, reference);
  EXPECT_NEAR(Cycles(samples), 440, 1);
}

TEST_F(AudioTest, WavOfNothingIsAnEmptyWavAndABadPathFails) {
  const std::string wav = Path("empty.wav").string();
  ASSERT_TRUE(WriteAlawAsWav({}, wav));
  const auto bytes = ReadBytes(wav);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  // The four bytes of the data chunk's size are ORed, so the result is 0 only if all of them are.
  EXPECT_EQ(bytes[40] | bytes[41] | bytes[42] | bytes[43], 0);
  // The writer must report failure when the folder does not exist, not create it.
  EXPECT_FALSE(WriteAlawAsWav({0xD5, 0xD5}, Path("no-such-dir/x.wav").string()));
}

}  // namespace
}  // namespace rdz::sim::media
