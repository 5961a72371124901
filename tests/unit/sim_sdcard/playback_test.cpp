// Playback of one recording: order, pace, start position, seek, pause, stop, the end
// marker, audio bundles and the faults.
#include <gtest/gtest.h>

#include <fstream>

#include "sdcard/sdcard_playback.h"
#include "sdcard_test_util.h"
#include "proto/device_wire.h"

namespace rdz::sim {
namespace {

using test::DrainPlayback;

// Keeps two views of the same file: file_ has the entries from the scan, fileFrames_ the frames
// with their bytes. The same index means the same frame in both, which the size check guards.
class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SdCardOptions o;
    o.folder = test::SampleFolder();
    std::string error;
    ASSERT_EQ(card_.Open(o, &error), 0) << error;
    rec_ = *card_.Find(2);  // 5 s
    ASSERT_EQ(ScanFrames(rec_.path, &file_, &error), 0);
    fileFrames_ = SplitAvStream(test::ReadFile(rec_.path));
    ASSERT_EQ(fileFrames_.size(), file_.size());
  }
  // Index in the file of the first frame with this stamp and flag.
  size_t IndexOf(uint32_t flag, uint32_t stamp) const {
    // The flag is needed because a picture and an audio frame can share a stamp. Without a match
    // the result is file_.size(), which must not be used as an index.
    for (size_t i = 0; i < file_.size(); ++i) {
      if (file_[i].flag == flag && file_[i].timeStamp == stamp) return i;
    }
    return file_.size();
  }
  SdCard card_;
  Recording rec_;
  std::vector<FrameEntry> file_;
  std::vector<WireFrame> fileFrames_;
};

TEST_F(PlaybackTest, WholeRecordingAsStoredThenEndMarker) {
  PlaybackReader reader;
  ASSERT_EQ(reader.Open(rec_, 0, {}), 0);
  const auto d = DrainPlayback(reader, 1000);
  EXPECT_EQ(d.last, SendStep::kDone);
  ASSERT_EQ(d.frames.size(), fileFrames_.size() + 1);
  for (size_t i = 0; i < fileFrames_.size(); ++i) {
    ASSERT_EQ(d.frames[i].bytes, fileFrames_[i].bytes) << "frame " << i;
    // Real time: each frame is due its stamp after the first.
    EXPECT_EQ(d.frames[i].dueMs, 1000 + file_[i].timeStamp) << "frame " << i;
  }
  const WireFrame &end = d.frames.back();
  EXPECT_EQ(end.bytes.size(), wire::kAvHeaderSize);
  EXPECT_EQ(wire::LoadU32(end.bytes.data()), wire::kFlagEndOfStream);
  EXPECT_EQ(wire::LoadU32(end.bytes.data() + 4), 0u);
  // The marker repeats the stamp of the last frame, and its length field is 0.
  EXPECT_EQ(end.timeStamp, file_.back().timeStamp);
  WireFrame f;
  uint32_t wait = 0;
  // Once done, the reader stays done; a much later call brings no second end marker.
  EXPECT_EQ(reader.Next(d.endMs + 100000, &f, &wait), SendStep::kDone);
}

TEST_F(PlaybackTest, NothingIsSentBeforeItIsDue) {
  PlaybackReader reader;
  ASSERT_EQ(reader.Open(rec_, 0, {}), 0);
  WireFrame f;
  uint32_t wait = 0;
  // V0 and A0 at once, then A20 after 20 ms.
  ASSERT_EQ(reader.Next(500, &f, &wait), SendStep::kSend);
  ASSERT_EQ(reader.Next(500, &f, &wait), SendStep::kSend);
  // The first frame went out at 500, so A20 is due at 520; at 505 that leaves 15 ms. A wait does
  // not use up the frame: the call at 520 delivers it.
  ASSERT_EQ(reader.Next(505, &f, &wait), SendStep::kWait);
  EXPECT_EQ(wait, 15u);
  ASSERT_EQ(reader.Next(520, &f, &wait), SendStep::kSend);
  EXPECT_EQ(f.timeStamp, 20u);
}

TEST_F(PlaybackTest, SpeedScalesThePace) {
  struct Case {
    uint32_t speed;
    uint64_t lastDue;  // of the last frame, from a start at 0
  };
  const uint32_t lastStamp = file_.back().timeStamp;
  // The due time is stamp * 100 / speed: a stamp of 4980 is due at 2490 with 200 and at 1245 with
  // 400. Speed 0 turns pacing off, so even the last frame is due at the start.
  const Case cases[] = {{100, lastStamp}, {200, lastStamp / 2}, {400, lastStamp / 4}, {0, 0}};
  for (const auto &c : cases) {
    PlaybackReader reader;
    PlaybackOptions o;
    o.speedPercent = c.speed;
    ASSERT_EQ(reader.Open(rec_, 0, o), 0);
    const auto d = DrainPlayback(reader, 0);
    ASSERT_EQ(d.frames.size(), file_.size() + 1);
    EXPECT_EQ(d.frames[file_.size() - 1].dueMs, c.lastDue) << c.speed;
  }
}

TEST_F(PlaybackTest, StartsAtTheKeyFrameAtOrBeforeTheOffset) {
  struct Case {
    uint32_t offset;
    uint32_t firstStamp;
  };
  // The key frames are a second apart: 999 goes back to 0 and 2100 to 2000. An offset past the 5 s
  // clip takes the last key frame, 4000.
  for (const Case c : {Case{0, 0}, Case{999, 0}, Case{1000, 1000}, Case{2100, 2000}, Case{60000, 4000}}) {
    PlaybackReader reader;
    ASSERT_EQ(reader.Open(rec_, c.offset, {}), 0);
    const auto d = DrainPlayback(reader, 0);
    const size_t from = IndexOf(wire::kFlagVideo, c.firstStamp);
    ASSERT_LT(from, file_.size());
    // The frames from the key frame to the end of the file, plus the end marker.
    ASSERT_EQ(d.frames.size(), file_.size() - from + 1) << c.offset;
    EXPECT_EQ(d.frames[0].frameType, wire::kFrameTypeKey);
    EXPECT_EQ(d.frames[0].timeStamp, c.firstStamp);
    EXPECT_EQ(d.frames[0].bytes, fileFrames_[from].bytes);
    EXPECT_EQ(d.frames[0].dueMs, 0u);  // the clock starts at the first frame
  }
}

TEST_F(PlaybackTest, SeekSendsTheMarkerThenFramesFromTheNewPosition) {
  PlaybackReader reader;
  ASSERT_EQ(reader.Open(rec_, 0, {}), 0);
  auto d = DrainPlayback(reader, 0, 10);
  ASSERT_EQ(d.frames.size(), 10u);
  reader.Seek(3500);
  // Moved on by 7 ms so that a clock left from before the seek would show in the due time.
  const uint64_t seekAt = d.endMs + 7;
  d = DrainPlayback(reader, seekAt);
  ASSERT_GE(d.frames.size(), 3u);
  EXPECT_EQ(d.frames[0].flag, wire::kFlagSeekPos);
  EXPECT_EQ(d.frames[0].bytes.size(), wire::kAvHeaderSize);
  // The marker carries the position asked for, 3500, while the frames begin at the key frame
  // before it, 3000.
  EXPECT_EQ(d.frames[0].timeStamp, 3500u);
  const size_t from = IndexOf(wire::kFlagVideo, 3000);
  ASSERT_EQ(d.frames.size(), 1 + (file_.size() - from) + 1);
  EXPECT_EQ(d.frames[1].bytes, fileFrames_[from].bytes);
  EXPECT_EQ(d.frames[1].dueMs, seekAt);  // re-anchored at the seek
  EXPECT_EQ(d.frames.back().flag, wire::kFlagEndOfStream);

  // A seek after the end plays again; one past the end lands on the last key frame.
  reader.Seek(100000);
  d = DrainPlayback(reader, d.endMs);
  ASSERT_GE(d.frames.size(), 2u);
  // The marker's position is limited to the recording's length, 5000, and is not the 100000 asked
  // for.
  EXPECT_EQ(d.frames[0].timeStamp, rec_.durationMs);
  EXPECT_EQ(d.frames[1].timeStamp, 4000u);
  EXPECT_EQ(d.frames.back().flag, wire::kFlagEndOfStream);
}

TEST_F(PlaybackTest, PauseHoldsAndResumeReanchors) {
  PlaybackReader reader;
  ASSERT_EQ(reader.Open(rec_, 0, {}), 0);
  auto d = DrainPlayback(reader, 0, 4);  // V0 A0 A20 V40
  ASSERT_EQ(d.frames.back().timeStamp, 40u);
  EXPECT_TRUE(reader.TogglePause());
  WireFrame f;
  uint32_t wait = 0;
  EXPECT_EQ(reader.Next(1000000, &f, &wait), SendStep::kPaused);
  EXPECT_FALSE(reader.TogglePause());
  // The next frame (A40) goes out at the resume, the one after 20 ms later.
  ASSERT_EQ(reader.Next(5000, &f, &wait), SendStep::kSend);
  EXPECT_EQ(f.timeStamp, 40u);
  EXPECT_EQ(f.dueMs, 5000u);
  ASSERT_EQ(reader.Next(5000, &f, &wait), SendStep::kWait);
  EXPECT_EQ(wait, 20u);

  // Stop: nothing more, not even the end marker.
  reader.Stop();
  EXPECT_EQ(reader.Next(6000, &f, &wait), SendStep::kDone);
  // A seek revives a reader that ran to its end, but not one that was stopped.
  reader.Seek(0);
  EXPECT_EQ(reader.Next(6000, &f, &wait), SendStep::kDone);
}

TEST(PlaybackBundles, FiveAudioFramesGoAsOneBundle) {
  struct Case {
    media::AudioCodec codec;
    uint32_t frameBytes;
  };
  // The frame size fixes the bundle: five frames of 160 bytes give a body of 800, five of 40 give
  // 200.
  for (const Case c : {Case{media::AudioCodec::kAlaw, 160}, Case{media::AudioCodec::kG726, 40}}) {
    test::TempFolder dir;
    SampleOptions so;
    so.useEncoders = false;
    so.audio = c.codec;
    so.clips = 1;
    std::string error;
    ASSERT_EQ(MakeSampleFolder(dir.Path(), so, &error), 0) << error;
    SdCard card;
    SdCardOptions o;
    o.folder = dir.Path();
    ASSERT_EQ(card.Open(o, &error), 0) << error;
    const Recording rec = card.Recordings().at(0);
    const auto stored = SplitAvStream(test::ReadFile(rec.path));

    PlaybackReader reader;
    PlaybackOptions po;
    po.audioBundles = true;
    ASSERT_EQ(reader.Open(rec, 0, po), 0);
    const auto d = DrainPlayback(reader, 0);

    // The bundles, split as the client splits them, give back the stored audio in
    // order; the pictures come as stored, in order.
    std::vector<std::vector<uint8_t>> audio, video, wantAudio, wantVideo;
    for (const auto &f : stored)
      (f.flag == wire::kFlagAudio ? wantAudio : wantVideo).push_back(f.bytes);
    for (const auto &f : d.frames) {
      if (f.flag == wire::kFlagVideo) video.push_back(f.bytes);
      // With bundles on, audio must come in fives alone, so the clip's number of audio frames has
      // to divide by five.
      if (f.flag == wire::kFlagAudio) ADD_FAILURE() << "single audio frame at " << f.timeStamp;
      if (f.flag != wire::kFlagAudioBundle) continue;
      ASSERT_EQ(f.bytes.size(), wire::kAvHeaderSize + 5 * c.frameBytes);
      EXPECT_EQ(wire::LoadU32(f.bytes.data() + 4), 5 * c.frameBytes);
      // The bundle carries the stamp of its first frame; five frames of 20 ms put the bundles at
      // 0, 100, 200 and so on.
      EXPECT_EQ(f.timeStamp % 100, 0u);
      for (uint32_t k = 0; k < 5; ++k) {
        // Rebuilds a stored header with flag, length, stamp and frame type at 0, 4, 8 and 12. From
        // the bundle stamped 100 the five frames get 100, 120, 140, 160 and 180.
        std::vector<uint8_t> one(wire::kAvHeaderSize);
        wire::StoreU32(one.data(), wire::kFlagAudio);
        wire::StoreU32(one.data() + 4, c.frameBytes);
        wire::StoreU32(one.data() + 8, f.timeStamp + 20 * k);
        wire::StoreU32(one.data() + 12, f.frameType);
        // The bodies lie back to back without headers of their own, so frame k begins k *
        // frameBytes after the bundle's header.
        const auto *slice = f.bytes.data() + wire::kAvHeaderSize + k * c.frameBytes;
        one.insert(one.end(), slice, slice + c.frameBytes);
        audio.push_back(one);
      }
    }
    EXPECT_EQ(video, wantVideo);
    EXPECT_EQ(audio, wantAudio);
    EXPECT_EQ(d.frames.back().flag, wire::kFlagEndOfStream);
  }
}

TEST_F(PlaybackTest, FaultsStopTheStreamMidway) {
  struct Case {
    uint32_t closeAfter;
    uint32_t silenceAfter;
    SendStep step;
  };
  for (const Case c : {Case{5, 0, SendStep::kClose}, Case{0, 7, SendStep::kSilent}}) {
    PlaybackReader reader;
    PlaybackOptions o;
    o.closeAfterFrames = c.closeAfter;
    o.silenceAfterFrames = c.silenceAfter;
    ASSERT_EQ(reader.Open(rec_, 0, o), 0);
    const auto d = DrainPlayback(reader, 0);
    // One of the two is 0, meaning that fault is off, so the sum is the number of frames expected:
    // 5 or 7.
    EXPECT_EQ(d.frames.size(), c.closeAfter + c.silenceAfter);
    EXPECT_EQ(d.last, c.step);
    WireFrame f;
    uint32_t wait = 0;
    EXPECT_EQ(reader.Next(d.endMs + 60000, &f, &wait), c.step);  // it stays that way
  }
}

TEST(PlaybackOpen, RefusesWhatCannotBePlayed) {
  test::TempFolder dir;
  std::string error;
  // One reader takes the three refusals in turn: a listed entry, a path with no file, and a file
  // with no frames.
  PlaybackReader reader;
  Recording listed;
  listed.id = 9;
  listed.kind = kRecordingKindListed;
  EXPECT_EQ(reader.Open(listed, 0, {}, &error), -1);
  Recording missing;
  missing.path = dir.Path() + "/none.av";
  EXPECT_EQ(reader.Open(missing, 0, {}, &error), -1);
  Recording empty;
  empty.path = dir.Path() + "/empty.av";
  { std::ofstream(empty.path, std::ios::binary); }
  // The file exists this time, so the refusal must come from its having no frames, as the error
  // text confirms.
  EXPECT_EQ(reader.Open(empty, 0, {}, &error), -1);
  EXPECT_NE(error.find("no frames"), std::string::npos);
}

}  // namespace
}  // namespace rdz::sim
