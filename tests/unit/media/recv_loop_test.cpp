// The frame receive loop of both tunnels, run on the test's thread over a scripted
// tunnel: the error rules, the key-frame wait, decryption, audio, the five-frame
// packet, stream-control start and the relay hour.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "session/session_registry.h"
#include "base/os.h"
#include "media/live_stream.h"
#include "media/media_common.h"
#include "media_fake.h"
#include "security/p2p_crypto.h"

namespace rdz {
namespace {

using testing::AvFrame;
using testing::Bytes;
using testing::Err;
using testing::Frm;
using testing::KeyFrame;
using testing::MediaDevice;
using testing::MediaTunnel;
using testing::Pattern;

constexpr char kUid[] = "AAAA-000001-ABCDE";

// One stream callback, with its data copied so that it can be checked after the loop has ended.
struct Delivery {
  int32_t type;
  Bytes data;
};

// Runs ThreadStreamRecv as a plain call on a session built by hand. The tests script the device,
// call Run and then look at got and the session's fields. Those with a table rebuild everything
// through TearDown and Make for every case, so that no counter or flag carries over.
class RecvLoop : public ::testing::Test {
 protected:
  void Make(int32_t platform) {
    dev = std::make_shared<MediaDevice>(platform);
    s = std::make_unique<SessionHandle>();
    listed = std::make_unique<test_seams::ListedSession>(s.get());
    MutexInit(&s->csResponse);
    std::snprintf(s->szDevUid, sizeof(s->szDevUid), "%s", kUid);
    s->pTunnel.reset(new MediaTunnel(dev));
    s->m_s32Handle = 7;
    s->s32NetType = 1;
    s->pfnStream = &RecvLoop::OnStream;
    s->pStreamUser = this;
  }
  void TearDown() override {
    // Tests call TearDown at the top of their loops, the first time before any session exists.
    if (s) {
      // Joined first, because the stream control thread may still be running when the parts of the
      // session are taken down.
      JoinThread(&s->hStreamCtrlThread);
      s->pTunnel.reset();
      s->pCrypto.reset();
      MutexDestroy(&s->csResponse);
    }
    test_seams::ResetClock();
    test_seams::SetStreamCtrlEntries(nullptr, nullptr);
  }
  // Runs the loop to its end on this thread; the script ends it with -1006 at the latest.
  void Run() {
    // The loop runs while this word stays 1; a delivery hook ends it early by storing 2.
    s->s32StreamRun = 1;
    ThreadStreamRecv(s.get());
  }
  static void OnStream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
    auto *self = static_cast<RecvLoop *>(user);
    const auto *p = static_cast<const uint8_t *>(data);
    self->got.push_back({type, Bytes(p, p + length)});
    // Called after the push, so the hook finds the current delivery counted in got.size().
    if (self->onDelivery) self->onDelivery(self->got.back());
  }
  static uint32_t Stamp(const Bytes &f) { return wire::LoadU32(f.data() + 8); }

  std::shared_ptr<MediaDevice> dev;
  std::unique_ptr<SessionHandle> s;
  std::unique_ptr<test_seams::ListedSession> listed;  // the exports take the handle
  std::vector<Delivery> got;
  std::function<void(const Delivery &)> onDelivery;
};

// ---- Error rules --------------------------------------------------------------------

TEST_F(RecvLoop, ErrorRulesOfBothTunnels) {
  // goesOn says whether the loop reads on after the error, and clears how often it empties the
  // live channel. The rows show that a buffer error depends on the network still being alive on
  // both platforms, while a read error is survived by PPCS alone, after one clear.
  struct Case {
    int32_t platform;
    int32_t code;
    bool networkAlive;
    bool goesOn;
    int clears;
  };
  const Case cases[] = {
      {kPlatformPpcs, QVP2P_ERROR_BUF, true, true, 0},
      {kPlatformPpcs, QVP2P_ERROR_BUF, false, false, 0},
      {kPlatformPpcs, QVP2P_ERROR_READ, true, true, 1},
      {kPlatformPpcs, QVP2P_ERROR_READ, false, false, 0},
      {kPlatformPpcs, QVP2P_ERROR_SESSION, true, false, 0},
      {kPlatformPpcs, QVP2P_ERROR_TIMEOUT, true, true, 0},
      {kPlatformPpcs, -3, true, true, 0},
      {kPlatformPppp, QVP2P_ERROR_BUF, true, true, 0},
      {kPlatformPppp, QVP2P_ERROR_BUF, false, false, 0},
      {kPlatformPppp, QVP2P_ERROR_READ, true, false, 0},
      {kPlatformPppp, QVP2P_ERROR_SESSION, true, false, 0},
      {kPlatformPppp, QVP2P_ERROR_TIMEOUT, true, true, 0},
      {kPlatformPppp, -3, true, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "platform " << c.platform << " code " << c.code << " alive "
                                      << c.networkAlive);
    TearDown();
    got.clear();
    Make(c.platform);
    // The answer the loop gets when it asks whether the connection is still there: a network type,
    // or an error when it is gone.
    dev->networkType = c.networkAlive ? 1 : QVP2P_ERROR_SESSION;
    // A key frame after the error stops the loop through its run word: delivered only
    // when the rule goes on.
    onDelivery = [this](const Delivery &) { s->s32StreamRun = 2; };
    dev->Script({Err(c.code), Frm(KeyFrame(Pattern(10, 1)))});
    Run();
    EXPECT_EQ(got.size(), c.goesOn ? 1u : 0u);
    // A loop that goes on delivers the key frame and ends through its run word, which asks for no
    // reconnect. A loop that gives up on the error sets the flag and delivers nothing.
    EXPECT_EQ(s->s32NeedReconnect.load(), c.goesOn ? 0 : 1);
    EXPECT_EQ(dev->liveClears.load(), c.clears);
  }
}

TEST_F(RecvLoop, NegativeSessionIdEndsTheLoopWithoutReading) {
  Make(kPlatformPpcs);
  s->m_s32Handle = -1;
  dev->Script({Frm(KeyFrame(Pattern(10, 1)))});
  Run();
  EXPECT_TRUE(got.empty());
  // Had the loop read anything, the frame would have been delivered and the idle error after it
  // would have set this flag.
  EXPECT_EQ(s->s32NeedReconnect.load(), 0);
}

// ---- Key frames ---------------------------------------------------------------------

TEST_F(RecvLoop, WaitsForTheFirstKeyFrameButDeliversAudioBeforeIt) {
  for (int32_t platform : {kPlatformPpcs, kPlatformPppp}) {
    TearDown();
    got.clear();
    Make(platform);
    // The video frame stamped 100 comes before any key frame and is dropped, so three of the four
    // frames arrive.
    dev->Script({Frm(AvFrame(wire::kFlagVideo, Pattern(30, 1), 100, 0)),
                 Frm(AvFrame(wire::kFlagAudio, Pattern(160, 2), 110)),
                 Frm(KeyFrame(Pattern(50, 3), 120)),
                 Frm(AvFrame(wire::kFlagVideo, Pattern(20, 4), 160, 0))});
    Run();
    ASSERT_EQ(got.size(), 3u) << platform;
    // 16 bytes of header, 4 of sub-header and 160 of payload.
    EXPECT_EQ(got[0].data.size(), 180u);  // audio, with its sub-header
    EXPECT_EQ(got[1].data, KeyFrame(Pattern(50, 3), 120));
    EXPECT_EQ(got[2].data, AvFrame(wire::kFlagVideo, Pattern(20, 4), 160, 0));
    // Counts the key frame and the video frame after it; the dropped frame is not counted either.
    EXPECT_EQ(s->u32RecvFrames.load(), 2u);  // audio is not counted
    EXPECT_EQ(s->u32LastTimeStamp.load(), 160u);
    EXPECT_NE(s->u32LastFrameTime.load(), 0u);
    EXPECT_NE(s->stFirstFrameTime.wYear, 0);
  }
}

TEST_F(RecvLoop, KeyFramesOfEncryptedSessionsHaveTheirFirst96BytesDecrypted) {
  struct Case {
    size_t payload;
    bool decrypted;
  };
  // 95 and 96 sit on either side of the limit: a shorter payload is passed on as it came. With 300
  // bytes the remaining 204 must stay unchanged.
  for (const Case c : {Case{95, false}, Case{96, true}, Case{300, true}}) {
    TearDown();
    got.clear();
    Make(kPlatformPppp);
    s->pCrypto = std::make_unique<CP2PCrypto>();
    s->pCrypto->Init(kUid);
    s->pCrypto->SetGeneration(0);
    s->stLoginInfo.s32LoginKind = 1;
    // Any bytes will do as cipher text, since the test compares two decryptions of the same input
    // and does not need a meaningful plain text.
    Bytes cipher = Pattern(c.payload, 9);
    dev->Script({Frm(KeyFrame(cipher))});
    Run();
    ASSERT_EQ(got.size(), 1u);
    Bytes want = cipher;
    if (c.decrypted) {
      // A second object with the same UID and generation works out the expected bytes, apart from
      // the session's own one.
      CP2PCrypto device;
      device.Init(kUid);
      device.SetGeneration(0);
      device.Decrypt(want.data(), 96);
    }
    // Skips the 16-byte header, which is not part of the encrypted bytes.
    EXPECT_EQ(Bytes(got[0].data.begin() + 16, got[0].data.end()), want) << c.payload;
  }
}

// ---- Audio ---------------------------------------------------------------------------

TEST_F(RecvLoop, AudioFramesUpToTheBufferAreDeliveredOneByteMoreIsDropped) {
  // Each limit is tried with a payload that just fits and one that is a byte longer. The limit
  // depends on platform and audio type, the size code on the type alone: 280 bytes on PPPP give
  // 0x14, as 40 bytes do on PPCS.
  struct Case {
    int32_t platform;
    uint32_t audioType;
    size_t payload;
    bool delivered;
    uint8_t code;
  };
  const Case cases[] = {
      {kPlatformPpcs, 1, 40, true, 0x14},   {kPlatformPpcs, 1, 41, false, 0},
      {kPlatformPpcs, 0, 160, true, 0x50},  {kPlatformPpcs, 0, 161, false, 0},
      {kPlatformPppp, 1, 280, true, 0x14},  {kPlatformPppp, 1, 281, false, 0},
      {kPlatformPppp, 0, 880, true, 0x50},  {kPlatformPppp, 0, 881, false, 0},
      {kPlatformPpcs, 7, 160, true, 0x00},  // unknown type: the size code stays clear
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.platform << "/" << c.audioType << "/" << c.payload);
    TearDown();
    got.clear();
    Make(c.platform);
    s->stStreamInfo.u32AudioType = c.audioType;
    Bytes payload = Pattern(c.payload, 5);
    // The small second frame shows whether the loop is still running: two deliveries when the
    // first fits, one when it is dropped.
    dev->Script({Frm(AvFrame(wire::kFlagAudio, payload, 4242, 0)), Frm(AvFrame(wire::kFlagAudio, Pattern(4, 1)))});
    Run();
    ASSERT_EQ(got.size(), c.delivered ? 2u : 1u);  // the loop goes on after a dropped one
    if (!c.delivered) continue;
    const Bytes &a = got[0].data;
    ASSERT_EQ(a.size(), 20 + c.payload);
    EXPECT_EQ(wire::LoadU32(a.data()), wire::kFlagAudio);
    // The length field grows by the sub-header, so 160 bytes of payload are announced as 164.
    EXPECT_EQ(wire::LoadU32(a.data() + 4), c.payload + 4);
    EXPECT_EQ(Stamp(a), 4242u);
    // The sub-header takes bytes 16 to 19, and its third byte is the size code.
    EXPECT_EQ(a[16], 0x00);
    EXPECT_EQ(a[17], 0x01);
    EXPECT_EQ(a[18], c.code);
    EXPECT_EQ(a[19], 0x00);
    EXPECT_EQ(Bytes(a.begin() + 20, a.end()), payload);
  }
}

TEST_F(RecvLoop, FiveFramePacketSplitsIntoStampedAudioFrames) {
  Make(kPlatformPppp);
  s->stStreamInfo.u32AudioType = 0;
  // Five payloads of 160 bytes, the size used for audio type 0.
  Bytes packet = Pattern(800, 3);
  dev->Script({Frm(AvFrame(wire::kFlagAudioBundle, packet, 1000))});
  Run();
  ASSERT_EQ(got.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    const Bytes &a = got[i].data;
    ASSERT_EQ(a.size(), 180u);
    EXPECT_EQ(wire::LoadU32(a.data()), wire::kFlagAudio);
    EXPECT_EQ(wire::LoadU32(a.data() + 4), 164u);
    // The packet has one stamp and the parts follow at 20 apart: 1000, 1020, 1040, 1060 and 1080.
    EXPECT_EQ(Stamp(a), 1000 + 20 * i);
    EXPECT_EQ(a[18], 0x50);
    EXPECT_EQ(Bytes(a.begin() + 20, a.end()), Bytes(packet.begin() + 160 * i, packet.begin() + 160 * (i + 1)));
  }
  // Split audio is left out of the frame count, as single audio frames are.
  EXPECT_EQ(s->u32RecvFrames.load(), 0u);
}

TEST_F(RecvLoop, ShortFiveFramePacketReadsZerosEvenAfterALargerFrame) {
  Make(kPlatformPppp);
  s->stStreamInfo.u32AudioType = 1;
  // The key frame leaves non-zero bytes where the short packet has none.
  Bytes packet = Pattern(90, 3);  // two and a quarter payloads of 40
  // The 4000 bytes of 0xAB would show up in the missing part of the packet if old buffer contents
  // were read.
  dev->Script({Frm(KeyFrame(Bytes(4000, 0xAB))), Frm(AvFrame(wire::kFlagAudioBundle, packet, 7))});
  Run();
  ASSERT_EQ(got.size(), 6u);
  Bytes whole = packet;
  // Five payloads of 40 make 200 bytes. The packet fills two, puts 10 bytes into the third, and
  // leaves the rest of that one and the last two as zeros.
  whole.resize(200, 0);
  for (uint32_t i = 0; i < 5; ++i) {
    // got[0] is the key frame, so the audio parts start at index 1.
    const Bytes &a = got[1 + i].data;
    ASSERT_EQ(a.size(), 60u);
    EXPECT_EQ(Bytes(a.begin() + 20, a.end()), Bytes(whole.begin() + 40 * i, whole.begin() + 40 * (i + 1))) << i;
  }
}

TEST_F(RecvLoop, PpcsPassesTheBundleFlagOnAsAFrame) {
  Make(kPlatformPpcs);
  Bytes f = AvFrame(wire::kFlagAudioBundle, Pattern(800, 3), 1000);
  // The key frame goes first, so the wait for one is over before the bundle arrives.
  dev->Script({Frm(KeyFrame(Pattern(8, 1))), Frm(f)});
  Run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].data, f);
}

// ---- Stream control ------------------------------------------------------------------

std::atomic<int> g_normalRuns{0};
std::atomic<int> g_fourSecondRuns{0};
// Stands in for a stream control thread; it counts its start and returns at once. The counters are
// atomic because it runs on another thread.
uint32_t CountNormal(void *) {
  ++g_normalRuns;
  return 0;
}
uint32_t CountFourSecond(void *) {
  ++g_fourSecondRuns;
  return 0;
}

TEST_F(RecvLoop, StreamControlStartsOnTheFirstFrameOnlyWhenEnabled) {
  struct Case {
    int32_t enable;
    bool fourSecondCap;
    int normal;
    int fourSecond;
  };
  // The capability only selects which entry is started. Without the enable word nothing starts, as
  // the last case shows.
  for (const Case c : {Case{0, false, 0, 0}, Case{1, false, 1, 0}, Case{1, true, 0, 1}, Case{0, true, 0, 0}}) {
    TearDown();
    got.clear();
    Make(kPlatformPpcs);
    test_seams::SetStreamCtrlEntries(CountNormal, CountFourSecond);
    // The counters are globals and outlive the fixture, so every case starts them again from zero.
    g_normalRuns = 0;
    g_fourSecondRuns = 0;
    s->s32StreamCtrlEnable = c.enable;
    // Sets capability bit 212: byte 26, bit 4, since 212 = 26 * 8 + 4.
    if (c.fourSecondCap) s->au8CmdCaps[212 / 8] = 1u << (212 % 8);
    // Three frames, yet at most one start is expected, so the later ones must not start the thread
    // again.
    dev->Script({Frm(KeyFrame(Pattern(8, 1))), Frm(KeyFrame(Pattern(8, 2))), Frm(KeyFrame(Pattern(8, 3)))});
    Run();
    EXPECT_EQ(s->hStreamCtrlThread != 0, c.enable != 0);
    // The counters are final only after the thread has ended, so it is joined before they are
    // read.
    JoinThread(&s->hStreamCtrlThread);
    EXPECT_EQ(g_normalRuns.load(), c.normal) << c.enable << c.fourSecondCap;
    EXPECT_EQ(g_fourSecondRuns.load(), c.fourSecond) << c.enable << c.fourSecondCap;
  }
}

// ---- Relay hour ------------------------------------------------------------------------

TEST_F(RecvLoop, RelayedStreamEndsAfterAnHourOtherPathsNever) {
  struct Case {
    int32_t netType;
    int64_t advanceMs;
    size_t delivered;
    int32_t flag;
  };
  // The two relay cases lie one second past the hour and one second short of it; the other paths
  // go on even after five hours.
  const Case cases[] = {
      {kNetTypeRelay, 3600 * 1000 + 1000, 2, 1},  // the late frame is delivered, then the loop ends
      {kNetTypeRelay, 3600 * 1000 - 1000, 4, 1},  // ends by the final -1006 instead
      {kNetTypeP2P, 3600 * 1000 * 5, 4, 1},
      {kNetTypeLan, 3600 * 1000 * 5, 4, 1},
  };
  for (const Case &c : cases) {
    TearDown();
    got.clear();
    Make(kPlatformPpcs);
    s->s32NetType = c.netType;
    // The session and the device report the same path, so it makes no difference which of them the
    // loop asks.
    dev->networkType = c.netType;
    onDelivery = [&](const Delivery &) {
      // During the second frame: the first one's time is taken after its delivery.
      if (got.size() == 2) test_seams::AdvanceClock(c.advanceMs);
    };
    dev->Script({Frm(KeyFrame(Pattern(8, 1))), Frm(AvFrame(wire::kFlagVideo, Pattern(8, 2))),
                 Frm(AvFrame(wire::kFlagVideo, Pattern(8, 3))), Frm(AvFrame(wire::kFlagVideo, Pattern(8, 4)))});
    Run();
    EXPECT_EQ(got.size(), c.delivered) << c.netType << " " << c.advanceMs;
    // Reaching the hour asks for a reconnect, just as the session error that ends the other cases
    // does.
    EXPECT_EQ(s->s32NeedReconnect.load(), c.flag);
  }
}

}  // namespace
}  // namespace rdz
