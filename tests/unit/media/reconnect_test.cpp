// The reconnect supervisor of both tunnels: the event order of a flagged reconnect,
// failed restarts, frame silence through the clock seam, and talk across a restart.
#include <gtest/gtest.h>

#include <atomic>

#include "media/live_stream.h"
#include "media_session.h"

namespace rdz {
namespace {

using testing::Bytes;
using testing::Eventually;
using testing::MakeFrame;
using testing::MediaSession;
using testing::StreamInfoBody;

class PpcsReconnect : public MediaSession {
 protected:
  PpcsReconnect() : MediaSession(kPlatformPpcs) {}
};
class PpppReconnect : public MediaSession {
 protected:
  PpppReconnect() : MediaSession(kPlatformPppp) {}
};

// The receive thread gives up at once (-1006) in every run, so each restart is
// followed by the next pending reconnect.
TEST_F(PpcsReconnect, FlaggedStreamCountsPassesThenRestarts) {
  dev->liveIdle = QVP2P_ERROR_SESSION;
  ASSERT_EQ(QVP2P_SetReconnect(handle, 3000), 0);
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  EXPECT_NE(S()->hReconnectThread, 0u);
  // Three pending passes of an interval of 3000 ms: event 3, event 0, then the restart.
  ASSERT_TRUE(EventsBeginWith({1, 3, 0, 1, 3, 0, 1}));
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  EXPECT_EQ(S()->hReconnectThread, 0u);
  EXPECT_EQ(S()->s32ReconnectRun.load(), 0);
  EXPECT_EQ(dev->Count("Login"), 1);  // the PPCS restart keeps the device session
}

TEST_F(PpcsReconnect, FailedRestartReportsEventTwoAndIsRetried) {
  dev->liveIdle = QVP2P_ERROR_SESSION;
  ASSERT_EQ(QVP2P_SetReconnect(handle, 2000), 0);
  auto seen = std::make_shared<std::atomic<int>>(0);
  dev->replies.erase(0x1001);
  dev->onRequest = [seen](testing::FakeDevice &d, const testing::Request &r) {
    if (r.command != 0x1001) return;
    // The first start is answered, every later one refused.
    d.Push(0, MakeFrame(0x1001, StreamInfoBody(4, 640, 480, 0), ++*seen == 1 ? 0 : -1));
  };
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  ASSERT_TRUE(EventsBeginWith({1, 3, 0, 2, 3, 0, 2}));
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
}

TEST_F(PpcsReconnect, IntervalIsReadOnceAtTheSupervisorsStart) {
  dev->liveIdle = QVP2P_ERROR_SESSION;
  ASSERT_EQ(QVP2P_SetReconnect(handle, 2000), 0);
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  // Changed once the supervisor runs: with 0 it would restart without event 0.
  ASSERT_TRUE(EventsBeginWith({1, 3}));
  ASSERT_EQ(QVP2P_SetReconnect(handle, 0), 0);
  ASSERT_TRUE(EventsBeginWith({1, 3, 0, 1}));
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  // The next start takes the new value: no supervisor.
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  EXPECT_EQ(S()->hReconnectThread, 0u);
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
}

TEST_F(PpcsReconnect, SilenceBetween30And60SecondsRestartsOnTheSameSession) {
  ASSERT_EQ(QVP2P_SetReconnect(handle, 10000), 0);
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  ASSERT_TRUE(Eventually([&] { return S()->u32LastFrameTime.load() != 0; }));
  test_seams::AdvanceClock(35000);
  ASSERT_TRUE(EventsBeginWith({1, 4, 1}));
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  EXPECT_EQ(dev->Count("Login"), 1);
  EXPECT_GE(CountOf(0x1002), 2u);  // the restart's stop request, then the host's
}

TEST_F(PpcsReconnect, TalkIsStoppedAndReopenedAcrossARestart) {
  dev->liveIdle = QVP2P_ERROR_SESSION;
  ASSERT_EQ(QVP2P_SetReconnect(handle, 1000), 0);
  ASSERT_EQ(QVP2P_StartVoice(handle, 77), 0);
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  ASSERT_TRUE(EventsBeginWith({1, 3, 1}));
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  std::vector<uint32_t> talk;
  Bytes lastStart;
  for (const auto &r : dev->Requests()) {
    if (r.command == 0x1011 || r.command == 0x1012) talk.push_back(r.command);
    if (r.command == 0x1011) lastStart = r.body;
  }
  // Host start; the restart's stop (StopStream), then stop and start (StartStream).
  ASSERT_GE(talk.size(), 4u);
  EXPECT_EQ(std::vector<uint32_t>(talk.begin(), talk.begin() + 4),
            (std::vector<uint32_t>{0x1011, 0x1012, 0x1012, 0x1011}));
  Bytes want(8, 0);
  wire::StoreU32(want.data(), 1);
  wire::StoreU32(want.data() + 4, 77);
  EXPECT_EQ(lastStart, want);
}

TEST_F(PpppReconnect, FlaggedStreamLogsOutAndInAgain) {
  dev->liveIdle = QVP2P_ERROR_SESSION;
  ASSERT_EQ(QVP2P_SetReconnect(handle, 2000), 0);
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  ASSERT_TRUE(EventsBeginWith({1, 3, 0, 1}));
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  EXPECT_GE(dev->Count("Login"), 2);
  EXPECT_GE(dev->Count("Close"), 1);
}

TEST_F(PpppReconnect, SilenceReportsEventThreeAndReopensTheSession) {
  ASSERT_EQ(QVP2P_SetReconnect(handle, 10000), 0);
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  ASSERT_TRUE(Eventually([&] { return S()->u32LastFrameTime.load() != 0; }));
  test_seams::AdvanceClock(35000);
  ASSERT_TRUE(EventsBeginWith({1, 3, 1}));
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  EXPECT_EQ(dev->Count("Login"), 2);
}

TEST_F(PpppReconnect, FailedReloginIsRetriedAtOnce) {
  ASSERT_EQ(QVP2P_SetReconnect(handle, 10000), 0);
  ASSERT_EQ(QVP2P_StartStream(handle, 1, 0), 0);
  ASSERT_TRUE(Eventually([&] { return S()->u32LastFrameTime.load() != 0; }));
  dev->loginResults = {-1004, -1004};  // read only by the supervisor's logins from here on
  test_seams::AdvanceClock(35000);
  ASSERT_TRUE(EventsBeginWith({1, 3, 2, 2, 1}));
  ASSERT_EQ(QVP2P_StopStream(handle), 0);
  EXPECT_EQ(dev->Count("Login"), 4);
}

}  // namespace
}  // namespace rdz
