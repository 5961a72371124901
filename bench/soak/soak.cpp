// rdz_soak: many sessions streaming (synthetic video), commanding (0x3101 / 0x3102)
// and downloading SD-card recordings against rdz_camera_sim programs and an
// rdz_p2p_server program on a free port, while a seeded fault scheduler kills,
// stalls (SIGSTOP) and restarts devices and the P2P server. Ends with the faults
// injected, the recoveries seen, the failed operations by code, and this process's
// memory, threads and descriptors (sampled every second) at its baseline, peak,
// the end of the faults and after the recovery. Exit 0 when every session
// recovered from every fault and the resources came back within the margins.
// The devices take the kinds of the mix in turn (--mix, DeviceMix): both P2P
// networks, each with plain and encrypted logins, unless the mix names fewer.
//
//   rdz_soak [--minutes N] [--sessions N] [--devices N] [--seed S] [--mix KINDS]
//            [--faults KIND,...] [--sim PATH] [--p2p-server PATH] [--keep]
//            [--debug-on-fail]
//
// --faults limits the scheduler to the kinds named (kill, stall, restart,
// server-kill, server-stall; all of them by default), so that each kind's cost
// can be read on its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "RiDizIvo.h"
#include "base/net.h"
#include "base/process.h"
#include "core/server_text.h"
#include "p2p_api_common.h"
#include "sdcard/sdcard.h"
#include "soak_stats.h"

namespace rdz::soak {
namespace {

using Clock = std::chrono::steady_clock;

// Every time in the program counts from here: log stamps, fault starts and ends, the sessions'
// last successes and the deadlines in Soak::Run. It is set before main, so the minutes asked for
// include the setup. The clock is steady, so a change of the system time does not disturb the
// comparisons.
const Clock::time_point g_start = Clock::now();

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count();
}

void SleepMs(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Margins of the resources after the faults, against the baseline.
constexpr double kRssMargin = 0.10;
constexpr uint32_t kFdMargin = 2;
// The heap in use moves by a megabyte or so with what the streams hold in flight at
// the moment of a reading (13 MB for 32 sessions): its margin is 10% or this much,
// whichever is more, so that a short run does not fail on that noise.
constexpr uint64_t kHeapFloorKiB = 3072;
// A session counts as streaming again when frames came this long after the fault's end
// (a stalled device's buffered frames arrive at once).
constexpr int64_t kFramesPastEndMs = 3000;
// Quiet waits this long plus five seconds. A download that hangs is therefore given up by its own
// session before Quiet stops waiting for it.
constexpr int64_t kDownloadLimitMs = 60000;
constexpr int kDeviceStartTimeoutMs = 10000;
constexpr const char *kUser = "admin";
constexpr const char *kPassword = "soak-pw";

// The order matters: a kind's number is its index in Options::faults, in kWeights of Inject and in
// kNames of ParseFaults. A new kind needs an entry in each, a larger kFaultKinds, and a case in
// FaultName and in the restorer's switch.
enum class FaultKind { kDeviceKill, kDeviceStall, kDeviceRestart, kServerKill, kServerStall };
constexpr int kFaultKinds = 5;

struct Options {
  int minutes = 30;
  bool faults[kFaultKinds] = {true, true, true, true, true};
  int sessions = 32;
  int devices = 0;  // 0: one per two sessions
  uint64_t seed = 0;
  // Kept apart from the seed's value so that an explicit --seed 0 is used as given, while a
  // missing --seed draws a random one.
  bool seedGiven = false;
  bool keep = false;
  bool debugOnFail = false;  // the threads' stacks (gdb) and the descriptors when a margin fails
  std::string simPath;
  std::string serverPath;
  std::string mix = "all";
};

// ---- Device mix ------------------------------------------------------------------

// A kind of device: its UID prefix (which picks the client's network and login),
// the simulator's network and login words, and whether the client logs in encrypted.
struct DeviceKind {
  const char *name;
  const char *prefix;
  const char *network;
  const char *login;
  bool encrypted;
};

// Each name must be a four-letter network, a dash and the login word, because DeviceMix cuts it at
// fixed places. The table lives as long as the program, so the mix and the sessions keep plain
// pointers into it.
const DeviceKind kDeviceKinds[] = {
    {"ppcs-plain", "AAAA", "ppcs", "plain", false},
    {"pppp-plain", "XXXX", "pppp", "plain", false},
    {"ppcs-enc", "TTTT", "ppcs", "old", true},
    {"pppp-enc", "SSSS", "pppp", "new", true},
};

// The kinds of a comma-separated list of kind names, or "all", "ppcs", "pppp",
// "plain", "enc"; empty for an unknown name.
std::vector<const DeviceKind *> DeviceMix(const std::string &text) {
  std::vector<const DeviceKind *> out;
  size_t at = 0;
  // The test is <= so that an empty word is still looked at: "" and "all," both end in an empty
  // word, which matches no kind and makes the whole list invalid. After the last word `at` is size
  // + 1 and the loop ends.
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string word = text.substr(at, comma - at);
    bool known = false;
    for (const DeviceKind &k : kDeviceKinds) {
      const std::string name = k.name;
      // For "ppcs-enc", substr(0, 4) is "ppcs" and substr(5) is "enc", so a word can name one
      // kind, a network or a login style.
      if (word == "all" || word == name || word == name.substr(0, 4) || word == name.substr(5)) {
        // A kind enters once, at its first mention. "enc,ppcs" gives ppcs-enc, pppp-enc,
        // ppcs-plain: the second word finds ppcs-enc already there.
        if (std::find(out.begin(), out.end(), &k) == out.end()) out.push_back(&k);
        known = true;
      }
    }
    if (!known) return {};
    at = comma + 1;
  }
  return out;
}

// The login a session or a probe makes on a device of this kind.
int32_t LoginTo(const DeviceKind &kind, QVP2P_HANDLE *h, const std::string &uid, const char *user,
                const char *password) {
  return kind.encrypted ? QVP2P_EncLogin(h, uid.c_str(), user, password, 1)
                        : QVP2P_Login(h, uid.c_str(), user, password);
}

// Flushed after each line so that a log sent to a file or a pipe can be followed while the run
// lasts. NowMs is written with its full namespace so that the macro also works outside it.
#define SOAK_LOG(...)                                                               \
  do {                                                                              \
    std::printf("[%7.1f] ", static_cast<double>(rdz::soak::NowMs()) / 1000.0);     \
    std::printf(__VA_ARGS__);                                                       \
    std::printf("\n");                                                              \
    std::fflush(stdout);                                                            \
  } while (0)

// ---- Child programs -------------------------------------------------------------

// Reads lines until one starts with `want`; the lines in *seen.
bool WaitLine(proc::ChildProcess *child, const std::string &want, int timeoutMs, std::vector<std::string> *seen) {
  // One deadline covers all the lines: each read gets only the time that is left, so a child that
  // keeps printing other lines cannot stretch the wait.
  const int64_t until = NowMs() + timeoutMs;
  for (;;) {
    const int64_t left = until - NowMs();
    if (left <= 0) return false;
    std::string line;
    const proc::LineResult r = child->ReadLine(&line, static_cast<int>(left));
    if (r == proc::LineResult::kEnd) return false;
    if (r == proc::LineResult::kTimeout) return false;
    if (seen != nullptr) seen->push_back(line);
    if (line.rfind(want, 0) == 0) return true;
  }
}

// The P2P server as a child process that can be killed, frozen and started again. The object
// outlives its processes: it keeps the port between them, while each Start makes a new
// ChildProcess. Kill, Suspend and Resume need an earlier Start.
class ServerProgram {
 public:
  ServerProgram(std::string path, std::string logPath) : path_(std::move(path)), log_(std::move(logPath)) {}

  // First start on a free port; later starts on the same one.
  bool Start() {
    child_ = std::make_unique<proc::ChildProcess>();
    proc::ProcessOptions o;
    // Port 0 on the first start lets the system choose one. Later starts pass the port learned
    // then, because the server text, the environment variable and the device configs made in Setup
    // all carry it.
    o.argv = {path_, "--listen", "127.0.0.1:" + std::to_string(port_), "--no-relay"};
    o.stdoutTo = proc::Output::kPipe;
    o.stderrTo = proc::Output::kFile;
    // The start number goes into the file name, so a restarted server writes a log of its own and
    // the log of the killed one stays readable.
    o.stderrFile = log_ + "." + std::to_string(++starts_);
    std::string error;
    if (!child_->Start(o, &error)) {
      SOAK_LOG("p2p server: %s", error.c_str());
      return false;
    }
    std::vector<std::string> lines;
    // The lines before "ready" are collected because the port is announced in one of them. A child
    // that is not ready within five seconds is killed and reaped, so the caller may simply call
    // Start again.
    if (!WaitLine(child_.get(), "ready", 5000, &lines)) {
      child_->Kill();
      child_->Wait(proc::kInfinite);
      return false;
    }
    for (const std::string &l : lines) {
      net::Endpoint e{};
      // The 7 skips "listen ", so what is parsed is the bare endpoint.
      if (l.rfind("listen ", 0) == 0 && p2p::ParseEndpoint(l.c_str() + 7, &e)) port_ = e.port;
    }
    return port_ != 0;
  }
  void Kill() {
    child_->Kill();
    // Waiting after the kill reaps the process, so no zombie is left and the port's old owner is
    // gone before the next Start.
    child_->Wait(proc::kInfinite);
  }
  void Stop() {
    if (!child_) return;
    child_->Terminate();
    // The program gets three seconds to end by itself, then it is killed, so Teardown cannot hang
    // on it.
    if (!child_->Wait(3000).exited) Kill();
  }
  void Suspend() { child_->Suspend(); }
  void Resume() { child_->Resume(); }
  uint16_t port() const { return port_; }

 private:
  std::string path_;
  std::string log_;
  uint16_t port_ = 0;
  int starts_ = 0;
  std::unique_ptr<proc::ChildProcess> child_;
};

// One simulator process serving one device from its JSON config. It follows the same pattern as
// ServerProgram: a new ChildProcess and a new log file for each start, and a reaped process after
// Kill or Stop.
class DeviceProgram {
 public:
  DeviceProgram(std::string simPath, std::string configPath, std::string logPath)
      : sim_(std::move(simPath)), config_(std::move(configPath)), log_(std::move(logPath)) {}

  bool Start() {
    child_ = std::make_unique<proc::ChildProcess>();
    proc::ProcessOptions o;
    o.argv = {sim_, "--devices", config_, "--ignore-stdin"};
    o.stdoutTo = proc::Output::kPipe;
    o.stderrTo = proc::Output::kFile;
    o.stderrFile = log_ + "." + std::to_string(++starts_);
    if (!child_->Start(o)) return false;
    // The start counts as done only when the simulator prints its "listening" line. Otherwise the
    // process is killed here, so the restorer's retry loop never has two simulators running for
    // one device.
    if (WaitLine(child_.get(), "listening", kDeviceStartTimeoutMs, nullptr)) return true;
    Kill();
    return false;
  }
  void Kill() {
    if (!child_) return;
    child_->Kill();
    child_->Wait(proc::kInfinite);
  }
  void Stop() {
    if (!child_) return;
    child_->Terminate();
    if (!child_->Wait(5000).exited) Kill();
  }
  void Suspend() { child_->Suspend(); }
  void Resume() { child_->Resume(); }

 private:
  std::string sim_;
  std::string config_;
  std::string log_;
  int starts_ = 0;
  std::unique_ptr<proc::ChildProcess> child_;
};

// ---- Sessions --------------------------------------------------------------------

struct Shared {
  Counts failures;
  Counts events;
  // Ends the loops of the session workers and of the three helper threads. It must be set before
  // Session::Close, which joins a worker.
  std::atomic<bool> stop{false};
  // Pauses new commands, new downloads and fresh logins while Quiet measures. The streams and a
  // download already running go on.
  std::atomic<bool> quiesce{false};
  // Filled in Setup before any session opens and only read afterwards, so the workers use it
  // without a lock.
  std::vector<sim::Recording> recordings;
};

// One client of one device. A worker thread issues the commands and downloads, the library's
// callbacks count what arrives, and the Checker thread reads the times of the last successes. The
// session logs in only once: after a fault, streaming has to come back on the same handle.
class Session {
 public:
  Session(Shared *shared, int device, std::string uid, const DeviceKind *kind, uint64_t seed)
      : shared_(shared), device_(device), uid_(std::move(uid)), kind_(kind), rng_(seed) {}

  int device() const { return device_; }
  const std::string &uid() const { return uid_; }
  int64_t lastFrameMs() const { return lastFrameMs_.load(); }
  int64_t lastCommandOkMs() const { return lastCommandOkMs_.load(); }
  int64_t lastDownloadOkMs() const { return lastDownloadOkMs_.load(); }
  uint64_t frames() const { return frames_.load(); }
  uint64_t downloads() const { return downloadsOk_.load(); }
  uint64_t commands() const { return commandsOk_.load(); }
  bool idle() const { return idle_.load(); }

  int32_t Open() {
    int32_t r = LoginTo(*kind_, &h_, uid_, kUser, kPassword);
    if (r != 0) return r;
    // The callbacks are set before the stream starts so that its first frames are counted.
    QVP2P_SetEventCallBack(h_, OnEvent, this);
    QVP2P_SetStreamCallBack(h_, OnStream, this);
    QVP2P_SetDownloadCallback(h_, OnDownload, this);
    QVP2P_SetDownloadEventCallback(h_, OnDownloadEvent, this);
    // Nothing else in the session renews the connection, so recovery from a fault rests on this
    // setting.
    QVP2P_SetReconnect(h_, 3000);
    r = QVP2P_StartStream(h_, 1, 0);
    if (r != 0) return r;
    // The worker starts last because it uses h_ at once. If the stream did not start, there is no
    // worker, but h_ stays set and Close still logs out.
    worker_ = std::thread([this] { Run(); });
    return 0;
  }

  void Close() {
    // The join returns only once shared_->stop is set. After it, this thread is the only one using
    // downloading_ and h_, so they can be read without a lock.
    if (worker_.joinable()) worker_.join();
    if (h_ == nullptr) return;
    if (downloading_) QVP2P_StopDownload(h_);
    QVP2P_StopStream(h_);
    QVP2P_Logout(h_);
    h_ = nullptr;
  }

 private:
  static void QVP2P_CDECL OnEvent(QVP2P_HANDLE, int32_t event, void *user) {
    auto *self = static_cast<Session *>(user);
    self->shared_->events.Add("event", std::to_string(event));
  }
  static void QVP2P_CDECL OnStream(QVP2P_HANDLE, int32_t type, const void *, uint32_t, void *user) {
    auto *self = static_cast<Session *>(user);
    // Only data frames move lastFrameMs_, so other stream notices cannot make a broken session
    // look recovered.
    if (type != QVP2P_DATA_FRAME) return;
    self->frames_.fetch_add(1);
    self->lastFrameMs_.store(NowMs());
  }
  static void QVP2P_CDECL OnDownload(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
    auto *self = static_cast<Session *>(user);
    if (type != QVP2P_DATA_FRAME) return;
    // A data call with a null pointer and no length marks the end of the recording. The callback
    // only sets a flag; the worker judges the result in CheckDownload.
    if (data == nullptr && length == 0) {
      self->downloadEnded_.store(true);
    } else {
      self->downloadBytes_.fetch_add(length);
    }
  }
  static void QVP2P_CDECL OnDownloadEvent(QVP2P_HANDLE, int32_t event, void *user) {
    auto *self = static_cast<Session *>(user);
    self->shared_->events.Add("download event", std::to_string(event));
  }

  void Fail(const char *op, const std::string &why) { shared_->failures.Add(op, why); }

  // One round trip: it reads the record with 0x3101 and sends the same bytes back with 0x3102. It
  // counts as one success only when both calls work, and that time is what the Checker compares
  // with a fault's end.
  void Command() {
    uint8_t record[28] = {};
    record[4] = 1;  // u32MainSub: the main stream
    const int32_t got = QVP2P_GetConfig(h_, 0x3101, record, sizeof record);
    if (got < 0) {
      Fail("GetConfig", CodeName(got));
      return;
    }
    const int32_t set = QVP2P_SetConfig(h_, 0x3102, record, sizeof record);
    if (set != 0) {
      Fail("SetConfig", CodeName(set));
      return;
    }
    commandsOk_.fetch_add(1);
    lastCommandOkMs_.store(NowMs());
  }

  void StartDownload() {
    const auto &recs = shared_->recordings;
    current_ = recs[std::uniform_int_distribution<size_t>(0, recs.size() - 1)(rng_)];
    const std::vector<uint8_t> request = sim::BuildDownloadRequest({current_.id, current_.start});
    // The counters are reset before the request goes out, so bytes and the end mark that arrive
    // early belong to this download and are not wiped.
    downloadBytes_.store(0);
    downloadEnded_.store(false);
    downloadStartMs_ = NowMs();
    const int32_t r = QVP2P_StartDownload(h_, 0, request.data(), static_cast<uint32_t>(request.size()));
    if (r != 0) {
      Fail("StartDownload", CodeName(r));
      // downloading_ is still false here, so neither CheckDownload nor Close would stop this
      // attempt. The next one waits a second, so a dead device is not asked on each 100 ms round.
      QVP2P_StopDownload(h_);
      nextDownloadMs_ = NowMs() + 1000;
      return;
    }
    downloading_ = true;
  }

  void CheckDownload() {
    const int64_t now = NowMs();
    // The status is read before the end flag. If the end arrives between the two reads, the
    // download is then judged by its size and not reported as broken.
    const int32_t status = QVP2P_GetDownloadStatus(h_);
    const bool ended = downloadEnded_.load();
    const char *why = nullptr;
    if (ended) {
      // The end mark alone is not success: the bytes received must equal the size that the index
      // of the sample card gave for this recording.
      if (downloadBytes_.load() != current_.size) why = "wrong size";
    } else if (status == 0) {
      why = "broken";
    } else if (status == -1) {
      why = "failed";
    } else if (now - downloadStartMs_ > kDownloadLimitMs) {
      why = "no end in time";
    } else {
      return;
    }
    QVP2P_StopDownload(h_);
    downloading_ = false;
    if (why != nullptr) {
      Fail("Download", why);
      nextDownloadMs_ = now + 1000;
    } else {
      downloadsOk_.fetch_add(1);
      lastDownloadOkMs_.store(NowMs());
      nextDownloadMs_ = now + std::uniform_int_distribution<int64_t>(1000, 4000)(rng_);
    }
  }

  // The worker's loop, one round each 100 ms. The first command and download start at random
  // offsets so that the sessions do not all act at once. Both calls run on this thread, so a slow
  // command also delays the look at a running download.
  void Run() {
    int64_t nextCommandMs = NowMs() + std::uniform_int_distribution<int64_t>(0, 1000)(rng_);
    nextDownloadMs_ = NowMs() + std::uniform_int_distribution<int64_t>(0, 3000)(rng_);
    while (!shared_->stop.load()) {
      const bool quiet = shared_->quiesce.load();
      const int64_t now = NowMs();
      if (!quiet && now >= nextCommandMs) {
        Command();
        nextCommandMs = NowMs() + std::uniform_int_distribution<int64_t>(700, 1300)(rng_);
      }
      // A running download is followed during a quiet phase too; only new ones are held back. This
      // is how a session gets to idle.
      if (downloading_) {
        CheckDownload();
      } else if (!quiet && now >= nextDownloadMs_) {
        StartDownload();
      }
      // Uses the value of `quiet` read at the top of the round. A session whose command began
      // before the pause is therefore not idle until a whole round has seen the pause.
      idle_.store(quiet && !downloading_);
      SleepMs(100);
    }
  }

  Shared *shared_;
  int device_;
  std::string uid_;
  const DeviceKind *kind_;
  std::mt19937_64 rng_;
  QVP2P_HANDLE h_ = nullptr;
  std::thread worker_;

  // These are atomic because the callbacks and the worker write them while the Checker and Report
  // read them. The times start at -1, which is before any fault's end, so an operation that never
  // worked cannot count as a recovery.
  std::atomic<uint64_t> frames_{0};
  std::atomic<int64_t> lastFrameMs_{-1};
  std::atomic<int64_t> lastCommandOkMs_{-1};
  std::atomic<int64_t> lastDownloadOkMs_{-1};
  std::atomic<uint64_t> commandsOk_{0};
  std::atomic<uint64_t> downloadsOk_{0};
  std::atomic<bool> idle_{false};

  // This and the three fields after it belong to the worker and need no lock. The two atomics that
  // follow are shared with OnDownload.
  bool downloading_ = false;
  sim::Recording current_;
  int64_t downloadStartMs_ = 0;
  int64_t nextDownloadMs_ = 0;
  std::atomic<uint64_t> downloadBytes_{0};
  std::atomic<bool> downloadEnded_{false};
};

// ---- Faults ----------------------------------------------------------------------

const char *FaultName(FaultKind k) {
  switch (k) {
    case FaultKind::kDeviceKill: return "device kill";
    case FaultKind::kDeviceStall: return "device stall";
    case FaultKind::kDeviceRestart: return "device restart";
    case FaultKind::kServerKill: return "server kill";
    case FaultKind::kServerStall: return "server stall";
  }
  return "?";
}

struct Fault {
  // Also its index in faults_, from which nothing is removed, so EndFault can find the fault by
  // it.
  int id = 0;
  FaultKind kind = FaultKind::kDeviceKill;
  int device = -1;  // -1: the P2P server
  int64_t startMs = 0;
  int64_t endMs = -1;  // when the target was back (running again, thawed)
  // Per session (by index): when it had streamed, commanded and downloaded since endMs; -1 not yet.
  std::vector<int64_t> recoveredMs;
  // Per device: a fresh login after endMs; -1 not yet.
  std::vector<int64_t> probedMs;
};

// The run as a whole. The thread in Run schedules the faults, each fault is carried out by a
// restorer thread, and three helpers sample the resources, probe the logins and check the
// recoveries. They meet in faults_ and the busy marks under mu_.
class Soak {
 public:
  explicit Soak(const Options &o) : o_(o), rng_(o.seed) {}
  int Run();

 private:
  bool Setup();
  void Teardown();
  void Sampler();
  void Prober();
  void Checker();
  void Scheduler(int64_t untilMs);
  void Inject();
  void EndFault(int id);
  bool AllRecovered();
  Sample Quiet(const char *what);
  int Report(const Sample &baseline, const Sample &faultEnd, const Sample &final, bool recovered);
  void DumpThreadsAndDescriptors();

  Options o_;
  std::mt19937_64 rng_;
  std::string dir_;
  Shared shared_;
  std::unique_ptr<ServerProgram> server_;
  std::vector<std::unique_ptr<DeviceProgram>> devices_;
  // The devices, their UIDs and kinds and the sessions are filled in Setup before any helper
  // starts and stay unchanged until Teardown has joined the helpers. That is why they are read
  // without mu_.
  std::vector<std::string> uids_;
  std::vector<const DeviceKind *> kinds_;  // of each device
  std::vector<std::unique_ptr<Session>> sessions_;
  SampleLog samples_;
  std::vector<std::thread> helpers_;
  // One thread per injected fault. Only the thread that runs Run adds to it and joins it.
  std::vector<std::thread> restorers_;

  std::mutex mu_;  // the fields below
  std::vector<Fault> faults_;
  std::vector<bool> deviceBusy_;  // a fault is on it
  bool serverBusy_ = false;
  std::vector<int64_t> probedOkMs_;
  // For each device, the end of the latest fault that still calls for a fresh login, or -1 when
  // none does.
  std::vector<int64_t> needProbeSince_;
};

bool Soak::Setup() {
  dir_ = "/tmp/rdz_soak_" + std::to_string(getpid());
  std::filesystem::create_directories(dir_);
  const std::string card = dir_ + "/card";
  std::string error;
  if (sim::MakeSampleFolder(card, sim::SampleOptions{}, &error) != 0 ||
      sim::IndexFolder(card, &shared_.recordings, &error) != 0 || shared_.recordings.empty()) {
    SOAK_LOG("sample card: %s", error.c_str());
    return false;
  }
  // The server comes first because its port is known only once it runs, and the server text, the
  // environment variable and the device configs below all need that port.
  server_ = std::make_unique<ServerProgram>(o_.serverPath, dir_ + "/p2p_server.log");
  if (!server_->Start()) {
    SOAK_LOG("the P2P server did not start");
    return false;
  }
  const std::string text = p2p::EncodeServerText({net::Endpoint{0x7F000001, server_->port()}});
  SOAK_LOG("p2p server on 127.0.0.1:%u, server text %s", server_->port(), text.c_str());
  // Both libraries, here and in the device programs, on this server whatever text they hold.
  const std::string serverAddr = "127.0.0.1:" + std::to_string(server_->port());
  ::setenv(P2P_SERVER_ADDR_ENV, serverAddr.c_str(), 1);
  if (QVP2P_Init(QVP2P_INTERFACE_VERSION, text.c_str()) != 0) {
    SOAK_LOG("QVP2P_Init failed");
    return false;
  }

  // By default half as many devices as sessions, rounded up: 32 sessions give 16 devices, 5 give
  // 3, and 1 gives 1.
  const int devices = o_.devices > 0 ? o_.devices : std::max(1, (o_.sessions + 1) / 2);
  const std::vector<const DeviceKind *> mix = DeviceMix(o_.mix);
  for (int d = 0; d < devices; ++d) {
    const DeviceKind &kind = *mix[static_cast<size_t>(d) % mix.size()];
    char uid[32];
    // For d = 2 and the prefix TTTT this gives TTTT-700002-SOAKD. The number keeps the UIDs of one
    // run distinct.
    std::snprintf(uid, sizeof uid, "%s-%06d-SOAKD", kind.prefix, 700000 + d);
    uids_.push_back(uid);
    kinds_.push_back(&kind);
    const std::string config = dir_ + "/device" + std::to_string(d) + ".json";
    std::ofstream f(config);
    f << "{\"ppcs_init_text\": \"" << text << "\", \"devices\": [{\"uid\": \"" << uid
      << "\", \"network\": \"" << kind.network << "\", \"user\": \"" << kUser << "\", \"password\": \"" << kPassword
      << "\", \"logins\": [\"" << kind.login << "\"], \"server_text\": \"" << text
      << "\", \"stream\": {\"source\": \"synthetic\", \"fps\": 15, \"frame_bytes\": 3000, \"gop\": 15},"
      << " \"sdcard\": {\"folder\": \"" << card << "\", \"bytes_per_second\": 1048576}}]}\n";
    f.close();
    devices_.push_back(std::make_unique<DeviceProgram>(o_.simPath, config, dir_ + "/device" + std::to_string(d) + ".log"));
  }
  // Sized before the helpers and Inject run, since both index these vectors by device without
  // checking.
  deviceBusy_.assign(devices, false);
  probedOkMs_.assign(devices, -1);
  needProbeSince_.assign(devices, -1);
  {
    // The devices are started side by side, because each start may wait up to ten seconds for its
    // line. All threads are joined before the count of failures is read.
    std::vector<std::thread> starts;
    std::atomic<int> failed{0};
    for (auto &d : devices_) {
      starts.emplace_back([&failed, dev = d.get()] {
        if (!dev->Start()) failed.fetch_add(1);
      });
    }
    for (auto &t : starts) t.join();
    if (failed.load() != 0) {
      SOAK_LOG("%d device programs did not start", failed.load());
      return false;
    }
  }
  std::string kinds;
  for (const DeviceKind *k : mix) kinds += std::string(kinds.empty() ? "" : ", ") + k->name;
  SOAK_LOG("%d devices up (%s in turn)", devices, kinds.c_str());

  for (int i = 0; i < o_.sessions; ++i) {
    // The sessions go round the devices: 5 sessions on 3 devices land on 0, 1, 2, 0, 1. With more
    // devices than sessions, the rest have no session and are tested by the Prober alone.
    const int d = i % devices;
    sessions_.push_back(std::make_unique<Session>(&shared_, d, uids_[d], kinds_[d], o_.seed + 1000 + i));
  }
  for (auto &s : sessions_) {
    const int32_t r = s->Open();
    if (r != 0) {
      SOAK_LOG("session on %s did not open: %s", s->uid().c_str(), CodeName(r).c_str());
      return false;
    }
  }
  SOAK_LOG("%d sessions streaming", o_.sessions);
  return true;
}

// Also runs after a Setup that failed halfway, so it has to cope with a missing server and with
// sessions that never opened. The order is fixed: stop the loops, let running faults finish, log
// the sessions out while their devices still run, and only then close the library and the
// programs.
void Soak::Teardown() {
  shared_.stop.store(true);
  for (auto &t : restorers_) t.join();
  restorers_.clear();
  for (auto &s : sessions_) s->Close();
  // The helpers must have ended before sessions_ is cleared, since the Checker walks it, and
  // before QVP2P_DeInit, since the Prober may be inside a login.
  for (auto &t : helpers_) t.join();
  helpers_.clear();
  sessions_.clear();
  QVP2P_DeInit();
  for (auto &d : devices_) d->Stop();
  if (server_) server_->Stop();
  if (!o_.keep && !dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void Soak::Sampler() {
  for (uint64_t n = 0; !shared_.stop.load(); ++n) {
    Sample s;
    // A reading that fails is left out, so it cannot distort the peak.
    if (TakeSample(&s)) {
      s.atMs = NowMs();
      samples_.Add(s);
      if (n % 30 == 0) {
        SOAK_LOG("RSS %llu KiB, %u threads, %u descriptors", static_cast<unsigned long long>(s.rssKiB), s.threads,
                 s.fds);
      }
    }
    SleepMs(1000);
  }
}

// Logs in afresh to each device that a fault touched since its last such login.
void Soak::Prober() {
  size_t next = 0;
  while (!shared_.stop.load()) {
    SleepMs(300);
    // A probe's own connection would show up in the quiet reading, so none is begun during it.
    if (shared_.quiesce.load()) continue;
    int device = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t k = 0; k < uids_.size(); ++k) {
        // The search starts after the device probed last, so one that keeps refusing the login
        // does not hold up the others.
        const size_t d = (next + k) % uids_.size();
        if (!deviceBusy_[d] && !serverBusy_ && needProbeSince_[d] >= 0) {
          device = static_cast<int>(d);
          next = d + 1;
          break;
        }
      }
    }
    if (device < 0) continue;
    // The time before the login, because only a login begun after a fault's end proves anything
    // about that fault. The login itself runs without mu_, as it may take long.
    const int64_t at = NowMs();
    QVP2P_HANDLE h = nullptr;
    const int32_t r = LoginTo(*kinds_[static_cast<size_t>(device)], &h, uids_[device], kUser, kPassword);
    if (r != 0) {
      // needProbeSince_ is left as it is, so the device is tried again when its turn comes. Each
      // failed try is counted.
      shared_.failures.Add("probe Login", CodeName(r));
      continue;
    }
    QVP2P_Logout(h);
    std::lock_guard<std::mutex> lock(mu_);
    probedOkMs_[device] = NowMs();
    // A later fault may have ended while the login ran. With a login begun at 5200, a fault ended
    // at 5000 is settled, but one ended at 5500 keeps its mark and gets another probe.
    if (needProbeSince_[device] >= 0 && needProbeSince_[device] <= at) needProbeSince_[device] = -1;
    for (Fault &f : faults_) {
      // One login settles all the earlier ended faults that still wait for this device, not just
      // the latest.
      if (f.endMs >= 0 && f.endMs <= at && f.probedMs[device] < 0) f.probedMs[device] = NowMs();
    }
  }
}

// Marks each ended fault's sessions recovered once they streamed, commanded and
// downloaded after its end.
void Soak::Checker() {
  while (!shared_.stop.load()) {
    SleepMs(500);
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now = NowMs();
    for (Fault &f : faults_) {
      if (f.endMs < 0) continue;
      for (size_t i = 0; i < sessions_.size(); ++i) {
        // The first time stays. This also skips the sessions that a device fault did not touch,
        // which Inject has already filled in.
        if (f.recoveredMs[i] >= 0) continue;
        const Session &s = *sessions_[i];
        // With a fault ended at 100000, a frame must have come after 103000, and a command and a
        // download must have finished after 100000. A recovery time in the report is therefore
        // always more than three seconds, and it includes the wait for a whole download.
        if (s.lastFrameMs() > f.endMs + kFramesPastEndMs && s.lastCommandOkMs() > f.endMs &&
            s.lastDownloadOkMs() > f.endMs) {
          f.recoveredMs[i] = now;
        }
      }
    }
  }
}

bool Soak::AllRecovered() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Fault &f : faults_) {
    // A fault still running counts as not recovered. With no faults at all the answer is true.
    if (f.endMs < 0) return false;
    for (int64_t t : f.recoveredMs) {
      if (t < 0) return false;
    }
    for (int64_t t : f.probedMs) {
      if (t < 0) return false;
    }
  }
  return true;
}

void Soak::EndFault(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  // The reference holds only while mu_ is held: Inject may add a fault and move the vector's
  // contents. For that reason the log line below is written under the lock as well.
  Fault &f = faults_[static_cast<size_t>(id)];
  f.endMs = NowMs();
  if (f.device >= 0) {
    deviceBusy_[static_cast<size_t>(f.device)] = false;
    needProbeSince_[static_cast<size_t>(f.device)] = f.endMs;
  } else {
    serverBusy_ = false;
    // Every device registers with the server, so after a server fault each one has to prove a
    // fresh login.
    for (auto &n : needProbeSince_) n = f.endMs;
  }
  SOAK_LOG("fault %d (%s%s%s) over after %.1f s", f.id, FaultName(f.kind), f.device >= 0 ? " " : "",
           f.device >= 0 ? uids_[static_cast<size_t>(f.device)].c_str() : "",
           static_cast<double>(f.endMs - f.startMs) / 1000.0);
}

void Soak::Inject() {
  // Weights of the kinds in percent; a kind left out gives its share to the others.
  static constexpr int kWeights[kFaultKinds] = {30, 25, 20, 15, 10};
  int total = 0;
  // With all kinds on, the total is 100. With only kill and stall it is 55, so they keep their
  // ratio of 30 to 25.
  for (int k = 0; k < kFaultKinds; ++k) total += o_.faults[k] ? kWeights[k] : 0;
  if (total == 0) return;
  int pick = std::uniform_int_distribution<int>(0, total - 1)(rng_);
  FaultKind kind = FaultKind::kDeviceKill;
  for (int k = 0; k < kFaultKinds; ++k) {
    if (!o_.faults[k]) continue;
    // The pick walks down the weights. With all kinds on, 60 loses 30 for the kill and 25 for the
    // stall, and the 5 left is below 20, which gives a restart.
    if (pick < kWeights[k]) {
      kind = static_cast<FaultKind>(k);
      break;
    }
    pick -= kWeights[k];
  }
  const bool onServer = kind == FaultKind::kServerKill || kind == FaultKind::kServerStall;
  const int64_t holdMs = std::uniform_int_distribution<int64_t>(1000, 8000)(rng_);
  int device = -1;
  int id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (onServer) {
      // One server fault at a time. The round is then dropped without another choice, and the
      // Scheduler tries again after its next pause.
      if (serverBusy_) return;
      serverBusy_ = true;
    } else {
      std::vector<int> free;
      int busy = 0;
      for (size_t d = 0; d < deviceBusy_.size(); ++d) {
        if (deviceBusy_[d]) {
          ++busy;
        } else {
          free.push_back(static_cast<int>(d));
        }
      }
      // At most a quarter of the devices are under a fault at once, but one is always allowed: 16
      // devices allow 4, and 3 devices allow 1.
      if (free.empty() || busy >= std::max<int>(1, static_cast<int>(deviceBusy_.size()) / 4)) return;
      device = free[std::uniform_int_distribution<size_t>(0, free.size() - 1)(rng_)];
      deviceBusy_[static_cast<size_t>(device)] = true;
    }
    Fault f;
    f.id = id = static_cast<int>(faults_.size());
    f.kind = kind;
    f.device = device;
    f.startMs = NowMs();
    f.recoveredMs.assign(sessions_.size(), -1);
    if (device >= 0) {
      // Only the device's own sessions are touched; the others count as recovered.
      for (size_t i = 0; i < sessions_.size(); ++i) {
        if (sessions_[i]->device() != device) f.recoveredMs[i] = f.startMs;
      }
      // Devices that the fault does not touch get its start time as their login, so AllRecovered
      // and Report wait only for the one set to -1.
      f.probedMs.assign(uids_.size(), f.startMs);
      f.probedMs[static_cast<size_t>(device)] = -1;
    } else {
      f.probedMs.assign(uids_.size(), -1);
    }
    // The fault is recorded before its thread starts, because EndFault looks it up by id.
    faults_.push_back(f);
  }
  SOAK_LOG("fault %d: %s%s%s for %.1f s", id, FaultName(kind), device >= 0 ? " " : "",
           device >= 0 ? uids_[static_cast<size_t>(device)].c_str() : "", static_cast<double>(holdMs) / 1000.0);
  // The fault runs on its own thread so that others can overlap it.
  restorers_.emplace_back([this, kind, device, holdMs, id] {
    DeviceProgram *dev = device >= 0 ? devices_[static_cast<size_t>(device)].get() : nullptr;
    const bool deviceFault =
        kind == FaultKind::kDeviceKill || kind == FaultKind::kDeviceRestart || kind == FaultKind::kDeviceStall;
    if (deviceFault && dev == nullptr) return;  // a device fault names a device
    switch (kind) {
      case FaultKind::kDeviceKill:
      case FaultKind::kDeviceRestart:
        if (kind == FaultKind::kDeviceKill) {
          dev->Kill();
          SleepMs(holdMs);
        } else {
          // A restart asks the program to end and starts it again at once. The kill above gives no
          // warning and leaves the device away for the hold time.
          dev->Stop();
        }
        // A device whose registration fails (the server is down) is started again.
        while (!dev->Start()) {
          shared_.failures.Add("device start", "not listening");
          SleepMs(1000);
        }
        break;
      case FaultKind::kDeviceStall:
        dev->Suspend();
        SleepMs(holdMs);
        dev->Resume();
        break;
      case FaultKind::kServerKill:
        server_->Kill();
        SleepMs(holdMs);
        // The old process was reaped by Kill, so the new one can take the same port. Until it is
        // ready, serverBusy_ stays set and no other server fault or probe begins.
        while (!server_->Start()) {
          shared_.failures.Add("server start", "not ready");
          SleepMs(1000);
        }
        break;
      case FaultKind::kServerStall:
        server_->Suspend();
        SleepMs(holdMs);
        server_->Resume();
        break;
    }
    // Called only when the target is back, so the time spent on repeated starts belongs to the
    // fault and not to the recovery.
    EndFault(id);
  });
}

void Soak::Scheduler(int64_t untilMs) {
  while (NowMs() < untilMs) {
    Inject();
    const int64_t gap = std::uniform_int_distribution<int64_t>(1500, 5000)(rng_);
    // The pause is cut at the deadline so that the phase ends on time. The faults themselves may
    // run past it, and Run waits for them.
    SleepMs(std::min(gap, std::max<int64_t>(0, untilMs - NowMs())));
  }
}

// Stops new commands and downloads, waits for the running ones, and reads the
// resources (median of three samples).
Sample Soak::Quiet(const char *what) {
  shared_.quiesce.store(true);
  // Long enough for a download begun just before the pause to finish or hit its own limit. If a
  // session is still not idle by then, the reading is taken anyway.
  const int64_t until = NowMs() + kDownloadLimitMs + 5000;
  for (;;) {
    bool idle = true;
    for (const auto &s : sessions_) idle = idle && s->idle();
    if (idle || NowMs() > until) break;
    SleepMs(100);
  }
  // Time for what the last operations opened to be closed again before the reading.
  SleepMs(3000);
  // Freed memory the allocator keeps for itself is not a leak: both readings trim it.
  malloc_trim(0);
  std::vector<Sample> three;
  for (int i = 0; i < 3; ++i) {
    Sample s;
    TakeSample(&s);
    three.push_back(s);
    SleepMs(1000);
  }
  auto median = [&three](auto field) {
    std::vector<uint64_t> v;
    for (const Sample &s : three) v.push_back(field(s));
    std::sort(v.begin(), v.end());
    // The middle of three sorted values, so a single odd reading does not count. Each field gets
    // its own median, and the result may mix values of different samples.
    return v[1];
  };
  Sample m;
  m.atMs = NowMs();
  m.rssKiB = median([](const Sample &s) { return s.rssKiB; });
  m.threads = static_cast<uint32_t>(median([](const Sample &s) { return uint64_t{s.threads}; }));
  m.fds = static_cast<uint32_t>(median([](const Sample &s) { return uint64_t{s.fds}; }));
  m.sockets = static_cast<uint32_t>(median([](const Sample &s) { return uint64_t{s.sockets}; }));
  m.pipes = static_cast<uint32_t>(median([](const Sample &s) { return uint64_t{s.pipes}; }));
  m.heapInUseKiB = median([](const Sample &s) { return s.heapInUseKiB; });
  m.heapArenaKiB = median([](const Sample &s) { return s.heapArenaKiB; });
  m.heapFreeKiB = median([](const Sample &s) { return s.heapFreeKiB; });
  SOAK_LOG("%s: RSS %llu KiB (heap in use %llu KiB of %llu KiB), %u threads, %u descriptors (%u sockets, %u pipes)",
           what, static_cast<unsigned long long>(m.rssKiB), static_cast<unsigned long long>(m.heapInUseKiB),
           static_cast<unsigned long long>(m.heapArenaKiB), m.threads, m.fds, m.sockets, m.pipes);
  shared_.quiesce.store(false);
  return m;
}

int Soak::Report(const Sample &baseline, const Sample &faultEnd, const Sample &final, bool recovered) {
  std::printf("\n==== rdz_soak report (seed %llu, %d sessions on %zu devices, %d minutes)\n",
              static_cast<unsigned long long>(o_.seed), o_.sessions, uids_.size(), o_.minutes);
  std::map<std::string, int> byKind;
  uint64_t pairs = 0;
  uint64_t pairsRecovered = 0;
  std::vector<int64_t> times;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Fault &f : faults_) {
      ++byKind[FaultName(f.kind)];
      for (size_t i = 0; i < f.recoveredMs.size(); ++i) {
        // The same test that Inject used. Untouched sessions are left out here, or their preset
        // times would count as recoveries: a server fault gives one pair per session, a device
        // fault only the pairs of that device's sessions.
        const bool touched = f.device < 0 || sessions_[i]->device() == f.device;
        if (!touched) continue;
        ++pairs;
        if (f.recoveredMs[i] >= 0) {
          ++pairsRecovered;
          times.push_back(f.recoveredMs[i] - f.endMs);
        } else {
          std::printf("  NOT RECOVERED: fault %d (%s) session %zu on %s\n", f.id, FaultName(f.kind), i,
                      sessions_[i]->uid().c_str());
        }
      }
      for (size_t d = 0; d < f.probedMs.size(); ++d) {
        if (f.probedMs[d] < 0)
          std::printf("  NO FRESH LOGIN: fault %d (%s) device %s\n", f.id, FaultName(f.kind), uids_[d].c_str());
      }
    }
    std::printf("faults injected: %zu\n", faults_.size());
  }
  for (const auto &k : byKind) std::printf("  %-16s %d\n", k.first.c_str(), k.second);
  std::sort(times.begin(), times.end());
  std::printf("recoveries seen: %llu of %llu (session, fault) pairs", static_cast<unsigned long long>(pairsRecovered),
              static_cast<unsigned long long>(pairs));
  if (!times.empty()) {
    std::printf("; time from the fault's end: median %.1f s, max %.1f s",
                static_cast<double>(times[times.size() / 2]) / 1000.0, static_cast<double>(times.back()) / 1000.0);
  }
  std::printf("\n");
  for (const auto &op : shared_.events.All()) {
    for (const auto &r : op.second)
      std::printf("  %s %s: %llu\n", op.first.c_str(), r.first.c_str(), static_cast<unsigned long long>(r.second));
  }
  uint64_t frames = 0;
  uint64_t commands = 0;
  uint64_t downloads = 0;
  for (const auto &s : sessions_) {
    frames += s->frames();
    commands += s->commands();
    downloads += s->downloads();
  }
  std::printf("operations done: %llu frames, %llu command pairs, %llu downloads\n",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(commands),
              static_cast<unsigned long long>(downloads));
  std::printf("operations failed: %llu\n", static_cast<unsigned long long>(shared_.failures.Total()));
  for (const auto &op : shared_.failures.All()) {
    for (const auto &r : op.second)
      std::printf("  %-14s %-22s %llu\n", op.first.c_str(), r.first.c_str(),
                  static_cast<unsigned long long>(r.second));
  }
  // Taken from the Sampler's readings of the whole run, so it includes the time under faults. It
  // is printed but not judged.
  const Sample peak = samples_.Peak();
  std::printf("resources (%zu samples, 1 s apart):   RSS KiB  threads  fds (sockets pipes)  heap in use KiB  of KiB\n",
              samples_.All().size());
  auto row = [](const char *name, const Sample &s) {
    std::printf("  %-34s %8llu %8u %4u (%7u %5u)  %15llu %7llu\n", name, static_cast<unsigned long long>(s.rssKiB),
                s.threads, s.fds, s.sockets, s.pipes, static_cast<unsigned long long>(s.heapInUseKiB),
                static_cast<unsigned long long>(s.heapArenaKiB));
  };
  row("baseline (quiet, before faults)", baseline);
  row("peak", peak);
  row("end of faults", faultEnd);
  row("final (quiet, after recovery)", final);
  // Freed memory that the allocator keeps after the trim (a part of each page in
  // each of its per-thread arenas, up to one arena per core times eight) is
  // resident but held by nothing: the RSS margin grows by what the arenas' free
  // bytes grew, and the heap in use, what is really held, gets the margin itself.
  const uint64_t kept = final.heapFreeKiB > baseline.heapFreeKiB ? final.heapFreeKiB - baseline.heapFreeKiB : 0;
  const auto plus = [](uint64_t v) { return static_cast<uint64_t>(static_cast<double>(v) * (1.0 + kRssMargin)); };
  // For example, a baseline of 50000 KiB whose free arena bytes grew from 2000 to 5000 KiB gets a
  // limit of about 58000 KiB: 55000 from the margin and 3000 kept by the allocator.
  const uint64_t rssLimit = plus(baseline.rssKiB) + kept;
  // Below a baseline of 30720 KiB the fixed floor is the larger one. From 13000 KiB the percentage
  // would allow 14300, the floor allows 16072.
  const uint64_t heapLimit = std::max(plus(baseline.heapInUseKiB), baseline.heapInUseKiB + kHeapFloorKiB);
  const bool rssOk = final.rssKiB <= rssLimit;
  const bool heapOk = final.heapInUseKiB <= heapLimit;
  // No margin here: both quiet readings are taken with the same helpers running and no restorer
  // alive, so the counts have to match exactly.
  const bool threadsOk = final.threads == baseline.threads;
  const bool fdsOk = final.fds <= baseline.fds + kFdMargin;
  std::printf("allocator: free in its arenas %llu -> %llu KiB; RSS alone %s baseline +%.0f%%\n",
              static_cast<unsigned long long>(baseline.heapFreeKiB), static_cast<unsigned long long>(final.heapFreeKiB),
              final.rssKiB <= plus(baseline.rssKiB) ? "within" : "over", kRssMargin * 100);
  std::printf(
      "margins: RSS <= baseline +%.0f%% + arena free growth (%llu KiB) %s; heap in use <= baseline +%.0f%% or +%llu KiB (%llu KiB) %s; "
      "threads == baseline %s; fds <= baseline +%u %s\n",
      kRssMargin * 100, static_cast<unsigned long long>(rssLimit), rssOk ? "ok" : "FAILED", kRssMargin * 100,
      static_cast<unsigned long long>(kHeapFloorKiB), static_cast<unsigned long long>(heapLimit), heapOk ? "ok" : "FAILED", threadsOk ? "ok" : "FAILED", kFdMargin,
      fdsOk ? "ok" : "FAILED");
  const bool pass = recovered && rssOk && heapOk && threadsOk && fdsOk;
  std::printf("result: %s\n", pass ? "PASS" : "FAIL");
  std::fflush(stdout);
  if (o_.debugOnFail && !pass) DumpThreadsAndDescriptors();
  return pass ? 0 : 1;
}

// Every thread's stack (gdb attached to this process), every descriptor's target,
// the mappings and the allocator's arenas, into the run's folder, which is then kept.
void Soak::DumpThreadsAndDescriptors() {
  // Teardown runs after the report and would otherwise delete the folder with the dump in it.
  o_.keep = true;
  if (FILE *f = std::fopen((dir_ + "/malloc_info.xml").c_str(), "w")) {
    malloc_info(0, f);
    std::fclose(f);
  }
  const std::string fds = dir_ + "/fds.txt";
  const std::string stacks = dir_ + "/threads.txt";
  const std::string pid = std::to_string(getpid());
  const std::string maps = "cat /proc/" + pid + "/smaps > " + dir_ + "/smaps.txt";
  const std::string list = "ls -l /proc/" + pid + "/fd > " + fds + " 2>&1";
  const std::string gdb = "gdb -p " + pid + " -batch -ex 'thread apply all bt 16' > " + stacks + " 2>&1";
  // The commands run in this order, and one that fails keeps those after it from running.
  if (std::system(maps.c_str()) != 0 || std::system(list.c_str()) != 0 || std::system(gdb.c_str()) != 0) {
    SOAK_LOG("the dump did not complete");
  }
  SOAK_LOG("descriptors, thread stacks, mappings and arenas in %s", dir_.c_str());
}

int Soak::Run() {
  std::printf("rdz_soak: seed %llu, %d minutes, %d sessions\n", static_cast<unsigned long long>(o_.seed), o_.minutes,
              o_.sessions);
  std::fflush(stdout);
  // Teardown takes back whatever part of the setup was done. The exit code 2 tells a run that
  // never began from one that failed, which gives 1.
  if (!Setup()) {
    Teardown();
    return 2;
  }
  // Started before the baseline so that their threads are part of both readings.
  helpers_.emplace_back([this] { Sampler(); });
  helpers_.emplace_back([this] { Prober(); });
  helpers_.emplace_back([this] { Checker(); });

  const int64_t total = int64_t{o_.minutes} * 60000;
  const int64_t warmup = 20000;
  // The tail after the faults: time to recover and the quiet reading.
  const int64_t tail = std::max<int64_t>(60000, total / 10);
  SleepMs(warmup);
  const Sample baseline = Quiet("baseline");
  // For 30 minutes the total is 1800000 ms and the tail 180000, so the faults stop at 1620 s. For
  // one minute the difference is 0 and the ten seconds from now apply, so a short run lasts longer
  // than asked.
  const int64_t faultsUntil = std::max(NowMs() + 10000, total - tail);
  SOAK_LOG("faults until %.0f s", static_cast<double>(faultsUntil) / 1000.0);
  Scheduler(faultsUntil);
  // Every fault has ended after this join, since each thread closes its own with EndFault. It also
  // removes these threads from the count before the final reading.
  for (auto &t : restorers_) t.join();
  restorers_.clear();
  Sample faultEnd;
  TakeSample(&faultEnd);
  SOAK_LOG("faults stopped; waiting for every session to recover");
  bool recovered = false;
  // Leaves about eight seconds for the final reading within the time asked for, but gives the
  // sessions at least thirty seconds to recover.
  const int64_t recoverUntil = std::max(NowMs() + 30000, total - 8000);
  while (NowMs() < recoverUntil) {
    if (AllRecovered()) {
      recovered = true;
      break;
    }
    SleepMs(500);
  }
  SOAK_LOG(recovered ? "every session recovered" : "recovery incomplete");
  // Streams keep going: they must still be flowing at the quiet reading.
  const Sample final = Quiet("final");
  for (const auto &s : sessions_) {
    // A session that recovered once may have stopped again since. At 15 frames a second, five
    // seconds without one is far beyond normal jitter, and it fails the run even if all faults
    // were marked recovered.
    if (NowMs() - s->lastFrameMs() > 5000) {
      SOAK_LOG("session on %s has had no frame for %.1f s", s->uid().c_str(),
               static_cast<double>(NowMs() - s->lastFrameMs()) / 1000.0);
      recovered = false;
    }
  }
  // The report comes before Teardown because it reads the sessions' counters, and its dump needs
  // the threads and descriptors still in place.
  const int rc = Report(baseline, faultEnd, final, recovered);
  Teardown();
  return rc;
}

// "kill,stall,..." into the kinds enabled; false on an unknown or empty list.
bool ParseFaults(const std::string &list, bool (&out)[kFaultKinds]) {
  static constexpr const char *kNames[kFaultKinds] = {"kill", "stall", "restart", "server-kill", "server-stall"};
  // All kinds are on by default, so they are cleared first and only the named ones come back.
  for (bool &f : out) f = false;
  bool any = false;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string name = list.substr(at, comma - at);
    bool known = false;
    for (int k = 0; k < kFaultKinds; ++k) {
      if (name == kNames[k]) out[k] = known = any = true;
    }
    if (!known) return false;
    at = comma + 1;
  }
  return any;
}

int Usage() {
  std::fprintf(stderr,
               "usage: rdz_soak [--minutes N] [--sessions N] [--devices N] [--seed S] [--mix KINDS] [--sim PATH]\n"
               "                [--faults kill,stall,restart,server-kill,server-stall] [--p2p-server PATH] [--keep]\n"
               "                [--debug-on-fail]\n"
               "  KINDS: comma-separated ppcs-plain, pppp-plain, ppcs-enc, pppp-enc, or all, ppcs, pppp,\n"
               "         plain, enc (default all)\n");
  return 2;
}

}  // namespace
}  // namespace rdz::soak

int main(int argc, char **argv) {
  using namespace rdz::soak;
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value. When there is none, the && in the chain below
    // fails, no other branch matches, and the last one prints the usage.
    auto value = [&](const char **out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const char *v = nullptr;
    if (arg == "--minutes" && value(&v)) {
      // A word that is not a number becomes 0, which the check after the loop turns into the usage
      // text.
      o.minutes = std::atoi(v);
    } else if (arg == "--sessions" && value(&v)) {
      o.sessions = std::atoi(v);
    } else if (arg == "--devices" && value(&v)) {
      o.devices = std::atoi(v);
    } else if (arg == "--seed" && value(&v)) {
      o.seed = std::strtoull(v, nullptr, 10);
      o.seedGiven = true;
    } else if (arg == "--sim" && value(&v)) {
      o.simPath = v;
    } else if (arg == "--p2p-server" && value(&v)) {
      o.serverPath = v;
    } else if (arg == "--mix" && value(&v)) {
      o.mix = v;
    } else if (arg == "--faults" && value(&v)) {
      if (!ParseFaults(v, o.faults)) return Usage();
    } else if (arg == "--debug-on-fail") {
      o.debugOnFail = true;
    } else if (arg == "--keep") {
      o.keep = true;
    } else {
      return Usage();
    }
  }
  // Setup relies on this check: it divides by the number of kinds in the mix and by the number of
  // devices, so neither may be zero.
  if (o.minutes < 1 || o.sessions < 1 || o.devices < 0 || DeviceMix(o.mix).empty()) return Usage();
  if (!o.seedGiven) o.seed = std::random_device{}();
  const std::string here = rdz::proc::ProgramDir();
  // The default paths start from this program's own folder and not from the working directory, so
  // the tool can be called from anywhere.
  if (o.simPath.empty()) o.simPath = here + "/../../sim/rdz_camera_sim";
  if (o.serverPath.empty()) o.serverPath = here + "/../../p2p/rdz_p2p_server";
  // Killed devices and servers leave broken connections behind. By default, a write to one could
  // end this whole process with SIGPIPE; ignored, it fails with an error code instead.
  std::signal(SIGPIPE, SIG_IGN);
  Soak soak(o);
  return soak.Run();
}
