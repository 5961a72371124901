// The stream capture over a recording fake, and the recording records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "recordings.h"

namespace rdz::host {
namespace {

// One recorder call as the fake saw it. Audio and finish entries keep key false, and a finish
// entry has no bytes and holds the end time in ms.
struct Call {
  char kind;  // 'v' video, 'a' audio, 'f' finish
  std::vector<uint8_t> bytes;
  uint32_t ms;
  bool key;
};

// The capture owns its recorder, so the fake writes each accepted call to a list that the test
// holds and can still read afterwards. All three operations go through Add, so any of them can be
// made to fail, Finish included.
class FakeRecorder final : public media::Recorder {
 public:
  explicit FakeRecorder(std::vector<Call> *calls, int failAt) : calls_(calls), failAt_(failAt) {}
  bool AddVideo(const uint8_t *d, size_t n, uint32_t ms, bool key) override { return Add({'v', {d, d + n}, ms, key}); }
  bool AddAudio(const uint8_t *d, size_t n, uint32_t ms) override { return Add({'a', {d, d + n}, ms, false}); }
  bool Finish(uint32_t endMs) override { return Add({'f', {}, endMs, false}); }
  std::string Error() const override { return "disk full"; }

 private:
  bool Add(Call c) {
    // failAt_ is the index of the first refused call: with 1, call 0 is stored and the next
    // returns false. A refused call is not stored, so the size stays put and later calls are
    // refused too. The default of -1 never equals a size.
    if (static_cast<int>(calls_->size()) == failAt_) return false;
    calls_->push_back(std::move(c));
    return true;
  }
  // Not owned; the list must outlive the recorder.
  std::vector<Call> *calls_;
  int failAt_;
};

// Builds one delivery: a header of four 32-bit words (flag, body length, stamp, type) and then the
// body. An empty body gives just the 16 header bytes.
std::vector<uint8_t> Frame(uint32_t flag, uint32_t stamp, uint32_t type, std::vector<uint8_t> body) {
  std::vector<uint8_t> f(16 + body.size());
  const uint32_t words[4] = {flag, static_cast<uint32_t>(body.size()), stamp, type};
  std::memcpy(f.data(), words, 16);
  for (size_t i = 0; i < body.size(); ++i) f[16 + i] = body[i];
  return f;
}
// Live audio: the 4-byte sub-header counts in the length.
std::vector<uint8_t> LiveAudio(uint32_t stamp, std::vector<uint8_t> payload) {
  // Inserted before Frame measures the body, so a payload of 2 bytes is announced as 6.
  payload.insert(payload.begin(), {0x00, 0x01, 0x50, 0x00});
  return Frame(kFlagAudio, stamp, 0, payload);
}

struct Fixture {
  // A limitMs of 0 means no limit. The factory lambda holds this, so a fixture must stay where it
  // was constructed.
  explicit Fixture(uint32_t limitMs, bool live = true, int failAt = -1)
      : capture(
            [this, failAt](const media::StreamParams &p, std::string *) {
              // Filled only when the capture asks for a recorder; until then the parameters keep
              // their defaults.
              params = p;
              return std::make_unique<FakeRecorder>(&calls, failAt);
            },
            limitMs, live) {}
  void Feed(const std::vector<uint8_t> &f) { capture.OnFrame(f.data(), static_cast<uint32_t>(f.size())); }
  // Declared before capture, so the list and the parameters exist before the capture that writes
  // to them and are destroyed after it.
  std::vector<Call> calls;
  media::StreamParams params;
  Capture capture;
};

TEST(Capture, BeginsAtTheFirstKeyFrameAndEndsAtTheLimitByTheCameraClock) {
  Fixture fx(1000);
  // Set before the key frame, so that the size and the audio setting are known when the recorder
  // is made.
  fx.capture.SetHeader({true, 0x53565848, 320, 240, 0});
  fx.Feed(LiveAudio(4980, {1}));                   // before any key frame: dropped
  fx.Feed(Frame(kFlagVideo, 4990, 0, {9}));        // non-key: dropped
  EXPECT_FALSE(fx.capture.started());
  // This stamp becomes time 0 of the recording: 5010 is then recorded at 10 ms, 5960 at 960, and
  // 6000 reaches the limit of 1000.
  fx.Feed(Frame(kFlagVideo, 5000, 1, {0, 0, 0, 1, 0x65}));
  fx.Feed(LiveAudio(4999, {2}));                   // older than the key frame
  fx.Feed(LiveAudio(5010, {3, 4}));
  fx.Feed(Frame(kFlagVideo, 5960, 0, {7}));
  fx.Feed(LiveAudio(5990, {5}));                   // would end past the limit
  // An audio block that is left out near the limit does not end the capture; the video frame at
  // the limit does.
  EXPECT_FALSE(fx.capture.done());
  fx.Feed(Frame(kFlagVideo, 6000, 0, {8}));        // at the limit: the end
  EXPECT_TRUE(fx.capture.done());
  fx.Feed(Frame(kFlagVideo, 6040, 0, {8}));
  ASSERT_TRUE(fx.capture.Finish());
  EXPECT_EQ(fx.params.width, 320u);
  EXPECT_TRUE(fx.params.audio);
  // Nine frames went in and three were recorded, plus the finish. The other six, including the one
  // fed after the end, must leave no call.
  ASSERT_EQ(fx.calls.size(), 4u);
  EXPECT_EQ(fx.calls[0].kind, 'v');
  EXPECT_EQ(fx.calls[0].ms, 0u);
  EXPECT_TRUE(fx.calls[0].key);
  EXPECT_EQ(fx.calls[0].bytes, (std::vector<uint8_t>{0, 0, 0, 1, 0x65}));
  EXPECT_EQ(fx.calls[1].kind, 'a');
  EXPECT_EQ(fx.calls[1].ms, 10u);
  EXPECT_EQ(fx.calls[1].bytes, (std::vector<uint8_t>{3, 4}));  // sub-header stripped
  EXPECT_EQ(fx.calls[2].ms, 960u);
  EXPECT_EQ(fx.calls[3].kind, 'f');
  EXPECT_EQ(fx.calls[3].ms, 1000u);  // the last frame lasts to the limit
  EXPECT_EQ(fx.capture.recordedMs(), 1000u);
}

TEST(Capture, PlaybackAudioHasNoSubHeaderAndTheEndMarkerEnds) {
  Fixture fx(0, false);
  fx.Feed(Frame(kFlagVideo, 100, 1, {1}));
  fx.Feed(Frame(kFlagAudio, 120, 0, {5, 6}));
  // The marker ends the capture without being recorded itself, and its stamp of 200 does not
  // become the end time.
  fx.Feed(Frame(kFlagPlaybackEnd, 200, 0, {}));
  EXPECT_TRUE(fx.capture.done());
  ASSERT_TRUE(fx.capture.Finish());
  ASSERT_EQ(fx.calls.size(), 3u);
  EXPECT_EQ(fx.calls[1].bytes, (std::vector<uint8_t>{5, 6}));
  EXPECT_EQ(fx.calls[2].ms, 0u);  // no limit: the recorder picks the last duration
  EXPECT_FALSE(fx.params.audio);  // no header seen
}

// An interrupted recording: the frames after Stop are not taken, and it finishes at
// its last frame (no limit reached), before and after its first key frame.
TEST(Capture, StopEndsTheRecordingAtTheLastFrameTaken) {
  Fixture fx(60000);
  fx.Feed(Frame(kFlagVideo, 1000, 1, {1}));
  fx.Feed(LiveAudio(1020, {2}));
  fx.Feed(Frame(kFlagVideo, 1040, 0, {3}));
  fx.capture.Stop();
  EXPECT_TRUE(fx.capture.done());
  fx.Feed(Frame(kFlagVideo, 1080, 0, {4}));
  fx.Feed(LiveAudio(1100, {5}));
  ASSERT_TRUE(fx.capture.Finish());
  ASSERT_EQ(fx.calls.size(), 4u);
  EXPECT_EQ(fx.calls[2].bytes, (std::vector<uint8_t>{3}));
  EXPECT_EQ(fx.calls[3].kind, 'f');
  EXPECT_EQ(fx.calls[3].ms, 0u);  // the limit was not reached: the recorder ends it
  EXPECT_EQ(fx.capture.recordedMs(), 40u);
  EXPECT_EQ(fx.capture.videoFrames(), 2u);
  EXPECT_EQ(fx.capture.audioFrames(), 1u);

  Fixture early(60000);
  early.Feed(Frame(kFlagVideo, 0, 0, {1}));
  early.capture.Stop();
  early.Feed(Frame(kFlagVideo, 40, 1, {2}));
  EXPECT_FALSE(early.capture.started()) << "no key frame is taken after Stop";
  EXPECT_FALSE(early.capture.Finish());
  EXPECT_TRUE(early.calls.empty());
}

TEST(Capture, TheCameraClockMayWrap) {
  Fixture fx(0);
  fx.Feed(Frame(kFlagVideo, 0xFFFFFF00u, 1, {1}));
  // The difference is taken modulo 2^32: 0x40 - 0xFFFFFF00 = 0x140, so the second frame comes 320
  // ms after the first and not far in the past.
  fx.Feed(Frame(kFlagVideo, 0x40, 0, {2}));
  ASSERT_EQ(fx.calls.size(), 2u);
  EXPECT_EQ(fx.calls[1].ms, 0x140u);
}

TEST(Capture, ARecorderFailureStopsTheCaptureWithItsReason) {
  // The key frame is call 0 and is stored; the second frame is call 1 and is refused.
  Fixture fx(0, true, 1);
  fx.Feed(Frame(kFlagVideo, 0, 1, {1}));
  fx.Feed(Frame(kFlagVideo, 40, 0, {2}));
  EXPECT_TRUE(fx.capture.failed());
  EXPECT_EQ(fx.capture.error(), "disk full");
  fx.Feed(Frame(kFlagVideo, 80, 0, {3}));
  EXPECT_FALSE(fx.capture.Finish());
  EXPECT_EQ(fx.calls.size(), 1u);
}

TEST(Capture, MalformedDeliveriesAreIgnoredAndNoKeyFrameMeansNoRecording) {
  Fixture fx(0);
  // A good key frame of 16 + 3 bytes, so that only the size passed with it can be the reason for
  // ignoring it: 10 is less than the header, 18 is one byte short of the announced body.
  std::vector<uint8_t> f = Frame(kFlagVideo, 0, 1, {1, 2, 3});
  fx.capture.OnFrame(f.data(), 10);                               // shorter than the header
  fx.capture.OnFrame(f.data(), static_cast<uint32_t>(f.size() - 1));  // shorter than its length says
  fx.capture.OnFrame(nullptr, 0);
  EXPECT_FALSE(fx.capture.started());
  EXPECT_FALSE(fx.capture.Finish());
  EXPECT_EQ(fx.capture.error(), "no key frame arrived");
}

TEST(Recordings, DeviceTimes) {
  struct Case {
    const char *text;
    // 2024 is a leap year and 2023 is not, so 29 February passes only in the first. Either T or a
    // space may stand between date and time.
    bool ok;
  } cases[] = {{"2024-02-29T23:59:59", true}, {"2024-01-01 10:00:00", true}, {"2023-02-29T00:00:00", false},
               {"2024-13-01T00:00:00", false}, {"2024-01-01T24:00:00", false}, {"2024-01-01", false},
               {"2024-01-01T10:00:0x", false}, {"1969-12-31T23:59:59", false}};
  for (const Case &c : cases) {
    DeviceTime t;
    EXPECT_EQ(ParseDeviceTime(c.text, &t), c.ok) << c.text;
    if (c.ok) {
      // Skips the 10 characters of the date and the separator, because an input with a space need
      // not come back with one.
      EXPECT_EQ(FormatDeviceTime(t).substr(11), std::string(c.text).substr(11)) << c.text;
    }
  }
}

TEST(Recordings, RequestAndRecordLayouts) {
  DeviceTime from, to;
  ASSERT_TRUE(ParseDeviceTime("2024-01-02T03:04:05", &from));
  ASSERT_TRUE(ParseDeviceTime("2024-01-02T04:00:00", &to));
  // Times take 8 bytes: the year with its low byte first (0xE8, 0x07 is 2024), then month, day,
  // hour, minute, second and a zero. The request is 4 zero bytes and two such times, 20 bytes in
  // all.
  EXPECT_EQ(BuildSearchRequest(from, to), (std::vector<uint8_t>{0, 0, 0, 0, 0xE8, 0x07, 1, 2, 3, 4, 5, 0, 0xE8, 0x07,
                                                                 1, 2, 4, 0, 0, 0}));
  EXPECT_EQ(BuildControlRecord(7, kPlayStart, from),
            (std::vector<uint8_t>{7, 0, 0, 0, 1, 0, 0xE8, 0x07, 1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(BuildDownloadRequest(0x0102), (std::vector<uint8_t>{2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Two whole records and 5 bytes left over. The first record stays all zero and still counts as
  // an entry.
  std::vector<uint8_t> data(2 * kSearchRecordSize + 5, 0);
  uint8_t *r = data.data() + kSearchRecordSize;
  r[0] = 9;
  // The start time sits at offset 4 in both the request and the record, so the request builder
  // supplies its 8 bytes.
  std::memcpy(r + 4, BuildSearchRequest(from, to).data() + 4, 8);
  r[12] = 0x10;
  r[13] = 0x27;  // 10000 ms
  r[16] = 0x40;  // 64 bytes
  r[20] = 1;
  std::memcpy(r + 24, "20240102-030405.av", 18);  // NOLINT(bugprone-not-null-terminated-result): r is zeroed
  size_t trailing = 0;
  const std::vector<RecordingEntry> records = ParseSearchRecords(data.data(), data.size(), &trailing);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(trailing, 5u);
  EXPECT_EQ(records[1].id, 9u);
  EXPECT_EQ(FormatDeviceTime(records[1].start), "2024-01-02T03:04:05");
  EXPECT_EQ(records[1].durationMs, 10000u);
  EXPECT_EQ(records[1].size, 64u);
  EXPECT_EQ(records[1].kind, 1u);
  EXPECT_EQ(records[1].name, "20240102-030405.av");
  // The newline has a short escape; the control character 0x01 has none and takes the four-digit
  // form.
  EXPECT_EQ(JsonEscape("a\"b\\c\n\x01"), "a\\\"b\\\\c\\n\\u0001");
}

}  // namespace
}  // namespace rdz::host
