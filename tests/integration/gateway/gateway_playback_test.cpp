// rdz_gateway's playback of SD-card recordings against the camera simulator through
// our P2P libraries and the P2P server program, with ffmpeg and ffprobe as RTSP
// clients and a small RTSP client of the test's own for PAUSE, Scale and errors.
// Each simulated camera has the sample clips of the simulator: 4, 5 and 6 s,
// 2024-01-01 from 10:00:00 ten minutes apart, 25 fps with a key frame each second.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/process.h"
#include "camera_sim.h"
#include "gateway_harness.h"
#include "sdcard/sdcard_service.h"

namespace rdz {
namespace {

using nlohmann::json;

constexpr const char *kUidCam = "AAAA-760001-BCDEF";    // plays its recordings
constexpr const char *kUidFlaky = "AAAA-760002-BCDEF";  // its playback session breaks after 40 frames
constexpr const char *kPassword = "cam-pass-7";
constexpr const char *kFiveSeconds = "20240101T101000";  // the second sample clip
constexpr const char *kSixSeconds = "20240101T102000";   // the third
constexpr int kToolMs = 60000;
constexpr double kKeyIntervalS = 1.0;

using gwtest::Slurp;
using gwtest::WaitLine;

std::string Tmp(const std::string &name) {
  return ::testing::TempDir() + "rdz_gwpb_" + std::to_string(::getpid()) + "_" + name;
}

struct ToolResult {
  int rc = -1;
  std::string out, err;
};

bool StartTool(proc::ChildProcess *child, const std::vector<std::string> &argv, const std::string &tag) {
  proc::ProcessOptions o;
  o.argv = argv;
  o.stdoutTo = proc::Output::kFile;
  o.stdoutFile = Tmp(tag + ".out");
  o.stderrTo = proc::Output::kFile;
  o.stderrFile = Tmp(tag + ".err");
  return child->Start(o);
}

ToolResult Finish(proc::ChildProcess *child, const std::string &tag) {
  ToolResult r;
  const proc::WaitResult w = child->Wait(kToolMs);
  if (!w.exited) child->Kill();
  r.rc = w.exited ? w.exitCode : -1;
  r.out = Slurp(Tmp(tag + ".out"));
  r.err = Slurp(Tmp(tag + ".err"));
  return r;
}

ToolResult RunTool(const std::vector<std::string> &argv, const std::string &tag) {
  proc::ChildProcess child;
  if (!StartTool(&child, argv, tag)) return {};
  return Finish(&child, tag);
}

using Rtsp = gwtest::RtspClient;

// The start of "npt=START-..." in a Range header; -1 without one.
double RangeStart(const std::string &range) {
  if (range.rfind("npt=", 0) != 0) return -1;
  return std::strtod(range.c_str() + 4, nullptr);
}

// The video's rtptime in an RTP-Info header (the first url's).
bool RtpTimeOf(const std::string &info, uint32_t *out) {
  const size_t at = info.find("rtptime=");
  if (at == std::string::npos) return false;
  *out = static_cast<uint32_t>(std::strtoul(info.c_str() + at + 8, nullptr, 10));
  return true;
}

class GatewayPlaybackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char *tool : {"ffprobe", "ffmpeg"})
      if (RunTool({"sh", "-c", std::string("command -v ") + tool}, "which").rc != 0)
        skip_ = std::string(tool) + " is not installed";
    if (!skip_.empty()) return;
    std::string p2p, text, error;
    server_ = new proc::ChildProcess;
    ASSERT_TRUE(gwtest::StartP2pServer(server_, RDZ_P2P_SERVER_PATH, &p2p, &text, &error)) << error;

    auto device = [](const char *uid, const std::string &folder) {
      sim::DeviceConfig d;
      d.uid = uid;
      d.network = sim::Network::kPpcs;
      d.password = kPassword;
      d.videoSource = sim::VideoSource::kH264;
      d.streamInfo.u32Width = 320;
      d.streamInfo.u32Height = 240;
      d.streamInfo.u32AudioType = 0;
      d.recordingsFolder = folder;
      d.makeSampleRecordings = true;
      return d;
    };
    sim::DeviceConfig flaky = device(kUidFlaky, Tmp("card_flaky"));
    flaky.sdcard.playback.closeAfterFrames = 40;
    sim_ = new sim::Simulator;
    sim::Options opt;
    opt.ppcsInitText = text;
    ASSERT_EQ(sim_->Start({device(kUidCam, Tmp("card_cam")), flaky}, opt), 0);

    const json cfg = {{"linger_ms", 500},
                      {"start_timeout_ms", 8000},
                      {"cameras",
                       {{{"path", "cam"}, {"uid", kUidCam}, {"p2p", p2p}, {"password_env", "GWPB_PW"}},
                        {{"path", "flaky"}, {"uid", kUidFlaky}, {"password_env", "GWPB_PW"}}}}};
    const std::string configFile = Tmp("cameras.json");
    std::ofstream(configFile) << cfg.dump(2);
    rtspPort_ = net::FreeLoopbackPort();
    gateway_ = new proc::ChildProcess;
    proc::ProcessOptions go;
    go.argv = {RDZ_GATEWAY_PATH, "--config", configFile, "--listen", "127.0.0.1:" + std::to_string(rtspPort_)};
    // Under AddressSanitizer the gateway's memory errors count; GLib's start-up
    // allocations, never freed, would fail its exit as leaks.
    const char *asan = std::getenv("ASAN_OPTIONS");
    go.env = {{"GWPB_PW", kPassword},
              {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") +
                                   "detect_leaks=0"}};
    go.stdoutTo = proc::Output::kPipe;
    go.stderrTo = proc::Output::kFile;
    go.stderrFile = Tmp("gateway.err");
    ASSERT_TRUE(gateway_->Start(go));
    ASSERT_TRUE(WaitLine(gateway_, "ready rtsp://")) << Slurp(go.stderrFile);
  }

  static void TearDownTestSuite() {
    if (gateway_ != nullptr) {
      const proc::WaitResult w = gwtest::StopAndFree(&gateway_, 30000);
      EXPECT_TRUE(w.exited && w.exitCode == 0) << "gateway exit " << w.exitCode << "\n" << Slurp(Tmp("gateway.err"));
    }
    if (sim_ != nullptr) {
      sim_->Stop();
      delete sim_;
      sim_ = nullptr;
    }
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(gateway_, nullptr);
  }

  static std::string Url(const std::string &path) {
    return "rtsp://127.0.0.1:" + std::to_string(rtspPort_) + "/" + path;
  }

  // The saved file as ffprobe reads it: its errors, video packets and duration.
  struct Saved {
    std::string errors;
    int videoPackets = 0;
    bool firstIsKey = false;
    double duration = 0;
  };
  static Saved Read(const std::string &file, const std::string &tag) {
    Saved s;
    const ToolResult r = RunTool({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                  "packet=flags:format=duration", "-of", "json", file},
                                 tag + "_probe");
    s.errors = r.err;
    const json j = json::parse(r.out, nullptr, false);
    if (j.is_discarded() || r.rc != 0) {
      s.errors += "ffprobe failed";
      return s;
    }
    const json packets = j.value("packets", json::array());
    s.videoPackets = static_cast<int>(packets.size());
    s.firstIsKey = !packets.empty() && packets[0].value("flags", "").rfind('K', 0) == 0;
    s.duration = std::strtod(j.value("format", json::object()).value("duration", "0").c_str(), nullptr);
    return s;
  }

  // The video packets' time stamps that ffprobe reads from the URL after seeking
  // to `from` seconds (Range on PLAY), in arrival order; packets without one are left out.
  static std::vector<double> StampsAfterSeek(const std::string &url, double from, const std::string &tag) {
    const ToolResult r = RunTool({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-read_intervals",
                                  std::to_string(from) + "%+#10", "-select_streams", "v", "-show_entries",
                                  "packet=pts_time", "-of", "csv=p=0", url},
                                 tag);
    EXPECT_EQ(r.rc, 0) << r.err;
    std::vector<double> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line))
      if (!line.empty() && line != "N/A") out.push_back(std::strtod(line.c_str(), nullptr));
    return out;
  }

  static size_t Count(const std::string &uid, uint32_t command) {
    size_t n = 0;
    for (const sim::RequestRecord &r : sim_->Requests(uid)) n += r.command == command ? 1 : 0;
    return n;
  }

  static inline std::string skip_;
  static inline proc::ChildProcess *server_ = nullptr;
  static inline proc::ChildProcess *gateway_ = nullptr;
  static inline sim::Simulator *sim_ = nullptr;
  static inline uint16_t rtspPort_ = 0;
};

// The copy an NVR or a person makes of a recording's middle: ffmpeg seeks with
// Range, the camera is moved there, and the file starts within one key-frame
// interval of the position and reads whole.
TEST_F(GatewayPlaybackTest, SeekedCopyStartsAtTheRangeAndReadsWhole) {
  const std::string url = Url(std::string("cam/recordings/") + kFiveSeconds);
  {
    Rtsp c(rtspPort_);
    const Rtsp::Reply d = c.Ask("DESCRIBE", url, "Accept: application/sdp\r\n");
    EXPECT_EQ(d.status, 200);
    EXPECT_NE(d.body.find("a=range:npt=0-5\r\n"), std::string::npos) << "the recording's duration: " << d.body;
  }

  const size_t seeksBefore = Count(kUidCam, sim::kCmdPlaySetPos);
  const std::string file = Tmp("seek.mkv");
  const ToolResult r = RunTool({"ffmpeg", "-v", "error", "-y", "-rtsp_transport", "tcp", "-ss", "00:00:03", "-i", url,
                                "-t", "2", "-c", "copy", file},
                               "seek");
  ASSERT_EQ(r.rc, 0) << r.err;
  const Saved s = Read(file, "seek");
  EXPECT_EQ(s.errors, "");
  EXPECT_TRUE(s.firstIsKey);
  EXPECT_NEAR(s.duration, 2.0, 0.3);
  EXPECT_GE(s.videoPackets, 40);  // 2 s at 25 fps
  EXPECT_GT(Count(kUidCam, sim::kCmdPlaySetPos), seeksBefore) << "the camera was moved";
  std::remove(file.c_str());

  // The time stamps a client reads after the seek are the recording's.
  const std::vector<double> stamps = StampsAfterSeek(url, 3.0, "stamps");
  ASSERT_FALSE(stamps.empty());
  EXPECT_NEAR(stamps.front(), 3.0, kKeyIntervalS);
  for (size_t i = 1; i < stamps.size(); ++i) EXPECT_GT(stamps[i], stamps[i - 1]);
}

// PAUSE holds the position however long it lasts, and PLAY without a Range goes on
// from there; Scale is a camera speed, echoed, or refused.
TEST_F(GatewayPlaybackTest, PauseThenPlayResumesWhereItStoppedAndScaleIsEchoed) {
  const std::string url = Url(std::string("cam/recordings/") + kSixSeconds);
  Rtsp c(rtspPort_);
  ASSERT_TRUE(c.ok());
  const std::string sdp = c.Open(url);
  ASSERT_NE(sdp.find("a=range:npt=0-6"), std::string::npos) << sdp;

  Rtsp::Reply play = c.Ask("PLAY", url, "Range: npt=1-\r\n");
  ASSERT_EQ(play.status, 200);
  EXPECT_NEAR(RangeStart(play.Header("range")), 1.0, 0.01) << play.Header("range");
  uint32_t base = 0;
  ASSERT_TRUE(RtpTimeOf(play.Header("rtp-info"), &base)) << play.Header("rtp-info");
  const auto npt = [&](uint32_t ts, double start, uint32_t rtptime) {
    return start + static_cast<int32_t>(ts - rtptime) / 90000.0;
  };
  c.video().clear();
  ASSERT_TRUE(c.ReadUntil([&](const std::vector<uint32_t> &v) { return !v.empty() && npt(v.back(), 1, base) >= 2.0; }));

  const size_t pausesBefore = Count(kUidCam, sim::kCmdPlayControl);
  ASSERT_EQ(c.Ask("PAUSE", url).status, 200);
  // Whatever was on its way arrives; then nothing while paused.
  c.ReadFor(2500);
  double reached = 0;
  for (uint32_t ts : c.video()) reached = std::max(reached, npt(ts, 1, base));
  EXPECT_LT(reached, 3.5) << "the stream ran on while paused";

  play = c.Ask("PLAY", url);
  ASSERT_EQ(play.status, 200);
  const double resumed = RangeStart(play.Header("range"));
  EXPECT_NEAR(resumed, reached, 0.5) << play.Header("range");
  uint32_t again = 0;
  ASSERT_TRUE(RtpTimeOf(play.Header("rtp-info"), &again));
  c.video().clear();
  ASSERT_TRUE(c.ReadUntil([](const std::vector<uint32_t> &v) { return v.size() >= 10; }));
  EXPECT_NEAR(npt(c.video().front(), resumed, again), resumed, 0.3);
  EXPECT_GT(Count(kUidCam, sim::kCmdPlayControl), pausesBefore) << "the camera itself was paused and resumed";

  // Scale: a speed the camera has is echoed; the others get the RFC's answers.
  play = c.Ask("PLAY", url, "Scale: 2\r\n");
  EXPECT_EQ(play.status, 200);
  EXPECT_EQ(play.Header("scale"), "2.000");
  struct Case {
    std::string headers;
    int status;
  };
  for (const Case &k : {Case{"Scale: -1\r\n", 456}, Case{"Scale: 1000\r\n", 456}, Case{"Scale: 0\r\n", 400},
                        Case{"Scale: fast\r\n", 400}, Case{"Range: npt=6-\r\n", 457},
                        Case{"Range: npt=3600-\r\n", 457}, Case{"Range: npt=x-\r\n", 400}}) {
    EXPECT_EQ(c.Ask("PLAY", url, k.headers).status, k.status) << k.headers;
  }
  // A refused PLAY leaves the session as it was.
  play = c.Ask("PLAY", url, "Scale: 1\r\n");
  EXPECT_EQ(play.status, 200);
  EXPECT_EQ(play.Header("scale"), "1.000");
  EXPECT_EQ(c.Ask("TEARDOWN", url).status, 200);
}

TEST_F(GatewayPlaybackTest, UnknownRecordingsAre404AndByTimeStartsInside) {
  for (const std::string &path : {std::string("cam/recordings/20240101T101001"), std::string("cam/recordings/2024"),
                                  std::string("cam/recordings/at/20240101T100500"),
                                  std::string("nosuch/recordings/") + kFiveSeconds}) {
    Rtsp c(rtspPort_);
    EXPECT_EQ(c.Ask("DESCRIBE", Url(path), "Accept: application/sdp\r\n").status, 404) << path;
  }
  // Two seconds into the five-second clip: three seconds to play.
  Rtsp c(rtspPort_);
  const std::string sdp = c.Open(Url("cam/recordings/at/20240101T101002"));
  EXPECT_NE(sdp.find("a=range:npt=0-3"), std::string::npos) << sdp;
  EXPECT_EQ(c.Ask("PLAY", Url("cam/recordings/at/20240101T101002"), "Range: npt=3-\r\n").status, 457);
}

// The camera's playback session breaks mid-way: the client gets a clear end with
// what it had, and the gateway serves the other camera, live and recorded.
TEST_F(GatewayPlaybackTest, CameraVanishingEndsThePlaybackAndOthersAreServed) {
  const std::string file = Tmp("vanish.mkv");
  const ToolResult r = RunTool({"ffmpeg", "-v", "error", "-y", "-rtsp_transport", "tcp", "-i",
                                Url(std::string("flaky/recordings/") + kSixSeconds), "-c", "copy", file},
                               "vanish");
  EXPECT_EQ(r.rc, 0) << r.err;
  const Saved s = Read(file, "vanish");
  EXPECT_EQ(s.errors, "");
  EXPECT_GT(s.videoPackets, 0);
  EXPECT_LT(s.duration, 3.0) << "ended with the camera, not at the recording's end";
  EXPECT_NE(Slurp(Tmp("gateway.err")).find("the camera's session broke"), std::string::npos);
  std::remove(file.c_str());

  const ToolResult live = RunTool({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                   "stream=codec_name", "-of", "csv=p=0", Url("cam")},
                                  "live");
  EXPECT_EQ(live.rc, 0) << live.err;
  EXPECT_NE(live.out.find("h264"), std::string::npos);
  const std::vector<double> stamps = StampsAfterSeek(Url(std::string("cam/recordings/") + kSixSeconds), 2.0, "other");
  ASSERT_FALSE(stamps.empty());
  EXPECT_NEAR(stamps.front(), 2.0, kKeyIntervalS);
}

}  // namespace
}  // namespace rdz
