// The command waits and the workers' stops of a session over the real P2P
// libraries, once with their wait extension (waits wake on the response, stops end
// reads, pauses and drains) and once with it hidden (the polling): the same results
// and time-outs either way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "api/session.h"
#include "api/session_handle.h"
#include "api/tunables.h"
#include "media/media_common.h"
#include "camera_sim.h"
#include "sdcard/sdcard.h"
#include "sim_login_env.h"
#include "transport/p2p_binding.h"
#include "transport/wire.h"

namespace rdz {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using sim::Network;

constexpr uint32_t kSilent = 0x4803;     // the device never answers it
constexpr uint32_t kUnrelated = 0x4805;  // a response nobody waits for

struct WaitMode {
  const char *name;
  Network network;
  const char *prefix;
  bool extension;
};

void PrintTo(const WaitMode &m, std::ostream *os) { *os << m.name; }

const WaitMode kModes[] = {
    {"ppcs_wait", Network::kPpcs, "AAAA", true},
    {"ppcs_poll", Network::kPpcs, "AAAA", false},
    {"pppp_wait", Network::kPppp, "XXXX", true},
    {"pppp_poll", Network::kPppp, "XXXX", false},
};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The real time the polling's counted sleeps take at least for a time-out of ms.
std::chrono::milliseconds CountedPauses(uint32_t ms) {
  return std::chrono::milliseconds((ms / session::kWaitSleepMs + 1) * session::kWaitSleepMs);
}

class SessionWaits : public ::testing::TestWithParam<WaitMode> {
 protected:
  void SetUp() override {
    test_seams::HideP2PWait(!GetParam().extension);
    static int serial = 0;
    char uid[40];
    std::snprintf(uid, sizeof uid, "%s-%06d-BCDEF", GetParam().prefix, 710000 + ++serial);
    dev_.uid = uid;
    dev_.network = GetParam().network;
    dev_.logins = sim::kLoginPlain;
    dev_.password = "s3cret";
    dev_.commands[kSilent].kind = sim::CommandRule::Kind::kNoAnswer;
    ASSERT_EQ(sim_.Start({dev_}), 0);
    ASSERT_EQ(QVP2P_Login(&handle_, dev_.uid.c_str(), dev_.user.c_str(), dev_.password.c_str()), 0);
    ASSERT_EQ(FromHandle(handle_)->pTunnel->DAZA_CanWait(), GetParam().extension);
    sim_.ClearRecords(dev_.uid);
  }

  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(QVP2P_Logout(handle_), 0);
    }
    test_seams::SetCommandTimeoutScale(1000);
    test_seams::HideP2PWait(false);
    sim_.Stop();
  }

  // Waits until the device has logged a request of the command; false after 5 s.
  bool AwaitRequest(uint32_t cmd) {
    for (int waited = 0; waited < 5000; waited += 5) {
      for (const auto &r : sim_.Requests(dev_.uid)) {
        if (r.command == cmd) return true;
      }
      SleepMs(5);
    }
    return false;
  }

  // The device's requests of one command.
  size_t RequestsOf(uint32_t cmd) {
    size_t n = 0;
    for (const auto &r : sim_.Requests(dev_.uid)) n += r.command == cmd ? 1 : 0;
    return n;
  }

  sim::DeviceConfig dev_;
  sim::Simulator sim_;
  QVP2P_HANDLE handle_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Modes, SessionWaits, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(info.param.name); });

// Every export's wait times out with -1008 against a silent device, and none ends
// before the sleeps the polling counts would have taken.
TEST_P(SessionWaits, SilenceTimesOutNoSoonerThanTheCountedPauses) {
  test_seams::SetCommandTimeoutScale(20);  // 10 s -> 200 ms, 8 s -> 160 ms
  const Bytes payload = Pattern(8, 1);
  Bytes buf(8, 0);
  Bytes reply(8, 0);
  struct Case {
    const char *name;
    uint32_t timeoutMs;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"SetConfig", ScaledTimeoutMs(session::kSetConfigDefaultMs),
       [&] { return QVP2P_SetConfig(handle_, kSilent, payload.data(), 8); }},
      {"GetConfig", ScaledTimeoutMs(session::kGetConfigDefaultMs),
       [&] { return QVP2P_GetConfig(handle_, kSilent, buf.data(), 8); }},
      {"SetConfig_Ext", ScaledTimeoutMs(session::kSetConfigExtMs),
       [&] { return QVP2P_SetConfig_Ext(handle_, kSilent, payload.data(), 8, reply.data(), 8); }},
  };
  for (const Case &c : cases) {
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(c.call(), QVP2P_ERROR_TIMEOUT) << c.name;
    EXPECT_GE(Clock::now() - start, CountedPauses(c.timeoutMs)) << c.name;
  }
  // The session still answers afterwards.
  test_seams::SetCommandTimeoutScale(1000);
  Bytes info(376, 0);
  EXPECT_EQ(QVP2P_GetConfig(handle_, 0x4117, info.data(), 376), 376);
}

// A response that comes late, after one for another command, is still taken, and
// the other one does not end the wait.
TEST_P(SessionWaits, LateAnswerIsTaken) {
  test_seams::SetCommandTimeoutScale(500);  // 10 s -> 5 s
  const Bytes late = Pattern(40, 3);
  std::thread device([&] {
    if (!AwaitRequest(kSilent)) return;
    sim_.SendFrame(dev_.uid, wire::kChannelCommand, kUnrelated, Pattern(12, 9));
    SleepMs(30);
    sim_.SendFrame(dev_.uid, wire::kChannelCommand, kSilent, late);
  });
  Bytes buf(64, 0);
  const int32_t r = QVP2P_GetConfig(handle_, kSilent, buf.data(), static_cast<uint32_t>(buf.size()));
  device.join();
  ASSERT_EQ(r, static_cast<int32_t>(late.size()));
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r), late);
}

// A search's packets that come one by one, with a response to another command
// between them, are joined; a silent search times out no sooner than the sleeps
// the polling counts, and the session still answers afterwards.
TEST_P(SessionWaits, SearchTakesLatePacketsAndTimesOutNoSooner) {
  constexpr uint32_t kSearch = 0x2001;
  const Bytes request = Pattern(16, 4);
  auto packet = [](uint32_t index, uint32_t endFlag, const Bytes &data) {
    Bytes b(12, 0);
    b[0] = static_cast<uint8_t>(index);
    b[4] = static_cast<uint8_t>(data.size());
    b[8] = static_cast<uint8_t>(endFlag);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  test_seams::SetCommandTimeoutScale(500);
  sim::CommandRule silent;
  silent.kind = sim::CommandRule::Kind::kNoAnswer;
  ASSERT_EQ(sim_.SetCommandRule(dev_.uid, kSearch, silent), 0);
  std::thread device([&] {
    if (!AwaitRequest(kSearch)) return;
    sim_.SendFrame(dev_.uid, wire::kChannelCommand, kSearch, packet(0, 0, Pattern(20, 1)));
    SleepMs(30);
    sim_.SendFrame(dev_.uid, wire::kChannelCommand, kUnrelated, Pattern(12, 9));
    SleepMs(30);
    sim_.SendFrame(dev_.uid, wire::kChannelCommand, kSearch, packet(1, 1, Pattern(10, 2)));
  });
  Bytes found(256, 0);
  const int32_t r = QVP2P_PBSearch(handle_, request.data(), static_cast<uint32_t>(request.size()), found.data(),
                                   static_cast<uint32_t>(found.size()));
  device.join();
  ASSERT_EQ(r, 30);
  Bytes want = Pattern(20, 1);
  const Bytes tail = Pattern(10, 2);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(Bytes(found.begin(), found.begin() + 30), want);

  test_seams::SetCommandTimeoutScale(10);  // 30 s -> 300 ms
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(QVP2P_PBSearch(handle_, request.data(), static_cast<uint32_t>(request.size()), found.data(),
                           static_cast<uint32_t>(found.size())),
            0);
  EXPECT_GE(Clock::now() - start, CountedPauses(ScaledTimeoutMs(30000)));
  test_seams::SetCommandTimeoutScale(1000);
  Bytes info(376, 0);
  EXPECT_EQ(QVP2P_GetConfig(handle_, 0x4117, info.data(), 376), 376);
}

// A refusal that comes late ends the wait with -1, not with a time-out.
TEST_P(SessionWaits, LateRefusalIsReported) {
  test_seams::SetCommandTimeoutScale(500);
  std::thread device([&] {
    if (AwaitRequest(kSilent)) sim_.SendFrame(dev_.uid, wire::kChannelCommand, kSilent, Bytes(8, 0), -1);
  });
  const Bytes payload = Pattern(8, 2);
  const int32_t r = QVP2P_SetConfig(handle_, kSilent, payload.data(), 8);
  device.join();
  EXPECT_EQ(r, QVP2P_ERROR_RESULT);
}

// Stopping a live stream and logging out end the workers' reads and pauses in
// either mode, with the stream's read time-out left as it is.
TEST_P(SessionWaits, StreamStopsAndLogout) {
  // The polling stop waits out the read in progress.
  test_seams::SetLiveReadTimeoutMs(300);
  ASSERT_EQ(QVP2P_StartStream(handle_, 1, 0), 0);
  for (int waited = 0; FromHandle(handle_)->u32RecvFrames.load() == 0 && waited < 5000; waited += 5) SleepMs(5);
  EXPECT_GT(FromHandle(handle_)->u32RecvFrames.load(), 0u);
  EXPECT_EQ(QVP2P_StopStream(handle_), 0);
  EXPECT_EQ(FromHandle(handle_)->hRecvThread, 0u);
  EXPECT_EQ(FromHandle(handle_)->hAlarmThread, 0u);
  EXPECT_EQ(FromHandle(handle_)->hReconnectThread, 0u);
  EXPECT_EQ(QVP2P_Logout(handle_), 0);
  handle_ = nullptr;
  test_seams::SetLiveReadTimeoutMs(0);
}

// ---- Recordings ------------------------------------------------------------------

constexpr uint32_t kCmdDownloadStop = 0x4123;
constexpr int64_t kRecordingReadPastMs = 8001;

// Synthetic sample clips, made once for the binary.
struct SampleCard {
  std::string folder;
  sim::SdCard card;
  SampleCard() {
    folder = (std::filesystem::temp_directory_path() / ("rdz_waits_" + std::to_string(std::random_device{}())))
                 .string();
    sim::SampleOptions o;
    o.useEncoders = false;
    std::string error;
    if (sim::MakeSampleFolder(folder, o, &error) != 0) ADD_FAILURE() << error;
    sim::SdCardOptions c;
    c.folder = folder;
    if (card.Open(c, &error) != 0) ADD_FAILURE() << error;
  }
  ~SampleCard() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

const SampleCard &Samples() {
  static const SampleCard card;
  return card;
}

Bytes FileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the download or playback callbacks delivered: data calls joined, frames
// counted, the download's end call.
class Deliveries {
 public:
  static void QVP2P_CDECL OnData(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
    auto *self = static_cast<Deliveries *>(user);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      ++self->calls_;
      if (type == 0 && data == nullptr) self->ended_ = true;
      if (type == 0 && data != nullptr) {
        const auto *b = static_cast<const uint8_t *>(data);
        self->bytes_.insert(self->bytes_.end(), b, b + length);
      }
    }
    self->cv_.notify_all();
  }
  static void QVP2P_CDECL OnEvent(QVP2P_HANDLE, int32_t event, void *user) {
    auto *self = static_cast<Deliveries *>(user);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->events_.push_back(event);
  }
  bool WaitFor(const std::function<bool()> &pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), pred);
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  Bytes Data() {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }
  std::vector<int32_t> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_ = 0;
    ended_ = false;
    bytes_.clear();
    events_.clear();
  }
  size_t calls_ = 0;
  bool ended_ = false;
  Bytes bytes_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int32_t> events_;
};

class RecordingWaits : public SessionWaits {
 protected:
  void SetUp() override {
    dev_.recordingsFolder = Samples().folder;
    // About two seconds for the longest clip, in many small records.
    dev_.sdcard.download.bytesPerSecond = static_cast<uint32_t>(Rec(3).size / 2);
    dev_.sdcard.download.chunkBytes = 4096;
    SessionWaits::SetUp();
    QVP2P_SetDownloadCallback(handle_, Deliveries::OnData, &got_);
    QVP2P_SetDownloadEventCallback(handle_, Deliveries::OnEvent, &got_);
    QVP2P_SetRemoteStreamCallBack(handle_, Deliveries::OnData, &got_);
    QVP2P_SetRemoteEventCallBack(handle_, Deliveries::OnEvent, &got_);
  }

  static const sim::Recording &Rec(uint32_t id) { return *Samples().card.Find(id); }

  void StartDownload(uint32_t id) {
    const Bytes request = sim::BuildDownloadRequest({id, Rec(id).start});
    ASSERT_EQ(QVP2P_StartDownload(handle_, 0, request.data(), static_cast<uint32_t>(request.size())), 0);
  }

  int32_t Control(uint32_t id, uint16_t code) {
    const Bytes record = sim::BuildControlRecord({id, code, Rec(id).start, 0});
    return QVP2P_PBControl(handle_, 0, record.data(), static_cast<uint32_t>(record.size()));
  }

  // Runs a stop that joins a worker. The polling's worker may sit in a read of a
  // channel that the device no longer feeds: once its run word is 0 the clock moves
  // past that read's time-out. The wait extension's stop needs no such help.
  void Stop(const std::function<void()> &stop, const std::atomic<int32_t> &run) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      stop();
      done = true;
    });
    for (int waited = 0; run.load() != 0 && waited < 5000; waited += 2) SleepMs(2);
    if (!GetParam().extension) {
      SleepMs(20);
      test_seams::AdvanceClock(kRecordingReadPastMs);
    }
    t.join();
    EXPECT_TRUE(done.load());
  }

  Deliveries got_;
};

INSTANTIATE_TEST_SUITE_P(Modes, RecordingWaits, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(info.param.name); });

// A download stopped in the middle: the stop is sent, nothing is delivered after the
// stop returned, and the drain of the stop leaves nothing behind that could reach the
// next download, which delivers its whole file and nothing else.
TEST_P(RecordingWaits, DownloadStoppedMidwayLeavesTheNextOneWhole) {
  ASSERT_NO_FATAL_FAILURE(StartDownload(3));
  ASSERT_TRUE(got_.WaitFor([&] { return got_.bytes_.size() >= Rec(3).size / 4; }));
  Stop([&] { EXPECT_EQ(QVP2P_StopDownload(handle_), 0); }, FromHandle(handle_)->s32DownloadRun);
  EXPECT_EQ(FromHandle(handle_)->hDownloadThread, 0u);
  EXPECT_EQ(QVP2P_GetDownloadStatus(handle_), 2);
  EXPECT_EQ(RequestsOf(kCmdDownloadStop), 1u);
  const size_t calls = got_.Calls();
  const Bytes part = got_.Data();
  EXPECT_LT(part.size(), Rec(3).size);
  const Bytes file3 = FileBytes(Rec(3).path);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), file3.begin())) << "the stopped download's bytes differ";
  SleepMs(100);
  EXPECT_EQ(got_.Calls(), calls) << "a callback after the stop";

  got_.Clear();
  ASSERT_NO_FATAL_FAILURE(StartDownload(1));
  ASSERT_TRUE(got_.WaitFor([&] { return got_.ended_; }));
  EXPECT_EQ(got_.Data(), FileBytes(Rec(1).path));
  EXPECT_TRUE(got_.Events().empty());
  Stop([&] { EXPECT_EQ(QVP2P_StopDownload(handle_), 0); }, FromHandle(handle_)->s32DownloadRun);
}

// A download paused and stopped while paused ends as one stopped while running.
TEST_P(RecordingWaits, PausedDownloadStops) {
  ASSERT_NO_FATAL_FAILURE(StartDownload(3));
  ASSERT_TRUE(got_.WaitFor([&] { return !got_.bytes_.empty(); }));
  ASSERT_EQ(QVP2P_DownloadPause(handle_), 0);
  EXPECT_EQ(QVP2P_GetDownloadStatus(handle_), 3);
  Stop([&] { EXPECT_EQ(QVP2P_StopDownload(handle_), 0); }, FromHandle(handle_)->s32DownloadRun);
  EXPECT_EQ(FromHandle(handle_)->hDownloadThread, 0u);
  EXPECT_EQ(QVP2P_GetDownloadStatus(handle_), 2);
  EXPECT_EQ(RequestsOf(kCmdDownloadStop), 1u);
}

// The host's order for a playback: start, frames, the device's stop, then the
// thread's stop, which leaves the state at 3 and calls nothing afterwards; a stop
// without a thread sets the state all the same.
TEST_P(RecordingWaits, PlaybackStops) {
  ASSERT_EQ(QVP2P_StartRPlay(handle_), 0);
  ASSERT_EQ(Control(1, sim::kControlStart), 0);
  EXPECT_EQ(QVP2P_GetRPlayStatus(handle_), 1);
  ASSERT_TRUE(got_.WaitFor([&] { return got_.calls_ >= 5; }));
  ASSERT_EQ(Control(1, sim::kControlStop), 0);
  Stop([&] { EXPECT_EQ(QVP2P_StopRPlay(handle_), 0); }, FromHandle(handle_)->s32PlaybackRun);
  EXPECT_EQ(FromHandle(handle_)->hPlaybackThread, 0u);
  EXPECT_EQ(QVP2P_GetRPlayStatus(handle_), 3);
  const size_t calls = got_.Calls();
  SleepMs(100);
  EXPECT_EQ(got_.Calls(), calls) << "a callback after the stop";
  EXPECT_TRUE(got_.Events().empty());

  FromHandle(handle_)->s32PlaybackState.store(1);
  EXPECT_EQ(QVP2P_StopRPlay(handle_), 0);
  EXPECT_EQ(QVP2P_GetRPlayStatus(handle_), 3);
}

}  // namespace
}  // namespace rdz
