// The live stream through QVP2P_* against the in-process camera simulator and P2P
// server, each figure beside raw loopback TCP carrying the same frames in the same
// run:
//   - frame latency from the device's write to the host's callback (p50, p99), at
//     a paced rate, frames carrying their send time;
//   - the highest frame rate one session sustains (a flood of small frames) and the
//     bytes per second at 4 MiB frames;
//   - CPU per streaming session: one 1080p H.264 stream with audio (simulator and
//     encoder included), the same rate and frame size from the synthetic source
//     (no encoder), and the receive thread alone;
//   - resident memory per streaming session for 1, 16 and 64 sessions.
// Usage: build/bench/media/bench_live [--frames N] [--seconds S]
#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "session/session_handle.h"
#include "bench_report.h"
#include "camera_sim.h"
#include "loopback_pair.h"
#include "login_loop.h"
#include "media/encoder.h"
#include "p2p_test_server.h"
#include "rdz/settings.h"
#include "proto/device_wire.h"

namespace {

using namespace rdz;
using Clock = std::chrono::steady_clock;

// Number of paced, stamped frames in one latency run. Measure sends 20 times as many in its flood,
// so the default of 500 gives 10000 small frames.
int g_frames = 500;
rdz::bench::Report g_report("live");
int g_seconds = 5;

// Steady-clock time in nanoseconds. Sender and receiver live in one process and read the same
// clock, so a stamp taken at the write can be subtracted directly at the callback.
int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// User plus system time. With RUSAGE_SELF this sums over the threads of the process, so a
// difference divided by wall time can exceed 100 % of a core.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of the calling thread alone. It describes the receive thread only because OnStream
// calls it from there.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Resident set size from the kernel's status text. The offset 6 skips "VmRSS:", and atol passes
// the blanks and stops at the unit after the number. Returns 0 if the line is not found.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Builds a video frame: four 32-bit header fields (flag, payload length, number, type) and a
// payload of 0x5A bytes. Read as a send time, eight such bytes give about 6.5e18 ns, far later
// than now, so receivers take no latency sample from a frame that was not stamped.
std::vector<uint8_t> Frame(uint32_t payload, uint32_t type) {
  std::vector<uint8_t> f(wire::kAvHeaderSize + payload, 0x5A);
  wire::StoreU32(f.data(), wire::kFlagVideo);
  wire::StoreU32(f.data() + 4, payload);
  wire::StoreU32(f.data() + 8, 0);
  wire::StoreU32(f.data() + 12, type);
  return f;
}

// Puts the send time in the first 8 payload bytes, so the payload must have at least that many.
// The frame buffer is reused between sends; only the time and the number change.
void StampFrame(std::vector<uint8_t> *f, uint32_t n) {
  const int64_t t = NowNs();
  std::memcpy(f->data() + wire::kAvHeaderSize, &t, sizeof t);
  wire::StoreU32(f->data() + 8, n);
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};

// Sorts its own copy, so the caller's samples keep their order. With 500 samples p50 is v[250] and
// p99 is v[495]; with none both stay 0.
Percentiles Pct(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  p.p50 = v[v.size() / 2];
  p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return p;
}

// What the host callback records: latency of stamped frames, counts and bytes.
struct Host {
  // Guards latencyUs, which the receive thread appends to; the counters are atomics and need no
  // lock.
  std::mutex mu;
  std::vector<double> latencyUs;
  std::atomic<uint64_t> frames{0}, bytes{0};
  std::atomic<int64_t> lastNs{0};
  // The receive thread's total CPU time as of its latest frame. StreamCpu subtracts two readings,
  // so the value at the start of the stream does not matter.
  std::atomic<double> recvCpu{0};
  std::atomic<uint64_t> videoBytes{0}, videoFrames{0};
  // Off until OverLibrary has the session open, so that the device's own first frame is not read
  // as if it carried a send time.
  bool stamped = false;

  // Runs on the library's receive thread for each delivery; user is the Host given at
  // registration. Data of other types, or too short to hold a header, is not counted.
  static void QVP2P_CDECL OnStream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
    auto *h = static_cast<Host *>(user);
    if (type != QVP2P_DATA_FRAME || length < wire::kAvHeaderSize) return;
    const auto *p = static_cast<const uint8_t *>(data);
    // Video is counted apart from the totals because a stream may also carry audio, which would
    // distort the frame rate and the average frame size.
    if (wire::LoadU32(p) == wire::kFlagVideo) {
      h->videoFrames.fetch_add(1);
      h->videoBytes.fetch_add(length);
    }
    if (h->stamped && wire::LoadU32(p) == wire::kFlagVideo && length >= wire::kAvHeaderSize + 8) {
      int64_t sent = 0;
      // Copied out with memcpy because the payload address need not be aligned for a 64-bit load.
      std::memcpy(&sent, p + wire::kAvHeaderSize, sizeof sent);
      const int64_t now = NowNs();
      // Rejects the 0x5A filler of unstamped frames, whose value lies in the future, and a zero
      // stamp.
      if (sent > 0 && sent < now) {
        std::lock_guard<std::mutex> lock(h->mu);
        h->latencyUs.push_back(static_cast<double>(now - sent) / 1e3);
      }
      h->lastNs.store(now);
    }
    // Counted after the sample is stored: once Measure sees the full count, the samples of those
    // frames are already in latencyUs.
    h->frames.fetch_add(1);
    h->bytes.fetch_add(length);
    h->recvCpu.store(ThreadCpuSeconds());
  }
};

// Polls every 2 ms and returns false once ms have passed with the predicate still false. Measure
// ignores the result and works with whatever has arrived by then.
bool WaitUntil(const std::function<bool()> &pred, int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One logged-in, streaming session whose device went silent after its first key
// frame: the channel is the benchmark's to write.
struct InjectSession {
  sim::Simulator sim;
  sim::DeviceConfig dev;
  Host host;
  QVP2P_HANDLE h = nullptr;

  // Starts the device, logs in, and registers the callback before starting the stream so that the
  // first frame cannot be missed. True means that this frame has reached the host within 5 s. On
  // false nothing is undone here; OverLibrary ends the process.
  bool Open(sim::Network network, const char *uid) {
    dev.uid = uid;
    dev.network = network;
    dev.logins = sim::kLoginPlain;
    dev.streamInfo = sim::StreamInfo{4, 640, 360, 0};
    dev.audio = false;
    dev.syntheticFrameBytes = 64;
    dev.streamFaults.silenceAfterFrames = 1;
    if (sim.Start({dev}) != 0) return false;
    if (QVP2P_Login(&h, dev.uid.c_str(), dev.user.c_str(), dev.password.c_str()) != 0) return false;
    QVP2P_SetReconnect(h, 0);
    QVP2P_SetStreamCallBack(h, &Host::OnStream, &host);
    if (QVP2P_StartStream(h, 1, 0) != 0) return false;
    return WaitUntil([&] { return host.frames.load() >= 1; }, 5000);
  }
  // The stream and the login end while the simulator still runs, so the device side is there to
  // the last call.
  void Close() {
    sim.SetStreamFaults(dev.uid, {});  // frames again, so that the stop is quick
    if (h != nullptr) {
      QVP2P_StopStream(h);
      QVP2P_Logout(h);
    }
    sim.Stop();
  }
};

struct Throughput {
  double latencyP50Us = 0, latencyP99Us = 0, fps = 0, bytesPerSec = 0;
};

// Paced stamped frames, a flood of small frames, and 4 MiB frames, through a sink.
template <typename Send, typename Received, typename Reset>
Throughput Measure(Send send, Received received, Reset reset, std::vector<double> *latency) {
  // received() counts frames since the last reset(), and latency is filled by the receiving side.
  // Each phase waits for its own frames before the next reset(), since stragglers would be counted
  // in the following phase.
  Throughput t;
  auto f = Frame(1000, 0);
  for (int i = 0; i < g_frames; ++i) {
    StampFrame(&f, static_cast<uint32_t>(i));
    send(f);
    // The 4 ms gap lets one frame get through before the next is sent, so the figure is the path's
    // delay and not time spent in a queue. 500 frames take a little over 2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  WaitUntil([&] { return received() >= static_cast<uint64_t>(g_frames); }, 10000);
  const Percentiles p = Pct(*latency);
  t.latencyP50Us = p.p50;
  t.latencyP99Us = p.p99;

  const int flood = g_frames * 20;
  reset();
  auto small = Frame(64, 0);
  const auto t0 = Clock::now();
  for (int i = 0; i < flood; ++i) send(small);
  WaitUntil([&] { return received() >= static_cast<uint64_t>(flood); }, 60000);
  // Divides the frames that arrived, not the number sent, by the time up to the end of the wait,
  // so a wait that times out still yields a rate for what came through.
  t.fps = static_cast<double>(received()) / std::chrono::duration<double>(Clock::now() - t0).count();

  const int big = 24;
  reset();
  // The header is taken off the payload so that the whole frame is exactly 4 MiB. That is also the
  // size of the raw reader's buffer, and the factor in the bytes-per-second figure below; 24
  // frames make 96 MiB.
  auto large = Frame(0x400000 - wire::kAvHeaderSize, 1);
  const auto t1 = Clock::now();
  for (int i = 0; i < big; ++i) send(large);
  WaitUntil([&] { return received() >= static_cast<uint64_t>(big); }, 60000);
  t.bytesPerSec = static_cast<double>(received()) * 0x400000 / std::chrono::duration<double>(Clock::now() - t1).count();
  return t;
}

Throughput OverLibrary(sim::Network network, const char *uid) {
  InjectSession s;
  if (!s.Open(network, uid)) {
    std::fprintf(stderr, "session %s did not stream\n", uid);
    std::exit(1);
  }
  s.host.stamped = true;
  // Frames delivered while the session was opening are left out of the first phase's count.
  const uint64_t base = s.host.frames.load();
  uint64_t from = base;
  {
    std::lock_guard<std::mutex> lock(s.host.mu);
    s.host.latencyUs.clear();
  }
  // A receive loop that gave up reads no more: the device session is closed so that
  // the device's blocked writes end, and the figures say so.
  std::atomic<bool> done{false};
  std::atomic<bool> gaveUp{false};
  std::thread watchdog([&] {
    while (!done.load()) {
      if (FromHandle(s.h)->s32NeedReconnect.load() != 0) {
        // Set before the sessions are closed, so that when a blocked write returns, the sender
        // already sees the flag and skips its remaining frames.
        gaveUp.store(true);
        s.sim.CloseSessions(s.dev.uid);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Throughput t = Measure(
      [&](const std::vector<uint8_t> &f) {
        if (!gaveUp.load()) s.sim.WriteRaw(s.dev.uid, wire::kChannelLive, f);
      },
      [&] { return gaveUp.load() ? UINT64_MAX / 2 : s.host.frames.load() - from; },
      [&] { from = s.host.frames.load(); }, &s.host.latencyUs);
  // The watchdog uses the session handle and the simulator, so it must have ended before Close
  // logs out and stops them.
  done.store(true);
  watchdog.join();
  if (gaveUp.load()) std::printf("  (the receive loop gave up during the run: figures after that are void)\n");
  s.Close();
  return t;
}

// The baseline: the same Measure over a plain socket pair, with a reader thread that does what the
// host callback does.
Throughput OverTcp() {
  testing::LoopbackPair pair = testing::MakeLoopbackPair(0);
  std::atomic<uint64_t> frames{0};
  std::vector<double> latency;
  std::mutex mu;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(0x400000);
    while (!stop.load()) {
      // Frames are cut from the byte stream by reading the header, then as many bytes as its
      // length field says. A failed read ends the thread.
      if (!testing::RecvAll(pair.b.get(), buf.data(), wire::kAvHeaderSize)) return;
      const uint32_t len = wire::LoadU32(buf.data() + 4);
      if (!testing::RecvAll(pair.b.get(), buf.data() + wire::kAvHeaderSize, len)) return;
      int64_t sent = 0;
      std::memcpy(&sent, buf.data() + wire::kAvHeaderSize, sizeof sent);
      const int64_t now = NowNs();
      if (len >= 8 && sent > 0 && sent < now) {
        std::lock_guard<std::mutex> lock(mu);
        latency.push_back(static_cast<double>(now - sent) / 1e3);
      }
      // After the sample, as in the host callback, so that a full count implies stored samples.
      frames.fetch_add(1);
    }
  });
  uint64_t from = 0;
  Throughput t = Measure([&](const std::vector<uint8_t> &f) { testing::SendAll(pair.a.get(), f.data(), f.size()); },
                         [&] { return frames.load() - from; }, [&] { from = frames.load(); }, &latency);
  stop.store(true);
  // Replacing the socket closes the writing end. The reader is normally blocked in RecvAll, where
  // it cannot see stop; the closed connection makes that read fail and lets join return.
  pair.a = net::Socket();
  reader.join();
  return t;
}

void PrintThroughput() {
  // Measured once and first, because both session kinds are set against it.
  const Throughput tcp = OverTcp();
  std::printf("raw loopback TCP: latency p50 %.1f us p99 %.1f us; %.0f frames/s; %.1f MiB/s at 4 MiB frames\n",
              tcp.latencyP50Us, tcp.latencyP99Us, tcp.fps, tcp.bytesPerSec / 1048576.0);
  struct Kind {
    const char *name;
    sim::Network network;
    const char *uid;
  } kinds[] = {{"PPCS", sim::Network::kPpcs, "AAAA-900001-BCDEF"}, {"PPPP", sim::Network::kPppp, "XXXX-900002-BCDEF"}};
  for (const Kind &k : kinds) {
    Throughput t = OverLibrary(k.network, k.uid);
    // The count reported after a give-up is about 9.2e18 frames; times 4 MiB this is far above
    // 1e15, a rate no real run reaches, so the test singles out those runs.
    if (t.bytesPerSec > 1e15) t.bytesPerSec = 0;  // void after a give-up
    std::printf(
        "%s session: latency p50 %.1f us (x%.1f TCP) p99 %.1f us (x%.1f); %.0f frames/s (%.3f of TCP); "
        "%.1f MiB/s at 4 MiB frames (%.3f of TCP)\n",
        k.name, t.latencyP50Us, t.latencyP50Us / tcp.latencyP50Us, t.latencyP99Us, t.latencyP99Us / tcp.latencyP99Us,
        t.fps, t.fps / tcp.fps, t.bytesPerSec / 1048576.0, t.bytesPerSec / tcp.bytesPerSec);
    const std::string name = std::string("live: ") + k.name;
    g_report.Add(name + " frame latency p50", t.latencyP50Us, "us", tcp.latencyP50Us);
    g_report.AddAtMost(name + " frame latency p99", t.latencyP99Us, "us", 2000, "<= 2000", tcp.latencyP99Us);
    g_report.Add(name + " small frames", t.fps, "frames/s", tcp.fps);
    g_report.Add(name + " 4 MiB frames", t.bytesPerSec / 1048576.0, "MiB/s", tcp.bytesPerSec / 1048576.0);
  }
}

// CPU of one stream over g_seconds: the whole process (simulator included) and the
// receive thread (measured inside the callback, which runs on it).
struct CpuRun {
  double processPct = 0, recvPct = 0, fps = 0, avgFrame = 0;
};

// Streams from one simulated device for g_seconds and takes differences of counters read before
// and after. Failure to start or log in ends the process.
CpuRun StreamCpu(const sim::DeviceConfig &dev) {
  CpuRun r;
  sim::Simulator sim;
  if (sim.Start({dev}) != 0) std::exit(1);
  Host host;
  QVP2P_HANDLE h = nullptr;
  if (QVP2P_Login(&h, dev.uid.c_str(), dev.user.c_str(), dev.password.c_str()) != 0) std::exit(1);
  QVP2P_SetStreamCallBack(h, &Host::OnStream, &host);
  QVP2P_StartStream(h, 1, 0);
  // More than 10 frames must have arrived first, which keeps login and stream start out of the
  // figures.
  WaitUntil([&] { return host.frames.load() > 10; }, 10000);
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const double recv0 = host.recvCpu.load();
  const uint64_t v0 = host.videoFrames.load(), b0 = host.videoBytes.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
  // The measured time, since the sleep may last longer than asked.
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  r.processPct = 100 * (CpuSeconds(RUSAGE_SELF) - cpu0) / wall;
  r.recvPct = 100 * (host.recvCpu.load() - recv0) / wall;
  const uint64_t frames = host.videoFrames.load() - v0;
  r.fps = static_cast<double>(frames) / wall;
  r.avgFrame = frames ? static_cast<double>(host.videoBytes.load() - b0) / static_cast<double>(frames) : 0;
  QVP2P_StopStream(h);
  QVP2P_Logout(h);
  sim.Stop();
  return r;
}

void PrintCpu() {
  sim::DeviceConfig dev;
  dev.uid = "AAAA-900010-BCDEF";
  dev.network = sim::Network::kPpcs;
  dev.logins = sim::kLoginPlain;
  dev.streamInfo = sim::StreamInfo{4, 1920, 1080, 0};
  dev.videoSource = sim::VideoSource::kH264;
  // Stays all zero without an encoder; the synthetic run below then falls back to 25 fps and 20000
  // bytes.
  CpuRun h264{};
  if (sim::media::Available()) {
    h264 = StreamCpu(dev);
    std::printf("1080p H.264 + A-law, one session: process %.1f %% of a core (encoder included), receive thread %.2f %%; "
                "%.1f fps, %.0f bytes a frame\n",
                h264.processPct, h264.recvPct, h264.fps, h264.avgFrame);
  } else {
    std::printf("1080p H.264: no media encoder in this build\n");
  }
  // Copies the H.264 configuration and changes the source, so that the difference between the two
  // runs is the encoder's share.
  sim::DeviceConfig syn = dev;
  syn.uid = "AAAA-900011-BCDEF";
  syn.videoSource = sim::VideoSource::kSynthetic;
  syn.syntheticFps = h264.fps > 1 ? static_cast<uint32_t>(std::lround(h264.fps)) : 25;
  // The average includes the 16 header bytes, which are taken off here: 20016 becomes 20000. The
  // test also keeps the subtraction from going negative.
  syn.syntheticFrameBytes = h264.avgFrame > 16 ? static_cast<uint32_t>(h264.avgFrame - 16) : 20000;
  syn.syntheticGop = 50;
  const CpuRun s = StreamCpu(syn);
  std::printf("same rate from the synthetic source: process %.2f %% (library + P2P both sides + simulator writer), "
              "receive thread %.2f %%; encoder share about %.1f %%\n",
              s.processPct, s.recvPct, h264.processPct - s.processPct);
  if (h264.fps > 0) g_report.Add("live: 1080p H.264 stream, process CPU", h264.processPct, "% core");
  g_report.Add("live: synthetic 1080p stream, process CPU", s.processPct, "% core");
  g_report.Add("live: synthetic 1080p stream, receive thread CPU", s.recvPct, "% core");
}

void PrintMemory() {
  for (int n : {1, 16, 64}) {
    std::vector<sim::DeviceConfig> devs;
    for (int i = 0; i < n; ++i) {
      sim::DeviceConfig d;
      char uid[40];
      // Even sessions use PPCS and odd ones PPPP. The number is distinct across the three rounds:
      // n = 16, i = 3 gives XXXX-911603-BCDEF.
      std::snprintf(uid, sizeof uid, "%s-%06d-BCDEF", i % 2 ? "XXXX" : "AAAA", 910000 + n * 100 + i);
      d.uid = uid;
      d.network = i % 2 ? sim::Network::kPppp : sim::Network::kPpcs;
      d.logins = sim::kLoginPlain;
      d.streamInfo = sim::StreamInfo{4, 640, 360, 0};
      d.syntheticFps = 25;
      d.syntheticFrameBytes = 4000;
      devs.push_back(d);
    }
    sim::Simulator sim;
    if (sim.Start(devs) != 0) std::exit(1);
    std::vector<QVP2P_HANDLE> hs(n, nullptr);
    // Sized once and never grown: the callbacks hold pointers to the elements, and a Host with its
    // mutex and atomics cannot be moved.
    std::vector<Host> hosts(n);
    for (int i = 0; i < n; ++i) {
      if (QVP2P_Login(&hs[i], devs[i].uid.c_str(), "admin", "123456") != 0) std::exit(1);
      QVP2P_SetStreamCallBack(hs[i], &Host::OnStream, &hosts[i]);
    }
    // Lets the logins settle, so that their memory is part of the baseline and not charged to
    // streaming.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = RssKiB();
    for (int i = 0; i < n; ++i) QVP2P_StartStream(hs[i], 1, 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = RssKiB();
    std::printf("%2d streaming sessions: resident %+ld KiB over the logged-in state, %.0f KiB a session "
                "(client and in-process device side)\n",
                n, after - before, static_cast<double>(after - before) / n);
    g_report.Add("live: RSS per streaming session of " + std::to_string(n) + " (with device)",
                 static_cast<double>(after - before) / n, "KiB");
    std::vector<std::thread> out;
    // Stops and logs out on one thread per session, so that the waits of up to 64 sessions overlap
    // instead of adding up.
    for (int i = 0; i < n; ++i) {
      out.emplace_back([&, i] {
        QVP2P_StopStream(hs[i]);
        QVP2P_Logout(hs[i]);
      });
    }
    for (auto &t : out) t.join();
    sim.Stop();
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Options come in name and value pairs; an unknown name is skipped with its value. Text that is
  // not a number reads as 0 and is raised to the minimum.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) g_frames = std::max(50, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) g_seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  // Held until main returns, so it covers the server's whole life; the server is started only if
  // the lock was obtained.
  rdz::testenv::BuiltinPortsLock lock;
  if (!lock.held() || rdz::testenv::StartP2pTestServer(rdz::testenv::kRelayAddr) != 0) {
    std::fprintf(stderr, "the built-in P2P ports are not available\n");
    return 1;
  }
  if (QVP2P_Init(QVP2P_INTERFACE_VERSION, rdz::settings::kPpcsHostDefaultText) != 0) {
    std::fprintf(stderr, "QVP2P_Init failed\n");
    return 1;
  }
  // Line buffering shows each result as it is printed, even when the output goes to a pipe or a
  // file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  PrintThroughput();
  PrintCpu();
  PrintMemory();
  // The library is shut down before the server that it talks to.
  QVP2P_DeInit();
  rdz::testenv::StopP2pTestServer();
  g_report.Print();
  return 0;
}
