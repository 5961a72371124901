// Every login handshake of both tunnel classes against the camera simulator,
// through the real P2P libraries and the P2P server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera_sim.h"
#include "sim_login_env.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using sim::LoginKind;
using sim::Network;

// Runs complete connect-and-login handshakes between a tunnel and a simulator in this process,
// then compares the result code, the session and, for successful logins, the requests the device
// recorded. Table rows give a UID, the logins the device accepts and the client's settings; the
// prefix and check code of the UID steer which login the tunnel tries first. The tests share one
// order: start the simulator, make the tunnel and the crypto for the UID, call OpenSession, check,
// and close the session if there is one. Separate suites cover successful logins, failure codes,
// direct and relayed paths, and a device that drops the session midway.
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "Cam-pass!7";

// One login request as the device recorded it. A request with accepted false can be followed by
// another in the same handshake.
struct Seen {
  LoginKind kind;
  bool accepted;
};

struct HandshakeCase {
  const char *name;
  Network network;
  const char *uid;
  // What the device accepts, not what the client tries. Rows where the two differ exercise the
  // fallback and the generation switch.
  uint32_t deviceLogins;
  int32_t loginKind;       // the LoginInfo's starting kind (-1 automatic)
  int32_t newGeneration;   // 1 as QVP2P_Login starts it, 0 as QVP2P_EncLogin
  int32_t expect;          // the connect-and-login result
  // A dual UID can show two requests within one call: the refused old-generation one, then the
  // plain one. A generation switch also shows two, but needs two calls.
  std::vector<Seen> seen;  // login requests the device received, in order
  // A successful login can leave -1 here: ppcs_plain does, while pppp_plain and the fallbacks to
  // plain end with 0 and the encrypted logins with 1.
  int32_t kindAfter;       // the LoginInfo's login kind afterwards
  bool uidQuery;           // the device was asked for its UID
  // One call is enough unless the device asks for the other generation.
  // ppcs_device_wants_new_generation makes three, and even the last one gives -1025.
  int32_t calls;           // DAZA_Authenticate calls; all but the last answer -1025
};

void PrintTo(const HandshakeCase &c, std::ostream *os) {
  *os << c.name;
}

// gtest builds a new fixture for each row, so every row has its own simulator and its records
// start empty.
class Handshake : public ::testing::TestWithParam<HandshakeCase> {
 protected:
  sim::Simulator sim_;
};

TEST_P(Handshake, SucceedsAsTheDeviceExpects) {
  const HandshakeCase &c = GetParam();
  sim::DeviceConfig dev;
  dev.uid = c.uid;
  dev.network = c.network;
  dev.user = kUser;
  dev.password = kPassword;
  dev.logins = c.deviceLogins;
  ASSERT_EQ(sim_.Start({dev}), 0);

  auto tun = testenv::MakeTunnel(c.network);
  auto crypto = testenv::MakeLoginCrypto(c.uid);
  const testenv::OpenResult r =
      testenv::OpenSession(*tun, c.uid, kUser, kPassword, c.loginKind, c.newGeneration, crypto.get());
  EXPECT_EQ(r.result, c.expect);
  EXPECT_EQ(r.info.s32LoginKind, c.kindAfter);
  ASSERT_EQ(r.calls, c.calls);
  // The last call is left out: with 3 calls entries 0 and 1 must be -1025, and with a single call
  // the loop does nothing.
  for (int32_t i = 0; i + 1 < r.calls; ++i) EXPECT_EQ(r.results[i], -1025) << "call " << i;

  const auto logins = sim_.Logins(c.uid);
  // The loop below indexes both lists by the same i, so different sizes have to end the test here.
  ASSERT_EQ(logins.size(), c.seen.size());
  for (size_t i = 0; i < logins.size(); ++i) {
    EXPECT_EQ(logins[i].kind, c.seen[i].kind) << "request " << i;
    EXPECT_EQ(logins[i].accepted, c.seen[i].accepted) << "request " << i;
  }
  bool asked = false;
  // The UID query is a separate command, so it is looked up among all requests and not in the
  // login list.
  for (const auto &req : sim_.Requests(c.uid))
    asked = asked || req.command == wire::kCmdUidQuery;
  EXPECT_EQ(asked, c.uidQuery);

  // Results from 0 to 2 mean an open session; the path tests below use 1 for a direct connection
  // and 2 for a relayed one. Any other result must leave no session behind.
  if (c.expect >= 0 && c.expect <= 2) {
    ASSERT_GE(r.session, 0);
    EXPECT_EQ(sim_.Sessions(c.uid).size(), 1u);
    tun->DAZA_Close(r.session);
  } else {
    EXPECT_EQ(r.session, -1);
  }
  // Checked after failed logins as well, so the device must not be left with a half-open session.
  EXPECT_TRUE(testenv::WaitNoSessions(sim_, c.uid));
}

// clang-format off
const HandshakeCase kHandshakes[] = {
    // PPCS: the plain table's prefixes log in plainly, others encrypted; the dual
    // UIDs (TTTT with a table entry in the check code) try both.
    {"ppcs_plain", Network::kPpcs, "AAAA-100001-BCDEF", sim::kLoginPlain, -1, 1, 1,
     {{LoginKind::kPlain, true}}, -1, false, 1},
    {"ppcs_encrypted", Network::kPpcs, "TTTT-100002-BCDEF", sim::kLoginOldGen, -1, 1, 1,
     {{LoginKind::kOldGen, true}}, 1, false, 1},
    {"ppcs_dual_encrypted_try", Network::kPpcs, "TTTT-100003-AAAAB", sim::kLoginOldGen, -1, 1, 1,
     {{LoginKind::kOldGen, true}}, 1, false, 1},
    {"ppcs_dual_plain_fallback", Network::kPpcs, "TTTT-100004-AAAAB", sim::kLoginPlain, -1, 1, 1,
     {{LoginKind::kOldGen, false}, {LoginKind::kPlain, true}}, 0, false, 1},
    {"ppcs_forced_encrypted", Network::kPpcs, "AAAA-100005-BCDEF", sim::kLoginOldGen, 1, 0, 1,
     {{LoginKind::kOldGen, true}}, 1, false, 1},
    // The PPCS tunnel has no new generation: a device that keeps asking for it sees
    // the same old-generation request three times.
    {"ppcs_device_wants_new_generation", Network::kPpcs, "TTTT-100006-BCDEF", sim::kLoginNewGen, -1, 1, -1025,
     {{LoginKind::kOldGen, false}, {LoginKind::kOldGen, false}, {LoginKind::kOldGen, false}}, 1, false, 3},
    // PPPP.
    {"pppp_plain", Network::kPppp, "XXXX-100001-ABCDE", sim::kLoginPlain, -1, 1, 1,
     {{LoginKind::kPlain, true}}, 0, true, 1},
    {"pppp_new_generation", Network::kPppp, "SSSS-100002-BCDEF", sim::kLoginNewGen, -1, 1, 1,
     {{LoginKind::kNewGen, true}}, 1, true, 1},
    {"pppp_old_generation", Network::kPppp, "SSSS-100003-BCDEF", sim::kLoginOldGen, -1, 0, 1,
     {{LoginKind::kOldGen, true}}, 1, true, 1},
    // The generation switch, both ways: -1025 and success on the next call.
    {"pppp_new_to_old", Network::kPppp, "SSSS-100004-BCDEF", sim::kLoginOldGen, -1, 1, 1,
     {{LoginKind::kNewGen, false}, {LoginKind::kOldGen, true}}, 1, true, 2},
    {"pppp_old_to_new", Network::kPppp, "SSSS-100005-BCDEF", sim::kLoginNewGen, -1, 0, 1,
     {{LoginKind::kOldGen, false}, {LoginKind::kNewGen, true}}, 1, true, 2},
    {"pppp_forced_encrypted_on_plain_prefix", Network::kPppp, "XXXX-100006-ABCDE", sim::kLoginAll, 1, 1, 1,
     {{LoginKind::kNewGen, true}}, 1, true, 1},
    {"pppp_dual_encrypted_try", Network::kPppp, "NNNN-100007-AAAAB", sim::kLoginOldGen, -1, 1, 1,
     {{LoginKind::kOldGen, true}}, 1, false, 1},
    {"pppp_dual_plain_fallback", Network::kPppp, "NNNN-100008-AAAAB", sim::kLoginPlain, -1, 1, 1,
     {{LoginKind::kOldGen, false}, {LoginKind::kPlain, true}}, 0, false, 1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(All, Handshake, ::testing::ValuesIn(kHandshakes),
                         [](const ::testing::TestParamInfo<HandshakeCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------

struct FailureCase {
  const char *name;
  Network network;
  const char *uid;
  uint32_t deviceLogins;
  int32_t newGeneration;
  // The device is always given kPassword, so any other text here is a wrong password.
  const char *clientPassword;
  // A different UID makes a PPPP login fail with -1022 even though the password is right.
  const char *reportedUid;  // nullptr: the device's own
  bool badChecksum;
  bool refuseConnect;
  // When false, the simulator still runs, but without the UID the client asks for.
  bool deviceRunning;
  int32_t expect;
};

void PrintTo(const FailureCase &c, std::ostream *os) {
  *os << c.name;
}

class HandshakeFailure : public ::testing::TestWithParam<FailureCase> {
 protected:
  sim::Simulator sim_;
};

// Only the client's code, the lack of a session and the cleanup on the device are checked here;
// the individual requests are not compared.
TEST_P(HandshakeFailure, GivesTheCodeAndClosesTheSession) {
  const FailureCase &c = GetParam();
  sim::DeviceConfig dev;
  // Starting a device under another UID keeps the simulator running, so the -1004 comes from the
  // unknown UID and not from a simulator that has no device at all.
  dev.uid = c.deviceRunning ? c.uid : "TEST-999999-UNUSED";
  dev.network = c.network;
  dev.user = kUser;
  dev.password = kPassword;
  dev.logins = c.deviceLogins;
  dev.reportedUid = c.reportedUid != nullptr ? c.reportedUid : "";
  dev.badUidChecksum = c.badChecksum;
  dev.refuseConnect = c.refuseConnect;
  ASSERT_EQ(sim_.Start({dev}), 0);

  auto tun = testenv::MakeTunnel(c.network);
  // Made for the UID the client asks for, also in the rows where the device reports another one.
  auto crypto = testenv::MakeLoginCrypto(c.uid);
  const testenv::OpenResult r =
      testenv::OpenSession(*tun, c.uid, kUser, c.clientPassword, -1, c.newGeneration, crypto.get());
  EXPECT_EQ(r.result, c.expect);
  EXPECT_EQ(r.session, -1);
  // This is an upper bound, so a connect that fails before any login call passes with 0.
  EXPECT_LE(r.calls, 1);  // none of these asks for another call
  EXPECT_TRUE(testenv::WaitNoSessions(sim_, c.uid));
}

// A wrong password gives -1019 for every login kind, and for a dual UID after both tries have
// failed. A refused connect gives -1021 and an unknown device -1004 on both networks. The rows for
// a foreign UID (-1022) and a bad UID checksum (-1024) are PPPP only; no PPCS handshake above
// sends a UID query.
const FailureCase kFailures[] = {
    {"ppcs_plain_wrong_password", Network::kPpcs, "AAAA-200001-BCDEF", sim::kLoginPlain, 1, "wrong", nullptr, false,
     false, true, -1019},
    {"ppcs_encrypted_wrong_password", Network::kPpcs, "TTTT-200002-BCDEF", sim::kLoginOldGen, 1, "wrong", nullptr,
     false, false, true, -1019},
    {"ppcs_dual_both_fail", Network::kPpcs, "TTTT-200003-AAAAB", sim::kLoginPlain, 1, "wrong", nullptr, false, false,
     true, -1019},
    {"ppcs_refused_connect", Network::kPpcs, "TTTT-200004-BCDEF", sim::kLoginAll, 1, kPassword, nullptr, false, true,
     true, -1021},
    {"ppcs_unknown_device", Network::kPpcs, "TTTT-200005-BCDEF", sim::kLoginAll, 1, kPassword, nullptr, false, false,
     false, -1004},
    {"pppp_plain_wrong_password", Network::kPppp, "XXXX-200001-ABCDE", sim::kLoginPlain, 1, "wrong", nullptr, false,
     false, true, -1019},
    {"pppp_old_wrong_password", Network::kPppp, "SSSS-200002-BCDEF", sim::kLoginOldGen, 0, "wrong", nullptr, false,
     false, true, -1019},
    {"pppp_new_wrong_password", Network::kPppp, "SSSS-200003-BCDEF", sim::kLoginNewGen, 1, "wrong", nullptr, false,
     false, true, -1019},
    {"pppp_dual_both_fail", Network::kPppp, "NNNN-200004-AAAAB", sim::kLoginPlain, 1, "wrong", nullptr, false, false,
     true, -1019},
    {"pppp_plain_other_uid", Network::kPppp, "XXXX-200005-ABCDE", sim::kLoginPlain, 1, kPassword, "XXXX-200099-ABCDE",
     false, false, true, -1022},
    {"pppp_old_other_uid", Network::kPppp, "SSSS-200006-BCDEF", sim::kLoginOldGen, 0, kPassword, "SSSS-200099-BCDEF",
     false, false, true, -1022},
    {"pppp_new_other_uid", Network::kPppp, "SSSS-200007-BCDEF", sim::kLoginNewGen, 1, kPassword, "SSSS-200099-BCDEF",
     false, false, true, -1022},
    {"pppp_new_bad_uid_checksum", Network::kPppp, "SSSS-200008-BCDEF", sim::kLoginNewGen, 1, kPassword, nullptr, true,
     false, true, -1024},
    {"pppp_refused_connect", Network::kPppp, "XXXX-200009-ABCDE", sim::kLoginAll, 1, kPassword, nullptr, false, true,
     true, -1021},
    {"pppp_unknown_device", Network::kPppp, "XXXX-200010-ABCDE", sim::kLoginAll, 1, kPassword, nullptr, false, false,
     false, -1004},
};

INSTANTIATE_TEST_SUITE_P(All, HandshakeFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

// The UID check ignores letter case.
TEST(HandshakeUidCheck, SameUidInOtherCaseIsAccepted) {
  sim::Simulator sim;
  sim::DeviceConfig dev;
  dev.uid = "XXXX-300001-ABCDE";
  dev.password = kPassword;
  dev.logins = sim::kLoginPlain;
  // The same UID in lower case. A UID that really differs is refused with -1022 in
  // pppp_plain_other_uid.
  dev.reportedUid = "xxxx-300001-abcde";
  ASSERT_EQ(sim.Start({dev}), 0);
  // dev.network is not set above, so the default of DeviceConfig has to match this PPPP tunnel.
  auto tun = testenv::MakeTunnel(Network::kPppp);
  auto crypto = testenv::MakeLoginCrypto(dev.uid);
  const auto r = testenv::OpenSession(*tun, dev.uid, dev.user, kPassword, -1, 1, crypto.get());
  EXPECT_EQ(r.result, 1);
  if (r.session >= 0) tun->DAZA_Close(r.session);
}

// ---------------------------------------------------------------------------
// Direct and relayed paths on distinct loopback addresses.

struct PathCase {
  const char *name;
  Network network;
  const char *uid;
  uint32_t logins;
  // Decides both the expected result and, on PPPP, which remote address and mode byte the session
  // record must show.
  bool relayOnly;
  int32_t expect;
};

void PrintTo(const PathCase &c, std::ostream *os) {
  *os << c.name;
}

class HandshakePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(HandshakePath, DirectIsP2PAndRelayIsRelay) {
  const PathCase &c = GetParam();
  sim::Simulator sim;
  sim::DeviceConfig dev;
  dev.uid = c.uid;
  dev.network = c.network;
  dev.password = kPassword;
  dev.logins = c.logins;
  dev.relayOnly = c.relayOnly;
  ASSERT_EQ(sim.Start({dev}), 0);
  auto tun = testenv::MakeTunnel(c.network);
  auto crypto = testenv::MakeLoginCrypto(dev.uid);
  const auto r = testenv::OpenSession(*tun, dev.uid, dev.user, kPassword, -1, 1, crypto.get());
  EXPECT_EQ(r.result, c.expect);
  // Stops the test before the record is read, since without a session there is no path to compare.
  ASSERT_GE(r.session, 0);
  const uint8_t *record = r.info.au8SessionInfo;
  // strncmp gives nonzero for any other prefix, so the NNNN row and the PPCS rows are checked by
  // their result alone.
  if (c.network == Network::kPppp && std::strncmp(c.uid, "NNNN", 4) != 0) {
    // The PPPP login writes the remote address text: the device or the relay.
    EXPECT_STREQ(r.info.szRemoteAddr, c.relayOnly ? testenv::kRelayAddr : testenv::kDeviceAddr);
    EXPECT_STREQ(r.info.szLocalAddr, "127.0.0.1");
    // The mode byte is one less than the result: 0 for direct, where the result is 1, and 1 for
    // relayed, where it is 2.
    EXPECT_EQ(record[wire::kInfoOffMode], c.relayOnly ? 1 : 0);
  }
  tun->DAZA_Close(r.session);
}

// The UIDs of the direct and relayed rows all differ, and the PPPP relay rows cover the plain,
// new-generation and dual logins.
const PathCase kPaths[] = {
    {"ppcs_plain_direct", Network::kPpcs, "AAAA-400001-BCDEF", sim::kLoginPlain, false, 1},
    {"ppcs_plain_relay", Network::kPpcs, "AAAA-400002-BCDEF", sim::kLoginPlain, true, 2},
    {"ppcs_encrypted_relay", Network::kPpcs, "TTTT-400003-BCDEF", sim::kLoginOldGen, true, 2},
    {"pppp_plain_direct", Network::kPppp, "XXXX-400004-ABCDE", sim::kLoginPlain, false, 1},
    {"pppp_plain_relay", Network::kPppp, "XXXX-400005-ABCDE", sim::kLoginPlain, true, 2},
    {"pppp_new_relay", Network::kPppp, "SSSS-400006-BCDEF", sim::kLoginNewGen, true, 2},
    {"pppp_dual_relay", Network::kPppp, "NNNN-400007-AAAAB", sim::kLoginOldGen, true, 2},
};

INSTANTIATE_TEST_SUITE_P(All, HandshakePath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase> &info) { return info.param.name; });

// A relay-only setting made while the device runs holds for the next connect at
// once, not only after the listener's current wait.
TEST(HandshakePathChange, RelayOnlySetWhileRunningHoldsForTheNextConnect) {
  const struct {
    Network network;
    const char *uid;
  } cases[] = {{Network::kPpcs, "AAAA-400011-BCDEF"}, {Network::kPppp, "XXXX-400012-ABCDE"}};
  for (const auto &c : cases) {
    sim::Simulator sim;
    sim::DeviceConfig dev;
    dev.uid = c.uid;
    dev.network = c.network;
    dev.password = kPassword;
    dev.logins = sim::kLoginPlain;
    ASSERT_EQ(sim.Start({dev}), 0);
    auto tun = testenv::MakeTunnel(c.network);
    auto crypto = testenv::MakeLoginCrypto(dev.uid);
    auto r = testenv::OpenSession(*tun, dev.uid, dev.user, kPassword, -1, 1, crypto.get());
    EXPECT_EQ(r.result, 1) << c.uid;
    // The direct session ends before the setting changes, so the second result can only come from
    // a new connect.
    tun->DAZA_Close(r.session);
    dev.relayOnly = true;
    // The simulator and the tunnel are kept on purpose: a restarted device would pick up the
    // setting anyway and prove nothing about the running one. Configure takes the whole config, so
    // dev still carries the UID, password and logins.
    ASSERT_EQ(sim.Configure(dev.uid, dev), 0);
    r = testenv::OpenSession(*tun, dev.uid, dev.user, kPassword, -1, 1, crypto.get());
    EXPECT_EQ(r.result, 2) << c.uid;
    tun->DAZA_Close(r.session);
  }
}

}  // namespace
}  // namespace rdz

namespace rdz {
namespace {

// A device that drops the session at a step of the handshake: the login fails
// with the send or receive error and the session is closed.
TEST(HandshakeDrop, AtEachStepTheLoginFailsClosed) {
  // Each row names the step at which the device drops the session. The steps cover the connect,
  // the UID query and the login, and the simulator, tunnel and crypto are built anew for each row,
  // so one drop cannot affect the next.
  struct Case {
    sim::Network network;
    const char *uid;
    uint32_t logins;
    sim::Step step;
  };
  const Case cases[] = {
      {sim::Network::kPpcs, "AAAA-300101-BCDEF", sim::kLoginPlain, sim::Step::kConnect},
      {sim::Network::kPpcs, "TTTT-300102-BCDEF", sim::kLoginOldGen, sim::Step::kLogin},
      {sim::Network::kPppp, "XXXX-300103-ABCDE", sim::kLoginPlain, sim::Step::kLogin},
      {sim::Network::kPppp, "SSSS-300104-BCDEF", sim::kLoginNewGen, sim::Step::kUidQuery},
      {sim::Network::kPppp, "SSSS-300105-BCDEF", sim::kLoginOldGen, sim::Step::kConnect},
  };
  for (const Case &c : cases) {
    sim::Simulator sim;
    sim::DeviceConfig dev;
    dev.uid = c.uid;
    dev.network = c.network;
    dev.logins = c.logins;
    dev.faultStep = c.step;
    dev.faultAction = sim::StepFault::kDrop;
    ASSERT_EQ(sim.Start({dev}), 0);
    auto tun = testenv::MakeTunnel(c.network);
    auto crypto = testenv::MakeLoginCrypto(c.uid);
    // The generation starts at 0, so an encrypted PPPP login would begin with the old one. The
    // new-generation row is dropped at the UID query.
    const auto r = testenv::OpenSession(*tun, c.uid, dev.user, dev.password, -1, 0, crypto.get());
    if (c.step == sim::Step::kConnect) {
      // The drop races the first request: the PPCS session check before it sees the
      // close (the library's -12), or its write fails, or the read of the reply.
      EXPECT_THAT(r.result, ::testing::AnyOf(-12, -1006, -1009)) << c.uid;
    } else {
      // At the later steps the client has sent its request and waits for the reply, so only the
      // closed-session code of the read is accepted.
      EXPECT_EQ(r.result, -1006) << c.uid;
    }
    // Whichever code came back, the caller must not be handed a session.
    EXPECT_EQ(r.session, -1) << c.uid;
  }
}

}  // namespace
}  // namespace rdz
