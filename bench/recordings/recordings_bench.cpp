// Recording figures against the in-process camera simulator over the real P2P
// libraries and server on loopback:
//   - download throughput (MB/s) of one recording with the device unpaced, on PPCS
//     and PPPP, as a ratio to raw loopback TCP moving the same bytes in the same run,
//     and the process CPU it costs (both ends of the link run in this process);
//   - search time of QVP2P_PBSearch and QVP2P_PBSearchEx for answers of 1, 100 and
//     400 packets (one record per packet).
//
//   build/bench/recordings/bench_recordings [--megabytes N] [--trials N]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "bench_report.h"
#include "camera_sim.h"
#include "login_loop.h"
#include "loopback_pair.h"
#include "p2p_test_server.h"
#include "proto/device_wire.h"
#include "rdz/settings.h"
#include "sdcard/sdcard.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
namespace sim = rdz::sim;
namespace wire = rdz::wire;

constexpr uint32_t kFrameBytes = 60000;
constexpr uint32_t kPieceBytes = 32768;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// User plus system time of the whole process, all threads together, so only the difference of two
// calls means anything.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Works on its own copy, so the caller's order stays. An even count gives the upper middle value:
// 1, 2, 3, 4 yields 3. No values yield 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One recording of about `megabytes` MB: video frames of kFrameBytes, 25 per second.
std::string MakeBigRecording(const std::string &folder, uint32_t megabytes) {
  std::filesystem::create_directories(folder);
  std::string path = folder + "/20240101-100000.av";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The division rounds down and the extra frame makes up for it, so the file is always larger
  // than asked for. The product needs 64 bits: 5000 MB is already past the range of uint32_t.
  const uint64_t frames = static_cast<uint64_t>(megabytes) * 1000000 / (kFrameBytes + wire::kAvHeaderSize) + 1;
  // A fixed seed gives the same file content for the same size on each run.
  std::mt19937 rng(7);
  Bytes body(kFrameBytes);
  for (uint64_t i = 0; i < frames; ++i) {
    for (auto &b : body)
      b = static_cast<uint8_t>(rng());
    uint8_t head[wire::kAvHeaderSize];
    // Frames are 40 ms apart, so frame 25 is stamped 1000. The last argument is 1 for frames 0,
    // 25, 50 and so on, once per second of video.
    wire::StoreAvHeader(head, wire::kFlagVideo, kFrameBytes, static_cast<uint32_t>(i * 40), i % 25 == 0 ? 1 : 0);
    out.write(reinterpret_cast<const char *>(head), sizeof head);
    out.write(reinterpret_cast<const char *>(body.data()), static_cast<std::streamsize>(body.size()));
  }
  return path;
}

// The download callback: counts bytes and signals the end call.
struct DownloadSink {
  // Guards `bytes` and `ended`, which the callback writes while the benchmark thread waits.
  std::mutex mu;
  std::condition_variable cv;
  uint64_t bytes = 0;
  bool ended = false;

  static void QVP2P_CDECL OnData(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
    auto *self = static_cast<DownloadSink *>(user);
    std::lock_guard<std::mutex> lock(self->mu);
    // Data of other types is left out, so `bytes` can be compared with the size of the recording.
    if (type != 0) return;
    if (data == nullptr) {
      self->ended = true;
      // Notified under the lock, so Wait cannot return, and its caller cannot drop the sink,
      // before this call is done with `cv`.
      self->cv.notify_all();
    } else {
      self->bytes += length;
    }
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate also covers an end that came before the wait began. False means that no end
    // call arrived within 120 seconds.
    return cv.wait_for(lock, std::chrono::seconds(120), [&] { return ended; });
  }
};

// Both fields stay 0 for a failed run.
struct Rate {
  // Millions of bytes per second, not MiB.
  double mbps = 0;
  double cpuPerMb = 0;  // process CPU ms per MB
};

// Raw loopback TCP: the same bytes in pieces of one P2P write, sender on a thread.
Rate TcpBaseline(uint64_t total) {
  rdz::testing::LoopbackPair pair = rdz::testing::MakeLoopbackPair(0);
  Bytes piece(kPieceBytes, 0x5A);
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  // Sending needs its own thread: on one thread a large transfer would fill the socket buffers and
  // block before the first read.
  std::thread sender([&] {
    for (uint64_t sent = 0; sent < total; sent += piece.size())
      rdz::testing::SendAll(pair.a.get(), piece.data(), piece.size());
  });
  Bytes in(kPieceBytes);
  // Rounds up to whole pieces just as the sender does, so both loops move the same amount: a total
  // of 100000 takes 4 pieces on each side.
  for (uint64_t got = 0; got < total; got += in.size())
    rdz::testing::RecvAll(pair.b.get(), in.data(), in.size());
  sender.join();
  const double s = Seconds(Clock::now() - t0);
  const double mb = static_cast<double>(total) / 1e6;
  return Rate{mb / s, (CpuSeconds() - cpu0) * 1000 / mb};
}

// One whole download of the recording; 0 MB/s when it failed.
Rate Download(QVP2P_HANDLE h, const sim::Recording &r) {
  DownloadSink sink;
  QVP2P_SetDownloadCallback(h, DownloadSink::OnData, &sink);
  const Bytes request = sim::BuildDownloadRequest({r.id, r.start});
  // The clocks start before the request, so the figures include the time until the first data
  // arrives.
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  // The order matters: waiting makes sense only after a successful start, and `bytes` is read
  // without the lock only once the end call was seen. A download that ended with a different byte
  // count is a failure too.
  if (QVP2P_StartDownload(h, 0, request.data(), static_cast<uint32_t>(request.size())) != 0 || !sink.Wait() ||
      sink.bytes != r.size) {
    QVP2P_StopDownload(h);
    return {};
  }
  // Taken before the stop call, so the teardown does not count.
  const double s = Seconds(Clock::now() - t0);
  const double cpu = CpuSeconds() - cpu0;
  QVP2P_StopDownload(h);
  QVP2P_SetDownloadCallback(h, nullptr, nullptr);
  const double mb = static_cast<double>(r.size) / 1e6;
  return Rate{mb / s, cpu * 1000 / mb};
}

int32_t LoginTo(const sim::DeviceConfig &d, QVP2P_HANDLE *h) {
  return QVP2P_Login(h, d.uid.c_str(), d.user.c_str(), d.password.c_str());
}

// Filled by both benchmarks and printed once at the end of main.
rdz::bench::Report g_report("recordings");

void BenchDownloads(const std::string &folder, uint32_t trials) {
  sim::SdCardOptions o;
  o.folder = folder;
  sim::SdCard card;
  std::string error;
  // This card is opened only to learn the recording's id, start and size; the simulated device
  // below serves the same folder.
  if (card.Open(o, &error) != 0 || card.Recordings().empty()) {
    std::fprintf(stderr, "bench_recordings: %s\n", error.c_str());
    return;
  }
  const sim::Recording &r = card.Recordings()[0];
  std::printf("download of %.1f MB, unpaced device, %u trials (median)\n", static_cast<double>(r.size) / 1e6, trials);
  std::printf("  %-22s %10s %10s %14s\n", "path", "MB/s", "x TCP", "CPU ms per MB");
  struct Net {
    const char *name;
    sim::Network network;
    const char *uid;
  };
  for (const Net &n :
       {Net{"PPCS", sim::Network::kPpcs, "AAAA-720001-BCDEF"}, Net{"PPPP", sim::Network::kPppp, "XXXX-720002-BCDEF"}}) {
    sim::DeviceConfig d;
    d.uid = n.uid;
    d.network = n.network;
    d.logins = sim::kLoginPlain;
    d.recordingsFolder = folder;
    sim::Simulator s;
    QVP2P_HANDLE h = nullptr;
    if (s.Start({d}) != 0 || LoginTo(d, &h) != 0) {
      std::fprintf(stderr, "bench_recordings: %s login failed\n", n.name);
      continue;
    }
    std::vector<double> p2p, p2pCpu, tcp, tcpCpu;
    for (uint32_t t = 0; t < trials; ++t) {
      // Each download is followed at once by its TCP run, so a change in machine load affects both
      // sides of the ratio alike. A failed download enters the median as 0: results of 0, 50 and
      // 60 give 50, while two failures out of three give 0.
      const Rate a = Download(h, r);
      const Rate b = TcpBaseline(r.size);
      p2p.push_back(a.mbps);
      p2pCpu.push_back(a.cpuPerMb);
      tcp.push_back(b.mbps);
      tcpCpu.push_back(b.cpuPerMb);
    }
    const double ratio = Median(tcp) > 0 ? Median(p2p) / Median(tcp) : 0;
    std::printf("  %-22s %10.1f %10.3f %14.2f\n", (std::string(n.name) + " download").c_str(), Median(p2p), ratio,
                Median(p2pCpu));
    g_report.Add(std::string("recordings: ") + n.name + " download", Median(p2p), "MB/s", Median(tcp));
    g_report.Add(std::string("recordings: ") + n.name + " download CPU", Median(p2pCpu), "ms/MB", Median(tcpCpu));
    std::printf("  %-22s %10.1f %10s %14.2f\n", "loopback TCP", Median(tcp), "1", Median(tcpCpu));
    // Logs out while the device still runs, then stops it.
    QVP2P_Logout(h);
    s.Stop();
  }
}

void BenchSearches(const std::string &folder, uint32_t trials) {
  constexpr uint32_t kExtra = 400;
  sim::DeviceConfig d;
  d.uid = "XXXX-720003-BCDEF";
  d.network = sim::Network::kPppp;
  d.logins = sim::kLoginPlain;
  d.recordingsFolder = folder;
  d.extraRecords = kExtra;
  // Room for exactly one record, which makes the number of matching records equal to the number of
  // packets.
  d.sdcard.search.packetBytes = sim::kSearchPacketHeaderSize + sim::kSearchRecordSize;
  sim::SdCardOptions o;
  o.folder = folder;
  // Must match the device's folder and extra records, since this card supplies the expected
  // answers below.
  o.extraRecords = kExtra;
  sim::SdCard card;
  std::string error;
  sim::Simulator s;
  QVP2P_HANDLE h = nullptr;
  if (card.Open(o, &error) != 0 || s.Start({d}) != 0 || LoginTo(d, &h) != 0) {
    std::fprintf(stderr, "bench_recordings: search device failed %s\n", error.c_str());
    return;
  }
  // The listed-only entries follow the recording, one per packet.
  std::vector<sim::Recording> extras;
  for (const auto &r : card.Recordings()) {
    if (r.kind == sim::kRecordingKindListed) extras.push_back(r);
  }
  std::printf("search, one record per packet, %u trials (median ms)\n", trials);
  std::printf("  %-10s %14s %14s\n", "packets", "PBSearch", "PBSearchEx");
  // Large enough for all the extra records and the one real recording.
  Bytes result((kExtra + 1) * sim::kSearchRecordSize);
  for (uint32_t packets : {1u, 100u, 400u}) {
    const sim::DateTime from = extras.front().start;
    // Both ends of the range are start times of entries: 100 packets reach from extras[0] to
    // extras[99], and 1 packet has equal ends. The largest packet count must not exceed kExtra.
    const sim::DateTime to = extras[packets - 1].start;
    const Bytes request = sim::BuildSearchRequest({from, to});
    double ms[2];
    for (int ex = 0; ex < 2; ++ex) {
      std::vector<double> times;
      for (uint32_t t = 0; t < trials; ++t) {
        const auto t0 = Clock::now();
        const int32_t n =
            (ex ? QVP2P_PBSearchEx : QVP2P_PBSearch)(h, request.data(), static_cast<uint32_t>(request.size()),
                                                     result.data(), static_cast<uint32_t>(result.size()));
        // The time is taken before the check, so the card's own search is not measured.
        times.push_back(Seconds(Clock::now() - t0) * 1000);
        // A successful call returns the answer's length in bytes. A mismatch is only printed; its
        // time still counts in the median.
        if (n != static_cast<int32_t>(card.Search(from, to).size() * sim::kSearchRecordSize)) {
          std::fprintf(stderr, "bench_recordings: search returned %d\n", n);
        }
      }
      ms[ex] = Median(times);
    }
    std::printf("  %-10u %14.1f %14.1f\n", packets, ms[0], ms[1]);
    g_report.Add("recordings: PBSearch " + std::to_string(packets) + " packets", ms[0], "ms");
    g_report.Add("recordings: PBSearchEx " + std::to_string(packets) + " packets", ms[1], "ms");
  }
  QVP2P_Logout(h);
  s.Stop();
}

}  // namespace

int main(int argc, char **argv) {
  uint32_t megabytes = 64;
  uint32_t trials = 3;
  // Options come in pairs of name and value. A last argument without a value is ignored, and so
  // are unknown names together with their values.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--trials") == 0) trials = static_cast<uint32_t>(std::atoi(argv[i + 1]));
  }
  // Text that is not a number parses as 0 and ends up as 1 here.
  megabytes = std::max<uint32_t>(megabytes, 1);
  trials = std::max<uint32_t>(trials, 1);

  // Stays in scope until main returns, so it outlasts the test server.
  rdz::testenv::BuiltinPortsLock lock;
  // The server is started only when the lock is held.
  if (!lock.held() || rdz::testenv::StartP2pTestServer(rdz::testenv::kRelayAddr) != 0) {
    std::fprintf(stderr, "bench_recordings: no P2P server\n");
    return 1;
  }
  if (QVP2P_Init(QVP2P_INTERFACE_VERSION, rdz::settings::kPpcsHostDefaultText) != 0) return 1;
  // The random suffix keeps runs at the same time from sharing a folder, which matters because
  // each run deletes its own at the end.
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("rdz_bench_recordings_" + std::to_string(std::random_device{}())))
          .string();
  MakeBigRecording(folder, megabytes);
  BenchDownloads(folder, trials);
  // Reuses the recording written for the downloads.
  BenchSearches(folder, trials);
  // With an error code the removal does not throw, so a leftover folder cannot keep the report
  // from being printed.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  // The library is shut down while its server is still up.
  QVP2P_DeInit();
  rdz::testenv::StopP2pTestServer();
  g_report.Print();
  return 0;
}
