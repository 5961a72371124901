// Many sessions in one host: N sessions logged in against the camera simulator
// (default 256, a quarter of each login kind, half on each P2P network), M of them
// streaming 720p at 25 fps from the synthetic source (default 64), meant to run
// pinned to two cores (taskset -c 0,1). It reports
//   - the time to log in all sessions (a pool of login threads) and per login;
//   - CPU as a fraction of one core over a measured window, idle and streaming,
//     of the client alone and of client and devices together;
//   - the client's resident memory, heap and threads per idle and per streaming session;
//   - QVP2P_GetConfig round trips (p50, p99) under the streaming load, against the
//     same round trips with every session idle, measured in the same run;
//   - video frames lost: the frame numbers the host callback saw against the
//     frames each device sent (must be 0), and frames whose payload was wrong.
// The devices (P2P server and simulator) run in a child process forked before any
// thread exists, so that the figures of this process are the client's own and each
// P2P library holds one side of every session; --one-process keeps them in this
// process (then only the figures of both together are known, and each library
// holds both sides, so N stays at or below its session limit over two networks).
//
//   build/bench/scale/bench_scale [--quick] [--sessions N] [--streaming M] [--seconds S]
//                                 [--round-trips K] [--login-threads L] [--one-process]
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "bench_report.h"
#include "bench_util.h"
#include "camera_sim.h"
#include "login_loop.h"
#include "p2p_test_server.h"
#include "rdz/settings.h"
#include "proto/device_wire.h"

namespace {

using namespace rdz;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kEchoCmd = 0x4901;
constexpr uint32_t kEchoBytes = 64;
// 720p main stream at the device's 2048 kbit/s and 25 fps, a key frame every 2 s.
constexpr uint32_t kFrameBytes = 2048 * 1000 / 8 / 25;
constexpr uint32_t kFps = 25;
constexpr uint32_t kGop = 50;

struct Options {
  int sessions = 256;
  int streaming = 64;
  double seconds = 5;
  int roundTrips = 2000;
  int loginThreads = 16;
  bool oneProcess = false;
  bool quick = false;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(const std::vector<double> &v, double p) { return rdz::bench::Percentile(v, p, NAN); }
using rdz::bench::CpuSeconds;
using rdz::bench::StatusField;

double HeapKiB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1024.0;
}

// One process's state at an instant.
struct Sample {
  double cpu = 0;
  long rssKiB = 0;
  long threads = 0;
  double heapKiB = 0;
};

Sample SampleSelf() { return Sample{CpuSeconds(), StatusField("VmRSS:"), StatusField("Threads:"), HeapKiB()}; }

// ---- Devices ------------------------------------------------------------------------------

struct Kind {
  const char *prefix;
  sim::Network network;
  uint32_t logins;
};

// Plain and encrypted logins on each network; sessions take them in turn.
const Kind kKinds[] = {
    {"AAAA", sim::Network::kPpcs, sim::kLoginPlain},
    {"XXXX", sim::Network::kPppp, sim::kLoginPlain},
    {"TTTT", sim::Network::kPpcs, sim::kLoginOldGen},
    {"SSSS", sim::Network::kPppp, sim::kLoginNewGen},
};

std::vector<sim::DeviceConfig> Devices(int n) {
  std::vector<sim::DeviceConfig> out;
  for (int i = 0; i < n; ++i) {
    const Kind &k = kKinds[static_cast<size_t>(i) % std::size(kKinds)];
    sim::DeviceConfig d;
    char uid[40];
    std::snprintf(uid, sizeof uid, "%s-%06d-BCDEF", k.prefix, 600000 + i);
    d.uid = uid;
    d.network = k.network;
    d.logins = k.logins;
    d.streamInfo = sim::StreamInfo{4, 1280, 720, 0};
    d.videoSource = sim::VideoSource::kSynthetic;
    d.syntheticFps = kFps;
    d.syntheticFrameBytes = kFrameBytes;
    d.syntheticGop = kGop;
    d.commands[kEchoCmd] =
        sim::CommandRule{sim::CommandRule::Kind::kReply, std::vector<uint8_t>(kEchoBytes, 7), 0, 0, false};
    out.push_back(d);
  }
  return out;
}

bool WriteAll(int fd, const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  while (n > 0) {
    const ssize_t w = write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void *p, size_t n) {
  auto *b = static_cast<uint8_t *>(p);
  while (n > 0) {
    const ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::vector<uint64_t> VideoSent(const sim::Simulator &sim, const std::vector<sim::DeviceConfig> &devices) {
  std::vector<uint64_t> sent;
  for (const auto &d : devices) {
    uint64_t n = 0;
    for (const auto &s : sim.Streams(d.uid).sessions) n += s.second.videoFrames;
    sent.push_back(n);
  }
  return sent;
}

// The child: P2P server and simulator, answering 'S' (its sample and the video
// frames each device sent) and 'C' (every session closed by its device) until 'Q'
// or the end of the pipe.
[[noreturn]] void DeviceProcess(int in, int out, const std::vector<sim::DeviceConfig> &devices) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int32_t rc = testenv::StartP2pTestServer(testenv::kRelayAddr);
  auto sim = std::make_unique<sim::Simulator>();
  if (rc == 0) rc = sim->Start(devices);
  WriteAll(out, &rc, sizeof rc);
  char cmd = 0;
  while (rc == 0 && ReadAll(in, &cmd, 1) && (cmd == 'S' || cmd == 'C')) {
    if (cmd == 'C') {
      for (const auto &d : devices) sim->CloseSessions(d.uid);
      if (!WriteAll(out, &cmd, 1)) break;
      continue;
    }
    const Sample s = SampleSelf();
    const std::vector<uint64_t> sent = VideoSent(*sim, devices);
    if (!WriteAll(out, &s, sizeof s) || !WriteAll(out, sent.data(), sent.size() * sizeof(uint64_t))) break;
  }
  sim->Stop();
  sim.reset();
  testenv::StopP2pTestServer();
  _exit(0);
}

// The device side, in a child process or in this one.
class DeviceSide {
 public:
  explicit DeviceSide(std::vector<sim::DeviceConfig> devices) : devices_(std::move(devices)) {}

  // Call before any thread exists.
  bool StartChild() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return false;
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      DeviceProcess(down[0], up[1], devices_);
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
    int32_t rc = -1;
    if (!ReadAll(from_, &rc, sizeof rc) || rc != 0) {
      std::fprintf(stderr, "device process failed to start (%d)\n", rc);
      return false;
    }
    return true;
  }
  bool StartHere() {
    sim_ = std::make_unique<sim::Simulator>();
    return sim_->Start(devices_) == 0;
  }
  bool separate() const { return pid_ > 0; }

  // The devices' process sample (zeros when in this process) and the video frames sent.
  Sample Poll(std::vector<uint64_t> *sent) {
    Sample s;
    if (sim_) {
      *sent = VideoSent(*sim_, devices_);
      return s;
    }
    sent->assign(devices_.size(), 0);
    const char cmd = 'S';
    if (!WriteAll(to_, &cmd, 1) || !ReadAll(from_, &s, sizeof s) ||
        !ReadAll(from_, sent->data(), sent->size() * sizeof(uint64_t)))
      std::fprintf(stderr, "device process did not answer\n");
    return s;
  }

  // Every device closes its sessions.
  void CloseAll() {
    if (sim_) {
      for (const auto &d : devices_) sim_->CloseSessions(d.uid);
      return;
    }
    char cmd = 'C';
    if (!WriteAll(to_, &cmd, 1) || !ReadAll(from_, &cmd, 1)) std::fprintf(stderr, "device process did not answer\n");
  }

  void Stop() {
    if (sim_) {
      sim_->Stop();
      sim_.reset();
    }
    if (pid_ > 0) {
      const char cmd = 'Q';
      WriteAll(to_, &cmd, 1);
      close(to_);
      close(from_);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  std::vector<sim::DeviceConfig> devices_;
  std::unique_ptr<sim::Simulator> sim_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// ---- Host ---------------------------------------------------------------------------------

// What the host callback sees of one session's video: frame numbers must follow on.
struct Host {
  std::atomic<uint64_t> frames{0};
  std::atomic<int64_t> next{-1};  // the frame number expected next; -1 before the first
  std::atomic<uint64_t> missing{0}, disorder{0}, corrupt{0};

  static void QVP2P_CDECL OnStream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
    auto *h = static_cast<Host *>(user);
    const auto *p = static_cast<const uint8_t *>(data);
    if (type != QVP2P_DATA_FRAME || length < wire::kAvHeaderSize + 16 || wire::LoadU32(p) != wire::kFlagVideo) return;
    const uint8_t *payload = p + wire::kAvHeaderSize;
    const size_t bytes = length - wire::kAvHeaderSize;
    const uint32_t n = wire::LoadU32(payload + 4);
    // The whole payload is checked on one frame in 25, so that the host's own work stays small.
    if (std::memcmp(payload, "SIMV", 4) != 0 || (n % 25 == 0 && !sim::VerifySyntheticVideo(payload, bytes))) {
      h->corrupt.fetch_add(1);
    }
    const int64_t expect = h->next.load(std::memory_order_relaxed);
    const int64_t got = static_cast<int64_t>(n);
    if (expect < 0 || got > expect) {
      h->missing.fetch_add(static_cast<uint64_t>(got - std::max<int64_t>(expect, 0)));
    } else if (got < expect) {
      h->disorder.fetch_add(1);
    }
    h->next.store(got + 1, std::memory_order_release);
    h->frames.fetch_add(1);
  }
};

bool WaitUntil(const std::function<bool()> &pred, int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs fn(i) for i in [0, n) on `threads` threads; the time each took.
std::vector<double> Pool(int n, int threads, const std::function<bool(int)> &fn, int *failures) {
  std::vector<double> ms(static_cast<size_t>(n), NAN);
  std::atomic<int> nextIndex{0}, failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < std::max(1, threads); ++t) {
    pool.emplace_back([&] {
      for (int i = nextIndex++; i < n; i = nextIndex++) {
        const auto t0 = Clock::now();
        if (!fn(i)) failed++;
        ms[static_cast<size_t>(i)] = Seconds(Clock::now() - t0) * 1e3;
      }
    });
  }
  for (auto &t : pool) t.join();
  *failures = failed.load();
  return ms;
}

std::vector<double> RoundTrips(const std::vector<QVP2P_HANDLE> &handles, int count, int *failures) {
  std::vector<double> ms;
  *failures = 0;
  for (int i = 0; i < count; ++i) {
    uint8_t buf[kEchoBytes] = {};
    const auto t0 = Clock::now();
    const int32_t r = QVP2P_GetConfig(handles[static_cast<size_t>(i) % handles.size()], kEchoCmd, buf, sizeof buf);
    ms.push_back(Seconds(Clock::now() - t0) * 1e3);
    if (r != static_cast<int32_t>(kEchoBytes)) ++*failures;
  }
  return ms;
}

// CPU of a quiet window: this process, and the devices' process when separate.
struct Window {
  double client = 0, devices = NAN;
};

Window MeasureCpu(DeviceSide &devices, double seconds) {
  std::vector<uint64_t> sent;
  const Sample d0 = devices.Poll(&sent);
  const double c0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double c1 = CpuSeconds();
  const Sample d1 = devices.Poll(&sent);
  const double wall = Seconds(Clock::now() - t0);
  Window w;
  w.client = (c1 - c0) / wall;
  if (devices.separate()) w.devices = (d1.cpu - d0.cpu) / wall;
  return w;
}

Options ParseArgs(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--quick") {
      o.sessions = 16;
      o.streaming = 4;
      o.seconds = 1;
      o.roundTrips = 200;
      o.quick = true;
    } else if (a == "--one-process") {
      o.oneProcess = true;
    } else if (a == "--sessions" && value) {
      o.sessions = std::atoi(argv[++i]);
    } else if (a == "--streaming" && value) {
      o.streaming = std::atoi(argv[++i]);
    } else if (a == "--seconds" && value) {
      o.seconds = std::atof(argv[++i]);
    } else if (a == "--round-trips" && value) {
      o.roundTrips = std::atoi(argv[++i]);
    } else if (a == "--login-threads" && value) {
      o.loginThreads = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: bench_scale [--quick] [--sessions N] [--streaming M] [--seconds S] [--round-trips K] "
                   "[--login-threads L] [--one-process]\n");
      std::exit(2);
    }
  }
  o.sessions = std::max(1, o.sessions);
  o.streaming = std::clamp(o.streaming, 0, o.sessions);
  o.seconds = std::max(0.2, o.seconds);
  o.roundTrips = std::max(1, o.roundTrips);
  return o;
}

const char *Verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char **argv) {
  const Options opt = ParseArgs(argc, argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<sim::DeviceConfig> devs = Devices(opt.sessions);
  const size_t n = devs.size(), m = static_cast<size_t>(opt.streaming);

  testenv::BuiltinPortsLock lock;
  if (!lock.held()) {
    std::fprintf(stderr, "cannot take the built-in P2P ports' lock\n");
    return 1;
  }
  DeviceSide devices(devs);
  if (!opt.oneProcess && !devices.StartChild()) return 1;
  if (opt.oneProcess && testenv::StartP2pTestServer(testenv::kRelayAddr) != 0) {
    std::fprintf(stderr, "cannot start the P2P server on the built-in ports\n");
    return 1;
  }
  if (QVP2P_Init(QVP2P_INTERFACE_VERSION, settings::kPpcsHostDefaultText) != 0) {
    std::fprintf(stderr, "QVP2P_Init failed\n");
    return 1;
  }
  if (opt.oneProcess && !devices.StartHere()) {
    std::fprintf(stderr, "simulator start failed\n");
    return 1;
  }
  std::printf("%zu sessions, %zu streaming 720p at %u fps (%u-byte frames, synthetic source, A-law audio), %.1f s "
              "windows, devices %s\n",
              n, m, kFps, kFrameBytes, opt.seconds, devices.separate() ? "in a child process" : "in this process");

  // Logins.
  const Sample base = SampleSelf();
  std::vector<QVP2P_HANDLE> handles(n, nullptr);
  int loginFailures = 0;
  const auto l0 = Clock::now();
  const std::vector<double> loginMs = Pool(
      static_cast<int>(n), opt.loginThreads,
      [&](int i) {
        const auto &d = devs[static_cast<size_t>(i)];
        const int32_t r = QVP2P_Login(&handles[static_cast<size_t>(i)], d.uid.c_str(), d.user.c_str(),
                                      d.password.c_str());
        if (r != 0) std::fprintf(stderr, "login %s failed: %d\n", d.uid.c_str(), r);
        return r == 0;
      },
      &loginFailures);
  const double loginWall = Seconds(Clock::now() - l0);
  std::printf("login: %zu sessions in %.2f s on %d threads, per login p50 %.1f ms p99 %.1f ms, %d failed\n", n,
              loginWall, opt.loginThreads, Percentile(loginMs, 0.5), Percentile(loginMs, 0.99), loginFailures);
  if (loginFailures != 0) {
    std::printf("login failures: the figures below are not measured\n");
    rdz::bench::Report report("scale");
    report.Add("scale: sessions logged in", static_cast<double>(n) - loginFailures, "sessions", rdz::bench::kNone,
               "all " + std::to_string(n), 0);
    report.Print();
    return 1;
  }

  // Idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Sample idle = SampleSelf();
  const Window idleCpu = MeasureCpu(devices, opt.seconds);
  int idleRtFailures = 0;
  const std::vector<double> idleRt = RoundTrips(handles, opt.roundTrips, &idleRtFailures);

  // Streaming.
  std::vector<Host> hosts(m);
  int startFailures = 0;
  for (size_t i = 0; i < m; ++i) {
    QVP2P_SetStreamCallBack(handles[i], &Host::OnStream, &hosts[i]);
    if (QVP2P_StartStream(handles[i], 1, 0) != 0) ++startFailures;
  }
  const bool flowing =
      WaitUntil([&] { return std::all_of(hosts.begin(), hosts.end(), [](const Host &h) { return h.frames > 0; }); },
                10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Sample streaming = SampleSelf();
  std::vector<uint64_t> frames0(m);
  for (size_t i = 0; i < m; ++i) frames0[i] = hosts[i].frames.load();
  const auto s0 = Clock::now();
  const Window streamCpu = MeasureCpu(devices, opt.seconds);
  const double streamWall = Seconds(Clock::now() - s0);
  uint64_t framesInWindow = 0;
  for (size_t i = 0; i < m; ++i) framesInWindow += hosts[i].frames.load() - frames0[i];
  int loadRtFailures = 0;
  const std::vector<double> loadRt = RoundTrips(handles, opt.roundTrips, &loadRtFailures);

  // Lost frames: every frame a device counted as sent must reach the host callback.
  std::vector<uint64_t> sent;
  devices.Poll(&sent);
  WaitUntil(
      [&] {
        for (size_t i = 0; i < m; ++i) {
          if (hosts[i].next.load() < static_cast<int64_t>(sent[i])) return false;
        }
        return true;
      },
      3000);
  uint64_t lost = 0, disorder = 0, corrupt = 0, sentTotal = 0;
  for (size_t i = 0; i < m; ++i) {
    const int64_t reached = std::max<int64_t>(hosts[i].next.load(), 0);
    lost += hosts[i].missing.load() + (static_cast<int64_t>(sent[i]) > reached ? sent[i] - static_cast<uint64_t>(reached) : 0);
    disorder += hosts[i].disorder.load();
    corrupt += hosts[i].corrupt.load();
    sentTotal += sent[i];
  }

  // Figures.
  const double idleRssPer = static_cast<double>(idle.rssKiB - base.rssKiB) / static_cast<double>(n);
  const double streamRssExtra = m ? static_cast<double>(streaming.rssKiB - idle.rssKiB) / static_cast<double>(m) : 0;
  const double idleHeapPer = (idle.heapKiB - base.heapKiB) / static_cast<double>(n);
  const double streamHeapExtra = m ? (streaming.heapKiB - idle.heapKiB) / static_cast<double>(m) : 0;
  const double idleThreadsPer = static_cast<double>(idle.threads - base.threads) / static_cast<double>(n);
  const double streamThreadsExtra =
      m ? static_cast<double>(streaming.threads - idle.threads) / static_cast<double>(m) : 0;
  const double fpsPer = m ? static_cast<double>(framesInWindow) / streamWall / static_cast<double>(m) : 0;
  const bool sep = devices.separate();
  const char *who = sep ? "client" : "client and devices";
  const double idleWhole = sep ? idleCpu.client + idleCpu.devices : idleCpu.client;
  const double streamWhole = sep ? streamCpu.client + streamCpu.devices : streamCpu.client;

  std::printf("CPU, fraction of one core over %.1f s:\n", opt.seconds);
  std::printf("  %zu idle:      client %.4f  devices %.4f  together %.4f   (target together <= 0.10: %s)\n", n,
              idleCpu.client, idleCpu.devices, idleWhole, Verdict(idleWhole <= 0.10));
  std::printf("  %zu streaming: client %.4f  devices %.4f  together %.4f   (target client <= 1.0: %s)\n", m,
              streamCpu.client, streamCpu.devices, streamWhole, Verdict(streamCpu.client <= 1.0));
  std::printf("  %.2f fps per streaming session at the host (device %u)\n", fpsPer, kFps);
  std::printf("%s resident memory: %ld KiB before login, %ld idle, %ld streaming\n", who, base.rssKiB, idle.rssKiB,
              streaming.rssKiB);
  std::printf("  per idle session %.1f KiB (heap %.1f KiB); a streaming session %.1f KiB more (heap %.1f KiB), "
              "%.1f KiB in all (target <= 1024: %s)\n",
              idleRssPer, idleHeapPer, streamRssExtra, streamHeapExtra, idleRssPer + streamRssExtra,
              Verdict(idleRssPer + streamRssExtra <= 1024));
  std::printf("%s threads: %ld before login, %ld idle, %ld streaming: %.2f per idle session, %.2f more streaming\n",
              who, base.threads, idle.threads, streaming.threads, idleThreadsPer, streamThreadsExtra);
  std::printf("QVP2P_GetConfig round trip over all sessions, %d trips: idle p50 %.3f ms p99 %.3f ms; "
              "streaming p50 %.3f ms p99 %.3f ms (x%.2f, x%.2f); %d + %d failed\n",
              opt.roundTrips, Percentile(idleRt, 0.5), Percentile(idleRt, 0.99), Percentile(loadRt, 0.5),
              Percentile(loadRt, 0.99), Percentile(loadRt, 0.5) / Percentile(idleRt, 0.5),
              Percentile(loadRt, 0.99) / Percentile(idleRt, 0.99), idleRtFailures, loadRtFailures);
  std::printf("video frames: %llu sent, %llu lost, %llu out of order, %llu corrupt (target 0 lost: %s)%s%s\n",
              static_cast<unsigned long long>(sentTotal), static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(disorder), static_cast<unsigned long long>(corrupt),
              Verdict(lost == 0 && corrupt == 0 && disorder == 0), startFailures ? "; stream starts failed" : "",
              flowing ? "" : "; some streams never delivered");

  // Teardown: every stream stopped at once (a stop returns once the receive thread's
  // read in progress ends), then the sessions closed from a pool. The quick run has
  // the devices close their sessions first, so that no stop waits for that read.
  if (opt.quick) devices.CloseAll();
  int stopFailures = 0;
  const auto t0 = Clock::now();
  const std::vector<double> stopMs = Pool(
      static_cast<int>(m), static_cast<int>(m),
      [&](int i) { return QVP2P_StopStream(handles[static_cast<size_t>(i)]) == 0; }, &stopFailures);
  int logoutFailures = 0;
  Pool(
      static_cast<int>(n), opt.loginThreads, [&](int i) { return QVP2P_Logout(handles[static_cast<size_t>(i)]) == 0; },
      &logoutFailures);
  const auto t1 = Clock::now();
  QVP2P_DeInit();
  const auto t2 = Clock::now();
  devices.Stop();
  if (opt.oneProcess) testenv::StopP2pTestServer();
  std::printf("teardown: QVP2P_StopStream p50 %.0f ms, longest %.0f ms%s; streams stopped and sessions closed "
              "in %.2f s (%d + %d failed), QVP2P_DeInit %.2f s, devices %.2f s\n",
              Percentile(stopMs, 0.5), Percentile(stopMs, 1.0), opt.quick ? " (sessions closed by the devices)" : "",
              Seconds(t1 - t0), stopFailures, logoutFailures, Seconds(t2 - t1), Seconds(Clock::now() - t2));

  using rdz::bench::kNone;
  rdz::bench::Report report("scale");
  const std::string ns = std::to_string(n), ms = std::to_string(m);
  report.Add("scale: log in " + ns + " sessions", loginWall, "s");
  report.Add("scale: login p99 (" + std::to_string(opt.loginThreads) + " at once)", Percentile(loginMs, 0.99), "ms",
             Percentile(loginMs, 0.5));
  report.AddAtMost("scale: CPU " + ns + " idle, client + devices", idleWhole, "core", 0.10, "<= 0.10");
  if (sep) report.Add("scale: CPU " + ns + " idle, client", idleCpu.client, "core");
  report.AddAtMost("scale: CPU " + ms + " streaming, " + (sep ? "client" : "client + devices"), streamCpu.client,
                   "core", 1.0, "<= 1.0");
  if (sep) report.Add("scale: CPU " + ms + " streaming, client + devices", streamWhole, "core");
  report.Add("scale: fps per streaming session", fpsPer, "fps", kFps);
  report.Add("scale: video frames lost", static_cast<double>(lost + disorder + corrupt), "frames", kNone, "0",
             lost + disorder + corrupt == 0 && startFailures == 0 && flowing ? 1 : 0);
  report.AddAtMost(std::string("scale: RSS per streaming session, ") + who, idleRssPer + streamRssExtra, "KiB",
                   1024, "<= 1024");
  report.Add(std::string("scale: RSS per idle session, ") + who, idleRssPer, "KiB");
  report.Add(std::string("scale: threads per idle session, ") + who, idleThreadsPer, "threads");
  report.Add(std::string("scale: threads per streaming session, ") + who, idleThreadsPer + streamThreadsExtra,
             "threads");
  report.Add("scale: GetConfig p50 while streaming (base: idle)", Percentile(loadRt, 0.5), "ms",
             Percentile(idleRt, 0.5));
  report.Add("scale: GetConfig p99 while streaming (base: idle)", Percentile(loadRt, 0.99), "ms",
             Percentile(idleRt, 0.99));
  if (!opt.quick && m > 0) report.Add("scale: QVP2P_StopStream, longest of " + ms + " at once", Percentile(stopMs, 1.0), "ms");
  report.Print();
  return lost == 0 && idleRtFailures == 0 && loadRtFailures == 0 ? 0 : 1;
}
