// The simulator's command side, driven through the real tunnels on every kind of
// session: plain, generation 0 and generation 1 bodies must decrypt and encrypt
// exactly as the client's crypto context does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera_sim.h"
#include "security/p2p_crypto.h"
#include "sim_login_env.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using sim::Network;

// One row of the test matrix. The prefix, network and logins shape the simulated device,
// newGeneration is what the client passes to OpenSession, and encrypted is the outcome that Login
// checks and that Send and Receive then act on.
struct SessionKind {
  const char *name;
  Network network;
  const char *prefix;
  uint32_t logins;
  int32_t newGeneration;
  bool encrypted;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// SessionKind. Without it a failing test would show its parameter as raw bytes.
void PrintTo(const SessionKind &k, std::ostream *os) {
  *os << k.name;
}

// Each name becomes a test name suffix, so it must be unique and made of letters, digits and
// underscores. The two SSSS rows differ in both logins and newGeneration, which have to change
// together for the login to match the device.
const SessionKind kKinds[] = {
    {"ppcs_plain", Network::kPpcs, "AAAA", sim::kLoginPlain, 1, false},
    {"ppcs_encrypted", Network::kPpcs, "TTTT", sim::kLoginOldGen, 1, true},
    {"pppp_plain", Network::kPppp, "XXXX", sim::kLoginPlain, 1, false},
    {"pppp_old_generation", Network::kPppp, "SSSS", sim::kLoginOldGen, 0, true},
    {"pppp_new_generation", Network::kPppp, "SSSS", sim::kLoginNewGen, 1, true},
};

// When rc is negative it is the tunnel's error code and the other fields keep their zero defaults.
// Otherwise it is the size of the whole frame, header included.
struct Response {
  int32_t rc = 0;
  wire::CmdHeader header{};
  std::vector<uint8_t> body;  // decrypted in an encrypted session
  uint16_t checksum = 0;
};

class CommandSide : public ::testing::TestWithParam<SessionKind> {
 protected:
  void SetUp() override {
    static int serial = 0;
    char uid[40];
    // The static counter gives each test run in this process its own uid, starting at 900001, so
    // no two tests address the same device.
    std::snprintf(uid, sizeof uid, "%s-%06d-BCDEF", GetParam().prefix, 900000 + ++serial);
    dev_.uid = uid;
    dev_.network = GetParam().network;
    dev_.logins = GetParam().logins;
    dev_.firmwareVersion = "V7.1.2-20151127";
    dev_.chipType = "C9-SIM";
    // Each record is filled with its own byte, 0x40 to 0x44, so the list test can tell order and
    // loss from the first byte alone. Five records at two per response arrive as 2, 2 and 1.
    for (int i = 0; i < 5; ++i) {
      sim::ListRecord r{};
      r.fill(static_cast<uint8_t>(0x40 + i));
      dev_.listRecords.push_back(r);
    }
    dev_.recordsPerResponse = 2;
    // 2500 bytes at 1000 per packet make packets of 1000, 1000 and 500. The pattern repeats every
    // 256 bytes, which does not divide 1000, so the packets start with 0, 200 and 144 and a
    // swapped pair would be noticed.
    for (int i = 0; i < 2500; ++i)
      dev_.packetData.push_back(static_cast<uint8_t>(i * 13));
    dev_.bytesPerPacket = 1000;
  }

  // Kept out of SetUp so that a test can still change dev_ before the simulator starts with it, as
  // the fault test does.
  void Login() {
    ASSERT_EQ(sim_.Start({dev_}), 0);
    tun_ = testenv::MakeTunnel(dev_.network);
    crypto_ = testenv::MakeLoginCrypto(dev_.uid);
    // The crypto object used for the login is kept, because Send and Receive must work on bodies
    // with the same object that went through the handshake.
    auto r =
        testenv::OpenSession(*tun_, dev_.uid, dev_.user, dev_.password, -1, GetParam().newGeneration, crypto_.get());
    ASSERT_GE(r.session, 0) << r.result;
    session_ = r.session;
    // Checks that the session really is of the kind the row claims. If it were not, Send would
    // mark and encrypt bodies for the wrong kind of session and later failures would be hard to
    // read.
    ASSERT_EQ(r.info.s32LoginKind == 1, GetParam().encrypted);
  }

  void TearDown() override {
    // session_ is set after tun_ has been created, so a non-negative value also means that the
    // tunnel pointer is valid.
    if (session_ >= 0) tun_->DAZA_Close(session_);
  }

  // Sends a request as the client's command sender builds it.
  void Send(uint32_t command, std::vector<uint8_t> body) {
    // The body is taken by value because Encrypt works in place. The caller's vector stays plain
    // and can be compared with what the simulator recorded.
    std::vector<uint8_t> frame(wire::kCmdHeaderSize + body.size());
    wire::StoreCmdHeader(frame.data(), command, static_cast<uint32_t>(body.size()));
    if (GetParam().encrypted && !body.empty()) {
      crypto_->Encrypt(body.data(), static_cast<int32_t>(body.size()));
      frame[wire::kCmdOffEncrypt] = wire::kEncryptMarker;
      // The checksum covers the encrypted bytes, so it must be computed after Encrypt. An empty
      // body gets neither marker nor checksum, even in an encrypted session.
      wire::StoreU16(frame.data() + wire::kCmdOffChecksum, wire::BodyChecksum(body.data(), body.size()));
    }
    if (!body.empty()) std::memcpy(frame.data() + wire::kCmdHeaderSize, body.data(), body.size());
    ASSERT_EQ(tun_->DAZA_SendData(session_, 0, frame.data(), static_cast<uint32_t>(frame.size())),
              static_cast<int32_t>(frame.size()));
  }

  // Reads exactly one response. A command that answers with several needs one call for each, and
  // any left unread would be taken for the answer to the next command.
  Response Receive(uint32_t timeoutMs = 3000) {
    Response out;
    std::vector<uint8_t> buffer(wire::kCmdFrameMax);
    out.rc = tun_->DAZA_RecvResponse(session_, 0, buffer.data(), wire::kCmdFrameMax, timeoutMs);
    if (out.rc < 0) return out;
    out.header = wire::LoadCmdHeader(buffer.data());
    out.checksum = wire::LoadU16(buffer.data() + wire::kCmdOffChecksum);
    // The body length comes from the header, not from rc. For a 376-byte body rc is 400, because
    // it counts the 24 header bytes too.
    out.body.assign(buffer.begin() + wire::kCmdHeaderSize, buffer.begin() + wire::kCmdHeaderSize + out.header.len);
    if (GetParam().encrypted && !out.body.empty()) {
      EXPECT_EQ(out.header.u8Encrypt, wire::kEncryptMarker);
      crypto_->Decrypt(out.body.data(), static_cast<int32_t>(out.body.size()));
    }
    return out;
  }

  Response Call(uint32_t command, std::vector<uint8_t> body) {
    Send(command, std::move(body));
    return Receive();
  }

  // Members are destroyed in reverse order, so the crypto object and the tunnel go before the
  // simulator they talk to.
  sim::Simulator sim_;
  sim::DeviceConfig dev_;
  std::unique_ptr<CP2PTun> tun_;
  std::unique_ptr<CP2PCrypto> crypto_;
  int32_t session_ = -1;
};

TEST_P(CommandSide, DeviceInformationAndTheRecordedRequest) {
  Login();
  std::vector<uint8_t> request(376, 0);
  request[5] = 0x77;  // the device must see this byte after decryption
  const Response r = Call(0x4117, request);
  // 24 header bytes plus a 376-byte body.
  ASSERT_EQ(r.rc, 24 + 376);
  EXPECT_EQ(r.header.cmdtype, 0x4117u);
  EXPECT_EQ(static_cast<int32_t>(r.header.result), 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(r.body.data() + 72), "V7.1.2-20151127");
  EXPECT_STREQ(reinterpret_cast<const char *>(r.body.data() + 212), "C9-SIM");
  const auto seen = sim_.Requests(dev_.uid);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().command, 0x4117u);
  EXPECT_EQ(seen.back().encrypted, GetParam().encrypted);
  // The request was encrypted as a copy, so equality with the plain vector, including the 0x77
  // byte, shows that the simulator decrypted it.
  EXPECT_EQ(seen.back().body, request);
}

TEST_P(CommandSide, CapabilitiesCarryTheChecksumOfTheDecryptedBody) {
  Login();
  Response r = Call(0xF005, std::vector<uint8_t>(256, 0));
  ASSERT_EQ(r.body, sim::AllCapabilities());
  // Here the checksum is compared with the body after Receive has decrypted it, unlike requests,
  // whose checksum covers the encrypted bytes.
  EXPECT_EQ(r.checksum, wire::BodyChecksum(r.body.data(), r.body.size()));
  sim::DeviceConfig bad = dev_;
  bad.badCapabilityChecksum = true;
  // The change applies to the running device, so the next call on the same session already sees it
  // without a new login.
  ASSERT_EQ(sim_.Configure(dev_.uid, bad), 0);
  r = Call(0xF005, std::vector<uint8_t>(256, 0));
  EXPECT_NE(r.checksum, wire::BodyChecksum(r.body.data(), r.body.size()));
}

TEST_P(CommandSide, VideoRecordsAreStoredAndReplied) {
  Login();
  sim::VideoInfo v{0, 1, 0, 12, 1024, 1, 24};
  std::vector<uint8_t> bytes(sizeof v);
  std::memcpy(bytes.data(), &v, sizeof v);
  Response r = Call(0x3102, bytes);
  ASSERT_GT(r.rc, 0);
  EXPECT_EQ(sim_.Video(dev_.uid, true).u32BitRate, 1024u);

  sim::VideoInfo ask{};
  ask.u32MainSub = 1;
  std::vector<uint8_t> askBytes(sizeof ask);
  std::memcpy(askBytes.data(), &ask, sizeof ask);
  r = Call(0x3101, askBytes);
  // The question had nothing but u32MainSub set, so the other values in the reply must come from
  // the record stored by 0x3102.
  ASSERT_EQ(r.body, bytes);

  // 0xF002 stores without a reply.
  v.u32BitRate = 256;
  std::memcpy(bytes.data(), &v, sizeof v);
  Send(0xF002, bytes);
  // -1008 is the receive timeout. Waiting also proves that no late reply is left in the channel to
  // be mistaken for the answer to 0x9106.
  EXPECT_EQ(Receive(400).rc, -1008);
  EXPECT_EQ(sim_.Video(dev_.uid, true).u32BitRate, 256u);

  r = Call(0x9106, std::vector<uint8_t>(16, 0));
  ASSERT_EQ(r.body.size(), 16u);
  EXPECT_EQ(wire::LoadU32(r.body.data() + 12), 1080u);
}

TEST_P(CommandSide, PasswordChangeTakesEffectForTheNextLogin) {
  Login();
  std::vector<uint8_t> payload(264, 0);
  char b64[32] = {};
  Base64EncodeString("n3w-pass", b64);
  std::memcpy(payload.data() + 64, b64, std::strlen(b64));
  const Response r = Call(0x7106, payload);
  ASSERT_GT(r.rc, 0);
  EXPECT_EQ(static_cast<int32_t>(r.header.result), 0);
  EXPECT_EQ(sim_.Password(dev_.uid), "n3w-pass");

  // A second tunnel and crypto object are used for the login attempts, so the first session stays
  // open for the 0x4166 requests below.
  auto tun = testenv::MakeTunnel(dev_.network);
  auto crypto = testenv::MakeLoginCrypto(dev_.uid);
  auto old = testenv::OpenSession(*tun, dev_.uid, dev_.user, "123456", -1, GetParam().newGeneration, crypto.get());
  EXPECT_EQ(old.result, -1019);
  // The refused login has already used the previous crypto object, so the next attempt starts with
  // a new one.
  crypto = testenv::MakeLoginCrypto(dev_.uid);
  auto fresh = testenv::OpenSession(*tun, dev_.uid, dev_.user, "n3w-pass", -1, GetParam().newGeneration, crypto.get());
  EXPECT_GE(fresh.session, 0) << fresh.result;
  if (fresh.session >= 0) tun->DAZA_Close(fresh.session);

  // 0x4166 carries it at byte 342 of 688 bytes; a short payload is refused.
  std::vector<uint8_t> ext(688, 0);
  Base64EncodeString("other", b64);
  std::memcpy(ext.data() + 342, b64, std::strlen(b64));
  ASSERT_GT(Call(0x4166, ext).rc, 0);
  EXPECT_EQ(sim_.Password(dev_.uid), "other");
  // 100 bytes end before offset 342. The refusal arrives as result -1 in a normal response, and
  // the stored password must stay unchanged.
  EXPECT_EQ(static_cast<int32_t>(Call(0x4166, std::vector<uint8_t>(100, 0)).header.result), -1);
  EXPECT_EQ(sim_.Password(dev_.uid), "other");
}

TEST_P(CommandSide, ListAndPacketRepliesComeInSeveralResponses) {
  Login();
  Send(0x417C, std::vector<uint8_t>(64, 0));
  std::vector<uint32_t> counts, ends;
  std::vector<uint8_t> firstBytes;
  for (int i = 0; i < 3; ++i) {
    const Response r = Receive();
    ASSERT_GT(r.rc, 0);
    ASSERT_GE(r.body.size(), 8u);
    const uint32_t count = wire::LoadU32(r.body.data());
    // Each response is an 8-byte head, with the count and then the end flag, followed by 68-byte
    // records. Two records make 144 bytes and one makes 76.
    ASSERT_EQ(r.body.size(), 8 + 68u * count);
    counts.push_back(count);
    ends.push_back(wire::LoadU32(r.body.data() + 4));
    for (uint32_t k = 0; k < count; ++k)
      firstBytes.push_back(r.body[8 + 68 * k]);
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{2, 2, 1}));
  EXPECT_EQ(ends, (std::vector<uint32_t>{0, 0, 1}));
  EXPECT_EQ(firstBytes, (std::vector<uint8_t>{0x40, 0x41, 0x42, 0x43, 0x44}));

  Send(0x4116, std::vector<uint8_t>(12, 0));
  std::vector<uint8_t> data;
  uint32_t end = 0;
  int packets = 0;
  // The end flag at offset 8 stops the loop. The limit of 10 keeps a flag that is never set from
  // prolonging the test, and the packet count below then fails.
  while (end == 0 && packets < 10) {
    const Response r = Receive();
    ASSERT_GT(r.rc, 0);
    ASSERT_GE(r.body.size(), 12u);
    end = wire::LoadU32(r.body.data() + 8);
    data.insert(data.end(), r.body.begin() + 12, r.body.end());
    ++packets;
  }
  EXPECT_EQ(packets, 3);
  EXPECT_EQ(data, dev_.packetData);
}

TEST_P(CommandSide, RulesRefuseDelayStayQuietOrWriteRawBytes) {
  Login();
  // The values are the kind, the body, the result, the delay in milliseconds and the close-after
  // flag.
  ASSERT_EQ(sim_.SetCommandRule(dev_.uid, 0x4105, {sim::CommandRule::Kind::kReply, {9, 8, 7}, 3, 0, false}), 0);
  ASSERT_EQ(sim_.SetCommandRule(dev_.uid, 0x4106, {sim::CommandRule::Kind::kRefuse, {}, 0, 0, false}), 0);
  ASSERT_EQ(sim_.SetCommandRule(dev_.uid, 0x4107, {sim::CommandRule::Kind::kNoAnswer, {}, 0, 0, false}), 0);
  ASSERT_EQ(sim_.SetCommandRule(dev_.uid, 0x8101, {sim::CommandRule::Kind::kReply, {}, 0, 300, false}), 0);
  std::vector<uint8_t> raw(24, 0);
  wire::StoreCmdHeader(raw.data(), 0x4108, 6000);  // a length no reader accepts
  ASSERT_EQ(sim_.SetCommandRule(dev_.uid, 0x4108, {sim::CommandRule::Kind::kRaw, raw, 0, 0, false}), 0);

  Response r = Call(0x4105, {1});
  EXPECT_EQ(r.body, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(static_cast<int32_t>(r.header.result), 3);
  r = Call(0x4106, {1});
  EXPECT_EQ(static_cast<int32_t>(r.header.result), -1);
  Send(0x4107, {1});
  EXPECT_EQ(Receive(400).rc, -1008);
  Send(0x8101, {1, 2});
  EXPECT_EQ(Receive(100).rc, -1008);  // still waiting out its delay
  // The reply delayed by 300 ms outlives the 100 ms receive that timed out, and a later receive on
  // the same channel still gets it.
  EXPECT_GT(Receive(2000).rc, 0);
  r = Call(0x4108, {1});
  EXPECT_EQ(r.rc, -1010);

  // PTZ commands are recorded with their bodies.
  bool ptz = false;
  // The whole record is searched because 0x4108 was sent after 0x8101, so the PTZ request is not
  // the last one.
  for (const auto &req : sim_.Requests(dev_.uid)) {
    ptz = ptz || (req.command == 0x8101 && req.body == std::vector<uint8_t>{1, 2});
  }
  EXPECT_TRUE(ptz);
}

TEST_P(CommandSide, FaultAtACommandDropsTheSession) {
  // The fault must be in dev_ before Login, which hands the configuration to the simulator.
  dev_.faultStep = sim::Step::kCommand;
  dev_.faultAction = sim::StepFault::kDrop;
  dev_.faultCommand = 0x4117;
  Login();
  EXPECT_GT(Call(0xF001, {}).rc, 0);  // another code is answered
  Send(0x4117, std::vector<uint8_t>(376, 0));
  // -1006 tells a dropped session from a quiet device, which would give -1008.
  EXPECT_EQ(Receive().rc, -1006);
}

INSTANTIATE_TEST_SUITE_P(All, CommandSide, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<SessionKind> &info) { return info.param.name; });

}  // namespace
}  // namespace rdz
