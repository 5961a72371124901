// The console's recordings view in a real headless Chromium, driven by
// playwright-core from Node: the P2P server program, a simulated camera with an
// SD card of sample recordings (and listed-only entries) in this process, and the
// gateway serving the console. The test lists the card's recordings twice, from
// the card's own index and through `rdz_host search`, and hands both to each case
// of recordings.test.mjs, which also reads the downloaded MP4 with ffprobe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "RiDizIvo_device.h"
#include "base/net.h"
#include "base/process.h"
#include "camera_sim.h"
#include "host_util.h"
#include "sdcard/sdcard.h"

namespace rdz {
namespace {

using nlohmann::json;

constexpr const char *kCameraPassword = "cam-pass-32";
constexpr const char *kViewer = "vera";
constexpr const char *kViewerPassword = "viewer-pass-32";
constexpr const char *kCameraId = "porch";
constexpr const char *kCameraUid = "AAAA-320001-BCDEF";
// A second camera whose card breaks off: its download closes the session after a
// few records, its playback after a few frames.
constexpr const char *kFlakyId = "shed";
constexpr const char *kFlakyUid = "AAAA-320002-BCDEF";
constexpr const char *kDay = "2024-01-01";
constexpr uint32_t kListedOnly = 2;  // search entries without a file
constexpr int kCaseMs = 150000;
constexpr int kToolMs = 60000;

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Tmp(const std::string &name) {
  return ::testing::TempDir() + "rdz_recview_" + std::to_string(::getpid()) + "_" + name;
}

bool Executable(const std::string &path) { return ::access(path.c_str(), X_OK) == 0; }

struct ToolResult {
  int rc = -1;
  std::string out, err;
};

ToolResult RunTool(const std::vector<std::string> &argv, const std::vector<std::pair<std::string, std::string>> &env,
                   const std::string &tag) {
  ToolResult r;
  proc::ChildProcess child;
  proc::ProcessOptions o;
  o.argv = argv;
  o.env = env;
  o.stdoutTo = proc::Output::kFile;
  o.stdoutFile = Tmp(tag + ".out");
  o.stderrTo = proc::Output::kFile;
  o.stderrFile = Tmp(tag + ".err");
  if (!child.Start(o)) return r;
  const proc::WaitResult w = child.Wait(kToolMs);
  if (!w.exited) child.Kill();
  r.rc = w.exited ? w.exitCode : -1;
  r.out = Slurp(o.stdoutFile);
  r.err = Slurp(o.stderrFile);
  return r;
}

class RecordingsBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Executable(RDZ_CHROMIUM)) skip_ = std::string(RDZ_CHROMIUM) + " is missing (Debian package chromium)";
    if (!Executable(RDZ_NODE)) skip_ = "node is missing (Debian package nodejs)";
    if (::access((std::string(RDZ_BROWSER_DIR) + "/node_modules/playwright-core/package.json").c_str(), R_OK) != 0)
      skip_ = "playwright-core is not installed (npm ci in tests/browser; scripts/test.sh does it)";
    if (RunTool({"sh", "-c", "command -v ffprobe"}, {}, "which").rc != 0) skip_ = "ffprobe is not installed";
    if (!skip_.empty()) return;

    const uint16_t p2pPort = net::FreeLoopbackPort();
    std::string error;
    p2p_ = "127.0.0.1:" + std::to_string(p2pPort);
    ASSERT_TRUE(host::EncodeServerText(p2p_, &initText_, &error)) << error;
    server_ = new proc::ChildProcess;
    proc::ProcessOptions so;
    so.argv = {RDZ_P2P_SERVER_PATH, "--listen", p2p_, "--relay", "127.2.0.1:0"};
    so.stdoutTo = proc::Output::kPipe;
    ASSERT_TRUE(server_->Start(so));
    ASSERT_TRUE(WaitLine(server_, "ready", 10000));

    const std::string folder = Tmp("card");
    sim::DeviceConfig d;
    d.uid = kCameraUid;
    d.network = sim::Network::kPpcs;
    d.password = kCameraPassword;
    d.videoSource = sim::VideoSource::kH264;
    d.streamInfo.u32Width = 320;
    d.streamInfo.u32Height = 240;
    d.streamInfo.u32AudioType = 0;
    d.recordingsFolder = folder;
    d.makeSampleRecordings = true;
    d.extraRecords = kListedOnly;
    sim::DeviceConfig flaky = d;
    flaky.uid = kFlakyUid;
    flaky.recordingsFolder = Tmp("card_flaky");
    flaky.extraRecords = 0;
    flaky.sdcard.download.chunkBytes = 4096;
    flaky.sdcard.download.closeAfterRecords = 8;
    flaky.sdcard.playback.closeAfterFrames = 40;
    sim_ = new sim::Simulator;
    sim::Options opt;
    opt.ppcsInitText = initText_;
    ASSERT_EQ(sim_->Start({d, flaky}, opt), 0);
    ASSERT_TRUE(CardRecordings(folder));
    ASSERT_TRUE(HostSearch());
    ASSERT_TRUE(StartGateway());
  }

  static void TearDownTestSuite() {
    if (gateway_ != nullptr) {
      gateway_->Terminate();
      const proc::WaitResult w = gateway_->Wait(20000);
      EXPECT_TRUE(w.exited && w.exitCode == 0) << "gateway exit " << w.exitCode << "\n" << Slurp(Tmp("gateway.err"));
      delete gateway_;
      gateway_ = nullptr;
    }
    if (sim_ != nullptr) sim_->Stop();
    delete sim_;
    sim_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(gateway_, nullptr);
  }

  static bool WaitLine(proc::ChildProcess *p, const std::string &prefix, int ms) {
    std::string line;
    while (p->ReadLine(&line, ms) == proc::LineResult::kLine)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // The card's recordings with files, from its own index: start, duration, and
  // the video frames of the file (what a converted download must hold).
  static bool CardRecordings(const std::string &folder) {
    std::vector<sim::Recording> list;
    std::string error;
    if (sim::IndexFolder(folder, &list, &error) != 0) {
      ADD_FAILURE() << error;
      return false;
    }
    card_ = json::array();
    for (const auto &r : list) {
      std::vector<sim::FrameEntry> frames;
      if (sim::ScanFrames(r.path, &frames, &error) != 0) {
        ADD_FAILURE() << error;
        return false;
      }
      int video = 0;
      for (const auto &f : frames) video += f.flag == QVP2P_AV_FLAG_VIDEO ? 1 : 0;
      card_.push_back({{"start", sim::FormatDateTime(r.start)}, {"duration_ms", r.durationMs}, {"video_frames", video}});
    }
    return !card_.empty();
  }

  // The day as `rdz_host search` lists it, through the library and the P2P server.
  static bool HostSearch() {
    const ToolResult r = RunTool({RDZ_HOST_PATH, "--uid", kCameraUid, "--p2p", p2p_, "search", "--from",
                                  std::string(kDay) + "T00:00:00", "--to", std::string(kDay) + "T23:59:59", "--ex",
                                  "--json"},
                                 {{"RDZ_PASSWORD", kCameraPassword}}, "search");
    const json j = json::parse(r.out, nullptr, false);
    if (r.rc != 0 || j.is_discarded() || !j.contains("records")) {
      ADD_FAILURE() << "rdz_host search: exit " << r.rc << "\n" << r.out << r.err;
      return false;
    }
    search_ = j["records"];
    return search_.size() == card_.size() + kListedOnly;
  }

  static bool StartGateway() {
    const std::string hash = HashPassword(kViewerPassword);
    json cameras = json::array();
    for (const auto &[path, uid] : {std::pair{kCameraId, kCameraUid}, std::pair{kFlakyId, kFlakyUid}})
      cameras.push_back({{"path", path},
                         {"uid", uid},
                         {"p2p", p2p_},
                         {"password_env", "RECVIEW_TEST_CAMERA_PW"},
                         {"reconnect_ms", 500}});
    const json cfg = {{"linger_ms", 2000},
                      {"start_timeout_ms", 8000},
                      {"cameras", cameras},
                      {"console",
                       {{"users", json::array({{{"name", kViewer}, {"role", "viewer"}, {"hash", hash}}})},
                        {"allow_downloads", true}}}};
    const std::string file = Tmp("gateway.json");
    std::ofstream(file) << cfg.dump(2);
    httpPort_ = net::FreeLoopbackPort();
    gateway_ = new proc::ChildProcess;
    proc::ProcessOptions o;
    o.argv = {RDZ_GATEWAY_PATH, "--config", file, "--listen", "127.0.0.1:" + std::to_string(net::FreeLoopbackPort()),
              "--status", "127.0.0.1:" + std::to_string(net::FreeLoopbackPort()), "--http",
              "127.0.0.1:" + std::to_string(httpPort_), "--web-root", RDZ_WEB_ROOT};
    o.env = {{"RECVIEW_TEST_CAMERA_PW", kCameraPassword}};
    o.stdoutTo = proc::Output::kPipe;
    o.stderrTo = proc::Output::kFile;
    o.stderrFile = Tmp("gateway.err");
    if (!gateway_->Start(o)) return false;
    const bool ready = WaitLine(gateway_, "ready", 20000);
    if (!ready) ADD_FAILURE() << "the gateway did not start:\n" << Slurp(o.stderrFile);
    return ready;
  }

  static std::string HashPassword(const std::string &password) {
    const std::string file = Tmp("console.pw");
    std::ofstream(file) << password << "\n";
    ::chmod(file.c_str(), 0600);
    const ToolResult r = RunTool(
        {RDZ_GATEWAY_PATH, "hash-password", "--password-file", file, "--iterations", "10000"}, {}, "hash");
    std::string last, line;
    std::istringstream in(r.out);
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    return last;
  }

  // Runs one case of recordings.test.mjs; its output goes in the failure message.
  static void RunCase(const std::string &name) {
    const std::string out = Tmp("case-" + name + ".log");
    const sim::SampleOptions samples;
    proc::ChildProcess node;
    proc::ProcessOptions o;
    o.argv = {RDZ_NODE, std::string(RDZ_BROWSER_DIR) + "/recordings.test.mjs", name};
    o.env = {{"RDZ_CONSOLE_URL", "http://localhost:" + std::to_string(httpPort_)},
             {"RDZ_CHROMIUM", RDZ_CHROMIUM},
             {"RDZ_ARTIFACTS", RDZ_ARTIFACTS},
             {"RDZ_DOWNLOADS", Tmp("downloads")},
             {"RDZ_VIEWER", std::string(kViewer) + ":" + kViewerPassword},
             {"RDZ_CAMERA", kCameraId},
             {"RDZ_FLAKY", kFlakyId},
             {"RDZ_DAY", kDay},
             {"RDZ_KEY_INTERVAL_MS", std::to_string(1000 * samples.video.gop / samples.video.fps)},
             {"RDZ_CARD", card_.dump()},
             {"RDZ_SEARCH", search_.dump()}};
    o.stdoutTo = proc::Output::kFile;
    o.stdoutFile = out;
    o.stderrTo = proc::Output::kFile;
    o.stderrFile = out + ".err";
    ASSERT_TRUE(node.Start(o));
    const proc::WaitResult w = node.Wait(kCaseMs);
    if (!w.exited) node.Kill();
    const std::string log = Slurp(out) + Slurp(out + ".err");
    std::printf("%s", log.c_str());
    if (w.exited && w.exitCode == 77) GTEST_SKIP() << log;
    EXPECT_TRUE(w.exited && w.exitCode == 0) << "case " << name << " exit " << w.exitCode << "\n"
                                             << log << "\ngateway:\n"
                                             << Slurp(Tmp("gateway.err")).substr(0, 20000);
  }

  static inline std::string skip_;
  static inline std::string p2p_, initText_;
  static inline json card_, search_;
  static inline proc::ChildProcess *server_ = nullptr;
  static inline proc::ChildProcess *gateway_ = nullptr;
  static inline sim::Simulator *sim_ = nullptr;
  static inline uint16_t httpPort_ = 0;
};

// The day's timeline holds exactly the recordings that `rdz_host search` lists
// (and the card holds): the same starts and durations, listed-only ones unplayable.
TEST_F(RecordingsBrowserTest, TimelineListsTheDay) { RunCase("timeline"); }

// A click on a recording plays it (frames presented grow), pause holds the
// picture, resume goes on; the view's screenshot is kept.
TEST_F(RecordingsBrowserTest, ClickPlaysPauseResumes) { RunCase("play"); }

// Dragging the position bar to 60 % shows a picture within one key-frame
// interval of that place.
TEST_F(RecordingsBrowserTest, SeekByDragging) { RunCase("seek"); }

// The download button saves an MP4 that ffprobe reads, with the recording's frames.
TEST_F(RecordingsBrowserTest, DownloadGivesMp4) { RunCase("download"); }

// A camera that breaks off in the middle: the download says it failed and saves
// no file, the playback ends with the reason, and the other camera's recordings
// still play and download in the same page.
TEST_F(RecordingsBrowserTest, CameraBreaksOff) { RunCase("breakoff"); }

}  // namespace
}  // namespace rdz
