// The stream-control loop's CPU time per streaming session against a receive-like
// thread's, both on real time over a scripted tunnel that yields 25 video frames a
// second. Figures are per session and per second of streaming, and their ratio.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/session.h"
#include "session/session_handle.h"
#include "bench_report.h"
#include "fake_tunnel.h"
#include "media/channel_access.h"
#include "media/stream_ctrl.h"
#include "proto/device_wire.h"

namespace {

using namespace rdz;
using testing::Bytes;
using testing::FakeDevice;
using testing::FakeTunnel;
using testing::Reply;

// 1000 / 40 gives the 25 frames a second.
constexpr uint32_t kFrameMs = 40;
constexpr uint32_t kPayload = 5000;  // about 1 Mbit/s at 25 fps
constexpr uint32_t kFrameBuffer = 0x400000;

// CPU time the calling thread has used since it started. Read as a thread's last act, it is the
// cost of that thread's whole run.
double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A device that writes one video frame every 40 ms on the live channel.
class FrameTunnel : public FakeTunnel {
 public:
  explicit FrameTunnel(std::shared_ptr<FakeDevice> d) : FakeTunnel(std::move(d)) {}
  // Blocks until the next frame is due, fills in header and payload, and returns the total size.
  // The channel and timeout arguments are ignored, and a buffer too small for the frame is refused
  // before any waiting.
  int32_t DAZA_ReadAVFrame(int32_t, int32_t, uint8_t *buffer, uint32_t size, uint32_t) override {
    if (size < wire::kAvHeaderSize + kPayload) return QVP2P_ERROR_BUF;
    if (next_ == std::chrono::steady_clock::time_point{}) next_ = std::chrono::steady_clock::now();
    // Advances from the previous due time, not from now, so delays do not add up: after a late
    // call the next sleeps are shorter or skipped until the schedule is met again.
    next_ += std::chrono::milliseconds(kFrameMs);
    std::this_thread::sleep_until(next_);
    stamp_ += kFrameMs;
    wire::StoreU32(buffer, wire::kFlagVideo);
    wire::StoreU32(buffer + 4, kPayload);
    wire::StoreU32(buffer + 8, stamp_);
    // The stamp grows by 40 a frame, so each 50th frame (2000 / 40) is a key frame.
    wire::StoreU32(buffer + 12, stamp_ % 2000 == 0 ? wire::kFrameTypeKey : 0);
    std::memset(buffer + wire::kAvHeaderSize, static_cast<int>(stamp_ & 0xFF), kPayload);
    return static_cast<int32_t>(wire::kAvHeaderSize + kPayload);
  }

 private:
  // The schedule and the stamp have no lock, so a tunnel must be read by one thread at a time.
  std::chrono::steady_clock::time_point next_{};
  uint32_t stamp_ = 0;
};

// Global because the tunnel factory is a plain function without captures. Run replaces it before
// installing the factory, and the tunnels of one run share it.
std::shared_ptr<FakeDevice> g_device;
CP2PTun *MakeTunnel(int32_t, void *) {
  return new FrameTunnel(g_device);
}

struct Figures {
  double ctrlUs = 0, recvUs = 0;  // CPU time summed over sessions
  // Loop passes of stream control over all sessions of the run, printed as wakeups.
  uint64_t passes = 0;
  // Number of 0xF002 requests the device received after the logins.
  size_t steps = 0;
};

// The receive thread's work for the counters that stream control reads.
void ReceiveLike(SessionHandle *s, double *cpuUs) {
  std::vector<uint8_t> buffer(kFrameBuffer);
  // Volatile, so that the compiler must keep the read of the frame's last byte.
  volatile uint32_t sink = 0;
  // The flag is checked once per frame, so a stop is noticed within about 40 ms.
  while (s->s32StreamRun.load() == 1) {
    int32_t n = ReadLiveFrame(s, wire::kChannelLive, buffer.data(), kFrameBuffer, 15000);
    if (n < 0) continue;
    sink = sink + buffer[static_cast<size_t>(n) - 1];  // stands in for the host's copy
    s->u32RecvFrames.fetch_add(1);
    s->u32LastTimeStamp.store(wire::LoadU32(buffer.data() + 8));
  }
  *cpuUs = ThreadCpuUs();
}

// Logs in the sessions, runs a receive loop and a stream-control loop on two threads for each, and
// adds up the CPU time they report at exit. A windowSleepMax of 1 gives the 1 ms poll and 0 the
// shipped behaviour.
Figures Run(int sessions, double seconds, uint32_t windowSleepMax) {
  test_seams::SetStreamCtrlWindowSleepMax(windowSleepMax);
  g_device = std::make_shared<FakeDevice>();
  // Replies and factory must be in place before the first login, which already talks to the
  // device.
  g_device->replies[0x4117] = {Reply{Bytes(376, 0)}};
  g_device->replies[0xF001] = {Reply{}};
  test_seams::SetTunnelFactory(MakeTunnel, nullptr);

  std::vector<QVP2P_HANDLE> handles(static_cast<size_t>(sessions), nullptr);
  for (auto &h : handles) {
    if (QVP2P_Login(&h, "AAAA-000001-ABCDE", "admin", "secret") != 0) {
      std::fprintf(stderr, "login failed\n");
      std::exit(1);
    }
    SessionHandle *s = FromHandle(h);
    // The stream's state is filled in by hand, because the bench runs the two loops itself instead
    // of starting a stream through the API.
    s->stStreamInfo.u32Width = 1920;
    s->stStreamInfo.u32Height = 1080;
    s->s32NetType = 1;
    s->s32FixP2P = 0;
    s->stVideoInfo = VideoInfo{0, 1, 0, 25, 1024, 1, 50};
    InitStreamCtrlTable(s);
    // Must be 1 before the threads start, or the receive loop would end at once.
    s->s32StreamRun = 1;
  }
  const size_t before = g_device->Requests().size();  // the logins' own requests
  // The pass counter runs on across runs, so only the difference counts.
  const uint64_t passes = test_seams::StreamCtrlPasses();

  // Sized up front: the threads write through pointers to these elements, which must not move.
  std::vector<double> ctrl(handles.size()), recv(handles.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < handles.size(); ++i) {
    SessionHandle *s = FromHandle(handles[i]);
    threads.emplace_back(ReceiveLike, s, &recv[i]);
    threads.emplace_back([s, out = &ctrl[i]] {
      ThreadStreamCtrl(s);
      *out = ThreadCpuUs();
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (auto h : handles)
    FromHandle(h)->s32StreamRun = 0;
  for (auto &t : threads)
    t.join();

  Figures f;
  // Read after the joins, when no loop can add passes or requests any more.
  f.passes = test_seams::StreamCtrlPasses() - passes;
  auto requests = g_device->Requests();
  for (size_t i = before; i < requests.size(); ++i)
    f.steps += requests[i].command == 0xF002;
  for (size_t i = 0; i < handles.size(); ++i) {
    f.ctrlUs += ctrl[i];
    f.recvUs += recv[i];
    // Only after the joins, since both threads work on the session behind the handle.
    QVP2P_Logout(handles[i]);
  }
  // Puts both test settings back, so that nothing carries over into the next run.
  test_seams::SetTunnelFactory(nullptr, nullptr);
  test_seams::SetStreamCtrlWindowSleepMax(0);
  return f;
}

rdz::bench::Report g_report("stream_ctrl");

void Print(const char *name, const Figures &f, int sessions, double seconds) {
  // Session-seconds: 4 sessions for 10 s make 40, so 4000 us of CPU in total prints as 100 us/s.
  const double per = sessions * seconds;
  g_report.Add(std::string("stream ctrl: CPU, ") + name + " (base: receive)", f.ctrlUs / per, "us/s", f.recvUs / per);
  std::printf("%-28s ctrl %8.1f us/s  recv %8.1f us/s  ctrl/recv %6.2f  wakeups %7.1f /s  steps %zu\n", name,
              f.ctrlUs / per, f.recvUs / per, f.recvUs > 0 ? f.ctrlUs / f.recvUs : 0.0,
              static_cast<double>(f.passes) / per, f.steps);
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 10;
  int sessions = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (a == "--sessions")
      sessions = std::atoi(argv[i + 1]);
  }
  std::printf("stream control vs receive, %d sessions, %.0f s, 25 fps, %u-byte frames (per session)\n", sessions,
              seconds, kPayload);
  // One loop pass reads the local time at least once.
  const double t0 = ThreadCpuUs();
  LocalTime lt{};
  constexpr int kCalls = 20000;
  for (int i = 0; i < kCalls; ++i)
    GetLocalTime(&lt);
  std::printf("GetLocalTime: %.2f us CPU per call\n", (ThreadCpuUs() - t0) / kCalls);
  // The two variants run one after the other, so neither competes with the other for the
  // processor.
  Figures poll = Run(sessions, seconds, 1);
  Figures shipped = Run(sessions, seconds, 0);
  Print("poll every 1 ms", poll, sessions, seconds);
  Print("sleep towards window end", shipped, sessions, seconds);
  if (shipped.ctrlUs > 0) std::printf("stream-control CPU, 1 ms poll / shipped: %.1fx\n", poll.ctrlUs / shipped.ctrlUs);
  g_report.Print();
  return 0;
}
