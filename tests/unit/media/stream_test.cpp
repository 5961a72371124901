// Live stream start and stop, the alarm push, callback re-entry and logout of a
// streaming session, over a logged-in session on a scripted device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "media/live_stream.h"
#include "media_session.h"

namespace rdz {
namespace {

using testing::AvFrame;
using testing::Bytes;
using testing::Frm;
using testing::KeyFrame;
using testing::MakeFrame;
using testing::MediaSession;
using testing::Pattern;
using testing::Recorder;
using testing::Reply;
using testing::StreamInfoBody;

class Stream : public MediaSession {
 protected:
  // Reconnection is off by default here, so a test that wants the reconnect worker has to switch
  // it on before it starts the stream. The fixture itself is the user value, which is how the
  // static callback finds its recorder.
  void SetUp() override {
    MediaSession::SetUp();
    ASSERT_EQ(QVP2P_SetReconnect(handle, 0), 0);
    ASSERT_EQ(QVP2P_SetStreamCallBack(handle, &Stream::OnStream, this), 0);
  }
  // Copies the bytes, so that a test can compare them after the callback has returned. The hook
  // runs before the frame is recorded: once a test has waited for a frame, it knows that the hook
  // for that frame has finished and its results are stored.
  static void OnStream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
    auto *self = static_cast<Stream *>(user);
    const auto *p = static_cast<const uint8_t *>(data);
    if (self->onStream) self->onStream(type);
    self->frames.Add({type, Bytes(p, p + length)});
  }
  struct Frame {
    int32_t type;
    Bytes data;
  };
  Recorder<Frame> frames;
  // Optional, and read from the callback without a lock, so set it before QVP2P_StartStream and
  // not while a stream runs.
  std::function<void(int32_t)> onStream;
};

TEST_F(Stream, StartSendsTheRequestReportsTheHeaderAndStartsTheThreads) {
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0xABCD), 0);
  SessionHandle *s = S();
  EXPECT_NE(s->hRecvThread, 0u);
  EXPECT_NE(s->hAlarmThread, 0u);
  EXPECT_EQ(s->hReconnectThread, 0u);  // reconnection off
  EXPECT_EQ(s->s32StreamRun.load(), 1);
  // The same 20 bytes serve twice: as the request kept in the session and as the body the device
  // received. The struct's memory layout is therefore the wire layout, and a reordered or padded
  // field fails both checks.
  const StreamReq want{1, 0xABCD, 2, 1, 0};
  EXPECT_EQ(std::memcmp(&s->stStreamReq, &want, sizeof(want)), 0);
  auto reqs = dev->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().command, 0x1001u);
  EXPECT_EQ(reqs.back().body, Bytes(reinterpret_cast<const uint8_t *>(&want), reinterpret_cast<const uint8_t *>(&want) + 20));
  // Read without waiting, because the header callback has to have run by the time
  // QVP2P_StartStream returns. No frames are scripted, so the header stays the one item.
  auto got = frames.Items();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 1);
  EXPECT_EQ(events.Items(), std::vector<int32_t>{QVP2P_EVENT_STREAM_STARTED});

  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  EXPECT_EQ(s->hRecvThread, 0u);
  EXPECT_EQ(s->hAlarmThread, 0u);
  EXPECT_EQ(s->hStreamCtrlThread, 0u);
  EXPECT_EQ(Commands().back(), 0x1002u);
}

TEST_F(Stream, StreamValueSetsMainSubOnlyForOneAndTwo) {
  struct Case {
    int32_t value;
    uint32_t mainSub;
  };
  // Runs in order on one session: 3 keeps what 1 set, 2 clears it, 3 keeps that.
  for (const Case c : {Case{3, 0}, Case{1, 1}, Case{3, 1}, Case{2, 0}, Case{7, 0}}) {
    ASSERT_EQ(QVP2P_StartStream(handle, c.value, 0), 0);
    EXPECT_EQ(S()->stStreamReq.u32MainSub, c.mainSub) << c.value;
    // The value itself is passed on unchanged, even 3 and 7, which have no say over u32MainSub.
    EXPECT_EQ(S()->stStreamReq.u32Stream, static_cast<uint32_t>(c.value));
    ASSERT_EQ(QVP2P_StopStream(handle), 0);
  }
}

// In this table codec 5 alone gets a flag of its own; 4, 0 and 96 share the other. The header
// handed to the host is four 32-bit values: the flag at offset 0, the width at 4, the height at 8
// and the last stream info value at 12.
TEST_F(Stream, HeaderFlagFollowsTheCodec) {
  struct Case {
    uint8_t codec;
    uint32_t flag;
  };
  for (const Case c : {Case{5, 0x54565848u}, Case{4, 0x53565848u}, Case{0, 0x53565848u}, Case{96, 0x53565848u}}) {
    // Has to be in place before the start, since the header is built from this answer.
    dev->replies[0x1001] = {Reply{StreamInfoBody(c.codec, 1920, 1080, 1)}};
    ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
    ASSERT_EQ(QVP2P_StopStream(handle), 0);
    // The recorder keeps the headers of earlier rounds too, so the last item is the one that
    // belongs to this case.
    auto got = frames.Items();
    ASSERT_FALSE(got.empty());
    const Bytes &h = got.back().data;
    ASSERT_EQ(h.size(), 16u);
    EXPECT_EQ(got.back().type, 1);
    EXPECT_EQ(wire::LoadU32(h.data()), c.flag) << int(c.codec);
    EXPECT_EQ(wire::LoadU32(h.data() + 4), 1920u);
    EXPECT_EQ(wire::LoadU32(h.data() + 8), 1080u);
    EXPECT_EQ(wire::LoadU32(h.data() + 12), 1u);
  }
}

// With 2 refusals, requests 1 and 2 are answered with -1 and request 3 with 0, so the start
// succeeds. With 3, the last attempt is refused as well and the start fails. Both rounds send
// exactly three requests, which shows that there is no fourth try.
TEST_F(Stream, RequestSucceedsAtTheThirdAttemptAndFailsAfterThree) {
  for (int refusals : {2, 3}) {
    // Without the canned reply, the hook below is what answers the request, so its count decides
    // the result.
    dev->replies.erase(0x1001);
    // Shared with the hook, which keeps its own reference, so the counter lives as long as any
    // copy of the hook. Each round begins again at 0.
    auto seen = std::make_shared<std::atomic<int>>(0);
    dev->onRequest = [seen, refusals](testing::FakeDevice &d, const testing::Request &r) {
      if (r.command != 0x1001) return;
      int n = ++*seen;
      d.Push(0, MakeFrame(0x1001, StreamInfoBody(4, 640, 480, 0), n <= refusals ? -1 : 0));
    };
    // The device's request log runs on across both rounds, so the difference is what counts.
    size_t before = CountOf(0x1001);
    int32_t r = QVP2P_StartStream(handle, 1, 0);
    EXPECT_EQ(CountOf(0x1001) - before, 3u);
    if (refusals == 2) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(S()->s32NeedReconnect.load(), 0);
      ASSERT_EQ(QVP2P_StopStream(handle), 0);
    } else {
      EXPECT_EQ(r, QVP2P_ERROR_STREAM);
      // A failed start leaves the session marked for reconnection but without stream threads, so
      // this branch has nothing to stop.
      EXPECT_EQ(S()->s32NeedReconnect.load(), 1);
      EXPECT_EQ(S()->hRecvThread, 0u);
      EXPECT_EQ(S()->hAlarmThread, 0u);
    }
    dev->onRequest = nullptr;
  }
}

// Stop does not first ask whether a stream is running: the device is told in any case, and the
// call succeeds.
TEST_F(Stream, StopOfAStreamThatNeverStartedStillSendsTheStopRequest) {
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  EXPECT_EQ(CountOf(0x1002), 1u);
  EXPECT_EQ(QVP2P_StopStream(nullptr), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_StartStream(nullptr, 1, 0), QVP2P_ERROR_PARAM);
}

TEST_F(Stream, StopWithoutDeviceSessionStillJoinsTheStreamThreads) {
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  // From here on the stop can do its local half alone. It still has to end both workers and report
  // success.
  S()->m_s32Handle = -1;  // the device session was lost under the running stream
  EXPECT_EQ(QVP2P_StopStream(handle), 0);
  EXPECT_EQ(S()->hRecvThread, 0u);
  EXPECT_EQ(S()->hAlarmThread, 0u);
  EXPECT_EQ(CountOf(0x1002), 0u);  // nothing is sent without a device session
}

TEST_F(Stream, FramesReachTheHostWithCounters) {
  S()->s32StreamCtrlEnable = 0;  // stream control would reset the frame counter
  dev->Script({Frm(KeyFrame(Pattern(100, 1), 40)), Frm(AvFrame(wire::kFlagVideo, Pattern(50, 2), 80))});
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  // Three items: the stream header and the two scripted frames.
  ASSERT_TRUE(frames.WaitFor([](const std::vector<Frame> &f) { return f.size() >= 3; }));
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  auto got = frames.Items();
  // Item 0 is the stream header. A frame reaches the host whole, with its own frame header in
  // front of the payload.
  EXPECT_EQ(got[1].data, KeyFrame(Pattern(100, 1), 40));
  // The stream header is not counted, so three callbacks make two received frames. The time stamp
  // kept is that of the last frame, 80, and not the key frame's 40.
  EXPECT_EQ(S()->u32RecvFrames.load(), 2u);
  EXPECT_EQ(S()->u32LastTimeStamp.load(), 80u);
}

// ---- Alarm push ------------------------------------------------------------------------

struct Push {
  uint32_t length;
  Bytes data;
  void *user;
};
// At namespace scope because the user pointer is itself under test and cannot carry the fixture.
// Records stay from one test to the next, so each test notes the size first and looks only at what
// came after it.
Recorder<Push> g_alarms;
Recorder<Push> g_hsr;
void OnAlarm(QVP2P_HANDLE, const void *data, uint32_t length, void *user) {
  const auto *p = static_cast<const uint8_t *>(data);
  g_alarms.Add({length, Bytes(p, p + length), user});
}
void OnHsr(QVP2P_HANDLE, const void *data, uint32_t length, void *user) {
  const auto *p = static_cast<const uint8_t *>(data);
  g_hsr.Add({length, Bytes(p, p + length), user});
}

// Of the five pushes, two must be left out: the 40-byte alarm and the unknown command. The last
// alarm comes after both, so its arrival also shows that they did not halt the channel.
TEST_F(Stream, AlarmAndHsrRecordsReachTheirCallbacksWithTheirUserValues) {
  int alarmUser = 0, hsrUser = 0;
  ASSERT_EQ(QVP2P_SetDataCallBack(handle, OnAlarm, &alarmUser), 0);
  ASSERT_EQ(QVP2P_SetHSRCallBack(handle, OnHsr, &hsrUser), 0);
  size_t alarmsBefore = g_alarms.Items().size(), hsrBefore = g_hsr.Items().size();
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  dev->Push(4, MakeFrame(0xF004, Pattern(40, 1)));    // wrong length: dropped
  dev->Push(4, MakeFrame(0x1234, Pattern(44, 1)));    // not a push
  dev->Push(4, MakeFrame(0xF004, Pattern(44, 2)));
  dev->Push(4, MakeFrame(0xF006, Pattern(5120, 3)));  // the largest body a response carries
  dev->Push(4, MakeFrame(0xF004, Pattern(44, 4)));
  ASSERT_TRUE(g_alarms.WaitFor([&](const std::vector<Push> &a) { return a.size() >= alarmsBefore + 2; }));
  ASSERT_TRUE(g_hsr.WaitFor([&](const std::vector<Push> &h) { return h.size() >= hsrBefore + 1; }));
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  auto alarms = g_alarms.Items();
  // The wait accepts more than two, so the exact count is taken after the stop, when a wrongly
  // delivered record would show up as a third.
  ASSERT_EQ(alarms.size(), alarmsBefore + 2);
  EXPECT_EQ(alarms[alarmsBefore].length, 44u);
  EXPECT_EQ(alarms[alarmsBefore].data, Pattern(44, 2));
  EXPECT_EQ(alarms[alarmsBefore].user, &alarmUser);
  EXPECT_EQ(alarms[alarmsBefore + 1].data, Pattern(44, 4));
  auto hsr = g_hsr.Items();
  ASSERT_EQ(hsr.size(), hsrBefore + 1);
  EXPECT_EQ(hsr.back().length, 5120u);
  EXPECT_EQ(hsr.back().data, Pattern(5120, 3));
  EXPECT_EQ(hsr.back().user, &hsrUser);
  for (uint32_t t : dev->recvTimeouts) EXPECT_EQ(t, 200u);
}

TEST_F(Stream, OutOfStepPushChannelIsDrainedSoAlarmsFlowAgain) {
  int user = 0;
  ASSERT_EQ(QVP2P_SetDataCallBack(handle, OnAlarm, &user), 0);
  size_t before = g_alarms.Items().size();
  // Set before the start, so the alarm worker meets the disturbed channel from its first read.
  dev->pushOutOfStep = true;
  dev->Push(4, MakeFrame(0xF004, Pattern(44, 7)));
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  EXPECT_TRUE(g_alarms.WaitFor([&](const std::vector<Push> &a) { return a.size() > before; }));
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  // Proves that the alarm got through by way of a clear, and not because the channel was in step
  // all along.
  EXPECT_GE(dev->pushClears.load(), 1);
  EXPECT_EQ(g_alarms.Items().back().data, Pattern(44, 7));
}

// ---- Callback re-entry and logout ------------------------------------------------------------

TEST_F(Stream, StopLogoutAndDeInitFromInsideCallbacksAreRefused) {
  // 1 means that the call has not been made yet; each variable is overwritten with the result of
  // its call.
  std::atomic<int32_t> stopInFrame{1}, logoutInFrame{1}, deinitInFrame{1}, stopInHeader{1};
  onStream = [&](int32_t type) {
    if (type == 1) {
      stopInHeader = QVP2P_StopStream(handle);
      return;
    }
    // One round of calls is enough: after the first frame has stored its result, later frames
    // leave the values alone.
    if (stopInFrame != 1) return;
    stopInFrame = QVP2P_StopStream(handle);
    logoutInFrame = QVP2P_Logout(handle);
    deinitInFrame = QVP2P_DeInit();
  };
  dev->Script({Frm(KeyFrame(Pattern(10, 1)))});
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  // The header and one frame. As the hook runs before the recording, all four results are stored
  // by now.
  ASSERT_TRUE(frames.WaitFor([](const std::vector<Frame> &f) { return f.size() >= 2; }));
  EXPECT_EQ(stopInHeader.load(), QVP2P_ERROR_THREAD);
  EXPECT_EQ(stopInFrame.load(), QVP2P_ERROR_THREAD);
  EXPECT_EQ(logoutInFrame.load(), QVP2P_ERROR_THREAD);
  EXPECT_EQ(deinitInFrame.load(), QVP2P_ERROR_THREAD);
  // From the host's own thread the same calls go through.
  EXPECT_EQ(QVP2P_StopStream(handle), 0);
}

TEST_F(Stream, LogoutFromTheLogoutEventIsRefusedAndTheOuterOneCompletes) {
  std::atomic<int32_t> inner{1};
  // The event is raised while the outer logout is still under way, so the inner call comes from
  // inside a callback and must return an error instead of tearing the session down twice.
  onEvent = [&](int32_t e) {
    if (e == QVP2P_EVENT_LOGOUT) inner = QVP2P_Logout(handle);
  };
  EXPECT_EQ(QVP2P_Logout(handle), 0);
  // The session is gone after a successful logout, so the fixture must not keep the old handle.
  handle = nullptr;
  EXPECT_EQ(inner.load(), QVP2P_ERROR_THREAD);
  EXPECT_EQ(dev->Count("Destroyed"), 1);
}

TEST_F(Stream, LogoutOfAStreamingSessionJoinsEveryWorker) {
  // Overrides the fixture's setting, so a third worker, the reconnect thread, runs beside the
  // receive and alarm threads.
  ASSERT_EQ(QVP2P_SetReconnect(handle, 10000), 0);
  dev->Script({Frm(KeyFrame(Pattern(10, 1))), Frm(AvFrame(wire::kFlagVideo, Pattern(10, 2)))});
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  EXPECT_NE(S()->hReconnectThread, 0u);
  ASSERT_TRUE(frames.WaitFor([](const std::vector<Frame> &f) { return f.size() >= 3; }));
  // Called without a stop before it: logout has to end the running stream by itself.
  EXPECT_EQ(QVP2P_Logout(handle), 0);
  handle = nullptr;
  EXPECT_EQ(dev->Count("Destroyed"), 1);
}

}  // namespace
}  // namespace rdz
