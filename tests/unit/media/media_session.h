// A logged-in session over a MediaDevice that answers the stream's commands.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "RiDizIvo.h"
#include "base/os.h"
#include "media/media_common.h"
#include "media_fake.h"

namespace rdz::testing {

// The 16-byte body of a stream start reply: codec at byte 0, width at 4, height at 8 and audio
// type at 12, with bytes 1 to 3 left zero.
inline Bytes StreamInfoBody(uint8_t codec, uint32_t w, uint32_t h, uint32_t audioType) {
  Bytes b(16, 0);
  b[0] = codec;
  wire::StoreU32(b.data() + 4, w);
  wire::StoreU32(b.data() + 8, h);
  wire::StoreU32(b.data() + 12, audioType);
  return b;
}

class MediaSession : public ::testing::Test {
 protected:
  explicit MediaSession(int32_t platform = kPlatformPpcs) : dev(std::make_shared<MediaDevice>(platform)) {}

  void SetUp() override {
    // Unanswered commands give up after 1/100 of their time-out; pauses run at 1/100.
    test_seams::SetCommandTimeoutScale(10);
    test_seams::SetMediaPauseScale(10);
    // The reply table has to be filled before the login below, which already sends commands to the
    // device.
    dev->replies[0x4117] = {Reply{Bytes(376, 0)}};
    dev->replies[0xF001] = {Reply{}};
    dev->replies[0x9106] = {Reply{Bytes(16, 0)}};
    dev->replies[0x3101] = {Reply{Bytes(28, 0)}};
    dev->replies[0x1001] = {Reply{StreamInfoBody(4, 1280, 720, 0)}};
    dev->replies[0x1002] = {Reply{}};
    dev->replies[0x1011] = {Reply{}};
    dev->replies[0x1012] = {Reply{}};
    // The device's own default would end the receive loop at the first idle read; a time-out keeps
    // it reading.
    dev->liveIdle = QVP2P_ERROR_TIMEOUT;
    ASSERT_EQ(QVP2P_Login(&handle, Uid(), "admin", "secret"), 0);
    ASSERT_EQ(QVP2P_SetEventCallBack(handle, &MediaSession::OnEvent, this), 0);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a failed assertion in SetUp, so there may be no session
    // to log out.
    if (handle != nullptr) {
      // Undoes a close failure that a test may have scripted, so that this logout can succeed.
      dev->closeResult = 0;
      EXPECT_EQ(QVP2P_Logout(handle), 0);
    }
    test_seams::SetCommandTimeoutScale(1000);
    test_seams::SetMediaPauseScale(1000);
    test_seams::ResetClock();
  }
  const char *Uid() const { return dev->platform_ == kPlatformPpcs ? "AAAA-000001-ABCDE" : "KKKK-000001-ABCDE"; }
  SessionHandle *S() { return FromHandle(handle); }
  std::vector<uint32_t> Commands() {
    std::vector<uint32_t> c;
    for (const auto &r : dev->Requests()) c.push_back(r.command);
    return c;
  }
  size_t CountOf(uint32_t command) {
    size_t n = 0;
    for (uint32_t c : Commands()) n += c == command;
    return n;
  }
  static void OnEvent(QVP2P_HANDLE, int32_t event, void *user) {
    auto *self = static_cast<MediaSession *>(user);
    // Recorded before the hook runs, so a hook that looks at events finds the current one there.
    // The hook has no lock: set it while no event can arrive.
    self->events.Add(event);
    if (self->onEvent) self->onEvent(event);
  }
  // True once the events so far begin with want.
  bool EventsBeginWith(const std::vector<int32_t> &want) {
    return events.WaitFor([&](const std::vector<int32_t> &got) {
      // The size is tested first because std::equal reads as many items from got as want holds.
      // Later events do not matter.
      return got.size() >= want.size() && std::equal(want.begin(), want.end(), got.begin());
    });
  }

  std::shared_ptr<MediaDevice> dev;
  // Declared after dev, since members are initialised in that order and the scope needs the
  // finished device.
  MediaTunnelScope tunnels{dev};
  QVP2P_HANDLE handle = nullptr;
  Recorder<int32_t> events;
  std::function<void(int32_t)> onEvent;
};

}  // namespace rdz::testing
