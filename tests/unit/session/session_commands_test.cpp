// The command channel over a scripted tunnel: request frames, the response slot and
// its wait, the configuration exports and their special commands, on plain and
// encrypted sessions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "session/session.h"
#include "session/session_handle.h"
#include "fake_tunnel.h"
#include "base/os.h"
#include "security/p2p_crypto.h"

namespace rdz {
namespace {

using testing::Bytes;
using testing::FakeDevice;
using testing::FakeTunnelScope;
using testing::MakeFrame;
using testing::Reply;
using testing::Request;

constexpr char kUid[] = "AAAA-000001-ABCDE";

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

Bytes U32s(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) {
    uint8_t p[4];
    wire::StoreU32(p, w);
    b.insert(b.end(), p, p + 4);
  }
  return b;
}

std::string Base64Of(const Bytes &bytes) {
  std::vector<char> out(bytes.size() * 4 / 3 + 8);
  Base64Encode(bytes.data(), static_cast<int32_t>(bytes.size()), out.data(), nullptr);
  return out.data();
}

// A logged-in session over the fake; `encrypted` makes the login end in an
// encrypted session in generation 0, as an old-generation login does.
class CommandTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    test_seams::SetCommandTimeoutScale(5);
    dev->encryptedGen0 = GetParam();
    dev->replies[0x4117] = {Reply{Bytes(376, 0)}};
    dev->replies[0xF001] = {Reply{}};
    ASSERT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), 0);
    ASSERT_EQ(IsEncryptedSession(S()), GetParam());
    dev->replies.clear();
    baseRequests = dev->Requests().size();
  }
  void TearDown() override {
    if (handle != nullptr) {
      EXPECT_EQ(QVP2P_Logout(handle), 0);
    }
    test_seams::SetCommandTimeoutScale(1000);
  }
  SessionHandle *S() { return FromHandle(handle); }
  bool Encrypted() const { return GetParam(); }

  // The requests since login, bodies as the device reads them.
  std::vector<Request> Sent() {
    auto all = dev->Requests();
    std::vector<Request> out(all.begin() + static_cast<long>(baseRequests), all.end());
    for (auto &r : out) {
      if (r.header[wire::kCmdOffEncrypt] == wire::kEncryptMarker) r.body = dev->Decrypt(r.body);
    }
    return out;
  }

  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  FakeTunnelScope tunnels{dev};
  QVP2P_HANDLE handle = nullptr;
  size_t baseRequests = 0;
};

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, CommandTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Encrypted" : "Plain"; });

// ---- Requests -------------------------------------------------------------------------

TEST_P(CommandTest, RequestFrameCarriesHeaderAndBody) {
  const Bytes payload = Pattern(40, 3);
  EXPECT_EQ(QVP2P_SendRequest(handle, 0, 0x1234, payload.data(), 40), 64);
  EXPECT_EQ(QVP2P_SendRequest(handle, 0, 0x1235, nullptr, 10), 34);  // zero bytes
  auto raw = dev->Requests();
  const Request &r = raw[baseRequests];
  EXPECT_EQ(wire::LoadU32(r.header.data()), wire::kCmdHeadFlag);
  EXPECT_EQ(wire::LoadU32(r.header.data() + 4), 40u);
  EXPECT_EQ(wire::LoadU32(r.header.data() + 8), 0x1234u);
  EXPECT_EQ(wire::LoadU32(r.header.data() + 12), 0u);
  EXPECT_EQ(wire::LoadU32(r.header.data() + 20), 0u);
  if (Encrypted()) {
    EXPECT_EQ(r.header[16], 10);
    EXPECT_NE(r.body, payload);
    EXPECT_EQ(wire::LoadU16(r.header.data() + 17), wire::BodyChecksum(r.body.data(), r.body.size()));
  } else {
    EXPECT_EQ(r.header[16], 0);
    EXPECT_EQ(wire::LoadU16(r.header.data() + 17), 0);
  }
  auto sent = Sent();
  EXPECT_EQ(sent[0].body, payload);
  EXPECT_EQ(sent[1].body, Bytes(10, 0));
}

TEST_P(CommandTest, RequestArgumentsAndSessionState) {
  const uint8_t p[4] = {};
  EXPECT_EQ(QVP2P_SendRequest(nullptr, 0, 0x1234, p, 4), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SendRequest(handle, 1, 0x1234, p, 4), QVP2P_ERROR_PARAM);
  dev->sendResult = QVP2P_ERROR_WRITE;
  EXPECT_EQ(QVP2P_SendRequest(handle, 0, 0x1234, p, 4), QVP2P_ERROR_WRITE);
  EXPECT_EQ(QVP2P_SetConfig(handle, 0x1234, p, 4), QVP2P_ERROR_WRITE);
  dev->sendResult = 0;
  int32_t id = S()->m_s32Handle;
  S()->m_s32Handle = -1;
  EXPECT_EQ(QVP2P_SendRequest(handle, 0, 0x1234, p, 4), QVP2P_ERROR_HANDLE);
  EXPECT_EQ(QVP2P_SetConfig(handle, 0x1234, p, 4), QVP2P_ERROR_HANDLE);
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x1234, const_cast<uint8_t *>(p), 4), QVP2P_ERROR_HANDLE);
  S()->m_s32Handle = id;
  EXPECT_TRUE(Sent().empty());
}

TEST_P(CommandTest, OversizedAndMalformedPasswordRequestsAreNotSent) {
  auto passwordPayload = [](size_t size, size_t offset, const std::string &text) {
    Bytes p(size, 0);
    std::memcpy(p.data() + offset, text.data(), text.size());
    return p;
  };
  const std::string b64of63 = Base64Of(Bytes(63, 'p'));
  const std::string b64of64 = Base64Of(Bytes(64, 'p'));
  struct Case {
    uint32_t command;
    Bytes payload;
    bool sent;
  };
  const Case cases[] = {
      {0x1234, Bytes(5121, 1), false},
      {0x1234, Bytes(5120, 1), true},
      {0x7106, Bytes(263, 0), false},
      {0x4166, Bytes(687, 0), false},
      {0x7106, passwordPayload(264, 64, b64of64), false},
      {0x4166, passwordPayload(688, 342, b64of64), false},
      {0x7106, passwordPayload(264, 64, b64of63), true},
      {0x4166, passwordPayload(688, 342, b64of63), true},
      // A text that runs to the payload's end is read no further.
      {0x7106, Bytes(264, 'A'), false},
      {0x7106, passwordPayload(264, 64, std::string(88, 'A')), false},
  };
  for (const Case &c : cases) {
    size_t before = Sent().size();
    int32_t r = QVP2P_SendRequest(handle, 0, static_cast<int32_t>(c.command), c.payload.data(),
                                  static_cast<uint32_t>(c.payload.size()));
    if (c.sent) {
      EXPECT_EQ(r, static_cast<int32_t>(c.payload.size() + 24)) << std::hex << c.command << " " << c.payload.size();
      EXPECT_EQ(Sent().size(), before + 1);
    } else {
      EXPECT_EQ(r, QVP2P_ERROR_PARAM) << std::hex << c.command << " " << c.payload.size();
      EXPECT_EQ(Sent().size(), before);
    }
  }
  // SetConfig refuses the same way, before it waits.
  EXPECT_EQ(QVP2P_SetConfig(handle, 0x7106, Bytes(100, 0).data(), 100), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SetConfig(handle, 0x1234, Bytes(6000, 0).data(), 6000), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SetConfig(handle, 0x1234, Bytes(4, 0).data(), -1), QVP2P_ERROR_PARAM);
}

// ---- Response slot -----------------------------------------------------------------------

TEST(ResponseSlot, WaitMatchesByCommandAndEmptiesTheSlot) {
  SessionHandle s;
  MutexInit(&s.csResponse);
  auto put = [&](uint32_t cmd, uint8_t mark) {
    MutexGuard g(&s.csResponse);
    Bytes f = MakeFrame(cmd, {mark});
    std::memset(s.au8RespSlot, 0, kRespSlotSize);
    std::memcpy(s.au8RespSlot, f.data(), f.size());
    s.bRespHeld = true;
  };
  uint8_t frame[kRespSlotSize];
  put(0x2222, 1);
  EXPECT_EQ(WaitResponse(&s, 0x1111, 30, frame), QVP2P_ERROR_TIMEOUT);
  EXPECT_EQ(wire::LoadU32(s.au8RespSlot + 8), 0x2222u);  // another command's response stays
  EXPECT_EQ(WaitResponse(&s, 0x2222, 30, frame), 0);
  EXPECT_EQ(frame[24], 1);
  EXPECT_EQ(std::memcmp(s.au8RespSlot, Bytes(kRespSlotSize, 0).data(), kRespSlotSize), 0);
  // A response that came after its caller gave up answers the next wait for that code.
  put(0x3333, 2);
  EXPECT_EQ(WaitResponse(&s, 0x3333, 30, frame), 0);
  EXPECT_EQ(frame[24], 2);
  // The emptied slot is all zeros, which is not a response of command 0.
  EXPECT_EQ(WaitResponse(&s, 0, 30, frame), QVP2P_ERROR_TIMEOUT);
  put(0, 3);
  EXPECT_EQ(WaitResponse(&s, 0, 30, frame), 0);
  EXPECT_EQ(frame[24], 3);
  MutexDestroy(&s.csResponse);
}

// Command 0 is waited for like any other code: silence times out, an answer is taken.
TEST_P(CommandTest, CommandZeroIsAnsweredOnlyByItsResponse) {
  uint8_t buf[16] = {};
  uint8_t reply[16] = {};
  EXPECT_EQ(QVP2P_SetConfig(handle, 0, buf, 4), QVP2P_ERROR_TIMEOUT);
  EXPECT_EQ(QVP2P_GetConfig(handle, 0, buf, sizeof buf), QVP2P_ERROR_TIMEOUT);
  EXPECT_EQ(QVP2P_SetConfig_Ext(handle, 0, buf, 4, reply, sizeof reply), QVP2P_ERROR_TIMEOUT);
  dev->replies[0] = {Reply{{7, 8, 9}}};
  EXPECT_EQ(QVP2P_SetConfig(handle, 0, buf, 4), 0);
  EXPECT_EQ(QVP2P_GetConfig(handle, 0, buf, sizeof buf), 3);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{7, 8, 9}));
  EXPECT_EQ(QVP2P_SetConfig_Ext(handle, 0, buf, 4, reply, sizeof reply), 3);
  EXPECT_EQ(Bytes(reply, reply + 3), (Bytes{7, 8, 9}));
  dev->replies[0] = {Reply{{}, -1}};
  EXPECT_EQ(QVP2P_SetConfig(handle, 0, buf, 4), QVP2P_ERROR_RESULT);
}

TEST_P(CommandTest, LateAnswerIsTakenByTheNextCallOfThatCode) {
  int requests = 0;
  dev->onRequest = [&requests](FakeDevice &d, const Request &r) {
    // Each answer arrives one call late.
    if (r.command == 0x5555 && requests++ > 0) d.Push(0, d.Frame(0x5555, Reply{{static_cast<uint8_t>(requests - 1)}}));
  };
  uint8_t buf[8] = {};
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x5555, buf, 8), QVP2P_ERROR_TIMEOUT);
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x5555, buf, 8), 1);
  EXPECT_EQ(buf[0], 1);
  dev->onRequest = nullptr;
}

TEST_P(CommandTest, ReaderKeepsAWaitedResponseUntilItIsTaken) {
  test_seams::SetCommandTimeoutScale(1000);
  {
    ResponseWaitScope waiting(S(), 0x417C);
    dev->Push(0, dev->Frame(0x417C, Reply{{1}}));
    dev->Push(0, dev->Frame(0x417C, Reply{{2}}));
    dev->Push(0, dev->Frame(0x2222, Reply{{3}}));
    SleepMs(150);  // many reader passes
    // The first stays in the slot, the reader holds the second and reads no further.
    EXPECT_EQ(dev->Pending(0), 1u);
    uint8_t frame[kRespSlotSize];
    ASSERT_EQ(WaitResponse(S(), 0x417C, 1000, frame), 0);
    EXPECT_EQ(frame[24], 1);
    ASSERT_EQ(WaitResponse(S(), 0x417C, 1000, frame), 0);
    EXPECT_EQ(frame[24], 2);
  }
  // Nobody waits for 0x2222: it lands in the slot and the next response replaces it.
  SleepMs(100);
  EXPECT_EQ(dev->Pending(0), 0u);
  dev->Push(0, dev->Frame(0x3333, Reply{{4}}));
  uint8_t frame[kRespSlotSize];
  EXPECT_EQ(WaitResponse(S(), 0x3333, 1000, frame), 0);
  EXPECT_EQ(WaitResponse(S(), 0x2222, 50, frame), QVP2P_ERROR_TIMEOUT);
}

// A wait whose session was reopened ends rather than take an answer of the new
// session: a restart's own request of the same code would otherwise answer it, and
// a set the device never saw would count as applied.
TEST_P(CommandTest, AnswerOnAReopenedSessionDoesNotAnswerTheOldOne) {
  test_seams::SetCommandTimeoutScale(1000);
  const Bytes v = U32s({0, 0, 0, 25, 1000001, 3, 50});
  int32_t result = 1;
  std::thread host([&] { result = QVP2P_SetConfig(handle, 0x3102, v.data(), 28); });
  for (int i = 0; i < 5000 && Sent().empty(); ++i) {
    SleepMs(1);
  }
  ASSERT_EQ(Sent().size(), 1u);
  ASSERT_EQ(SessionClose(S()), 0);
  ASSERT_EQ(SessionOpen(S()), 0);
  dev->Push(0, dev->Frame(0x3102, Reply{}));
  host.join();
  EXPECT_EQ(result, QVP2P_ERROR_TIMEOUT);
  EXPECT_EQ(S()->stVideoInfo.u32BitRate, 0u);
  // The answer is left for a wait of the new session.
  uint8_t frame[kRespSlotSize];
  EXPECT_EQ(WaitResponse(S(), 0x3102, 1000, frame), 0);
}

// ---- SetConfig -------------------------------------------------------------------------

TEST_P(CommandTest, SetConfigResults) {
  dev->replies[0x1201] = {Reply{{1, 2}}};
  dev->replies[0x1202] = {Reply{{}, -1}};
  dev->replies[0x1203] = {Reply{{}, 5}};  // any result but -1 is acceptance
  const Bytes p = Pattern(20, 1);
  EXPECT_EQ(QVP2P_SetConfig(handle, 0x1201, p.data(), 20), 0);
  EXPECT_EQ(QVP2P_SetConfig(handle, 0x1202, p.data(), 20), QVP2P_ERROR_RESULT);
  EXPECT_EQ(QVP2P_SetConfig(handle, 0x1203, p.data(), 20), 0);
  EXPECT_EQ(QVP2P_SetConfig(handle, 0x1204, p.data(), 20), QVP2P_ERROR_TIMEOUT);
  EXPECT_EQ(QVP2P_SetConfig(nullptr, 0x1201, p.data(), 20), QVP2P_ERROR_PARAM);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto &r : sent) EXPECT_EQ(r.body, p);
}

TEST_P(CommandTest, SetConfigWaitsByItsTable) {
  // With the scale at 5/1000: 60000 ms -> 300 ms, 10000 ms -> 50 ms. Waits count
  // their sleeps only, so an answer 200 ms late is in time for the first and late
  // for the second.
  std::vector<std::thread> late;
  dev->onRequest = [&late](FakeDevice &d, const Request &r) {
    late.emplace_back([&d, cmd = r.command] {
      SleepMs(200);
      d.Push(0, d.Frame(cmd, Reply{}));
    });
  };
  EXPECT_EQ(QVP2P_SetConfig(handle, 0x411B, nullptr, 0), 0);
  EXPECT_EQ(QVP2P_SetConfig(handle, 0x4201, nullptr, 0), QVP2P_ERROR_TIMEOUT);
  for (auto &t : late) t.join();
  dev->onRequest = nullptr;
}

TEST_P(CommandTest, PasswordChangeReplacesTheSessionPassword) {
  auto payload = [](uint32_t cmd, const std::string &text) {
    Bytes p(cmd == 0x7106 ? 264 : 688, 0x20);
    size_t off = cmd == 0x7106 ? 64 : 342;
    std::memset(p.data() + off, 0, p.size() - off);
    std::memcpy(p.data() + off, text.data(), text.size());
    return p;
  };
  dev->replies[0x7106] = {Reply{}};
  dev->replies[0x4166] = {Reply{}};
  Bytes p = payload(0x7106, Base64Of(Bytes{'n', 'e', 'w', '1'}));
  ASSERT_EQ(QVP2P_SetConfig(handle, 0x7106, p.data(), static_cast<int32_t>(p.size())), 0);
  EXPECT_STREQ(S()->szPassword, "new1");
  p = payload(0x4166, Base64Of(Bytes{'s', 'e', 'c', 'o', 'n', 'd'}));
  ASSERT_EQ(QVP2P_SetConfig(handle, 0x4166, p.data(), static_cast<int32_t>(p.size())), 0);
  EXPECT_STREQ(S()->szPassword, "second");
  // A refused change keeps the password.
  dev->replies[0x7106] = {Reply{{}, -1}};
  p = payload(0x7106, Base64Of(Bytes{'x'}));
  EXPECT_EQ(QVP2P_SetConfig(handle, 0x7106, p.data(), static_cast<int32_t>(p.size())), QVP2P_ERROR_RESULT);
  EXPECT_STREQ(S()->szPassword, "second");
  // The next connect-and-login uses the new password.
  ASSERT_EQ(SessionClose(S()), 0);
  ASSERT_EQ(SessionOpen(S()), 0);
  EXPECT_EQ(dev->lastPassword, "second");
  // An empty text empties it.
  dev->replies[0x7106] = {Reply{}};
  p = payload(0x7106, "");
  ASSERT_EQ(QVP2P_SetConfig(handle, 0x7106, p.data(), static_cast<int32_t>(p.size())), 0);
  EXPECT_STREQ(S()->szPassword, "");
}

TEST_P(CommandTest, SetConfigOfVideoKeepsThePayload) {
  dev->replies[0x3102] = {Reply{}};
  const Bytes v = U32s({0, 1, 2, 25, 2048, 3, 50});
  ASSERT_EQ(QVP2P_SetConfig(handle, 0x3102, v.data(), 28), 0);
  EXPECT_EQ(S()->stVideoInfo.u32Frame, 25u);
  EXPECT_EQ(S()->stVideoInfo.u32BitRate, 2048u);
  EXPECT_EQ(S()->stVideoInfo.u32FrameInter, 50u);
}

// ---- SetConfig_Ext and GetConfig ----------------------------------------------------------

TEST_P(CommandTest, SetConfigExtCopiesOnlyAReplyThatFits) {
  const Bytes reply = Pattern(24, 9);
  dev->replies[0x4301] = {Reply{reply}};
  const Bytes req = Pattern(8, 1);
  Bytes out(16, 0xEE);
  EXPECT_EQ(QVP2P_SetConfig_Ext(handle, 0x4301, req.data(), 8, out.data(), 16), 24);
  EXPECT_EQ(out, Bytes(16, 0xEE));
  out.assign(32, 0xEE);
  EXPECT_EQ(QVP2P_SetConfig_Ext(handle, 0x4301, req.data(), 8, out.data(), 32), 24);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 24), reply);
  EXPECT_EQ(out[24], 0xEE);
  dev->replies[0x4302] = {Reply{{}, -1}};
  EXPECT_EQ(QVP2P_SetConfig_Ext(handle, 0x4302, req.data(), 8, out.data(), 32), QVP2P_ERROR_RESULT);
  EXPECT_EQ(QVP2P_SetConfig_Ext(handle, 0x4303, req.data(), 8, out.data(), 32), QVP2P_ERROR_TIMEOUT);
  EXPECT_EQ(QVP2P_SetConfig_Ext(handle, 0x4301, nullptr, 8, out.data(), 32), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SetConfig_Ext(handle, 0x4301, req.data(), 0, out.data(), 32), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SetConfig_Ext(handle, 0x4301, req.data(), 8, nullptr, 32), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SetConfig_Ext(handle, 0x4301, req.data(), 8, out.data(), 0), QVP2P_ERROR_PARAM);
}

TEST_P(CommandTest, GetConfigReplacesTheBufferWithTheReply) {
  const Bytes reply = Pattern(120, 5);
  dev->replies[0x4401] = {Reply{reply}};
  Bytes buf = Pattern(100, 77);
  const Bytes asSent = buf;
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x4401, buf.data(), 100), QVP2P_ERROR_BUF);
  EXPECT_EQ(buf, asSent);
  buf.assign(200, 0);
  std::memcpy(buf.data(), asSent.data(), asSent.size());
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x4401, buf.data(), 200), 120);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 120), reply);
  EXPECT_EQ(Sent()[0].body, asSent);                // the buffer went out as the payload
  EXPECT_EQ(Sent()[1].body.size(), 200u);
  dev->replies[0x4402] = {Reply{{}, -1}};
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x4402, buf.data(), 200), QVP2P_ERROR_RESULT);
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x4403, buf.data(), 200), QVP2P_ERROR_TIMEOUT);
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x4401, nullptr, 200), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_GetConfig(nullptr, 0x4401, buf.data(), 200), QVP2P_ERROR_PARAM);
}

TEST_P(CommandTest, CapabilityReplyFillsTheSet) {
  Bytes caps(30, 0);
  caps[212 / 8] = 0;                  // beyond the reply: stays 0
  caps[90 / 8] = 1u << (90 % 8);      // 0xF005
  dev->replies[0xF005] = {Reply{caps}};
  Bytes buf(256, 0);
  ASSERT_EQ(QVP2P_GetConfig(handle, 0xF005, buf.data(), 256), 30);
  EXPECT_EQ(HasCmdCap(S(), 0xF005), 1);
  EXPECT_EQ(HasCmdCap(S(), 0x419F), 0);
  // A reply longer than the set fills its 256 bytes.
  Bytes longCaps(300, 0xFF);
  dev->replies[0xF005] = {Reply{longCaps}};
  buf.assign(300, 0);
  ASSERT_EQ(QVP2P_GetConfig(handle, 0xF005, buf.data(), 300), 300);
  EXPECT_EQ(HasCmdCap(S(), 0x419F), 1);
  EXPECT_EQ(Bytes(S()->au8CmdCaps, S()->au8CmdCaps + 256), Bytes(256, 0xFF));
}

TEST_P(CommandTest, CapabilityChecksumCoversTheDecryptedBody) {
  Bytes caps(32, 0);
  caps[212 / 8] = 1u << (212 % 8);
  for (bool good : {false, true}) {
    std::memset(S()->au8CmdCaps, 0, sizeof(S()->au8CmdCaps));
    dev->onRequest = [&](FakeDevice &d, const Request &r) {
      if (r.command != 0xF005) return;
      Bytes body = d.encrypted() ? d.Encrypt(caps) : caps;
      uint16_t sum = wire::BodyChecksum(caps.data(), caps.size());
      if (!good) sum = static_cast<uint16_t>(sum + 1);
      d.Push(0, MakeFrame(0xF005, body, 0, d.encrypted() ? wire::kEncryptMarker : 0, sum));
    };
    Bytes buf(256, 0);
    int32_t r = QVP2P_GetConfig(handle, 0xF005, buf.data(), 256);
    if (good || !Encrypted()) {
      // A plain session does not check.
      EXPECT_EQ(r, 32);
      EXPECT_EQ(HasCmdCap(S(), 0x419F), 1);
    } else {
      EXPECT_EQ(r, QVP2P_ERROR_CRC);
      EXPECT_EQ(HasCmdCap(S(), 0x419F), 0);  // the set is left as it was
    }
  }
  dev->onRequest = nullptr;
}

// ---- Multi-response replies -----------------------------------------------------------

Bytes ListResponse(uint32_t count, uint32_t endFlag, uint8_t seed) {
  Bytes b = U32s({count, endFlag});
  for (uint32_t i = 0; i < count; ++i) {
    Bytes rec(68, static_cast<uint8_t>(seed + i));
    b.insert(b.end(), rec.begin(), rec.end());
  }
  return b;
}

TEST_P(CommandTest, ListCollectsRecordsOfSeveralResponses) {
  dev->replies[0x417C] = {Reply{ListResponse(3, 0, 10)}, Reply{ListResponse(2, 1, 20)}};
  Bytes buf(1024, 0);
  wire::StoreU32(buf.data(), 7);  // the count grows from what the caller put there
  int32_t r = QVP2P_GetConfig(handle, 0x417C, buf.data(), 1024);
  EXPECT_EQ(r, 1024 + 24);  // the bytes sent
  EXPECT_EQ(wire::LoadU32(buf.data()), 12u);
  const uint8_t seeds[5] = {10, 11, 12, 20, 21};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Bytes(buf.begin() + 8 + 68 * i, buf.begin() + 8 + 68 * (i + 1)), Bytes(68, seeds[i])) << i;
  }
  EXPECT_EQ(buf[348], 0);  // records fill bytes 8 to 347
  // The request went out with the caller's buffer, at most 5120 bytes.
  Bytes big(6000, 0);
  dev->replies[0x417C] = {Reply{ListResponse(1, 1, 1)}};
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x417C, big.data(), 6000), 5120 + 24);
  EXPECT_EQ(Sent().back().body.size(), 5120u);
}

TEST_P(CommandTest, ListStopsWhenTheBufferIsFullAndOnRefusal) {
  dev->replies[0x417C] = {Reply{ListResponse(3, 0, 10)}, Reply{ListResponse(3, 1, 20)}};
  Bytes buf(8 + 68 * 4, 0);
  EXPECT_GT(QVP2P_GetConfig(handle, 0x417C, buf.data(), static_cast<uint32_t>(buf.size())), 0);
  EXPECT_EQ(wire::LoadU32(buf.data()), 3u);  // the second response would not fit
  // A response that finds the buffer full is left in the slot for whoever wants it.
  dev->replies[0x417C] = {Reply{ListResponse(1, 0, 10)}, Reply{ListResponse(1, 1, 20)}};
  Bytes small(8 + 68, 0);
  EXPECT_GT(QVP2P_GetConfig(handle, 0x417C, small.data(), static_cast<uint32_t>(small.size())), 0);
  EXPECT_EQ(wire::LoadU32(small.data()), 1u);
  uint8_t frame[kRespSlotSize];
  EXPECT_EQ(WaitResponse(S(), 0x417C, 2000, frame), 0);
  dev->replies[0x417C] = {Reply{{}, -1}};
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x417C, buf.data(), static_cast<uint32_t>(buf.size())), QVP2P_ERROR_RESULT);
  dev->replies.erase(0x417C);
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x417C, buf.data(), static_cast<uint32_t>(buf.size())), QVP2P_ERROR_TIMEOUT);
}

// A response body of a count and an end flag, then `records` records.
Bytes ListBody(uint32_t count, uint32_t endFlag, uint32_t records, uint8_t seed) {
  Bytes b = U32s({count, endFlag});
  for (uint32_t i = 0; i < records; ++i) {
    Bytes rec(68, static_cast<uint8_t>(seed + i));
    b.insert(b.end(), rec.begin(), rec.end());
  }
  return b;
}

TEST_P(CommandTest, ListCountsOnlyTheRecordsABodyHolds) {
  struct Case {
    uint32_t count, records;
  };
  // Count above, equal to and below what the body holds; a body shorter than its head.
  const Case cases[] = {{75, 0}, {3, 3}, {1, 3}, {9, 2}};
  std::vector<Reply> replies;
  uint32_t expected = 0;
  uint8_t seed = 10;
  Bytes want;
  for (const Case &c : cases) {
    replies.push_back(Reply{ListBody(c.count, 0, c.records, seed)});
    for (uint32_t i = 0; i < std::min(c.count, c.records); ++i) {
      Bytes rec(68, static_cast<uint8_t>(seed + i));
      want.insert(want.end(), rec.begin(), rec.end());
    }
    expected += std::min(c.count, c.records);
    seed = static_cast<uint8_t>(seed + 10);
  }
  replies.push_back(Reply{U32s({5})});  // 4 bytes: no head, no records, no end
  replies.push_back(Reply{ListBody(0, 1, 0, 0)});
  dev->replies[0x417C] = replies;
  Bytes buf(8 + 68 * 80, 0);
  EXPECT_GT(QVP2P_GetConfig(handle, 0x417C, buf.data(), static_cast<uint32_t>(buf.size())), 0);
  EXPECT_EQ(wire::LoadU32(buf.data()), expected);
  EXPECT_EQ(Bytes(buf.begin() + 8, buf.begin() + 8 + static_cast<long>(want.size())), want);
  EXPECT_EQ(Bytes(buf.begin() + 8 + static_cast<long>(want.size()), buf.end()),
            Bytes(buf.size() - 8 - want.size(), 0));
}

TEST_P(CommandTest, BurstOfFiftyListResponsesArrivesWhole) {
  std::vector<Reply> replies;
  for (uint32_t i = 0; i < 50; ++i) replies.push_back(Reply{ListResponse(1, i == 49 ? 1 : 0, static_cast<uint8_t>(i))});
  dev->replies[0x417C] = replies;
  // Every response is in the channel before the first is read.
  Bytes buf(8 + 68 * 50, 0);
  test_seams::SetCommandTimeoutScale(1000);
  EXPECT_GT(QVP2P_GetConfig(handle, 0x417C, buf.data(), static_cast<uint32_t>(buf.size())), 0);
  ASSERT_EQ(wire::LoadU32(buf.data()), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(buf[8 + 68 * i], static_cast<uint8_t>(i)) << i;
}

Bytes Packet(uint32_t index, uint32_t endFlag, const Bytes &data) {
  Bytes b = U32s({index, static_cast<uint32_t>(data.size()), endFlag});
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST_P(CommandTest, PacketsAreJoinedUntilTheEndFlag) {
  dev->replies[0x4116] = {Reply{Packet(0, 0, Pattern(100, 1))}, Reply{Packet(1, 0, Pattern(50, 2))},
                          Reply{Packet(2, 1, Pattern(10, 3))}};
  Bytes buf(4096, 0);
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x4116, buf.data(), 4096), 160);
  Bytes want = Pattern(100, 1);
  for (const Bytes &part : {Pattern(50, 2), Pattern(10, 3)}) want.insert(want.end(), part.begin(), part.end());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 160), want);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, Bytes(12, 0));  // the request is 12 zero bytes, whatever the buffer
  // A refusal ends the read with what arrived so far.
  dev->replies[0x4116] = {Reply{Packet(0, 0, Pattern(30, 1))}, Reply{{}, -1}};
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x4116, buf.data(), 4096), 30);
  // No answer: 0 after the time-out.
  dev->replies.erase(0x4116);
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x4116, buf.data(), 4096), 0);
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x4116, buf.data(), 0), QVP2P_ERROR_PARAM);
}

TEST_P(CommandTest, AnEndPacketThatDoesNotFitStillEndsTheRead) {
  // Every read here ends on an end flag, never on a time-out; the full time-out
  // gives the stray packet time to arrive on a slow (sanitized) build.
  test_seams::SetCommandTimeoutScale(1000);
  // The last packet is one the read must not take: the end came before it.
  dev->replies[0x4116] = {Reply{Packet(0, 0, Pattern(100, 1))}, Reply{Packet(1, 1, Pattern(100, 2))},
                          Reply{Packet(2, 1, Pattern(10, 3))}};
  Bytes buf(150, 0);
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x4116, buf.data(), 150), 100);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 100), Pattern(100, 1));
  EXPECT_EQ(Bytes(buf.begin() + 100, buf.end()), Bytes(50, 0));
  uint8_t frame[kRespSlotSize];
  ASSERT_EQ(WaitResponse(S(), 0x4116, 2000, frame), 0);  // the stray packet is still there
  // A packet too large that is not the end is skipped and the read goes on.
  dev->replies[0x4116] = {Reply{Packet(0, 0, Pattern(200, 1))}, Reply{Packet(1, 1, Pattern(20, 2))}};
  EXPECT_EQ(QVP2P_GetConfig(handle, 0x4116, buf.data(), 150), 20);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 20), Pattern(20, 2));
}

TEST_P(CommandTest, BurstOfFiftyPacketsArrivesWhole) {
  std::vector<Reply> replies;
  Bytes want;
  for (uint32_t i = 0; i < 50; ++i) {
    Bytes data = Pattern(90, static_cast<uint8_t>(i));
    want.insert(want.end(), data.begin(), data.end());
    replies.push_back(Reply{Packet(i, i == 49 ? 1 : 0, data)});
  }
  dev->replies[0x4116] = replies;
  test_seams::SetCommandTimeoutScale(1000);
  // A packet is taken only while its whole body, header included, fits behind the
  // data so far: the buffer needs 12 bytes beyond the data.
  Bytes buf(50 * 90 + 12, 0);
  ASSERT_EQ(QVP2P_GetConfig(handle, 0x4116, buf.data(), static_cast<uint32_t>(buf.size())), 50 * 90);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 50 * 90), want);
}

// ---- Direct response read ---------------------------------------------------------------

TEST_P(CommandTest, RecvResponseReadsChannelFourDirectly) {
  const Bytes body = Pattern(44, 4);
  dev->Push(4, dev->Frame(0x6001, Reply{body}));
  Bytes out(200, 0);
  ASSERT_EQ(QVP2P_RecvResponse(handle, 4, 0, out.data(), 200, 300), 44);
  EXPECT_EQ(wire::LoadU32(out.data() + 8), 0x6001u);
  EXPECT_EQ(Bytes(out.begin() + 24, out.begin() + 68), body);
  // An output too small for header and body gets nothing, the length all the same.
  dev->Push(4, dev->Frame(0x6001, Reply{body}));
  out.assign(67, 0xEE);
  EXPECT_EQ(QVP2P_RecvResponse(handle, 4, 0, out.data(), 67, 300), 44);
  EXPECT_EQ(out, Bytes(67, 0xEE));
  dev->Push(4, dev->Frame(0x6001, Reply{{}}));
  EXPECT_EQ(QVP2P_RecvResponse(handle, 4, 0, nullptr, 0, 300), 0);
  dev->Push(4, dev->Frame(0x6001, Reply{body, 3}));
  EXPECT_EQ(QVP2P_RecvResponse(handle, 4, 0, out.data(), 67, 300), QVP2P_ERROR_RESULT);
  EXPECT_EQ(QVP2P_RecvResponse(handle, 4, 0, out.data(), 67, 0), QVP2P_ERROR_RESULT);  // nothing there
  EXPECT_EQ(dev->recvTimeouts, (std::vector<uint32_t>{300, 300, 300, 300, 2500}));
  for (int32_t ch : {1, 2, 3, 5, -1}) EXPECT_EQ(QVP2P_RecvResponse(handle, ch, 0, out.data(), 67, 0), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_RecvResponse(nullptr, 4, 0, out.data(), 67, 0), QVP2P_ERROR_PARAM);
}

// ---- PTZ and video ---------------------------------------------------------------------------

TEST_P(CommandTest, PtzAcceptsOnlyItsTwoCommands) {
  dev->replies[0x8101] = {Reply{}};
  dev->replies[0x8103] = {Reply{}};
  const Bytes p = Pattern(12, 1);
  EXPECT_EQ(QVP2P_PtzCtrl(handle, 0x8101, p.data(), 12), 0);
  EXPECT_EQ(QVP2P_PtzCtrl(handle, 0x8103, p.data(), 12), 0);
  size_t sent = Sent().size();
  EXPECT_EQ(QVP2P_PtzCtrl(handle, 0x8102, p.data(), 12), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_PtzCtrl(handle, 0x8101, nullptr, 12), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_PtzCtrl(handle, 0x8101, p.data(), 0), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_PtzCtrl(nullptr, 0x8101, p.data(), 12), QVP2P_ERROR_PARAM);
  EXPECT_EQ(Sent().size(), sent);
  EXPECT_EQ(Sent()[0].body, p);
}

TEST_P(CommandTest, SetVideoParamSendsThePresetOfTheNetworkType) {
  struct Case {
    int32_t net;
    uint32_t stream;
    uint32_t height;
    bool streamCtrl;
    uint32_t askedMain;  // u32MainSub of the 0x3101 request
    Bytes sent;          // the record sent after the presets
  };
  const Case cases[] = {
      {0, 1, 1080, true, 1, U32s({0, 1, 70, 10, 1536, 1, 20})},
      {0, 1, 720, false, 1, U32s({0, 1, 70, 12, 1024, 1, 24})},
      {0, 0, 1080, true, 0, U32s({0, 0, 70, 15, 400, 1, 15})},  // 0 is preset 2, never main
      {1, 1, 1080, true, 1, U32s({0, 1, 70, 5, 256, 2, 10})},
      {2, 3, 1080, false, 0, U32s({0, 0, 70, 6, 128, 3, 12})},
      {3, 1, 1080, true, 1, U32s({9, 1, 70, 30, 999, 8, 60})},  // -1006: the device's record
  };
  for (const Case &c : cases) {
    dev->networkType = c.net;
    S()->s32StreamCtrlEnable = c.streamCtrl ? 1 : 0;
    dev->replies[0x9106] = {Reply{U32s({0, 0, 1920, c.height})}};
    dev->replies[0x3101] = {Reply{U32s({9, c.askedMain, 70, 30, 999, 8, 60})}};
    size_t before = Sent().size();
    ASSERT_EQ(QVP2P_SetVideoParam(handle, c.stream), 0);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), before + 3);
    EXPECT_EQ(sent[before].command, 0x9106u);
    EXPECT_EQ(sent[before].body, Bytes(16, 0));
    EXPECT_EQ(sent[before + 1].command, 0x3101u);
    EXPECT_EQ(sent[before + 1].body, U32s({0, c.askedMain, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sent[before + 2].command, c.streamCtrl ? 0xF002u : 0x3102u);
    EXPECT_EQ(sent[before + 2].body, c.sent) << "net " << c.net << " stream " << c.stream;
    EXPECT_EQ(S()->stVideoInfo.u32Frame, wire::LoadU32(c.sent.data() + 12));
  }
  // A refused 0x3101 ends it before anything is set.
  dev->replies[0x3101] = {Reply{{}, -1}};
  EXPECT_EQ(QVP2P_SetVideoParam(handle, 1), QVP2P_ERROR_RESULT);
  EXPECT_EQ(QVP2P_SetVideoParam(nullptr, 1), QVP2P_ERROR_PARAM);
}

}  // namespace
}  // namespace rdz
