// The converter of SD-card recordings (.av) to MP4 and Matroska: every sample
// recording of the simulated card, in both audio types, converted and read back
// with ffprobe (frame counts, durations, time stamps, codecs); the record reader
// fed in pieces of every size; and damaged inputs, converted as far as they are
// sound with an error that names the record and byte where the reading stopped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RiDizIvo_device.h"
#include "av_convert.h"
#include "base/os.h"
#include "base/process.h"
#include "sdcard/sdcard.h"

namespace rdz {
namespace {

namespace fs = std::filesystem;
using avconvert::AvConverter;
using avconvert::AvFrame;
using avconvert::AvReader;
using avconvert::AvStop;
using avconvert::ConvertAvFile;
using avconvert::ConvertOptions;
using avconvert::ConvertSummary;
using Bytes = std::vector<uint8_t>;
namespace media = host::media;

constexpr int kProbeMs = 120000;

bool HaveFfprobe() {
  proc::ProcessOptions o;
  o.argv = {"ffprobe", "-version"};
  o.stdoutTo = proc::Output::kNull;
  proc::ChildProcess child;
  if (!child.Start(o)) return false;
  const proc::WaitResult r = child.Wait(kProbeMs);
  return r.exited && r.exitCode == 0;
}

// ffprobe's lines of stdout, and whether it exited 0.
bool Probe(const std::vector<std::string> &args, std::vector<std::string> *lines) {
  proc::ProcessOptions o;
  o.argv = {"ffprobe", "-v", "error"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdoutTo = proc::Output::kPipe;
  proc::ChildProcess child;
  if (!child.Start(o)) return false;
  std::string line;
  while (child.ReadLine(&line, kProbeMs) == proc::LineResult::kLine) lines->push_back(line);
  const proc::WaitResult r = child.Wait(kProbeMs);
  return r.exited && r.exitCode == 0;
}

std::string ProbeOne(const std::string &file, const std::string &select, const std::string &entries,
                     bool count = false) {
  std::vector<std::string> lines;
  std::vector<std::string> args = {"-select_streams", select, "-show_entries", entries,
                                   "-of", "default=noprint_wrappers=1:nokey=1"};
  if (count) args.insert(args.begin(), "-count_frames");
  args.push_back(file);
  if (!Probe(args, &lines) || lines.empty()) return "";
  return lines.front();
}

// The time stamps of a stream's packets in file order, in ms.
std::vector<double> PacketTimes(const std::string &file, const std::string &select) {
  std::vector<std::string> lines;
  Probe({"-select_streams", select, "-show_entries", "packet=pts_time", "-of", "csv=p=0", file}, &lines);
  std::vector<double> out;
  for (const std::string &l : lines) {
    if (!l.empty()) out.push_back(std::atof(l.c_str()) * 1000.0);
  }
  return out;
}

Bytes ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string &path, const Bytes &b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

void PutU32(Bytes *b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// What a recording file holds, counted by the simulator's own scan (not the
// converter's reader).
struct Held {
  uint64_t video = 0, audio = 0;
  std::vector<sim::FrameEntry> frames;
};
Held Count(const std::string &path) {
  Held h;
  std::string error;
  EXPECT_EQ(sim::ScanFrames(path, &h.frames, &error), 0) << error;
  for (const auto &f : h.frames) (f.flag == QVP2P_AV_FLAG_VIDEO ? h.video : h.audio) += 1;
  return h;
}

class AvConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "rdz_av_convert_" + std::to_string(CurrentProcessId());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The sample recordings of a simulated card with this audio.
  std::vector<sim::Recording> Samples(const std::string &name, sim::media::AudioCodec audio, uint32_t width = 320,
                                      uint32_t height = 240) {
    sim::SampleOptions o;
    o.clips = 3;
    o.audio = audio;
    o.video.width = width;
    o.video.height = height;
    const std::string folder = dir_ + "/" + name;
    std::string error;
    EXPECT_EQ(sim::MakeSampleFolder(folder, o, &error), 0) << error;
    std::vector<sim::Recording> out;
    EXPECT_EQ(sim::IndexFolder(folder, &out, &error), 0) << error;
    return out;
  }

  std::string dir_;
};

// Every sample recording, A-law and G.726, to MP4 and to Matroska: ffprobe reads
// each file; its video frame count (decoded, and as packets) and duration equal what
// the .av holds; the time stamps rise; the audio is AAC in MP4 and the camera's own,
// frame for frame, in Matroska.
TEST_F(AvConvertTest, SampleRecordingsConvertWholeToMp4AndMatroska) {
  if (!media::Available() || !HaveFfprobe()) GTEST_SKIP() << "no FFmpeg in this build, or no ffprobe";
  struct Card {
    const char *name;
    sim::media::AudioCodec audio;
    uint32_t width, height;
    const char *mkvAudio;
  } cards[] = {{"alaw", sim::media::AudioCodec::kAlaw, 320, 240, "pcm_alaw"},
               {"g726", sim::media::AudioCodec::kG726, 352, 288, "adpcm_g726"}};
  for (const Card &card : cards) {
    const std::vector<sim::Recording> recordings = Samples(card.name, card.audio, card.width, card.height);
    ASSERT_EQ(recordings.size(), 3u);
    for (const sim::Recording &r : recordings) {
      const Held held = Count(r.path);
      ASSERT_GT(held.video, 0u);
      ASSERT_GT(held.audio, 0u);
      for (const media::Container container : {media::Container::kMp4, media::Container::kMkv}) {
        const bool mp4 = container == media::Container::kMp4;
        const std::string out = dir_ + "/" + card.name + "-" + std::to_string(r.id) + (mp4 ? ".mp4" : ".mkv");
        SCOPED_TRACE(out);
        ConvertOptions o;
        o.container = container;
        const ConvertSummary s = ConvertAvFile(r.path, out, o);
        ASSERT_TRUE(s.ok()) << s.error;
        EXPECT_FALSE(s.damaged);
        EXPECT_EQ(s.bytesIn, r.size);
        EXPECT_EQ(s.records, held.video + held.audio);
        EXPECT_EQ(s.videoFrames, held.video);
        EXPECT_EQ(s.audioFrames, held.audio);
        EXPECT_EQ(s.skippedFrames, 0u);
        EXPECT_EQ(s.durationMs, r.durationMs);
        EXPECT_EQ(s.width, card.width);
        EXPECT_EQ(s.height, card.height);
        EXPECT_EQ(s.audio, card.audio == sim::media::AudioCodec::kAlaw ? "alaw" : "g726");

        EXPECT_EQ(ProbeOne(out, "v:0", "stream=codec_name"), "h264");
        EXPECT_EQ(ProbeOne(out, "a:0", "stream=codec_name"), mp4 ? "aac" : card.mkvAudio);
        EXPECT_EQ(ProbeOne(out, "v:0", "stream=width"), std::to_string(card.width));
        EXPECT_EQ(ProbeOne(out, "v:0", "stream=nb_read_frames", true), std::to_string(held.video));
        const std::vector<double> video = PacketTimes(out, "v:0");
        EXPECT_EQ(video.size(), held.video);
        for (size_t i = 1; i < video.size(); ++i) EXPECT_LT(video[i - 1], video[i]) << "video packet " << i;
        // The stamps are the recording's own, from its first frame.
        size_t v = 0;
        for (const auto &f : held.frames) {
          if (f.flag != QVP2P_AV_FLAG_VIDEO || v >= video.size()) continue;
          EXPECT_NEAR(video[v], f.timeStamp - held.frames.front().timeStamp, 0.5) << "video frame " << v;
          ++v;
        }
        // The video's duration: its last frame's stamp and interval.
        std::vector<std::string> lines;
        ASSERT_TRUE(Probe({"-select_streams", "v:0", "-show_entries", "packet=duration_time", "-of", "csv=p=0", out},
                          &lines));
        ASSERT_FALSE(lines.empty());
        EXPECT_NEAR(video.back() + std::atof(lines.back().c_str()) * 1000.0, r.durationMs, 1.0);
        const std::vector<double> audio = PacketTimes(out, "a:0");
        for (size_t i = 1; i < audio.size(); ++i) EXPECT_LE(audio[i - 1], audio[i]) << "audio packet " << i;
        if (!mp4) {
          EXPECT_EQ(audio.size(), held.audio);
        } else {
          // AAC frames of 1024 samples at 48 kHz over the camera's 20 ms frames.
          ASSERT_FALSE(audio.empty());
          EXPECT_NEAR(audio.back(), held.audio * 20.0, 50.0);
        }
      }
    }
  }
}

// The reader hands out the same records whatever the pieces the input comes in,
// and the converter fed in pieces writes what the whole file gives.
TEST_F(AvConvertTest, ReaderAndConverterTakeTheInputInPiecesOfAnySize) {
  const std::vector<sim::Recording> recordings = Samples("pieces", sim::media::AudioCodec::kAlaw);
  ASSERT_FALSE(recordings.empty());
  const Bytes file = ReadAll(recordings.front().path);
  const Held held = Count(recordings.front().path);
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{16}, size_t{17}, size_t{4096}, file.size()}) {
    SCOPED_TRACE(piece);
    std::vector<sim::FrameEntry> seen;
    AvReader reader([&](const AvFrame &f) {
      sim::FrameEntry e;
      e.offset = f.offset;
      e.flag = f.video ? QVP2P_AV_FLAG_VIDEO : QVP2P_AV_FLAG_AUDIO;
      e.length = f.length;
      e.timeStamp = f.timeStampMs;
      e.frameType = f.key ? 1 : 0;
      EXPECT_EQ(Bytes(f.body, f.body + f.length), Bytes(file.begin() + static_cast<long>(f.offset) + 16,
                                                         file.begin() + static_cast<long>(f.offset) + 16 + f.length));
      seen.push_back(e);
      return true;
    });
    for (size_t at = 0; at < file.size(); at += piece)
      ASSERT_TRUE(reader.Feed(file.data() + at, std::min(piece, file.size() - at)));
    EXPECT_TRUE(reader.End());
    EXPECT_EQ(reader.Stopped(), AvStop::kNone);
    ASSERT_EQ(seen.size(), held.frames.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].offset, held.frames[i].offset);
      EXPECT_EQ(seen[i].flag, held.frames[i].flag);
      EXPECT_EQ(seen[i].timeStamp, held.frames[i].timeStamp);
      EXPECT_EQ(seen[i].frameType, held.frames[i].frameType);
    }
  }
  if (!media::Available()) return;
  const std::string out = dir_ + "/pieces.mkv";
  ConvertOptions o;
  o.container = media::Container::kMkv;
  AvConverter converter(out, o);
  for (size_t at = 0; at < file.size(); at += 999) ASSERT_TRUE(converter.Feed(file.data() + at, std::min<size_t>(999, file.size() - at)));
  const ConvertSummary s = converter.Finish();
  ASSERT_TRUE(s.ok()) << s.error;
  EXPECT_EQ(s.videoFrames, held.video);
  EXPECT_EQ(s.audioFrames, held.audio);
  EXPECT_EQ(s.durationMs, recordings.front().durationMs);
}

// Damaged inputs: each is converted as far as it is sound, and the error names the
// record and byte where the reading stopped; the output, when there is one, is a
// complete file that ffprobe reads with every video frame before that point.
TEST_F(AvConvertTest, DamagedInputsConvertAsFarAsTheyAreSound) {
  const bool probe = media::Available() && HaveFfprobe();
  if (!media::Available()) GTEST_SKIP() << "no FFmpeg in this build";
  const std::vector<sim::Recording> recordings = Samples("damage", sim::media::AudioCodec::kAlaw);
  ASSERT_FALSE(recordings.empty());
  const Bytes good = ReadAll(recordings.front().path);
  const Held held = Count(recordings.front().path);
  ASSERT_GT(held.frames.size(), 40u);
  // A record in the middle and the video frames before it.
  const size_t k = held.frames.size() / 2;
  const sim::FrameEntry &mid = held.frames[k];
  uint64_t videoBefore = 0;
  for (size_t i = 0; i < k; ++i) videoBefore += held.frames[i].flag == QVP2P_AV_FLAG_VIDEO ? 1 : 0;
  const uint64_t midRecord = k + 1;

  struct Case {
    const char *name;
    Bytes input;
    AvStop stop;
    uint64_t stopRecord;  // 0: none
    uint64_t stopOffset;
    bool written;
    uint64_t videoFrames;
    const char *says;
  };
  std::vector<Case> cases;
  {
    Bytes b(good.begin(), good.begin() + static_cast<long>(mid.offset + 16 + mid.length / 2));
    cases.push_back({"cut inside a body", b, AvStop::kCut, midRecord, mid.offset, true, videoBefore,
                     "ends inside the record"});
  }
  {
    Bytes b(good.begin(), good.begin() + static_cast<long>(mid.offset + 5));
    cases.push_back({"cut inside a header", b, AvStop::kCut, midRecord, mid.offset, true, videoBefore,
                     "5 bytes into a record header"});
  }
  {
    Bytes b = good;
    for (int i = 0; i < 3000; ++i) b.push_back(static_cast<uint8_t>((i * 73 + 11) & 0xFF));
    cases.push_back({"garbage after the records", b, AvStop::kBadHeader, held.frames.size() + 1, good.size(), true,
                     held.video, "no frame header"});
  }
  {
    // A length shorter than the body: the next header is read inside it.
    Bytes b = good;
    PutU32(&b, mid.offset + 4, mid.length - 3);
    cases.push_back({"a length that is too short", b, AvStop::kBadHeader, midRecord + 1,
                     mid.offset + 16 + mid.length - 3, true,
                     videoBefore + (mid.flag == QVP2P_AV_FLAG_VIDEO ? 1 : 0), "gave a wrong length"});
  }
  {
    // A length longer than the body, still within the file.
    Bytes b = good;
    PutU32(&b, mid.offset + 4, mid.length + 5);
    cases.push_back({"a length that is too long", b, AvStop::kBadHeader, midRecord + 1,
                     mid.offset + 16 + mid.length + 5, true,
                     videoBefore + (mid.flag == QVP2P_AV_FLAG_VIDEO ? 1 : 0), "gave a wrong length"});
  }
  {
    // A length past the end of the file: the input ends inside that record.
    Bytes b = good;
    PutU32(&b, mid.offset + 4, static_cast<uint32_t>(good.size()));
    cases.push_back({"a length past the end", b, AvStop::kCut, midRecord, mid.offset, true, videoBefore,
                     "ends inside the record"});
  }
  {
    Bytes b = good;
    PutU32(&b, mid.offset + 4, 0xFFFFFFF0u);
    cases.push_back({"a length no frame may have", b, AvStop::kTooLong, midRecord, mid.offset, true, videoBefore,
                     "more than a frame may hold"});
  }
  {
    Bytes b = good;
    PutU32(&b, 0, 0x12345678u);
    cases.push_back({"garbage from the first byte", b, AvStop::kBadHeader, 1, 0, false, 0, "no frame header"});
  }
  cases.push_back({"an empty file", Bytes{}, AvStop::kNone, 0, 0, false, 0, "no key frame in 0 records"});
  {
    // Audio alone: nothing to open a video stream with.
    Bytes b;
    for (const auto &f : held.frames) {
      if (f.flag == QVP2P_AV_FLAG_AUDIO)
        b.insert(b.end(), good.begin() + static_cast<long>(f.offset),
                 good.begin() + static_cast<long>(f.offset + 16 + f.length));
    }
    cases.push_back({"no video", b, AvStop::kNone, 0, 0, false, 0, "no key frame in"});
  }
  {
    // The first key frame's type cleared: the frames up to the next key frame are
    // skipped, the rest is converted.
    Bytes b = good;
    PutU32(&b, held.frames.front().offset + 12, 0);
    uint64_t video = 0;
    bool keySeen = false;
    for (size_t i = 1; i < held.frames.size(); ++i) {
      if (held.frames[i].flag != QVP2P_AV_FLAG_VIDEO) continue;
      keySeen = keySeen || held.frames[i].frameType == 1;
      if (keySeen) ++video;
    }
    ASSERT_GT(video, 0u);
    cases.push_back({"a recording that starts without a key frame", b, AvStop::kNone, 0, 0, true, video, ""});
  }

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir_ + "/damaged.av";
    const std::string out = dir_ + "/damaged.mkv";
    fs::remove(out);
    WriteAll(in, c.input);
    ConvertOptions o;
    o.container = media::Container::kMkv;
    const ConvertSummary s = ConvertAvFile(in, out, o);
    EXPECT_EQ(s.written, c.written) << s.error;
    EXPECT_EQ(s.damaged, c.stop != AvStop::kNone) << s.error;
    EXPECT_EQ(s.videoFrames, c.written ? c.videoFrames : 0) << s.error;
    EXPECT_NE(s.error.find(c.says), std::string::npos) << s.error;
    if (c.stopRecord != 0) {
      EXPECT_EQ(s.stopRecord, c.stopRecord) << s.error;
      EXPECT_EQ(s.stopOffset, c.stopOffset) << s.error;
      const std::string where = "record " + std::to_string(c.stopRecord) + " at byte " + std::to_string(c.stopOffset);
      EXPECT_EQ(s.error.rfind(where, 0), 0u) << s.error;
    } else if (c.written) {
      EXPECT_TRUE(s.ok()) << s.error;
    }
    if (c.written && probe) {
      EXPECT_EQ(ProbeOne(out, "v:0", "stream=nb_read_frames", true), std::to_string(c.videoFrames));
    }
  }
}

// A recording without audio gives a file of video alone; stamps count from the first
// key frame, and one that goes back before it is written at that frame's, still
// rising after it.
TEST_F(AvConvertTest, VideoAloneAndStampsFromTheFirstKeyFrame) {
  if (!media::Available() || !HaveFfprobe()) GTEST_SKIP() << "no FFmpeg in this build, or no ffprobe";
  const std::vector<sim::Recording> recordings = Samples("stamps", sim::media::AudioCodec::kAlaw);
  ASSERT_FALSE(recordings.empty());
  const Bytes good = ReadAll(recordings.front().path);
  const Held held = Count(recordings.front().path);
  Bytes videoOnly, shifted = good;
  size_t videoSeen = 0;
  for (const auto &f : held.frames) {
    PutU32(&shifted, f.offset + 8, f.timeStamp + 5000);
    if (f.flag != QVP2P_AV_FLAG_VIDEO) continue;
    if (++videoSeen == 10) PutU32(&shifted, f.offset + 8, 1000);  // before the first key frame's 5000
    videoOnly.insert(videoOnly.end(), good.begin() + static_cast<long>(f.offset),
                     good.begin() + static_cast<long>(f.offset + 16 + f.length));
  }
  for (const media::Container container : {media::Container::kMp4, media::Container::kMkv}) {
    const std::string ext = container == media::Container::kMp4 ? ".mp4" : ".mkv";
    ConvertOptions o;
    o.container = container;
    WriteAll(dir_ + "/video.av", videoOnly);
    const ConvertSummary alone = ConvertAvFile(dir_ + "/video.av", dir_ + "/video" + ext, o);
    ASSERT_TRUE(alone.ok()) << alone.error;
    EXPECT_EQ(alone.audio, "none");
    EXPECT_EQ(alone.videoFrames, held.video);
    std::vector<std::string> streams;
    ASSERT_TRUE(Probe({"-show_entries", "stream=codec_type", "-of", "csv=p=0", dir_ + "/video" + ext}, &streams));
    EXPECT_EQ(streams, std::vector<std::string>{"video"});

    WriteAll(dir_ + "/shifted.av", shifted);
    const ConvertSummary s = ConvertAvFile(dir_ + "/shifted.av", dir_ + "/shifted" + ext, o);
    ASSERT_TRUE(s.ok()) << s.error;
    EXPECT_EQ(s.clampedStamps, 1u);
    EXPECT_EQ(s.videoFrames, held.video);
    EXPECT_EQ(s.durationMs, recordings.front().durationMs);
    const std::vector<double> video = PacketTimes(dir_ + "/shifted" + ext, "v:0");
    ASSERT_EQ(video.size(), held.video);
    EXPECT_NEAR(video.front(), 0.0, 0.5);
    for (size_t i = 1; i < video.size(); ++i) EXPECT_LT(video[i - 1], video[i]) << "video packet " << i;
  }
}

TEST(H264PictureSize, ReadsTheSizeOfTheSequenceParameterSetAndRefusesOthers) {
  // Parameter sets as an encoder writes them: cropped sizes, emulation prevention
  // bytes, a High 4:4:4 set with its own crop units.
  struct Case {
    const char *name;
    Bytes sps;
    uint32_t width, height;
  } cases[] = {
      {"high 1920x1080",
       {0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0xC0, 0x44,
        0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x3C, 0x60, 0xC6, 0x58},
       1920, 1080},
      {"baseline 1280x720",
       {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1F, 0xD9, 0x00, 0x50, 0x05, 0xBB, 0x01, 0x10, 0x00, 0x00,
        0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xF1, 0x83, 0x24, 0x80},
       1280, 720},
      {"main 176x144",
       {0x00, 0x00, 0x00, 0x01, 0x67, 0x4D, 0x40, 0x0B, 0xEC, 0xA1, 0x62, 0x76, 0x02, 0x20, 0x00, 0x00, 0x03,
        0x00, 0x20, 0x00, 0x00, 0x06, 0x41, 0xE2, 0x85, 0x32, 0xC0},
       176, 144},
      {"high 4:4:4 640x360",
       {0x00, 0x00, 0x00, 0x01, 0x67, 0xF4, 0x00, 0x1E, 0x91, 0x9B, 0x28, 0x14, 0x05, 0xFF, 0x13, 0x80, 0x88,
        0x00, 0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0x90, 0x78, 0xB1, 0x6C, 0xB0},
       640, 360},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(avconvert::H264PictureSize(c.sps.data(), c.sps.size(), &w, &h));
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    // After a picture parameter set, with a three-byte start code.
    Bytes unit = {0x00, 0x00, 0x01, 0x68, 0xCE, 0x3C, 0x80};
    unit.insert(unit.end(), c.sps.begin() + 1, c.sps.end());
    w = h = 0;
    ASSERT_TRUE(avconvert::H264PictureSize(unit.data(), unit.size(), &w, &h));
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    // Cut short, it gives no size.
    EXPECT_FALSE(avconvert::H264PictureSize(c.sps.data(), 8, &w, &h));
  }
  uint32_t w = 0, h = 0;
  const Bytes noSps = {0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1, 0x65, 0x88};
  EXPECT_FALSE(avconvert::H264PictureSize(noSps.data(), noSps.size(), &w, &h));
  EXPECT_FALSE(avconvert::H264PictureSize(nullptr, 0, &w, &h));
}

}  // namespace
}  // namespace rdz
