// The web console's media in headless Chromium, end to end: the in-process
// simulator's frame-stamped H.264 through our P2P libraries and the gateway
// (pinned to two cores) to the browser.
//   - glass to glass, one camera: from the simulator's write of a frame to the
//     browser presenting it, p50 and p99, over WebRTC and over MSE, with the part
//     before the page and the part in it;
//   - sixteen cameras in one page (the console's 4x4 grid): the gateway's CPU
//     (user+system from /proc/PID/stat over the window) and the frames each tile
//     presents per second against the camera's rate.
// The browser side is tests/browser/console_bench.mjs (playwright-core from
// tests/browser's node_modules, the system's Chromium).
//   build/bench/console/console_media_bench [--quick] [--seconds S] [--cameras N]
//                                           [--cores A,B]
// Prints the figures, the RDZ_BENCH line last. Exit 0 when they were taken, and
// also (with a line that says so and no figures) when Node, Chromium or
// playwright-core is missing, as the console's browser tests skip then.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/process.h"
#include "camera_sim.h"
#include "host_util.h"

namespace {

using json = nlohmann::json;
namespace sim = rdz::sim;
namespace proc = rdz::proc;

constexpr const char *kCameraPassword = "bench-cam-pw-31";
constexpr const char *kUser = "bench";
constexpr const char *kPassword = "bench-operator-pw";
constexpr uint32_t kWidth = 320, kHeight = 240, kFps = 15, kKbps = 256;
constexpr int kMaxCameras = 16;  // the console's largest grid

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Executable(const std::string &path) { return ::access(path.c_str(), X_OK) == 0; }

bool WaitLine(proc::ChildProcess *p, const std::string &prefix, int ms) {
  std::string line;
  while (p->ReadLine(&line, ms) == proc::LineResult::kLine)
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

// The first two cores this process may run on, as taskset's list.
std::string FirstTwoCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "0,1";
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; ++c)
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  if (cores.size() < 2) return std::to_string(cores.empty() ? 0 : cores[0]);
  return std::to_string(cores[0]) + "," + std::to_string(cores[1]);
}

// A salted hash by the gateway's own helper (fewer rounds than a real
// configuration's: the figures are about media, not sign-in).
std::string HashPassword(const std::string &dir) {
  const std::string file = dir + "/console.pw";
  std::ofstream(file) << kPassword << "\n";
  ::chmod(file.c_str(), 0600);
  proc::ChildProcess p;
  proc::ProcessOptions o;
  o.argv = {RDZ_GATEWAY_PATH, "hash-password", "--password-file", file, "--iterations", "10000"};
  o.stdoutTo = proc::Output::kPipe;
  if (!p.Start(o)) return "";
  std::string line, last;
  while (p.ReadLine(&line, 10000) == proc::LineResult::kLine) last = line;
  (void)p.Wait(10000);
  return last;
}

int Run(int argc, char **argv) {
  double seconds = 20;
  int cameras = kMaxCameras;
  std::string cores = FirstTwoCores();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      seconds = 6;
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--cameras" && i + 1 < argc) {
      cameras = std::atoi(argv[++i]);
    } else if (a == "--cores" && i + 1 < argc) {
      cores = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--seconds S] [--cameras 1..16] [--cores A,B]\n", argv[0]);
      return 2;
    }
  }
  if (cameras < 1 || cameras > kMaxCameras || !(seconds > 0)) {
    std::fprintf(stderr, "console_media_bench: 1 to %d cameras, a positive time\n", kMaxCameras);
    return 2;
  }
  const std::string browserDir = RDZ_BROWSER_DIR;
  std::string missing;
  if (!Executable(RDZ_CHROMIUM)) missing = std::string(RDZ_CHROMIUM) + " (Debian package chromium)";
  if (!Executable(RDZ_NODE)) missing = "node (Debian package nodejs)";
  if (::access((browserDir + "/node_modules/playwright-core/package.json").c_str(), R_OK) != 0)
    missing = "playwright-core (npm ci in tests/browser; scripts/browser_deps.sh does it)";
  if (!Executable("/usr/bin/taskset")) missing = "taskset (Debian package util-linux)";
  if (!missing.empty()) {
    std::printf("console_media_bench: skipped, %s is missing\n", missing.c_str());
    return 0;
  }

  char dirTemplate[] = "/tmp/rdz_console_bench_XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string dir = dirTemplate;

  const uint16_t p2pPort = rdz::net::FreeLoopbackPort();
  const std::string p2p = "127.0.0.1:" + std::to_string(p2pPort);
  std::string text, error;
  if (!rdz::host::EncodeServerText(p2p, &text, &error)) {
    std::fprintf(stderr, "server text: %s\n", error.c_str());
    return 1;
  }
  proc::ChildProcess server;
  proc::ProcessOptions so;
  so.argv = {RDZ_P2P_SERVER_PATH, "--listen", p2p, "--relay", "127.2.0.1:0"};
  so.stdoutTo = proc::Output::kPipe;
  if (!server.Start(so) || !WaitLine(&server, "ready", 10000)) {
    std::fprintf(stderr, "the P2P server did not start\n");
    return 1;
  }

  std::vector<sim::DeviceConfig> devices;
  json list = json::array(), pageCameras = json::array();
  for (int i = 0; i < cameras; ++i) {
    char uid[32];
    std::snprintf(uid, sizeof uid, "AAAA-%06d-BCDEF", 731001 + i);
    sim::DeviceConfig d;
    d.uid = uid;
    d.network = sim::Network::kPpcs;
    d.password = kCameraPassword;
    d.videoSource = sim::VideoSource::kH264;
    d.frameStamps = true;
    d.streamInfo.u32Width = kWidth;
    d.streamInfo.u32Height = kHeight;
    d.streamInfo.u32AudioType = 0;
    d.mainVideo.u32Frame = kFps;
    d.mainVideo.u32FrameInter = kFps;
    d.mainVideo.u32BitRate = kKbps;
    devices.push_back(d);
    const std::string id = "cam" + std::to_string(i + 1);
    // The camera streams at its own rate: the library's stream control would
    // lower it to its P2P preset.
    list.push_back({{"path", id}, {"uid", uid}, {"p2p", p2p}, {"password_env", "RDZ_BENCH_CAM_PW"},
                    {"rate_control", "off"}});
    pageCameras.push_back({{"id", id}, {"width", kWidth}, {"height", kHeight}, {"fps", kFps}});
  }
  sim::Simulator simulator;
  sim::Options opt;
  opt.ppcsInitText = text;
  if (simulator.Start(devices, opt) != 0) {
    std::fprintf(stderr, "the simulator did not start\n");
    return 1;
  }

  const json users = json::array({{{"name", kUser}, {"role", "operator"}, {"hash", HashPassword(dir)}}});
  const std::string config = dir + "/gateway.json";
  std::ofstream(config) << json{{"linger_ms", 3000}, {"start_timeout_ms", 20000}, {"cameras", list},
                                {"console", {{"users", users}}}}
                               .dump(2);
  const uint16_t httpPort = rdz::net::FreeLoopbackPort();
  proc::ChildProcess gateway;
  proc::ProcessOptions go;
  // taskset executes the gateway in its own process: the pid is the gateway's.
  go.argv = {"/usr/bin/taskset", "-c", cores, RDZ_GATEWAY_PATH, "--config", config,
             "--listen", "127.0.0.1:" + std::to_string(rdz::net::FreeLoopbackPort()),
             "--http", "127.0.0.1:" + std::to_string(httpPort), "--web-root", RDZ_WEB_ROOT};
  go.env = {{"RDZ_BENCH_CAM_PW", kCameraPassword}};
  go.stdoutTo = proc::Output::kPipe;
  go.stderrTo = proc::Output::kFile;
  go.stderrFile = dir + "/gateway.err";
  if (!gateway.Start(go) || !WaitLine(&gateway, "ready", 20000)) {
    std::fprintf(stderr, "the gateway did not start:\n%s\n", Slurp(go.stderrFile).c_str());
    simulator.Stop();
    return 1;
  }
  std::printf("console_media_bench: %d cameras %ux%u at %u fps, gateway pid %lld on cores %s, %.0f s windows\n",
              cameras, kWidth, kHeight, kFps, static_cast<long long>(gateway.pid()), cores.c_str(), seconds);
  std::fflush(stdout);

  proc::ChildProcess node;
  proc::ProcessOptions no;
  no.argv = {RDZ_NODE, browserDir + "/console_bench.mjs"};
  const int coreCount = cores.find(',') == std::string::npos ? 1 : 2;
  no.env = {{"RDZ_CONSOLE_URL", "http://localhost:" + std::to_string(httpPort)},
            {"RDZ_CHROMIUM", RDZ_CHROMIUM},
            {"RDZ_OPERATOR", std::string(kUser) + ":" + kPassword},
            {"RDZ_CAMERAS", pageCameras.dump()},
            {"RDZ_GATEWAY_PID", std::to_string(gateway.pid())},
            {"RDZ_GATEWAY_CORES", std::to_string(coreCount)},
            {"RDZ_CLK_TCK", std::to_string(::sysconf(_SC_CLK_TCK))},
            {"RDZ_BENCH_SECONDS", std::to_string(seconds)}};
  if (!node.Start(no)) {
    std::fprintf(stderr, "node did not start\n");
    simulator.Stop();
    return 1;
  }
  const proc::WaitResult w = node.Wait(static_cast<int>(seconds * 4 * 1000) + 240000);
  if (!w.exited) node.Kill();
  // The cameras first, so that the gateway's camera streams end with their sessions.
  simulator.Stop();
  gateway.Terminate();
  if (!gateway.Wait(30000).exited) gateway.Kill();
  server.Kill();
  if (!w.exited || w.exitCode != 0) {
    std::fprintf(stderr, "console_media_bench: the browser side failed (%d); the gateway's log:\n%s\n", w.exitCode,
                 Slurp(go.stderrFile).substr(0, 20000).c_str());
    return 1;
  }
  (void)std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "console_media_bench: %s\n", e.what());
    return 2;
  }
}
