// The web console in a real headless Chromium, driven by playwright-core from
// Node: the P2P server program, three cameras of the simulator in this process and
// one in a simulator program of its own (so it can be killed and started again),
// and the gateway serving the console. Each test runs one case of
// console.test.mjs, which asks this process for what the cameras saw over a line
// protocol on a loopback port (see Control below).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/process.h"
#include "camera_sim.h"
#include "gateway_harness.h"
#include "host_util.h"

namespace rdz {
namespace {

using nlohmann::json;

constexpr const char *kCameraPassword = "cam-pass-31";
constexpr const char *kOperator = "olga";
constexpr const char *kOperatorPassword = "operator-pass-31";
constexpr const char *kViewer = "victor";
constexpr const char *kViewerPassword = "viewer-pass-31";
constexpr int kCaseMs = 150000;
// The tone the fake microphone plays (a WAV file this test writes): well apart
// from the cameras' own 440 Hz and below 4 kHz, the top of 8 kHz audio.
constexpr int kToneHz = 1000;

// The cameras: id (RTSP path), UID, picture size. "gate" runs in its own process.
struct CameraDef {
  const char *id;
  const char *uid;
  uint32_t width, height;
};
constexpr CameraDef kCameras[] = {
    {"front", "AAAA-310001-BCDEF", 640, 360},
    {"yard", "AAAA-310002-BCDEF", 320, 240},
    {"garage", "AAAA-310003-BCDEF", 480, 272},
    {"gate", "AAAA-310004-BCDEF", 352, 288},
};
constexpr size_t kOwnProcess = 3;  // kCameras[3] runs in a simulator program

using gwtest::Slurp;
using gwtest::WaitLine;

std::string Tmp(const std::string &name) {
  return ::testing::TempDir() + "rdz_console_" + std::to_string(::getpid()) + "_" + name;
}

bool Executable(const std::string &path) { return ::access(path.c_str(), X_OK) == 0; }

const CameraDef *FindCamera(const std::string &id) {
  for (const auto &c : kCameras)
    if (id == c.id) return &c;
  return nullptr;
}

// G.711 A-law byte to a linear sample (16-bit range).
int AlawToLinear(uint8_t a) {
  a ^= 0x55;
  int t = (a & 0x0f) << 4;
  const int seg = (a & 0x70) >> 4;
  if (seg == 0) {
    t += 8;
  } else {
    t += 0x108;
    t <<= seg - 1;
  }
  return (a & 0x80) != 0 ? t : -t;
}

// The strongest frequency of 8 kHz samples between 100 and 3900 Hz (10 Hz steps,
// Goertzel), and the samples' RMS level.
std::pair<double, double> DominantTone(const std::vector<int> &samples) {
  if (samples.size() < 800) return {0, 0};
  double best = 0, bestPower = -1, sum = 0;
  for (int s : samples) sum += static_cast<double>(s) * s;
  for (int hz = 100; hz <= 3900; hz += 10) {
    const double w = 2.0 * M_PI * hz / 8000.0, c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int s : samples) {
      const double s0 = s + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    if (power > bestPower) {
      bestPower = power;
      best = hz;
    }
  }
  return {best, std::sqrt(sum / static_cast<double>(samples.size()))};
}

void WriteToneWav(const std::string &path, int hz) {
  constexpr uint32_t kRate = 48000, kSeconds = 4;
  std::vector<int16_t> pcm(kRate * kSeconds);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(12000 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / kRate));
  const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + data);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(data);
  f.write(reinterpret_cast<const char *>(pcm.data()), data);
}

class ConsoleBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Executable(RDZ_CHROMIUM)) skip_ = std::string(RDZ_CHROMIUM) + " is missing (Debian package chromium)";
    if (!Executable(RDZ_NODE)) skip_ = "node is missing (Debian package nodejs)";
    if (!Executable(std::string(RDZ_BROWSER_DIR) + "/node_modules/playwright-core/cli.js") &&
        ::access((std::string(RDZ_BROWSER_DIR) + "/node_modules/playwright-core/package.json").c_str(), R_OK) != 0)
      skip_ = "playwright-core is not installed (npm ci in tests/browser; scripts/test.sh does it)";
    if (!skip_.empty()) return;

    std::string error;
    server_ = new proc::ChildProcess;
    ASSERT_TRUE(gwtest::StartP2pServer(server_, RDZ_P2P_SERVER_PATH, &p2p_, &initText_, &error)) << error;

    sim_ = new sim::Simulator;
    std::vector<sim::DeviceConfig> devices;
    for (size_t i = 0; i < kOwnProcess; ++i) devices.push_back(Device(kCameras[i]));
    sim::Options opt;
    opt.ppcsInitText = initText_;
    ASSERT_EQ(sim_->Start(devices, opt), 0);
    ASSERT_TRUE(StartOwnCamera());

    tone_ = Tmp("tone.wav");
    WriteToneWav(tone_, kToneHz);
    ASSERT_TRUE(StartControl());
    ASSERT_TRUE(StartGateway());
  }

  static void TearDownTestSuite() {
    if (sim_ != nullptr) sim_->Stop();
    if (gateway_ != nullptr) {
      const proc::WaitResult w = gwtest::StopAndFree(&gateway_, 20000);
      EXPECT_TRUE(w.exited && w.exitCode == 0) << "gateway exit " << w.exitCode << "\n" << Slurp(Tmp("gateway.err"));
    }
    StopOwnCamera();
    StopControl();
    delete sim_;
    sim_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(gateway_, nullptr);
  }

  static sim::DeviceConfig Device(const CameraDef &c) {
    sim::DeviceConfig d;
    d.uid = c.uid;
    d.network = sim::Network::kPpcs;
    d.password = kCameraPassword;
    d.videoSource = sim::VideoSource::kH264;
    d.streamInfo.u32Width = c.width;
    d.streamInfo.u32Height = c.height;
    d.streamInfo.u32AudioType = 0;
    d.mainVideo.u32Frame = 15;
    d.mainVideo.u32FrameInter = 15;
    d.mainVideo.u32BitRate = 384;
    return d;
  }

  // The camera of its own process, started (again) from the same devices file.
  static bool StartOwnCamera() {
    const CameraDef &c = kCameras[kOwnProcess];
    const std::string file = Tmp("own-camera.json");
    const json devices = {{"devices",
                           {{{"uid", c.uid},
                             {"network", "ppcs"},
                             {"user", "admin"},
                             {"password", kCameraPassword},
                             {"stream", {{"source", "h264"}, {"width", c.width}, {"height", c.height}, {"audio_type", 0}}},
                             {"main_video", {0, 1, 0, 15, 384, 1, 15}}}}}};
    std::ofstream(file) << devices.dump(2);
    ownCamera_ = new proc::ChildProcess;
    proc::ProcessOptions o;
    o.argv = {RDZ_CAMERA_SIM_PATH, "--devices", file, "--ppcs-init-text", initText_, "--ignore-stdin"};
    o.stdoutTo = proc::Output::kPipe;
    o.stderrTo = proc::Output::kFile;
    o.stderrFile = Tmp("own-camera.err");
    return ownCamera_->Start(o) && WaitLine(ownCamera_, "listening", 15000);
  }
  static void StopOwnCamera() {
    if (ownCamera_ == nullptr) return;
    ownCamera_->Kill();
    (void)ownCamera_->Wait(10000);
    delete ownCamera_;
    ownCamera_ = nullptr;
  }

  static bool StartGateway() {
    json cameras = json::array();
    for (const auto &c : kCameras)
      cameras.push_back({{"path", c.id}, {"uid", c.uid}, {"p2p", p2p_}, {"password_env", "CONSOLE_TEST_CAMERA_PW"},
                         {"rate_control", "off"}, {"reconnect_ms", 500}});
    json cfg = {{"linger_ms", 3000}, {"start_timeout_ms", 8000}, {"cameras", cameras}, {"console", {{"users", Users()}}}};
    const std::string file = Tmp("gateway.json");
    std::ofstream(file) << cfg.dump(2);
    httpPort_ = net::FreeLoopbackPort();
    gateway_ = new proc::ChildProcess;
    proc::ProcessOptions o;
    o.argv = {RDZ_GATEWAY_PATH, "--config", file, "--listen", "127.0.0.1:" + std::to_string(net::FreeLoopbackPort()),
              "--status", "127.0.0.1:" + std::to_string(net::FreeLoopbackPort()), "--http",
              "127.0.0.1:" + std::to_string(httpPort_), "--web-root", RDZ_WEB_ROOT};
    o.env = {{"CONSOLE_TEST_CAMERA_PW", kCameraPassword}};
    o.stdoutTo = proc::Output::kPipe;
    o.stderrTo = proc::Output::kFile;
    o.stderrFile = Tmp("gateway.err");
    if (!gateway_->Start(o)) return false;
    const bool ready = WaitLine(gateway_, "ready", 20000);
    if (!ready) ADD_FAILURE() << "the gateway did not start:\n" << Slurp(o.stderrFile);
    return ready;
  }

  // Console users as the configuration keeps them: salted hashes made by the
  // gateway's own helper.
  static json Users() {
    json users = json::array();
    for (const auto &[name, password, role] :
         {std::tuple{kOperator, kOperatorPassword, "operator"}, std::tuple{kViewer, kViewerPassword, "viewer"}}) {
      users.push_back({{"name", name}, {"role", role}, {"hash", HashPassword(password)}});
    }
    return users;
  }
  static std::string HashPassword(const std::string &password) {
    const std::string file = Tmp("console.pw");
    std::ofstream(file) << password << "\n";
    ::chmod(file.c_str(), 0600);
    proc::ChildProcess p;
    proc::ProcessOptions o;
    // Fewer rounds than a real configuration's: the test logs in many times.
    o.argv = {RDZ_GATEWAY_PATH, "hash-password", "--password-file", file, "--iterations", "10000"};
    o.stdoutTo = proc::Output::kPipe;
    if (!p.Start(o)) return "";
    std::string line, last;
    while (p.ReadLine(&line, 10000) == proc::LineResult::kLine) last = line;
    (void)p.Wait(10000);
    return last;
  }

  // Control: one request line, one JSON line back, on a loopback port.
  //   alarm ID      push an alarm now            {"sessions", "wall_ms"}
  //   ptz ID        the PTZ commands it received {"bodies": [hex...]}
  //   talk ID       what its talk sink heard     {"starts","stops","open","bytes","hz","level"}
  //   kill gate / restart gate                   the camera of its own process
  static bool StartControl() {
    // Close-on-exec: a camera started from a request must not hold its connection.
    controlFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(controlFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(controlFd_, 8) != 0 ||
        ::getsockname(controlFd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return false;
    controlPort_ = ntohs(a.sin_port);
    controlThread_ = std::thread([] {
      for (;;) {
        const int fd = ::accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string request;
        char ch;
        while (request.size() < 256 && ::recv(fd, &ch, 1, 0) == 1 && ch != '\n') request += ch;
        const std::string reply = Answer(request).dump() + "\n";
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
      }
    });
    return true;
  }
  static void StopControl() {
    if (controlFd_ < 0) return;
    ::shutdown(controlFd_, SHUT_RDWR);
    ::close(controlFd_);
    if (controlThread_.joinable()) controlThread_.join();
    controlFd_ = -1;
  }

  static json Answer(const std::string &request) {
    std::istringstream in(request);
    std::string verb, id;
    in >> verb >> id;
    const CameraDef *c = FindCamera(id);
    if (c == nullptr) return {{"error", "unknown camera " + id}};
    std::lock_guard<std::mutex> lock(controlMutex_);
    if (verb == "alarm") {
      sim::AlarmRecord alarm;
      alarm.u32AlarmType = 1;
      alarm.u32Time = static_cast<uint32_t>(::time(nullptr));
      const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
      return {{"sessions", sim_->PushAlarm(c->uid, alarm)}, {"wall_ms", wall}};
    }
    if (verb == "ptz") {
      json bodies = json::array();
      for (const auto &r : sim_->Requests(c->uid)) {
        if (r.command != QVP2P_CMD_PTZ && r.command != QVP2P_CMD_PTZ2) continue;
        std::string hex;
        char b[3];
        for (uint8_t v : r.body) {
          std::snprintf(b, sizeof b, "%02x", v);
          hex += b;
        }
        bodies.push_back(hex);
      }
      return {{"bodies", bodies}};
    }
    if (verb == "talk") return TalkSummary(sim_->Talk(c->uid));
    if (verb == "kill" && c == &kCameras[kOwnProcess]) {
      StopOwnCamera();
      return {{"killed", true}};
    }
    if (verb == "restart" && c == &kCameras[kOwnProcess]) return {{"started", StartOwnCamera()}};
    return {{"error", "unknown request " + request}};
  }

  // The starts and stops of talk, and the tone of the newest session that talked.
  static json TalkSummary(const sim::TalkReport &report) {
    int starts = 0, stops = 0;
    for (const auto &r : report.requests) {
      if (r.command == QVP2P_CMD_TALK_START) ++starts;
      if (r.command == QVP2P_CMD_TALK_STOP) ++stops;
    }
    std::vector<int> samples;
    bool open = false;
    for (auto it = report.sessions.rbegin(); it != report.sessions.rend() && samples.empty(); ++it) {
      open = open || it->stats.open;
      for (const auto &f : it->frames)
        for (uint8_t b : f.payload) samples.push_back(AlawToLinear(b));
    }
    for (const auto &s : report.sessions) open = open || s.stats.open;
    // The first 100 ms carry the microphone's start; the tone is steady after.
    if (samples.size() > 1600) samples.erase(samples.begin(), samples.begin() + 800);
    const auto [hz, level] = DominantTone(samples);
    return {{"starts", starts}, {"stops", stops}, {"open", open}, {"bytes", samples.size()}, {"hz", hz}, {"level", level}};
  }

  // Runs one case of console.test.mjs; its output goes in the failure message.
  static void RunCase(const std::string &name) {
    const std::string out = Tmp("case-" + name + ".log");
    proc::ChildProcess node;
    proc::ProcessOptions o;
    o.argv = {RDZ_NODE, std::string(RDZ_BROWSER_DIR) + "/console.test.mjs", name};
    o.env = {{"RDZ_CONSOLE_URL", "http://localhost:" + std::to_string(httpPort_)},
             {"RDZ_CONTROL_PORT", std::to_string(controlPort_)},
             {"RDZ_CHROMIUM", RDZ_CHROMIUM},
             {"RDZ_ARTIFACTS", RDZ_ARTIFACTS},
             {"RDZ_FAKE_MIC_WAV", tone_},
             {"RDZ_TONE_HZ", std::to_string(kToneHz)},
             {"RDZ_OPERATOR", std::string(kOperator) + ":" + kOperatorPassword},
             {"RDZ_VIEWER", std::string(kViewer) + ":" + kViewerPassword},
             {"RDZ_CAMERAS", CamerasJson()}};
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
  static std::string CamerasJson() {
    json j = json::array();
    for (const auto &c : kCameras) j.push_back({{"id", c.id}, {"name", c.id}, {"width", c.width}, {"height", c.height}});
    return j.dump();
  }

  static inline std::string skip_;
  static inline std::string p2p_, initText_, tone_;
  static inline proc::ChildProcess *server_ = nullptr;
  static inline proc::ChildProcess *gateway_ = nullptr;
  static inline proc::ChildProcess *ownCamera_ = nullptr;
  static inline sim::Simulator *sim_ = nullptr;
  static inline uint16_t httpPort_ = 0, controlPort_ = 0;
  static inline int controlFd_ = -1;
  static inline std::thread controlThread_;
  static inline std::mutex controlMutex_;
};

// No session sends the console to the sign-in page; a wrong password is refused
// there; the right one opens the console with the user's name and role.
TEST_F(ConsoleBrowserTest, SignIn) { RunCase("login"); }

// Four cameras over WebRTC: each picture at its camera's size, frames counted,
// the picture moving; the grid's screenshot is kept.
TEST_F(ConsoleBrowserTest, GridPlaysEveryCamera) { RunCase("grid"); }

// With WebRTC off in the page the same camera plays through MSE.
TEST_F(ConsoleBrowserTest, MediaSourceFallback) { RunCase("mse"); }

// Press and release on the pad: a move, then a stop, as PTZ commands at the camera.
TEST_F(ConsoleBrowserTest, PtzPressAndRelease) { RunCase("ptz"); }

// An alarm the camera pushes appears in the events panel of an open page.
TEST_F(ConsoleBrowserTest, AlarmReachesEventsPanel) { RunCase("events"); }

// The fake microphone's tone reaches the camera as A-law; releasing ends the talk.
TEST_F(ConsoleBrowserTest, TalkSendsMicrophone) { RunCase("talk"); }

// A viewer watches but can neither move the camera nor talk (403, nothing at the camera).
TEST_F(ConsoleBrowserTest, ViewerCannotControl) { RunCase("viewer"); }

// The camera killed: its tile says reconnecting; started again: it plays again
// in the same page.
TEST_F(ConsoleBrowserTest, CameraRestartRecovers) { RunCase("reconnect"); }

// Figures, not a check: scripts/bench.sh runs it with --gtest_also_run_disabled_tests.
TEST_F(ConsoleBrowserTest, DISABLED_Bench) { RunCase("bench"); }

}  // namespace
}  // namespace rdz
