// The command waits of a session over the real P2P libraries, once with their wait
// extension (waits wake on the response) and once with it hidden (the polling):
// the same results and time-outs either way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "api/session.h"
#include "api/session_handle.h"
#include "api/tunables.h"
#include "media/media_common.h"
#include "camera_sim.h"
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

}  // namespace
}  // namespace rdz
