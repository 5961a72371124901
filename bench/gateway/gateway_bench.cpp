// rdz_gateway end to end: the simulator's H.264 cameras (in process, each frame
// carrying its number and the time the camera wrote it) through our P2P libraries
// and the P2P server program to the gateway program, read back over RTSP/TCP by
// libavformat clients in this process.
//
//   gateway_bench [--quick] [--seconds S] [--transport tcp|udp] [--dump]
//
// Latency: from the camera's write of a frame to the client's receipt of its last
// RTP payload (packets are taken unparsed, so no parser holds a frame back until
// the next one starts). CPU: the gateway process's user + system time over the
// measuring window (/proc/PID/stat), as a share of one core. Cases: 1 camera with
// 1 client, 1 camera with 8 clients (the cost of a client over the first), 8 and
// 32 cameras with a client each (the cost of a camera, the idle gateway's share
// included); --quick runs the first alone for a few seconds. Every client counts
// the gaps in the frame numbers it got. Prints a table, then the RDZ_BENCH line.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/process.h"
#include "bench_report.h"
#include "camera_sim.h"
#include "host_util.h"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace sim = rdz::sim;

constexpr const char *kCameraPassword = "bench-cam-pw";
constexpr int kMaxCameras = 32;
constexpr int kFps = 25;
constexpr uint32_t kWidth = 640, kHeight = 360, kKbps = 512;
constexpr auto kWarmupLimit = std::chrono::seconds(40);
constexpr uint64_t kWarmupFrames = 5;  // every client has this many before the window opens
const char *gTransport = "tcp";
bool gDump = false;  // every frame's latency on stderr

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// User + system CPU seconds of a process so far.
double CpuSeconds(int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One RTSP client: reads the video's RTP payloads unparsed and closes each frame
// at the next frame stamp.
class Client {
 public:
  Client(std::string url, const std::atomic<int64_t> *windowFrom, const std::atomic<int64_t> *windowTo)
      : url_(std::move(url)), windowFrom_(windowFrom), windowTo_(windowTo) {}
  ~Client() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  uint64_t frames() const { return frames_.load(); }
  // After Stop.
  uint64_t gaps() const { return gaps_; }
  uint64_t windowFrames() const { return windowFrames_; }
  const std::vector<double> &latenciesMs() const { return latMs_; }
  const std::string &error() const { return error_; }

 private:
  enum class NalKind { kOther, kSlice, kIdr };
  // What a depacketized payload carries: a fragment without a start code
  // continues a slice.
  static NalKind Kind(const uint8_t *p, int n) {
    NalKind kind = NalKind::kOther;
    bool startCode = false;
    for (int i = 0; i + 3 < n; ++i) {
      if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
      startCode = true;
      const int type = p[i + 3] & 0x1F;
      if (type == 5) return NalKind::kIdr;
      if (type >= 1 && type <= 4) kind = NalKind::kSlice;
    }
    return startCode ? kind : NalKind::kSlice;
  }

  static int Interrupt(void *self) { return static_cast<Client *>(self)->stop_.load() ? 1 : 0; }

  void Close(uint32_t number, uint64_t sentNs, int64_t lastNs) {
    if (haveLast_ && number != lastNumber_ + 1) ++gaps_;
    haveLast_ = true;
    lastNumber_ = number;
    frames_.fetch_add(1);
    const auto sent = static_cast<int64_t>(sentNs);
    if (sent >= windowFrom_->load() && sent < windowTo_->load()) {
      ++windowFrames_;
      latMs_.push_back(static_cast<double>(lastNs - sent) / 1e6);
      if (gDump) std::fprintf(stderr, "frame %u%s %.2f\n", number, key_ ? "K" : "", latMs_.back());
    }
  }

  void Run() {
    AVFormatContext *fmt = avformat_alloc_context();
    fmt->flags |= AVFMT_FLAG_NOPARSE;
    fmt->interrupt_callback.callback = Interrupt;
    fmt->interrupt_callback.opaque = this;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "rtsp_transport", gTransport, 0);
    av_dict_set(&opts, "timeout", "10000000", 0);
    const int rc = avformat_open_input(&fmt, url_.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
      error_ = "cannot open " + url_;
      return;  // avformat_open_input frees the context on failure
    }
    int video = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
      if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = static_cast<int>(i);
    AVPacket *pkt = av_packet_alloc();
    bool open = false;
    uint32_t number = 0;
    uint64_t sentNs = 0;
    int64_t lastNs = 0;
    while (!stop_.load() && av_read_frame(fmt, pkt) >= 0) {
      const int64_t now = NowNs();
      if (pkt->stream_index == video) {
        uint32_t n = 0;
        uint64_t sent = 0;
        if (sim::ReadFrameStamp(pkt->data, static_cast<size_t>(pkt->size), &n, &sent)) {
          if (open) Close(number, sentNs, lastNs);
          open = true;
          number = n;
          sentNs = sent;
          key_ = false;
        }
        // The next frame's parameter sets come before its stamp: only slices and
        // their fragments end a frame.
        const NalKind kind = Kind(pkt->data, pkt->size);
        if (kind != NalKind::kOther) lastNs = now;
        key_ = key_ || kind == NalKind::kIdr;
      }
      av_packet_unref(pkt);
    }
    if (!stop_.load()) error_ = "stream ended early: " + url_;
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
  }

  std::string url_;
  const std::atomic<int64_t> *windowFrom_, *windowTo_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::atomic<uint64_t> frames_{0};
  bool haveLast_ = false;
  bool key_ = false;  // the open frame has an IDR slice
  uint32_t lastNumber_ = 0;
  uint64_t gaps_ = 0, windowFrames_ = 0;
  std::vector<double> latMs_;
  std::string error_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::llround(p * static_cast<double>(v.size() - 1))));
  return v[i];
}

struct CaseResult {
  int cameras = 0, perCamera = 0;
  bool ok = false;
  double p50 = 0, p99 = 0, max = 0;
  double cpuPct = 0;  // of one core, the whole gateway
  double fpsPerClient = 0;
  uint64_t frames = 0, gaps = 0;
};

class Bench {
 public:
  bool Start(int cameras) {
    const uint16_t p2pPort = rdz::net::FreeLoopbackPort();
    const std::string p2p = "127.0.0.1:" + std::to_string(p2pPort);
    std::string text, error;
    if (!rdz::host::EncodeServerText(p2p, &text, &error)) return Fail("server text: " + error);
    rdz::proc::ProcessOptions so;
    so.argv = {RDZ_P2P_SERVER_PATH, "--listen", p2p, "--relay", "127.2.0.1:0"};
    so.stdoutTo = rdz::proc::Output::kPipe;
    if (!server_.Start(so) || !WaitLine(&server_, "ready")) return Fail("the P2P server did not start");

    std::vector<sim::DeviceConfig> devices;
    json list = json::array();
    for (int i = 0; i < cameras; ++i) {
      char uid[32];
      std::snprintf(uid, sizeof uid, "AAAA-%06d-BCDEF", 780001 + i);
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
      list.push_back(
          {{"path", "cam" + std::to_string(i)}, {"uid", uid}, {"p2p", p2p}, {"password_env", "RDZ_BENCH_CAM_PW"}});
    }
    sim::Options opt;
    opt.ppcsInitText = text;
    if (sim_.Start(devices, opt) != 0) return Fail("the simulator did not start");

    configFile_ = "/tmp/rdz_gateway_bench_" + std::to_string(::getpid()) + ".json";
    std::ofstream(configFile_) << json{{"linger_ms", 1000}, {"start_timeout_ms", 20000}, {"cameras", list}}.dump(2);
    rtspPort_ = rdz::net::FreeLoopbackPort();
    rdz::proc::ProcessOptions go;
    go.argv = {RDZ_GATEWAY_PATH, "--config", configFile_, "--listen", "127.0.0.1:" + std::to_string(rtspPort_)};
    go.env = {{"RDZ_BENCH_CAM_PW", kCameraPassword}};
    go.stdoutTo = rdz::proc::Output::kPipe;
    go.stderrTo = rdz::proc::Output::kFile;
    go.stderrFile = configFile_ + ".err";
    if (!gateway_.Start(go) || !WaitLine(&gateway_, "ready rtsp://")) return Fail("the gateway did not start");
    return true;
  }

  void Stop() {
    // The cameras first, so that the gateway's camera streams end with their sessions.
    sim_.Stop();
    if (gateway_.started()) {
      gateway_.Terminate();
      if (!gateway_.Wait(30000).exited) gateway_.Kill();
    }
    if (server_.started()) server_.Kill();
    if (!configFile_.empty()) {
      std::remove(configFile_.c_str());
      std::remove((configFile_ + ".err").c_str());
    }
  }

  // The gateway's CPU with no client, % of one core.
  double Idle(double seconds) {
    const double cpu0 = CpuSeconds(gateway_.pid());
    const int64_t t0 = NowNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (CpuSeconds(gateway_.pid()) - cpu0) / (static_cast<double>(NowNs() - t0) / 1e9) * 100.0;
  }

  CaseResult Run(int cameras, int perCamera, double seconds) {
    CaseResult r;
    r.cameras = cameras;
    r.perCamera = perCamera;
    std::atomic<int64_t> from{INT64_MAX}, to{INT64_MAX};
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < cameras; ++c)
      for (int k = 0; k < perCamera; ++k)
        clients.push_back(std::make_unique<Client>(
            "rtsp://127.0.0.1:" + std::to_string(rtspPort_) + "/cam" + std::to_string(c), &from, &to));
    for (auto &c : clients)
      c->Start();
    const auto limit = Clock::now() + kWarmupLimit;
    const auto ready = [&] {
      return std::all_of(clients.begin(), clients.end(), [](const auto &c) { return c->frames() >= kWarmupFrames; });
    };
    while (!ready() && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ready()) {
      for (auto &c : clients)
        c->Stop();
      for (auto &c : clients)
        if (!c->error().empty()) std::fprintf(stderr, "%s\n", c->error().c_str());
      std::fprintf(stderr, "case %d x %d: not every client streamed within %lld s\n", cameras, perCamera,
                   static_cast<long long>(kWarmupLimit.count()));
      return r;
    }
    const double cpu0 = CpuSeconds(gateway_.pid());
    const int64_t t0 = NowNs();
    from.store(t0);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu1 = CpuSeconds(gateway_.pid());
    const int64_t t1 = NowNs();
    to.store(t1);
    // Frames written at the window's end are still on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto &c : clients)
      c->Stop();

    std::vector<double> all;
    for (auto &c : clients) {
      if (!c->error().empty()) std::fprintf(stderr, "%s\n", c->error().c_str());
      all.insert(all.end(), c->latenciesMs().begin(), c->latenciesMs().end());
      r.gaps += c->gaps();
      r.frames += c->windowFrames();
    }
    const double wall = static_cast<double>(t1 - t0) / 1e9;
    r.ok = !all.empty();
    r.p50 = Percentile(all, 0.50);
    r.p99 = Percentile(all, 0.99);
    r.max = Percentile(all, 1.0);
    r.cpuPct = (cpu1 - cpu0) / wall * 100.0;
    r.fpsPerClient = static_cast<double>(r.frames) / wall / static_cast<double>(clients.size());
    clients.clear();
    // Let the cameras go idle before the next case.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return r;
  }

 private:
  bool Fail(const std::string &why) {
    std::fprintf(stderr, "gateway_bench: %s\n", why.c_str());
    return false;
  }
  static bool WaitLine(rdz::proc::ChildProcess *p, const std::string &prefix) {
    std::string line;
    while (p->ReadLine(&line, 20000) == rdz::proc::LineResult::kLine)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  rdz::proc::ChildProcess server_, gateway_;
  sim::Simulator sim_;
  std::string configFile_;
  uint16_t rtspPort_ = 0;
};

void PrintRow(const CaseResult &r) {
  const int clients = r.cameras * r.perCamera;
  std::printf("%7d %8d %9.1f %8llu %5llu %9.2f %9.2f %9.2f %9.2f %10.2f\n", r.cameras, clients, r.fpsPerClient,
              static_cast<unsigned long long>(r.frames), static_cast<unsigned long long>(r.gaps), r.p50, r.p99, r.max,
              r.cpuPct, r.cpuPct / r.cameras);
}

void Case(rdz::bench::Report *report, const std::string &name, double value, const char *unit, double limit) {
  char target[32];
  std::snprintf(target, sizeof target, "<= %g", limit);
  report->AddAtMost(name, value, unit, limit, target);
}

}  // namespace

static int Run(int argc, char **argv) {
  bool quick = false;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--dump") == 0) {
      gDump = true;
    } else if (std::strcmp(argv[i], "--transport") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "tcp") == 0 || std::strcmp(argv[i + 1], "udp") == 0)) {
      gTransport = argv[++i];
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--seconds S] [--transport tcp|udp] [--dump]\n", argv[0]);
      return 1;
    }
  }
  if (quick && seconds == 10) seconds = 3;
  if (seconds <= 0) seconds = 1;
  av_log_set_level(AV_LOG_ERROR);
  avformat_network_init();

  Bench bench;
  if (!bench.Start(quick ? 1 : kMaxCameras)) {
    bench.Stop();
    return 2;
  }
  const double idle = bench.Idle(std::min(seconds, 3.0));
  std::vector<CaseResult> results;
  results.push_back(bench.Run(1, 1, seconds));
  if (!quick) {
    results.push_back(bench.Run(1, 8, seconds));
    results.push_back(bench.Run(8, 1, seconds));
    results.push_back(bench.Run(32, 1, seconds));
  }
  bench.Stop();
  avformat_network_deinit();

  std::printf("rdz_gateway, H.264 %ux%u at %d fps %u kbit/s + A-law per camera, RTSP over %s, %.0f s a case\n", kWidth,
              kHeight, kFps, kKbps, gTransport, seconds);
  std::printf("latency: camera's write of a frame to the client's receipt of its last RTP payload (ms)\n");
  std::printf("cpu: the gateway process, %% of one core; idle with %d cameras configured: %.2f %%\n\n",
              quick ? 1 : kMaxCameras, idle);
  std::printf("%7s %8s %9s %8s %5s %9s %9s %9s %9s %10s\n", "cameras", "clients", "fps/clnt", "frames", "gaps",
              "lat p50", "lat p99", "lat max", "cpu %", "cpu %/cam");
  bool ok = true;
  for (const CaseResult &r : results) {
    if (!r.ok) {
      std::printf("%7d %8d  (no figures: see stderr)\n", r.cameras, r.cameras * r.perCamera);
      ok = false;
      continue;
    }
    PrintRow(r);
  }

  // Targets: a relay on one machine adds little to a live stream; a camera or a
  // client costs a small share of a core.
  rdz::bench::Report report("gateway");
  uint64_t gaps = 0;
  for (const CaseResult &r : results) {
    if (!r.ok) continue;
    const std::string tag = std::to_string(r.cameras) + "cam_" + std::to_string(r.cameras * r.perCamera) + "clients";
    Case(&report, "gateway_latency_p50_" + tag, r.p50, "ms", 50);
    Case(&report, "gateway_latency_p99_" + tag, r.p99, "ms", 100);
    if (r.perCamera == 1) Case(&report, "gateway_cpu_per_camera_" + tag, r.cpuPct / r.cameras, "%core", 5);
    gaps += r.gaps;
  }
  if (results.size() >= 2 && results[0].ok && results[1].ok) {
    const double perClient = (results[1].cpuPct - results[0].cpuPct) / 7.0;
    std::printf("\ncpu of a client over the first (1 camera, 8 clients against 1): %.2f %% of a core\n", perClient);
    Case(&report, "gateway_cpu_per_client", perClient, "%core", 2);
  }
  Case(&report, "gateway_frame_gaps", static_cast<double>(gaps), "frames", 0);
  report.Print();
  return ok ? 0 : 2;
}

int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "gateway_bench: %s\n", e.what());
    return 2;
  }
}
