// The simulator's live stream, read on channel 2 through the real tunnels as the
// client's receive loop reads it: key frame first, consecutive synthetic frames,
// audio sizes and time stamps, the five-frame packet on PPPP, the stop, and the
// stream faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera_sim.h"
#include "media/encoder.h"
#include "security/p2p_crypto.h"
#include "sim_login_env.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using sim::Network;

// Logs in to a simulator in this process, starts its stream and compares what arrives with the
// synthetic source and with the simulator's own counters. StreamFixture holds the device, tunnel,
// crypto and session for two suites: Stream runs on the four session kinds, StreamFault on one of
// them with faults set in dev_. The order matters: Configure, then changes to dev_, then Login,
// which hands dev_ to the simulator, then StartStream and the reads. Commands and replies pass
// through Call on channel 0, frames through Read into one shared buffer.
constexpr uint32_t kBufferSize = 1u << 20;
constexpr uint32_t kFps = 50;  // video every 20 ms: time stamps n * 20
constexpr uint32_t kGop = 5;

struct SessionKind {
  const char *name;
  Network network;
  const char *prefix;
  uint32_t logins;
  int32_t newGeneration;
  // Login checks this against the session. Call then uses it to encrypt bodies, and Read to
  // decrypt key frames.
  bool encrypted;
};

// gtest finds this by argument lookup and prints the row's name instead of the raw bytes of the
// struct.
void PrintTo(const SessionKind &k, std::ostream *os) {
  *os << k.name;
}

const SessionKind kKinds[] = {
    {"ppcs_plain", Network::kPpcs, "AAAA", sim::kLoginPlain, 1, false},
    {"ppcs_encrypted", Network::kPpcs, "TTTT", sim::kLoginOldGen, 1, true},
    {"pppp_plain", Network::kPppp, "XXXX", sim::kLoginPlain, 1, false},
    {"pppp_new_generation", Network::kPppp, "SSSS", sim::kLoginNewGen, 1, true},
};

// When rc is negative the other fields keep their zeros and the payload is empty.
struct Frame {
  int32_t rc = 0;
  uint32_t flag = 0, length = 0, timeStamp = 0, type = 0;
  std::vector<uint8_t> payload;
};

class StreamFixture {
 protected:
  void Configure(const SessionKind &kind) {
    kind_ = kind;
    static int serial = 0;
    char uid[40];
    // The counter lives as long as the process, so each Configure gives a new UID: the first one
    // on an AAAA row is AAAA-700001-STRMA.
    std::snprintf(uid, sizeof uid, "%s-%06d-STRMA", kind.prefix, 700000 + ++serial);
    dev_.uid = uid;
    dev_.network = kind.network;
    dev_.logins = kind.logins;
    dev_.syntheticFps = kFps;
    dev_.syntheticGop = kGop;
    dev_.syntheticFrameBytes = 300;
    dev_.streamInfo = sim::StreamInfo{4, 640, 360, 0};
  }

  // Changes to dev_ must be made before this call if the device is to start with them. The ASSERTs
  // only return from here, so a failed login leaves session_ at -1 and the test goes on to its
  // next line.
  void Login() {
    ASSERT_EQ(sim_.Start({dev_}), 0);
    tun_ = testenv::MakeTunnel(dev_.network);
    crypto_ = testenv::MakeLoginCrypto(dev_.uid);
    auto r = testenv::OpenSession(*tun_, dev_.uid, dev_.user, dev_.password, -1, kind_.newGeneration, crypto_.get());
    ASSERT_GE(r.session, 0) << r.result;
    session_ = r.session;
    // Call and Read take their encryption from kind_, not from the session, so the two have to
    // agree before anything else is sent.
    ASSERT_EQ(r.info.s32LoginKind == 1, kind_.encrypted);
  }

  void Close() {
    // Resetting session_ to -1 makes a second Close harmless, such as the one in TearDown after a
    // test has closed the session itself.
    if (session_ >= 0) tun_->DAZA_Close(session_);
    session_ = -1;
  }

  // A command and its response, bodies encrypted as the session requires.
  wire::CmdHeader Call(uint32_t command, std::vector<uint8_t> body, std::vector<uint8_t> *reply = nullptr) {
    std::vector<uint8_t> frame(wire::kCmdHeaderSize + body.size());
    wire::StoreCmdHeader(frame.data(), command, static_cast<uint32_t>(body.size()));
    // The body was passed by value, so the caller's bytes stay plain. The header is never
    // encrypted, and an empty body gets no marker.
    if (kind_.encrypted && !body.empty()) {
      crypto_->Encrypt(body.data(), static_cast<int32_t>(body.size()));
      frame[wire::kCmdOffEncrypt] = wire::kEncryptMarker;
    }
    if (!body.empty()) std::memcpy(frame.data() + wire::kCmdHeaderSize, body.data(), body.size());
    EXPECT_EQ(tun_->DAZA_SendData(session_, 0, frame.data(), static_cast<uint32_t>(frame.size())),
              static_cast<int32_t>(frame.size()));
    // The vector starts zeroed, so loading a header after a failed receive still reads defined
    // bytes.
    std::vector<uint8_t> buffer(wire::kCmdFrameMax);
    const int32_t rc = tun_->DAZA_RecvResponse(session_, 0, buffer.data(), wire::kCmdFrameMax, 3000);
    EXPECT_GT(rc, 0) << std::hex << command;
    wire::CmdHeader h = wire::LoadCmdHeader(buffer.data());
    if (rc > 0 && reply != nullptr) {
      reply->assign(buffer.begin() + wire::kCmdHeaderSize, buffer.begin() + wire::kCmdHeaderSize + h.len);
      if (kind_.encrypted && !reply->empty()) crypto_->Decrypt(reply->data(), static_cast<int32_t>(reply->size()));
    }
    // A zeroed header would look like result 0, which is success. The replacement is neither 0 nor
    // the -1 of a refused start.
    if (rc <= 0) h.result = 0xDEAD;
    return h;
  }

  // 0x1001 with the 20-byte stream request of the main stream. Its result.
  int32_t StartStream(std::vector<uint8_t> *info = nullptr) {
    std::vector<uint8_t> req(20, 0);
    wire::StoreU32(req.data(), 1);
    wire::StoreU32(req.data() + 8, 2);
    wire::StoreU32(req.data() + 12, 1);
    return static_cast<int32_t>(Call(0x1001, req, info).result);
  }

  // The return value is the result field of the reply. The first Stream test relies on that reply
  // to read final counters.
  int32_t StopStream() { return static_cast<int32_t>(Call(0x1002, std::vector<uint8_t>(20, 0)).result); }

  // One frame as the live receive loop reads it, key frames decrypted as it does.
  Frame Read(uint32_t timeoutMs = 3000) {
    Frame f;
    f.rc = tun_->DAZA_ReadAVFrame(session_, 2, buffer_.data(), kBufferSize, timeoutMs);
    // After an error the shared buffer may still hold an earlier frame, so nothing is parsed from
    // it.
    if (f.rc < 0) return f;
    f.flag = wire::LoadU32(buffer_.data());
    f.length = wire::LoadU32(buffer_.data() + 4);
    f.timeStamp = wire::LoadU32(buffer_.data() + 8);
    f.type = wire::LoadU32(buffer_.data() + 12);
    f.payload.assign(buffer_.begin() + 16, buffer_.begin() + 16 + f.length);
    // Only the first 96 bytes of a key frame are encrypted. In a 300-byte frame the other 204 are
    // plain, and a key frame shorter than 96 bytes is left as it came.
    if (f.type == wire::kFrameTypeKey && kind_.encrypted && f.length >= 96) crypto_->Decrypt(f.payload.data(), 96);
    return f;
  }

  // The next video frame; audio on the way is skipped.
  Frame ReadVideo(uint32_t timeoutMs = 3000) {
    // The limit ends the loop when only audio arrives; the result is then -1. A frame with an
    // unknown flag is returned like video, and each read gets the full timeout.
    for (int i = 0; i < 200; ++i) {
      Frame f = Read(timeoutMs);
      if (f.rc < 0 || (f.flag != wire::kFlagAudio && f.flag != wire::kFlagAudioBundle)) return f;
    }
    Frame none;
    none.rc = -1;
    return none;
  }

  SessionKind kind_{};
  // Members are destroyed in reverse order, so the tunnel and the crypto go before the simulator
  // they talked to.
  sim::Simulator sim_;
  sim::DeviceConfig dev_;
  std::unique_ptr<CP2PTun> tun_;
  std::unique_ptr<CP2PCrypto> crypto_;
  int32_t session_ = -1;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kBufferSize);
};

class Stream : public StreamFixture, public ::testing::TestWithParam<SessionKind> {
 protected:
  void SetUp() override { Configure(GetParam()); }
  void TearDown() override { Close(); }
};

TEST_P(Stream, KeyFrameFirstConsecutiveFramesAudioInStepAndStopEndsTheFlow) {
  Login();
  std::vector<uint8_t> info;
  ASSERT_EQ(StartStream(&info), 0);
  ASSERT_EQ(info.size(), 16u);
  // The reply repeats the StreamInfo from Configure: 4 in the first byte, then 640, 360 and 0 at
  // offsets 4, 8 and 12.
  EXPECT_EQ(info[0], 4);
  EXPECT_EQ(wire::LoadU32(info.data() + 4), 640u);
  EXPECT_EQ(wire::LoadU32(info.data() + 8), 360u);
  EXPECT_EQ(wire::LoadU32(info.data() + 12), 0u);

  const bool packets = dev_.network == Network::kPppp;
  uint32_t video = 0, audio = 0, lastAudioStamp = 0, lastVideoStamp = 0;
  // Three groups of five make 15 video frames: numbers 0, 5 and 10 are key frames, and the time
  // stamps run from 0 to 280 in steps of 20.
  while (video < 3 * kGop) {
    const Frame f = Read();
    ASSERT_GT(f.rc, 0);
    if (f.flag == wire::kFlagVideo) {
      uint32_t number = 0;
      ASSERT_TRUE(sim::VerifySyntheticVideo(f.payload.data(), f.payload.size(), &number)) << "frame " << video;
      EXPECT_EQ(number, video);
      EXPECT_EQ(f.type, video % kGop == 0 ? wire::kFrameTypeKey : 0u) << video;
      EXPECT_EQ(f.timeStamp, video * (1000 / kFps));
      lastVideoStamp = f.timeStamp;
      ++video;
    } else {
      ASSERT_EQ(f.flag, packets ? wire::kFlagAudioBundle : wire::kFlagAudio);
      // audio counts single 160-byte frames, not packets. On PPPP a packet has 5 * 160 = 800
      // bytes, so the second one starts at frame 5 with time stamp 100; on PPCS the stamp moves by
      // 20 with each frame.
      const uint32_t count = packets ? 5 : 1;
      ASSERT_EQ(f.length, 160u * count);
      EXPECT_EQ(f.timeStamp, audio * 20) << "audio " << audio;
      for (uint32_t k = 0; k < count; ++k) {
        const auto expected = sim::SyntheticAudio(audio + k, 160);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f.payload.begin() + 160 * k)) << audio + k;
      }
      lastAudioStamp = f.timeStamp;
      audio += count;
    }
  }
  EXPECT_GT(audio, 0u);
  // Both run on one clock: audio never runs more than one packet ahead of the video.
  EXPECT_LE(lastAudioStamp, lastVideoStamp + 100);

  ASSERT_EQ(StopStream(), 0);
  // The reply comes after the stream thread ended: the counts are final.
  const sim::StreamStats stats = sim_.Streams(dev_.uid);
  ASSERT_EQ(stats.sessions.size(), 1u);
  const sim::SessionStreamStats &st = stats.sessions.begin()->second;
  EXPECT_FALSE(st.running);
  EXPECT_EQ(stats.startRequests, 1u);
  EXPECT_EQ(stats.stopRequests, 1u);
  uint64_t restVideo = 0, restAudio = 0;
  // Frames sent before the stop may still be on their way. They are read until 300 ms pass without
  // one, so that the totals can match the simulator's counters exactly.
  for (Frame f = Read(300); f.rc > 0; f = Read(300)) {
    if (f.flag == wire::kFlagVideo) {
      ++restVideo;
    } else {
      restAudio += f.flag == wire::kFlagAudioBundle ? 5 : 1;
    }
  }
  EXPECT_EQ(video + restVideo, st.videoFrames);
  EXPECT_EQ(audio + restAudio, st.audioFrames);
  // This rounds up, because a group that has begun already has its key frame: 17 frames give (17 +
  // 4) / 5 = 4, the frames 0, 5, 10 and 15.
  EXPECT_EQ(st.keyFrames, (st.videoFrames + kGop - 1) / kGop);
}

TEST_P(Stream, EncoderRecordsAreRecordedWithTheirArrival) {
  Login();
  ASSERT_EQ(StartStream(), 0);
  ASSERT_GT(ReadVideo().rc, 0);
  sim::VideoInfo v{0, 1, 0, 12, 700, 3, 24};
  std::vector<uint8_t> bytes(sizeof v);
  std::memcpy(bytes.data(), &v, sizeof v);
  // 0xF002 has no reply: a 0x3101 behind it shows that it was handled.
  std::vector<uint8_t> frame(wire::kCmdHeaderSize + bytes.size());
  wire::StoreCmdHeader(frame.data(), 0xF002, static_cast<uint32_t>(bytes.size()));
  // The copy is encrypted and sent, while bytes stays plain for the comparison with the decrypted
  // reply.
  auto body = bytes;
  if (kind_.encrypted) {
    crypto_->Encrypt(body.data(), static_cast<int32_t>(body.size()));
    frame[wire::kCmdOffEncrypt] = wire::kEncryptMarker;
  }
  std::memcpy(frame.data() + wire::kCmdHeaderSize, body.data(), body.size());
  // Taken before the send, so the recorded arrival cannot be earlier than this tick.
  const uint32_t before = GetTickCount32();
  ASSERT_GT(tun_->DAZA_SendData(session_, 0, frame.data(), static_cast<uint32_t>(frame.size())), 0);
  std::vector<uint8_t> ask(28, 0);
  ask[4] = 1;
  std::vector<uint8_t> reply;
  Call(0x3101, ask, &reply);
  EXPECT_EQ(reply, bytes);
  const auto changes = sim_.EncoderChanges(dev_.uid);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].session, sim_.Sessions(dev_.uid).back());
  EXPECT_EQ(changes[0].record.u32BitRate, 700u);
  EXPECT_GE(changes[0].tickMs - before, 0u);
  // Unsigned differences stay right when the 32-bit tick count wraps. An arrival before the send
  // would turn into a huge value and fail here.
  EXPECT_LE(changes[0].tickMs - before, GetTickCount32() - before);
  EXPECT_EQ(sim_.CurrentEncoder(dev_.uid).u32Frame, 12u);
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, Stream, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<SessionKind> &info) { return info.param.name; });

// ---- faults -------------------------------------------------------------------

class StreamFault : public StreamFixture, public ::testing::Test {
 protected:
  // Index 3 is the encrypted pppp_new_generation row; reordering kKinds would move all the fault
  // tests to another kind.
  void SetUp() override { Configure(kKinds[3]); }  // PPPP, generation 1
  void TearDown() override { Close(); }
};

TEST_F(StreamFault, RefusedStartsThenAStream) {
  dev_.streamFaults.refuseStarts = 2;
  Login();
  EXPECT_EQ(StartStream(), -1);
  EXPECT_EQ(StartStream(), -1);
  ASSERT_EQ(StartStream(), 0);
  const Frame f = ReadVideo();
  ASSERT_GT(f.rc, 0);
  EXPECT_EQ(f.type, wire::kFrameTypeKey);
  const auto stats = sim_.Streams(dev_.uid);
  // Refused starts count as requests too: two refused and one accepted make three, all on the same
  // session.
  EXPECT_EQ(stats.startRequests, 3u);
  EXPECT_EQ(stats.refusedStarts, 2u);
}

TEST_F(StreamFault, NonKeyFramesBeforeTheFirstKeyFrame) {
  dev_.streamFaults.leadingNonKeyFrames = 3;
  Login();
  ASSERT_EQ(StartStream(), 0);
  std::vector<uint32_t> types;
  for (int i = 0; i < 5; ++i) {
    const Frame f = ReadVideo();
    ASSERT_GT(f.rc, 0);
    ASSERT_TRUE(sim::VerifySyntheticVideo(f.payload.data(), f.payload.size()));
    types.push_back(f.type);
  }
  // Without the fault the first entry would be 1. The leading frames still carry valid synthetic
  // content, as the check in the loop shows.
  EXPECT_EQ(types, (std::vector<uint32_t>{0, 0, 0, 1, 0}));
}

TEST_F(StreamFault, BadMarkerAndCutFrameBreakTheFraming) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut frame" : "bad marker");
    if (cut) {
      // The second round reuses the fixture, so the old session and simulator have to end before
      // Login starts the next device.
      Close();
      sim_.Stop();
      Configure(kKinds[3]);
      dev_.streamFaults.cutFrameAt = 3;
    } else {
      dev_.streamFaults.badMarkerAtFrame = 3;
    }
    // With audio off, the frames counted below follow each other directly on the channel.
    dev_.audio = false;
    Login();
    ASSERT_EQ(StartStream(), 0);
    ASSERT_GT(ReadVideo().rc, 0);
    ASSERT_GT(ReadVideo().rc, 0);
    // The cut frame itself still parses (its length is announced) but carries the
    // next frames' bytes; the framing breaks at once or on the next header.
    int32_t rc = 0;
    bool damaged = false;
    for (int i = 0; i < 3 && rc >= 0; ++i) {
      const Frame f = ReadVideo();
      rc = f.rc;
      if (rc > 0) damaged = damaged || !sim::VerifySyntheticVideo(f.payload.data(), f.payload.size());
    }
    EXPECT_TRUE(rc == -1010 || damaged) << rc;
    // A bad marker has to be refused by the reader itself, while a cut frame may also show up as
    // damaged content.
    if (!cut) {
      EXPECT_EQ(rc, -1010);
    }
  }
}

TEST_F(StreamFault, CloseAfterFramesEndsTheSession) {
  dev_.streamFaults.closeAfterFrames = 4;
  dev_.audio = false;
  Login();
  ASSERT_EQ(StartStream(), 0);
  int frames = 0;
  Frame f;
  // f stays outside the loop because its last code is checked below. Four good reads give frames =
  // 4 and the fifth fails; if the session never closed, the limit would end the loop at 10 and the
  // count would be wrong.
  for (f = ReadVideo(); f.rc > 0 && frames < 10; f = ReadVideo())
    ++frames;
  EXPECT_EQ(frames, 4);
  EXPECT_LT(f.rc, 0);
  // -1008 is the code for a timeout, as the silence test expects it.
  EXPECT_NE(f.rc, -1008) << "a closed session, not a silent one";
  EXPECT_TRUE(testenv::WaitNoSessions(sim_, dev_.uid));
}

TEST_F(StreamFault, SilenceKeepsTheSessionAndResumesInSequence) {
  dev_.streamFaults.silenceAfterFrames = 3;
  Login();
  ASSERT_EQ(StartStream(), 0);
  for (uint32_t n = 0; n < 3; ++n)
    ASSERT_GT(ReadVideo().rc, 0);
  // Read is used instead of ReadVideo, so an audio frame would fail this too. 400 ms is the time
  // of twenty video frames.
  EXPECT_EQ(Read(400).rc, -1008);
  EXPECT_EQ(sim_.Sessions(dev_.uid).size(), 1u);
  EXPECT_EQ(sim_.Streams(dev_.uid).sessions.begin()->second.videoFrames, 3u);
  // Commands are still answered while the stream is silent.
  std::vector<uint8_t> reply;
  EXPECT_EQ(Call(0x4117, std::vector<uint8_t>(376, 0), &reply).result, 0u);
  // An empty fault set replaces the old one on the running device, which ends the silence without
  // a new start request.
  ASSERT_EQ(sim_.SetStreamFaults(dev_.uid, {}), 0);
  const Frame f = ReadVideo();
  ASSERT_GT(f.rc, 0);
  uint32_t number = 0;
  ASSERT_TRUE(sim::VerifySyntheticVideo(f.payload.data(), f.payload.size(), &number));
  // Numbers begin at 0, so 3 is the first frame not yet sent: the silence holds the sequence back
  // instead of skipping frames.
  EXPECT_EQ(number, 3u);
}

TEST_F(StreamFault, ThrottleIsSwitchedOnTheOpenSessionWhileStreaming) {
  Login();
  ASSERT_EQ(StartStream(), 0);
  ASSERT_GT(ReadVideo().rc, 0);
  // The setters return 1 here, with one session open, and -1 for a UID the simulator does not
  // have.
  EXPECT_EQ(sim_.SetLinkThrottle(dev_.uid, 20000), 1);
  ASSERT_GT(ReadVideo().rc, 0);
  EXPECT_EQ(sim_.SetLinkDelay(dev_.uid, 50), 1);
  EXPECT_EQ(sim_.SetLinkThrottle(dev_.uid, 0), 1);
  EXPECT_GT(ReadVideo().rc, 0);
  EXPECT_EQ(sim_.SetLinkThrottle("NONE-000000-XXXXX", 1), -1);
}

TEST_F(StreamFault, H264SourceWithoutAnEncoderFallsBackToSynthetic) {
  dev_.videoSource = sim::VideoSource::kH264;
  Login();
  ASSERT_EQ(StartStream(), 0);
  const Frame f = ReadVideo();
  ASSERT_GT(f.rc, 0);
  EXPECT_EQ(f.type, wire::kFrameTypeKey);
  const auto st = sim_.Streams(dev_.uid).sessions.begin()->second;
  // Both branches are valid outcomes; which one runs depends on whether an encoder is available
  // where the test runs.
  if (sim::media::Available()) {
    EXPECT_EQ(st.source, sim::VideoSource::kH264);
    ASSERT_GE(f.payload.size(), 4u);
    // The start code bytes 00 00 00 01, read as a little-endian number, give 0x01000000.
    EXPECT_EQ(wire::LoadU32(f.payload.data()), 0x01000000u) << "an Annex B start code";
  } else {
    EXPECT_EQ(st.source, sim::VideoSource::kSynthetic);
    EXPECT_FALSE(st.fallback.empty());
    EXPECT_TRUE(sim::VerifySyntheticVideo(f.payload.data(), f.payload.size()));
  }
}

}  // namespace
}  // namespace rdz
