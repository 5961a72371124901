// Ten seconds of real H.264 with G.711 audio from the camera simulator, through
// QVP2P_Login / QVP2P_EncLogin, the P2P libraries and server, delivered to the
// host's stream callback; the joined video must decode with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "base/os.h"
#include "camera_sim.h"
#include "media/encoder.h"
#include "media_host.h"
#include "sim_login_env.h"

namespace rdz {
namespace {

using mediatest::Capture;
using mediatest::SessionKind;

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr auto kStreamTime = std::chrono::seconds(10);

// Output (stdout and stderr) and exit status of a shell command.
struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult RunCommand(const std::string &cmd) {
  CommandResult r;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  r.status = pclose(p);
  return r;
}

// The first value of "key": value in ffprobe's JSON (quotes stripped).
std::string JsonField(const std::string &json, const std::string &key) {
  const std::string quoted = "\"" + key + "\"";
  size_t at = json.find(quoted);
  if (at == std::string::npos) return {};
  at += quoted.size();
  auto skipSpace = [&] {
    while (at < json.size() && std::isspace(static_cast<unsigned char>(json[at]))) ++at;
  };
  skipSpace();
  if (at >= json.size() || json[at] != ':') return {};
  ++at;
  skipSpace();
  if (at < json.size() && json[at] == '"') ++at;
  const size_t end = json.find_first_of("\",} \t\r\n", at);
  return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// ffmpeg's errors less the null muxer's complaints about repeated time stamps: a raw
// Annex B input has none of its own, and the demuxer's guesses collide when stream
// control changes the frame rate in the SPS. What is left comes from decoding.
std::string DecoderErrors(const std::string &output) {
  std::string left;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    if (line.find("non monotonically increasing dts to muxer") == std::string::npos) left += line + "\n";
    at = end + 1;
  }
  return left;
}

class LiveH264 : public ::testing::TestWithParam<SessionKind> {
 protected:
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(QVP2P_Logout(handle_), 0);
    }
    sim_.Stop();
    if (!file_.empty()) std::remove(file_.c_str());
  }

  sim::Simulator sim_;
  Capture cap_;  // outlives the logout, which reports event 4
  QVP2P_HANDLE handle_ = nullptr;
  std::string file_;
};

TEST_P(LiveH264, TenSecondsDecodeWithTheConfiguredSizeAndAudioInStep) {
  if (!sim::media::Available()) GTEST_SKIP() << "this build has no media encoder for the simulator";
  const SessionKind &kind = GetParam();
  sim::DeviceConfig dev = mediatest::DeviceFor(kind);
  dev.videoSource = sim::VideoSource::kH264;
  dev.streamInfo = sim::StreamInfo{4, kWidth, kHeight, 0};
  ASSERT_EQ(sim_.Start({dev}), 0);
  ASSERT_EQ(mediatest::LoginTo(kind, dev, &handle_), 0);
  cap_.keepPayloads = true;
  cap_.Attach(handle_);

  ASSERT_EQ(QVP2P_StartStream(handle_, 1, 0), 0);
  std::this_thread::sleep_for(kStreamTime);
  EXPECT_EQ(QVP2P_StopStream(handle_), 0);
  EXPECT_TRUE(mediatest::NoStreamThreads(handle_));

  const auto headers = cap_.Headers();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].u32Flag, 0x53565848u) << "HXVS";
  EXPECT_EQ(headers[0].u32Width, kWidth);
  EXPECT_EQ(headers[0].u32Height, kHeight);
  EXPECT_EQ(headers[0].u32AudioType, 0u);

  const auto video = cap_.Video();
  ASSERT_GT(video.size(), 25u);
  EXPECT_EQ(video.front().type, wire::kFrameTypeKey);
  for (size_t i = 0; i < video.size(); ++i) {
    ASSERT_NE(video[i].length, 0xFFFFFFFFu) << "delivered length disagrees with the header at " << i;
    if (i > 0) {
      ASSERT_GE(video[i].timeStamp, video[i - 1].timeStamp) << i;
    }
  }
  const auto stats = sim_.Streams(dev.uid);
  ASSERT_EQ(stats.sessions.size(), 1u);
  EXPECT_EQ(stats.sessions.begin()->second.source, sim::VideoSource::kH264);
  EXPECT_LE(video.size(), stats.sessions.begin()->second.videoFrames);

  file_ = ::testing::TempDir() + "rdz_live_" + std::to_string(CurrentProcessId()) + "_" + kind.name + ".h264";
  {
    const auto bytes = cap_.Payloads();
    std::ofstream f(file_, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const CommandResult probe = RunCommand(
      "ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames -of json '" +
      file_ + "'");
  ASSERT_EQ(probe.status, 0) << probe.output;
  EXPECT_EQ(JsonField(probe.output, "codec_name"), "h264") << probe.output;
  EXPECT_EQ(JsonField(probe.output, "width"), std::to_string(kWidth)) << probe.output;
  EXPECT_EQ(JsonField(probe.output, "height"), std::to_string(kHeight)) << probe.output;
  EXPECT_EQ(JsonField(probe.output, "nb_read_frames"), std::to_string(video.size())) << probe.output;
  const CommandResult decode = RunCommand("ffmpeg -nostdin -v error -i '" + file_ + "' -f null -");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(DecoderErrors(decode.output), "");

  // A-law payloads every 20 ms; on PPPP the library splits the five-frame packets.
  const auto audio = cap_.Audio();
  ASSERT_GT(audio.size(), 5u);
  for (size_t i = 0; i < audio.size(); ++i) {
    ASSERT_EQ(audio[i].length, 180u) << i;
    ASSERT_EQ(audio[i].lengthField, 164u) << i;
    ASSERT_EQ(audio[i].subHeader[1], 0x01) << i;
    ASSERT_EQ(audio[i].subHeader[2], 0x50) << i;
    if (i > 0) {
      ASSERT_EQ(audio[i].timeStamp - audio[i - 1].timeStamp, 20u) << i;
    }
  }
  // Audio and video share the device's clock over the whole stream.
  const uint32_t videoSpan = video.back().timeStamp - video.front().timeStamp;
  const uint32_t audioSpan = audio.back().timeStamp - audio.front().timeStamp;
  EXPECT_GE(audioSpan + 500, videoSpan);
  EXPECT_LE(audioSpan, videoSpan + 500);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LiveH264, ::testing::ValuesIn(mediatest::kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rdz
