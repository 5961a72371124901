// rdz_gateway's seek over RTSP: a client plays a recording of the simulated SD card
// (through our P2P libraries and the P2P server program) and sends PLAY with a
// Range again and again; each seek's latency runs from the request to the first
// video packet of the new position. The baseline, measured in the same run, is what
// a client without seek would do: a new connection at the position
// (PATH/recordings/at/TIME) up to its first video packet.
//   build/bench/gateway/gateway_playback_bench [--quick] [--seeks N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/process.h"
#include "bench_report.h"
#include "camera_sim.h"
#include "gateway_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char *kUid = "AAAA-790001-BCDEF";
constexpr const char *kPassword = "bench-pass-3";
// The sample clips start ten minutes apart from 10:00:00; the third is 6 s long.
constexpr const char *kClip = "20240101T102000";
constexpr int kClipStartSecond = 20 * 60;

using Rtsp = rdz::gwtest::RtspClient;

double Ms(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1)))];
}

std::string Tmp(const std::string &name) {
  return "/tmp/rdz_pbbench_" + std::to_string(::getpid()) + "_" + name;
}

int Run(int argc, char **argv) {
  int seeks = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      seeks = 6;
    } else if (a == "--seeks" && i + 1 < argc) {
      seeks = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--seeks N]\n", argv[0]);
      return 1;
    }
  }
  std::string p2p, text, error;
  rdz::proc::ChildProcess server;
  if (!rdz::gwtest::StartP2pServer(&server, RDZ_P2P_SERVER_PATH, &p2p, &text, &error))
    throw std::runtime_error(error);

  rdz::sim::DeviceConfig d;
  d.uid = kUid;
  d.network = rdz::sim::Network::kPpcs;
  d.password = kPassword;
  d.videoSource = rdz::sim::VideoSource::kH264;
  d.recordingsFolder = Tmp("card");
  d.makeSampleRecordings = true;
  rdz::sim::Simulator sim;
  rdz::sim::Options opt;
  opt.ppcsInitText = text;
  if (sim.Start({d}, opt) != 0) throw std::runtime_error("the simulator did not start");

  const json cfg = {{"cameras",
                     {{{"path", "cam"},
                       {"uid", kUid},
                       {"p2p", p2p},
                       {"password_env", "RDZ_PBBENCH_PW"}}}}};
  const std::string configFile = Tmp("cameras.json");
  std::ofstream(configFile) << cfg.dump();
  const uint16_t port = rdz::net::FreeLoopbackPort();
  rdz::proc::ChildProcess gateway;
  rdz::proc::ProcessOptions go;
  go.argv = {RDZ_GATEWAY_PATH, "--config", configFile, "--listen", "127.0.0.1:" + std::to_string(port)};
  go.env = {{"RDZ_PBBENCH_PW", kPassword}};
  go.stdoutTo = rdz::proc::Output::kPipe;
  if (!gateway.Start(go) || !rdz::gwtest::WaitLine(&gateway, "ready rtsp://"))
    throw std::runtime_error("the gateway did not start");

  const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam/recordings/";
  const std::string url = base + kClip;
  // Positions inside the 6 s clip, never the same twice in a row.
  const double positions[] = {4.0, 1.0, 3.0, 5.0, 2.0, 0.5};
  std::vector<double> seekMs, reopenMs;
  bool ok = true;
  {
    Rtsp c(port);
    if (c.Open(url).empty()) throw std::runtime_error("the recording did not open");
    if (c.Ask("PLAY", url, "Range: npt=0-\r\n").status != 200) throw std::runtime_error("PLAY failed");
    c.ReadUntil([](const std::vector<uint32_t> &v) { return v.size() >= 5; });
    for (int i = 0; i < seeks && ok; ++i) {
      const double at = positions[i % 6];
      char range[64];
      std::snprintf(range, sizeof range, "Range: npt=%.3f-\r\n", at);
      const auto t0 = Clock::now();
      const Rtsp::Reply r = c.Ask("PLAY", url, range);
      c.video().clear();
      if (r.status != 200 || !c.ReadUntil([](const std::vector<uint32_t> &v) { return !v.empty(); })) {
        std::fprintf(stderr, "seek %d to %.3f s: status %d, no frame\n", i, at, r.status);
        ok = false;
        break;
      }
      seekMs.push_back(Ms(t0));
      c.ReadUntil([](const std::vector<uint32_t> &v) { return v.size() >= 3; });
    }
  }
  for (int i = 0; i < std::max(3, seeks / 3) && ok; ++i) {
    const int second = static_cast<int>(positions[i % 6]);
    char at[32];
    std::snprintf(at, sizeof at, "at/20240101T10%02d%02d", (kClipStartSecond + second) / 60, (kClipStartSecond + second) % 60);
    const auto t0 = Clock::now();
    Rtsp c(port);
    if (c.Open(base + at).empty() || c.Ask("PLAY", base + at).status != 200 ||
        !c.ReadUntil([](const std::vector<uint32_t> &v) { return !v.empty(); })) {
      std::fprintf(stderr, "reopen at %s failed\n", at);
      ok = false;
      break;
    }
    reopenMs.push_back(Ms(t0));
  }
  gateway.Terminate();
  gateway.Wait(20000);
  sim.Stop();

  std::printf("rdz_gateway playback seek over RTSP/TCP, one client, %zu seeks inside a 6 s recording\n",
              seekMs.size());
  std::printf("seek: PLAY with Range to the first video packet of the new position\n");
  std::printf("reopen (baseline): a new connection at the position, DESCRIBE to the first video packet\n\n");
  std::printf("%-8s %9s %9s %9s\n", "", "p50 ms", "p90 ms", "max ms");
  std::printf("%-8s %9.1f %9.1f %9.1f\n", "seek", Percentile(seekMs, 0.5), Percentile(seekMs, 0.9),
              Percentile(seekMs, 1.0));
  std::printf("%-8s %9.1f %9.1f %9.1f\n", "reopen", Percentile(reopenMs, 0.5), Percentile(reopenMs, 0.9),
              Percentile(reopenMs, 1.0));
  // Targets: a seek answers within half a second and costs no more than starting over.
  rdz::bench::Report report("gateway_playback");
  report.AddAtMost("gateway_seek_latency_p50", Percentile(seekMs, 0.5), "ms", 500, "<= 500",
                   Percentile(reopenMs, 0.5));
  report.AddRatio("gateway_seek_vs_reopen_p50", Percentile(seekMs, 0.5), "ms", Percentile(reopenMs, 0.5),
                  rdz::bench::Report::Bound::kAtMost, 1.0);
  report.Print();
  return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "gateway_playback_bench: %s\n", e.what());
    return 2;
  }
}
