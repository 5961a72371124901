// CKWSTun: connect, the plain, old- and new-generation and dual logins, the UID
// check and the finish step over a scripted device.
#include <gtest/gtest.h>

#include <string>

#include "handshake_support.h"
#include "rdz/settings.h"
#include "transport/kw_daza_net.h"

namespace rdz::handshake {
namespace {

// Runs the tunnel's connect and authenticate calls against a fake library with scripted results
// and a scripted device that answers written requests from a queue. A typical test queues the
// login answer, then the UID answer, calls Authenticate and checks the return value, the handle h,
// the fields of info and the number of forced closes. The handle, info, crypto context and queue
// belong to the fixture and carry over between calls, so a test with several cases must reset what
// an earlier case changed. The login kind in info steers the path: 0 is plain, 1 is encrypted, and
// -1 lets the UID decide.
constexpr char kUid[] = "QQQQ-000123-ABCDE";
// NNNN together with the table entry AAAA inside the check code selects the dual login when the
// kind is -1. kUid has neither, so it takes the single handshakes.
constexpr char kDualUid[] = "NNNN-000123-XAAAAX";

// Most tests here call Authenticate without DAZA_Login, so the fixture itself supplies the session
// record that a connect would have stored.
class PpppLogin : public Fixture<CKWSTun, P2PLibrary::kPppp> {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    fake.SetSessionRecord(MakeSessionRecord({192, 168, 1, 20}, {192, 168, 1, 3}, 0));
    std::memcpy(info.au8SessionInfo, MakeSessionRecord({192, 168, 1, 20}, {192, 168, 1, 3}, 0).data(), 84);
  }
  // The library's record and the copy in info must change together, because a session opened by
  // DAZA_Login would hold the same bytes in both.
  void SetRecord(const testing::SessionRecord &r) {
    fake.SetSessionRecord(r);
    std::memcpy(info.au8SessionInfo, r.data(), r.size());
  }
};

// ---- DAZA_Login ---------------------------------------------------------------------

TEST_F(PpppLogin, EveryTablePrefixConnectsThroughItsServerText) {
  for (const auto &row : settings::kPpppServerTexts) {
    // Without clearing, the connects of earlier rows would break the check for exactly one connect
    // per UID.
    fake.ClearCalls();
    const std::string uid = std::string(row.prefix) + "-000001-ABCDE";
    int32_t id = -1;
    ASSERT_EQ(tun.DAZA_Login(&id, uid.c_str(), kUser, kPassword, &info), 0) << uid;
    auto c = fake.CallsOf(P2POp::kConnectByServer);
    ASSERT_EQ(c.size(), 1u) << uid;
    EXPECT_EQ(c[0].serverText, row.text) << uid;
    EXPECT_EQ(id, FakeP2P::kSession);
  }
  // Rows that share a text.
  int32_t id = -1;
  fake.ClearCalls();
  tun.DAZA_Login(&id, "XXXX-000001-ABCDE", kUser, kPassword, &info);
  tun.DAZA_Login(&id, "ZZZZ-000001-ABCDE", kUser, kPassword, &info);
  auto c = fake.CallsOf(P2POp::kConnectByServer);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].serverText, c[1].serverText);
}

TEST_F(PpppLogin, OtherPrefixesGoToTheCacheOrAPlainConnect) {
  // TTTT is cached and TTTA is not. They differ in the last letter alone, so a match on part of
  // the prefix would send the second UID to the cached server too.
  CacheScope cache({CacheRecord("TTTT", 1, 1, "HPAAAAABHNHL")});
  int32_t id = -1;
  ASSERT_EQ(tun.DAZA_Login(&id, "TTTT-000001-ABCDE", kUser, kPassword, &info), 0);
  ASSERT_EQ(tun.DAZA_Login(&id, "TTTA-000001-ABCDE", kUser, kPassword, &info), 0);
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 4u);  // each connect is followed by its check
  EXPECT_EQ(calls[0].op, P2POp::kConnectByServer);
  EXPECT_EQ(calls[0].serverText, "HPAAAAABHNHL");
  EXPECT_EQ(calls[1].op, P2POp::kCheck);
  EXPECT_EQ(calls[2].op, P2POp::kConnect);
  // With no server text the library gets the whole UID, not just its prefix.
  EXPECT_EQ(calls[2].text, "TTTA-000001-ABCDE");
}

TEST_F(PpppLogin, LoginKeepsTheSessionRecord) {
  const auto record = MakeSessionRecord({127, 2, 0, 1}, {127, 0, 0, 1}, 1);
  fake.SetSessionRecord(record);
  // SetUp has already filled this copy. Zeroing it proves that the bytes compared below were
  // written by DAZA_Login.
  std::memset(info.au8SessionInfo, 0, sizeof(info.au8SessionInfo));
  int32_t id = -1;
  ASSERT_EQ(tun.DAZA_Login(&id, kUid, kUser, kPassword, &info), 0);
  EXPECT_EQ(std::memcmp(info.au8SessionInfo, record.data(), 84), 0);
}

TEST_F(PpppLogin, LoginFailures) {
  int32_t id = -1;
  // The two results are used up by the next two connects: -4 becomes the reject error and -6 the
  // general connect error. No session was opened, so there is nothing to close.
  fake.Script(P2POp::kConnect, {-4, -6});
  EXPECT_EQ(tun.DAZA_Login(&id, kUid, kUser, kPassword, &info), QVP2P_ERROR_CONNECT_REJECT);
  EXPECT_EQ(tun.DAZA_Login(&id, kUid, kUser, kPassword, &info), QVP2P_ERROR_CONNECT);
  EXPECT_EQ(Closes(), 0u);
  // Here the connect succeeds and the check after it fails. The session must then be force-closed,
  // the library's -12 is returned unchanged and id stays -1, so the caller holds no dead handle.
  fake.Script(P2POp::kCheck, {-12});
  EXPECT_EQ(tun.DAZA_Login(&id, kUid, kUser, kPassword, &info), -12);
  EXPECT_EQ(id, -1);
  auto closes = fake.CallsOf(P2POp::kForceClose);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].session, FakeP2P::kSession);
  EXPECT_EQ(tun.DAZA_Login(&id, kUid, nullptr, kPassword, &info), QVP2P_ERROR_PARAM);
}

// ---- Plain login with the UID check ----------------------------------------------------

TEST_F(PpppLogin, PlainLoginChecksTheUidIgnoringCaseAndFinishes) {
  info.s32LoginKind = 0;
  // A nonzero start value shows that the finish step clears the field; with 0 the later check
  // would pass without any write.
  info.s32Cleared160 = 99;
  // The checksum and key word are distinct nonzero values, so they can be recognised when they
  // turn up again in the UID query.
  Frame reply = MakeCmdFrame(wire::kCmdLogin, 0, {}, 0, 0x3344, 0x55667788);
  dev.Answer([reply](const Frame &req) {
    EXPECT_EQ(PlainLoginText(req), Base64Of(std::string(kUser) + ":" + kPassword));
    return reply;
  });
  dev.Answer([](const Frame &req) {
    // Built over the login response: bytes 16-23 come from it.
    EXPECT_EQ(req.size(), wire::kCmdHeaderSize + wire::kUidQueryBodySize);
    const wire::CmdHeader q = wire::LoadCmdHeader(req.data());
    EXPECT_EQ(q.cmdtype, wire::kCmdUidQuery);
    EXPECT_EQ(q.len, wire::kUidQueryBodySize);
    EXPECT_EQ(q.result, 0u);
    EXPECT_EQ(wire::LoadU16(req.data() + wire::kCmdOffChecksum), 0x3344);
    EXPECT_EQ(q.u32KeyWord, 0x55667788u);
    for (size_t i = wire::kCmdHeaderSize; i < req.size(); ++i) EXPECT_EQ(req[i], 0);
    // The device answers in lower case while kUid is upper case; the login has to accept it.
    return PlainUidReply("qqqq-000123-abcde");
  });
  EXPECT_EQ(Authenticate(kUid), 0);  // 192.168 remote, mode 0: LAN
  EXPECT_EQ(h, FakeP2P::kSession);
  EXPECT_EQ(info.s32Cleared160, 0);
  EXPECT_EQ(info.s32LoginKind, 0);
  EXPECT_STREQ(info.szRemoteAddr, "192.168.1.20");
  EXPECT_STREQ(info.szLocalAddr, "192.168.1.3");
  EXPECT_EQ(info.s32Mode, 0);
  // Other logins wait 60 s for their responses.
  for (const auto &r : fake.CallsOf(P2POp::kRead)) EXPECT_EQ(r.timeoutMs, 20000u);
}

// One session record with the path code the login must return and the mode it must leave in info.
struct FinishCase {
  testing::SessionRecord record;
  // 0 is LAN, 1 a direct connection and 2 a relayed one.
  int32_t expected;
  // The mode byte is read as signed, so 0xFF in the record appears as -1.
  int32_t mode;
};

class PpppFinish : public PpppLogin, public ::testing::WithParamInterface<FinishCase> {};

// The finish step has its own rule: mode 1 gives 2, mode 0 with a remote address outside the
// private ranges gives 1, and the rest gives 0. The local address plays no part, unlike in
// DAZA_GetNetworkType.
TEST_P(PpppFinish, PathFromTheRemoteAddressAndMode) {
  SetRecord(GetParam().record);
  info.s32LoginKind = 0;
  dev.Reply(LoginReply(0));
  dev.Reply(PlainUidReply(kUid));
  EXPECT_EQ(Authenticate(kUid), GetParam().expected);
  EXPECT_EQ(info.s32Mode, GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Records, PpppFinish,
                         ::testing::Values(FinishCase{MakeSessionRecord({172, 32, 0, 5}, {172, 32, 0, 1}, 0), 1, 0},
                                           FinishCase{MakeSessionRecord({172, 16, 0, 5}, {127, 0, 0, 1}, 0), 0, 0},
                                           FinishCase{MakeSessionRecord({10, 9, 0, 5}, {127, 0, 0, 1}, 2), 0, 2},
                                           FinishCase{MakeSessionRecord({10, 9, 0, 5}, {10, 9, 0, 1}, 1), 2, 1},
                                           FinishCase{MakeSessionRecord({127, 1, 0, 1}, {127, 0, 0, 1}, 0), 1, 0},
                                           FinishCase{MakeSessionRecord({127, 1, 0, 1}, {127, 0, 0, 1}, 3), 0, 3},
                                           FinishCase{MakeSessionRecord({127, 1, 0, 1}, {127, 0, 0, 1}, 0xFF), 0,
                                                      -1}));

TEST_F(PpppLogin, PlainLoginOutcomes) {
  struct Case {
    const char *what;
    Frame login;
    Frame uidReply;  // empty: no answer scripted
    // Makes the write of the UID query fail after the login request has gone out.
    bool failUidSend;
    int32_t expected;
    bool closed;
  };
  const Case cases[] = {
      {"rejected", LoginReply(3), {}, false, QVP2P_ERROR_PASSWORD, true},
      {"other UID", LoginReply(0), PlainUidReply("QQQQ-000124-ABCDE"), false, QVP2P_ERROR_UID, true},
      {"UID prefix only", LoginReply(0), PlainUidReply("QQQQ-000123-ABCD"), false, QVP2P_ERROR_UID, true},
      {"UID answer has a bad head", LoginReply(0), BadHeadReply(), false, QVP2P_ERROR_HEAD, true},
      {"UID query not sent", LoginReply(0), {}, true, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A case that closes the session leaves h at -1, so the handle is set again before the next
    // one.
    h = FakeP2P::kSession;
    fake.ClearCalls();
    // Undoes the failing write default, so that the result of a case does not depend on its place
    // in the list.
    fake.SetDefault(P2POp::kWrite, 0);
    info.s32LoginKind = 0;
    const bool failUidSend = c.failUidSend;
    FakeP2P *f = &fake;
    // The handler runs when the login request has already been written. Changing the write default
    // here therefore lets the login through and fails the next write, which is the UID query. That
    // case still returns 0 and keeps the session: a query that cannot be sent skips the check,
    // while a wrong or malformed answer closes.
    dev.Answer([c, failUidSend, f](const Frame &) {
      if (failUidSend) f->SetDefault(P2POp::kWrite, -12);
      return c.login;
    });
    if (!c.uidReply.empty()) dev.Reply(c.uidReply);
    EXPECT_EQ(Authenticate(kUid), c.expected);
    EXPECT_EQ(h, c.closed ? -1 : FakeP2P::kSession);
    EXPECT_EQ(Closes(), c.closed ? 1u : 0u);
  }
  // The 3 comes from the rejected first case. The later cases had a login result of 0 and failed,
  // if at all, at the UID step, and none of that replaced the recorded value.
  EXPECT_EQ(tun.LastDeviceResult(), 3);
}

// ---- Old generation -------------------------------------------------------------------

// The UID query after a plain or old-generation login has a plain zero body.
ScriptedDevice::Handler PlainQueryThen(const ScriptedDevice::Handler &answer) {
  // Wraps a device handler so that the query is checked for being unencrypted before the handler
  // answers it.
  return [answer](const Frame &req) {
    EXPECT_EQ(req[wire::kCmdOffEncrypt], 0);
    for (size_t i = wire::kCmdHeaderSize; i < req.size(); ++i) EXPECT_EQ(req[i], 0);
    return answer(req);
  };
}

TEST_F(PpppLogin, OldGenerationLoginWithEncryptedUidAnswer) {
  // The context starts in generation 1, so the 0 expected after the login shows that the login
  // itself switched it back.
  BindSession(kUid, 1);
  info.s32LoginKind = 1;
  dev.Answer(OldLoginDevice(kUid));
  // The query goes out plain but its answer is encrypted. The lower-case tail shows that case is
  // ignored for a decrypted UID as well.
  dev.Answer(PlainQueryThen(EncryptedUidDevice(kUid, "QQQQ-000123-abcde", 0, nullptr)));
  EXPECT_EQ(Authenticate(kUid), 0);
  EXPECT_EQ(info.s32LoginKind, 1);
  EXPECT_EQ(crypto.generation(), 0);
  EXPECT_STREQ(info.szRemoteAddr, "192.168.1.20");
  EXPECT_EQ(Closes(), 0u);
}

TEST_F(PpppLogin, OldGenerationOutcomes) {
  struct Case {
    const char *what;
    ScriptedDevice::Handler login;
    // Null for cases that end at the login. It also selects the wrong password below, which is
    // what makes the device refuse.
    ScriptedDevice::Handler uid;
    int32_t expected;
    bool closed;
    // The value that s32NewGeneration must hold afterwards. It becomes 1 when a refusal carries
    // the encrypt marker; the session then stays open so the caller can log in again with the new
    // generation.
    int32_t newGeneration;
  };
  const Case cases[] = {
      {"device wants the new generation", OldLoginDevice(kUid, 6, wire::kEncryptMarker), nullptr,
       QVP2P_ERROR_ENCRYPT, false, 1},
      {"rejected", OldLoginDevice(kUid, 6, 0), nullptr, QVP2P_ERROR_PASSWORD, true, 0},
      {"other UID", OldLoginDevice(kUid), EncryptedUidDevice(kUid, "QQQQ-999999-ABCDE", 0, nullptr),
       QVP2P_ERROR_UID, true, 0},
      // A UID answer that does not come skips the check in this generation.
      {"UID answer has a bad head", OldLoginDevice(kUid), [](const Frame &) { return BadHeadReply(); }, 0, false,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    h = FakeP2P::kSession;
    fake.ClearCalls();
    info.s32LoginKind = 1;
    // The first case leaves this at 1, which would turn the next login into a new-generation one.
    info.s32NewGeneration = 0;
    dev.Answer(c.login);
    if (c.uid) dev.Answer(c.uid);
    EXPECT_EQ(tun.DAZA_Authenticate(&h, kUid, kUser, c.uid ? kPassword : "bad", &info),
              c.expected);
    EXPECT_EQ(h, c.closed ? -1 : FakeP2P::kSession);
    EXPECT_EQ(Closes(), c.closed ? 1u : 0u);
    EXPECT_EQ(info.s32NewGeneration, c.newGeneration);
    EXPECT_EQ(info.s32LoginKind, 1);
  }
}

// ---- New generation -------------------------------------------------------------------

TEST_F(PpppLogin, NewGenerationLoginWithChecksummedUidAnswer) {
  BindSession(kUid, 1);
  info.s32LoginKind = 1;
  info.s32NewGeneration = 1;
  // Shared by both handlers: opening the login request fills it, and the UID step needs its
  // contents to build the device's session context.
  auto login = std::make_shared<DeviceLoginResult>();
  dev.Answer([login](const Frame &req) {
    Frame reply = NewLoginDevice(kUid, login)(req);
    EXPECT_TRUE(login->credentialsOk);
    EXPECT_EQ(login->keyWord, settings::kKeyWord);
    return reply;
  });
  dev.Answer([login](const Frame &req) {
    // Marker 10 and the checksum of the encrypted body.
    EXPECT_EQ(req[wire::kCmdOffEncrypt], wire::kEncryptMarker);
    // The query's checksum covers the body as sent, after encryption. The device's answer works
    // the other way round: its checksum is taken over the plain body and can be checked only after
    // decrypting.
    EXPECT_EQ(wire::LoadU16(req.data() + wire::kCmdOffChecksum),
              wire::BodyChecksum(req.data() + wire::kCmdHeaderSize, wire::kUidQueryBodySize));
    // A separate device-side context, built from the opened login, proves that both ends derived
    // the same keys: the body must decrypt to zeros.
    CP2PCrypto device;
    DeviceMakeSessionCrypto(&device, 1, kUid, kUser, kPassword, login.get());
    device.SetGeneration(1);
    Frame body(req.begin() + wire::kCmdHeaderSize, req.end());
    device.Decrypt(body.data(), static_cast<int32_t>(body.size()));
    EXPECT_EQ(body, Frame(wire::kUidQueryBodySize, 0));
    // Builds another context for the answer, so decrypting the query above cannot affect how the
    // answer is encrypted.
    return EncryptedUidDevice(kUid, kUid, 1, login)(req);
  });
  EXPECT_EQ(Authenticate(kUid), 0);
  EXPECT_EQ(info.s32LoginKind, 1);
  EXPECT_EQ(info.s32NewGeneration, 1);
  EXPECT_EQ(crypto.generation(), 1);
  EXPECT_EQ(Closes(), 0u);
}

// In the new generation a missing or invalid UID answer is an error that closes the session,
// whereas the old generation skips the check and succeeds.
TEST_F(PpppLogin, NewGenerationUidAnswerFailures) {
  struct Case {
    const char *what;
    std::string answer;
    // Added to the correct checksum. With 1 the UID itself is right, so the CRC error can come
    // only from the checksum.
    int checksumDelta;
    bool badHead;
    int32_t expected;
  };
  const Case cases[] = {
      {"checksum off by one", kUid, 1, false, QVP2P_ERROR_CRC},
      {"other UID", "QQQQ-000123-ABCDF", 0, false, QVP2P_ERROR_UID},
      {"no valid answer", kUid, 0, true, QVP2P_ERROR_HEAD},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    h = FakeP2P::kSession;
    fake.ClearCalls();
    info.s32LoginKind = 1;
    info.s32NewGeneration = 1;
    auto login = std::make_shared<DeviceLoginResult>();
    dev.Answer(NewLoginDevice(kUid, login));
    if (c.badHead) {
      dev.Reply(BadHeadReply());
    } else {
      dev.Answer(EncryptedUidDevice(kUid, c.answer, 1, login, c.checksumDelta));
    }
    EXPECT_EQ(Authenticate(kUid), c.expected);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(Closes(), 1u);
  }
  EXPECT_EQ(tun.LastDeviceResult(), 0);  // the checksum failure recorded the UID answer's result
}

TEST_F(PpppLogin, OldGenerationDeviceMakesTheSecondCallOldGeneration) {
  BindSession(kUid, 1);
  info.s32LoginKind = 1;
  info.s32NewGeneration = 1;
  dev.Reply(LoginReply(5));  // new-generation request answered without the marker
  // The encrypt error asks for a second call rather than ending the session: the handle stays
  // open, nothing is closed, and both info and the crypto context are already set to the old
  // generation.
  EXPECT_EQ(Authenticate(kUid), QVP2P_ERROR_ENCRYPT);
  EXPECT_EQ(h, FakeP2P::kSession);
  EXPECT_EQ(info.s32NewGeneration, 0);
  EXPECT_EQ(crypto.generation(), 0);
  // The marker proves that the first call really sent a new-generation request.
  EXPECT_EQ(dev.Requests().back()[wire::kCmdOffEncrypt], wire::kEncryptMarker);

  // The second call reuses the same handle and info without any reset, as a caller would after the
  // encrypt error.
  dev.Answer(OldLoginDevice(kUid));
  dev.Answer(EncryptedUidDevice(kUid, kUid, 0, nullptr));
  EXPECT_EQ(Authenticate(kUid), 0);
  // Request 0 was the failed new-generation login, so index 1 is the login of the second call; it
  // must carry no marker.
  EXPECT_EQ(dev.Requests()[1][wire::kCmdOffEncrypt], 0);
  EXPECT_EQ(Closes(), 0u);
}

// The marker in the refusal shows that the device knows the new generation, so this is a real
// password failure. It closes the session and keeps the generation, where a refusal without the
// marker asks for an old-generation retry.
TEST_F(PpppLogin, NewGenerationRejectedWithMarkerClosesInGenerationOne) {
  info.s32LoginKind = 1;
  info.s32NewGeneration = 1;
  auto login = std::make_shared<DeviceLoginResult>();
  dev.Answer(NewLoginDevice(kUid, login));
  EXPECT_EQ(tun.DAZA_Authenticate(&h, kUid, kUser, "not-it", &info), QVP2P_ERROR_PASSWORD);
  EXPECT_FALSE(login->credentialsOk);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(Closes(), 1u);
  EXPECT_EQ(info.s32NewGeneration, 1);
  EXPECT_EQ(crypto.generation(), 1);
  // The 1 is the result that the scripted device puts in its refusal.
  EXPECT_EQ(tun.LastDeviceResult(), 1);
}

// ---- Dual login -----------------------------------------------------------------------

TEST_F(PpppLogin, DualLoginEncryptedTryMakesNoUidCheckAndReturnsOddModes) {
  BindSession(kDualUid, 1);
  SetRecord(MakeSessionRecord({127, 1, 0, 1}, {127, 0, 0, 1}, 5));
  // With the copy in info zeroed, the mode 5 that Authenticate returns must come from the
  // library's own record.
  std::memset(info.au8SessionInfo, 0, sizeof(info.au8SessionInfo));
  dev.Answer(OldLoginDevice(kDualUid));
  // The unusual mode is returned as it is; the finish step of the single handshakes would turn it
  // into 0.
  EXPECT_EQ(Authenticate(kDualUid), 5);
  EXPECT_EQ(info.s32LoginKind, 1);
  EXPECT_EQ(crypto.generation(), 0);
  // The login is the one request sent, so no UID query followed.
  EXPECT_EQ(dev.Requests().size(), 1u);
  EXPECT_STREQ(info.szRemoteAddr, "");
  // The encrypted try waits 5 s, against the 20 s reads of the plain login.
  for (const auto &r : fake.CallsOf(P2POp::kRead)) EXPECT_EQ(r.timeoutMs, 5000u);
}

TEST_F(PpppLogin, DualLoginFallbacks) {
  // Encrypted try rejected, plain accepted.
  dev.Reply(LoginReply(2));
  // Second in the queue, so it answers the plain login that follows the refused encrypted one on
  // the same session. Kind 0 is then stored, which records the variant that worked.
  dev.Reply(LoginReply(0));
  SetRecord(MakeSessionRecord({10, 1, 0, 1}, {127, 0, 0, 1}, 0));
  EXPECT_EQ(Authenticate(kDualUid), 0);
  EXPECT_EQ(info.s32LoginKind, 0);
  EXPECT_EQ(Closes(), 0u);
  EXPECT_FALSE(PlainLoginText(dev.Requests()[1]).empty());

  // Both fail.
  info.s32LoginKind = -1;
  dev.Reply(LoginReply(2));
  dev.Reply(LoginReply(2));
  EXPECT_EQ(Authenticate(kDualUid), QVP2P_ERROR_PASSWORD);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(Closes(), 1u);
  // The device answered 2 both times, yet the recorded result reads -1: a failed dual login does
  // not pass on the device's code.
  EXPECT_EQ(tun.LastDeviceResult(), -1);

  // No session; a failing check.
  fake.ClearCalls();
  // The failed login left h at -1, and a negative handle is refused before any library call.
  EXPECT_EQ(Authenticate(kDualUid), -1);
  EXPECT_TRUE(fake.Calls().empty());
  h = FakeP2P::kSession;
  // The dual path checks the session too; a failing check returns its code unchanged and
  // invalidates the handle.
  fake.Script(P2POp::kCheck, {-13});
  EXPECT_EQ(Authenticate(kDualUid), -13);
  EXPECT_EQ(h, -1);
}

TEST_F(PpppLogin, AutomaticKindPicksTheHandshake) {
  // PLNA is cached with encrypt flag 0, which selects the plain login. kUid is in neither the
  // table nor this cache, so the second half gets the encrypted one.
  CacheScope cache({CacheRecord("PLNA", 1, 0, "HPAAAAABHNGE")});
  dev.Reply(LoginReply(0));
  dev.Reply(PlainUidReply("PLNA-000001-ABCDE"));
  EXPECT_EQ(Authenticate("PLNA-000001-ABCDE"), 0);
  EXPECT_FALSE(PlainLoginText(dev.Requests()[0]).empty());
  EXPECT_EQ(info.s32LoginKind, 0);

  // The first login stored kind 0 here; without the reset the second would not choose by UID.
  info.s32LoginKind = -1;
  info.s32NewGeneration = 0;
  dev.Answer(OldLoginDevice(kUid));
  dev.Answer(EncryptedUidDevice(kUid, kUid, 0, nullptr));
  EXPECT_EQ(Authenticate(kUid), 0);
  EXPECT_EQ(info.s32LoginKind, 1);
}

}  // namespace
}  // namespace rdz::handshake
