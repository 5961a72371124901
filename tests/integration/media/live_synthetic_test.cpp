// Synthetic live streams from the camera simulator through QVP2P_StartStream,
// checked frame by frame at the host's callback: no frame lost, repeated or
// reordered, key frame first, key frames of 95 and 96 bytes on encrypted sessions
// intact, the two audio payload sizes; and the device's bad input (wrong markers,
// lengths past the buffer, cut frames, floods) ends in a clean drop or the
// receive loop's documented reaction, never a crash.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "session/session_handle.h"
#include "camera_sim.h"
#include "media_host.h"
#include "sim_login_env.h"

namespace rdz {
namespace {

using mediatest::Capture;
using mediatest::kKinds;
using mediatest::SessionKind;

constexpr uint32_t kWaitMs = 20000;  // bound of every wait for frames

struct StreamCase {
  const char *name;
  int kind;  // index into kKinds
  uint32_t fps;
  uint32_t frameBytes;
  uint32_t gop;
  uint32_t audioType;  // 0: 160-byte payloads, 1: 40-byte payloads
  uint32_t leadingNonKey;
  size_t frames;  // video frames to receive before the stop
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

const StreamCase kCases[] = {
    {"ppcs_plain_30fps", 0, 30, 3000, 10, 0, 0, 45},
    {"pppp_encrypted_30fps", 3, 30, 3000, 10, 0, 0, 45},
    {"ppcs_encrypted_200fps", 1, 200, 64, 20, 0, 0, 400},
    {"pppp_plain_200fps", 2, 200, 64, 20, 0, 0, 400},
    {"ppcs_plain_leading_non_key", 0, 50, 500, 10, 0, 4, 30},
    {"pppp_encrypted_leading_non_key", 3, 50, 500, 10, 0, 4, 30},
    // Every frame a key frame: the first 96 payload bytes encrypted by the device
    // when there are at least 96, decrypted by the library the same way.
    {"ppcs_encrypted_key95", 1, 50, 95, 1, 0, 0, 40},
    {"ppcs_encrypted_key96", 1, 50, 96, 1, 0, 0, 40},
    {"pppp_encrypted_key95", 3, 50, 95, 1, 0, 0, 40},
    {"pppp_encrypted_key96", 3, 50, 96, 1, 0, 0, 40},
    {"ppcs_plain_audio40", 0, 25, 300, 10, 1, 0, 40},
    {"pppp_plain_audio40", 2, 25, 300, 10, 1, 0, 40},
    {"pppp_encrypted_audio160", 3, 25, 300, 10, 0, 0, 40},
};

class Session {
 public:
  ~Session() { Close(); }

  void Open(const SessionKind &kind, const sim::DeviceConfig &dev) {
    kind_ = kind;
    dev_ = dev;
    ASSERT_EQ(sim_.Start({dev_}), 0);
    ASSERT_EQ(mediatest::LoginTo(kind, dev_, &h_), 0);
    cap_.Attach(h_);
  }

  void Close() {
    if (h_ != nullptr) {
      EXPECT_EQ(QVP2P_StopStream(h_), 0);
      EXPECT_TRUE(mediatest::NoStreamThreads(h_));
      EXPECT_EQ(QVP2P_Logout(h_), 0);
      h_ = nullptr;
    }
    sim_.Stop();
  }

  SessionHandle *S() { return FromHandle(h_); }

  SessionKind kind_{};
  sim::DeviceConfig dev_;
  sim::Simulator sim_;
  Capture cap_;
  QVP2P_HANDLE h_ = nullptr;
};

class SyntheticStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SyntheticStream, EveryFrameArrivesOnceInOrderAndIntact) {
  const StreamCase &c = GetParam();
  const SessionKind &kind = kKinds[c.kind];
  sim::DeviceConfig dev = mediatest::DeviceFor(kind);
  dev.syntheticFps = c.fps;
  dev.syntheticFrameBytes = c.frameBytes;
  dev.syntheticGop = c.gop;
  dev.streamInfo.u32AudioType = c.audioType;
  dev.streamFaults.leadingNonKeyFrames = c.leadingNonKey;
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.Open(kind, dev));
  ASSERT_EQ(QVP2P_StartStream(s.h_, 1, 0), 0);
  ASSERT_TRUE(s.cap_.WaitVideo(c.frames, kWaitMs)) << s.cap_.VideoCount();
  ASSERT_EQ(QVP2P_StopStream(s.h_), 0);
  EXPECT_TRUE(mediatest::NoStreamThreads(s.h_));

  const auto video = s.cap_.Video();
  const auto stats = s.sim_.Streams(dev.uid);
  ASSERT_EQ(stats.sessions.size(), 1u);
  const uint64_t sent = stats.sessions.begin()->second.videoFrames;
  // The frames before the first key frame are dropped; from there on every frame
  // the device sent before the stop request arrives, once and in order.
  ASSERT_EQ(video.front().type, wire::kFrameTypeKey);
  for (size_t i = 0; i < video.size(); ++i) {
    const auto &f = video[i];
    ASSERT_TRUE(f.synthetic) << "frame " << i << " damaged";
    ASSERT_EQ(f.number, c.leadingNonKey + i) << "frame " << i;
    ASSERT_EQ(f.length, c.frameBytes) << i;
    const bool key = (f.number - c.leadingNonKey) % c.gop == 0;
    ASSERT_EQ(f.type, key ? wire::kFrameTypeKey : 0u) << i;
  }
  EXPECT_LE(video.size() + c.leadingNonKey, sent);

  const auto audio = s.cap_.Audio();
  const uint32_t payload = c.audioType == 1 ? 40 : 160;
  ASSERT_GT(audio.size(), 1u);
  for (size_t i = 0; i < audio.size(); ++i) {
    const auto &a = audio[i];
    ASSERT_EQ(a.length, payload + 20) << i;
    ASSERT_EQ(a.lengthField, payload + 4) << i;
    ASSERT_EQ(a.subHeader[0], 0x00);
    ASSERT_EQ(a.subHeader[1], 0x01);
    ASSERT_EQ(a.subHeader[2], c.audioType == 1 ? 0x14 : 0x50) << i;
    ASSERT_EQ(a.subHeader[3], 0x00);
    ASSERT_TRUE(a.syntheticOk) << "audio " << i;
    ASSERT_EQ(a.timeStamp, audio.front().timeStamp + 20 * i) << "audio " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SyntheticStream, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

std::vector<uint8_t> AvHeader(uint32_t flag, uint32_t length, uint32_t stamp, uint32_t type) {
  std::vector<uint8_t> h(wire::kAvHeaderSize);
  wire::StoreU32(h.data(), flag);
  wire::StoreU32(h.data() + 4, length);
  wire::StoreU32(h.data() + 8, stamp);
  wire::StoreU32(h.data() + 12, type);
  return h;
}

// ---- the largest frame ---------------------------------------------------------

// A frame that fills the 4 MiB buffer exactly, after a run of small frames: the
// PPPP tunnel reads a body only once it is buffered whole, while the bytes of the
// small frames already read may not have been granted back to the device yet.
class LargestFrame : public ::testing::TestWithParam<int> {};

TEST_P(LargestFrame, ArrivesWholeAfterSmallFramesAndTheStreamStaysFramed) {
  const SessionKind &kind = kKinds[GetParam()];
  sim::DeviceConfig dev = mediatest::DeviceFor(kind);
  constexpr uint32_t kSmall = 100;  // about 200 KB read before the large frame
  dev.syntheticFps = 200;
  dev.syntheticFrameBytes = 2000;
  dev.audio = false;
  dev.streamFaults.silenceAfterFrames = kSmall;
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.Open(kind, dev));
  ASSERT_EQ(QVP2P_SetReconnect(s.h_, 0), 0);  // a give-up stays visible
  ASSERT_EQ(QVP2P_StartStream(s.h_, 1, 0), 0);
  ASSERT_TRUE(s.cap_.WaitVideo(kSmall, kWaitMs)) << s.cap_.VideoCount();

  constexpr uint32_t kBody = 0x400000 - wire::kAvHeaderSize;
  std::vector<uint8_t> bytes = AvHeader(wire::kFlagVideo, kBody, 0, 0);
  const auto large = sim::SyntheticVideo(kSmall, kBody);
  bytes.insert(bytes.end(), large.begin(), large.end());
  const auto next = sim::SyntheticVideo(kSmall + 1, 2000);
  const auto nextHeader = AvHeader(wire::kFlagVideo, 2000, 0, 0);
  bytes.insert(bytes.end(), nextHeader.begin(), nextHeader.end());
  bytes.insert(bytes.end(), next.begin(), next.end());
  ASSERT_EQ(s.sim_.WriteRaw(dev.uid, wire::kChannelLive, bytes), 0);

  ASSERT_TRUE(s.cap_.WaitFor([&] { return s.cap_.VideoCount() >= kSmall + 2 || s.S()->s32NeedReconnect.load() != 0; },
                             kWaitMs));
  EXPECT_EQ(s.S()->s32NeedReconnect.load(), 0);
  const auto video = s.cap_.Video();
  ASSERT_EQ(video.size(), kSmall + 2u);
  EXPECT_EQ(video[kSmall].length, kBody);
  EXPECT_TRUE(video[kSmall].synthetic) << "the large frame arrived damaged";
  EXPECT_EQ(video[kSmall].number, kSmall);
  EXPECT_TRUE(video[kSmall + 1].synthetic);
  EXPECT_EQ(video[kSmall + 1].number, kSmall + 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LargestFrame, ::testing::Values(0, 2),
                         [](const auto &info) { return std::string(kKinds[info.param].name); });

// ---- bad input from the device ----------------------------------------------

enum class Bad { kMarker, kCut, kTooLong, kFlood, kAudioTooLong };

struct BadCase {
  const char *name;
  int kind;
  Bad bad;
  // PPCS clears the channel and streams on; PPPP gives up on a bad header and
  // flags the reconnect. An oversized audio frame is dropped on both.
  bool streamsOn;
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

const BadCase kBadCases[] = {
    {"ppcs_bad_marker", 0, Bad::kMarker, true},
    {"pppp_bad_marker", 2, Bad::kMarker, false},
    {"ppcs_cut_frame", 0, Bad::kCut, true},
    {"pppp_cut_frame", 2, Bad::kCut, false},
    {"ppcs_length_past_buffer", 1, Bad::kTooLong, true},
    {"pppp_length_past_buffer", 3, Bad::kTooLong, false},
    {"ppcs_garbage_flood", 0, Bad::kFlood, true},
    {"pppp_garbage_flood", 2, Bad::kFlood, false},
    {"ppcs_audio_past_its_buffer", 0, Bad::kAudioTooLong, true},
    {"pppp_audio_past_its_buffer", 2, Bad::kAudioTooLong, true},
};

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, DropsCleanlyOrGivesUpAsDocumented) {
  const BadCase &c = GetParam();
  const SessionKind &kind = kKinds[c.kind];
  sim::DeviceConfig dev = mediatest::DeviceFor(kind);
  dev.syntheticFps = 50;
  dev.syntheticGop = 5;
  dev.syntheticFrameBytes = 2000;
  if (c.bad == Bad::kMarker) dev.streamFaults.badMarkerAtFrame = 8;
  if (c.bad == Bad::kCut) dev.streamFaults.cutFrameAt = 8;
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.Open(kind, dev));
  ASSERT_EQ(QVP2P_SetReconnect(s.h_, 0), 0);  // the flag stays for the test to see
  ASSERT_EQ(QVP2P_StartStream(s.h_, 1, 0), 0);
  ASSERT_TRUE(s.cap_.WaitVideo(5, kWaitMs));

  // Injected between two whole frames of the stream.
  switch (c.bad) {
    case Bad::kMarker:
    case Bad::kCut:
      break;
    case Bad::kTooLong: {
      auto bytes = AvHeader(wire::kFlagVideo, 0x400000, 0, 0);  // 16 + 4 MiB: one byte past the buffer
      bytes.resize(bytes.size() + 64, 0xAB);
      ASSERT_EQ(s.sim_.WriteRaw(dev.uid, wire::kChannelLive, bytes), 0);
      break;
    }
    case Bad::kFlood: {
      std::mt19937 rng(7);
      std::vector<uint8_t> junk(256 * 1024);
      for (auto &b : junk) b = static_cast<uint8_t>(rng());
      ASSERT_EQ(s.sim_.WriteRaw(dev.uid, wire::kChannelLive, junk), 0);
      break;
    }
    case Bad::kAudioTooLong: {
      // One more than the PPPP audio buffer's 880 payload bytes; framed correctly.
      auto bytes = AvHeader(wire::kFlagAudio, 881, 0, 0);
      bytes.resize(bytes.size() + 881, 0x55);
      ASSERT_EQ(s.sim_.WriteRaw(dev.uid, wire::kChannelLive, bytes), 0);
      break;
    }
  }

  if (c.streamsOn) {
    // Fresh whole frames keep arriving and the stream is not flagged broken.
    const size_t before = s.cap_.VideoCount();
    ASSERT_TRUE(s.cap_.WaitVideo(before + 20, kWaitMs));
    EXPECT_EQ(s.S()->s32NeedReconnect.load(), 0);
  } else {
    ASSERT_TRUE(s.cap_.WaitFor([&] { return s.S()->s32NeedReconnect.load() != 0; }, kWaitMs));
  }
  // Whatever went wrong, nothing oversized or unframed reached the host, and no
  // other flag than video and audio was delivered.
  for (const auto &a : s.cap_.Audio()) EXPECT_LE(a.length, 900u);
  for (const auto &v : s.cap_.Video()) EXPECT_NE(v.length, 0xFFFFFFFFu);
  EXPECT_TRUE(s.cap_.OtherFlags().empty());
  if (c.bad == Bad::kMarker || c.bad == Bad::kTooLong || c.bad == Bad::kAudioTooLong) {
    // A frame the tunnel rejected whole leaves the others intact.
    for (const auto &v : s.cap_.Video()) EXPECT_TRUE(v.synthetic);
  }
  ASSERT_EQ(QVP2P_StopStream(s.h_), 0);
  EXPECT_TRUE(mediatest::NoStreamThreads(s.h_));
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, ::testing::ValuesIn(kBadCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rdz
