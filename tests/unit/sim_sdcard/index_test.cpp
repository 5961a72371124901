// The recordings folder: sample clips, the index, the scan of a folder without one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sdcard/sdcard.h"
#include "sdcard_test_util.h"
#include "proto/device_wire.h"

namespace rdz::sim {
namespace {

namespace fs = std::filesystem;
using test::SampleFolder;
using test::TempFolder;

TEST(SdCardTime, CalendarRoundTrips) {
  struct Case {
    const char *text;
    int64_t seconds;
  };
  // The times carry no zone and count as UTC: 1704103200 is ten hours after 1704067200, the start
  // of 2024. The year 2000 is a leap year although it divides by 100, because it divides by 400.
  const Case cases[] = {
      {"1970-01-01T00:00:00", 0},
      {"2000-02-29T12:34:56", 951827696},
      {"2024-01-01T10:00:00", 1704103200},
      {"2024-12-31T23:59:59", 1735689599},
  };
  for (const auto &c : cases) {
    DateTime t;
    ASSERT_TRUE(ParseDateTime(c.text, &t)) << c.text;
    EXPECT_EQ(ToSeconds(t), c.seconds) << c.text;
    EXPECT_EQ(FormatDateTime(FromSeconds(c.seconds)), c.text);
  }
  // In order: a leap day in a common year, month 13, a space for the T, a trailing zone letter,
  // and hour 24. The format must match exactly, with nothing left over.
  for (const char *bad : {"2023-02-29T00:00:00", "2024-13-01T00:00:00", "2024-01-01 10:00:00",
                          "2024-01-01T10:00:00Z", "2024-01-01T24:00:00"}) {
    DateTime t;
    EXPECT_FALSE(ParseDateTime(bad, &t)) << bad;
  }
}

TEST(SdCardIndex, SampleFolderHasThreeClipsOfFourToSixSeconds) {
  std::vector<Recording> list;
  std::string error;
  ASSERT_EQ(IndexFolder(SampleFolder(), &list, &error), 0) << error;
  ASSERT_EQ(list.size(), 3u);
  const char *starts[] = {"2024-01-01T10:00:00", "2024-01-01T10:10:00", "2024-01-01T10:20:00"};
  for (size_t i = 0; i < list.size(); ++i) {
    const Recording &r = list[i];
    EXPECT_EQ(r.id, i + 1);
    EXPECT_EQ(FormatDateTime(r.start), starts[i]);
    EXPECT_EQ(r.durationMs, 4000 + 1000 * i);
    EXPECT_EQ(r.size, fs::file_size(r.path));
    EXPECT_EQ(r.kind, kRecordingKindFile);

    // 25 pictures and 50 audio frames a second, in time order, opening on a key frame.
    std::vector<FrameEntry> frames;
    ASSERT_EQ(ScanFrames(r.path, &frames, &error), 0) << error;
    size_t video = 0, audio = 0, keys = 0;
    uint64_t bytes = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
      const FrameEntry &f = frames[k];
      if (k > 0) {
        // Equal stamps are allowed, since a picture and an audio frame can fall on the same
        // instant.
        EXPECT_GE(f.timeStamp, frames[k - 1].timeStamp);
      }
      EXPECT_LT(f.timeStamp, r.durationMs);
      (f.flag == wire::kFlagVideo ? video : audio)++;
      if (f.frameType == wire::kFrameTypeKey) {
        EXPECT_EQ(f.flag, wire::kFlagVideo);
        EXPECT_EQ(f.timeStamp % 1000, 0u);
        ++keys;
      }
      bytes += wire::kAvHeaderSize + f.length;
    }
    EXPECT_EQ(frames.front().flag, wire::kFlagVideo);
    EXPECT_EQ(frames.front().frameType, wire::kFrameTypeKey);
    // The 4000 ms clip must have 100 pictures, 200 audio frames and 4 key frames.
    EXPECT_EQ(video, r.durationMs / 40);
    EXPECT_EQ(audio, r.durationMs / 20);
    EXPECT_EQ(keys, r.durationMs / 1000);
    EXPECT_EQ(bytes, r.size);  // the file holds frames and nothing else
  }
}

TEST(SdCardIndex, FolderWithoutIndexIsScanned) {
  TempFolder dir;
  SampleOptions o;
  o.useEncoders = false;
  // The gap runs from start to start: 23:59:00, 23:59:30 and 00:00:00, so the third clip falls in
  // the next month.
  o.firstStart = DateTime{2023, 6, 30, 23, 59, 0};
  o.gapSeconds = 30;
  std::string error;
  ASSERT_EQ(MakeSampleFolder(dir.Path(), o, &error), 0) << error;
  std::vector<Recording> indexed;
  // Read through the index first; this list is the reference for the scan after index.txt is gone.
  ASSERT_EQ(IndexFolder(dir.Path(), &indexed, &error), 0);
  fs::remove(fs::path(dir.Path()) / "index.txt");
  // The unnamed stream closes at the end of the statement, so the file is on disk before the scan,
  // which must pass over it.
  std::ofstream(fs::path(dir.Path()) / "notes.txt") << "not a recording";
  std::vector<Recording> scanned;
  ASSERT_EQ(IndexFolder(dir.Path(), &scanned, &error), 0) << error;
  ASSERT_EQ(scanned.size(), indexed.size());
  for (size_t i = 0; i < scanned.size(); ++i) {
    EXPECT_EQ(scanned[i].id, indexed[i].id);
    EXPECT_EQ(scanned[i].fileName, indexed[i].fileName);
    EXPECT_EQ(scanned[i].start, indexed[i].start);
    EXPECT_EQ(scanned[i].durationMs, indexed[i].durationMs);
    EXPECT_EQ(scanned[i].size, indexed[i].size);
  }
  EXPECT_EQ(FormatDateTime(scanned[2].start), "2023-07-01T00:00:00");  // across the month's end
}

TEST(SdCardIndex, IndexLinesAreCheckedAgainstTheFiles) {
  TempFolder dir;
  const fs::path folder = dir.Path();
  // The new name holds no date, so the start time must come from the index line.
  fs::copy_file(fs::path(SampleFolder()) / "20240101-100000.av", folder / "a.av");
  {
    // The enclosing block closes the stream, which puts the text on disk before IndexFolder reads
    // it.
    std::ofstream index(folder / "index.txt");
    index << "# comment\n\n"
          << "7 a.av 2024-03-01T08:00:00 4000 1   # size is the file's\n"
          << "8 gone.av 2024-03-01T07:00:00 4000 100\n";
  }
  std::vector<Recording> list;
  std::string error;
  ASSERT_EQ(IndexFolder(folder.string(), &list, &error), 0) << error;
  ASSERT_EQ(list.size(), 1u);  // the missing file is not listed
  // The id is taken from the line, not numbered anew from 1.
  EXPECT_EQ(list[0].id, 7u);
  EXPECT_EQ(list[0].size, fs::file_size(folder / "a.av"));

  // In order: a start without a time of day, an id of 0, a name that leaves the folder, and a line
  // with fields missing. One such line fails the whole index.
  for (const char *bad : {"9 a.av 2024-03-01 4000 1\n", "0 a.av 2024-03-01T08:00:00 4000 1\n",
                          "9 ../a.av 2024-03-01T08:00:00 4000 1\n", "9 a.av 2024-03-01T08:00:00\n"}) {
    std::ofstream(folder / "index.txt", std::ios::trunc) << bad;
    EXPECT_EQ(IndexFolder(folder.string(), &list, &error), -1) << bad;
    // The list still held a.av from the call above, so a failed read must clear it.
    EXPECT_TRUE(list.empty());
  }
}

TEST(SdCardIndex, DamagedStreams) {
  TempFolder dir;
  const fs::path src = fs::path(SampleFolder()) / "20240101-100000.av";
  std::vector<uint8_t> bytes = test::ReadFile(src.string());
  std::vector<FrameEntry> all;
  std::string error;
  ASSERT_EQ(ScanFrames(src.string(), &all, &error), 0);

  // Cut inside the last frame's body: the frames before it stand.
  const fs::path cut = fs::path(dir.Path()) / "cut.av";
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size() - 3));
  std::vector<FrameEntry> frames;
  // A short last frame is no error: the scan returns 0 and leaves that frame out.
  ASSERT_EQ(ScanFrames(cut.string(), &frames, &error), 0);
  EXPECT_EQ(frames.size(), all.size() - 1);

  // A header without a frame flag, and one whose body would not fit a reader's buffer.
  struct Case {
    size_t at;
    uint32_t value;
  };
  // The first number is the place in the frame header: 0 holds the flag and 4 the body length. A
  // body as large as the whole buffer leaves no room for the header in front.
  for (const Case c : {Case{0, 0x12345678u}, Case{4, wire::kFrameBufferSize}}) {
    std::vector<uint8_t> bad = bytes;
    wire::StoreU32(bad.data() + all[3].offset + c.at, c.value);
    const fs::path p = fs::path(dir.Path()) / "bad.av";
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bad.data()), static_cast<std::streamsize>(bad.size()));
    EXPECT_EQ(ScanFrames(p.string(), &frames, &error), -1);
    // Unlike the cut file, damage in the middle fails the scan, and the three good frames before
    // it are not returned either.
    EXPECT_TRUE(frames.empty());
    EXPECT_NE(error.find(std::to_string(all[3].offset)), std::string::npos) << error;
  }
}

TEST(SdCardOpen, MakesSamplesOnlyWhenAskedAndTheFolderIsEmpty) {
  TempFolder dir;
  // A subfolder that does not exist yet, so the first Open finds nothing there.
  const std::string folder = (fs::path(dir.Path()) / "card").string();
  SdCard card;
  std::string error;
  SdCardOptions o;
  o.folder = folder;
  EXPECT_EQ(card.Open(o, &error), -1);  // no folder, no samples asked
  o.makeSamples = true;
  o.samples.useEncoders = false;
  ASSERT_EQ(card.Open(o, &error), 0) << error;
  ASSERT_EQ(card.Recordings().size(), 3u);
  const auto firstWrite = fs::last_write_time(fs::path(folder) / "index.txt");

  // A card with recordings is indexed, never rewritten; extra entries follow the last.
  o.extraRecords = 2;
  // The same card is opened again and its list is replaced: three clips and two extras make 5, not
  // 8.
  ASSERT_EQ(card.Open(o, &error), 0) << error;
  EXPECT_EQ(fs::last_write_time(fs::path(folder) / "index.txt"), firstWrite);
  ASSERT_EQ(card.Recordings().size(), 5u);
  const Recording &extra = card.Recordings()[3];
  EXPECT_EQ(extra.id, 4u);
  EXPECT_EQ(extra.kind, kRecordingKindListed);
  EXPECT_TRUE(extra.path.empty());
  // The third clip lasts 6 s, so an extra entry begins after it has ended.
  EXPECT_GT(ToSeconds(extra.start), ToSeconds(card.Recordings()[2].start) + 6);

  // Lookups by id and by an instant inside a span; listed entries resolve to nothing.
  EXPECT_EQ(card.FindAt(DateTime{2024, 1, 1, 10, 10, 4})->id, 2u);
  EXPECT_EQ(card.FindAt(DateTime{2024, 1, 1, 10, 10, 5}), nullptr);  // 5 s clip: 10:10:00 to 10:10:04.999
  // Resolve goes by id first, so 3 needs no time. With the unknown id 99 it falls back on the
  // time, and 10:00:02 lies in clip 1.
  EXPECT_EQ(Resolve(card, 3, {})->id, 3u);
  EXPECT_EQ(Resolve(card, 99, DateTime{2024, 1, 1, 10, 0, 2})->id, 1u);
  EXPECT_EQ(Resolve(card, 4, {}), nullptr);
  // 10:10:03 is 3 s into a clip that starts at 10:10:00. A time outside the clip gives 0, its
  // beginning.
  EXPECT_EQ(OffsetInto(*card.Find(2), DateTime{2024, 1, 1, 10, 10, 3}), 3000u);
  EXPECT_EQ(OffsetInto(*card.Find(2), DateTime{2024, 1, 1, 11, 0, 0}), 0u);
}

}  // namespace
}  // namespace rdz::sim
