// Threads that find the device session gone at the same moment (the reconnect
// supervisor, a download, a command) log in again once between them: every
// device session the tunnel opened is the record's or closed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "media/recordings.h"
#include "session/session.h"
#include "session/session_handle.h"
#include "fake_tunnel.h"

namespace rdz {
namespace {

using testing::FakeDevice;
using testing::FakeTunnel;
using testing::Reply;

constexpr char kUid[] = "AAAA-000001-ABCDE";
// How long the first opener holds still for a second one to come in beside it.
constexpr auto kOverlapWaitMs = std::chrono::milliseconds(200);

enum class Hold { kInLogin, kInBrokenCheck };

// The device sessions the tunnels opened, and where the first opener holds still
// while a second opener runs on another thread.
struct DeviceSessions {
  std::mutex mu;
  std::condition_variable cv;
  std::set<int32_t> open;
  std::set<int32_t> broken;
  int32_t next = 100;
  int logins = 0;
  bool armed = false;
  Hold hold = Hold::kInLogin;
  std::function<void()> second;  // started on its own thread at the hold
  std::thread secondThread;

  // At the armed point: starts the second opener and gives it time to log in too.
  void HoldHere(Hold at) {
    std::unique_lock<std::mutex> lock(mu);
    if (!armed || hold != at) return;
    armed = false;
    const int before = logins;
    secondThread = std::thread(second);
    cv.wait_for(lock, kOverlapWaitMs, [&] { return logins > before; });
  }
};

class CountingTunnel : public FakeTunnel {
 public:
  CountingTunnel(std::shared_ptr<FakeDevice> d, DeviceSessions *sessions) : FakeTunnel(std::move(d)), s_(sessions) {}

  int32_t DAZA_Login(int32_t *id, const char *, const char *, const char *, LoginInfo *) override {
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      ++s_->logins;
      *id = s_->next++;
      s_->open.insert(*id);
    }
    s_->cv.notify_all();
    s_->HoldHere(Hold::kInLogin);
    return 0;
  }
  int32_t DAZA_Close(int32_t id) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->open.erase(id);
    return 0;
  }
  int32_t DAZA_ConnectCheck(int32_t id) override {
    bool broken;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      broken = s_->broken.count(id) != 0 || s_->open.count(id) == 0;
    }
    if (!broken) return 0;
    s_->HoldHere(Hold::kInBrokenCheck);
    return QVP2P_ERROR_SESSION;
  }

 private:
  DeviceSessions *s_;
};

using Opener = int32_t (*)(SessionHandle *);

struct Case {
  const char *name;
  bool lost;      // the device session is closed before (else broken)
  Hold hold;      // where the first opener lets the second one in
  Opener first;
  Opener second;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

int32_t OpenIt(SessionHandle *s) { return SessionOpen(s); }
int32_t EnsureIt(SessionHandle *s) { return EnsureSession(s); }

const Case kCases[] = {
    {"TwoOpensOfALostSession", true, Hold::kInLogin, OpenIt, OpenIt},
    {"AnEnsureAndAnOpenOfALostSession", true, Hold::kInLogin, EnsureIt, OpenIt},
    {"TwoEnsuresOfABrokenSession", false, Hold::kInLogin, EnsureIt, EnsureIt},
    {"AnOpenWhileABrokenSessionIsBeingClosed", false, Hold::kInBrokenCheck, EnsureIt, OpenIt},
    {"AnEnsureWhileABrokenSessionIsBeingClosed", false, Hold::kInBrokenCheck, EnsureIt, EnsureIt},
};

class Reopen : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    test_seams::SetCommandTimeoutScale(5);
    dev_->replies[0x4117] = {Reply{}};
    dev_->replies[0xF001] = {Reply{}};
    test_seams::SetTunnelFactory(&Reopen::Make, this);
  }
  void TearDown() override {
    if (sessions_.secondThread.joinable()) sessions_.secondThread.join();
    if (handle_ != nullptr) {
      EXPECT_EQ(QVP2P_Logout(handle_), 0);
    }
    test_seams::SetTunnelFactory(nullptr, nullptr);
    test_seams::SetCommandTimeoutScale(1000);
  }
  static CP2PTun *Make(int32_t, void *user) {
    auto *self = static_cast<Reopen *>(user);
    return new CountingTunnel(self->dev_, &self->sessions_);
  }
  size_t OpenCount() {
    std::lock_guard<std::mutex> lock(sessions_.mu);
    return sessions_.open.size();
  }

  std::shared_ptr<FakeDevice> dev_ = std::make_shared<FakeDevice>();
  DeviceSessions sessions_;
  QVP2P_HANDLE handle_ = nullptr;
};

TEST_P(Reopen, LeavesOneDeviceSessionOpenAndItIsTheRecords) {
  const Case &c = GetParam();
  ASSERT_EQ(QVP2P_Login(&handle_, kUid, "admin", "secret"), 0);
  SessionHandle *s = FromHandle(handle_);
  const int32_t first = s->m_s32Handle.load();
  ASSERT_GE(first, 0);
  if (c.lost) {
    ASSERT_EQ(SessionClose(s), 0);
  } else {
    std::lock_guard<std::mutex> lock(sessions_.mu);
    sessions_.broken.insert(first);
  }
  int32_t secondResult = -1;
  {
    std::lock_guard<std::mutex> lock(sessions_.mu);
    sessions_.hold = c.hold;
    sessions_.second = [&secondResult, &c, s] { secondResult = c.second(s); };
    sessions_.armed = true;
  }
  EXPECT_EQ(c.first(s), 0);
  ASSERT_TRUE(sessions_.secondThread.joinable()) << "the second opener never ran";
  sessions_.secondThread.join();
  EXPECT_EQ(secondResult, 0);

  std::lock_guard<std::mutex> lock(sessions_.mu);
  EXPECT_EQ(sessions_.open.size(), 1u);
  EXPECT_EQ(sessions_.open.count(s->m_s32Handle.load()), 1u) << s->m_s32Handle.load();
  EXPECT_EQ(sessions_.open.count(first), 0u);
}

TEST_P(Reopen, LogoutAfterwardsClosesEveryDeviceSession) {
  const Case &c = GetParam();
  ASSERT_EQ(QVP2P_Login(&handle_, kUid, "admin", "secret"), 0);
  SessionHandle *s = FromHandle(handle_);
  {
    std::lock_guard<std::mutex> lock(sessions_.mu);
    if (!c.lost) sessions_.broken.insert(s->m_s32Handle.load());
    sessions_.hold = c.hold;
    sessions_.second = [&c, s] { c.second(s); };
    sessions_.armed = true;
  }
  if (c.lost) {
    ASSERT_EQ(SessionClose(s), 0);
  }
  c.first(s);
  sessions_.secondThread.join();
  ASSERT_EQ(QVP2P_Logout(handle_), 0);
  handle_ = nullptr;
  EXPECT_EQ(OpenCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Openers, Reopen, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rdz
