// The host's switch of stream control and the host's log hook against the
// simulator: with stream control off a live stream leaves the camera's encoder
// record as it was; with it on (the default) the start preset rewrites it. The log
// hook takes the library's lines of its level while sessions log in and out, with
// a callback that is slow and calls into the library again, and never sees a
// password.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "session/session_handle.h"
#include "camera_sim.h"
#include "sim_login_env.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

std::atomic<uint32_t> g_frames{0};

void CountFrames(QVP2P_HANDLE, int32_t type, const void *, uint32_t, void *) {
  if (type == QVP2P_DATA_FRAME) g_frames.fetch_add(1);
}

QVP2P_VideoInfo ReadEncoder(QVP2P_HANDLE h) {
  QVP2P_VideoInfo v{};
  v.u32MainSub = 1;
  EXPECT_EQ(QVP2P_GetConfig(h, QVP2P_CMD_VIDEO_GET, &v, sizeof v), static_cast<int32_t>(sizeof v));
  return v;
}

bool SameEncoder(const QVP2P_VideoInfo &a, const QVP2P_VideoInfo &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct SwitchCase {
  int32_t enable;
  bool rewritten;  // whether the stream start rewrites the camera's record
};

class StreamCtrlSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(StreamCtrlSwitch, DecidesWhetherTheEncoderRecordIsRewritten) {
  sim::Simulator sim;
  sim::DeviceConfig dev;
  dev.uid = "XXXX-712002-SWTCH";
  dev.network = sim::Network::kPppp;
  dev.logins = sim::kLoginPlain;
  dev.streamInfo = sim::StreamInfo{4, 1280, 720, 0};
  dev.commands[0x1002] = sim::CommandRule{};
  ASSERT_EQ(sim.Start({dev}), 0);
  QVP2P_HANDLE h = nullptr;
  ASSERT_EQ(QVP2P_Login(&h, dev.uid.c_str(), dev.user.c_str(), dev.password.c_str()), 0);
  ASSERT_EQ(static_cast<SessionHandle *>(h)->s32StreamCtrlEnable, 1) << "the device answered 0xF001";
  ASSERT_EQ(QVP2P_SetStreamControl(h, GetParam().enable), 0);
  ASSERT_EQ(QVP2P_SetStreamCallBack(h, CountFrames, nullptr), 0);
  const QVP2P_VideoInfo before = ReadEncoder(h);
  g_frames = 0;
  ASSERT_EQ(QVP2P_StartStream(h, 1, 0), 0);
  // Frames flow, and stream control (when on) has had its windows.
  for (int i = 0; i < 600 && g_frames.load() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_GE(g_frames.load(), 20u);
  EXPECT_EQ(QVP2P_StopStream(h), 0);
  const QVP2P_VideoInfo after = ReadEncoder(h);
  EXPECT_EQ(!SameEncoder(before, after), GetParam().rewritten);
  EXPECT_EQ(!sim.EncoderChanges(dev.uid).empty(), GetParam().rewritten);
  EXPECT_EQ(QVP2P_Logout(h), 0);
  sim.Stop();
}

INSTANTIATE_TEST_SUITE_P(OffAndOn, StreamCtrlSwitch,
                         ::testing::Values(SwitchCase{0, false}, SwitchCase{1, true}));

struct HookLog {
  std::mutex mu;
  std::vector<std::pair<int32_t, std::string>> lines;
  std::atomic<int32_t> calls{0};
};
HookLog g_hook;

// Slow and re-entrant: sleeps, asks the library, sets itself again.
void SlowReentrantHook(int32_t level, const char *line, void *user) {
  {
    std::lock_guard<std::mutex> lock(g_hook.mu);
    g_hook.lines.emplace_back(level, line);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(QVP2P_GetNetworkType(nullptr), QVP2P_ERROR_PARAM);
  if (g_hook.calls.fetch_add(1) % 7 == 0) {
    EXPECT_EQ(QVP2P_SetLogCallBack(SlowReentrantHook, QVP2P_LOG_INFO, user), 0);
  }
}

TEST(LogHookE2e, SessionsLogInAndOutUnderASlowReentrantHook) {
  sim::Simulator sim;
  sim::DeviceConfig dev;
  dev.uid = "XXXX-712003-LOGHK";
  dev.network = sim::Network::kPppp;
  dev.logins = sim::kLoginPlain;
  dev.password = "Hook-Secret-7731";
  ASSERT_EQ(sim.Start({dev}), 0);
  ASSERT_EQ(QVP2P_SetLogCallBack(SlowReentrantHook, QVP2P_LOG_INFO, &g_hook), 0);
  const std::string wrong = "Wrong-Secret-5520";
  for (int round = 0; round < 3; ++round) {
    QVP2P_HANDLE h = nullptr;
    EXPECT_EQ(QVP2P_Login(&h, dev.uid.c_str(), dev.user.c_str(), wrong.c_str()), QVP2P_ERROR_PASSWORD);
    ASSERT_EQ(QVP2P_Login(&h, dev.uid.c_str(), dev.user.c_str(), dev.password.c_str()), 0);
    EXPECT_EQ(QVP2P_Logout(h), 0);
  }
  // Every refused login gives a warning; removing the hook would discard lines still queued.
  auto warnings = [] {
    std::lock_guard<std::mutex> lock(g_hook.mu);
    int n = 0;
    for (const auto &l : g_hook.lines) {
      if (l.first == QVP2P_LOG_WARNING && l.second.find("login failed") != std::string::npos) ++n;
    }
    return n;
  };
  while (warnings() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // hang guard: the time-out
  // Removing the hook returns once no call of it is in progress; nothing comes after.
  ASSERT_EQ(QVP2P_SetLogCallBack(nullptr, 0, nullptr), 0);
  const int32_t calls = g_hook.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_hook.calls.load(), calls);
  sim.Stop();

  std::lock_guard<std::mutex> lock(g_hook.mu);
  int failedLogins = 0;
  for (const auto &[level, line] : g_hook.lines) {
    EXPECT_LE(level, QVP2P_LOG_INFO) << line;
    EXPECT_EQ(line.rfind("Line-", 0), std::string::npos) << line;
    EXPECT_FALSE(!line.empty() && (line.back() == '\n' || line.back() == '\r')) << line;
    EXPECT_EQ(line.find(dev.password), std::string::npos) << line;
    EXPECT_EQ(line.find(wrong), std::string::npos) << line;
    if (level == QVP2P_LOG_WARNING && line.find("login failed") != std::string::npos) ++failedLogins;
  }
  EXPECT_EQ(failedLogins, 3);
}

}  // namespace
}  // namespace rdz
