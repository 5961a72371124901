// The talk sink: frames cut out of channel-1 bytes however the reads split them,
// kept while talk is open, counted apart while it is closed, resynchronised after
// bytes that begin no frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "media/encoder.h"
#include "talk/talk_sink.h"

namespace rdz::sim {
namespace {

// Drives TalkSink with hand-built frames and checks what it keeps, what it only counts and how it
// finds its place again after stray bytes. The table cases replay a list of open, close and feed
// steps, cutting the bytes into reads of a chosen size, then compare frames, joined audio and
// counters. Further tests cover Clear, random noise, the request bodies and the WAV output. Time
// is passed in with each feed, so arrival stamps are exact.
std::vector<uint8_t> TalkFrameBytes(const std::vector<uint8_t> &payload, uint32_t ts = 0, uint32_t type = 0) {
  std::vector<uint8_t> f = {'H', 'X', 'A', 'F'};
  // The header is the four marker bytes and three little-endian words, 16 bytes in all; a payload
  // of 160 gives the length bytes A0 00 00 00.
  for (uint32_t v : {static_cast<uint32_t>(payload.size()), ts, type})
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Bytes count up by one and wrap from 0xFF to 0. H is therefore followed by I, never X, so a
// payload made here cannot contain the frame marker.
std::vector<uint8_t> Fill(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// Works on its own copy. A length above the size would pad with zeros, so n must be smaller to cut
// a frame short.
std::vector<uint8_t> Head(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Step {
  enum Kind { kOpen, kClose, kFeed } kind;
  std::vector<uint8_t> bytes = {};  // kFeed
  size_t piece = 0;                 // kFeed: read size, 0 for all at once
  uint32_t nowMs = 0;               // kFeed; kOpen: the parameter
};

// A frame the sink should hold at the end. The defaults match those of TalkFrameBytes, so most
// cases give only payload and arrival time.
struct Kept {
  std::vector<uint8_t> payload;
  uint32_t arrivalMs;
  uint32_t timeStamp = 0;
  uint32_t frameType = 0;
};

// Cases stop at the last value they need; the counters left out are still checked, against zero.
struct SinkCase {
  const char *name;
  std::vector<Step> steps;
  std::vector<Kept> kept;
  uint32_t framesOutside = 0;
  uint32_t badHeaders = 0;
  uint32_t framesNotKept = 0;
  size_t keepBytes = kTalkKeepDefault;
};

const std::vector<uint8_t> kA = Fill(160, 0x10);
const std::vector<uint8_t> kB = Fill(820, 0x80);
// Ends in H, X on purpose: with a real frame behind it the stream reads HXHXAF, so the sink must
// give up the first partial match without losing the marker two bytes later.
const std::vector<uint8_t> kGarbage = {0x99, 0x99, 0x99, 0x99, 0xA0, 0, 0, 0, 0x41, 0x10, 0, 0, 0, 0, 0, 0, 'H', 'X'};
// The length bytes 01 00 10 00 read as 0x00100001, or 1048577, one more than 1 MiB. The sink must
// reject it instead of waiting for that many bytes, or the frames behind it would vanish into its
// payload.
const std::vector<uint8_t> kHugeHeader = {'H', 'X', 'A', 'F', 0x01, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};

class TalkSinkCaseTest : public ::testing::TestWithParam<SinkCase> {};

TEST_P(TalkSinkCaseTest, KeepsAndCountsFrames) {
  const SinkCase &c = GetParam();
  TalkSink sink(c.keepBytes);
  for (const Step &s : c.steps) {
    if (s.kind == Step::kOpen) sink.Open(s.nowMs);
    if (s.kind == Step::kClose) sink.Close();
    if (s.kind != Step::kFeed) continue;
    // A piece of 0 means the whole step in one read. If the step has no bytes either, the loop
    // below does not run, so a step of 0 cannot spin.
    const size_t piece = s.piece ? s.piece : s.bytes.size();
    for (size_t at = 0; at < s.bytes.size(); at += piece)
      sink.Feed(s.bytes.data() + at, std::min(piece, s.bytes.size() - at), s.nowMs);
  }
  const auto frames = sink.Frames();
  const auto stats = sink.Stats();
  ASSERT_EQ(frames.size(), c.kept.size());
  std::vector<uint8_t> audio;
  uint64_t bytes = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].payload, c.kept[i].payload) << "frame " << i;
    EXPECT_EQ(frames[i].arrivalMs, c.kept[i].arrivalMs) << "frame " << i;
    EXPECT_EQ(frames[i].u32TimeStamp, c.kept[i].timeStamp) << "frame " << i;
    EXPECT_EQ(frames[i].u32FrameType, c.kept[i].frameType) << "frame " << i;
    audio.insert(audio.end(), c.kept[i].payload.begin(), c.kept[i].payload.end());
    bytes += c.kept[i].payload.size();
  }
  EXPECT_EQ(sink.Audio(), audio);
  // Frames over the keep limit still count as frames, while those that arrive when talk is closed
  // appear only in framesOutside.
  EXPECT_EQ(stats.frames, c.kept.size() + c.framesNotKept);
  // The expected sum covers kept payloads only, so it can be compared only when no frame was
  // turned away.
  if (c.framesNotKept == 0) {
    EXPECT_EQ(stats.bytes, bytes);
  }
  EXPECT_EQ(stats.framesOutside, c.framesOutside);
  EXPECT_EQ(stats.badHeaders, c.badHeaders);
  EXPECT_EQ(stats.framesNotKept, c.framesNotKept);
}

// A frame of kA is 16 + 160 = 176 bytes, so a cut at 175 misses completion by one byte. With a
// limit of 200, the first 160 bytes fit, a second 160 would make 320 and kB is too large on its
// own: one frame kept, two counted. Three runs of garbage in a row count as one bad header, even
// across reads of 5 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, TalkSinkCaseTest,
    ::testing::Values(
        SinkCase{"OneFrameWhileOpen", {{Step::kOpen, {}, 0, 7}, {Step::kFeed, TalkFrameBytes(kA), 0, 100}}, {{kA, 100}}},
        SinkCase{"ByteByByteStampedWhenComplete",
                 {{Step::kOpen}, {Step::kFeed, TalkFrameBytes(kA), 1, 5}},
                 {{kA, 5}}},
        SinkCase{"TwoFramesInOneRead",
                 {{Step::kOpen}, {Step::kFeed, Join({TalkFrameBytes(kA), TalkFrameBytes(kB)}), 0, 9}},
                 {{kA, 9}, {kB, 9}}},
        SinkCase{"FramesSplitAcrossOddReads",
                 {{Step::kOpen}, {Step::kFeed, Join({TalkFrameBytes(kA), TalkFrameBytes(kB)}), 7, 3}},
                 {{kA, 3}, {kB, 3}}},
        SinkCase{"HeaderFieldsAsSent",
                 {{Step::kOpen}, {Step::kFeed, TalkFrameBytes(kA, 1234, 1), 0, 1}},
                 {{kA, 1, 1234, 1}}},
        SinkCase{"EmptyPayload", {{Step::kOpen}, {Step::kFeed, TalkFrameBytes({}), 0, 2}}, {{{}, 2}}},
        SinkCase{"ClosedCountsApart", {{Step::kFeed, TalkFrameBytes(kA), 0, 1}}, {}, 1},
        SinkCase{"AfterCloseCountsApartAndKeepsTheEarlier",
                 {{Step::kOpen},
                  {Step::kFeed, TalkFrameBytes(kA), 0, 1},
                  {Step::kClose},
                  {Step::kFeed, TalkFrameBytes(kB), 0, 2},
                  {Step::kOpen, {}, 0, 3},
                  {Step::kFeed, TalkFrameBytes(kB), 0, 4}},
                 {{kA, 1}, {kB, 4}},
                 1},
        SinkCase{"HalfAFrameIsNotAFrame",
                 {{Step::kOpen}, {Step::kFeed, Head(TalkFrameBytes(kA), 175)}},
                 {}},
        SinkCase{"GarbageThenFrame",
                 {{Step::kOpen}, {Step::kFeed, Join({kGarbage, TalkFrameBytes(kA)}), 0, 6}},
                 {{kA, 6}},
                 0,
                 1},
        SinkCase{"GarbageInSmallReadsCountsOnce",
                 {{Step::kOpen}, {Step::kFeed, Join({kGarbage, kGarbage, kGarbage, TalkFrameBytes(kA)}), 5, 6}},
                 {{kA, 6}},
                 0,
                 1},
        SinkCase{"OverlongLengthIsABadHeader",
                 {{Step::kOpen}, {Step::kFeed, Join({kHugeHeader, TalkFrameBytes(kA), TalkFrameBytes(kB)}), 0, 8}},
                 {{kA, 8}, {kB, 8}},
                 0,
                 1},
        SinkCase{"OverTheKeepLimitCountedNotKept",
                 {{Step::kOpen}, {Step::kFeed, Join({TalkFrameBytes(kA), TalkFrameBytes(kA), TalkFrameBytes(kB)}), 0, 1}},
                 {{kA, 1}},
                 0,
                 0,
                 2,
                 200}),
    [](const auto &info) { return std::string(info.param.name); });

// A second Open without a Close counts again and its parameter replaces the first. Clear sets the
// counters back to zero but leaves talk open with that parameter.
TEST(TalkSinkTest, OpenAndCloseAreCountedAndClearKeepsTheOpenState) {
  TalkSink sink;
  sink.Open(5);
  sink.Open(6);
  auto s = sink.Stats();
  EXPECT_TRUE(s.open);
  EXPECT_EQ(s.param, 6u);
  EXPECT_EQ(s.opens, 2u);
  const auto f = TalkFrameBytes(kA);
  sink.Feed(f.data(), f.size() - 10, 1);  // a partial frame, dropped by Clear
  sink.Clear();
  sink.Feed(f.data(), f.size(), 2);
  s = sink.Stats();
  EXPECT_TRUE(s.open);
  EXPECT_EQ(s.param, 6u);
  EXPECT_EQ(s.opens, 0u);
  EXPECT_EQ(s.frames, 1u);
  // This is what proves the partial frame is gone. Had its 166 bytes stayed, the first 10 of the
  // next feed would have completed it, still giving one frame, and the remaining 166 would have
  // started with no marker.
  EXPECT_EQ(s.badHeaders, 0u);
  sink.Close();
  EXPECT_FALSE(sink.Stats().open);
  EXPECT_EQ(sink.Stats().closes, 1u);
}

TEST(TalkSinkTest, RandomBytesNeverCrashAndAFrameAfterThemIsFound) {
  // A fixed seed gives the same noise and the same read sizes on every run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  TalkSink sink;
  sink.Open(1);
  std::vector<uint8_t> noise(20000);
  for (auto &b : noise) b = static_cast<uint8_t>(rng());
  for (size_t at = 0; at < noise.size();) {
    // Reads are 1 to 700 bytes long, with the last cut to what remains.
    const size_t n = std::min<size_t>(1 + rng() % 700, noise.size() - at);
    sink.Feed(noise.data() + at, n, 1);
    at += n;
  }
  // Whatever the noise left pending, a run of frames resynchronises the sink.
  const auto f = TalkFrameBytes(kA);
  for (int i = 0; i < 3; ++i) sink.Feed(f.data(), f.size(), 2);
  const auto frames = sink.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().payload, kA);
  // The noise was fed at time 1, so a stamp of 2 shows that the frame came from the run after it.
  EXPECT_EQ(frames.back().arrivalMs, 2u);
}

// The body is two little-endian words, exactly 8 bytes; 7, 9 and 0 bytes are all refused.
TEST(TalkRequestTest, BodiesOfStartAndStop) {
  EXPECT_EQ(BuildTalkRequest({1, 0x01020304}), (std::vector<uint8_t>{1, 0, 0, 0, 4, 3, 2, 1}));
  EXPECT_EQ(BuildTalkRequest({1, 0}), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  TalkRequest r;
  ASSERT_TRUE(ParseTalkRequest({1, 0, 0, 0, 9, 0, 0, 0}, &r));
  EXPECT_EQ(r.u32Field0, 1u);
  EXPECT_EQ(r.u32Param, 9u);
  EXPECT_FALSE(ParseTalkRequest({1, 0, 0, 0, 9, 0, 0}, &r));
  EXPECT_FALSE(ParseTalkRequest({1, 0, 0, 0, 9, 0, 0, 0, 0}, &r));
  EXPECT_FALSE(ParseTalkRequest({}, &r));
}

TEST(TalkSinkTest, WavHoldsTheAudioOfOpenTalkOnly) {
  if (!media::Available()) GTEST_SKIP() << "this build has no media libraries";
  auto enc = media::MakeAudioEncoder(media::AudioCodec::kAlaw, 440);
  ASSERT_NE(enc, nullptr);
  TalkSink sink;
  std::vector<uint8_t> p;
  ASSERT_TRUE(enc->Next(&p));
  auto f = TalkFrameBytes(p);
  sink.Feed(f.data(), f.size(), 0);  // before the open: not in the WAV
  sink.Open(1);
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(enc->Next(&p));
    f = TalkFrameBytes(p);
    // At 8000 samples a second, 160 A-law bytes last 20 ms, hence the step between arrival times.
    sink.Feed(f.data(), f.size(), static_cast<uint32_t>(i * 20));
  }
  const auto path = std::filesystem::temp_directory_path() / ("rdz-talk-" + std::to_string(std::random_device{}()) + ".wav");
  ASSERT_TRUE(sink.WriteWav(path.string()));
  // Each A-law byte becomes a 16-bit sample: 44 + 25 * 160 * 2 = 8044. The frame fed before Open
  // would add another 320.
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 25u * 160u * 2u);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace rdz::sim
