// Download of one recording: the records, their pace, pause, stop and the faults.
#include <gtest/gtest.h>

#include "sdcard/sdcard_download.h"
#include "sdcard_test_util.h"
#include "proto/device_wire.h"

namespace rdz::sim {
namespace {

using test::DrainDownload;
using test::JoinData;

// The tests download recording 3 of the sample folder; its bytes read straight from disk are the
// expected result.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SdCardOptions o;
    o.folder = test::SampleFolder();
    std::string error;
    ASSERT_EQ(card_.Open(o, &error), 0) << error;
    rec_ = *card_.Find(3);
    bytes_ = test::ReadFile(rec_.path);
    ASSERT_EQ(bytes_.size(), rec_.size);
  }
  SdCard card_;
  Recording rec_;
  std::vector<uint8_t> bytes_;
};

TEST_F(DownloadTest, StartDataEndJoinToTheFile) {
  for (const uint32_t chunk : {32768u, 1000u, 1u << 22, 0u}) {
    DownloadReader reader;
    DownloadOptions o;
    o.chunkBytes = chunk;
    ASSERT_EQ(reader.Open(rec_, o), 0);
    const auto d = DrainDownload(reader, 0);
    EXPECT_EQ(d.last, SendStep::kDone);
    ASSERT_GE(d.records.size(), 3u);

    // Every record framed with the download flag and its body length.
    std::vector<uint8_t> stream;
    for (const auto &r : d.records)
      stream.insert(stream.end(), r.bytes.begin(), r.bytes.end());
    // Splitting relies on the framing in the record headers, so a wrong length in one record would
    // upset the count here.
    const auto split = SplitDownloadStream(stream);
    ASSERT_EQ(split.size(), d.records.size()) << chunk;

    const WireRecord &start = d.records.front();
    EXPECT_EQ(start.kind, wire::kDownloadKindStart);
    EXPECT_EQ(wire::LoadU32(start.bytes.data() + 8), wire::kDownloadKindStart);
    // Empty: the client delivers its body with the data, so the bodies joined are the file.
    EXPECT_EQ(start.bytes.size(), wire::kDownloadHeaderSize);

    const WireRecord &end = d.records.back();
    EXPECT_EQ(end.kind, kDownloadKindEnd);
    EXPECT_EQ(end.bytes.size(), wire::kDownloadHeaderSize);

    // A chunk of 0 is served as one byte per record, and one too large is cut to what fits the
    // frame buffer beside the 12 bytes ahead of the body.
    const uint32_t piece = chunk == 0 ? 1 : std::min<uint32_t>(chunk, wire::kFrameBufferSize - 12);
    for (size_t i = 1; i + 1 < d.records.size(); ++i) {
      EXPECT_EQ(d.records[i].kind, wire::kDownloadKindData);
      // The last data record holds what is left over and may be shorter, so its size is not
      // checked.
      if (i + 2 < d.records.size()) {
        EXPECT_EQ(d.records[i].bytes.size(), 12 + piece);
      }
    }
    EXPECT_EQ(JoinData(d.records), bytes_) << chunk;
    EXPECT_EQ(reader.BytesSent(), bytes_.size());
  }
}

TEST_F(DownloadTest, PaceSpreadsRecordsOverTime) {
  DownloadReader reader;
  DownloadOptions o;
  o.chunkBytes = 16384;
  o.bytesPerSecond = 32768;
  ASSERT_EQ(reader.Open(rec_, o), 0);
  const auto d = DrainDownload(reader, 1000);
  ASSERT_GE(d.records.size(), 4u);
  uint64_t before = 0;
  for (const auto &r : d.records) {
    // A record is due once the body bytes before it have had their time; headers do not count. The
    // start record and the first data record are due at 1000, the second data record at 1000 +
    // 16384 * 1000 / 32768 = 1500.
    EXPECT_EQ(r.dueMs, 1000 + before * 1000 / 32768);
    before += r.bytes.size() - wire::kDownloadHeaderSize;
  }
  EXPECT_EQ(JoinData(d.records), bytes_);
}

TEST_F(DownloadTest, PauseHoldsResumeGoesOnStopEnds) {
  DownloadReader reader;
  DownloadOptions o;
  o.chunkBytes = 4096;
  // Chunk and rate are equal, so data records go out one second apart.
  o.bytesPerSecond = 4096;
  ASSERT_EQ(reader.Open(rec_, o), 0);
  auto first = DrainDownload(reader, 0, 3);  // start + two data records
  // TogglePause returns the new state: true for paused, false for running.
  EXPECT_TRUE(reader.TogglePause());
  WireRecord r;
  uint32_t wait = 0;
  // Ten minutes on, the next record is long overdue, yet the pause holds it back.
  EXPECT_EQ(reader.Next(first.endMs + 600000, &r, &wait), SendStep::kPaused);
  EXPECT_FALSE(reader.TogglePause());
  // Re-anchored at the resume: the next record goes at once, the one after a second later.
  const uint64_t resumeAt = first.endMs + 600000;
  ASSERT_EQ(reader.Next(resumeAt, &r, &wait), SendStep::kSend);
  first.records.push_back(r);
  ASSERT_EQ(reader.Next(resumeAt, &r, &wait), SendStep::kWait);
  EXPECT_EQ(wait, 1000u);
  auto rest = DrainDownload(reader, resumeAt);
  first.records.insert(first.records.end(), rest.records.begin(), rest.records.end());
  // Joined over the pause, the records must neither lose nor repeat a byte.
  EXPECT_EQ(JoinData(first.records), bytes_);
  EXPECT_EQ(first.records.back().kind, kDownloadKindEnd);

  DownloadReader stopped;
  ASSERT_EQ(stopped.Open(rec_, o), 0);
  const auto part = DrainDownload(stopped, 0, 2);
  stopped.Stop();
  // The late time rules out pacing as the reason that nothing is sent.
  EXPECT_EQ(stopped.Next(part.endMs + 1000000, &r, &wait), SendStep::kDone);
  EXPECT_EQ(stopped.RecordsSent(), 2u);  // no end record after a stop
}

TEST_F(DownloadTest, Faults) {
  struct Case {
    const char *name;
    DownloadOptions options;
    size_t records;
    SendStep last;
  };
  DownloadOptions bad, close, silence, stall;
  bad.badMarkerAtRecord = 3;
  close.closeAfterRecords = 2;
  silence.silenceAfterRecords = 4;
  stall.stallInRecord = 3;
  for (auto *o : {&bad, &close, &silence, &stall})
    o->chunkBytes = 8192;
  const size_t all = 2 + (bytes_.size() + 8191) / 8192;
  const Case cases[] = {
      {"wrong marker", bad, all, SendStep::kDone},
      {"close", close, 2, SendStep::kClose},
      {"silence", silence, 4, SendStep::kSilent},
      {"stall in a record", stall, 3, SendStep::kSilent},
  };
  for (const auto &c : cases) {
    DownloadReader reader;
    ASSERT_EQ(reader.Open(rec_, c.options), 0);
    const auto d = DrainDownload(reader, 0);
    EXPECT_EQ(d.records.size(), c.records) << c.name;
    EXPECT_EQ(d.last, c.last) << c.name;
  }

  // The third record carries a wrong flag; a reader of the stream stops there.
  DownloadReader reader;
  ASSERT_EQ(reader.Open(rec_, bad), 0);
  const auto d = DrainDownload(reader, 0);
  std::vector<uint8_t> stream;
  for (const auto &r : d.records)
    stream.insert(stream.end(), r.bytes.begin(), r.bytes.end());
  EXPECT_EQ(wire::LoadU32(d.records[2].bytes.data()), kBadDownloadFlag);
  EXPECT_EQ(SplitDownloadStream(stream).size(), 2u);
}

TEST_F(DownloadTest, StallInARecordSendsHalfOfItsBodyAndThenNothing) {
  DownloadOptions o;
  o.chunkBytes = 8192;
  o.stallInRecord = 3;
  DownloadReader reader;
  ASSERT_EQ(reader.Open(rec_, o), 0);
  const auto d = DrainDownload(reader, 0);
  ASSERT_EQ(d.records.size(), 3u);
  const WireRecord &cut = d.records[2];
  // The header announces the whole chunk; half of it is on the wire.
  EXPECT_EQ(wire::LoadU32(cut.bytes.data() + 4), 8192u);
  EXPECT_EQ(cut.bytes.size(), wire::kDownloadHeaderSize + 4096u);
  std::vector<uint8_t> stream;
  for (const auto &r : d.records)
    stream.insert(stream.end(), r.bytes.begin(), r.bytes.end());
  EXPECT_EQ(SplitDownloadStream(stream).size(), 2u);
}

TEST(DownloadOpen, RefusesListedEntriesAndMissingFiles) {
  DownloadReader reader;
  // A listed entry has no file behind it, and the second recording names one that does not exist;
  // Open answers both with -1.
  Recording listed;
  listed.kind = kRecordingKindListed;
  EXPECT_EQ(reader.Open(listed, {}), -1);
  Recording missing;
  missing.path = "/nonexistent/rdz/none.av";
  EXPECT_EQ(reader.Open(missing, {}), -1);
}

}  // namespace
}  // namespace rdz::sim
