// Remote playback over the scripted device: the control commands and the playback
// state, and the frame thread's key-frame wait, audio bundles, markers and error rules.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "recording_tunnel.h"

namespace rdz {
namespace {

using testing::AvFrame;
using testing::Bytes;
using testing::ChannelRead;
using testing::Err;
using testing::Fill;
using testing::RecordingRig;
using testing::Reply;

// The two control exports send different commands for most codes, but for code 2, the stop, both
// send kControl.
constexpr uint32_t kControl = 0x2003;
constexpr uint32_t kControlEx = 0x415D;
constexpr uint32_t kSetPos = 0x4125;
constexpr uint32_t kVideo = wire::kFlagVideo;
constexpr uint32_t kAudio = wire::kFlagAudio;
constexpr int32_t kChannel = wire::kChannelPlayback;

// A control record with its code at byte 4 and a start time.
Bytes ControlRecord(uint16_t code, size_t size = 16) {
  // The size checks keep the writes inside records made short on purpose: the code ends at byte 5,
  // the time at byte 12. The other bytes keep the fill pattern, so a change on the way to the
  // device would show in the comparison.
  Bytes r = Fill(size, 3);
  if (size >= 6) wire::StoreU16(r.data() + 4, code);
  if (size >= 13) {
    wire::StoreU16(r.data() + 6, 2024);
    r[8] = 5, r[9] = 17, r[10] = 12, r[11] = 30, r[12] = 59;
  }
  return r;
}

using ControlFn = decltype(&QVP2P_PBControl);

class PlaybackTest : public ::testing::Test {
 protected:
  RecordingRig rig{false};
  SessionHandle *S() { return rig.S(); }
  // Passes the one accepted length, 16; the test of wrong lengths calls the exports directly.
  int32_t Control(ControlFn fn, uint16_t code) {
    Bytes r = ControlRecord(code);
    return fn(rig.handle, 0, r.data(), 16);
  }
  // Writes the session's field directly, so a test can begin in any state without a device
  // exchange to get there.
  void SetState(int32_t v) { S()->s32PlaybackState = v; }
  int32_t State() { return QVP2P_GetRPlayStatus(rig.handle); }

  // Runs the frame thread over the reads, then stops it.
  void Play(std::vector<ChannelRead> reads) {
    // Starting the thread leaves the playback state alone, so tests that care about it call
    // SetState first.
    ASSERT_EQ(QVP2P_StartRPlay(rig.handle), 0);
    for (auto &r : reads)
      rig.channels->Push(kChannel, std::move(r));
    // Returns when the scripted reads are used up, with the thread still running. A test calls
    // Stop() before it looks at the frames, as the join makes sure the last one has been
    // delivered.
    ASSERT_TRUE(rig.channels->WaitDrained(kChannel));
  }
  void Stop() {
    // Read before the stop, which sets the state to 3 and would hide what the thread had left
    // there.
    int32_t state = State();
    EXPECT_EQ(QVP2P_StopRPlay(rig.handle), 0);
    stateBeforeStop = state;
  }
  std::vector<Bytes> FramesDelivered() {
    std::vector<Bytes> out;
    for (auto &d : rig.play.Frames())
      out.push_back(d.data);
    return out;
  }
  // Starts at a value that is not a playback state, so a test that forgets to call Stop() cannot
  // match it by accident.
  int32_t stateBeforeStop = -99;
};

// ---- Control commands and states --------------------------------------------------------

TEST_F(PlaybackTest, ControlRecordLengthMustBeSixteen) {
  ASSERT_TRUE(rig.loggedIn);
  for (ControlFn fn : {QVP2P_PBControl, QVP2P_PBControlEx}) {
    // One byte less and one byte more than allowed: the length must match exactly, and nothing may
    // reach the device otherwise.
    for (size_t size : {15u, 17u}) {
      Bytes r = ControlRecord(1, size);
      EXPECT_EQ(fn(rig.handle, 0, r.data(), static_cast<uint32_t>(size)), QVP2P_ERROR_PARAM);
    }
    EXPECT_EQ(fn(rig.handle, 0, nullptr, 16), QVP2P_ERROR_PARAM);
    Bytes r = ControlRecord(1);
    EXPECT_EQ(fn(nullptr, 0, r.data(), 16), QVP2P_ERROR_PARAM);
  }
  EXPECT_TRUE(rig.Sent().empty());
}

TEST_F(PlaybackTest, StartHandsTheStreamReplyToTheHost) {
  ASSERT_TRUE(rig.loggedIn);
  struct Case {
    ControlFn fn;
    uint32_t command;
    size_t replySize;
  };
  for (const Case &c : {Case{QVP2P_PBControl, kControl, 16}, Case{QVP2P_PBControlEx, kControlEx, 24}}) {
    SCOPED_TRACE(c.command);
    const Bytes reply = Fill(c.replySize, static_cast<uint8_t>(c.replySize));
    rig.dev->replies[c.command] = {Reply{reply}};
    // Put back to 0 so that the second round shows its own change to 1, not the one left by the
    // first.
    SetState(0);
    size_t before = rig.play.Deliveries().size();
    ASSERT_EQ(Control(c.fn, 1), 0);
    EXPECT_EQ(State(), 1);
    auto d = rig.play.Deliveries();
    // Checked without waiting, because the control call hands over the reply before it returns.
    ASSERT_EQ(d.size(), before + 1);
    EXPECT_EQ(d.back().type, 1);
    EXPECT_EQ(d.back().data, reply);
    auto sent = rig.Sent();
    EXPECT_EQ(sent.back().command, c.command);
    EXPECT_EQ(sent.back().body, ControlRecord(1));
  }
}

TEST_F(PlaybackTest, PauseAndResumeToggleTheState) {
  ASSERT_TRUE(rig.loggedIn);
  rig.dev->replies[kControl] = {Reply{}};
  rig.dev->replies[kControlEx] = {Reply{}};
  SetState(1);
  ASSERT_EQ(Control(QVP2P_PBControl, 3), 0);
  EXPECT_EQ(State(), 2);
  // The other export resumes what the first one paused: both work on the same state.
  ASSERT_EQ(Control(QVP2P_PBControlEx, 3), 0);
  EXPECT_EQ(State(), 1);
  // Code 3 pauses from state 1 only; from 0, 2 or 3 it sets the state to 1.
  for (int32_t from : {0, 3}) {
    SetState(from);
    ASSERT_EQ(Control(QVP2P_PBControl, 3), 0);
    EXPECT_EQ(State(), 1) << "from " << from;
  }
  // Other codes go to the device unchanged and leave the state.
  SetState(2);
  ASSERT_EQ(Control(QVP2P_PBControlEx, 9), 0);
  EXPECT_EQ(State(), 2);
  // One command for each call so far, in order: the pause, the resume, the two from states 0 and
  // 3, and code 9. So code 3 goes out under each export's own command.
  EXPECT_EQ(rig.Commands(), (std::vector<uint32_t>{kControl, kControlEx, kControl, kControl, kControlEx}));
  // A pause the device refuses is reported and changes nothing.
  rig.dev->replies[kControl] = {Reply{{}, -1}};
  SetState(1);
  EXPECT_EQ(Control(QVP2P_PBControl, 3), QVP2P_ERROR_RESULT);
  EXPECT_EQ(State(), 1);
}

TEST_F(PlaybackTest, StopAndRefusals) {
  ASSERT_TRUE(rig.loggedIn);
  rig.dev->replies[kControl] = {Reply{}};
  SetState(1);
  // Code 2 sends 0x2003 from both exports and leaves the state to the thread.
  ASSERT_EQ(Control(QVP2P_PBControlEx, 2), 0);
  ASSERT_EQ(Control(QVP2P_PBControl, 2), 0);
  EXPECT_EQ(rig.Commands(), (std::vector<uint32_t>{kControl, kControl}));
  EXPECT_EQ(State(), 1);

  rig.dev->replies[kControl] = {Reply{{}, -1}};
  rig.dev->replies[kControlEx] = {Reply{{}, -1}};
  // The error tells what was refused: a stop gives PLAYCTRL and a start PLAYREQ, while the pause
  // in the test above gives RESULT. None of them changes the state.
  EXPECT_EQ(Control(QVP2P_PBControl, 2), QVP2P_ERROR_PLAYCTRL);
  SetState(0);
  EXPECT_EQ(Control(QVP2P_PBControl, 1), QVP2P_ERROR_PLAYREQ);
  EXPECT_EQ(Control(QVP2P_PBControlEx, 1), QVP2P_ERROR_PLAYREQ);
  EXPECT_EQ(State(), 0);
  EXPECT_TRUE(rig.play.Deliveries().empty());
}

TEST_F(PlaybackTest, BrokenDeviceSession) {
  ASSERT_TRUE(rig.loggedIn);
  // A stop that finds the device session broken closes it and sends nothing.
  SetState(1);
  // Scripts one result for the connection check made before a command; -3 makes the session count
  // as broken.
  rig.channels->ScriptConnectCheck({-3});
  EXPECT_EQ(Control(QVP2P_PBControl, 2), 0);
  // With no device to answer, the stop sets state 3 by itself; on a working session it leaves that
  // to the thread.
  EXPECT_EQ(State(), 3);
  EXPECT_EQ(S()->m_s32Handle.load(), -1);
  EXPECT_TRUE(rig.Sent().empty());

  // The next start reopens it.
  int logins = rig.dev->Count("Login");
  rig.dev->replies[kControl] = {Reply{Bytes(16, 1)}};
  EXPECT_EQ(Control(QVP2P_PBControl, 1), 0);
  EXPECT_EQ(rig.dev->Count("Login"), logins + 1);
  EXPECT_EQ(State(), 1);

  // A seek on a broken session returns the tunnel's code and closes nothing.
  int closes = rig.dev->Count("Close");
  rig.channels->ScriptConnectCheck({-11});
  Bytes pos = Fill(20, 9);
  // A seek treats a broken session differently from a stop: it passes the code on and leaves the
  // closing to others.
  EXPECT_EQ(QVP2P_PBSetPos(rig.handle, 0, pos.data(), 20), -11);
  EXPECT_EQ(rig.dev->Count("Close"), closes);
  EXPECT_EQ(rig.Commands(), (std::vector<uint32_t>{kControl}));
}

TEST_F(PlaybackTest, SetPosition) {
  ASSERT_TRUE(rig.loggedIn);
  Bytes pos = Fill(20, 9);
  // 16 is the right length for a control record but not for a position, which must have 20 bytes.
  EXPECT_EQ(QVP2P_PBSetPos(rig.handle, 0, pos.data(), 16), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_PBSetPos(rig.handle, 0, nullptr, 20), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_PBSetPos(nullptr, 0, pos.data(), 20), QVP2P_ERROR_PARAM);
  EXPECT_TRUE(rig.Sent().empty());
  rig.dev->replies[kSetPos] = {Reply{}};
  EXPECT_EQ(QVP2P_PBSetPos(rig.handle, 0, pos.data(), 20), 0);
  rig.dev->replies[kSetPos] = {Reply{{}, -1}};
  EXPECT_EQ(QVP2P_PBSetPos(rig.handle, 0, pos.data(), 20), QVP2P_ERROR_SEEK);
  auto sent = rig.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].command, kSetPos);
  EXPECT_EQ(sent[0].body, pos);
}

TEST_F(PlaybackTest, ThreadStartAndStop) {
  ASSERT_TRUE(rig.loggedIn);
  EXPECT_EQ(QVP2P_StartRPlay(nullptr), QVP2P_ERROR_PARAM);
  // Stopping a null handle succeeds, while starting one is an error and asking for its state gives
  // -1.
  EXPECT_EQ(QVP2P_StopRPlay(nullptr), 0);
  EXPECT_EQ(QVP2P_GetRPlayStatus(nullptr), -1);
  EXPECT_EQ(State(), 0);

  // Without a thread the stop still ends the playback state.
  SetState(1);
  EXPECT_EQ(QVP2P_StopRPlay(rig.handle), 0);
  EXPECT_EQ(State(), 3);

  ASSERT_EQ(QVP2P_StartRPlay(rig.handle), 0);
  ThreadHandle first = S()->hPlaybackThread;
  ASSERT_NE(first, 0u);
  ASSERT_EQ(QVP2P_StartRPlay(rig.handle), 0);
  // A second start keeps the running thread, unlike a download, where a new start replaces it.
  EXPECT_EQ(S()->hPlaybackThread, first);
  EXPECT_EQ(QVP2P_StopRPlay(rig.handle), 0);
  EXPECT_EQ(S()->hPlaybackThread, 0u);
  EXPECT_EQ(S()->s32PlaybackRun.load(), 0);
  EXPECT_EQ(State(), 3);
  // Starting and stopping the thread is local work. The device hears of a playback only through
  // the control commands.
  EXPECT_TRUE(rig.Sent().empty());
}

// ---- Frame thread ------------------------------------------------------------------------

TEST_F(PlaybackTest, WaitsForTheFirstKeyFrame) {
  ASSERT_TRUE(rig.loggedIn);
  // The last two arguments are the time stamp and the frame type, where 1 marks a key frame. p1
  // comes before any key frame and is dropped, p2 follows one and passes, and the audio frame does
  // not wait at all.
  const Bytes p1 = AvFrame(kVideo, Fill(30, 1), 100, 0);
  const Bytes audio = AvFrame(kAudio, Fill(40, 2), 110, 0);
  const Bytes key = AvFrame(kVideo, Fill(200, 3), 120, 1);
  const Bytes p2 = AvFrame(kVideo, Fill(30, 4), 130, 0);
  Play({ChannelRead{0, p1}, ChannelRead{0, audio}, ChannelRead{0, key}, ChannelRead{0, p2}});
  Stop();
  EXPECT_EQ(FramesDelivered(), (std::vector<Bytes>{audio, key, p2}));
  EXPECT_NE(S()->u32LastFrameTime.load(), 0u);
}

struct BundleCase {
  const char *name;
  uint32_t bodySize;   // announced and sent
  // Set when the tunnel should report less than was sent; the length includes the 16-byte frame
  // header.
  int32_t readLength;  // the tunnel's result; -1: the whole frame
  int frames;
  uint32_t slice;
  friend void PrintTo(const BundleCase &c, std::ostream *os) { *os << c.name; }
};

class PlaybackBundleTest : public PlaybackTest, public ::testing::WithParamInterface<BundleCase> {};

TEST_P(PlaybackBundleTest, SplitsIntoFiveAudioFrames) {
  ASSERT_TRUE(rig.loggedIn);
  const BundleCase &c = GetParam();
  const Bytes body = Fill(c.bodySize, 7);
  Play({ChannelRead{0, AvFrame(wire::kFlagAudioBundle, body, 1000, 5), c.readLength}});
  Stop();
  auto frames = FramesDelivered();
  ASSERT_EQ(frames.size(), static_cast<size_t>(c.frames));
  for (int k = 0; k < c.frames; ++k) {
    SCOPED_TRACE(k);
    const Bytes &f = frames[static_cast<size_t>(k)];
    // Each slice gets a header of its own, so the host sees five ordinary audio frames and no
    // trace of the bundle.
    ASSERT_EQ(f.size(), 16 + c.slice);
    wire::AvFrameHeader h = wire::LoadAvHeader(f.data());
    EXPECT_EQ(h.u32Flag, kAudio);
    EXPECT_EQ(h.u32AVFrameLen, c.slice);
    // The slices are 20 apart, so the five frames of a bundle stamped 1000 carry 1000, 1020, 1040,
    // 1060 and 1080. The frame type is copied from the bundle.
    EXPECT_EQ(h.u32TimeStamp, 1000u + 20u * static_cast<uint32_t>(k));
    EXPECT_EQ(h.u32FrameType, 5u);
    EXPECT_EQ(Bytes(f.begin() + 16, f.end()), Bytes(body.begin() + k * c.slice, body.begin() + (k + 1) * c.slice));
  }
}

// A body of 200 gives five slices of 40 and one of 800 five of 160. A body of 300 would also
// divide by five but is not an accepted size, so nothing comes out. In "ShortRead" the 116 bytes
// are 16 of header and 100 of body, too few for the announced 200.
INSTANTIATE_TEST_SUITE_P(Sizes, PlaybackBundleTest,
                         ::testing::Values(BundleCase{"Body200", 200, -1, 5, 40},
                                           BundleCase{"Body800", 800, -1, 5, 160}, BundleCase{"Body300", 300, -1, 0, 0},
                                           // Announces 200 bytes but only 100 were read.
                                           BundleCase{"ShortRead", 200, 116, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PlaybackTest, MarkersAreDeliveredAndTheEndMarkerEndsThePlayback) {
  ASSERT_TRUE(rig.loggedIn);
  SetState(1);
  const Bytes seek = AvFrame(wire::kFlagSeekPos, {}, 10);
  const Bytes mark = AvFrame(wire::kFlagPlayback, Fill(4, 1), 20);
  Play({ChannelRead{0, seek}, ChannelRead{0, mark}});
  // Both markers reach the host as frames, the one with no body included, but neither of them
  // touches the playback state.
  EXPECT_EQ(State(), 1);
  const Bytes end = AvFrame(wire::kFlagEndOfStream, {}, 30);
  rig.channels->Push(kChannel, end);
  ASSERT_TRUE(rig.channels->WaitDrained(kChannel));
  EXPECT_EQ(State(), 3);
  // The thread reads on after the end marker.
  const Bytes audio = AvFrame(kAudio, Fill(8, 2));
  rig.channels->Push(kChannel, audio);
  ASSERT_TRUE(rig.channels->WaitDrained(kChannel));
  Stop();
  EXPECT_EQ(FramesDelivered(), (std::vector<Bytes>{seek, mark, end, audio}));
}

TEST_F(PlaybackTest, DeliversNoMoreThanWasRead) {
  ASSERT_TRUE(rig.loggedIn);
  // Announces 1000 body bytes; the tunnel reports 16 + 10.
  Bytes frame = AvFrame(kAudio, Fill(1000, 3));
  // The first read is cut to 26 bytes, a 16-byte header and 10 of body. The second is shorter than
  // a header and gives no frame.
  Play({ChannelRead{0, frame, 26}, ChannelRead{0, Bytes(8, 0x48), 8}});
  Stop();
  auto frames = FramesDelivered();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], Bytes(frame.begin(), frame.begin() + 26));
  // The header still announces 1000, since it is passed on as received. A host must go by the
  // length it is given and not by this field.
  EXPECT_EQ(wire::LoadAvHeader(frames[0].data()).u32AVFrameLen, 1000u);
}

struct ErrorCase {
  const char *name;
  // A good read is an audio frame because audio is delivered without a key frame before it.
  std::vector<int32_t> reads;  // 0: an audio frame
  int32_t state;
  std::vector<int32_t> events;
  int clears;
  friend void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }
};

class PlaybackErrorTest : public PlaybackTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(PlaybackErrorTest, ReadErrorRules) {
  ASSERT_TRUE(rig.loggedIn);
  const ErrorCase &c = GetParam();
  SetState(1);
  std::vector<ChannelRead> reads;
  for (int32_t r : c.reads)
    reads.push_back(r == 0 ? ChannelRead{0, AvFrame(kAudio, Fill(8, 1))} : Err(r));
  Play(reads);
  EXPECT_EQ(State(), c.state);
  EXPECT_EQ(rig.playEvents.Events(), c.events);
  // No count is taken beforehand, unlike for downloads, because starting the playback thread does
  // not clear the channel.
  EXPECT_EQ(rig.dev->Count("ClearResidual3"), c.clears);
  Stop();
  // The thread never ends by itself: the stop found it and joined it.
  EXPECT_EQ(stateBeforeStop, c.state);
}

constexpr int32_t kSess = QVP2P_ERROR_SESSION, kRead = QVP2P_ERROR_READ, kBuf = QVP2P_ERROR_BUF,
                  kFrame = QVP2P_ERROR_FRAME, kTime = QVP2P_ERROR_TIMEOUT;

// A broken session sends event 3 but leaves state 1, where a download would go to -1. Each wrong
// marker drains and reports again, so two give {6, 6} and two clears. Five buffer errors in a row
// are tolerated and the sixth sets 0; a frame in between starts the count anew.
INSTANTIATE_TEST_SUITE_P(
    Rules, PlaybackErrorTest,
    ::testing::Values(ErrorCase{"BrokenReportedOnce", {kSess, kSess, kSess}, 1, {3}, 0},
                      ErrorCase{"BrokenAgainAfterAFrame", {kSess, 0, kSess}, 1, {3, 3}, 0},
                      ErrorCase{"BadFrameDrains", {kRead}, 0, {}, 1},
                      ErrorCase{"WrongMarkerDrainsAndReports", {kFrame, kFrame}, 0, {6, 6}, 2},
                      ErrorCase{"FiveBufErrorsAreTolerated", {kBuf, kBuf, kBuf, kBuf, kBuf}, 1, {}, 0},
                      ErrorCase{"SixBufErrorsBreak", {kBuf, kBuf, kBuf, kBuf, kBuf, kBuf}, 0, {}, 0},
                      ErrorCase{"AFrameResetsTheCount", {kBuf, kBuf, kBuf, kBuf, kBuf, 0, kBuf}, 1, {}, 0},
                      ErrorCase{"TimeoutChangesNothing", {kTime, kTime}, 1, {}, 0},
                      ErrorCase{"UnknownCodeChangesNothing", {-1, -3}, 1, {}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PlaybackTest, BufferFailureEndsTheThreadAsBroken) {
  ASSERT_TRUE(rig.loggedIn);
  SetState(1);
  test_seams::SetRecordingBufferFailure(true);
  ASSERT_EQ(QVP2P_StartRPlay(rig.handle), 0);
  // The start has succeeded and the thread fails afterwards, so the state has to be waited for. It
  // becomes 0 here, not -1 as for a download.
  EXPECT_TRUE(testing::WaitUntil([&] { return State() == 0; }));
  EXPECT_EQ(QVP2P_StopRPlay(rig.handle), 0);
  // The thread ended by itself, but its handle still has to be joined and cleared by the stop.
  EXPECT_EQ(S()->hPlaybackThread, 0u);
  EXPECT_EQ(rig.channels->Reads(kChannel), 0);
}

// ---- Encrypted sessions -------------------------------------------------------------------

TEST(PlaybackEncryptedTest, KeyFramesOfNinetySixBytesOrMoreAreDecrypted) {
  RecordingRig rig{true};
  ASSERT_TRUE(rig.loggedIn);
  ASSERT_TRUE(IsEncryptedSession(rig.S()));
  // One body above the limit of 96 bytes and one just below it, to show on which side decryption
  // begins.
  const Bytes plain96 = Fill(120, 1), plain95 = Fill(95, 2);
  // The device encrypts the first 96 payload bytes of key frames.
  Bytes cipher96 = plain96;
  // Only the first 96 bytes are replaced by their encrypted form; the last 24 of the 120 stay
  // plain and must come through untouched.
  Bytes head = rig.dev->Encrypt(Bytes(plain96.begin(), plain96.begin() + 96));
  std::copy(head.begin(), head.end(), cipher96.begin());
  // If encryption changed nothing, the checks below would pass without any decryption taking
  // place.
  ASSERT_NE(cipher96, plain96);
  ASSERT_EQ(QVP2P_StartRPlay(rig.handle), 0);
  rig.channels->Push(wire::kChannelPlayback, AvFrame(wire::kFlagVideo, cipher96, 1, 1));
  rig.channels->Push(wire::kChannelPlayback, AvFrame(wire::kFlagVideo, plain95, 2, 1));
  // The same encrypted body in a frame of type 0: it is not a key frame, so the thread must hand
  // it on without decrypting it.
  rig.channels->Push(wire::kChannelPlayback, AvFrame(wire::kFlagVideo, cipher96, 3, 0));
  ASSERT_TRUE(rig.channels->WaitDrained(wire::kChannelPlayback));
  EXPECT_EQ(QVP2P_StopRPlay(rig.handle), 0);
  auto frames = rig.play.Frames();
  ASSERT_EQ(frames.size(), 3u);
  // The comparison skips the 16-byte frame header. The three results are: decrypted, left alone
  // for being too short, and left alone for not being a key frame.
  EXPECT_EQ(Bytes(frames[0].data.begin() + 16, frames[0].data.end()), plain96);
  EXPECT_EQ(Bytes(frames[1].data.begin() + 16, frames[1].data.end()), plain95);
  EXPECT_EQ(Bytes(frames[2].data.begin() + 16, frames[2].data.end()), cipher96);
}

}  // namespace
}  // namespace rdz
