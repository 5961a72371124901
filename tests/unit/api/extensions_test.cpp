// The extensions: version and error texts, the stream-control switch's argument
// checks, the settings behind the header's init texts, and the log hook's levels,
// queue and re-entry.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "base/log_hook.h"
#include "base/os.h"
#include "rdz/settings.h"

namespace rdz {
namespace {

TEST(Extensions, VersionExportAgreesWithTheHeader) {
  EXPECT_EQ(QVP2P_GetLibraryVersion(), QVP2P_VERSION_MAJOR * 10000 + QVP2P_VERSION_MINOR * 100 + QVP2P_VERSION_PATCH);
  const std::string text = std::to_string(QVP2P_VERSION_MAJOR) + "." + std::to_string(QVP2P_VERSION_MINOR) + "." +
                           std::to_string(QVP2P_VERSION_PATCH);
  EXPECT_EQ(text, QVP2P_GetLibraryVersionText());
  EXPECT_STREQ(QVP2P_VERSION_STRING, QVP2P_GetLibraryVersionText());
}

TEST(Extensions, ErrorTextOfEveryCodeAndOfUnknownOnes) {
  struct Row {
    int32_t code;
    const char *text;
  };
  std::vector<Row> rows{{0, "success"}, {-1, "failed"}};
#define ROW_(code, name, message) rows.push_back({code, message});
  QVP2P_ERROR_MAP(ROW_)
#undef ROW_
  ASSERT_EQ(rows.size(), 25u);
  for (const Row &r : rows) EXPECT_STREQ(QVP2P_GetErrorText(r.code), r.text) << r.code;
  for (int32_t code : {-1013, -1014, -1000, -1026, 1, -2, INT32_MIN, INT32_MAX}) {
    EXPECT_STREQ(QVP2P_GetErrorText(code), QVP2P_UNKNOWN_ERROR_TEXT) << code;
  }
  EXPECT_STREQ(QVP2P_UNKNOWN_ERROR_TEXT, "unknown error");
}

TEST(Extensions, StreamControlSwitchRefusesBadArguments) {
  EXPECT_EQ(QVP2P_SetStreamControl(nullptr, 0), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SetStreamControl(nullptr, 1), QVP2P_ERROR_PARAM);
  int notASession = 0;
  EXPECT_EQ(QVP2P_SetStreamControl(&notASession, 1), QVP2P_ERROR_PARAM);
}

TEST(Extensions, HeaderInitTextsAreTheSettingsOnes) {
  EXPECT_STREQ(QVP2P_DEFAULT_PPCS_INIT_TEXT, settings::kPpcsHostDefaultText);
  EXPECT_STREQ(QVP2P_BUILTIN_PPPP_INIT_TEXT, settings::kPpppInitText);
}

struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int32_t, std::string>> lines;
  bool gateOpen = true;
  bool entered = false;
};

void Collect(int32_t level, const char *line, void *user) {
  auto *c = static_cast<Collected *>(user);
  std::unique_lock<std::mutex> lock(c->mu);
  c->entered = true;
  c->cv.notify_all();
  c->cv.wait(lock, [c] { return c->gateOpen; });
  c->lines.emplace_back(level, line);
  c->cv.notify_all();
}

// Waits (hang guard only: the test's time-out ends a hang) for a line with `needle`.
void WaitFor(Collected *c, const std::string &needle) {
  std::unique_lock<std::mutex> lock(c->mu);
  c->cv.wait(lock, [&] {
    for (const auto &l : c->lines) {
      if (l.second.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

TEST(LogHook, DeliversTheChosenLevelsWithoutTags) {
  Collected c;
  ASSERT_EQ(QVP2P_SetLogCallBack(Collect, 4, &c), QVP2P_ERROR_PARAM);
  ASSERT_EQ(QVP2P_SetLogCallBack(Collect, -1, &c), QVP2P_ERROR_PARAM);
  ASSERT_EQ(QVP2P_SetLogCallBack(Collect, QVP2P_LOG_WARNING, &c), 0);
  RDZ_TRACE_LEVEL(kTraceDebug, "hook debug %d\r\n", 1);
  RDZ_TRACE_LEVEL(kTraceInfo, "hook info %d\n", 2);
  RDZ_TRACE("hook plain %d\n", 3);
  RDZ_TRACE_LEVEL(kTraceWarning, "hook warning %d\n", 4);
  RDZ_TRACE_LEVEL(kTraceError, "hook error %d\r\n", 5);
  WaitFor(&c, "hook error 5");
  ASSERT_EQ(QVP2P_SetLogCallBack(nullptr, 0, nullptr), 0);
  std::lock_guard<std::mutex> lock(c.mu);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0], (std::pair<int32_t, std::string>{QVP2P_LOG_WARNING, "hook warning 4"}));
  EXPECT_EQ(c.lines[1], (std::pair<int32_t, std::string>{QVP2P_LOG_ERROR, "hook error 5"}));
}

TEST(LogHook, PlainTraceLinesArriveAsDebug) {
  Collected c;
  ASSERT_EQ(QVP2P_SetLogCallBack(Collect, QVP2P_LOG_DEBUG, &c), 0);
  RDZ_TRACE("plain line %s\n", "x");
  WaitFor(&c, "plain line x");
  ASSERT_EQ(QVP2P_SetLogCallBack(nullptr, 0, nullptr), 0);
  std::lock_guard<std::mutex> lock(c.mu);
  ASSERT_FALSE(c.lines.empty());
  EXPECT_EQ(c.lines.back(), (std::pair<int32_t, std::string>{QVP2P_LOG_DEBUG, "plain line x"}));
}

TEST(LogHook, AFullQueueDropsTheOldestAndSaysHowMany) {
  Collected c;
  ASSERT_EQ(QVP2P_SetLogCallBack(Collect, QVP2P_LOG_DEBUG, &c), 0);
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.gateOpen = false;
  }
  RDZ_TRACE("first");
  {
    // The delivery thread holds "first" in the callback; the queue is empty now.
    std::unique_lock<std::mutex> lock(c.mu);
    c.cv.wait(lock, [&] { return c.entered; });
  }
  constexpr int kPosted = 3000;
  for (int i = 0; i < kPosted; ++i) RDZ_TRACE("line %d", i);
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.gateOpen = true;
  }
  c.cv.notify_all();
  WaitFor(&c, "trace lines dropped");
  ASSERT_EQ(QVP2P_SetLogCallBack(nullptr, 0, nullptr), 0);
  std::lock_guard<std::mutex> lock(c.mu);
  const size_t kept = kLogHookQueueMax;
  ASSERT_EQ(c.lines.size(), 1 + kept + 1);
  EXPECT_EQ(c.lines[0].second, "first");
  // The newest lines were kept, in order.
  EXPECT_EQ(c.lines[1].second, "line " + std::to_string(kPosted - static_cast<int>(kept)));
  EXPECT_EQ(c.lines[kept].second, "line " + std::to_string(kPosted - 1));
  EXPECT_EQ(c.lines.back(), (std::pair<int32_t, std::string>{
                                QVP2P_LOG_WARNING, std::to_string(kPosted - static_cast<int>(kept)) +
                                                       " trace lines dropped: the log callback fell behind"}));
}

void SetAnotherFromInside(int32_t, const char *line, void *user) {
  auto *c = static_cast<Collected *>(user);
  // Replacing the hook from inside its own call must not wait for that call.
  EXPECT_EQ(QVP2P_SetLogCallBack(Collect, QVP2P_LOG_DEBUG, c), 0);
  std::lock_guard<std::mutex> lock(c->mu);
  c->lines.emplace_back(-1, line);
  c->cv.notify_all();
}

TEST(LogHook, TheCallbackMayReplaceItselfAndDeInitEndsDelivery) {
  Collected c;
  ASSERT_EQ(QVP2P_SetLogCallBack(SetAnotherFromInside, QVP2P_LOG_DEBUG, &c), 0);
  RDZ_TRACE("to the first hook");
  WaitFor(&c, "to the first hook");
  RDZ_TRACE("to the second hook");
  WaitFor(&c, "to the second hook");
  {
    std::lock_guard<std::mutex> lock(c.mu);
    EXPECT_EQ(c.lines.front().first, -1);
    EXPECT_EQ(c.lines.back().first, QVP2P_LOG_DEBUG);
  }
  // The stop ends the thread and removes the hook: later lines go nowhere.
  StopLogHook();
  EXPECT_EQ(LogHookLevel(), -1);
  const size_t n = c.lines.size();
  RDZ_TRACE("after the stop");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard<std::mutex> lock(c.mu);
  EXPECT_EQ(c.lines.size(), n);
}

TEST(LogHook, TextLosesTheLineTagAndTheLineEnd) {
  EXPECT_EQ(LogHookText("Line-123 abc\r\n"), "abc");
  EXPECT_EQ(LogHookText("Line-x abc"), "Line-x abc");
  EXPECT_EQ(LogHookText("Line- abc"), "Line- abc");
  EXPECT_EQ(LogHookText("plain\n\n"), "plain");
  EXPECT_EQ(LogHookText(""), "");
  EXPECT_EQ(LogHookText(nullptr), "");
}

}  // namespace
}  // namespace rdz
