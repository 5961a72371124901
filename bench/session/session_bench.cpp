// Session figures against the in-process camera simulator over the real P2P
// libraries and server on loopback:
//   - QVP2P_Login / QVP2P_EncLogin time to return, per login kind (median, p90);
//   - QVP2P_GetConfig round trips on one session (median, p99, per second) and
//     across 64 sessions from 64 threads (per second), each against a raw loopback
//     TCP ping-pong of the same bytes measured in the same run;
//   - threads, resident memory and idle CPU per logged-in session;
//   - in one run, with the P2P libraries' wait extension hidden (the polling) and
//     shown: the round trip, the idle CPU of the client's response readers, and
//     the time QVP2P_Logout, QVP2P_StopStream, QVP2P_StopDownload (a paced download
//     under way) and QVP2P_StopRPlay (after the device's playback was stopped) take
//     to return, and QVP2P_StopStream and QVP2P_StopDownload against a device that
//     stalls in the middle of a frame or a record (wait extension, twice --stops each).
//
//   build/bench/session/bench_session [--logins N] [--round-trips N] [--seconds S]
//                                     [--stops N] [--modes-only 1] [--mode poll|wait]
#include <arpa/inet.h>
#include <pthread.h>
#include <time.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "session/session_handle.h"
#include "bench_report.h"
#include "bench_util.h"
#include "camera_sim.h"
#include "login_loop.h"
#include "p2p_test_server.h"
#include "rdz/settings.h"
#include "sdcard/sdcard.h"
#include "transport/p2p_binding.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Device registers a reply rule under this command number and RoundTrip sends it, so both ends
// have to use the same constant.
constexpr uint32_t kEchoCmd = 0x4901;
// RoundTrip counts a trip as good when the returned length equals this size, and the TCP baseline
// adds the same 24 bytes to it, giving 88 bytes in each direction.
constexpr size_t kReplyBytes = 64;
constexpr size_t kRequestBytes = 64;

// Keeps the fraction of a millisecond: 1500 microseconds becomes 1.5, where a cast to whole
// milliseconds would give 1.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An empty sample list prints as 0 through this wrapper. Values bound for the mode report go
// through MedianOrNone instead, where an empty list stays kNone and cannot pass for a time of 0
// ms.
double Percentile(const std::vector<double> &v, double p) { return rdz::bench::Percentile(v, p, 0); }
using rdz::bench::CpuSeconds;
using rdz::bench::StatusField;

// ---- Baseline: the same bytes as a TCP ping-pong on loopback ----------------------------

struct TcpPair {
  int client = -1, server = -1;
  std::thread echo;
  // The order matters. Closing the client end makes the echo thread's recv return 0, which ends
  // the thread, so the join can finish. The server descriptor is closed last because the thread is
  // still using it until then, and a std::thread destroyed while joinable would terminate the
  // program.
  ~TcpPair() {
    if (client >= 0) close(client);
    if (echo.joinable()) echo.join();
    if (server >= 0) close(server);
  }
};

bool OpenTcpPair(TcpPair *p) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for a free one. getsockname then writes the chosen port back
  // into the same structure, which connect uses below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(listener);
    return false;
  }
  p->client = socket(AF_INET, SOCK_STREAM, 0);
  // Connecting before accept on one thread does not deadlock, because the kernel completes the
  // handshake into the listen backlog.
  if (connect(p->client, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return false;
  p->server = accept(listener, nullptr, nullptr);
  close(listener);
  int one = 1;
  // Without Nagle's algorithm a small message goes out at once rather than waiting to be merged
  // with later data, so the baseline shows the bare loopback latency.
  setsockopt(p->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(p->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  int fd = p->server;
  // The descriptor is captured by value, so the thread does not read the TcpPair while it runs. It
  // ends on end of stream, on an error or on a short send.
  p->echo = std::thread([fd] {
    uint8_t buf[24 + kRequestBytes];
    for (;;) {
      size_t got = 0;
      // TCP is a byte stream and one recv may return part of a message, so the thread collects the
      // full 88 bytes before it answers. Replying early would put the two sides out of step.
      while (got < sizeof(buf)) {
        ssize_t n = recv(fd, buf + got, sizeof(buf) - got, 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      uint8_t reply[24 + kReplyBytes] = {};
      if (send(fd, reply, sizeof(reply), 0) != static_cast<ssize_t>(sizeof(reply))) return;
    }
  });
  return true;
}

// One blocking request and reply of 88 bytes each. The sizes must match the echo thread's buffers:
// with a longer reply expected here, both sides would wait for each other forever.
bool TcpRoundTrip(int fd) {
  uint8_t req[24 + kRequestBytes] = {};
  if (send(fd, req, sizeof(req), 0) != static_cast<ssize_t>(sizeof(req))) return false;
  uint8_t reply[24 + kReplyBytes];
  size_t got = 0;
  while (got < sizeof(reply)) {
    ssize_t n = recv(fd, reply + got, sizeof(reply) - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// ---- Devices ----------------------------------------------------------------------------

struct Kind {
  const char *name;
  const char *prefix;
  rdz::sim::Network network;
  // Login kinds that the simulated device accepts. The client's side of the choice is encKind, so
  // the two have to be set as a matching pair.
  uint32_t logins;
  int32_t encKind;  // -1: QVP2P_Login
};

// Positions in this table carry meaning. ModeFigures measures entries 0 and 2, main measures round
// trips on 0 and 4, the bulk sessions cycle through the first five with i % 5, and entry 5 gets
// the dual UID ending. Inserting or reordering entries means updating those places too.
const Kind kKinds[] = {
    {"ppcs plain (Login)", "AAAA", rdz::sim::Network::kPpcs, rdz::sim::kLoginPlain, -1},
    {"ppcs encrypted (Login)", "TTTT", rdz::sim::Network::kPpcs, rdz::sim::kLoginOldGen, -1},
    {"pppp plain (Login)", "XXXX", rdz::sim::Network::kPppp, rdz::sim::kLoginPlain, -1},
    {"pppp old generation (EncLogin 1)", "SSSS", rdz::sim::Network::kPppp, rdz::sim::kLoginOldGen, 1},
    {"pppp new generation (Login)", "SSSS", rdz::sim::Network::kPppp, rdz::sim::kLoginNewGen, -1},
    {"ppcs dual (Login)", "TTTT", rdz::sim::Network::kPpcs, rdz::sim::kLoginPlain, -1},
};

// The sample clips the stop figures download and play back.
struct SampleCard {
  std::string folder;
  SampleCard() {
    // The random suffix keeps two runs on one machine from sharing a folder, which matters because
    // the destructor deletes the whole tree.
    folder = (std::filesystem::temp_directory_path() / ("rdz_bench_session_" + std::to_string(std::random_device{}())))
                 .string();
    rdz::sim::SampleOptions o;
    o.useEncoders = false;
    std::string error;
    // A failure here is printed and the run goes on, since the login and round trip figures do not
    // need the clips.
    if (rdz::sim::MakeSampleFolder(folder, o, &error) != 0) std::fprintf(stderr, "sample clips: %s\n", error.c_str());
  }
  ~SampleCard() {
    // The error_code overload reports failure through ec instead of throwing, as an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

// Builds the device that Login later addresses by UID. Kinds may share a prefix (entries 3 and 4
// are both SSSS), so the caller must pass a different serial for each device. Entry 0 with serial
// 740001 gives AAAA-740001-BCDEF.
rdz::sim::DeviceConfig Device(const Kind &k, int serial, bool dual = false, const std::string &recordings = {}) {
  rdz::sim::DeviceConfig d;
  char uid[40];
  std::snprintf(uid, sizeof uid, "%s-%06d-%s", k.prefix, serial, dual ? "AAAAB" : "BCDEF");
  d.uid = uid;
  d.network = k.network;
  d.logins = k.logins;
  d.commands[kEchoCmd] = rdz::sim::CommandRule{rdz::sim::CommandRule::Kind::kReply, Bytes(kReplyBytes, 7)};
  d.recordingsFolder = recordings;
  // A download of the longest clip takes about ten seconds.
  d.sdcard.download.bytesPerSecond = 40000;
  // With 40000 bytes per second this comes to a little under ten chunks a second, so a download is
  // still running when RecordingStops interrupts it after three deliveries.
  d.sdcard.download.chunkBytes = 4096;
  return d;
}

// A negative encKind selects the plain entry point; otherwise the value is passed on as the last
// argument of QVP2P_EncLogin. The config must be one built from the same Kind, or the device would
// expect a different login.
int32_t Login(const Kind &k, const rdz::sim::DeviceConfig &d, QVP2P_HANDLE *h) {
  return k.encKind < 0 ? QVP2P_Login(h, d.uid.c_str(), d.user.c_str(), d.password.c_str())
                       : QVP2P_EncLogin(h, d.uid.c_str(), d.user.c_str(), d.password.c_str(), k.encKind);
}

bool RoundTrip(QVP2P_HANDLE h) {
  uint8_t buf[kRequestBytes] = {};
  // An error code or a reply of another length both count as failure. One buffer and one size
  // serve the call, so kReplyBytes should not grow beyond kRequestBytes.
  return QVP2P_GetConfig(h, kEchoCmd, buf, sizeof(buf)) == static_cast<int32_t>(kReplyBytes);
}

// CPU seconds of a session's response reader. The base layer's thread record
// begins with the pthread_t.
double ReaderCpuSeconds(QVP2P_HANDLE h) {
  // Reaches into the session object behind the public handle, so the session must still be logged
  // in. The result is the thread's total since it started, which is why CompareMode reads it twice
  // and uses the difference.
  const rdz::ThreadHandle t = rdz::FromHandle(h)->hRespThread;
  if (t == 0) return 0;
  clockid_t clock{};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle is the record's address.
  if (pthread_getcpuclockid(*reinterpret_cast<const pthread_t *>(t), &clock) != 0) return 0;
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts the records and frames a download or a playback delivers.
struct Deliveries {
  // Atomic because the callback adds to it while the measuring thread polls it in AwaitMore.
  std::atomic<uint64_t> count{0};
  static void QVP2P_CDECL OnData(QVP2P_HANDLE, int32_t type, const void *data, uint32_t, void *user) {
    if (type == 0 && data != nullptr) static_cast<Deliveries *>(user)->count.fetch_add(1);
  }
  // Here n is a total to reach, not an increment: callers read count first and pass that value
  // plus 3. It polls in 2 ms steps for a nominal 5 s, and the comparison after the loop decides
  // the result, so a delivery during the last sleep still counts.
  bool AwaitMore(uint64_t n) const {
    for (int waited = 0; count.load() < n && waited < 5000; waited += 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return count.load() >= n;
  }
};

// The median of a wait mode's figures, kNone when none could be measured.
double MedianOrNone(const std::vector<double> &v) { return rdz::bench::Percentile(v, 0.5, rdz::bench::kNone); }

struct StopMedians {
  double download = rdz::bench::kNone, rplay = rdz::bench::kNone;
};

// QVP2P_StopDownload with a paced download under way, and QVP2P_StopRPlay after the
// device's playback stream was stopped (the host's usual order), on one session.
StopMedians RecordingStops(const Kind &k, const rdz::sim::DeviceConfig &d, int stops) {
  QVP2P_HANDLE h = nullptr;
  if (Login(k, d, &h) != 0) {
    std::printf("    login failed\n");
    return {};
  }
  // The callbacks hold a pointer to this local, so the session is logged out before the function
  // returns.
  Deliveries got;
  QVP2P_SetDownloadCallback(h, Deliveries::OnData, &got);
  QVP2P_SetRemoteStreamCallBack(h, Deliveries::OnData, &got);
  const rdz::sim::DateTime first{2024, 1, 1, 10, 0, 0};
  const Bytes download = rdz::sim::BuildDownloadRequest({3, {2024, 1, 1, 10, 20, 0}});
  std::vector<double> down, play;
  for (int i = 0; i < stops; ++i) {
    // Read before the start, so that a record arriving during the start call already counts
    // towards the three.
    const uint64_t before = got.count.load();
    if (QVP2P_StartDownload(h, 0, download.data(), static_cast<uint32_t>(download.size())) != 0 ||
        !got.AwaitMore(before + 3)) {
      std::printf("    download did not start\n");
      break;
    }
    const auto s0 = Clock::now();
    QVP2P_StopDownload(h);
    down.push_back(Ms(Clock::now() - s0));
  }
  const Bytes startPlay = rdz::sim::BuildControlRecord({1, rdz::sim::kControlStart, first, 0});
  const Bytes stopPlay = rdz::sim::BuildControlRecord({1, rdz::sim::kControlStop, first, 0});
  for (int i = 0; i < stops; ++i) {
    const uint64_t before = got.count.load();
    if (QVP2P_StartRPlay(h) != 0 ||
        QVP2P_PBControl(h, 0, startPlay.data(), static_cast<uint32_t>(startPlay.size())) != 0 ||
        !got.AwaitMore(before + 3)) {
      std::printf("    playback did not start\n");
      // The start may have succeeded with a later step failing, so playback is ended here before
      // the logout below.
      QVP2P_StopRPlay(h);
      break;
    }
    // Sent outside the timed section: the figure covers the client's own stop, not the control
    // request to the device.
    QVP2P_PBControl(h, 0, stopPlay.data(), static_cast<uint32_t>(stopPlay.size()));
    const auto s0 = Clock::now();
    QVP2P_StopRPlay(h);
    play.push_back(Ms(Clock::now() - s0));
  }
  std::printf("    %-22s QVP2P_StopDownload median %7.2f ms  p90 %7.2f   QVP2P_StopRPlay median %7.2f ms  p90 %7.2f\n",
              k.name, Percentile(down, 0.5), Percentile(down, 0.9), Percentile(play, 0.5), Percentile(play, 0.9));
  QVP2P_Logout(h);
  return {MedianOrNone(down), MedianOrNone(play)};
}

// The medians of one wait mode, for the two kinds that it measures (figures that
// could not be measured stay kNone).
struct ModeFigures {
  // Indexes into kKinds: the plain logins, one on each network. The arrays below are indexed by
  // position in this list, so element 1 belongs to kKinds[2].
  static constexpr size_t kKindsMeasured[2] = {0, 2};
  double getConfigMs[2] = {rdz::bench::kNone, rdz::bench::kNone};
  double idleReaderPct = rdz::bench::kNone;
  double stopStreamMs[2] = {rdz::bench::kNone, rdz::bench::kNone};
  double logoutMs[2] = {rdz::bench::kNone, rdz::bench::kNone};
  StopMedians recordingStops[2];
};

// One wait mode's figures on the devices given (one kind each, then idle ones).
ModeFigures CompareMode(bool extension, const std::vector<rdz::sim::DeviceConfig> &devices, size_t idleFirst,
                        size_t idleCount, int roundTrips, int stops, double seconds) {
  // Works in four stages: round trips, idle CPU, stream stop and logout, then recording stops.
  // Figures start as kNone and are filled as each stage succeeds, so a failed login leaves a gap
  // instead of ending the run.
  ModeFigures f;
  // Set before the first login, so that each session of this pass lives wholly in one mode.
  rdz::test_seams::HideP2PWait(!extension);
  std::printf("  %s:\n", extension ? "wait extension" : "polling");
  for (size_t m = 0; m < 2; ++m) {
    const size_t k = ModeFigures::kKindsMeasured[m];
    QVP2P_HANDLE h = nullptr;
    if (Login(kKinds[k], devices[k], &h) != 0) {
      std::printf("    login failed\n");
      continue;
    }
    std::vector<double> t;
    for (int i = 0; i < roundTrips; ++i) {
      auto t0 = Clock::now();
      if (!RoundTrip(h)) std::printf("    round trip failed\n");
      t.push_back(Ms(Clock::now() - t0));
    }
    std::printf("    %-22s GetConfig round trip median %6.2f ms  p99 %6.2f ms\n", kKinds[k].name,
                Percentile(t, 0.5), Percentile(t, 0.99));
    f.getConfigMs[m] = MedianOrNone(t);
    // Gives the device back before the later stages, which log in to the same one again.
    QVP2P_Logout(h);
  }

  std::vector<QVP2P_HANDLE> idle(idleCount, nullptr);
  for (size_t i = 0; i < idleCount; ++i) {
    // The kind must follow the same i % 5 cycle that main used to build these devices. With
    // idleFirst at 6, i = 7 pairs devices[13] with kKinds[2].
    if (Login(kKinds[i % 5], devices[idleFirst + i], &idle[i]) != 0) std::printf("    idle login %zu failed\n", i);
  }
  double cpu0 = 0;
  for (QVP2P_HANDLE h : idle) cpu0 += h != nullptr ? ReaderCpuSeconds(h) : 0;
  // Covers the whole process, simulator included, whereas the reader figure isolates the client's
  // threads. Both are read around the same sleep.
  double proc0 = CpuSeconds();
  auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The elapsed time is measured because sleep_for may overrun, and dividing by the requested time
  // would then overstate the load.
  double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  double cpu1 = 0;
  for (QVP2P_HANDLE h : idle) cpu1 += h != nullptr ? ReaderCpuSeconds(h) : 0;
  double proc = CpuSeconds() - proc0;
  // Mean share of one core per session. If 16 readers together use 0.024 s of CPU over 3 s, that
  // is 0.024 / 3 / 16 = 0.0005, or 0.05 %, just at the limit in ReportModes.
  f.idleReaderPct = 100.0 * (cpu1 - cpu0) / wall / static_cast<double>(idleCount);
  std::printf("    idle session, client response reader: %.4f %% of one core (process, devices included: %.3f %%)\n",
              f.idleReaderPct, 100.0 * proc / wall / static_cast<double>(idleCount));
  for (QVP2P_HANDLE h : idle) {
    if (h != nullptr) QVP2P_Logout(h);
  }

  for (size_t m = 0; m < 2; ++m) {
    const size_t k = ModeFigures::kKindsMeasured[m];
    std::vector<double> logout, stop;
    // Each pass needs a fresh login because the logout is itself one of the measured calls.
    for (int i = 0; i < stops; ++i) {
      QVP2P_HANDLE h = nullptr;
      if (Login(kKinds[k], devices[k], &h) != 0) break;
      // When the stream does not start, the pass adds no stop sample but still times the logout.
      if (QVP2P_StartStream(h, 1, 0) == 0) {
        // A frame or two in, so that the receive thread sits in its read.
        for (int waited = 0; rdz::FromHandle(h)->u32RecvFrames.load() < 2 && waited < 3000; waited += 2) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        auto s0 = Clock::now();
        QVP2P_StopStream(h);
        stop.push_back(Ms(Clock::now() - s0));
      }
      // An idle moment, so that the reader sits in its read too.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto l0 = Clock::now();
      QVP2P_Logout(h);
      logout.push_back(Ms(Clock::now() - l0));
    }
    std::printf("    %-22s QVP2P_StopStream median %7.2f ms  p90 %7.2f   QVP2P_Logout median %7.2f ms  p90 %7.2f\n",
                kKinds[k].name, Percentile(stop, 0.5), Percentile(stop, 0.9), Percentile(logout, 0.5),
                Percentile(logout, 0.9));
    f.stopStreamMs[m] = MedianOrNone(stop);
    f.logoutMs[m] = MedianOrNone(logout);
  }
  for (size_t m = 0; m < 2; ++m) {
    const size_t k = ModeFigures::kKindsMeasured[m];
    f.recordingStops[m] = RecordingStops(kKinds[k], devices[k], stops);
  }
  // Shows the extension again whichever mode ran, so the login and 64-session figures in main are
  // taken with it available.
  rdz::test_seams::HideP2PWait(false);
  return f;
}

// A device that stalls in the middle of a frame (live) or a record (download): the
// stop must end the read in progress, not wait out its 15 s or 8 s time-out.
constexpr uint32_t kStallFrame = 6;

rdz::sim::DeviceConfig StalledDevice(const Kind &k, int serial, const std::string &recordings) {
  rdz::sim::DeviceConfig d = Device(k, serial, false, recordings);
  d.audio = false;
  d.syntheticFrameBytes = 60000;
  d.streamFaults.cutFrameAt = kStallFrame;
  d.streamFaults.silenceAfterFrames = kStallFrame;
  d.sdcard.download.bytesPerSecond = 0;
  d.sdcard.download.chunkBytes = 60000;
  d.sdcard.download.stallInRecord = 3;
  return d;
}

struct StalledMedians {
  double stream = rdz::bench::kNone, download = rdz::bench::kNone;
};

// Medians of QVP2P_StopStream and QVP2P_StopDownload against the stalled device.
StalledMedians StalledStops(const Kind &k, const rdz::sim::DeviceConfig &d, rdz::sim::Simulator *sim, int stops) {
  std::vector<double> stream, down;
  const Bytes download = rdz::sim::BuildDownloadRequest({3, {2024, 1, 1, 10, 20, 0}});
  for (int i = 0; i < stops; ++i) {
    QVP2P_HANDLE h = nullptr;
    if (Login(k, d, &h) != 0) break;
    QVP2P_SetReconnect(h, 0);
    if (QVP2P_StartStream(h, 1, 0) == 0) {
      // Until the device has sent the cut frame, and a little more for it to arrive.
      for (int waited = 0; waited < 5000; waited += 2) {
        const rdz::sim::StreamStats st = sim->Streams(d.uid);
        bool sent = false;
        for (const auto &e : st.sessions) sent = sent || (e.second.running && e.second.videoFrames >= kStallFrame);
        if (sent) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto s0 = Clock::now();
      QVP2P_StopStream(h);
      stream.push_back(Ms(Clock::now() - s0));
    }
    Deliveries got;
    QVP2P_SetDownloadCallback(h, Deliveries::OnData, &got);
    if (QVP2P_StartDownload(h, 0, download.data(), static_cast<uint32_t>(download.size())) == 0 &&
        got.AwaitMore(2)) {
      // The start record and one data record; the third is cut.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto s0 = Clock::now();
      QVP2P_StopDownload(h);
      down.push_back(Ms(Clock::now() - s0));
    }
    QVP2P_Logout(h);
  }
  std::printf("    %-22s stalled mid-frame: QVP2P_StopStream median %7.2f ms  p90 %7.2f   QVP2P_StopDownload "
              "median %7.2f ms  p90 %7.2f\n",
              k.name, Percentile(stream, 0.5), Percentile(stream, 0.9), Percentile(down, 0.5),
              Percentile(down, 0.9));
  return {MedianOrNone(stream), MedianOrNone(down)};
}

// The wait extension's targets, with today's polling (same run) as the baseline:
// a command round trip within 3 ms, an idle session's response reader within
// 0.05 % of a core, and every stop within 50 ms (medians).
void ReportModes(rdz::bench::Report *report, const ModeFigures &wait, const ModeFigures &poll) {
  // The arguments come in the order wait, then poll. With --mode wait the polling figures were
  // never filled, so the base passed for each row is kNone.
  report->AddAtMost("session: idle session, client response reader, wait extension (base: polling)",
                    wait.idleReaderPct, "% core", 0.05, "<= 0.05", poll.idleReaderPct);
  for (size_t m = 0; m < 2; ++m) {
    const std::string kind = kKinds[ModeFigures::kKindsMeasured[m]].name;
    const auto add = [&](const std::string &what, double value, double base, double limit) {
      char target[24];
      // %g drops trailing zeros, so the limits read "<= 3" and "<= 50".
      std::snprintf(target, sizeof target, "<= %g", limit);
      std::string name = "session: ";
      name += what;
      name += ' ';
      name += kind;
      name += ", wait extension (base: polling)";
      report->AddAtMost(name, value, "ms", limit, target, base);
    };
    add("GetConfig", wait.getConfigMs[m], poll.getConfigMs[m], 3);
    add("QVP2P_StopStream", wait.stopStreamMs[m], poll.stopStreamMs[m], 50);
    add("QVP2P_Logout", wait.logoutMs[m], poll.logoutMs[m], 50);
    add("QVP2P_StopDownload", wait.recordingStops[m].download, poll.recordingStops[m].download, 50);
    add("QVP2P_StopRPlay", wait.recordingStops[m].rplay, poll.recordingStops[m].rplay, 50);
  }
}

}  // namespace

int main(int argc, char **argv) {
  int logins = 20, roundTrips = 300, stops = 10;
  double seconds = 3;
  bool modesOnly = false;
  std::string mode = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--logins") logins = std::atoi(argv[i + 1]);
    if (a == "--round-trips") roundTrips = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--stops") stops = std::atoi(argv[i + 1]);
    if (a == "--modes-only") modesOnly = std::atoi(argv[i + 1]) != 0;
    if (a == "--mode") mode = argv[i + 1];
  }

  rdz::testenv::BuiltinPortsLock lock;
  if (!lock.held() || rdz::testenv::StartP2pTestServer(rdz::testenv::kRelayAddr) != 0) {
    std::fprintf(stderr, "cannot start the P2P server on the built-in ports\n");
    return 1;
  }
  if (QVP2P_Init(QVP2P_INTERFACE_VERSION, rdz::settings::kPpcsHostDefaultText) != 0) return 1;
  const long threadsBase = StatusField("Threads:");
  const long rssBase = StatusField("VmRSS:");

  rdz::bench::Report report("session");
  rdz::sim::Simulator sim;
  std::vector<rdz::sim::DeviceConfig> devices;
  int serial = 740000;
  const SampleCard card;
  for (const Kind &k : kKinds) devices.push_back(Device(k, ++serial, &k == &kKinds[5], card.folder));
  const size_t many = 64;
  for (size_t i = 0; i < many; ++i) devices.push_back(Device(kKinds[i % 5], ++serial));
  const size_t stalledFirst = devices.size();
  for (size_t k : ModeFigures::kKindsMeasured) devices.push_back(StalledDevice(kKinds[k], ++serial, card.folder));
  if (sim.Start(devices) != 0) return 1;
  const long threadsSim = StatusField("Threads:");
  const long rssSim = StatusField("VmRSS:");

  std::printf("Polling and wait extension, same run (%d trips, %zu idle sessions over %.1f s, %d stops):\n",
              roundTrips, many / 4, seconds, stops);
  ModeFigures figures[2];  // polling, wait extension
  for (bool extension : {false, true}) {
    if ((mode == "poll" && extension) || (mode == "wait" && !extension)) continue;
    figures[extension] = CompareMode(extension, devices, std::size(kKinds), many / 4, roundTrips, stops, seconds);
  }
  if (mode != "poll") {
    ReportModes(&report, figures[1], figures[0]);
    // The stalled device, with the stops of a healthy one (same run) as the base.
    // Twice the other stops: 20 each by default.
    const int stalledStops = 2 * stops;
    std::printf("  stalled device, wait extension (%d stops):\n", stalledStops);
    for (size_t m = 0; m < 2; ++m) {
      const size_t k = ModeFigures::kKindsMeasured[m];
      const StalledMedians st = StalledStops(kKinds[k], devices[stalledFirst + m], &sim, stalledStops);
      const std::string kind = kKinds[k].name;
      report.AddAtMost("session: QVP2P_StopStream " + kind + ", device stalled mid-frame (base: between frames)",
                       st.stream, "ms", 50, "<= 50", figures[1].stopStreamMs[m]);
      report.AddAtMost("session: QVP2P_StopDownload " + kind + ", device stalled mid-record (base: between records)",
                       st.download, "ms", 50, "<= 50", figures[1].recordingStops[m].download);
    }
  }
  std::printf("\n");
  if (modesOnly) {
    report.Print();
    sim.Stop();
    QVP2P_DeInit();
    rdz::testenv::StopP2pTestServer();
    return 0;
  }

  std::printf("QVP2P_Login time to return (ms), %d logins each, logout not counted:\n", logins);
  for (size_t k = 0; k < std::size(kKinds); ++k) {
    std::vector<double> t;
    for (int i = 0; i < logins; ++i) {
      QVP2P_HANDLE h = nullptr;
      auto t0 = Clock::now();
      int32_t r = Login(kKinds[k], devices[k], &h);
      t.push_back(Ms(Clock::now() - t0));
      if (r != 0) {
        std::printf("  %s: login failed %d\n", kKinds[k].name, r);
        break;
      }
      QVP2P_Logout(h);
    }
    std::printf("  %-34s median %7.2f  p90 %7.2f\n", kKinds[k].name, Percentile(t, 0.5), Percentile(t, 0.9));
    report.Add(std::string("session: login ") + kKinds[k].name, Percentile(t, 0.5), "ms");
  }

  TcpPair tcp;
  if (!OpenTcpPair(&tcp)) return 1;
  std::vector<double> tcpT;
  for (int i = 0; i < roundTrips; ++i) {
    auto t0 = Clock::now();
    TcpRoundTrip(tcp.client);
    tcpT.push_back(Ms(Clock::now() - t0));
  }
  std::printf("\nQVP2P_GetConfig round trip (%zu-byte request, %zu-byte reply), one session, %d trips:\n",
              kRequestBytes, kReplyBytes, roundTrips);
  for (size_t k : {size_t{0}, size_t{4}}) {
    QVP2P_HANDLE h = nullptr;
    if (Login(kKinds[k], devices[k], &h) != 0) return 1;
    std::vector<double> t;
    auto start = Clock::now();
    for (int i = 0; i < roundTrips; ++i) {
      auto t0 = Clock::now();
      if (!RoundTrip(h)) std::printf("  round trip failed\n");
      t.push_back(Ms(Clock::now() - t0));
    }
    double total = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  %-34s median %6.2f ms  p99 %6.2f ms  %7.1f /s  (raw TCP median %.3f ms: x%.0f)\n",
                kKinds[k].name, Percentile(t, 0.5), Percentile(t, 0.99), roundTrips / total,
                Percentile(tcpT, 0.5), Percentile(t, 0.5) / Percentile(tcpT, 0.5));
    report.Add(std::string("session: GetConfig ") + kKinds[k].name, Percentile(t, 0.5), "ms", Percentile(tcpT, 0.5));
    QVP2P_Logout(h);
  }

  // 64 sessions logged in at once.
  std::vector<QVP2P_HANDLE> handles(many, nullptr);
  for (size_t i = 0; i < many; ++i) {
    if (Login(kKinds[i % 5], devices[std::size(kKinds) + i], &handles[i]) != 0) {
      std::printf("login %zu failed\n", i);
      return 1;
    }
  }
  const long threads64 = StatusField("Threads:");
  const long rss64 = StatusField("VmRSS:");
  double cpu0 = CpuSeconds();
  auto idle0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double idleWall = std::chrono::duration<double>(Clock::now() - idle0).count();
  double idleCpu = CpuSeconds() - cpu0;

  std::atomic<bool> stop{false};
  std::atomic<long> trips{0}, failed{0};
  std::vector<std::thread> workers;
  auto t0 = Clock::now();
  for (size_t i = 0; i < many; ++i) {
    workers.emplace_back([&, i] {
      while (!stop.load()) (RoundTrip(handles[i]) ? trips : failed)++;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto &w : workers) w.join();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("\n64 sessions, one thread each, %.1f s: %.0f round trips/s in all (%.1f per session), %ld failed\n",
              wall, static_cast<double>(trips.load()) / wall, static_cast<double>(trips.load()) / wall / 64,
              failed.load());

  std::printf("\nPer logged-in session (64 sessions; the simulator runs in this process):\n");
  std::printf("  threads: %.2f (process %ld -> %ld, devices alone %ld)\n",
              static_cast<double>(threads64 - threadsSim) / 64.0, threadsBase, threads64, threadsSim);
  std::printf("  resident memory: %.1f KiB (process %ld -> %ld KiB, devices alone %ld KiB)\n",
              static_cast<double>(rss64 - rssSim) / 64.0, rssBase, rss64, rssSim);
  std::printf("  idle CPU: %.3f %% of one core (client and simulator together, over %.1f s)\n",
              100.0 * idleCpu / idleWall / 64.0, idleWall);

  auto l0 = Clock::now();
  for (QVP2P_HANDLE h : handles) QVP2P_Logout(h);
  std::printf("  QVP2P_Logout: %.2f ms each\n", Ms(Clock::now() - l0) / 64.0);
  report.Add("session: GetConfig 64 sessions at once", static_cast<double>(trips.load()) / wall, "1/s");
  report.Add("session: threads per session", static_cast<double>(threads64 - threadsSim) / 64.0, "threads");
  report.Add("session: RSS per session (with device)", static_cast<double>(rss64 - rssSim) / 64.0, "KiB");
  report.Add("session: idle CPU per session (with device)", 100.0 * idleCpu / idleWall / 64.0, "% core");
  sim.Stop();
  QVP2P_DeInit();
  rdz::testenv::StopP2pTestServer();
  report.Print();
  return 0;
}
