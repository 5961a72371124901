// Throughput and latency of our P2P sessions against raw loopback TCP, measured
// in the same run (same socket options: no Nagle delay, the same buffer sizes).
//
//   p2p_bench [seconds-per-case [trials | p2p-only | raw-only | mux-only [streams [piece-KiB]]]]
//
// seconds-per-case (default 1) is the length of one measurement; each case is
// measured `trials` times (default 5), raw TCP and ours interleaved (the order
// alternating from trial to trial) so that both see the same machine load. The
// figures are the medians of each side and the median of the per-trial ratios.
// "p2p-only", "raw-only" and "mux-only" measure just one side's stream once
// (default one channel of 64 KiB writes), for profiling.
//
// Cases: one channel with 64 KiB writes; 16 KiB frames read whole; six channels
// at once (against one raw connection, the same transport; beside it six raw
// connections, and six streams through a minimal mux on one raw connection, see
// raw_mux.h); a 100-byte round trip.
// Beside each figure, the CPU time of the whole process (user + system, from
// getrusage) per KiB moved, or per round trip.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PPCS_API.h"
#include "bench_report.h"
#include "core/tunables.h"
#include "loopback_pair.h"
#include "raw_mux.h"
#include "server/p2p_server.h"

namespace {

using namespace rdz;
using Clock = std::chrono::steady_clock;

double g_seconds = 1.0;

// A figure and the process's CPU time spent on it (per KiB, or per round trip).
struct Result {
  double value = 0;
  double cpu = 0;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}
int g_trials = 5;
constexpr int kMaxTrials = 99;

// Streams of `piece`-byte writes on `streams` parallel paths for `seconds`; the
// receivers read `piece`-byte units whole. MB/s over all streams, CPU ns per KiB.
using Sender = std::function<bool(int stream, const char *p, size_t n)>;
using Receiver = std::function<bool(int stream, char *p, size_t n)>;

Result Stream(int streams, size_t piece, const Sender &send, const Receiver &recv, double seconds) {
  std::atomic<bool> stop{false};
  const double cpu0 = CpuSeconds();
  std::vector<uint64_t> received(streams, 0);
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      std::vector<char> buf(piece, static_cast<char>(s));
      while (!stop.load(std::memory_order_relaxed))
        if (!send(s, buf.data(), piece)) return;
      // A last unit tells the receiver to stop.
      buf[0] = 'E';
      send(s, buf.data(), piece);
    });
    threads.emplace_back([&, s] {
      std::vector<char> buf(piece);
      for (;;) {
        if (!recv(s, buf.data(), piece)) return;
        if (buf[0] == 'E') return;
        received[s] += piece;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto &t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  uint64_t total = 0;
  for (uint64_t r : received) total += r;
  if (total == 0) return {};
  return {static_cast<double>(total) / secs / 1e6, cpu * 1e9 / (static_cast<double>(total) / 1024)};
}

// Mean microseconds of a 100-byte round trip, and CPU microseconds per round trip.
Result RoundTrip(const std::function<bool(const char *, char *)> &once, double seconds) {
  char out[100] = {1};
  char in[100];
  for (int i = 0; i < 200; ++i) once(out, in);
  uint64_t n = 0;
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    if (!once(out, in)) return {};
    ++n;
  }
  const double cpu = CpuSeconds() - cpu0;
  return {std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(n),
          cpu * 1e6 / static_cast<double>(n)};
}

int32_t Read(int32_t s, uint8_t ch, char *p, size_t n) {
  int32_t len = static_cast<int32_t>(n);
  return PPCS_Read(s, ch, p, &len, 10000);
}

bool Write(int32_t s, uint8_t ch, const char *p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const int32_t w = PPCS_Write(s, ch, p + done, static_cast<int32_t>(n - done));
    if (w == P2P_ERROR_TIME_OUT) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (w < 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One case measured g_trials times, raw and ours in alternating order. For a
// throughput the ratio is ours / raw, for a latency ours / raw as well (lower is
// better there). The `extras` (optional) run after each pair, in order, for
// reference figures: extra[k] and extraCpu[k] hold the k-th one's.
struct Trials {
  std::vector<double> raw, ours, ratio;
  std::vector<double> rawCpu, oursCpu, cpuRatio;
  std::vector<std::vector<double>> extra, extraCpu;
};

Trials Interleave(const std::function<Result()> &raw, const std::function<Result()> &ours,
                  const std::vector<std::function<Result()>> &extras = {}) {
  Trials t;
  t.extra.resize(extras.size());
  t.extraCpu.resize(extras.size());
  for (int i = 0; i < g_trials; ++i) {
    Result r;
    Result o;
    if (i % 2 == 0) {
      r = raw();
      o = ours();
    } else {
      o = ours();
      r = raw();
    }
    t.raw.push_back(r.value);
    t.ours.push_back(o.value);
    t.ratio.push_back(r.value > 0 ? o.value / r.value : 0);
    t.rawCpu.push_back(r.cpu);
    t.oursCpu.push_back(o.cpu);
    t.cpuRatio.push_back(r.cpu > 0 ? o.cpu / r.cpu : 0);
    for (size_t k = 0; k < extras.size(); ++k) {
      const Result e = extras[k]();
      t.extra[k].push_back(e.value);
      t.extraCpu[k].push_back(e.cpu);
    }
  }
  return t;
}

// The median of the per-trial ratios of `of` to `to` (0 where `to` is 0).
double MedianRatio(const std::vector<double> &of, const std::vector<double> &to) {
  std::vector<double> r;
  for (size_t i = 0; i < of.size() && i < to.size(); ++i) r.push_back(to[i] > 0 ? of[i] / to[i] : 0);
  return Median(r);
}

// The mux reference counts only if it is sound: each stream's bytes intact and in
// order, with writes and reads of unrelated sizes (reads that span frames and end
// inside them), and one slow reader whose ring fills up. Whether the close frame
// leaves the connection in step shows in the measurements that follow on it.
bool MuxIntact(const testing::LoopbackPair &pair) {
  constexpr int kStreams = 6;
  constexpr size_t kBytes = 3 << 20;
  constexpr size_t kMaxPiece = 200 << 10;
  const auto pattern = [](int s, size_t i) {
    return static_cast<char>(((static_cast<uint32_t>(i) * 2654435761u) >> 13) + static_cast<uint32_t>(s) * 37);
  };
  bench::RawMux mux(pair.a.get(), pair.b.get(), kStreams);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int s = 0; s < kStreams; ++s) {
    threads.emplace_back([&, s] {
      std::mt19937 rng(static_cast<unsigned>(s));
      std::vector<char> buf(kMaxPiece);
      for (size_t at = 0; at < kBytes && !bad;) {
        const size_t n = std::min<size_t>(rng() % kMaxPiece + 1, kBytes - at);
        for (size_t i = 0; i < n; ++i) buf[i] = pattern(s, at + i);
        if (!mux.Send(s, buf.data(), n)) bad = true;
        at += n;
      }
    });
    threads.emplace_back([&, s] {
      std::mt19937 rng(static_cast<unsigned>(100 + s));
      std::vector<char> buf(kMaxPiece);
      for (size_t at = 0; at < kBytes && !bad;) {
        const size_t n = std::min<size_t>(rng() % (kMaxPiece * 3 / 4) + 1, kBytes - at);
        if (!mux.Recv(s, buf.data(), n)) {
          bad = true;
          break;
        }
        for (size_t i = 0; i < n; ++i)
          if (buf[i] != pattern(s, at + i)) bad = true;
        at += n;
        if (s == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  for (auto &t : threads) t.join();
  return !bad;
}

rdz::bench::Report g_report("p2p");

// Targets, judged on the median of the paired trials' ratios: a stream moves at
// least 0.9 of raw TCP at most 1.3 times its CPU per byte; a round trip takes at
// most twice raw TCP's (its CPU has no target).
enum class Kind { kStream, kRoundTrip };
using Bound = rdz::bench::Report::Bound;

void Report(const char *what, const Trials &t, const char *unit, const char *cpuUnit, Kind kind) {
  const std::string name = std::string("p2p: ") + what;
  if (kind == Kind::kStream) {
    g_report.AddRatio(name, Median(t.ours), unit, Median(t.raw), Bound::kAtLeast, 0.9, Median(t.ratio));
    g_report.AddRatio(name + ", CPU", Median(t.oursCpu), cpuUnit, Median(t.rawCpu), Bound::kAtMost, 1.3,
                      Median(t.cpuRatio));
  } else {
    g_report.AddRatio(name, Median(t.ours), unit, Median(t.raw), Bound::kAtMost, 2.0, Median(t.ratio));
    g_report.Add(name + ", CPU", Median(t.oursCpu), cpuUnit, Median(t.rawCpu));
  }
  const auto [lo, hi] = std::minmax_element(t.ratio.begin(), t.ratio.end());
  std::printf("%-34s raw TCP %9.1f %-5s P2P %9.1f %-5s ratio %.2f  (trials %.2f-%.2f)\n", what, Median(t.raw), unit,
              Median(t.ours), unit, Median(t.ratio), *lo, *hi);
  const auto [clo, chi] = std::minmax_element(t.cpuRatio.begin(), t.cpuRatio.end());
  std::printf("%-34s raw TCP %9.1f %-5s P2P %9.1f %-5s ratio %.2f  (trials %.2f-%.2f)\n", "  CPU (user + system)",
              Median(t.rawCpu), cpuUnit, Median(t.oursCpu), cpuUnit, Median(t.cpuRatio), *clo, *chi);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  const bool p2pOnly = argc > 2 && std::strcmp(argv[2], "p2p-only") == 0;
  const bool rawOnly = argc > 2 && std::strcmp(argv[2], "raw-only") == 0;
  const bool muxOnly = argc > 2 && std::strcmp(argv[2], "mux-only") == 0;
  if (argc > 2 && !p2pOnly && !rawOnly && !muxOnly) g_trials = std::atoi(argv[2]);
  if (!(g_seconds > 0) || g_trials < 1 || g_trials > kMaxTrials) {
    std::fprintf(stderr, "usage: p2p_bench [seconds-per-case [trials (1-%d) | p2p-only | raw-only | mux-only]]\n",
                 kMaxTrials);
    return 2;
  }
  p2p::P2pServer server;
  p2p::ServerOptions options;
  options.listen = {net::Endpoint{0x7F000001, 0}};
  std::string error;
  if (!server.start(options, &error)) {
    std::fprintf(stderr, "p2p_bench: %s\n", error.c_str());
    return 1;
  }
  if (PPCS_Initialize(server.serverText().c_str()) != 0) return 1;
  const char *uid = "BNCH-000001-ABCDE";
  PPCS_Listen(uid, 0, 0, nullptr);
  std::thread listener;
  int32_t device = -1;
  listener = std::thread([&] { device = PPCS_Listen(uid, 5000, 0, nullptr); });
  const int32_t client = PPCS_Connect(uid, 1, 0);
  listener.join();
  if (client < 0 || device < 0) {
    std::fprintf(stderr, "p2p_bench: no session (%d, %d)\n", client, device);
    return 1;
  }

  std::vector<testing::LoopbackPair> raws;
  for (int i = 0; i < 6; ++i) raws.push_back(testing::MakeLoopbackPair(p2p::kSocketBufferBytes));
  const Sender rawSend = [&](int s, const char *p, size_t n) { return testing::SendAll(raws[s].a.get(), p, n); };
  const Receiver rawRecv = [&](int s, char *p, size_t n) { return testing::RecvAll(raws[s].b.get(), p, n); };
  const Sender p2pSend = [&](int s, const char *p, size_t n) { return Write(client, static_cast<uint8_t>(s), p, n); };
  const Receiver p2pRecv = [&](int s, char *p, size_t n) { return Read(device, static_cast<uint8_t>(s), p, n) == 0; };
  // All streams on one more raw connection, through a fresh mux for each measurement.
  const testing::LoopbackPair muxPair = testing::MakeLoopbackPair(p2p::kSocketBufferBytes);
  const auto muxStream = [&](int streams, size_t piece) {
    bench::RawMux mux(muxPair.a.get(), muxPair.b.get(), streams);
    return Stream(
        streams, piece, [&](int s, const char *p, size_t n) { return mux.Send(s, p, n); },
        [&](int s, char *p, size_t n) { return mux.Recv(s, p, n); }, g_seconds);
  };
  if (!MuxIntact(muxPair)) {
    std::fprintf(stderr, "p2p_bench: the mux over raw TCP lost or reordered bytes\n");
    return 1;
  }

  if (p2pOnly || rawOnly || muxOnly) {
    const int streams = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 6) : 1;
    const size_t piece = (argc > 4 ? std::clamp<size_t>(std::strtoul(argv[4], nullptr, 10), 1, 4096) : 64) << 10;
    const Result r = p2pOnly   ? Stream(streams, piece, p2pSend, p2pRecv, g_seconds)
                     : rawOnly ? Stream(streams, piece, rawSend, rawRecv, g_seconds)
                               : muxStream(streams, piece);
    std::printf("%s %d x %zu KiB writes %.1f MB/s, CPU %.1f ns/KiB\n",
                p2pOnly ? "P2P" : rawOnly ? "raw TCP" : "raw TCP mux", streams, piece >> 10, r.value, r.cpu);
    PPCS_DeInitialize();
    server.stop();
    return 0;
  }
  std::printf("P2P session against raw loopback TCP: %d trials of %.2f s per case, medians\n", g_trials, g_seconds);
  // A short warm-up of both, so that the first trial does not pay for page faults.
  Stream(1, 64 << 10, rawSend, rawRecv, 0.2);
  Stream(1, 64 << 10, p2pSend, p2pRecv, 0.2);

  const auto stream = [&](int streams, size_t piece, const Sender &send, const Receiver &recv) {
    return [&, streams, piece] { return Stream(streams, piece, send, recv, g_seconds); };
  };
  Report("1 channel, 64 KiB writes", Interleave(stream(1, 64 << 10, rawSend, rawRecv), stream(1, 64 << 10, p2pSend, p2pRecv)),
         "MB/s", "ns/KiB", Kind::kStream);
  Report("1 channel, 16 KiB frames", Interleave(stream(1, 16 << 10, rawSend, rawRecv), stream(1, 16 << 10, p2pSend, p2pRecv)),
         "MB/s", "ns/KiB", Kind::kStream);
  // Six channels share one connection: the baseline is one raw connection (one
  // writer, one reader). For reference, six raw connections (six times the
  // transport), and the six streams through a minimal mux on one raw connection:
  // what six writers and six readers on one socket cost without our protocol.
  const Trials six = Interleave(stream(1, 64 << 10, rawSend, rawRecv), stream(6, 64 << 10, p2pSend, p2pRecv),
                                {stream(6, 64 << 10, rawSend, rawRecv), [&] { return muxStream(6, 64 << 10); }});
  const char *sixName = "6 channels at once, 64 KiB writes";
  Report(sixName, six, "MB/s", "ns/KiB", Kind::kStream);
  std::printf("%-34s raw TCP %9.1f MB/s over six connections\n", "", Median(six.extra[0]));
  std::printf("%-34s mux     %9.1f MB/s  ratio %.2f; CPU %.1f ns/KiB, ratio %.2f (one connection, minimal mux)\n", "",
              Median(six.extra[1]), MedianRatio(six.extra[1], six.raw), Median(six.extraCpu[1]),
              MedianRatio(six.extraCpu[1], six.rawCpu));
  std::printf("%-34s P2P against the mux: throughput ratio %.2f, CPU ratio %.2f\n", "",
              MedianRatio(six.ours, six.extra[1]), MedianRatio(six.oursCpu, six.extraCpu[1]));
  std::fflush(stdout);
  g_report.Add(std::string("p2p: ") + sixName + ", minimal mux over raw TCP", Median(six.extra[1]), "MB/s",
               Median(six.raw));
  g_report.Add(std::string("p2p: ") + sixName + ", minimal mux over raw TCP, CPU", Median(six.extraCpu[1]), "ns/KiB",
               Median(six.rawCpu));
  // Ours against that floor: the cost of our protocol beyond the traffic pattern's.
  g_report.Add(std::string("p2p: ") + sixName + ", against the minimal mux", Median(six.ours), "MB/s",
               Median(six.extra[1]));
  g_report.Add(std::string("p2p: ") + sixName + ", against the minimal mux, CPU", Median(six.oursCpu), "ns/KiB",
               Median(six.extraCpu[1]));

  // A standing echo thread for each, so that no thread start is timed.
  std::atomic<bool> stop{false};
  std::thread rawEcho([&] {
    char b[100];
    while (!stop.load() && testing::RecvAll(raws[1].b.get(), b, 100)) testing::SendAll(raws[1].b.get(), b, 100);
  });
  std::thread p2pEcho([&] {
    char b[100];
    while (!stop.load()) {
      int32_t len = 100;
      if (PPCS_Read(device, 7, b, &len, 200) == 0) Write(device, 7, b, 100);
    }
  });
  const Trials rtt = Interleave(
      [&] {
        return RoundTrip(
            [&](const char *out, char *in) {
              return testing::SendAll(raws[1].a.get(), out, 100) && testing::RecvAll(raws[1].a.get(), in, 100);
            },
            g_seconds);
      },
      [&] {
        return RoundTrip(
            [&](const char *out, char *in) { return Write(client, 7, out, 100) && Read(client, 7, in, 100) == 0; },
            g_seconds);
      });
  stop.store(true);
  char last[100] = {};
  testing::SendAll(raws[1].a.get(), last, 100);
  rawEcho.join();
  p2pEcho.join();
  Report("100-byte round trip", rtt, "us", "us", Kind::kRoundTrip);
  PPCS_DeInitialize();
  server.stop();
  g_report.Print();
  return 0;
}
