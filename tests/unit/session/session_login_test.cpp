// Login, the connect-and-login retry, logout and the session's workers, over a
// scripted tunnel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "session/session.h"
#include "session/session_registry.h"
#include "session/session_handle.h"
#include "fake_tunnel.h"
#include "base/os.h"
#include "uidservice/uid_cache.h"

namespace rdz {
namespace {

using testing::Bytes;
using testing::FakeDevice;
using testing::FakeTunnelScope;
using testing::MakeFrame;
using testing::Reply;

// Runs login, the authentication retry, logout and the response reader through the library's
// calls, against a FakeDevice that answers from scripted replies and logs what it is asked.
// LoginTest scripts the two replies a login reads; a test then logs in through the shared handle
// and looks at the record through S() and at the device through its counters and call log. A test
// that releases the session itself has to set handle back to null, because TearDown logs out any
// handle that is left. The logout tests hang an event callback on the session and check what the
// callback saw.
constexpr char kUid[] = "AAAA-000001-ABCDE";

// Builds the 376-byte answer to command 0x4117. The buffer starts zero-filled and the strings are
// copied without their terminator, so the zeros behind them end them. The firmware text starts at
// 72 and the chip text at 212, so the firmware must stay under 140 characters to keep a zero
// before the chip.
Bytes DeviceInfo(const char *firmware, const char *chip) {
  Bytes r(376, 0);
  std::memcpy(r.data() + 72, firmware, std::strlen(firmware));
  std::memcpy(r.data() + 212, chip, std::strlen(chip));
  return r;
}

class LoginTest : public ::testing::Test {
 protected:
  // The scale counts in thousandths: 5 turns a 10 s wait into 50 ms. It is kept outside the
  // fixture, so TearDown puts 1000 back for the tests that follow.
  void SetUp() override {
    // The login's two reads wait 10 s each when unanswered; 1/200 of that here.
    test_seams::SetCommandTimeoutScale(5);
    dev->replies[0x4117] = {Reply{DeviceInfo("V1.0-20200101", "SIM01")}};
    dev->replies[0xF001] = {Reply{}};
  }
  // Some tests script a failing close; closeResult goes back to 0 first so that this last logout
  // can be expected to succeed.
  void TearDown() override {
    if (handle != nullptr) {
      dev->closeResult = 0;
      EXPECT_EQ(QVP2P_Logout(handle), 0);
    }
    test_seams::SetCommandTimeoutScale(1000);
  }
  // The record behind the handle. The pointer is good only until the logout, so tests that log in
  // repeatedly fetch it again each time.
  SessionHandle *S() { return FromHandle(handle); }

  // Declared before tunnels, which is initialised from it. The test's own reference also keeps the
  // device readable after the session is released, as the "Destroyed" counts need.
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  FakeTunnelScope tunnels{dev};
  QVP2P_HANDLE handle = nullptr;
};

TEST_F(LoginTest, LoginSetsTheRecordAndReadsTheDevice) {
  ASSERT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), 0);
  SessionHandle *s = S();
  EXPECT_EQ(tunnels.lastPlatform, kPlatformPpcs);
  EXPECT_EQ(s->m_s32Handle.load(), dev->sessionId);
  EXPECT_EQ(s->s32NetType, 1);
  EXPECT_EQ(s->s32AuthState.load(), 0);
  EXPECT_EQ(s->s32ConnectTimeout, 5000);
  EXPECT_EQ(s->s32ReconnectInterval, 10000);
  const uint32_t rows[5] = {13, 14, 15, 17, 18};
  EXPECT_EQ(std::memcmp(s->au32VideoTabRows, rows, sizeof(rows)), 0);
  EXPECT_STREQ(s->szDevUid, kUid);
  EXPECT_STREQ(s->szUserName, "admin");
  EXPECT_STREQ(s->szPassword, "secret");
  EXPECT_EQ(s->s32LoggedIn.load(), 1);
  EXPECT_NE(s->hRespThread, 0u);
  EXPECT_EQ(s->s32StreamCtrlEnable, 1);
  EXPECT_EQ(s->s32FixP2P, 0);
  // The connect-and-login asks for the automatic kind in the new generation.
  EXPECT_EQ(dev->loginInfoSeen.s32LoginKind, -1);
  EXPECT_EQ(dev->loginInfoSeen.s32NewGeneration, 1);
  // The login info carries a plain pointer to the crypto object that the record owns, not one of
  // its own.
  EXPECT_EQ(dev->loginInfoSeen.pCrypto, s->pCrypto.get());
  EXPECT_EQ(s->pCrypto->generation(), 1);
  // Device information first, then the stream-control probe, with zero payloads.
  auto reqs = dev->Requests();
  // Has to stop the test on a wrong count, since the lines below index both entries.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].command, 0x4117u);
  EXPECT_EQ(reqs[0].body, Bytes(376, 0));
  EXPECT_EQ(reqs[1].command, 0xF001u);
  EXPECT_EQ(reqs[1].body, Bytes(256, 0));
}

// Only a kind argument of 1 reaches the device as 1; 0, 5 and -1 all arrive as 0. So the -1 that
// QVP2P_Login sends for the automatic kind cannot be asked for through EncLogin.
TEST_F(LoginTest, EncLoginDiffersInSettingsKindAndProbe) {
  struct Case {
    int32_t kindArg;
    int32_t kindSeen;
  };
  for (const Case c : {Case{1, 1}, Case{0, 0}, Case{5, 0}, Case{-1, 0}}) {
    ASSERT_EQ(QVP2P_EncLogin(&handle, kUid, "admin", "secret", c.kindArg), 0);
    SessionHandle *s = S();
    EXPECT_EQ(dev->loginInfoSeen.s32LoginKind, c.kindSeen) << c.kindArg;
    EXPECT_EQ(dev->loginInfoSeen.s32NewGeneration, 0);
    EXPECT_EQ(s->pCrypto->generation(), 0);
    EXPECT_EQ(s->s32ConnectTimeout, 10000);
    EXPECT_EQ(s->s32ReconnectInterval, 20000);
    EXPECT_EQ(s->au32VideoTabRows[0], 0u);
    EXPECT_EQ(s->s32StreamCtrlEnable, 0);
    ASSERT_EQ(QVP2P_Logout(handle), 0);
    handle = nullptr;
  }
  for (const auto &r : dev->Requests()) EXPECT_NE(r.command, 0xF001u) << "EncLogin never probes";
}

// The date in the firmware text sets s32FixP2P: 20160315 gives 1, 20160316 gives 0. A chip of
// exactly "C9" overrides that: with 20151127 it gives chiptype 1 and fix 0, while "c9" with the
// same date gives 0 and 1, so case matters.
TEST_F(LoginTest, DeviceInformationSetsChipTypeAndFixP2P) {
  struct Case {
    const char *firmware;
    const char *chip;
    bool answered;
    int32_t chiptype;
    int32_t fix;
  };
  const Case cases[] = {
      {"V1-20151127", "C9", true, 1, 0},   // C9 devices are never fixed-P2P
      {"V1-20151127", "c9", true, 0, 1},
      {"V1-20160316", "C8", true, 0, 0},
      {"V1-20160315", "SIM", true, 0, 1},
      {"V1-20160315", "C9", false, 0, 1},  // no answer: defaults
  };
  for (const Case &c : cases) {
    // An empty reply list leaves the device information unanswered. The login must still succeed,
    // and the row's firmware and chip are then never sent.
    dev->replies[0x4117] = {};
    if (c.answered) dev->replies[0x4117] = {Reply{DeviceInfo(c.firmware, c.chip)}};
    ASSERT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), 0);
    EXPECT_EQ(S()->chiptype, c.chiptype) << c.firmware << " " << c.chip;
    EXPECT_EQ(S()->s32FixP2P, c.fix) << c.firmware << " " << c.chip;
    ASSERT_EQ(QVP2P_Logout(handle), 0);
    handle = nullptr;
  }
}

// The probe is optional: without an answer the login still returns 0, and only the stream control
// stays off.
TEST_F(LoginTest, UnansweredProbeLeavesStreamControlOff) {
  dev->replies.erase(0xF001);
  ASSERT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), 0);
  EXPECT_EQ(S()->s32StreamCtrlEnable, 0);
}

// Each call has one bad argument. The limit is 63 characters, so 64 is refused rather than cut
// short; the long UID has 7 + 64 = 71.
TEST_F(LoginTest, ArgumentsAreCheckedBeforeAnythingIsMade) {
  const std::string long64(64, 'A');
  const std::string long63(63, 'A');
  EXPECT_EQ(QVP2P_Login(nullptr, kUid, "a", "b"), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_Login(&handle, nullptr, "a", "b"), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_Login(&handle, kUid, nullptr, "b"), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_EncLogin(&handle, kUid, "a", nullptr, 1), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_Login(&handle, ("AAAA-1-" + long64).c_str(), "a", "b"), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_Login(&handle, kUid, long64.c_str(), "b"), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_EncLogin(&handle, kUid, "a", long64.c_str(), 0), QVP2P_ERROR_PARAM);
  // No tunnel was made, so the refusals came before any resource that would need releasing.
  EXPECT_EQ(tunnels.made, 0);
  EXPECT_EQ(handle, nullptr);
  // 63 characters fit their fields whole.
  ASSERT_EQ(QVP2P_Login(&handle, kUid, long63.c_str(), long63.c_str()), 0);
  EXPECT_EQ(std::string(S()->szUserName), long63);
  EXPECT_EQ(std::string(S()->szPassword), long63);
}

TEST_F(LoginTest, UnsupportedPlatformFromTheCacheGivesMinusOne) {
  UIDServeList list;
  auto r = std::make_unique<UIDServeRecord>();
  std::memset(r.get(), 0, sizeof(*r));
  // The other fields stay zero from the memset; the prefix PQRS is what ties this record to the
  // UID used below.
  r->s32Platform = 2;
  std::snprintf(r->szUidPrefix, sizeof(r->szUidPrefix), "%s", "PQRS");
  list.push_back(std::move(r));
  ReplaceRecords(&list);
  EXPECT_EQ(QVP2P_Login(&handle, "PQRS-000001-ABCDE", "a", "b"), -1);
  EXPECT_EQ(tunnels.made, 0);
  // The records are shared by the whole process, so they are emptied again; otherwise later logins
  // would meet this one.
  UIDServeList empty;
  ReplaceRecords(&empty);
}

// ---- The connect-and-login retry ------------------------------------------------------

TEST_F(LoginTest, AuthenticateRetriesWhileTheOtherGenerationIsAsked) {
  // Each row scripts the results of successive Authenticate calls, of which a login makes at most
  // three. -1025 asks for another call, while -1019 and -1022 end the login at once with that
  // code. 0, 1 and 2 are successes that the caller sees as 0. In {-1025, 3, 5} the 3 leads to a
  // third call, whose 5 becomes -1004.
  struct Case {
    std::vector<int32_t> auth;
    int32_t result;
    int calls;
  };
  const Case cases[] = {
      {{-1025, -1025, 0}, 0, 3},
      {{-1025, 2}, 0, 2},
      {{-1025, -1025, -1025}, -1025, 3},
      {{4, 4, 1}, 0, 3},           // a mode value past the types is asked again
      {{-1025, 3, 5}, -1004, 3},   // and on the third call it is no login
      {{-1019}, -1019, 1},
      {{-1025, -1022}, -1022, 2},
  };
  for (const Case &c : cases) {
    dev->authResults.assign(c.auth.begin(), c.auth.end());
    // One device serves all the rows and its counters keep growing, so each row compares
    // differences.
    int before = dev->Count("Authenticate");
    int closesBefore = dev->Count("Close");
    int32_t r = QVP2P_Login(&handle, kUid, "admin", "secret");
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(dev->Count("Authenticate") - before, c.calls);
    if (r == 0) {
      EXPECT_EQ(dev->Count("Close"), closesBefore);
      ASSERT_EQ(QVP2P_Logout(handle), 0);
    } else {
      // The failed device session is closed, and nothing is left: the record and
      // its tunnel are gone (a leak would show under the sanitizers).
      EXPECT_EQ(dev->Count("Close") - closesBefore, 1);
      EXPECT_EQ(handle, nullptr);
    }
    handle = nullptr;
  }
}

// Authentication is not tried after a failed connect, yet the tunnel is still closed once and
// destroyed, and the caller gets the connect's own code.
TEST_F(LoginTest, FailedConnectClosesAndReturnsItsCode) {
  dev->loginResults = {QVP2P_ERROR_CONNECT_REJECT};
  EXPECT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), QVP2P_ERROR_CONNECT_REJECT);
  EXPECT_EQ(dev->Count("Authenticate"), 0);
  EXPECT_EQ(dev->Count("Close"), 1);
  EXPECT_EQ(dev->Count("Destroyed"), 1);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(LoginTest, SessionOpenKeepsTheKindThatSucceeded) {
  // The device answers the automatic request, -1, with the kind it settled on, and both the record
  // and its login info must take that over.
  dev->loginKindOnSuccess = 0;  // an automatic login that ended plain
  ASSERT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), 0);
  EXPECT_EQ(S()->s32LoginKind, 0);
  EXPECT_EQ(S()->stLoginInfo.s32LoginKind, 0);
  EXPECT_FALSE(IsEncryptedSession(S()));
  // A reopen asks for that kind, with the generation flag the last login left.
  S()->stLoginInfo.s32NewGeneration = 1;
  // SessionClose gives up only the device session: m_s32Handle drops to -1 while the record and
  // its tunnel stay, so SessionOpen can run on the same record. The 1 written above gives the
  // zero-fill something visible to clear.
  ASSERT_EQ(SessionClose(S()), 0);
  EXPECT_EQ(S()->m_s32Handle.load(), -1);
  EXPECT_EQ(S()->stLoginInfo.s32NewGeneration, 0);  // zero-filled by the close
  ASSERT_EQ(SessionOpen(S()), 0);
  EXPECT_EQ(dev->loginInfoSeen.s32LoginKind, 0);
  EXPECT_EQ(dev->loginInfoSeen.s32NewGeneration, 0);
}

// Needs no fixture, as the record is made directly and has no tunnel. Closing must give -1 both
// for the id -1 and for a plausible id of 3 with no tunnel to close it on.
TEST(SessionOpenClose, ArgumentsAndMissingSession) {
  EXPECT_EQ(SessionOpen(nullptr), QVP2P_ERROR_PARAM);
  EXPECT_EQ(SessionClose(nullptr), QVP2P_ERROR_PARAM);
  auto s = std::make_unique<SessionHandle>();
  EXPECT_EQ(SessionOpen(s.get()), QVP2P_ERROR_PARAM);  // no tunnel
  s->m_s32Handle = -1;
  EXPECT_EQ(SessionClose(s.get()), -1);
  s->m_s32Handle = 3;
  EXPECT_EQ(SessionClose(s.get()), -1);  // no tunnel
}

// ---- Logout --------------------------------------------------------------------------

struct EventLog {
  // Lets the callback write into the same call log that holds "Close" and "Destroyed", which makes
  // their order comparable.
  std::shared_ptr<FakeDevice> dev;
  std::vector<int32_t> codes;
  std::string uidSeen;
};

// Code 4 is noted as "Event4". The log passed as user data lives on the test's stack and must
// outlast the logout that reports the event.
void OnEvent(QVP2P_HANDLE h, int32_t code, void *user) {
  auto *log = static_cast<EventLog *>(user);
  log->codes.push_back(code);
  log->dev->Note("Event" + std::to_string(code));
  // The record is still there while the event runs.
  log->uidSeen = FromHandle(h)->szDevUid;
}

TEST_F(LoginTest, LogoutReportsEventFourOnceBeforeRelease) {
  ASSERT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), 0);
  EventLog log{dev, {}, {}};
  QVP2P_SetEventCallBack(handle, OnEvent, &log);
  ASSERT_EQ(QVP2P_Logout(handle), 0);
  handle = nullptr;
  EXPECT_EQ(log.codes, std::vector<int32_t>{4});
  EXPECT_EQ(log.uidSeen, kUid);
  auto calls = dev->Calls();
  // Gives the index of the first call with that name, or the length of the log if there is none.
  auto at = [&](const std::string &name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
  EXPECT_LT(at("Close"), at("Event4"));
  EXPECT_LT(at("Event4"), at("Destroyed"));
  EXPECT_EQ(dev->closedIds, std::vector<int32_t>{dev->sessionId});
}

TEST_F(LoginTest, LogoutOfALostDeviceSessionReleasesAll) {
  ASSERT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), 0);
  EventLog log{dev, {}, {}};
  QVP2P_SetEventCallBack(handle, OnEvent, &log);
  // As the media code leaves a session it found broken.
  S()->pTunnel->DAZA_Close(S()->m_s32Handle);
  S()->m_s32Handle = -1;
  // Counted after the close made by hand above: with the id at -1 the logout must not close a
  // second time, but still reports its event, returns 0 and destroys the tunnel.
  int closes = dev->Count("Close");
  ASSERT_EQ(QVP2P_Logout(handle), 0);
  handle = nullptr;
  EXPECT_EQ(dev->Count("Close"), closes);
  EXPECT_EQ(log.codes, std::vector<int32_t>{4});
  EXPECT_EQ(dev->Count("Destroyed"), 1);
}

// A close that fails (the P2P libraries stopped under the session, say) still
// stops the workers and releases the record; the failure is the result.
TEST_F(LoginTest, LogoutWhoseCloseFailsStillReleasesTheRecord) {
  ASSERT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), 0);
  EventLog log{dev, {}, {}};
  QVP2P_SetEventCallBack(handle, OnEvent, &log);
  // The tunnel's own code does not reach the caller: -11 here, like -1 in the test after DeInit,
  // comes back as QVP2P_ERROR_HANDLE.
  dev->closeResult = -11;
  EXPECT_EQ(QVP2P_Logout(handle), QVP2P_ERROR_HANDLE);
  EXPECT_EQ(log.codes, std::vector<int32_t>{4});
  EXPECT_EQ(dev->Count("Destroyed"), 1);
  // A failed close uses up the handle all the same, so a second logout is refused and does not
  // retry the close.
  EXPECT_EQ(QVP2P_Logout(handle), QVP2P_ERROR_PARAM);
  handle = nullptr;
}

// Sessions left logged in over QVP2P_DeInit: their logout afterwards releases them.
TEST_F(LoginTest, LogoutAfterDeInitReleasesTheSession) {
  QVP2P_HANDLE second = nullptr;
  ASSERT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), 0);
  ASSERT_EQ(QVP2P_Login(&second, kUid, "admin", "secret"), 0);
  // Taken while both sessions are live and compared as a difference, so the check does not depend
  // on other sessions in the process.
  const size_t live = LiveSessionCount();
  QVP2P_DeInit();
  // The stopped libraries no longer know the device sessions.
  dev->closeResult = -1;
  EXPECT_EQ(QVP2P_Logout(handle), QVP2P_ERROR_HANDLE);
  EXPECT_EQ(QVP2P_Logout(second), QVP2P_ERROR_HANDLE);
  EXPECT_EQ(dev->Count("Destroyed"), 2);
  EXPECT_EQ(LiveSessionCount(), live - 2);
  EXPECT_EQ(QVP2P_Logout(handle), QVP2P_ERROR_PARAM);
  handle = nullptr;
}

// A stand-in for a media worker: runs until its run word drops.
struct Worker {
  // Points at a run word inside the session's record, so the worker must have ended before the
  // record is released.
  std::atomic<int32_t> *run;
  std::atomic<bool> ended{false};
};

// Sets ended as its last step, after the slow wind-down. A logout that only dropped the run word
// without joining would report its event while ended is still false.
uint32_t WorkerMain(void *arg) {
  auto *w = static_cast<Worker *>(arg);
  while (w->run->load() != 0) SleepMs(1);
  SleepMs(20);  // winds down slowly; logout must still wait
  w->ended = true;
  return 0;
}

// Starts out false, so a logout that never reports an event fails the test too.
struct WorkerCheck {
  std::vector<Worker *> workers;
  bool allEndedAtEvent = false;
};

// Runs inside the logout's event, when every worker must have ended and the response thread's
// handle must be back to 0. The event code is not looked at, so the last event to arrive decides
// the result.
void CheckWorkersEnded(QVP2P_HANDLE h, int32_t, void *user) {
  auto *c = static_cast<WorkerCheck *>(user);
  c->allEndedAtEvent = true;
  for (Worker *w : c->workers) c->allEndedAtEvent = c->allEndedAtEvent && w->ended.load();
  c->allEndedAtEvent = c->allEndedAtEvent && FromHandle(h)->hRespThread == 0;
}

TEST_F(LoginTest, LogoutJoinsEveryWorkerOfTheSession) {
  ASSERT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), 0);
  SessionHandle *s = S();
  struct Slot {
    ThreadHandle SessionHandle::*handle;
    std::atomic<int32_t> SessionHandle::*run;
  };
  // Six threads over five run words: the receive and stream-control threads both stop on
  // s32StreamRun, so dropping that one word has to end two workers.
  const Slot slots[] = {
      {&SessionHandle::hRecvThread, &SessionHandle::s32StreamRun},
      {&SessionHandle::hStreamCtrlThread, &SessionHandle::s32StreamRun},
      {&SessionHandle::hReconnectThread, &SessionHandle::s32ReconnectRun},
      {&SessionHandle::hAlarmThread, &SessionHandle::s32AlarmRun},
      {&SessionHandle::hPlaybackThread, &SessionHandle::s32PlaybackRun},
      {&SessionHandle::hDownloadThread, &SessionHandle::s32DownloadRun},
  };
  // Held by pointer because the threads keep the address of their Worker while this vector grows.
  std::vector<std::unique_ptr<Worker>> workers;
  WorkerCheck check;
  for (const Slot &slot : slots) {
    (s->*slot.run) = 1;
    workers.push_back(std::make_unique<Worker>());
    workers.back()->run = &(s->*slot.run);
    check.workers.push_back(workers.back().get());
    // The run word is already 1 here. Were it still 0, the worker would leave its loop at once and
    // the test would not show that logout stops it.
    ASSERT_EQ(ThreadCreate(&(s->*slot.handle), 0, WorkerMain, workers.back().get()), 0);
  }
  QVP2P_SetEventCallBack(handle, CheckWorkersEnded, &check);
  ASSERT_EQ(QVP2P_Logout(handle), 0);
  handle = nullptr;
  EXPECT_TRUE(check.allEndedAtEvent);
}

// The types 0, 1 and 2 are returned and stored in the record. 3 and -1 both give
// QVP2P_ERROR_SESSION, and after -1 the record holds -1 as well.
TEST_F(LoginTest, NetworkTypeFromTheTunnel) {
  ASSERT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), 0);
  for (int32_t t : {0, 1, 2}) {
    dev->networkType = t;
    EXPECT_EQ(QVP2P_GetNetworkType(handle), t);
    EXPECT_EQ(S()->s32NetType, t);
  }
  dev->networkType = 3;
  EXPECT_EQ(QVP2P_GetNetworkType(handle), QVP2P_ERROR_SESSION);
  dev->networkType = -1;
  EXPECT_EQ(QVP2P_GetNetworkType(handle), QVP2P_ERROR_SESSION);
  EXPECT_EQ(S()->s32NetType, -1);
  EXPECT_EQ(QVP2P_GetNetworkType(nullptr), QVP2P_ERROR_PARAM);
  int32_t id = S()->m_s32Handle;
  // With no device session the call is refused as a bad parameter, although the handle itself is
  // still live. The id is put back so that TearDown's logout has a device session to close.
  S()->m_s32Handle = -1;
  EXPECT_EQ(QVP2P_GetNetworkType(handle), QVP2P_ERROR_PARAM);
  S()->m_s32Handle = id;
}

// ---- Response reader -----------------------------------------------------------------

TEST_F(LoginTest, ReaderDropsF002AndClearsAfterABadHead) {
  ASSERT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), 0);
  test_seams::SetCommandTimeoutScale(1000);
  // Two head reads fail, and each must be followed by one ClearBuffered, hence the count of 2
  // below.
  dev->headErrors = 2;
  dev->Push(0, MakeFrame(0xF002, {1, 2, 3}));
  uint8_t frame[kRespSlotSize];
  // The timeout together with the empty channel shows that the reader took the 0xF002 frame and
  // dropped it instead of keeping it for a waiter.
  EXPECT_EQ(WaitResponse(S(), 0xF002, 200, frame), QVP2P_ERROR_TIMEOUT);
  EXPECT_EQ(dev->Pending(0), 0u);
  EXPECT_EQ(dev->Count("ClearBuffered"), 2);
  // The reader pauses while a connect-and-login runs.
  S()->s32AuthState = -1;
  // Gives the reader time to notice the state before the frame is pushed. The second pause then
  // gives it the chance to take the frame, which must still be pending.
  SleepMs(150);
  dev->Push(0, MakeFrame(0x1234, {9}));
  SleepMs(150);
  EXPECT_EQ(dev->Pending(0), 1u);
  // Back at 0 the reader resumes, and the frame that waited on the channel is delivered, not lost.
  S()->s32AuthState = 0;
  ASSERT_EQ(WaitResponse(S(), 0x1234, 2000, frame), 0);
  // The body starts at offset 24 of the frame, so this is its single byte, 9.
  EXPECT_EQ(frame[24], 9);
}

}  // namespace
}  // namespace rdz
