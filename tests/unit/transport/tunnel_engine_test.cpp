// The send, receive, frame and drain loops of the tunnel engine under each
// library policy, over the scripted fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "RiDizIvo.h"
#include "fake_p2p.h"
#include "base/os.h"
#include "p2p_api_common.h"
#include "transport/daza_net.h"
#include "transport/kw_daza_net.h"
#include "transport/tunables.h"
#include "transport/tunnel_engine.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using testing::FakeP2P;
using testing::MakeAvFrame;
using testing::MakeCmdFrame;
using testing::P2POp;

constexpr int32_t kH = FakeP2P::kSession;

// The bytes run 3, 10, 17 and so on, modulo 256. As 7 is odd, all 256 values appear before the
// sequence repeats.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

// Compile-time description of one library for the typed tests: the engine policy, the fake to
// install, and the error a reply with a wrong head flag gives. That error is QVP2P_ERROR_READ here
// and QVP2P_ERROR_HEAD under Pppp.
struct Ppcs {
  static const TunnelPolicy &Policy() { return kPpcsPolicy; }
  static constexpr P2PLibrary kLib = P2PLibrary::kPpcs;
  static constexpr int32_t kBadHead = QVP2P_ERROR_READ;
};
struct Pppp {
  static const TunnelPolicy &Policy() { return kPpppPolicy; }
  static constexpr P2PLibrary kLib = P2PLibrary::kPppp;
  static constexpr int32_t kBadHead = QVP2P_ERROR_HEAD;
};

// Run-time counterpart of the two structs above, for the parameterised tests where the library is
// a value and not a type.
const TunnelPolicy &PolicyOf(P2PLibrary lib) { return lib == P2PLibrary::kPpcs ? kPpcsPolicy : kPpppPolicy; }

// Fixture run once per library. The fake is declared before the engine, so it is built first and
// destroyed last. Tests reach the members through this-> because the base class depends on the
// template parameter.
template <typename Lib>
class EachPolicy : public ::testing::Test {
 protected:
  // The clock and the send limit are not members of the fixture, so values a test leaves in them
  // would carry over into the next one.
  void TearDown() override {
    test_seams::ResetClock();
    test_seams::SetSendDataLimitMs(0);
  }
  // Passes count both as the buffer size and as the bytes wanted, and drops the running total.
  // Tests that call this check only the return value, which is the full count on success.
  int32_t RecvData(uint8_t *buf, uint32_t count, uint32_t timeout, int32_t ch = 2) {
    uint32_t got = 0;
    return engine.DAZA_RecvData(kH, ch, buf, count, count, &got, timeout);
  }
  FakeP2P fake{Lib::kLib};
  TunnelEngine engine{Lib::Policy()};
};
using Policies = ::testing::Types<Ppcs, Pppp>;
TYPED_TEST_SUITE(EachPolicy, Policies);

// ---- DAZA_SendFrame ---------------------------------------------------------------

TYPED_TEST(EachPolicy, SendFrameWritesPiecesOfAtMost32768InOrder) {
  // 70000 = 2 * 32768 + 4464, which gives two full pieces and a short one.
  auto data = Pattern(70000);
  ASSERT_EQ(this->engine.DAZA_SendFrame(kH, 1, data.data(), 70000), 0);
  auto writes = this->fake.CallsOf(P2POp::kWrite);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].length, 32768);
  EXPECT_EQ(writes[1].length, 32768);
  EXPECT_EQ(writes[2].length, 4464);
  for (const auto &w : writes) EXPECT_EQ(w.channel, 1);
  EXPECT_EQ(this->fake.Written(1), data);
  // The free space is asked for; the read count is not.
  auto checks = this->fake.CallsOf(P2POp::kCheckBuffer);
  // One check covers the whole frame. The space is not asked for again between pieces.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(checks[0].askedWaiting);
  EXPECT_FALSE(checks[0].askedReadable);
}

TYPED_TEST(EachPolicy, SendFrameRefusesWhatDoesNotFitTheSendBuffer) {
  // The limit is inclusive and counts what is already waiting: with 0 bytes waiting a frame of
  // exactly kMaxSendWaiting passes, and with 1 byte waiting the largest frame is one byte shorter.
  std::vector<uint8_t> big(wire::kMaxSendWaiting, 0x5A);
  EXPECT_EQ(this->engine.DAZA_SendFrame(kH, 2, big.data(), wire::kMaxSendWaiting), 0);
  EXPECT_EQ(this->fake.CountOf(P2POp::kWrite), wire::kMaxSendWaiting / wire::kMaxWritePiece);

  this->fake.ClearCalls();
  this->fake.SetWaiting(2, 1);
  // The refusal comes before any piece is written. The total checked below holds only the frame
  // that was accepted afterwards.
  EXPECT_EQ(this->engine.DAZA_SendFrame(kH, 2, big.data(), wire::kMaxSendWaiting), QVP2P_ERROR_BUF);
  EXPECT_EQ(this->engine.DAZA_SendFrame(kH, 2, big.data(), wire::kMaxSendWaiting - 1), 0);
  EXPECT_EQ(this->fake.Written(2).size(), wire::kMaxSendWaiting - 1);
}

TYPED_TEST(EachPolicy, SendFrameFailures) {
  auto data = Pattern(100000);
  EXPECT_EQ(this->engine.DAZA_SendFrame(-1, 1, data.data(), 10), QVP2P_ERROR_SESSION);
  EXPECT_TRUE(this->fake.Calls().empty());

  // An empty frame counts as sent, with no write made. Only the write count is checked here, so a
  // buffer check may still take place.
  EXPECT_EQ(this->engine.DAZA_SendFrame(kH, 1, data.data(), 0), 0);
  EXPECT_EQ(this->fake.CountOf(P2POp::kWrite), 0u);

  this->fake.Script(P2POp::kCheckBuffer, {-11});
  EXPECT_EQ(this->engine.DAZA_SendFrame(kH, 1, data.data(), 10), QVP2P_ERROR_SESSION);
  EXPECT_EQ(this->fake.CountOf(P2POp::kWrite), 0u);

  // The first failing write ends the frame; even -3 is not retried.
  this->fake.Script(P2POp::kWrite, {32768, -3});
  // 100000 bytes would need four writes (3 * 32768 + 1696). The second one fails, so the frame is
  // left half sent and the caller gets an error, not a byte count.
  EXPECT_EQ(this->engine.DAZA_SendFrame(kH, 1, data.data(), 100000), QVP2P_ERROR_SESSION);
  EXPECT_EQ(this->fake.CountOf(P2POp::kWrite), 2u);
}

// ---- DAZA_SendData ----------------------------------------------------------------

TYPED_TEST(EachPolicy, SendDataResendsTheRestAfterPartialWrites) {
  auto data = Pattern(2500);
  this->fake.SetWriteLimit(1000);
  // Success is the number of bytes sent, unlike DAZA_SendFrame, which answers 0. With at most 1000
  // bytes taken per write, the requests shrink from 2500 to 1500 to 500, each starting where the
  // last one stopped.
  EXPECT_EQ(this->engine.DAZA_SendData(kH, 0, data.data(), 2500), 2500);
  auto writes = this->fake.CallsOf(P2POp::kWrite);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].length, 2500);
  EXPECT_EQ(writes[1].length, 1500);
  EXPECT_EQ(writes[2].length, 500);
  EXPECT_EQ(this->fake.Written(0), data);
}

TYPED_TEST(EachPolicy, SendDataWithoutSessionIsAWriteError) {
  uint8_t b[4] = {};
  // The same negative id gives QVP2P_ERROR_SESSION from DAZA_SendFrame. Callers that tell the two
  // errors apart depend on this difference.
  EXPECT_EQ(this->engine.DAZA_SendData(-1, 0, b, 4), QVP2P_ERROR_WRITE);
  EXPECT_TRUE(this->fake.Calls().empty());
}

TYPED_TEST(EachPolicy, SendDataStopsAtTheTimeLimit) {
  // A library that keeps refusing without a fatal code: each write moves the
  // clock by a second, so the 30 s limit passes after about 30 passes.
  this->fake.SetDefault(P2POp::kWrite, -3);
  this->fake.OnCall([](P2POp op) {
    if (op == P2POp::kWrite) test_seams::AdvanceClock(1000);
  });
  uint8_t b[8] = {};
  EXPECT_EQ(this->engine.DAZA_SendData(kH, 0, b, 8), QVP2P_ERROR_WRITE);
  const size_t writes = this->fake.CountOf(P2POp::kWrite);
  // The range leaves room for the limit to be compared before or after a write, so the test does
  // not fix the exact pass on which the loop gives up.
  EXPECT_GE(writes, 30u);
  EXPECT_LE(writes, 32u);

  this->fake.ClearCalls();
  // With the limit lowered to 5000 ms and still one second per write, the loop ends after about
  // five passes. This shows that the limit is read from the seam and not fixed at 30 s.
  test_seams::SetSendDataLimitMs(5000);
  EXPECT_EQ(this->engine.DAZA_SendData(kH, 0, b, 8), QVP2P_ERROR_WRITE);
  EXPECT_GE(this->fake.CountOf(P2POp::kWrite), 5u);
  EXPECT_LE(this->fake.CountOf(P2POp::kWrite), 7u);
  this->fake.OnCall(nullptr);
}

// ---- DAZA_RecvData ----------------------------------------------------------------

TYPED_TEST(EachPolicy, RecvDataOfZeroBytesCallsNothing) {
  uint8_t b[4];
  EXPECT_EQ(this->RecvData(b, 0, 1000), 0);
  EXPECT_TRUE(this->fake.Calls().empty());
}

TYPED_TEST(EachPolicy, EachLibraryReadGetsAThirdOfTheTimeOut) {
  auto data = Pattern(300);
  this->fake.Deliver(2, data, 50);
  std::vector<uint8_t> buf(300);
  ASSERT_EQ(this->RecvData(buf.data(), 300, 1000), 300);
  EXPECT_EQ(buf, data);
  auto reads = this->fake.CallsOf(P2POp::kRead);
  ASSERT_FALSE(reads.empty());
  // 1000 / 3 is an integer division, so the remainder is dropped and each read gets 333 ms.
  for (const auto &r : reads) EXPECT_EQ(r.timeoutMs, 333u);
}

TYPED_TEST(EachPolicy, RecvDataTimesOut) {
  uint8_t b[16];
  // Nothing is delivered, and each buffer check moves the test clock by 400 ms. Three checks make
  // 1200 ms, past the 1000 ms allowed, so a loop that watches the clock stays within four.
  this->fake.OnCall([](P2POp op) {
    if (op == P2POp::kCheckBuffer) test_seams::AdvanceClock(400);
  });
  EXPECT_EQ(this->RecvData(b, 16, 1000), QVP2P_ERROR_TIMEOUT);
  EXPECT_LE(this->fake.CountOf(P2POp::kCheckBuffer), 4u);
  this->fake.OnCall(nullptr);
}

// A closed session answers every wait at once (CLOSED is always reported). A read
// over one must still sleep its pauses instead of turning into a busy loop that
// polls until its time-out.
std::atomic<uint32_t> g_closedWaits{0};
int32_t AnswerClosed(int32_t, uint8_t, uint32_t, uint32_t) {
  g_closedWaits.fetch_add(1);
  return static_cast<int32_t>(P2P_WAIT_CLOSED);
}

TYPED_TEST(EachPolicy, AReadOverAClosedSessionPausesInsteadOfSpinning) {
  // Starts from the binding in force and replaces only Wait. The other calls still reach the fake,
  // which is why its buffer checks can be counted below.
  P2PBinding closed = Binding(TypeParam::kLib);
  closed.Wait = &AnswerClosed;
  test_seams::InstallP2PBinding(TypeParam::kLib, &closed);
  // The counter is shared by both typed runs of this test, so each run has to start it from zero.
  g_closedWaits = 0;
  uint8_t b[16];
  EXPECT_EQ(this->RecvData(b, 16, 200), QVP2P_ERROR_TIMEOUT);
  EXPECT_GE(g_closedWaits.load(), 1u);
  // One pass and its pause fill the 200 ms; a spinning loop polls thousands of times.
  EXPECT_LE(this->fake.CountOf(P2POp::kCheckBuffer), 4u);
  EXPECT_LE(g_closedWaits.load(), 4u);
}

TEST(RecvDataForm, PpppReadsOnlyAWholeBufferedRemainder) {
  FakeP2P fake(P2PLibrary::kPppp);
  TunnelEngine tun(kPpppPolicy);
  auto data = Pattern(100);
  fake.Deliver(2, data, 10);
  std::vector<uint8_t> buf(100);
  uint32_t got = 0;
  // The data comes in pieces of 10, yet there is a single read of 100: this policy keeps checking
  // until the whole remainder is buffered. Nine checks are made for that one read.
  ASSERT_EQ(tun.DAZA_RecvData(kH, 2, buf.data(), 100, 100, &got, 5000), 100);
  EXPECT_EQ(buf, data);
  auto reads = fake.CallsOf(P2POp::kRead);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].length, 100);
  EXPECT_EQ(fake.CountOf(P2POp::kCheckBuffer), 9u);
}

TEST(RecvDataForm, PpcsReadsWhateverHasArrived) {
  FakeP2P fake(P2PLibrary::kPpcs);
  TunnelEngine tun(kPpcsPolicy);
  auto data = Pattern(100);
  fake.Deliver(2, data, 40);
  std::vector<uint8_t> buf(100);
  uint32_t got = 0;
  ASSERT_EQ(tun.DAZA_RecvData(kH, 2, buf.data(), 100, 100, &got, 5000), 100);
  EXPECT_EQ(buf, data);
  auto reads = fake.CallsOf(P2POp::kRead);
  // Each read asks for the whole remainder, though only 80 bytes are there.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].length, 100);
  EXPECT_EQ(reads[0].delivered, 80);
  // 100 wanted less the 80 already delivered leaves 20, so a read never asks for more than the
  // caller's buffer still has room for.
  EXPECT_EQ(reads[1].length, 20);
}

// ---- The fatal codes of each loop ---------------------------------------------------

enum class Loop { kSendCheck, kSendWrite, kRecvCheck };

struct FatalCase {
  P2PLibrary lib;
  Loop loop;
  int32_t code;
  bool fatal;
};

class FatalCodes : public ::testing::TestWithParam<FatalCase> {};

// The code is scripted for one call only. A fatal one must end the loop there; any other must be
// followed by a retry that moves all 64 bytes intact, so a loop that ignores the code and loses
// data fails as well.
TEST_P(FatalCodes, EndTheLoopOrAreRetried) {
  const FatalCase c = GetParam();
  FakeP2P fake(c.lib);
  TunnelEngine engine(PolicyOf(c.lib));
  auto data = Pattern(64);
  if (c.loop == Loop::kRecvCheck) {
    fake.Deliver(2, data);
    fake.Script(P2POp::kCheckBuffer, {c.code});
    std::vector<uint8_t> buf(64);
    uint32_t got = 0;
    int32_t r = engine.DAZA_RecvData(kH, 2, buf.data(), 64, 64, &got, 5000);
    // A fatal code surfaces as QVP2P_ERROR_SESSION from the receive loop but as QVP2P_ERROR_WRITE
    // from the send loop below. The library's own code is not passed on in either case.
    if (c.fatal) {
      EXPECT_EQ(r, QVP2P_ERROR_SESSION);
      EXPECT_EQ(fake.CountOf(P2POp::kRead), 0u);
    } else {
      EXPECT_EQ(r, 64);
      EXPECT_EQ(buf, data);
    }
    return;
  }
  fake.Script(c.loop == Loop::kSendCheck ? P2POp::kCheckBuffer : P2POp::kWrite, {c.code});
  int32_t r = engine.DAZA_SendData(kH, 0, data.data(), 64);
  if (c.fatal) {
    EXPECT_EQ(r, QVP2P_ERROR_WRITE);
    EXPECT_TRUE(fake.Written(0).empty());
  } else {
    EXPECT_EQ(r, 64);
    EXPECT_EQ(fake.Written(0), data);
  }
}

constexpr P2PLibrary kS = P2PLibrary::kPpcs;
constexpr P2PLibrary kK = P2PLibrary::kPppp;

INSTANTIATE_TEST_SUITE_P(
    Table, FatalCodes,
    ::testing::Values(
        // PPCS send loop: buffer check.
        FatalCase{kS, Loop::kSendCheck, -11, true}, FatalCase{kS, Loop::kSendCheck, -12, true},
        FatalCase{kS, Loop::kSendCheck, -13, true}, FatalCase{kS, Loop::kSendCheck, -20, true},
        FatalCase{kS, Loop::kSendCheck, -3, false}, FatalCase{kS, Loop::kSendCheck, -14, true},
        FatalCase{kS, Loop::kSendCheck, -5, false}, FatalCase{kS, Loop::kSendCheck, -1, true},
        // PPCS send loop: write.
        FatalCase{kS, Loop::kSendWrite, -12, true}, FatalCase{kS, Loop::kSendWrite, -13, true},
        FatalCase{kS, Loop::kSendWrite, -14, true}, FatalCase{kS, Loop::kSendWrite, -20, true},
        FatalCase{kS, Loop::kSendWrite, -3, false}, FatalCase{kS, Loop::kSendWrite, -11, true},
        FatalCase{kS, Loop::kSendWrite, -1, true}, FatalCase{kS, Loop::kSendWrite, -5, false},
        // PPPP send loop: any buffer-check failure; writes -12, -13, -14, and -1 and
        // -11 (the library stopped, the session gone), as everywhere.
        FatalCase{kK, Loop::kSendCheck, -3, true}, FatalCase{kK, Loop::kSendCheck, -5, true},
        FatalCase{kK, Loop::kSendWrite, -12, true}, FatalCase{kK, Loop::kSendWrite, -13, true},
        FatalCase{kK, Loop::kSendWrite, -14, true}, FatalCase{kK, Loop::kSendWrite, -20, false},
        FatalCase{kK, Loop::kSendWrite, -11, true}, FatalCase{kK, Loop::kSendWrite, -3, false},
        FatalCase{kK, Loop::kSendWrite, -1, true}, FatalCase{kK, Loop::kSendWrite, -5, false},
        // Receive loops.
        FatalCase{kS, Loop::kRecvCheck, -11, true}, FatalCase{kS, Loop::kRecvCheck, -12, true},
        FatalCase{kS, Loop::kRecvCheck, -13, true}, FatalCase{kS, Loop::kRecvCheck, -20, true},
        FatalCase{kS, Loop::kRecvCheck, -3, false}, FatalCase{kS, Loop::kRecvCheck, -14, true},
        FatalCase{kS, Loop::kRecvCheck, -1, true}, FatalCase{kK, Loop::kRecvCheck, -1, true},
        FatalCase{kS, Loop::kRecvCheck, -5, false}, FatalCase{kK, Loop::kRecvCheck, -3, true},
        FatalCase{kK, Loop::kRecvCheck, -5, true}, FatalCase{kK, Loop::kRecvCheck, -14, true}));

// ---- Frame readers ------------------------------------------------------------------

TYPED_TEST(EachPolicy, FrameBodyMustFitTheBuffer) {
  constexpr uint32_t kSize = 64;
  // The 8 extra bytes are a guard: the engine is told the buffer holds 64, and the first guard
  // byte must still be 0xEE afterwards. The frame fits exactly, with 16 header bytes and 48 of
  // body.
  std::vector<uint8_t> buf(kSize + 8, 0xEE);
  auto exact = MakeAvFrame(wire::kFlagVideo, Pattern(kSize - 16), 99, 1);
  this->fake.Deliver(2, exact);
  EXPECT_EQ(this->engine.DAZA_ReadAVFrame(kH, 2, buf.data(), kSize, 1000), static_cast<int32_t>(kSize));
  EXPECT_TRUE(std::equal(exact.begin(), exact.end(), buf.begin()));
  EXPECT_EQ(buf[kSize], 0xEE);

  // One byte more: refused, and the body stays in the channel for the drain.
  this->fake.Deliver(2, MakeAvFrame(wire::kFlagVideo, Pattern(kSize - 15)));
  EXPECT_EQ(this->engine.DAZA_ReadAVFrame(kH, 2, buf.data(), kSize, 1000), QVP2P_ERROR_READ);
  // The frame was 65 bytes. Its 16-byte header is used up before the size can be judged, so 49
  // bytes of body remain. The next read on this channel would start inside that body unless it is
  // drained first.
  EXPECT_EQ(this->fake.Pending(2), kSize - 15);
}

TYPED_TEST(EachPolicy, DownloadFrameBodyMustFitTheBuffer) {
  constexpr uint32_t kSize = 40;
  // Download frames have a 12-byte header, so a 40-byte buffer takes a body of 28. The second
  // frame announces 29 and is one byte longer to match.
  std::vector<uint8_t> frame(12 + kSize - 12);
  wire::StoreDownloadHeader(frame.data(), kSize - 12, 0x73);
  this->fake.Deliver(5, frame);
  std::vector<uint8_t> buf(kSize);
  EXPECT_EQ(this->engine.DAZA_ReadDownloadFrame(kH, 5, buf.data(), kSize, 1000), static_cast<int32_t>(kSize));
  wire::StoreDownloadHeader(frame.data(), kSize - 11, 1);
  frame.push_back(0);
  this->fake.Deliver(5, frame);
  EXPECT_EQ(this->engine.DAZA_ReadDownloadFrame(kH, 5, buf.data(), kSize, 1000), QVP2P_ERROR_READ);
}

TYPED_TEST(EachPolicy, ReadersRefuseNegativeIdsAndTinyBuffers) {
  uint8_t b[16];
  EXPECT_EQ(this->engine.DAZA_ReadAVFrame(-1, 2, b, 16, 100), QVP2P_ERROR_SESSION);
  EXPECT_EQ(this->engine.DAZA_ReadPlaybackFrame(-1, 3, b, 16, 100), QVP2P_ERROR_SESSION);
  EXPECT_EQ(this->engine.DAZA_ReadDownloadFrame(-1, 5, b, 16, 100), QVP2P_ERROR_SESSION);
  // A 16-byte buffer is also too small for a response, yet the answer is the session error: the id
  // is checked before the buffer size.
  EXPECT_EQ(this->engine.DAZA_RecvResponse(-1, 0, b, 16, 100), QVP2P_ERROR_SESSION);
  // 15 bytes can't hold even the 16-byte frame header, so the call is refused before the library
  // is asked.
  EXPECT_EQ(this->engine.DAZA_ReadAVFrame(kH, 2, b, 15, 100), QVP2P_ERROR_PARAM);
  EXPECT_TRUE(this->fake.Calls().empty());
}

enum class Reader { kLive, kPlayback, kDownload };

// One flag offered to one reader under one policy. An expected value of 0 stands for success and
// is turned into the real frame length by the test.
struct FlagCase {
  P2PLibrary lib;
  Reader reader;
  uint32_t flag;
  int32_t expected;  // 0: accepted
};

class FlagSets : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagSets, AcceptedPerReaderAndPolicy) {
  const FlagCase c = GetParam();
  FakeP2P fake(c.lib);
  TunnelEngine engine(PolicyOf(c.lib));
  // The flag sits at offset 0 and the body size at offset 4 in both header forms; only the header
  // length differs. A single frame builder therefore serves all three readers.
  const uint32_t header = c.reader == Reader::kDownload ? 12 : 16;
  std::vector<uint8_t> frame(header + 4, 0x11);
  wire::StoreU32(frame.data(), c.flag);
  wire::StoreU32(frame.data() + 4, 4);
  fake.Deliver(3, frame);
  std::vector<uint8_t> buf(256);
  int32_t r;
  switch (c.reader) {
    case Reader::kLive:
      r = engine.DAZA_ReadAVFrame(kH, 3, buf.data(), 256, 1000);
      break;
    case Reader::kPlayback:
      r = engine.DAZA_ReadPlaybackFrame(kH, 3, buf.data(), 256, 1000);
      break;
    default:
      r = engine.DAZA_ReadDownloadFrame(kH, 3, buf.data(), 256, 1000);
      break;
  }
  // An accepted frame returns header plus body: 16 + 4 = 20 for live and playback, 12 + 4 = 16 for
  // download.
  EXPECT_EQ(r, c.expected == 0 ? static_cast<int32_t>(header + 4) : c.expected) << std::hex << c.flag;
}

// Builds 8 flags * 6 reader and library pairs = 48 cases. A refused flag is QVP2P_ERROR_READ from
// the live reader but QVP2P_ERROR_FRAME from the other two. The libraries differ only in
// kFlagAudioBundle, which PPPP accepts for live and playback.
std::vector<FlagCase> FlagTable() {
  const uint32_t flags[] = {wire::kFlagVideo,    wire::kFlagAudio,       wire::kFlagEndOfStream,
                            wire::kFlagPlayback, wire::kFlagSeekPos,     wire::kFlagAudioBundle,
                            wire::kDownloadFlag, 0x12345678u};
  // Accepted flags per reader, by index above: live, playback.
  const bool sysLive[] = {true, true, true, false, false, false, false, false};
  const bool sysPlay[] = {true, true, true, true, true, false, false, false};
  const bool kwLive[] = {true, true, true, false, false, true, false, false};
  const bool kwPlay[] = {true, true, true, true, true, true, false, false};
  std::vector<FlagCase> t;
  // The bool rows are matched to the flags by position, so a new flag needs an entry in each row
  // at the same index and a higher loop bound.
  for (int i = 0; i < 8; ++i) {
    t.push_back({kS, Reader::kLive, flags[i], sysLive[i] ? 0 : QVP2P_ERROR_READ});
    t.push_back({kS, Reader::kPlayback, flags[i], sysPlay[i] ? 0 : QVP2P_ERROR_FRAME});
    t.push_back({kK, Reader::kLive, flags[i], kwLive[i] ? 0 : QVP2P_ERROR_READ});
    t.push_back({kK, Reader::kPlayback, flags[i], kwPlay[i] ? 0 : QVP2P_ERROR_FRAME});
    const int32_t dl = flags[i] == wire::kDownloadFlag ? 0 : QVP2P_ERROR_FRAME;
    t.push_back({kS, Reader::kDownload, flags[i], dl});
    t.push_back({kK, Reader::kDownload, flags[i], dl});
  }
  return t;
}

INSTANTIATE_TEST_SUITE_P(Table, FlagSets, ::testing::ValuesIn(FlagTable()));

// ---- DAZA_RecvResponse ----------------------------------------------------------------

TYPED_TEST(EachPolicy, ResponseBodyLimitIs5120) {
  std::vector<uint8_t> buf(wire::kCmdFrameMax);
  this->fake.Deliver(0, MakeCmdFrame(0x4117, 0, Pattern(5120)));
  // 5144 is the 24-byte command header plus the largest body of 5120, so this frame fills the
  // buffer to the last byte.
  EXPECT_EQ(this->engine.DAZA_RecvResponse(kH, 0, buf.data(), 5144, 1000), 5144);
  EXPECT_EQ(wire::LoadU32(buf.data() + 8), 0x4117u);

  // Only a header is delivered, announcing 5121 bytes. The refusal rests on the announced size,
  // with no body in the channel.
  std::vector<uint8_t> tooLong(24);
  wire::StoreCmdHeader(tooLong.data(), 0x4117, 5121);
  this->fake.Deliver(0, tooLong);
  EXPECT_EQ(this->engine.DAZA_RecvResponse(kH, 0, buf.data(), 5144, 1000), QVP2P_ERROR_READ);
}

TYPED_TEST(EachPolicy, ResponseBufferBelowAFullFrameIsRefused) {
  std::vector<uint8_t> buf(5143);
  this->fake.Deliver(0, MakeCmdFrame(0x4117, 0, Pattern(10)));
  // The waiting frame is only 24 + 10 = 34 bytes and would fit, but the buffer must have room for
  // the largest frame whatever is really coming. The refusal leaves the channel untouched, so the
  // caller can try again with a larger buffer.
  EXPECT_EQ(this->engine.DAZA_RecvResponse(kH, 0, buf.data(), 5143, 1000), QVP2P_ERROR_PARAM);
  EXPECT_TRUE(this->fake.Calls().empty());
  EXPECT_EQ(this->fake.Pending(0), 34u);
}

TYPED_TEST(EachPolicy, ResponseFillsTheWholeFrameBuffer) {
  std::vector<uint8_t> buf(6000, 0xEE);
  auto frame = MakeCmdFrame(0x1000, 3, Pattern(10));
  this->fake.Deliver(0, frame);
  EXPECT_EQ(this->engine.DAZA_RecvResponse(kH, 0, buf.data(), 6000, 1000), 34);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buf.begin()));
  // The first 5144 bytes are overwritten whatever the frame length: the 34 frame bytes, then
  // zeros. Beyond that the buffer keeps its content even though 6000 was passed as its size, so
  // callers must not expect the tail to be cleared.
  EXPECT_TRUE(std::all_of(buf.begin() + 34, buf.begin() + 5144, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(buf.begin() + 5144, buf.end(), [](uint8_t b) { return b == 0xEE; }));
}

TYPED_TEST(EachPolicy, ResponseWithBadHeadFlag) {
  std::vector<uint8_t> buf(5144);
  auto frame = MakeCmdFrame(0x1000, 0, {});
  frame[0] = 0x98;
  this->fake.Deliver(0, frame);
  // The two libraries report the same damaged head flag with different errors, so the expected
  // value comes from the type parameter.
  EXPECT_EQ(this->engine.DAZA_RecvResponse(kH, 0, buf.data(), 5144, 1000), TypeParam::kBadHead);
}

TEST(RecvResponseEx, BadHeadFlagIsAReadError) {
  FakeP2P fake(P2PLibrary::kPppp);
  CKWSTun tun;
  std::vector<uint8_t> buf(5144);
  auto frame = MakeCmdFrame(0x1000, 0, {});
  frame[3] = 0;
  fake.Deliver(0, frame);
  // DAZA_RecvResponse answers QVP2P_ERROR_HEAD for this under the same library; the Ex form does
  // not.
  EXPECT_EQ(tun.DAZA_RecvResponseEx(kH, 0, buf.data(), 5144, 1000), QVP2P_ERROR_READ);
  fake.Deliver(0, MakeCmdFrame(0x1000, 0, Pattern(7)));
  // The bad frame was a bare 24-byte header and has been consumed, so the next frame is read from
  // its start: 24 + 7 = 31 bytes.
  EXPECT_EQ(tun.DAZA_RecvResponseEx(kH, 0, buf.data(), 5144, 1000), 31);
}

// ---- DAZA_SendTalk --------------------------------------------------------------------

TYPED_TEST(EachPolicy, TalkFrameGoesOutOnChannelOneAsHXAF) {
  auto audio = Pattern(320);
  EXPECT_EQ(this->engine.DAZA_SendTalk(kH, nullptr, 320), QVP2P_ERROR_PARAM);
  EXPECT_EQ(this->engine.DAZA_SendTalk(kH, audio.data(), 0), QVP2P_ERROR_PARAM);
  EXPECT_TRUE(this->fake.Calls().empty());
  // Success is 0 and not a byte count. As a failed send gives 0 too, the result tells the caller
  // only that the arguments were accepted.
  ASSERT_EQ(this->engine.DAZA_SendTalk(kH, audio.data(), 320), 0);
  EXPECT_EQ(this->fake.Written(1), MakeAvFrame(wire::kFlagAudio, audio));
  // A lost talk frame is not reported.
  this->fake.Script(P2POp::kCheckBuffer, {-12});
  EXPECT_EQ(this->engine.DAZA_SendTalk(kH, audio.data(), 320), 0);
}

// ---- Drains ---------------------------------------------------------------------------

TEST(Drains, PpcsClearBufferedDrainsChannelTwoUntilSixEmptyPasses) {
  FakeP2P fake(P2PLibrary::kPpcs);
  TunnelEngine tun(kPpcsPolicy);
  // Under PPCS other channels get 0 with no library call, so a 0 from here does not mean the
  // channel is empty.
  EXPECT_EQ(tun.DAZA_ClearBuffered(kH, 0), 0);
  EXPECT_EQ(tun.DAZA_ClearBuffered(kH, 3), 0);
  EXPECT_TRUE(fake.Calls().empty());

  EXPECT_EQ(tun.DAZA_ClearBuffered(kH, 2), 0);
  EXPECT_EQ(fake.CountOf(P2POp::kCheckBuffer), 6u);
  EXPECT_EQ(fake.CountOf(P2POp::kRead), 0u);

  fake.ClearCalls();
  fake.Deliver(2, Pattern(300));
  // Each pair gives the result of a read and the bytes it brings. Three reads of 100 empty the 300
  // bytes even though each one asks for 4194304.
  fake.ScriptRead({{0, 100}, {0, 100}, {0, 100}});
  EXPECT_EQ(tun.DAZA_ClearBuffered(kH, 2), 0);
  EXPECT_EQ(fake.Pending(2), 0u);
  auto reads = fake.CallsOf(P2POp::kRead);
  ASSERT_EQ(reads.size(), 3u);
  for (const auto &r : reads) {
    EXPECT_EQ(r.length, 4194304);
    EXPECT_EQ(r.timeoutMs, 1000u);
  }
  // Passes that find data don't use up the allowance: three with data are followed by a full six
  // empty ones.
  EXPECT_EQ(fake.CountOf(P2POp::kCheckBuffer), 3u + 6u);

  // A read that does not end with 0 ends the drain.
  fake.ClearCalls();
  fake.Deliver(2, Pattern(10));
  fake.ScriptRead({{-3, -1}});
  EXPECT_EQ(tun.DAZA_ClearBuffered(kH, 2), 0);
  // The drain stops after the single failed read, and the caller still gets 0.
  EXPECT_EQ(fake.CountOf(P2POp::kCheckBuffer), 1u);
}

TEST(Drains, PpppClearBufferedTakesPiecesOfAtMost102400UntilFourEmptyPasses) {
  FakeP2P fake(P2PLibrary::kPppp);
  TunnelEngine tun(kPpppPolicy);
  // Channel 0 is drained here, whereas PPCS skips it.
  EXPECT_EQ(tun.DAZA_ClearBuffered(kH, 0), 0);
  EXPECT_EQ(fake.CountOf(P2POp::kCheckBuffer), 4u);
  EXPECT_EQ(fake.CountOf(P2POp::kRead), 0u);

  fake.ClearCalls();
  fake.Deliver(4, Pattern(250000));
  EXPECT_EQ(tun.DAZA_ClearBuffered(kH, 4), 0);
  EXPECT_EQ(fake.Pending(4), 0u);
  // 250000 = 2 * 102400 + 45200. The last read asks for just what is left, unlike the PPCS drain
  // with its fixed request size.
  auto reads = fake.CallsOf(P2POp::kRead);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].length, 102400);
  EXPECT_EQ(reads[1].length, 102400);
  EXPECT_EQ(reads[2].length, 45200);
  for (const auto &r : reads) EXPECT_EQ(r.timeoutMs, 500u);
  EXPECT_EQ(fake.CountOf(P2POp::kCheckBuffer), 3u + 4u);
}

// Both tunnels drain channels 3 and 5 alike.
template <typename Tun>
void ClearResidualUsesFiveTriesOnChannelsThreeAndFive(P2PLibrary lib) {
  SCOPED_TRACE(lib == P2PLibrary::kPpcs ? "PPCS" : "PPPP");
  FakeP2P fake(lib);
  Tun tun;
  EXPECT_EQ(tun.DAZA_ClearResidual(kH, 2), 0);
  EXPECT_EQ(tun.DAZA_ClearResidual(kH, 0), 0);
  EXPECT_TRUE(fake.Calls().empty());

  // Empty reads ending with 0 use up the tries.
  fake.ScriptRead({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
  EXPECT_EQ(tun.DAZA_ClearResidual(kH, 3), 0);
  auto reads = fake.CallsOf(P2POp::kRead);
  ASSERT_EQ(reads.size(), 5u);
  EXPECT_EQ(reads[0].length, 4194304);
  EXPECT_EQ(reads[0].timeoutMs, 500u);

  // Reads that bring bytes do not count.
  fake.ClearCalls();
  fake.Deliver(5, Pattern(64), 16);
  fake.ScriptRead({{0, -1}, {0, -1}, {0, -1}, {0, -1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
  EXPECT_EQ(tun.DAZA_ClearResidual(kH, 5), 0);
  EXPECT_EQ(fake.CountOf(P2POp::kRead), 4u + 5u);
  EXPECT_EQ(fake.Pending(5), 0u);

  // Any other result ends it.
  fake.ClearCalls();
  EXPECT_EQ(tun.DAZA_ClearResidual(kH, 3), 0);
  EXPECT_EQ(fake.CountOf(P2POp::kRead), 1u);
}

TEST(Drains, ClearResidualUsesFiveTriesOnChannelsThreeAndFive) {
  ClearResidualUsesFiveTriesOnChannelsThreeAndFive<CSYSTun>(P2PLibrary::kPpcs);
  ClearResidualUsesFiveTriesOnChannelsThreeAndFive<CKWSTun>(P2PLibrary::kPppp);
}

// ---- Close and connect check ----------------------------------------------------------

TEST(Close, PpcsPassesEverythingToForceClose) {
  FakeP2P fake(P2PLibrary::kPpcs);
  TunnelEngine tun(kPpcsPolicy);
  fake.Script(P2POp::kForceClose, {-11});
  // The negative id reaches the library, and the library's answer comes back unchanged instead of
  // being mapped to a QVP2P code.
  EXPECT_EQ(tun.DAZA_Close(-1), -11);
  auto c = fake.CallsOf(P2POp::kForceClose);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].session, -1);
}

TEST(Close, PpppRefusesANegativeId) {
  FakeP2P fake(P2PLibrary::kPppp);
  TunnelEngine tun(kPpppPolicy);
  // Here the id is checked first and the library is never called. With a valid id the library's
  // code is passed through, as under PPCS.
  EXPECT_EQ(tun.DAZA_Close(-1), QVP2P_ERROR_SESSION);
  EXPECT_TRUE(fake.Calls().empty());
  fake.Script(P2POp::kForceClose, {-12});
  EXPECT_EQ(tun.DAZA_Close(kH), -12);
}

TEST(ConnectCheck, PpppAlwaysAnswersZeroWithoutAsking) {
  FakeP2P fake(P2PLibrary::kPppp);
  TunnelEngine tun(kPpppPolicy);
  // The library would report -12 if it were asked. The 0 shows that it isn't, so under PPPP this
  // check can't be used to detect a lost session.
  fake.SetDefault(P2POp::kCheck, -12);
  EXPECT_EQ(tun.DAZA_ConnectCheck(kH), 0);
  EXPECT_EQ(tun.DAZA_ConnectCheck(-1), 0);
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ(tun.DAZA_GetNetworkType(kH), -1);
}

// ---- The tunnel classes over the engine ------------------------------------------------

TEST(TunnelClasses, EachSlotRunsUnderItsLibrarysPolicy) {
  struct Case {
    P2PLibrary lib;
    int32_t platform;
    int32_t badHead;
    int32_t closeNegative;
  };
  for (const Case &c : {Case{P2PLibrary::kPpcs, kPlatformPpcs, QVP2P_ERROR_READ, -11},
                        Case{P2PLibrary::kPppp, kPlatformPppp, QVP2P_ERROR_HEAD, QVP2P_ERROR_SESSION}}) {
    FakeP2P fake(c.lib);
    std::unique_ptr<CP2PTun> tun;
    if (c.lib == P2PLibrary::kPpcs) {
      tun = std::make_unique<CSYSTun>();
    } else {
      tun = std::make_unique<CKWSTun>();
    }
    EXPECT_EQ(tun->GetPlatform(), c.platform);
    auto frame = MakeCmdFrame(0x1000, 0, {});
    frame[0] = 0x98;
    fake.Deliver(0, frame);
    std::vector<uint8_t> buf(5144);
    EXPECT_EQ(tun->DAZA_RecvResponse(kH, 0, buf.data(), 5144, 1000), c.badHead);
    // Only PPCS gets as far as this scripted answer. PPPP refuses the negative id before calling
    // the library.
    fake.Script(P2POp::kForceClose, {-11});
    EXPECT_EQ(tun->DAZA_Close(-1), c.closeNegative);
    // The talk slot ignores its last two arguments.
    auto audio = Pattern(8);
    EXPECT_EQ(tun->DAZA_SendTalk(kH, audio.data(), 8, 5, 6), 0);
    EXPECT_EQ(fake.Written(1), MakeAvFrame(wire::kFlagAudio, audio));
  }
}

// The floors above ask each tunnel for its library's rules: the engine tunnels answer
// from their policy, and the rules of the two libraries differ where media behaves
// differently (a swapped pair would turn PPPP's talk batching and relogin around).
TEST(TunnelClasses, EachAnswersItsLibrarysSessionRules) {
  CSYSTun sys;
  CKWSTun kw;
  EXPECT_EQ(&sys.DAZA_Rules(), &kPpcsSessionRules);
  EXPECT_EQ(&kw.DAZA_Rules(), &kPpppSessionRules);
  struct Case {
    const SessionRules &rules;
    bool batches, relogs, endsOnReadError;
    uint32_t audioType1, audioOther;
  };
  const Case cases[] = {{kPpcsSessionRules, false, false, false, 60, 180},
                        {kPpppSessionRules, true, true, true, 300, 900}};
  for (const Case &c : cases) {
    EXPECT_EQ(c.rules.talkBatches, c.batches);
    EXPECT_EQ(c.rules.reconnectRelogs, c.relogs);
    EXPECT_EQ(c.rules.receiveEndsOnReadError, c.endsOnReadError);
    EXPECT_EQ(c.rules.splitsAudioBundles, c.batches);
    EXPECT_EQ(c.rules.audioBufType1, c.audioType1);
    EXPECT_EQ(c.rules.audioBufOther, c.audioOther);
  }
}

}  // namespace
}  // namespace rdz
