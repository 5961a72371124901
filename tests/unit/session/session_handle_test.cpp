// Handles at the exports: only a live session's handle is used; a released, freed or
// made-up one gives -1001 and is never read, and a logout waits for the calls in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "session/session.h"
#include "session/session_registry.h"
#include "base/os.h"
#include "fake_tunnel.h"

namespace rdz {
namespace {

using testing::Bytes;
using testing::FakeDevice;
using testing::FakeTunnelScope;
using testing::Reply;
using testing::Request;

constexpr char kUid[] = "AAAA-000001-ABCDE";

void NoEvent(QVP2P_HANDLE, int32_t, void *) {}
void NoStream(QVP2P_HANDLE, int32_t, const void *, uint32_t, void *) {}

// One call of every family of exports that take a handle.
struct HandleCall {
  const char *name;
  std::function<int32_t(QVP2P_HANDLE)> call;
};

std::vector<HandleCall> EveryFamily() {
  static uint8_t buf[64];
  static CallbackContext *block = nullptr;
  return {
      {"Logout", [](QVP2P_HANDLE h) { return QVP2P_Logout(h); }},
      {"GetNetworkType", [](QVP2P_HANDLE h) { return QVP2P_GetNetworkType(h); }},
      {"SetEventCallBack", [](QVP2P_HANDLE h) { return QVP2P_SetEventCallBack(h, NoEvent, nullptr); }},
      {"SetStreamCallBack", [](QVP2P_HANDLE h) { return QVP2P_SetStreamCallBack(h, NoStream, nullptr); }},
      {"SetConnectTimeout", [](QVP2P_HANDLE h) { return QVP2P_SetConnectTimeout(h, 1000); }},
      {"SetReconnect", [](QVP2P_HANDLE h) { return QVP2P_SetReconnect(h, 1000); }},
      {"SendRequest", [](QVP2P_HANDLE h) { return QVP2P_SendRequest(h, 0, 0x1234, buf, 8); }},
      {"SetConfig", [](QVP2P_HANDLE h) { return QVP2P_SetConfig(h, 0x1234, buf, 8); }},
      {"SetConfig_Ext", [](QVP2P_HANDLE h) { return QVP2P_SetConfig_Ext(h, 0x1234, buf, 8, buf, 64); }},
      {"GetConfig", [](QVP2P_HANDLE h) { return QVP2P_GetConfig(h, 0x1234, buf, 64); }},
      {"RecvResponse", [](QVP2P_HANDLE h) { return QVP2P_RecvResponse(h, 0, 0, buf, 64, 10); }},
      {"PtzCtrl", [](QVP2P_HANDLE h) { return QVP2P_PtzCtrl(h, 0x8101, buf, 8); }},
      {"SetVideoParam", [](QVP2P_HANDLE h) { return QVP2P_SetVideoParam(h, 1); }},
      {"StartStream", [](QVP2P_HANDLE h) { return QVP2P_StartStream(h, 1, 0); }},
      {"StopStream", [](QVP2P_HANDLE h) { return QVP2P_StopStream(h); }},
      {"StartVoice", [](QVP2P_HANDLE h) { return QVP2P_StartVoice(h, 0); }},
      {"StopVoice", [](QVP2P_HANDLE h) { return QVP2P_StopVoice(h); }},
      {"SendVoiceData", [](QVP2P_HANDLE h) { return QVP2P_SendVoiceData(h, buf, 8, 0, 0); }},
      {"PBSearch", [](QVP2P_HANDLE h) { return QVP2P_PBSearch(h, buf, 8, buf, 64); }},
      {"StartRPlay", [](QVP2P_HANDLE h) { return QVP2P_StartRPlay(h); }},
      {"GetRPlayStatus", [](QVP2P_HANDLE h) { return QVP2P_GetRPlayStatus(h); }},
      {"PBSetPos", [](QVP2P_HANDLE h) { return QVP2P_PBSetPos(h, 0, buf, 8); }},
      {"StartDownload", [](QVP2P_HANDLE h) { return QVP2P_StartDownload(h, 0, buf, 8); }},
      {"GetDownloadStatus", [](QVP2P_HANDLE h) { return QVP2P_GetDownloadStatus(h); }},
      {"DownloadPause", [](QVP2P_HANDLE h) { return QVP2P_DownloadPause(h); }},
      {"SaveContext", [](QVP2P_HANDLE h) { return QVP2P_SaveContext(h, &block); }},
      {"RestoreContext", [](QVP2P_HANDLE h) { return QVP2P_RestoreContext(h, &block); }},
  };
}

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_seams::SetCommandTimeoutScale(5);
    dev->replies[0x4117] = {Reply{Bytes(376, 0)}};
    dev->replies[0xF001] = {Reply{}};
    ASSERT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), 0);
    dev->replies.clear();
  }
  void TearDown() override {
    if (handle != nullptr) {
      EXPECT_EQ(QVP2P_Logout(handle), 0);
    }
    test_seams::SetCommandTimeoutScale(1000);
  }
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  FakeTunnelScope tunnels{dev};
  QVP2P_HANDLE handle = nullptr;
};

TEST_F(HandleTest, ReleasedHandleIsRefusedByEveryExport) {
  QVP2P_HANDLE released = handle;
  ASSERT_EQ(QVP2P_Logout(handle), 0);
  handle = nullptr;
  const size_t sends = dev->Requests().size();
  // Its memory is free now (or another record's); no export may touch it.
  for (const HandleCall &c : EveryFamily()) {
    EXPECT_EQ(c.call(released), QVP2P_ERROR_PARAM) << c.name;
  }
  EXPECT_EQ(dev->Requests().size(), sends);
  EXPECT_EQ(dev->Count("Destroyed"), 1);
}

TEST_F(HandleTest, MadeUpHandlesAreRefusedUnread) {
  // A block of garbage that looks nothing like a record, and addresses nobody owns.
  auto junk = std::make_unique<uint64_t[]>(4096);
  for (size_t i = 0; i < 4096; ++i) junk[i] = 0xA5A5A5A5A5A5A5A5ull;
  // Made-up handles: values the library never handed out.
  const QVP2P_HANDLE fakes[] = {junk.get(), reinterpret_cast<QVP2P_HANDLE>(uintptr_t{0x10}),  // NOLINT(performance-no-int-to-ptr)
                                reinterpret_cast<QVP2P_HANDLE>(~uintptr_t{0} & ~uintptr_t{7}),  // NOLINT(performance-no-int-to-ptr)
                                static_cast<uint8_t *>(handle) + 8};
  for (QVP2P_HANDLE h : fakes) {
    for (const HandleCall &c : EveryFamily()) {
      EXPECT_EQ(c.call(h), QVP2P_ERROR_PARAM) << c.name;
    }
  }
  // The real session is untouched by all that.
  EXPECT_EQ(QVP2P_GetNetworkType(handle), 1);
}

// A call in flight keeps the record; logout waits for it, and a thread that keeps
// using the handle meanwhile gets valid results until it gets -1001.
TEST_F(HandleTest, LogoutWaitsForCallsInFlightOnOtherThreads) {
  test_seams::SetCommandTimeoutScale(1000);
  std::atomic<bool> sent{false};
  dev->onRequest = [&sent](FakeDevice &, const Request &r) {
    if (r.command == 0x5555) sent = true;
  };
  int32_t got = 0;
  uint8_t buf[8] = {};
  std::thread caller([&] { got = QVP2P_GetConfig(handle, 0x5555, buf, sizeof buf); });
  while (!sent) SleepMs(1);

  std::atomic<bool> refused{false};
  std::vector<int32_t> odd;
  std::thread user([&] {
    while (!refused) {
      const int32_t r = QVP2P_GetNetworkType(handle);
      const int32_t c = QVP2P_SetConnectTimeout(handle, 5000);
      if (r == QVP2P_ERROR_PARAM && c == QVP2P_ERROR_PARAM) {
        refused = true;
      } else if (r != 1 && r != QVP2P_ERROR_PARAM) {
        odd.push_back(r);
      }
    }
  });
  int32_t loggedOut = 1;
  std::thread logout([&] { loggedOut = QVP2P_Logout(handle); });
  SleepMs(50);  // the logout is under way and waiting
  dev->Push(0, dev->Frame(0x5555, Reply{{1, 2, 3}}));
  caller.join();
  logout.join();
  user.join();
  handle = nullptr;
  EXPECT_EQ(got, 3);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(loggedOut, 0);
  EXPECT_TRUE(odd.empty());
  EXPECT_EQ(dev->Count("Destroyed"), 1);
}

// Two logouts at once: one releases, the other is refused; neither touches freed memory.
TEST_F(HandleTest, ConcurrentLogoutsReleaseOnce) {
  int32_t results[2] = {1, 1};
  std::thread a([&] { results[0] = QVP2P_Logout(handle); });
  std::thread b([&] { results[1] = QVP2P_Logout(handle); });
  a.join();
  b.join();
  handle = nullptr;
  EXPECT_EQ(results[0] + results[1], QVP2P_ERROR_PARAM);
  EXPECT_EQ(dev->Count("Destroyed"), 1);
}

// Inside its own event callback the session stays usable, and logging it out there is refused.
struct InCallback {
  int32_t setting = -1;
  int32_t logout = 0;
};
void UseInLogoutEvent(QVP2P_HANDLE h, int32_t code, void *user) {
  if (code != QVP2P_EVENT_LOGOUT) return;
  auto *seen = static_cast<InCallback *>(user);
  seen->setting = QVP2P_SetConnectTimeout(h, 5000);
  seen->logout = QVP2P_Logout(h);
}

TEST_F(HandleTest, LogoutEventMayUseTheHandleButNotLogItOutAgain) {
  InCallback seen;
  ASSERT_EQ(QVP2P_SetEventCallBack(handle, UseInLogoutEvent, &seen), 0);
  ASSERT_EQ(QVP2P_Logout(handle), 0);
  EXPECT_EQ(QVP2P_Logout(handle), QVP2P_ERROR_PARAM);
  handle = nullptr;
  EXPECT_EQ(seen.setting, 0);  // still the live record while its event runs
  EXPECT_EQ(seen.logout, QVP2P_ERROR_THREAD);
}

}  // namespace
}  // namespace rdz
