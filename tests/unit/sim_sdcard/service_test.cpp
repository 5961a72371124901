// The recording commands of one session: what they answer and what they start.
#include <gtest/gtest.h>

#include <memory>

#include "sdcard/sdcard_service.h"
#include "sdcard_test_util.h"
#include "proto/device_wire.h"

namespace rdz::sim {
namespace {

// All tests use the same sample folder but make their own sessions, so playback state and start
// counters begin fresh in each.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto card = std::make_shared<SdCard>();
    SdCardOptions o;
    o.folder = test::SampleFolder();
    std::string error;
    ASSERT_EQ(card->Open(o, &error), 0) << error;
    // Open changes the card, so it runs on the non-const local pointer. From here on the sessions
    // share it as const.
    card_ = card;
  }
  std::unique_ptr<SdCardSession> Make(const SdCardBehaviour &b = {}) {
    return std::make_unique<SdCardSession>(card_, b);
  }
  static CommandAnswer Send(SdCardSession &s, uint32_t command, const std::vector<uint8_t> &body) {
    return s.Handle(command, body.data(), body.size());
  }
  // An id other than 0 names the recording directly. With id 0 the start time selects it, so the
  // time can stay at its default when an id is given.
  static std::vector<uint8_t> Control(uint32_t id, uint16_t code, DateTime at = {}) {
    ControlRecord r;
    r.id = id;
    r.code = code;
    r.start = at;
    return BuildControlRecord(r);
  }
  std::shared_ptr<const SdCard> card_;
};

TEST_F(ServiceTest, PlaybackStartRepliesAndFeedsChannelThree) {
  auto s = Make();
  WireFrame f;
  uint32_t wait = 0;
  EXPECT_EQ(s->PlaybackNext(0, &f, &wait), SendStep::kDone);  // nothing started

  struct Case {
    uint32_t command;
    size_t replySize;
  };
  // The second start comes while the first playback still has frames left, so it also shows that a
  // new start replaces a running one.
  for (const Case c : {Case{kCmdPlayControl, 16}, Case{kCmdPlayControlEx, 24}}) {
    const CommandAnswer a = Send(*s, c.command, Control(2, kControlStart));
    ASSERT_EQ(a.result, 0);
    ASSERT_EQ(a.bodies.size(), 1u);
    ASSERT_EQ(a.bodies[0].size(), c.replySize);
    EXPECT_EQ(wire::LoadU32(a.bodies[0].data()), 320u);
    EXPECT_EQ(wire::LoadU32(a.bodies[0].data() + 4), 240u);
    // The duration sits in the last four bytes of either reply, at offset 12 of 16 or 20 of 24.
    // Clip 2 lasts 5 s, hence 5000.
    EXPECT_EQ(wire::LoadU32(a.bodies[0].data() + c.replySize - 4), 5000u);  // duration last
    ASSERT_EQ(s->PlaybackNext(0, &f, &wait), SendStep::kSend);
    // Both rounds must open with a video key frame. Had the second continued the old playback, it
    // would deliver whatever frame came next.
    EXPECT_EQ(f.flag, wire::kFlagVideo);
    EXPECT_EQ(f.frameType, wire::kFrameTypeKey);
  }
  EXPECT_EQ(s->PlaybackStarts(), 2u);
}

TEST_F(ServiceTest, PlaybackByStartTimeBeginsInsideTheRecording) {
  auto s = Make();
  // With id 0 the time decides: 10:20:03 lies in clip 3, which starts at 10:20:00, so playback
  // begins 3 s in.
  const CommandAnswer a = Send(*s, kCmdPlayControl, Control(0, kControlStart, DateTime{2024, 1, 1, 10, 20, 3}));
  ASSERT_EQ(a.result, 0);
  WireFrame f;
  uint32_t wait = 0;
  ASSERT_EQ(s->PlaybackNext(0, &f, &wait), SendStep::kSend);
  // Time stamps count from the start of the recording, so the first frame carries 3000 and not 0.
  EXPECT_EQ(f.timeStamp, 3000u);
  // The reply gives the length of the whole clip, not the 3 s that remain.
  EXPECT_EQ(wire::LoadU32(a.bodies[0].data() + 12), 6000u);  // clip 3
}

TEST_F(ServiceTest, ControlPauseSeekStop) {
  auto s = Make();
  WireFrame f;
  uint32_t wait = 0;
  // Without a playback, pause and seek are refused; stop is harmless.
  EXPECT_EQ(Send(*s, kCmdPlayControl, Control(1, kControlPause)).result, -1);
  EXPECT_EQ(Send(*s, kCmdPlaySetPos, BuildPositionRecord({1, 2000})).result, -1);
  EXPECT_EQ(Send(*s, kCmdPlayControl, Control(1, kControlStop)).result, 0);

  ASSERT_EQ(Send(*s, kCmdPlayControlEx, Control(1, kControlStart)).result, 0);
  // The pause code is a toggle: sent once it pauses, and sent again below it resumes. There is no
  // separate resume code here.
  EXPECT_EQ(Send(*s, kCmdPlayControlEx, Control(1, kControlPause)).result, 0);
  EXPECT_EQ(s->PlaybackNext(0, &f, &wait), SendStep::kPaused);
  EXPECT_EQ(Send(*s, kCmdPlayControlEx, Control(1, kControlPause)).result, 0);
  EXPECT_EQ(s->PlaybackNext(0, &f, &wait), SendStep::kSend);

  // A seek must name the recording that is playing, even when the id given exists on the card.
  EXPECT_EQ(Send(*s, kCmdPlaySetPos, BuildPositionRecord({2, 2000})).result, -1);  // another recording
  const auto pos = BuildPositionRecord({1, 2000});
  // The buffer is complete, but the stated length is short. The session has to go by the length it
  // is given.
  EXPECT_EQ(s->Handle(kCmdPlaySetPos, pos.data(), 19).result, -1);  // short record
  EXPECT_EQ(Send(*s, kCmdPlaySetPos, pos).result, 0);
  // After a seek the first thing sent is a marker frame with the target time, ahead of the media
  // frames.
  ASSERT_EQ(s->PlaybackNext(0, &f, &wait), SendStep::kSend);
  EXPECT_EQ(f.flag, wire::kFlagSeekPos);
  EXPECT_EQ(f.timeStamp, 2000u);

  EXPECT_EQ(Send(*s, kCmdPlayControl, Control(1, kControlStop)).result, 0);  // 0x2003 stops either start
  EXPECT_EQ(s->PlaybackNext(0, &f, &wait), SendStep::kDone);
}

TEST_F(ServiceTest, RefusedStarts) {
  // Tests two kinds of refusal: by configured behaviour, where the request itself is valid, and by
  // a request that matches no recording or is too short.
  SdCardBehaviour refuse;
  refuse.refusePlayback = true;
  refuse.refuseDownload = true;
  auto r = Make(refuse);
  EXPECT_EQ(Send(*r, kCmdPlayControl, Control(1, kControlStart)).result, -1);
  EXPECT_EQ(Send(*r, kCmdDownloadStart, BuildDownloadRequest({1, {}})).result, -1);

  auto s = Make();
  EXPECT_EQ(Send(*s, kCmdPlayControl, Control(42, kControlStart)).result, -1);  // no such id
  // 09:00:00 is an hour before the first clip, so no recording contains it.
  EXPECT_EQ(Send(*s, kCmdPlayControl, Control(0, kControlStart, DateTime{2024, 1, 1, 9, 0, 0})).result, -1);
  // The temporary vector lives until the end of the whole expression, so its data stays valid
  // during the call.
  EXPECT_EQ(s->Handle(kCmdPlayControl, Control(1, kControlStart).data(), 15).result, -1);
  EXPECT_EQ(Send(*s, kCmdDownloadStartEx, BuildDownloadRequest({42, {}})).result, -1);
  EXPECT_EQ(Send(*s, kCmdDownloadPause, {5, 0, 0, 0, 0, 0, 0, 0}).result, -1);  // nothing to pause
  WireRecord rec;
  uint32_t wait = 0;
  EXPECT_EQ(s->DownloadNext(0, &rec, &wait), SendStep::kDone);
  // Refused starts must not be counted. One sum checks both counters.
  EXPECT_EQ(s->PlaybackStarts() + s->DownloadStarts(), 0u);
}

TEST_F(ServiceTest, DownloadStartPauseStop) {
  auto s = Make();
  const std::vector<uint8_t> control{5, 0, 0, 0, 0, 0, 0, 0};
  // The download request also falls back to the time when its id is 0: 10:10:01 is one second into
  // clip 2, and the reply must describe that clip.
  const CommandAnswer a = Send(*s, kCmdDownloadStart, BuildDownloadRequest({0, DateTime{2024, 1, 1, 10, 10, 1}}));
  ASSERT_EQ(a.result, 0);
  ASSERT_EQ(a.bodies.size(), 1u);
  EXPECT_EQ(a.bodies[0], DownloadInfo(*card_->Find(2)));

  WireRecord rec;
  uint32_t wait = 0;
  ASSERT_EQ(s->DownloadNext(0, &rec, &wait), SendStep::kSend);
  // A download opens with a start record that is a bare header, before any file bytes.
  EXPECT_EQ(rec.kind, wire::kDownloadKindStart);
  EXPECT_EQ(rec.bytes.size(), wire::kDownloadHeaderSize);
  EXPECT_EQ(Send(*s, kCmdDownloadPause, control).result, 0);
  EXPECT_EQ(s->DownloadNext(0, &rec, &wait), SendStep::kPaused);
  // As with playback, the second pause resumes. The stream goes on with the first data record and
  // does not repeat the start record.
  EXPECT_EQ(Send(*s, kCmdDownloadPause, control).result, 0);
  ASSERT_EQ(s->DownloadNext(0, &rec, &wait), SendStep::kSend);
  EXPECT_EQ(rec.kind, wire::kDownloadKindData);
  EXPECT_EQ(Send(*s, kCmdDownloadStop, control).result, 0);
  // Stopping drops the rest of the file at once, without a closing record.
  EXPECT_EQ(s->DownloadNext(0, &rec, &wait), SendStep::kDone);
  EXPECT_EQ(s->DownloadStarts(), 1u);
}

TEST_F(ServiceTest, SearchGoesThroughTheCard) {
  auto s = Make();
  const auto body = BuildSearchRequest({DateTime{2024, 1, 1, 0, 0, 0}, DateTime{2024, 1, 2, 0, 0, 0}});
  for (const uint32_t cmd : {kCmdSearch, kCmdSearchEx}) {
    const CommandAnswer a = Send(*s, cmd, body);
    // Each body of a search answer is one search packet, so offset 4 holds its record count. Both
    // commands must find all 3 clips.
    EXPECT_TRUE(a.answer);
    ASSERT_EQ(a.bodies.size(), 1u);
    EXPECT_EQ(wire::LoadU32(a.bodies[0].data() + 4), 3u);
  }
  EXPECT_TRUE(SdCardSession::Handles(0x4125));
  EXPECT_FALSE(SdCardSession::Handles(0x4117));
}

}  // namespace
}  // namespace rdz::sim
