// Recording download over the scripted device: the request, the record kinds and
// their order, pause and resume, stop, the event codes and the state machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "recording_tunnel.h"

namespace rdz {
namespace {

using testing::Bytes;
using testing::ChannelRead;
using testing::Delivery;
using testing::Err;
using testing::Fill;
using testing::Record;
using testing::RecordingRig;
using testing::Reply;
using testing::WaitUntil;

constexpr uint32_t kStart = 0x4122;
constexpr uint32_t kStartEx = 0x4131;
constexpr uint32_t kStop = 0x4123;
constexpr uint32_t kPause = 0x4124;
// The low byte of a record's kind selects what the thread does with it: kBegin opens the delivery,
// kData carries content and kEnd finishes the download and the thread.
constexpr uint32_t kData = 1, kBegin = 0x73, kEnd = 2;
constexpr int32_t kChannel = wire::kChannelDownload;

// Expected body of both the pause and the stop request: eight bytes, the first four holding 5 and
// the rest zero.
Bytes Control() {
  Bytes b(8, 0);
  wire::StoreU32(b.data(), 5);
  return b;
}

class DownloadTest : public ::testing::Test {
 protected:
  // Gives each command the tests use a reply that succeeds; a test replaces an entry to have the
  // device refuse. If the login failed, the assertion here keeps the test body from running at
  // all.
  void SetUp() override {
    ASSERT_TRUE(rig.loggedIn);
    rig.dev->replies[kStart] = {Reply{reply}};
    rig.dev->replies[kStartEx] = {Reply{reply}};
    rig.dev->replies[kStop] = {Reply{}};
    rig.dev->replies[kPause] = {Reply{}};
  }
  SessionHandle *S() { return rig.S(); }
  int32_t State() { return QVP2P_GetDownloadStatus(rig.handle); }
  int32_t Start() { return QVP2P_StartDownload(rig.handle, 0, request.data(), static_cast<uint32_t>(request.size())); }
  void Push(std::vector<ChannelRead> reads) {
    for (auto &r : reads)
      rig.channels->Push(kChannel, std::move(r));
  }
  // The leading 0 marks a read that succeeds; Err builds the failing ones.
  static ChannelRead Rec(uint32_t kind, const Bytes &body) { return ChannelRead{0, Record(kind, body)}; }
  // Type-0 deliveries: bodies, and "null" for the end call.
  std::vector<Bytes> Bodies() {
    // Turning the null end call into the bytes "null" lets one vector comparison check contents,
    // order and the end together. The start reply is a type-1 delivery and does not show up here.
    std::vector<Bytes> out;
    for (const Delivery &d : rig.down.Frames())
      out.push_back(d.null ? Bytes{'n', 'u', 'l', 'l'} : d.data);
    return out;
  }

  RecordingRig rig{false};
  const Bytes request = Fill(64, 4);
  const Bytes reply = Fill(16, 50);
  const Bytes kNull{'n', 'u', 'l', 'l'};
};

// The order matters because the device may send records as soon as it has the request: clearing
// the channel after it could throw away the start record, and the thread drops data that comes
// before one.
TEST_F(DownloadTest, RequestStartsTheThreadAfterClearingTheChannel) {
  EXPECT_EQ(State(), 0);
  ASSERT_EQ(QVP2P_StartDownloadEx(rig.handle, 0, request.data(), 64), 0);
  EXPECT_EQ(State(), 1);
  // The handle stays nonzero until a stop has joined the thread, even if the thread itself has
  // ended by then.
  EXPECT_NE(S()->hDownloadThread, 0u);
  // The start reply reaches the host before the call returns.
  auto d = rig.down.Deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].type, 1);
  EXPECT_EQ(d[0].data, reply);
  auto sent = rig.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, kStartEx);
  EXPECT_EQ(sent[0].body, request);
  auto calls = rig.dev->Calls();
  auto clear = std::find(calls.begin(), calls.end(), "ClearResidual5");
  ASSERT_NE(clear, calls.end());
  EXPECT_LT(clear - calls.begin(), std::find(clear, calls.end(), "Send") - calls.begin());
  EXPECT_EQ(QVP2P_StopDownload(rig.handle), 0);
}

TEST_F(DownloadTest, RefusedOrInvalidRequestStartsNothing) {
  EXPECT_EQ(QVP2P_StartDownload(nullptr, 0, request.data(), 64), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_StartDownload(rig.handle, 0, nullptr, 64), QVP2P_ERROR_PARAM);
  // An empty reply with result -1 is the device's refusal. The call must then leave no thread, no
  // change of state and no delivery behind.
  rig.dev->replies[kStart] = {Reply{{}, -1}};
  EXPECT_EQ(Start(), QVP2P_ERROR_PLAYREQ);
  EXPECT_EQ(S()->hDownloadThread, 0u);
  EXPECT_EQ(State(), 0);
  EXPECT_TRUE(rig.down.Deliveries().empty());
  EXPECT_EQ(QVP2P_GetDownloadStatus(nullptr), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_StopDownload(nullptr), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_DownloadPause(nullptr), QVP2P_ERROR_PARAM);
}

TEST_F(DownloadTest, DataBeforeTheStartRecordIsDropped) {
  // Each body has its own length and fill, so a dropped, repeated or swapped record shows up in
  // the comparison.
  const Bytes d0 = Fill(10, 1), s = Fill(20, 2), d1 = Fill(30, 3), d2 = Fill(40, 4), e = Fill(5, 5);
  ASSERT_EQ(Start(), 0);
  Push({Rec(kData, d0), Rec(kBegin, s), Rec(kData, d1), Rec(kData, d2), Rec(kEnd, e)});
  // Six deliveries: the start reply, s, d1, d2, e and the null end call. d0 came before the start
  // record and is not among them.
  ASSERT_TRUE(rig.down.WaitDeliveries(6));
  EXPECT_EQ(Bodies(), (std::vector<Bytes>{s, d1, d2, e, kNull}));
  EXPECT_EQ(State(), 2);
  // The thread ended at the end record; a record after it is never read.
  Push({Rec(kData, d0)});
  EXPECT_EQ(QVP2P_StopDownload(rig.handle), 0);
  EXPECT_EQ(S()->hDownloadThread, 0u);
  EXPECT_EQ(rig.down.Deliveries().size(), 6u);
  EXPECT_EQ(State(), 2);
}

// A body size serves as the fill value too, so the expected content can be rebuilt from the size
// alone. In delivered, 0 stands for the null call and not for an empty body.
struct EndCase {
  const char *name;
  std::vector<std::pair<uint32_t, size_t>> records;  // kind, body size
  std::vector<size_t> delivered;                     // body sizes; 0: the end call
  // GoogleTest finds this function by argument lookup and prints the case by name; without it a
  // failure would show the struct's raw bytes.
  friend void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }
};

class DownloadEndTest : public DownloadTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(DownloadEndTest, EndRecordAndTheEndCall) {
  const EndCase &c = GetParam();
  ASSERT_EQ(Start(), 0);
  for (auto [kind, size] : c.records)
    Push({Rec(kind, Fill(size, static_cast<uint8_t>(size)))});
  // The extra one is the start reply, which Start() has already delivered.
  ASSERT_TRUE(rig.down.WaitDeliveries(1 + c.delivered.size()));
  auto frames = rig.down.Frames();
  ASSERT_EQ(frames.size(), c.delivered.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    if (c.delivered[i] == 0) {
      EXPECT_TRUE(frames[i].null);
      EXPECT_TRUE(frames[i].data.empty());
    } else {
      EXPECT_EQ(frames[i].data, Fill(c.delivered[i], static_cast<uint8_t>(c.delivered[i])));
    }
  }
  EXPECT_TRUE(frames.back().null);
  EXPECT_EQ(State(), 2);
  EXPECT_EQ(QVP2P_StopDownload(rig.handle), 0);
}

// In "KindLowByte", 0x1273 acts as 0x73 and opens the delivery with 4 bytes, 0x9 is skipped, 0x301
// acts as data with 12 bytes, and 0x5502 ends with no body, which leaves {4, 12, 0}. In
// "EndWithoutStart" even the 7 bytes of the end record are held back, and only the end call comes.
// A second start record is delivered like the first.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DownloadEndTest,
    ::testing::Values(EndCase{"EmptyEndBody", {{kBegin, 8}, {kEnd, 0}}, {8, 0}},
                      EndCase{"EndWithoutStart", {{kData, 9}, {kEnd, 7}}, {0}},
                      // Only the low byte of the kind counts; unknown kinds are ignored.
                      EndCase{"KindLowByte", {{0x1273, 4}, {0x9, 11}, {0x301, 12}, {0x5502, 0}}, {4, 12, 0}},
                      EndCase{"DuplicatedStart", {{kBegin, 4}, {kBegin, 5}, {kData, 6}, {kEnd, 0}}, {4, 5, 6, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DownloadTest, EmptyStartRecordIsDeliveredWithLengthZero) {
  ASSERT_EQ(Start(), 0);
  Push({Rec(kBegin, {}), Rec(kData, {}), Rec(kEnd, {})});
  // Three deliveries: the start reply, the empty start record and the end call. The empty data
  // record causes none.
  ASSERT_TRUE(rig.down.WaitDeliveries(3));
  auto frames = rig.down.Frames();
  ASSERT_EQ(frames.size(), 2u);
  // An empty start record must come with a pointer that is not null, since a null one is how the
  // host learns of the end.
  EXPECT_FALSE(frames[0].null);
  EXPECT_TRUE(frames[0].data.empty());
  EXPECT_TRUE(frames[1].null);
  EXPECT_EQ(QVP2P_StopDownload(rig.handle), 0);
}

TEST_F(DownloadTest, DeliversNoMoreThanWasRead) {
  ASSERT_EQ(Start(), 0);
  const Bytes big = Fill(1000, 9);
  // Announces 1000 body bytes; the tunnel reports 12 + 10. Then a read shorter than a header.
  Push({Rec(kBegin, {}), ChannelRead{0, Record(kData, big), 22}, ChannelRead{0, Record(kData, big), 5}, Rec(kEnd, {})});
  // A header takes 12 bytes, so the read of 22 yields 10 body bytes whatever the record announces,
  // and the read of 5 yields nothing. With the start reply, the empty start record and the end
  // call that makes four.
  ASSERT_TRUE(rig.down.WaitDeliveries(4));
  EXPECT_EQ(Bodies(), (std::vector<Bytes>{Bytes{}, Bytes(big.begin(), big.begin() + 10), kNull}));
  EXPECT_EQ(QVP2P_StopDownload(rig.handle), 0);
}

TEST_F(DownloadTest, PauseAndResume) {
  ASSERT_EQ(Start(), 0);
  Push({Rec(kBegin, Fill(4, 1))});
  // The start record has to be read before the pause, so that the data sent after the resume finds
  // the delivery already open.
  ASSERT_TRUE(rig.channels->WaitDrained(kChannel));
  // One function serves both directions: from state 1 it pauses and sets 3, and the same call from
  // 3 goes back to 1.
  ASSERT_EQ(QVP2P_DownloadPause(rig.handle), 0);
  EXPECT_EQ(State(), 3);
  EXPECT_EQ(S()->s32DownloadPaused.load(), 1);
  ASSERT_EQ(QVP2P_DownloadPause(rig.handle), 0);
  EXPECT_EQ(State(), 1);
  EXPECT_EQ(S()->s32DownloadPaused.load(), 0);
  // Reading goes on after the resume.
  const Bytes d = Fill(7, 7);
  Push({Rec(kData, d)});
  ASSERT_TRUE(rig.down.WaitDeliveries(3));
  EXPECT_EQ(rig.down.Frames().back().data, d);

  auto sent = rig.Sent();
  // One start and two pause commands. Pause and resume look the same to the device, with equal
  // command and body, so only the state kept in the session tells them apart.
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(sent[i].command, kPause);
    EXPECT_EQ(sent[i].body, Control());
  }
  // A pause from any state but running is a resume.
  S()->s32DownloadState = 2;
  ASSERT_EQ(QVP2P_DownloadPause(rig.handle), 0);
  EXPECT_EQ(State(), 1);
  EXPECT_EQ(S()->s32DownloadPaused.load(), 0);
  EXPECT_EQ(QVP2P_StopDownload(rig.handle), 0);
}

TEST_F(DownloadTest, PauseFailures) {
  ASSERT_EQ(Start(), 0);
  rig.dev->replies[kPause] = {Reply{{}, -1}};
  EXPECT_EQ(QVP2P_DownloadPause(rig.handle), QVP2P_ERROR_PLAYCTRL);
  EXPECT_EQ(State(), -1);
  // Set back to running by hand, because the refused pause has already left -1 and the next
  // failure could not be seen to set it.
  S()->s32DownloadState = 1;
  rig.channels->ScriptConnectCheck({-13});
  int sends = static_cast<int>(rig.Sent().size());
  // A failed connection check comes before the command: its code is returned as it is, the device
  // session is closed and nothing is sent.
  EXPECT_EQ(QVP2P_DownloadPause(rig.handle), -13);
  EXPECT_EQ(State(), -1);
  EXPECT_EQ(S()->m_s32Handle.load(), -1);
  EXPECT_EQ(static_cast<int>(rig.Sent().size()), sends);
  // A download that has failed can still be stopped, and its state goes from -1 to 2 like that of
  // any other.
  EXPECT_EQ(QVP2P_StopDownload(rig.handle), 0);
  EXPECT_EQ(State(), 2);
}

TEST_F(DownloadTest, StopMidWayJoinsTheThread) {
  const Bytes s = Fill(4, 1), d = Fill(9, 2);
  ASSERT_EQ(Start(), 0);
  Push({Rec(kBegin, s), Rec(kData, d)});
  ASSERT_TRUE(rig.down.WaitDeliveries(3));
  // Counted after the start, which clears the channel itself, so that the difference below is the
  // stop's own drain.
  int clears = rig.dev->Count("ClearResidual5");
  EXPECT_EQ(QVP2P_StopDownload(rig.handle), 0);
  EXPECT_EQ(State(), 2);
  EXPECT_EQ(S()->hDownloadThread, 0u);
  EXPECT_EQ(rig.dev->Count("ClearResidual5"), clears + 1);
  auto sent = rig.Sent();
  EXPECT_EQ(sent.back().command, kStop);
  EXPECT_EQ(sent.back().body, Control());
  // Nothing reads the channel any more: the record stays there, no callback follows.
  Push({Rec(kData, d), Rec(kEnd, {})});
  EXPECT_EQ(Bodies(), (std::vector<Bytes>{s, d}));
}

// The stop's drain waits for the record the thread is still reading: beside that
// read it would take part of the record and leave the rest to be read as a header.
TEST_F(DownloadTest, StopDrainsOnlyAfterTheRecordInProgress) {
  const Bytes s = Fill(4, 1), d = Fill(9, 2);
  ASSERT_EQ(Start(), 0);
  Push({Rec(kBegin, s)});
  ASSERT_TRUE(rig.down.WaitDeliveries(2));
  ChannelRead slow = Rec(kData, d);
  // Keeps this read in progress for 150 ms, long enough for the stop to arrive in the middle of
  // it.
  slow.holdMs = 150;
  Push({slow});
  // Without this wait the stop could run before the thread has begun the read, and the overlap
  // would not be tested.
  ASSERT_TRUE(WaitUntil([&] { return rig.channels->Holding(kChannel); }));
  const int clears = rig.dev->Count("ClearResidual5");
  EXPECT_EQ(QVP2P_StopDownload(rig.handle), 0);
  EXPECT_EQ(rig.dev->Count("ClearResidual5"), clears + 1);
  EXPECT_EQ(rig.dev->Count("ClearDuringRead"), 0);
  EXPECT_EQ(State(), 2);
  // The record read in full is still the host's.
  EXPECT_EQ(Bodies(), (std::vector<Bytes>{s, d}));
}

TEST_F(DownloadTest, StopEndsAtTwoWhateverTheDeviceSays) {
  ASSERT_EQ(Start(), 0);
  rig.dev->replies[kStop] = {Reply{{}, -1}};
  // The device's refusal is not passed on: the thread is gone either way, so the host gets 0 and
  // state 2.
  EXPECT_EQ(QVP2P_StopDownload(rig.handle), 0);
  EXPECT_EQ(State(), 2);

  // On a broken device session the stop closes it and sends nothing.
  ASSERT_EQ(Start(), 0);
  size_t sends = rig.Sent().size();
  rig.channels->ScriptConnectCheck({-3});
  EXPECT_EQ(QVP2P_StopDownload(rig.handle), 0);
  EXPECT_EQ(State(), 2);
  EXPECT_EQ(S()->m_s32Handle.load(), -1);
  EXPECT_EQ(rig.Sent().size(), sends);
}

TEST_F(DownloadTest, SecondStartReplacesTheRunningThread) {
  ASSERT_EQ(Start(), 0);
  Push({Rec(kBegin, Fill(3, 1))});
  ASSERT_TRUE(rig.down.WaitDeliveries(2));
  // The device sends the new download's first records as soon as it has the
  // request; they must reach the new thread, which then sees their start record.
  const Bytes s = Fill(5, 2), d = Fill(6, 3), d2 = Fill(7, 4), e = Fill(8, 5);
  // Runs while the new Start() is still sending its request, so the records are there before the
  // call returns. If the old thread were still reading, or the channel were cleared afterwards, s
  // would be lost and the data after it dropped.
  rig.dev->onRequest = [&](testing::FakeDevice &, const testing::Request &r) {
    if (r.command == kStart) Push({Rec(kBegin, s), Rec(kData, d)});
  };
  ASSERT_EQ(Start(), 0);
  Push({Rec(kData, d2), Rec(kEnd, e)});
  // Two start replies and six records, the last the end's null delivery.
  ASSERT_TRUE(rig.down.WaitDeliveries(8));
  EXPECT_EQ(Bodies(), (std::vector<Bytes>{Fill(3, 1), s, d, d2, e, kNull}));
  EXPECT_EQ(State(), 2);
  EXPECT_EQ(QVP2P_StopDownload(rig.handle), 0);
  // The callback refers to locals of this test, while the rig lives on until the fixture is
  // destroyed, so it must be removed before they go.
  rig.dev->onRequest = nullptr;
}

struct ErrorCase {
  const char *name;
  std::vector<int32_t> reads;  // 0: a data record
  int32_t state;
  std::vector<int32_t> events;
  int clears;
  friend void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }
};

class DownloadErrorTest : public DownloadTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(DownloadErrorTest, ReadErrorRules) {
  const ErrorCase &c = GetParam();
  ASSERT_EQ(Start(), 0);
  // The start has already cleared the channel, so c.clears counts from here on.
  int clears = rig.dev->Count("ClearResidual5");
  std::vector<ChannelRead> reads;
  // The data record comes without a start record and is never delivered, but it still counts as a
  // good read, which is what resets the error rules.
  for (int32_t r : c.reads)
    reads.push_back(r == 0 ? Rec(kData, Fill(3, 1)) : Err(r));
  Push(reads);
  ASSERT_TRUE(rig.channels->WaitDrained(kChannel));
  EXPECT_EQ(State(), c.state);
  // The event callback gets its own user value: the log it was registered with.
  EXPECT_EQ(rig.downEvents.Events(), c.events);
  EXPECT_EQ(rig.dev->Count("ClearResidual5") - clears, c.clears);
  EXPECT_NE(S()->hDownloadThread, 0u);
  EXPECT_EQ(QVP2P_StopDownload(rig.handle), 0);
}

constexpr int32_t kSess = QVP2P_ERROR_SESSION, kRead = QVP2P_ERROR_READ, kBuf = QVP2P_ERROR_BUF,
                  kFrame = QVP2P_ERROR_FRAME, kTime = QVP2P_ERROR_TIMEOUT;

// A broken session sets -1 and sends event 3 once; a good read in between arms the event again,
// giving {3, 3}. A bad record drains the channel and sets 0, and a wrong marker sends event 6 as
// well. Five buffer errors in a row keep state 1 and the sixth sets 0; five, a record and one more
// leave the count at one.
INSTANTIATE_TEST_SUITE_P(
    Rules, DownloadErrorTest,
    ::testing::Values(ErrorCase{"BrokenReportedOnce", {kSess, kSess}, -1, {3}, 0},
                      ErrorCase{"BrokenAgainAfterARecord", {kSess, 0, kSess}, -1, {3, 3}, 0},
                      ErrorCase{"BadRecordDrains", {kRead}, 0, {}, 1},
                      ErrorCase{"WrongMarkerDrainsAndReports", {kFrame}, 0, {6}, 1},
                      ErrorCase{"FiveBufErrorsAreTolerated", {kBuf, kBuf, kBuf, kBuf, kBuf}, 1, {}, 0},
                      ErrorCase{"SixBufErrorsBreak", {kBuf, kBuf, kBuf, kBuf, kBuf, kBuf}, 0, {}, 0},
                      ErrorCase{"ARecordResetsTheCount", {kBuf, kBuf, kBuf, kBuf, kBuf, 0, kBuf}, 1, {}, 0},
                      ErrorCase{"TimeoutChangesNothing", {kTime, kTime, 0}, 1, {}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DownloadTest, BufferFailureFailsTheDownload) {
  test_seams::SetRecordingBufferFailure(true);
  // The start still returns 0, because the buffer is needed by the thread and the failure happens
  // there. The host learns of it by event 3.
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(rig.downEvents.WaitEvents(1));
  EXPECT_EQ(rig.downEvents.Events(), (std::vector<int32_t>{3}));
  // The event may arrive before the thread has stored the state, so this is waited for and not
  // checked at once.
  EXPECT_TRUE(WaitUntil([&] { return State() == -1; }));
  EXPECT_EQ(rig.channels->Reads(kChannel), 0);
  EXPECT_EQ(QVP2P_StopDownload(rig.handle), 0);
  EXPECT_EQ(S()->hDownloadThread, 0u);
  EXPECT_EQ(State(), 2);
}

TEST_F(DownloadTest, LogoutJoinsARunningDownload) {
  ASSERT_EQ(Start(), 0);
  Push({Rec(kBegin, Fill(3, 1))});
  ASSERT_TRUE(rig.down.WaitDeliveries(2));
  // The logout is called with the thread still running and no stop before it, so it has to end and
  // join the thread before the session is destroyed.
  EXPECT_EQ(QVP2P_Logout(rig.handle), 0);
  rig.loggedIn = false;
  EXPECT_EQ(rig.dev->Count("Destroyed"), 1);
}

}  // namespace
}  // namespace rdz
