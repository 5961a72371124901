// CSYSTun: connect and the plain, encrypted and dual logins over a scripted device.
#include <gtest/gtest.h>

#include <functional>

#include "handshake_support.h"
#include "rdz/settings.h"
#include "transport/daza_net.h"

namespace rdz::handshake {
namespace {

constexpr char kUid[] = "QQQQ-000123-ABCDE";
constexpr char kDualUid[] = "TTTT-000123-XAAAAX";
constexpr char kPlainUid[] = "FDTAA-000123-ABCDE";

// The tests share members from Fixture: the object under test as tun, the scripted P2P library as
// fake, the scripted device as dev, and the login info and session handle as info and h.
class PpcsLogin : public Fixture<CSYSTun, P2PLibrary::kPpcs> {};

// ---- DAZA_Login ---------------------------------------------------------------------

struct ServerCase {
  const char *uid;
  // Tells whether the connect has to use the library call that takes a server text. If not, the
  // plain call is expected and the server text is empty.
  bool byServer;
  const char *server;
};

class PpcsServerChoice : public PpcsLogin, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(PpcsServerChoice, BuiltInTextThenCacheThenPlainConnect) {
  const ServerCase c = GetParam();
  // The TTTT record competes with the built-in text for the same prefix and must lose. The KQKQ
  // record has no built-in rival and must be used.
  CacheScope cache({CacheRecord("TTTT", 0, 1, "HPAAAAABHNHJ"), CacheRecord("KQKQ", 0, 1, "HPAAAAABHNHK")});
  int32_t id = -1;
  // The two calls return different ids, so the id handed back also shows which one was made.
  fake.Script(P2POp::kConnect, {41});
  fake.Script(P2POp::kConnectByServer, {42});
  ASSERT_EQ(tun.DAZA_Login(&id, c.uid, kUser, kPassword, &info), 0);
  const auto calls = fake.Calls();
  // Exactly one call: the choice is made beforehand, not by trying one way and falling back to the
  // other.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, c.byServer ? P2POp::kConnectByServer : P2POp::kConnect);
  EXPECT_EQ(calls[0].text, c.uid);
  EXPECT_EQ(calls[0].serverText, c.server);
  EXPECT_EQ(id, c.byServer ? 42 : 41);
}

// The first three prefixes have a built-in text, KQKQ is found only in the cache, and TTTU is in
// neither. TTTU differs from TTTT in its last letter, so a match on part of the prefix would fail
// here.
INSTANTIATE_TEST_SUITE_P(Uids, PpcsServerChoice,
                         ::testing::Values(ServerCase{"TTTT-000001-ABCDE", true, settings::kPpcsServerText},
                                           ServerCase{"UUUU-000001-ABCDE", true, settings::kPpcsServerText},
                                           ServerCase{"WWWW-000001-ABCDE", true, settings::kPpcsServerText},
                                           ServerCase{"KQKQ-000001-ABCDE", true, "HPAAAAABHNHK"},
                                           ServerCase{"TTTU-000001-ABCDE", false, ""}));

TEST_F(PpcsLogin, ConnectFailures) {
  int32_t id = 5;
  // Each login uses up one scripted result. Only -4 is reported as a rejection; -6 and -7 both
  // become the general connect error.
  fake.Script(P2POp::kConnect, {-4, -6, -7});
  EXPECT_EQ(tun.DAZA_Login(&id, kUid, kUser, kPassword, &info), QVP2P_ERROR_CONNECT_REJECT);
  EXPECT_EQ(tun.DAZA_Login(&id, kUid, kUser, kPassword, &info), QVP2P_ERROR_CONNECT);
  EXPECT_EQ(tun.DAZA_Login(&id, kUid, kUser, kPassword, &info), QVP2P_ERROR_CONNECT);
  // A failed login leaves the caller's id alone, so it still has the value from before the first
  // call.
  EXPECT_EQ(id, 5);
  EXPECT_EQ(tun.DAZA_Login(nullptr, kUid, kUser, kPassword, &info), QVP2P_ERROR_PARAM);
  EXPECT_EQ(tun.DAZA_Login(&id, nullptr, kUser, kPassword, &info), QVP2P_ERROR_PARAM);
  EXPECT_EQ(tun.DAZA_Login(&id, kUid, nullptr, kPassword, &info), QVP2P_ERROR_PARAM);
  // Still the three calls from above: the null arguments were refused before the library was
  // reached.
  EXPECT_EQ(fake.Calls().size(), 3u);
}

// ---- Plain login --------------------------------------------------------------------

struct PathCase {
  testing::SessionRecord record;
  // The return value of a successful login is the network type, so 0 is a success here and errors
  // are negative.
  int32_t expected;
};

class PpcsPlainPath : public PpcsLogin, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PpcsPlainPath, AcceptedLoginReportsTheClassifiedNetworkType) {
  fake.SetSessionRecord(GetParam().record);
  info.s32LoginKind = 0;
  dev.Answer([](const Frame &req) {
    // A plain login sends user and password joined by a colon and encoded in Base64.
    EXPECT_EQ(PlainLoginText(req), Base64Of(std::string(kUser) + ":" + kPassword));
    EXPECT_TRUE(HeaderTailIsZero(req));
    // The length field counts the body alone, without the command header.
    EXPECT_EQ(wire::LoadCmdHeader(req.data()).len, req.size() - wire::kCmdHeaderSize);
    return LoginReply(0);
  });
  // The session handle must survive a successful login: it stays set and nothing is closed.
  EXPECT_EQ(Authenticate(kUid), GetParam().expected);
  EXPECT_EQ(h, FakeP2P::kSession);
  EXPECT_EQ(Closes(), 0u);
  EXPECT_EQ(info.s32LoginKind, 0);
  EXPECT_STREQ(tun.CurrentUid(), kUid);
  // Login responses wait 15 s: each library read gets 5 s.
  for (const auto &r : fake.CallsOf(P2POp::kRead)) EXPECT_EQ(r.timeoutMs, 5000u);
}

INSTANTIATE_TEST_SUITE_P(Records, PpcsPlainPath,
                         ::testing::Values(PathCase{MakeSessionRecord({127, 1, 0, 1}, {127, 0, 0, 1}, 0), 1},
                                           PathCase{MakeSessionRecord({127, 2, 0, 1}, {127, 0, 0, 1}, 1), 2},
                                           PathCase{MakeSessionRecord({10, 0, 0, 9}, {10, 0, 0, 1}, 0), 0},
                                           PathCase{MakeSessionRecord({10, 0, 0, 9}, {0, 0, 0, 0}, 1), 0}));

TEST_F(PpcsLogin, PlainLoginWithEmptyPasswordKeepsTheColon) {
  info.s32LoginKind = 0;
  dev.Answer([](const Frame &req) {
    // An empty password still leaves the separator, so the text is the user name followed by a
    // colon.
    EXPECT_EQ(PlainLoginText(req), Base64Of(std::string(kUser) + ":"));
    return LoginReply(0);
  });
  // The session record is not set here, so any non-negative network type counts as success.
  EXPECT_GE(tun.DAZA_Authenticate(&h, kUid, kUser, "", &info), 0);
}

TEST_F(PpcsLogin, PlainLoginRejectedClosesTheSession) {
  info.s32LoginKind = 0;
  // The device's own code 5 is turned into the password error for the caller, but stays readable
  // through LastDeviceResult.
  dev.Reply(LoginReply(5));
  EXPECT_EQ(Authenticate(kUid), QVP2P_ERROR_PASSWORD);
  // The handle is reset along with the close, so the caller cannot go on using a closed session.
  EXPECT_EQ(h, -1);
  auto closes = fake.CallsOf(P2POp::kForceClose);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].session, FakeP2P::kSession);
  EXPECT_EQ(tun.LastDeviceResult(), 5);
}

enum class Fault { kCheckFails, kWriteFails, kBadHead, kNoAnswer };

struct FaultCase {
  Fault fault;
  int32_t expected;
};

// Arranges a fault on the next login exchange.
void Arrange(FakeP2P &fake, ScriptedDevice &dev, Fault fault) {
  switch (fault) {
    case Fault::kCheckFails:
      // Scripted for one call, so just the next check fails.
      fake.Script(P2POp::kCheck, {-13});
      break;
    case Fault::kWriteFails:
      // Set as the default, so every later write fails too, however often the login tries.
      fake.SetDefault(P2POp::kWrite, -12);
      break;
    case Fault::kBadHead:
      dev.Reply(BadHeadReply());
      break;
    case Fault::kNoAnswer:
      dev.Stall();
      break;
  }
}

class PpcsLoginFault : public PpcsLogin, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PpcsLoginFault, PlainLoginClosesTheSession) {
  info.s32LoginKind = 0;
  Arrange(fake, dev, GetParam().fault);
  // The failed check keeps its own code, -13. The write fault does not: the library returns -12
  // and the caller gets the write error.
  EXPECT_EQ(Authenticate(kUid), GetParam().expected);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(Closes(), 1u);
  // None of these faults yields a login result from the device, so the value is -100.
  EXPECT_EQ(tun.LastDeviceResult(), -100);
}

// Runs the same table with the same expected codes, so a broken exchange must not be mistaken for
// a rejected password or a request for another generation.
TEST_P(PpcsLoginFault, EncryptedLoginClosesTheSession) {
  info.s32LoginKind = 1;
  Arrange(fake, dev, GetParam().fault);
  EXPECT_EQ(Authenticate(kUid), GetParam().expected);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(Closes(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, PpcsLoginFault,
                         ::testing::Values(FaultCase{Fault::kCheckFails, -13},
                                           FaultCase{Fault::kWriteFails, QVP2P_ERROR_WRITE},
                                           FaultCase{Fault::kBadHead, QVP2P_ERROR_READ},
                                           FaultCase{Fault::kNoAnswer, QVP2P_ERROR_TIMEOUT}));

// ---- Encrypted login ----------------------------------------------------------------

TEST_F(PpcsLogin, EncryptedLoginAcceptedByTheDevice) {
  BindSession(kUid, 1);
  info.s32LoginKind = 1;
  fake.SetSessionRecord(MakeSessionRecord({127, 2, 0, 1}, {127, 0, 0, 1}, 1));
  dev.Answer(OldLoginDevice(kUid));
  // An encrypted login also returns the network type: this session record is the one that gives 2
  // in the plain path cases.
  EXPECT_EQ(Authenticate(kUid), 2);
  EXPECT_EQ(Closes(), 0u);
  EXPECT_EQ(info.s32LoginKind, 1);
  EXPECT_EQ(crypto.generation(), 0);
  auto req = dev.Requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(HeaderTailIsZero(req[0]));
}

TEST_F(PpcsLogin, DeviceAskingForTheNewGenerationKeepsTheSessionEveryTime) {
  info.s32LoginKind = 1;
  for (int call = 0; call < 3; ++call) {
    // The marker makes the difference: the same kind of refusal without it closes the session,
    // while with it the session stays open and s32NewGeneration tells the caller what to try next.
    dev.Reply(LoginReply(7, wire::kEncryptMarker));
    EXPECT_EQ(Authenticate(kUid), QVP2P_ERROR_ENCRYPT) << call;
    EXPECT_EQ(h, FakeP2P::kSession);
    EXPECT_EQ(info.s32LoginKind, 1);
    EXPECT_EQ(info.s32NewGeneration, 1);
  }
  EXPECT_EQ(Closes(), 0u);
  EXPECT_EQ(tun.LastDeviceResult(), 7);
  // No new-generation handshake here: the same old-generation request each time.
  auto req = dev.Requests();
  ASSERT_EQ(req.size(), 3u);
  // All three requests must have the same form, so the flag set by the first call must not change
  // what the next ones send.
  for (const auto &r : req) {
    EXPECT_EQ(r.size(), wire::kCmdHeaderSize + wire::kLoginBodySize);
    EXPECT_TRUE(HeaderTailIsZero(r));
  }
}

TEST_F(PpcsLogin, EncryptedLoginRejectedWithoutMarker) {
  info.s32LoginKind = 1;
  // Set beforehand to show that a refusal without the marker clears it. A stale 1 would send the
  // caller on to a new-generation login.
  info.s32NewGeneration = 1;
  dev.Answer(OldLoginDevice(kUid));
  EXPECT_EQ(tun.DAZA_Authenticate(&h, kUid, kUser, "wrong", &info), QVP2P_ERROR_PASSWORD);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(Closes(), 1u);
  EXPECT_EQ(info.s32NewGeneration, 0);
  EXPECT_EQ(tun.LastDeviceResult(), 1);
}

// ---- Dual login ---------------------------------------------------------------------

TEST_F(PpcsLogin, DualLoginEncryptedTrySucceeds) {
  BindSession(kDualUid, 1);
  dev.Answer(OldLoginDevice(kDualUid));
  EXPECT_EQ(Authenticate(kDualUid), 1);
  // The caller can read from the kind which of the two tries succeeded: 1 here, 0 after the
  // fallback to plain.
  EXPECT_EQ(info.s32LoginKind, 1);
  // The session's own context now really encrypts in the key both sides share.
  EXPECT_EQ(crypto.generation(), 0);
  uint8_t clientSide[32];
  for (int i = 0; i < 32; ++i) clientSide[i] = static_cast<uint8_t>('a' + i % 26);
  // Encryption works in place, so a copy is needed to compare with.
  uint8_t copy[32];
  std::memcpy(copy, clientSide, sizeof(copy));
  crypto.Encrypt(clientSide, sizeof(clientSide));
  // Without this check, a context that leaves data unchanged would pass the round trip below.
  EXPECT_NE(std::memcmp(clientSide, copy, sizeof(copy)), 0);
  // A second context, built on the device's side from the uid, must recover the bytes. That proves
  // that both sides arrived at the same key.
  CP2PCrypto device;
  ASSERT_EQ(DeviceMakeSessionCrypto(&device, 0, kDualUid, nullptr, nullptr, nullptr), 0);
  device.Decrypt(clientSide, sizeof(clientSide));
  EXPECT_EQ(std::memcmp(clientSide, copy, sizeof(copy)), 0);
  // A single request: once the encrypted try is accepted, no plain login follows.
  EXPECT_EQ(dev.Requests().size(), 1u);
  EXPECT_EQ(Closes(), 0u);
}

TEST_F(PpcsLogin, DualLoginFallsBackToPlainOnTheSameSession) {
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "encrypted try times out" : "encrypted try rejected");
    fake.ClearCalls();
    // The first round leaves the kind at 0, which would skip the encrypted try in the second, so
    // it is set back to automatic.
    info.s32LoginKind = -1;
    if (stall) {
      dev.Stall();
    } else {
      dev.Reply(LoginReply(3));
    }
    // Answers are used in order: the first one, or the stall, meets the encrypted try, and this
    // one meets the plain login.
    dev.Answer([](const Frame &req) {
      EXPECT_EQ(PlainLoginText(req), Base64Of(std::string(kUser) + ":" + kPassword));
      return LoginReply(0);
    });
    EXPECT_EQ(Authenticate(kDualUid), 1);
    EXPECT_EQ(info.s32LoginKind, 0);
    EXPECT_EQ(h, FakeP2P::kSession);
    // The failed first try must not close the session, because the plain login runs on the same
    // one.
    EXPECT_EQ(Closes(), 0u);
    // The code 3 from the rejected first try is not left behind for the caller.
    EXPECT_EQ(tun.LastDeviceResult(), -100);
    test_seams::ResetClock();
  }
  // Two rounds with two requests each.
  EXPECT_EQ(dev.Requests().size(), 4u);
}

TEST_F(PpcsLogin, DualLoginClosesOnlyWhenBothTriesFail) {
  // The first reply refuses the encrypted try and the second the plain one. Just one close may
  // follow, after the second.
  dev.Reply(LoginReply(3));
  dev.Reply(LoginReply(4));
  EXPECT_EQ(Authenticate(kDualUid), QVP2P_ERROR_PASSWORD);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(Closes(), 1u);
  EXPECT_EQ(tun.LastDeviceResult(), -100);

  // The first half reset the handle to -1, so it needs a valid session again.
  h = FakeP2P::kSession;
  fake.Script(P2POp::kCheck, {-12});
  // A failed session check is reported with the library's own code, not as a password error.
  EXPECT_EQ(Authenticate(kDualUid), -12);
  EXPECT_EQ(h, -1);
}

TEST_F(PpcsLogin, AutomaticKindFollowsTheUidTable) {
  // The device accepts only a plain login and answers anything else with 9, so an encrypted try
  // for this uid would show up as a failure.
  dev.Answer([](const Frame &req) { return LoginReply(PlainLoginText(req).empty() ? 9 : 0); });
  EXPECT_EQ(Authenticate(kPlainUid), 1);
  EXPECT_EQ(info.s32LoginKind, -1);  // the plain login leaves the kind as it was
  dev.Answer(OldLoginDevice(kUid));
  // The kind is still -1 from the call above, so the uid alone makes this login an encrypted one.
  EXPECT_EQ(Authenticate(kUid), 1);
  EXPECT_EQ(info.s32LoginKind, 1);
}

TEST_F(PpcsLogin, RequiredArguments) {
  EXPECT_EQ(tun.DAZA_Authenticate(nullptr, kUid, kUser, kPassword, &info), QVP2P_ERROR_PARAM);
  EXPECT_EQ(tun.DAZA_Authenticate(&h, nullptr, kUser, kPassword, &info), QVP2P_ERROR_PARAM);
  EXPECT_EQ(tun.DAZA_Authenticate(&h, kUid, nullptr, kPassword, &info), QVP2P_ERROR_PARAM);
  EXPECT_EQ(tun.DAZA_Authenticate(&h, kUid, kUser, kPassword, nullptr), QVP2P_ERROR_PARAM);
  // Nothing reached the library, so a missing argument neither uses nor closes the session.
  EXPECT_TRUE(fake.Calls().empty());
}

}  // namespace
}  // namespace rdz::handshake
