// Two-way audio end to end: QVP2P_StartVoice / QVP2P_SendVoiceData / QVP2P_StopVoice
// against the camera simulator through the real P2P libraries, on both tunnels. The
// device keeps what arrives on channel 1 and decodes it into a WAV file, which is
// checked with ffprobe and ffmpeg against the source tone; refusals, silences, a
// restart of the stream by the reconnect supervisor and bad input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "session/session.h"
#include "session/session_handle.h"
#include "base/os.h"
#include "camera_sim.h"
#include "config_json.h"
#include "media/encoder.h"
#include "media/media_common.h"
#include "media_test_util.h"
#include "sim_login_env.h"
#include "transport/p2p_tun.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::Network;
using sim::TalkAnswer;
namespace media = sim::media;
namespace mt = sim::media::testing;

constexpr uint32_t kChunk = 160;       // 20 ms of A-law
constexpr int kChunks = 100;           // 2 s
constexpr uint32_t kPpppBatch = 5;     // chunks per frame on a PPPP tunnel
constexpr uint32_t kParam = 0x2A;

struct Kind {
  const char *name;
  Network network;
  const char *prefix;
};

void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

const Kind kKinds[] = {
    {"ppcs", Network::kPpcs, "AAAA"},
    {"pppp", Network::kPppp, "XXXX"},
};

Bytes Joined(const std::vector<Bytes> &chunks, size_t from, size_t count) {
  Bytes all;
  for (size_t i = from; i < from + count; ++i) all.insert(all.end(), chunks[i].begin(), chunks[i].end());
  return all;
}

// Polls until f() holds or limitMs passed. True when it held.
template <class F>
bool WaitFor(F f, uint32_t limitMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<int16_t> Samples(const Bytes &bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Full cycles of a tone: upward crossings through a band around zero.
int Cycles(const std::vector<int16_t> &s) {
  const int band = media::kToneAmplitude / 4;
  int cycles = 0;
  bool low = false;
  for (int16_t v : s) {
    if (v < -band) low = true;
    if (low && v > band) {
      ++cycles;
      low = false;
    }
  }
  return cycles;
}

double Rms(const std::vector<int16_t> &s) {
  double sum = 0;
  for (int16_t v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

class TalkE2E : public mt::MediaDirTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    MediaDirTest::SetUp();
    static int serial = 0;
    char uid[40];
    std::snprintf(uid, sizeof uid, "%s-%06d-TALKE", GetParam().prefix, 730000 + ++serial);
    dev_.uid = uid;
    dev_.network = GetParam().network;
    dev_.logins = sim::kLoginPlain;
    dev_.syntheticFps = 25;
    dev_.syntheticFrameBytes = 200;
    dev_.talkWavDir = dir_.string();
    ASSERT_EQ(sim_.Start({dev_}), 0);
    ASSERT_EQ(QVP2P_Login(&handle_, dev_.uid.c_str(), dev_.user.c_str(), dev_.password.c_str()), 0);
  }

  void TearDown() override {
    if (handle_ != nullptr) {
      QVP2P_StopStream(handle_);
      EXPECT_EQ(QVP2P_Logout(handle_), 0);
    }
    test_seams::SetCommandTimeoutScale(1000);
    test_seams::SetMediaPauseScale(1000);
    sim_.Stop();
    MediaDirTest::TearDown();
  }

  SessionHandle *S() const { return FromHandle(handle_); }
  bool Pppp() const { return GetParam().network == Network::kPppp; }

  int32_t Send(const Bytes &chunk) {
    return QVP2P_SendVoiceData(handle_, chunk.data(), static_cast<uint32_t>(chunk.size()), 0, 0);
  }

  // The device's newest session's talk (empty when it has none).
  sim::SessionTalk Last() const {
    auto report = sim_.Talk(dev_.uid);
    return report.sessions.empty() ? sim::SessionTalk{} : report.sessions.back();
  }

  bool WaitFrames(uint32_t frames) {
    return WaitFor([&] { return Last().stats.frames >= frames; });
  }

  // Two seconds of the 440 Hz tone as 160-byte A-law chunks.
  static std::vector<Bytes> ToneChunks() {
    auto enc = media::MakeAudioEncoder(media::AudioCodec::kAlaw, 440);
    std::vector<Bytes> chunks;
    if (enc == nullptr) return chunks;
    for (int i = 0; i < kChunks; ++i) {
      Bytes c;
      if (!enc->Next(&c)) return {};
      chunks.push_back(std::move(c));
    }
    return chunks;
  }

  // Decodes a file to 8 kHz mono 16-bit samples with ffmpeg.
  std::vector<int16_t> Decode(const std::vector<std::string> &input, const std::string &file) {
    std::vector<std::string> argv{mt::kFfmpeg, "-v", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    const std::string out = Path("decoded-" + std::to_string(decodes_++) + ".s16").string();
    argv.push_back("-i");
    argv.push_back(file);
    for (const char *a : {"-f", "s16le", "-ar", "8000", "-ac", "1"}) argv.push_back(a);
    argv.push_back(out);
    const auto r = Run(argv);
    EXPECT_EQ(r.code, 0) << r.err;
    return Samples(mt::ReadBytes(out));
  }

  // The device drops the session and refuses every login from then on; returns once
  // the reconnect supervisor has closed the library's device session and failed to
  // reopen it, and the stream is stopped (so the stop does not wait for a frame).
  void DropForGood() {
    dev_.rejectAllLogins = true;
    Reconfigure();
    ASSERT_EQ(sim_.CloseSessions(dev_.uid), 1);
    ASSERT_TRUE(WaitFor([&] { return S()->m_s32Handle.load() < 0; }, 20000));
    EXPECT_EQ(QVP2P_StopStream(handle_), 0);
    ASSERT_LT(S()->m_s32Handle.load(), 0);
  }

  // Reconfigures the running device from dev_.
  void Reconfigure() { ASSERT_EQ(sim_.Configure(dev_.uid, dev_), 0); }

  sim::Simulator sim_;
  sim::DeviceConfig dev_;
  QVP2P_HANDLE handle_ = nullptr;
  int decodes_ = 0;
};

// The tone goes out chunk by chunk at its real pace and arrives whole, in order, one
// frame per chunk (PPCS) or per five chunks (PPPP); the device's WAV is its decoding.
TEST_P(TalkE2E, ToneArrivesByteForByteAndDecodesToTheSource) {
  if (!media::Available()) GTEST_SKIP() << "this build has no media libraries";
  if (!mt::ToolsFound()) GTEST_SKIP() << "ffmpeg or ffprobe not found";
  const std::vector<Bytes> chunks = ToneChunks();
  ASSERT_EQ(chunks.size(), static_cast<size_t>(kChunks));
  for (const Bytes &c : chunks) ASSERT_EQ(c.size(), kChunk);
  const uint32_t perFrame = Pppp() ? kPpppBatch : 1;
  const uint32_t frames = kChunks / perFrame;

  // Audio before the start is not talk: the device only counts it.
  for (uint32_t i = 0; i < perFrame; ++i) ASSERT_EQ(Send(chunks[i]), 0);
  ASSERT_EQ(QVP2P_StartVoice(handle_, kParam), 0);
  EXPECT_EQ(S()->s32TalkOn.load(), 1);
  EXPECT_EQ(S()->u32TalkParam, kParam);

  auto next = std::chrono::steady_clock::now();
  for (const Bytes &c : chunks) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(20);
    ASSERT_EQ(Send(c), 0);
  }
  ASSERT_TRUE(WaitFrames(frames)) << Last().stats.frames;
  ASSERT_EQ(QVP2P_StopVoice(handle_), 0);
  EXPECT_EQ(S()->s32TalkOn.load(), 0);

  const sim::SessionTalk t = Last();
  EXPECT_EQ(t.stats.framesOutside, 1u);
  EXPECT_EQ(t.stats.bytesOutside, perFrame * kChunk);
  EXPECT_EQ(t.stats.badHeaders, 0u);
  EXPECT_FALSE(t.stats.open);
  EXPECT_EQ(t.stats.param, kParam);
  ASSERT_EQ(t.frames.size(), frames);
  EXPECT_EQ(t.stats.bytes, static_cast<uint64_t>(kChunks) * kChunk);
  for (uint32_t i = 0; i < frames; ++i) {
    const sim::TalkFrame &f = t.frames[i];
    EXPECT_EQ(f.payload.size(), perFrame * kChunk) << "frame " << i;
    EXPECT_EQ(f.payload, Joined(chunks, i * perFrame, perFrame)) << "frame " << i;
    EXPECT_EQ(f.u32TimeStamp, 0u);
    EXPECT_EQ(f.u32FrameType, 0u);
    if (i > 0) {
      EXPECT_GE(static_cast<int32_t>(f.arrivalMs - t.frames[i - 1].arrivalMs), 0) << "frame " << i;
    }
  }
  // The frames came at the sender's pace, not in one burst at the end.
  EXPECT_GE(t.frames.back().arrivalMs - t.frames.front().arrivalMs, 1000u);

  const auto report = sim_.Talk(dev_.uid);
  ASSERT_EQ(report.requests.size(), 2u);
  EXPECT_EQ(report.requests[0].command, sim::kCmdTalkStart);
  EXPECT_EQ(report.requests[0].request.u32Field0, 1u);
  EXPECT_EQ(report.requests[0].request.u32Param, kParam);
  EXPECT_EQ(report.requests[1].command, sim::kCmdTalkStop);
  EXPECT_EQ(report.requests[1].request.u32Field0, 1u);
  EXPECT_EQ(report.requests[1].request.u32Param, 0u);

  // The WAV: 16-bit PCM, 8 kHz, mono, two seconds...
  ASSERT_FALSE(t.wavPath.empty());
  const auto probe = Run({mt::kFfprobe, "-v", "error", "-show_entries",
                          "stream=codec_name,sample_rate,channels,duration_ts", "-of", "json", t.wavPath});
  ASSERT_EQ(probe.code, 0) << probe.err;
  const auto j = nlohmann::json::parse(probe.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << probe.out;
  ASSERT_EQ(j["streams"].size(), 1u) << probe.out;
  const auto &st = j["streams"][0];
  EXPECT_EQ(st.value("codec_name", ""), "pcm_s16le");
  EXPECT_EQ(st.value("sample_rate", ""), "8000");
  EXPECT_EQ(st.value("channels", 0), 1);
  EXPECT_EQ(st.value("duration_ts", 0), kChunks * static_cast<int>(kChunk));
  // ...whose samples are ffmpeg's own decoding of the source bytes, and the tone.
  mt::WriteBytes(Path("source.alaw"), Joined(chunks, 0, chunks.size()));
  const auto source = Decode({"-f", "alaw", "-ar", "8000", "-ac", "1"}, Path("source.alaw").string());
  const auto received = Decode({}, t.wavPath);
  ASSERT_EQ(source.size(), static_cast<size_t>(kChunks) * kChunk);
  EXPECT_TRUE(source == received) << "the device's WAV differs from the source";
  EXPECT_NEAR(Cycles(received), 440 * 2, 2);
  const double rms = Rms(received);  // a sine of peak A: A / sqrt(2) = 11585
  EXPECT_GT(rms, 11300);
  EXPECT_LT(rms, 11900);
}

// A refused or unanswered start or stop returns the command's code and changes
// neither the session's talk fields nor the device's talk.
TEST_P(TalkE2E, RefusedOrSilentRequestLeavesTheTalkAsItWas) {
  struct Case {
    const char *name;
    bool stop;  // the request under test is the stop (talk open before it)
    TalkAnswer answer;
    int32_t code;
  };
  const Case cases[] = {
      {"start refused", false, TalkAnswer::kRefuse, QVP2P_ERROR_RESULT},
      {"start silent", false, TalkAnswer::kSilent, QVP2P_ERROR_TIMEOUT},
      {"stop refused", true, TalkAnswer::kRefuse, QVP2P_ERROR_RESULT},
      {"stop silent", true, TalkAnswer::kSilent, QVP2P_ERROR_TIMEOUT},
  };
  test_seams::SetCommandTimeoutScale(20);  // 10 s -> 200 ms
  const Bytes chunk(kChunk, 0x55);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev_.talkStart = dev_.talkStop = TalkAnswer::kAccept;
    Reconfigure();
    // Talk fields before the request: open with 7 for a stop, closed after 7 for a start.
    ASSERT_EQ(QVP2P_StartVoice(handle_, 7), 0);
    if (!c.stop) {
      ASSERT_EQ(QVP2P_StopVoice(handle_), 0);
    }
    (c.stop ? dev_.talkStop : dev_.talkStart) = c.answer;
    Reconfigure();
    const auto before = Last().stats;
    const size_t requests = sim_.Talk(dev_.uid).requests.size();

    EXPECT_EQ(c.stop ? QVP2P_StopVoice(handle_) : QVP2P_StartVoice(handle_, 9), c.code);
    EXPECT_EQ(S()->s32TalkOn.load(), c.stop ? 1 : 0);
    EXPECT_EQ(S()->u32TalkParam, 7u);
    const auto report = sim_.Talk(dev_.uid);
    ASSERT_EQ(report.requests.size(), requests + 1);
    EXPECT_EQ(report.requests.back().answer, c.answer);
    const auto after = report.sessions.back().stats;
    EXPECT_EQ(after.open, before.open);
    EXPECT_EQ(after.param, 7u);
    EXPECT_EQ(after.opens, before.opens);
    EXPECT_EQ(after.closes, before.closes);

    if (c.stop) {
      // The device's talk is still open: audio still counts as talk.
      for (uint32_t i = 0; i < (Pppp() ? kPpppBatch : 1); ++i) ASSERT_EQ(Send(chunk), 0);
      EXPECT_TRUE(WaitFrames(before.frames + 1));
      dev_.talkStop = TalkAnswer::kAccept;
      Reconfigure();
      ASSERT_EQ(QVP2P_StopVoice(handle_), 0);
    }
  }
}

// A stream restarted by the reconnect supervisor after the device dropped the
// session takes talk along: the new device session sees the stop and the start with
// the same parameter, and audio sent afterwards arrives there.
TEST_P(TalkE2E, TalkFollowsTheStreamThroughAReconnect) {
  test_seams::SetMediaPauseScale(50);
  test_seams::SetCommandTimeoutScale(100);  // a request on the dropped session fails in 1 s
  ASSERT_EQ(QVP2P_SetReconnect(handle_, 1000), 0);
  ASSERT_EQ(QVP2P_StartStream(handle_, 1, 0), 0);
  ASSERT_EQ(QVP2P_StartVoice(handle_, kParam), 0);
  const uint32_t perFrame = Pppp() ? kPpppBatch : 1;
  std::vector<Bytes> chunks;
  for (uint32_t i = 0; i < 2 * perFrame; ++i) chunks.push_back(Bytes(kChunk, static_cast<uint8_t>(0x10 + i)));
  for (uint32_t i = 0; i < perFrame; ++i) ASSERT_EQ(Send(chunks[i]), 0);
  ASSERT_TRUE(WaitFrames(1));
  const int32_t first = Last().session;

  ASSERT_EQ(sim_.CloseSessions(dev_.uid), 1);
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto t = Last();
        return t.session != first && t.stats.open && S()->s32StreamRun.load() == 1;
      },
      20000))
      << "the restarted stream did not reopen talk";
  const auto report = sim_.Talk(dev_.uid);
  std::vector<sim::TalkRequestRecord> onNew;
  for (const auto &r : report.requests) {
    if (r.session == Last().session) onNew.push_back(r);
  }
  ASSERT_EQ(onNew.size(), 2u);
  EXPECT_EQ(onNew[0].command, sim::kCmdTalkStop);
  EXPECT_EQ(onNew[1].command, sim::kCmdTalkStart);
  EXPECT_EQ(onNew[1].request.u32Param, kParam);
  EXPECT_EQ(Last().stats.param, kParam);
  EXPECT_EQ(S()->s32TalkOn.load(), 1);
  EXPECT_EQ(S()->u32TalkParam, kParam);

  for (uint32_t i = perFrame; i < 2 * perFrame; ++i) ASSERT_EQ(Send(chunks[i]), 0);
  ASSERT_TRUE(WaitFrames(1));
  const auto t = Last();
  ASSERT_EQ(t.frames.size(), 1u);
  EXPECT_EQ(t.frames[0].payload, Joined(chunks, perFrame, perFrame));
  EXPECT_EQ(t.stats.framesOutside, 0u);
  DropForGood();
}

// Bad arguments and a session without its device session give codes, never a crash,
// and nothing reaches the device.
TEST_P(TalkE2E, BadInputGivesACode) {
  ASSERT_EQ(QVP2P_StartVoice(handle_, 1), 0);
  const Bytes chunk(kChunk, 1);
  // Larger than any frame the channel can carry: a PPPP batch, or the send buffer.
  const uint32_t tooLong = Pppp() ? 1025 : 4194304 - 15;
  const Bytes huge(tooLong, 2);
  struct Case {
    const char *name;
    QVP2P_HANDLE handle;
    const void *data;
    uint32_t length;
  };
  const Case cases[] = {
      {"null handle", nullptr, chunk.data(), kChunk},
      {"null data", handle_, nullptr, kChunk},
      {"zero length", handle_, chunk.data(), 0},
      {"longer than a frame", handle_, huge.data(), tooLong},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(QVP2P_SendVoiceData(c.handle, c.data, c.length, 0, 0), QVP2P_ERROR_PARAM) << c.name;
  }
  EXPECT_EQ(QVP2P_StartVoice(nullptr, 1), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_StopVoice(nullptr), QVP2P_ERROR_PARAM);
  EXPECT_EQ(S()->u32TalkCount, 0u);
  ASSERT_EQ(QVP2P_StopVoice(handle_), 0);
  auto t = Last();
  EXPECT_EQ(t.stats.frames + t.stats.framesOutside, 0u);
  EXPECT_EQ(t.stats.badHeaders, 0u);

  // The device drops the session for good: once the library's reconnect supervisor
  // has closed the device session and failed to reopen it, every talk call says
  // there is none.
  test_seams::SetCommandTimeoutScale(20);
  test_seams::SetMediaPauseScale(50);
  ASSERT_EQ(QVP2P_SetReconnect(handle_, 1000), 0);
  ASSERT_EQ(QVP2P_StartStream(handle_, 1, 0), 0);
  DropForGood();
  EXPECT_EQ(QVP2P_StartVoice(handle_, 1), QVP2P_ERROR_HANDLE);
  EXPECT_EQ(QVP2P_StopVoice(handle_), QVP2P_ERROR_HANDLE);
  EXPECT_EQ(Send(chunk), QVP2P_ERROR_HANDLE);
  EXPECT_EQ(S()->s32TalkOn.load(), 0);
  EXPECT_EQ(S()->u32TalkCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Tunnels, TalkE2E, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TalkConfig, JsonNamesTheAnswersAndTheWavFolder) {
  sim::SimFile file;
  std::string error;
  ASSERT_TRUE(sim::ParseDevices(R"({"devices": [
      {"uid": "XXXX-730900-TALKE", "talk": {"start": "refuse", "stop": "silent", "wav_dir": "/tmp/talk"}},
      {"uid": "XXXX-730901-TALKE"}]})",
                                &file, &error))
      << error;
  ASSERT_EQ(file.devices.size(), 2u);
  EXPECT_EQ(file.devices[0].talkStart, TalkAnswer::kRefuse);
  EXPECT_EQ(file.devices[0].talkStop, TalkAnswer::kSilent);
  EXPECT_EQ(file.devices[0].talkWavDir, "/tmp/talk");
  EXPECT_EQ(file.devices[1].talkStart, TalkAnswer::kAccept);
  EXPECT_EQ(file.devices[1].talkStop, TalkAnswer::kAccept);
  EXPECT_EQ(file.devices[1].talkWavDir, "");
  EXPECT_FALSE(sim::ParseDevices(R"({"devices": [{"uid": "XXXX-730902-TALKE", "talk": {"start": "maybe"}}]})",
                                 &file, &error));
  EXPECT_NE(error.find("talk.start"), std::string::npos) << error;
}

}  // namespace
}  // namespace rdz
