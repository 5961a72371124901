// Sessions made by QVP2P_Login / QVP2P_EncLogin against the camera simulator,
// through the real P2P libraries and the P2P server: configuration round trips on
// every kind of session, the device's refusals and silences, multi-response
// replies, the direct response read, PTZ, password changes and reconnection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "session/session.h"
#include "session/session_handle.h"
#include "camera_sim.h"
#include "security/p2p_crypto.h"
#include "sim_login_env.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::Network;

// The fields up to logins set up the simulated device, encLoginKind picks the login call, and the
// last two are what Login() asserts about the session it gets.
struct SessionKind {
  const char *name;
  Network network;
  const char *prefix;
  const char *check;    // check code of the UID
  uint32_t logins;      // what the device accepts
  int32_t encLoginKind; // -1: QVP2P_Login, else QVP2P_EncLogin with this kind
  bool encrypted;       // the session counts as encrypted
  // Says nothing about encryption by itself: the plain rows expect 1, and so does the encrypted
  // pppp_gen1 row.
  int32_t generation;   // the session's crypto generation afterwards
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// struct's raw bytes.
void PrintTo(const SessionKind &k, std::ostream *os) { *os << k.name; }

// Each name becomes a test name suffix, so it must be unique and hold only letters, digits and
// underscores. The two dual rows of a network differ only in what the device accepts, which
// decides whether the encrypted or the plain try succeeds.
const SessionKind kKinds[] = {
    {"ppcs_plain", Network::kPpcs, "AAAA", "BCDEF", sim::kLoginPlain, -1, false, 1},
    {"ppcs_gen0", Network::kPpcs, "TTTT", "BCDEF", sim::kLoginOldGen, -1, true, 0},
    {"ppcs_enclogin_gen0", Network::kPpcs, "TTTT", "BCDEF", sim::kLoginOldGen, 1, true, 0},
    {"pppp_plain", Network::kPppp, "XXXX", "BCDEF", sim::kLoginPlain, -1, false, 1},
    {"pppp_gen0", Network::kPppp, "SSSS", "BCDEF", sim::kLoginOldGen, 1, true, 0},
    {"pppp_gen1", Network::kPppp, "SSSS", "BCDEF", sim::kLoginNewGen, -1, true, 1},
    // Dual-login UIDs: the encrypted try, then the plain one.
    {"ppcs_dual_plain", Network::kPpcs, "TTTT", "AAAAB", sim::kLoginPlain, -1, false, 1},
    {"ppcs_dual_encrypted", Network::kPpcs, "TTTT", "AAAAB", sim::kLoginOldGen, -1, true, 0},
    {"pppp_dual_plain", Network::kPppp, "NNNN", "AAAAB", sim::kLoginPlain, -1, false, 1},
    {"pppp_dual_encrypted", Network::kPppp, "NNNN", "AAAAB", sim::kLoginOldGen, -1, true, 0},
};

Bytes U32s(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) {
    uint8_t p[4];
    wire::StoreU32(p, w);
    b.insert(b.end(), p, p + 4);
  }
  return b;
}

// The step of 11 is odd, so no value repeats within 256 bytes and two different seeds differ at
// every index; a shifted or foreign body therefore shows up in a comparison. Pattern(120, 9)
// starts 9, 20, 31.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 11);
  return b;
}

// The encoded password sits at offset 64 of a 264-byte body for 0x7106, and at offset 342 of a
// 688-byte body for any other command.
Bytes PasswordPayload(uint32_t cmd, const std::string &password) {
  Bytes p(cmd == 0x7106 ? 264 : 688, 0);
  size_t at = cmd == 0x7106 ? 64 : 342;
  // Base64 makes 4 characters of each started group of 3 bytes, plus the terminator: an 8-byte
  // password needs 13 characters and gets 24.
  std::vector<char> text(password.size() * 2 + 8);
  Base64EncodeString(password.c_str(), text.data());
  // The terminator is not copied; the zero fill of p ends the text.
  std::memcpy(p.data() + at, text.data(), std::strlen(text.data()));
  return p;
}

// SetUp only fills dev_, and the simulator starts in Login(), so a test can still adjust the
// device before that call. Later changes to dev_ do not reach the simulator, because Start is
// given a copy.
class SessionAgainstSim : public ::testing::TestWithParam<SessionKind> {
 protected:
  void SetUp() override {
    // Counts across all tests of the process, so each test logs in to a UID of its own: 700001,
    // 700002 and so on.
    static int serial = 0;
    char uid[40];
    std::snprintf(uid, sizeof uid, "%s-%06d-%s", GetParam().prefix, 700000 + ++serial, GetParam().check);
    dev_.uid = uid;
    dev_.network = GetParam().network;
    dev_.logins = GetParam().logins;
    dev_.password = "s3cret";
    dev_.firmwareVersion = "V7.1.2-20160101";
    dev_.chipType = "C8-SIM";
    // Five records filled with 0x40 to 0x44, so a record read back tells its own index; at three
    // per response they need two responses.
    for (int i = 0; i < 5; ++i) {
      sim::ListRecord r{};
      r.fill(static_cast<uint8_t>(0x40 + i));
      dev_.listRecords.push_back(r);
    }
    dev_.recordsPerResponse = 3;
    for (int i = 0; i < 2500; ++i) dev_.packetData.push_back(static_cast<uint8_t>(i * 13));
    dev_.bytesPerPacket = 1000;
    // Three codes give the tests an answer, a refusal and a silence; the answer is 120 bytes
    // whatever the length of the request.
    dev_.commands[0x4801] = sim::CommandRule{sim::CommandRule::Kind::kReply, Pattern(120, 9)};
    dev_.commands[0x4802].kind = sim::CommandRule::Kind::kRefuse;
    dev_.commands[0x4803].kind = sim::CommandRule::Kind::kNoAnswer;
  }

  // A failed ASSERT only returns from this function, so tests call it inside
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void Login() {
    ASSERT_EQ(sim_.Start({dev_}), 0);
    const SessionKind &k = GetParam();
    int32_t r = k.encLoginKind < 0
                    ? QVP2P_Login(&handle_, dev_.uid.c_str(), dev_.user.c_str(), dev_.password.c_str())
                    : QVP2P_EncLogin(&handle_, dev_.uid.c_str(), dev_.user.c_str(), dev_.password.c_str(),
                                     k.encLoginKind);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(IsEncryptedSession(S()), k.encrypted);
    ASSERT_EQ(S()->pCrypto->generation(), k.generation);
    // Drops what the login itself sent, so the tests find only their own requests in the log.
    sim_.ClearRecords(dev_.uid);
  }

  void TearDown() override {
    // The handle is still null if the test ended before a successful login. Logging out comes
    // before Stop so that the device is still there for it.
    if (handle_ != nullptr) {
      EXPECT_EQ(QVP2P_Logout(handle_), 0);
    }
    test_seams::SetCommandTimeoutScale(1000);
    sim_.Stop();
  }

  SessionHandle *S() { return FromHandle(handle_); }

  // The last request of a code the device received (body decrypted).
  sim::RequestRecord LastRequest(uint32_t cmd) {
    // Later matches overwrite earlier ones. Without a match the default record comes back, so a
    // caller that cannot be sure of one must compare its command first.
    sim::RequestRecord last;
    for (const auto &r : sim_.Requests(dev_.uid)) {
      if (r.command == cmd) last = r;
    }
    return last;
  }

  // Requests the library sends without awaiting an answer reach the device's log a little
  // later; wait for one up to a deadline.
  sim::RequestRecord AwaitRequest(uint32_t cmd, int timeout_ms = 3000) {
    // The log is read before the deadline is tested, so it is looked at once more after the last
    // sleep. On a time-out the caller gets a record whose command does not match.
    for (int waited = 0;; waited += 10) {
      sim::RequestRecord r = LastRequest(cmd);
      if (r.command == cmd || waited >= timeout_ms) return r;
      SleepMs(10);
    }
  }

  sim::DeviceConfig dev_;
  sim::Simulator sim_;
  QVP2P_HANDLE handle_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Kinds, SessionAgainstSim, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(SessionAgainstSim, ConfigurationRoundTrips) {
  ASSERT_NO_FATAL_FAILURE(Login());
  const bool encrypted = GetParam().encrypted;

  // Device information, as the login read it.
  Bytes info(376, 0);
  ASSERT_EQ(QVP2P_GetConfig(handle_, 0x4117, info.data(), 376), 376);
  EXPECT_STREQ(reinterpret_cast<char *>(info.data() + 72), "V7.1.2-20160101");
  EXPECT_STREQ(reinterpret_cast<char *>(info.data() + 212), "C8-SIM");
  // The chip type "C8-SIM" and the firmware version set in SetUp lead to 0 and 1 here; the "C9X"
  // device below, with no version set, gives 1 and 0.
  EXPECT_EQ(S()->chiptype, 0);
  EXPECT_EQ(S()->s32FixP2P, 1);

  // A video record set, then read back.
  const Bytes video = U32s({0, 1, 0, 20, 1500, 2, 40});
  ASSERT_EQ(QVP2P_SetConfig(handle_, 0x3102, video.data(), 28), 0);
  EXPECT_EQ(S()->stVideoInfo.u32BitRate, 1500u);
  EXPECT_EQ(sim_.Video(dev_.uid, true).u32BitRate, 1500u);
  // The buffer is request and reply in one: only the second word, the stream, is filled in, so the
  // other values can match only if the reply wrote them.
  Bytes got = U32s({0, 1, 0, 0, 0, 0, 0});
  ASSERT_EQ(QVP2P_GetConfig(handle_, 0x3101, got.data(), 28), 28);
  EXPECT_EQ(got, video);

  // The device sees the bodies as the host wrote them, marked as the session requires.
  const Bytes payload = Pattern(120, 1);
  Bytes buf = payload;
  ASSERT_EQ(QVP2P_GetConfig(handle_, 0x4801, buf.data(), 120), 120);
  EXPECT_EQ(buf, Pattern(120, 9));
  sim::RequestRecord seen = LastRequest(0x4801);
  EXPECT_EQ(seen.body, payload);
  EXPECT_EQ(seen.encrypted, encrypted);
  EXPECT_EQ(seen.marker, encrypted ? 10 : 0);
  Bytes reply(200, 0);
  // Request and reply lengths are independent: 60 bytes go out, 200 are offered, and the result is
  // the 120 that came back.
  ASSERT_EQ(QVP2P_SetConfig_Ext(handle_, 0x4801, payload.data(), 60, reply.data(), 200), 120);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 120), Pattern(120, 9));
  EXPECT_EQ(LastRequest(0x4801).body, Bytes(payload.begin(), payload.begin() + 60));

  // Too long for the caller: -1007 from GetConfig, the length from SetConfig_Ext.
  Bytes small = Pattern(100, 3);
  EXPECT_EQ(QVP2P_GetConfig(handle_, 0x4801, small.data(), 100), QVP2P_ERROR_BUF);
  EXPECT_EQ(small, Pattern(100, 3));
  Bytes tiny(16, 0xEE);
  // A result above the offered size means that nothing was copied, so callers must compare it with
  // their buffer's size before reading.
  EXPECT_EQ(QVP2P_SetConfig_Ext(handle_, 0x4801, payload.data(), 8, tiny.data(), 16), 120);
  EXPECT_EQ(tiny, Bytes(16, 0xEE));

  // Refusal.
  EXPECT_EQ(QVP2P_SetConfig(handle_, 0x4802, payload.data(), 8), QVP2P_ERROR_RESULT);
  EXPECT_EQ(QVP2P_GetConfig(handle_, 0x4802, buf.data(), 8), QVP2P_ERROR_RESULT);

  // The capability set.
  Bytes caps(256, 0);
  ASSERT_GT(QVP2P_GetConfig(handle_, 0xF005, caps.data(), 256), 0);
  EXPECT_EQ(HasCmdCap(S(), 0x419F), 1);

  // 0x417C: 3 + 2 records.
  Bytes list(1024, 0);
  ASSERT_GT(QVP2P_GetConfig(handle_, 0x417C, list.data(), 1024), 0);
  EXPECT_EQ(wire::LoadU32(list.data()), 5u);
  // Records start at byte 8 and lie 68 apart; the check reads each one's last byte, for record 1
  // at 8 + 68 + 67 = 143. The zero at 348 then shows that no sixth record was written.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(list[8 + 68 * i + 67], 0x40 + i) << i;
  EXPECT_EQ(list[8 + 68 * 5], 0);

  // 0x4116: three packets of data.
  Bytes packets(2500 + 12, 0);
  // The packets of 1000, 1000 and 500 bytes are joined, and the result counts only their data, not
  // the 12 spare bytes.
  ASSERT_EQ(QVP2P_GetConfig(handle_, 0x4116, packets.data(), static_cast<uint32_t>(packets.size())), 2500);
  EXPECT_EQ(Bytes(packets.begin(), packets.begin() + 2500), dev_.packetData);

  // PTZ: 0x8102 never leaves the host.
  const Bytes ptz = Pattern(16, 5);
  // An unchanged log size proves that the refusal came from the host, not from the device.
  size_t before = sim_.Requests(dev_.uid).size();
  EXPECT_EQ(QVP2P_PtzCtrl(handle_, 0x8102, ptz.data(), 16), QVP2P_ERROR_PARAM);
  EXPECT_EQ(sim_.Requests(dev_.uid).size(), before);
  EXPECT_EQ(QVP2P_PtzCtrl(handle_, 0x8101, ptz.data(), 16), 0);
  EXPECT_EQ(LastRequest(0x8101).body, ptz);
}

TEST_P(SessionAgainstSim, SilenceTimesOutByTheTable) {
  ASSERT_NO_FATAL_FAILURE(Login());
  // The scale is in thousandths and is lowered only after Login(), which keeps its full time-outs.
  test_seams::SetCommandTimeoutScale(20);  // 10 s -> 200 ms
  const Bytes payload = Pattern(8, 1);
  EXPECT_EQ(QVP2P_SetConfig(handle_, 0x4803, payload.data(), 8), QVP2P_ERROR_TIMEOUT);
  Bytes buf(8, 0);
  EXPECT_EQ(QVP2P_GetConfig(handle_, 0x4803, buf.data(), 8), QVP2P_ERROR_TIMEOUT);
  Bytes reply(8, 0);
  EXPECT_EQ(QVP2P_SetConfig_Ext(handle_, 0x4803, payload.data(), 8, reply.data(), 8), QVP2P_ERROR_TIMEOUT);
  // The session still works afterwards.
  test_seams::SetCommandTimeoutScale(1000);
  Bytes info(376, 0);
  EXPECT_EQ(QVP2P_GetConfig(handle_, 0x4117, info.data(), 376), 376);
}

TEST_P(SessionAgainstSim, CapabilityChecksumFailure) {
  dev_.badCapabilityChecksum = true;
  ASSERT_NO_FATAL_FAILURE(Login());
  Bytes caps(256, 0);
  int32_t r = QVP2P_GetConfig(handle_, 0xF005, caps.data(), 256);
  if (GetParam().encrypted) {
    EXPECT_EQ(r, QVP2P_ERROR_CRC);
    // The failed check must also leave the session's own capability set without the command.
    EXPECT_EQ(HasCmdCap(S(), 0x419F), 0);
  } else {
    EXPECT_GT(r, 0);  // a plain session carries no checksum to test
    EXPECT_EQ(HasCmdCap(S(), 0x419F), 1);
  }
}

TEST_P(SessionAgainstSim, RecvResponseOnThePushChannel) {
  ASSERT_NO_FATAL_FAILURE(Login());
  const Bytes body = Pattern(44, 7);
  ASSERT_EQ(sim_.SendFrame(dev_.uid, 4, 0x6001, body), 0);
  Bytes out(200, 0);
  // The result counts the body alone, but the buffer also receives 24 bytes ahead of it, with the
  // command at offset 8; it must hold 24 + 44 = 68 bytes here.
  ASSERT_EQ(QVP2P_RecvResponse(handle_, 4, 0, out.data(), 200, 3000), 44);
  EXPECT_EQ(wire::LoadU32(out.data() + 8), 0x6001u);
  EXPECT_EQ(Bytes(out.begin() + 24, out.begin() + 68), body);
  // The last argument gives the frame a nonzero result, which the read reports as an error.
  ASSERT_EQ(sim_.SendFrame(dev_.uid, 4, 0x6002, body, 2), 0);
  EXPECT_EQ(QVP2P_RecvResponse(handle_, 4, 0, out.data(), 200, 3000), QVP2P_ERROR_RESULT);
  EXPECT_EQ(QVP2P_RecvResponse(handle_, 2, 0, out.data(), 200, 3000), QVP2P_ERROR_PARAM);
}

TEST_P(SessionAgainstSim, PasswordChangeThenReconnect) {
  ASSERT_NO_FATAL_FAILURE(Login());
  for (uint32_t cmd : {0x7106u, 0x4166u}) {
    std::string password = cmd == 0x7106 ? "n3w-pass" : "other-pass-0x4166";
    Bytes p = PasswordPayload(cmd, password);
    ASSERT_EQ(QVP2P_SetConfig(handle_, static_cast<int32_t>(cmd), p.data(), static_cast<int32_t>(p.size())), 0);
    EXPECT_EQ(sim_.Password(dev_.uid), password);
    // SessionOpen below takes no credentials, so the session's stored password has to follow the
    // change. The second command then runs on the session reopened with the first new password.
    EXPECT_EQ(std::string(S()->szPassword), password);
    // A reconnection logs in with the new password.
    ASSERT_EQ(SessionClose(S()), 0);
    ASSERT_EQ(SessionOpen(S()), 0);
    EXPECT_EQ(IsEncryptedSession(S()), GetParam().encrypted);
    Bytes info(376, 0);
    EXPECT_EQ(QVP2P_GetConfig(handle_, 0x4117, info.data(), 376), 376);
  }
  auto logins = sim_.Logins(dev_.uid);
  ASSERT_FALSE(logins.empty());
  EXPECT_TRUE(logins.back().accepted);
}

TEST_P(SessionAgainstSim, SetVideoParamReachesTheDevice) {
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_EQ(QVP2P_SetVideoParam(handle_, 1), 0);
  // QVP2P_Login probes stream control and sends 0xF002; QVP2P_EncLogin sends 0x3102.
  uint32_t sent = GetParam().encLoginKind < 0 ? 0xF002 : 0x3102;
  sim::RequestRecord r = AwaitRequest(sent);
  ASSERT_EQ(r.command, sent);
  ASSERT_EQ(r.body.size(), 28u);
  EXPECT_EQ(wire::LoadU32(r.body.data() + 4), 1u);  // main stream
  // The device applies the request after logging it.
  for (int waited = 0; waited < 3000 && sim_.Video(dev_.uid, true).u32Frame != S()->stVideoInfo.u32Frame;
       waited += 10) {
    SleepMs(10);
  }
  EXPECT_EQ(sim_.Video(dev_.uid, true).u32Frame, S()->stVideoInfo.u32Frame);
}

// ---- Login-time reads --------------------------------------------------------------------

TEST(SessionLogin, UnansweredProbeLeavesStreamControlOff) {
  sim::Simulator sim;
  sim::DeviceConfig dev;
  dev.uid = "XXXX-710001-BCDEF";
  dev.network = Network::kPppp;
  dev.logins = sim::kLoginPlain;
  dev.answerProbe = false;
  dev.chipType = "C9X";
  ASSERT_EQ(sim.Start({dev}), 0);
  // Login waits out the unanswered probe, so the time-outs are shortened before it.
  test_seams::SetCommandTimeoutScale(20);
  QVP2P_HANDLE h = nullptr;
  ASSERT_EQ(QVP2P_Login(&h, dev.uid.c_str(), dev.user.c_str(), dev.password.c_str()), 0);
  EXPECT_EQ(FromHandle(h)->s32StreamCtrlEnable, 0);
  EXPECT_EQ(FromHandle(h)->chiptype, 1);
  EXPECT_EQ(FromHandle(h)->s32FixP2P, 0);
  EXPECT_EQ(QVP2P_Logout(h), 0);
  dev.uid = "XXXX-710002-BCDEF";
  dev.answerProbe = true;
  ASSERT_EQ(sim.AddDevice(dev), 0);
  ASSERT_EQ(QVP2P_Login(&h, dev.uid.c_str(), dev.user.c_str(), dev.password.c_str()), 0);
  EXPECT_EQ(FromHandle(h)->s32StreamCtrlEnable, 1);
  EXPECT_EQ(QVP2P_Logout(h), 0);
  test_seams::SetCommandTimeoutScale(1000);
}

TEST(SessionLogin, FailuresLeaveNothing) {
  sim::Simulator sim;
  sim::DeviceConfig dev;
  dev.uid = "XXXX-710003-BCDEF";
  dev.network = Network::kPppp;
  dev.logins = sim::kLoginPlain;
  ASSERT_EQ(sim.Start({dev}), 0);
  QVP2P_HANDLE h = nullptr;
  EXPECT_EQ(QVP2P_Login(&h, dev.uid.c_str(), dev.user.c_str(), "wrong"), QVP2P_ERROR_PASSWORD);
  // A failed login must leave the handle null, so there is nothing to log out.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(QVP2P_Login(&h, "XXXX-799999-BCDEF", "admin", "x"), QVP2P_ERROR_CONNECT);
  EXPECT_EQ(h, nullptr);
  // The device may notice the end of a session later than the host, hence a wait instead of a
  // single look.
  EXPECT_TRUE(testenv::WaitNoSessions(sim, dev.uid));
}

TEST(SessionLogin, LogoutAfterTheDeviceDroppedTheSession) {
  sim::Simulator sim;
  sim::DeviceConfig dev;
  dev.uid = "AAAA-710004-BCDEF";
  dev.network = Network::kPpcs;
  dev.logins = sim::kLoginPlain;
  ASSERT_EQ(sim.Start({dev}), 0);
  QVP2P_HANDLE h = nullptr;
  ASSERT_EQ(QVP2P_Login(&h, dev.uid.c_str(), dev.user.c_str(), dev.password.c_str()), 0);
  ASSERT_EQ(sim.CloseSessions(dev.uid), 1);
  SleepMs(100);
  // A command finds the session broken; the host logs out all the same.
  test_seams::SetCommandTimeoutScale(20);
  Bytes info(376, 0);
  // Only the sign is checked, so the test does not depend on which error the broken session
  // reports.
  EXPECT_LT(QVP2P_GetConfig(h, 0x4117, info.data(), 376), 0);
  test_seams::SetCommandTimeoutScale(1000);
  EXPECT_EQ(QVP2P_Logout(h), 0);
}

}  // namespace
}  // namespace rdz
