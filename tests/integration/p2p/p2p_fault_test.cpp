// Sessions that end badly: a stalled or killed peer found by the heartbeat, the
// server's relay faults, and raw TCP peers that break the framing.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/server_text.h"
#include "core/sock_util.h"
#include "p2p_test_support.h"
#include "base/process.h"

namespace rdz::p2p::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until a channel-0 call reports something other than success; the code and how long it took.
std::pair<int32_t, Clock::duration> WaitForEnd(const Api &a, int32_t s, Clock::duration limit = 10s) {
  const auto t0 = Clock::now();
  int32_t rc = 0;
  // The null pointers ask for the code alone, so the loop touches no channel data. If the limit
  // runs out first, rc is still 0, and a caller that expects an error code fails instead of
  // hanging.
  while ((rc = a.Check_Buffer(s, 0, nullptr, nullptr)) == 0 && Clock::now() - t0 < limit)
    std::this_thread::sleep_for(20ms);
  return {rc, Clock::now() - t0};
}

class FaultTest : public P2pFixture {};
// Each FaultTest case runs twice, once per API table, so a test body has to go through api() and
// take the network number from it.
INSTANTIATE_TEST_SUITE_P(Both, FaultTest, ::testing::Values(&kPpcs, &kPppp), ApiName);

TEST_P(FaultTest, StalledPeerIsFoundByTheHeartbeat) {
  const SessionPair p = open("STAL-000001-ABCDE");
  // The call returns at once and the session handle stays valid. The client has to notice the
  // silence by itself, which is why the expected code is the time-out and not a remote close.
  ASSERT_EQ(api().Fault(p.device, P2P_FAULT_STALL, 0, 0), 0);
  // Quiet sessions stay up: heartbeats alone keep them alive past the time-out.
  const auto [rc, took] = WaitForEnd(api(), p.client);
  EXPECT_EQ(rc, P2P_ERROR_SESSION_CLOSED_TIMEOUT);
  // The last frame from the device may have come shortly before WaitForEnd started its clock, so
  // the measured time can fall a little short of the full time-out; 200 ms covers that.
  EXPECT_GE(took, std::chrono::milliseconds(settings::kP2pHeartbeatTimeoutMs - 200));
  EXPECT_LT(took, std::chrono::milliseconds(settings::kP2pHeartbeatTimeoutMs + 2000));
  char buf[4];
  int32_t len = 4;
  // The ended session keeps its handle and its code until ForceClose: Read reports the same reason
  // as Check_Buffer, not a plain P2P_ERROR_TIME_OUT after its 100 ms.
  EXPECT_EQ(api().Read(p.client, 0, buf, &len, 100), P2P_ERROR_SESSION_CLOSED_TIMEOUT);
  EXPECT_EQ(api().ForceClose(p.client), 0);
}

TEST_P(FaultTest, IdleSessionOutlivesTheHeartbeatTimeOut) {
  const SessionPair p = open("IDLE-000001-ABCDE");
  // The test writes nothing during this sleep, so both ends can stay up past the limit only
  // through traffic the library sends by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(settings::kP2pHeartbeatTimeoutMs + 700));
  EXPECT_EQ(api().Check_Buffer(p.client, 0, nullptr, nullptr), 0);
  EXPECT_EQ(api().Check_Buffer(p.device, 0, nullptr, nullptr), 0);
}

TEST_P(FaultTest, ServerDropsAndStallsRelayedSessions) {
  const uint8_t net = static_cast<uint8_t>(api().network);
  const SessionPair dropped = open("RDRP-000001-ABCDE", P2P_LISTEN_RELAY_ONLY);
  const SessionPair stalled = open("RSTL-000001-ABCDE", P2P_LISTEN_RELAY_ONLY);
  // Two active relays show that both sessions really run through the server; the faults set next
  // act on relayed sessions and would otherwise prove nothing.
  ASSERT_EQ(server_.activeRelays(), 2u);
  server_.setFault(ServerFault::kDrop, net, "RDRP-000001-ABCDE");
  server_.setFault(ServerFault::kStall, net, "RSTL-000001-ABCDE");
  // Both ends lose the session together, but they are polled one after the other. The device's
  // time is counted from the moment the client's wait ended, so it is usually close to zero.
  for (int32_t s : {dropped.client, dropped.device}) {
    const auto [rc, took] = WaitForEnd(api(), s);
    EXPECT_EQ(rc, P2P_ERROR_SESSION_CLOSED_REMOTE);
    EXPECT_LT(took, 1s);
  }
  // The second end has already been silent while the first was waited for, so its measured time
  // can be far below the heartbeat time-out. That is why there is an upper bound here and no lower
  // one.
  for (int32_t s : {stalled.client, stalled.device}) {
    const auto [rc, took] = WaitForEnd(api(), s);
    EXPECT_EQ(rc, P2P_ERROR_SESSION_CLOSED_TIMEOUT);
    EXPECT_LT(took, std::chrono::milliseconds(settings::kP2pHeartbeatTimeoutMs + 2000));
  }
}

TEST_P(FaultTest, DeviceDropIsACloseForThePeer) {
  const SessionPair p = open("DDRP-000001-ABCDE");
  ASSERT_EQ(api().Write(p.device, 2, "tail", 4), 4);
  // Gives the four bytes time to reach the client before the connection goes; the final ReadAll
  // depends on their being there already.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(api().Fault(p.device, P2P_FAULT_DROP, 0, 0), 0);
  EXPECT_EQ(WaitForEnd(api(), p.client).first, P2P_ERROR_SESSION_CLOSED_REMOTE);
  // The dropping side also gets the remote code, because its session ended without a ForceClose
  // call on it.
  EXPECT_EQ(api().Check_Buffer(p.device, 0, nullptr, nullptr), P2P_ERROR_SESSION_CLOSED_REMOTE);
  char buf[4];
  EXPECT_EQ(ReadAll(api(), p.client, 2, buf, 4), 0) << "bytes that arrived before the drop are kept";
}

// A device outlives its server: once the server is back on the same port, the
// device's next Listen calls register it again and clients reach it.
TEST_P(FaultTest, DeviceRegistersAgainWithARestartedServer) {
  const char *uid = "REGA-000001-ABCDE";
  const uint8_t net = static_cast<uint8_t>(api().network);
  // With a wait of 0 no client can be handed over, so P2P_ERROR_TIME_OUT is the good result here:
  // the call is made to register the UID.
  ASSERT_EQ(api().Listen(uid, 0, 0, nullptr), P2P_ERROR_TIME_OUT);
  // Copied before stop(), because the replacement has to bind this exact address and port for the
  // device to find it again.
  const net::Endpoint at = server_.listenEndpoints().front();
  server_.stop();
  P2pServer restarted;
  ServerOptions o;
  o.listen = {at};
  std::string error;
  ASSERT_TRUE(restarted.start(o, &error)) << error;
  bool registered = false;
  // A round takes up to 100 ms in Listen and up to 100 ms in waitRegistered, so 50 rounds give the
  // device about 10 s. No client connects yet, so each Listen must time out.
  for (int i = 0; i < 50 && !registered; ++i) {
    EXPECT_EQ(api().Listen(uid, 100, 0, nullptr), P2P_ERROR_TIME_OUT);
    registered = restarted.waitRegistered(net, uid, 100);
  }
  ASSERT_TRUE(registered);
  // Connect and Listen have to overlap, so the device side waits on another thread. Both results
  // are collected before either is checked, which lets the test close whichever session did open.
  auto device = std::async(std::launch::async, [this, uid] { return api().Listen(uid, 5000, 0, nullptr); });
  const int32_t client = api().Connect(uid, 1, 0);
  const int32_t deviceSession = device.get();
  EXPECT_GE(client, 0);
  EXPECT_GE(deviceSession, 0);
  if (client >= 0) api().ForceClose(client);
  if (deviceSession >= 0) api().ForceClose(deviceSession);
  restarted.stop();
}

// A device in its own process: killed (the system closes its socket) or frozen
// (every thread suspended: the connection stays up and silent, so only the
// heartbeat can tell).
TEST_P(FaultTest, KilledOrFrozenPeerProcessIsLost) {
  enum class End { kKill, kFreeze };
  for (const End end : {End::kKill, End::kFreeze}) {
    const bool kill = end == End::kKill;
    SCOPED_TRACE(kill ? "killed" : "frozen");
    // The two rounds use different UIDs, KILL-000001-ABCDE and STOP-000001-ABCDE, so the second
    // cannot reach a registration left by the first helper.
    const std::string uid = std::string(kill ? "KILL" : "STOP") + "-000001-ABCDE";
    proc::ProcessOptions options;
    options.argv = {proc::HelperProgramPath("p2p_peer_helper"), api().name, text_, uid};
    options.stdoutTo = proc::Output::kPipe;
    // The destructor kills and reaps the helper, frozen or not, on every way out.
    proc::ChildProcess helper;
    std::string error;
    ASSERT_TRUE(helper.Start(options, &error)) << error;
    std::string line;
    // Connect must wait for this line; before it the helper may not have registered its UID.
    ASSERT_EQ(helper.ReadLine(&line, 10000), proc::LineResult::kLine) << "helper did not start";
    ASSERT_EQ(line, "ready");
    const int32_t s = api().Connect(uid.c_str(), 1, 0);
    EXPECT_GE(s, 0);
    EXPECT_EQ(helper.ReadLine(&line, 10000), proc::LineResult::kLine);
    EXPECT_EQ(line, "session");
    // The round trip shows the session working in both directions, so the end seen later comes
    // from the kill or the freeze and not from a bad start.
    EXPECT_EQ(api().Write(s, 0, "ping", 4), 4);
    char echo[4];
    EXPECT_EQ(ReadAll(api(), s, 0, echo, 4), 0);
    ASSERT_TRUE(kill ? helper.Kill() : helper.Suspend());
    const auto [rc, took] = WaitForEnd(api(), s);
    // Both rounds expect the time-out code, even though a killed peer's socket closes at once. The
    // lower time bound below applies to the frozen peer alone, since a killed one may be reported
    // sooner.
    EXPECT_EQ(rc, P2P_ERROR_SESSION_CLOSED_TIMEOUT);
    EXPECT_LT(took, std::chrono::milliseconds(settings::kP2pHeartbeatTimeoutMs + 2000));
    if (!kill) {
      EXPECT_GE(took, std::chrono::milliseconds(settings::kP2pHeartbeatTimeoutMs - 200));
    }
    EXPECT_EQ(api().ForceClose(s), 0);
  }
}

// Raw TCP peers speaking our framing by hand.
class RawPeerTest : public P2pFixture {
 protected:
  std::vector<uint8_t> hello(const std::string &uid) const {
    return PayloadWriter().u8(static_cast<uint8_t>(api().network)).u8(0).text(uid).data();
  }
  // A raw client connected straight to the device of uid, past the handshake.
  net::Socket rawClient(const std::string &uid, int32_t *deviceSession) {
    // Registers the device, so that the server can give its endpoint below. The checks are EXPECT
    // because a GoogleTest ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(api().Listen(uid.c_str(), 0, 0, nullptr), P2P_ERROR_TIME_OUT);
    net::Endpoint device;
    EXPECT_TRUE(server_.deviceEndpoint(static_cast<uint8_t>(api().network), uid, &device));
    net::Socket s = ConnectWithin(device, 1000);
    EXPECT_TRUE(s.valid());
    EXPECT_TRUE(SendMessage(s.get(), FrameType::kHello, hello(uid), 1000));
    Message ack;
    // The ack arrives while no Listen call is waiting: the device answers handshakes in the
    // background, and the next Listen hands out the finished session.
    EXPECT_EQ(RecvMessage(s.get(), &ack, 2000), RecvResult::kOk);
    EXPECT_EQ(ack.header.type, FrameType::kHelloAck);
    *deviceSession = api().Listen(uid.c_str(), 2000, 0, nullptr);
    EXPECT_GE(*deviceSession, 0);
    return s;
  }
};
INSTANTIATE_TEST_SUITE_P(Both, RawPeerTest, ::testing::Values(&kPpcs, &kPppp), ApiName);

TEST_P(RawPeerTest, BadFramingClosesOnlyThatSession) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  };
  uint8_t oversized[kHeaderSize];
  // One byte over the limit, and no payload is sent after the header, so the device has to refuse
  // the frame on its declared length alone.
  WriteHeader(oversized, FrameType::kData, 2, kMaxDataPayload + 1);
  uint8_t channel9[kHeaderSize];
  WriteHeader(channel9, FrameType::kData, 2, 4);
  // The header is first written with a valid channel and length, then its channel byte is
  // overwritten, so nothing but the channel is wrong.
  channel9[2] = 9;
  uint8_t huge[kHeaderSize];
  // The length is 4294967280, which would be -16 in a signed 32-bit integer.
  WriteHeader(huge, FrameType::kCredit, 1, 0xFFFFFFF0u);
  uint8_t overrun[kHeaderSize + 4] = {};
  // Header and payload agree on 4 bytes, so the frame itself is well formed and must be refused
  // for the credit's value.
  WriteHeader(overrun, FrameType::kCredit, 0, 4);
  overrun[kHeaderSize + 3] = 0x7F;  // a credit that would exceed the window
  const Case cases[] = {
      {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1'}},
      {"oversized data frame", {oversized, oversized + kHeaderSize}},
      {"channel out of range", {channel9, channel9 + kHeaderSize}},
      {"credit with a huge length", {huge, huge + kHeaderSize}},
      {"credit beyond the window", {overrun, overrun + sizeof overrun}},
      {"handshake inside a session", BuildFrame(FrameType::kHello, 0, hello("X-Y-Z"))},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int32_t device = -1;
    // A fresh UID per case, from RAWP-000000-ABCDE upwards. The number keeps its six digits as
    // long as there are at most ten cases.
    net::Socket raw = rawClient("RAWP-00000" + std::to_string(n++) + "-ABCDE", &device);
    // A valid frame first: it is delivered.
    const std::vector<uint8_t> ok = BuildFrame(FrameType::kData, 3, {'o', 'k'});
    ASSERT_TRUE(SendAllWithin(raw.get(), ok.data(), ok.size(), 1000));
    char buf[2];
    ASSERT_EQ(ReadAll(api(), device, 3, buf, 2, 2000), 0);
    ASSERT_TRUE(SendAllWithin(raw.get(), c.bytes.data(), c.bytes.size(), 1000));
    const auto [rc, took] = WaitForEnd(api(), device, 3s);
    EXPECT_EQ(rc, P2P_ERROR_SESSION_CLOSED_REMOTE);
    // The raw peer sends no heartbeats, so its session would time out anyway; the remote code
    // within 1 s shows that the bad bytes ended it.
    EXPECT_LT(took, 1s);
    // The device dropped the connection.
    uint8_t byte;
    EXPECT_FALSE(RecvExactWithin(raw.get(), &byte, 1, 2000));
    EXPECT_EQ(api().ForceClose(device), 0);
  }
  // The device still takes real clients.
  const SessionPair p = open("RAWP-000099-ABCDE");
  EXPECT_EQ(api().Write(p.client, 0, "x", 1), 1);
}

TEST_P(RawPeerTest, GarbageBeforeTheHandshakeMakesNoSession) {
  const char *uid = "RAWH-000001-ABCDE";
  ASSERT_EQ(api().Listen(uid, 0, 0, nullptr), P2P_ERROR_TIME_OUT);
  net::Endpoint device;
  ASSERT_TRUE(server_.deviceEndpoint(static_cast<uint8_t>(api().network), uid, &device));
  for (const std::vector<uint8_t> &junk :
       {std::vector<uint8_t>{0xC7, 0x10, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}, std::vector<uint8_t>(64, 0x41)}) {
    net::Socket s = ConnectWithin(device, 1000);
    ASSERT_TRUE(s.valid());
    ASSERT_TRUE(SendAllWithin(s.get(), junk.data(), junk.size(), 1000));
    uint8_t byte;
    EXPECT_FALSE(RecvExactWithin(s.get(), &byte, 1, 3000));
  }
  // A handshake for another network is answered, not accepted.
  net::Socket s = ConnectWithin(device, 1000);
  // Picks the valid network number this device does not use: 2 for PPCS, otherwise 1.
  const uint8_t otherNet = api().network == Network::kPpcs ? 2 : 1;
  ASSERT_TRUE(SendMessage(s.get(), FrameType::kHello, PayloadWriter().u8(otherNet).u8(0).text(uid).data(), 1000));
  Message ack;
  ASSERT_EQ(RecvMessage(s.get(), &ack, 2000), RecvResult::kOk);
  // The refusal is a single status byte, so the caller learns the reason instead of just losing
  // the connection.
  EXPECT_EQ(ack.payload, std::vector<uint8_t>{static_cast<uint8_t>(HelloStatus::kWrongNetwork)});
  // A session left over from any of the three attempts would be returned here; the time-out shows
  // that none was queued.
  EXPECT_EQ(api().Listen(uid, 300, 0, nullptr), P2P_ERROR_TIME_OUT);
}

// A fake device registered by hand: the client connects to it and then gets garbage.
TEST_P(RawPeerTest, FakeDeviceSendingAnOversizedFrameEndsTheClientSession) {
  const char *uid = "FAKE-000001-ABCDE";
  net::Socket listener(net::TcpSocket());
  ASSERT_EQ(net::Bind(listener.get(), net::Endpoint{0x7F010001, 0}), 0);
  ASSERT_EQ(net::Listen(listener.get(), 4), 0);
  net::Endpoint at;
  // The bind to port 0 let the system choose a port; it must be read back before registering,
  // because the server passes this endpoint on to clients.
  net::LocalEndpoint(listener.get(), &at);
  net::Socket reg = ConnectWithin(server_.listenEndpoints()[0], 1000);
  ASSERT_TRUE(SendMessage(reg.get(), FrameType::kRegister,
                          PayloadWriter().u8(static_cast<uint8_t>(api().network)).u8(0).u32(at.addr).u16(at.port)
                              .text(uid).data(), 1000));
  Message m;
  // Waiting for the reply puts the registration ahead of the Connect below. reg stays in scope to
  // the end of the test, which keeps the registering link open.
  ASSERT_EQ(RecvMessage(reg.get(), &m, 2000), RecvResult::kOk);
  // Runs beside Connect, which needs its handshake answered before it returns. The lambda uses
  // listener by reference; fake is declared later, so its destructor waits for the thread before
  // listener is closed.
  auto fake = std::async(std::launch::async, [&] {
    net::Socket s(net::Accept(listener.get(), nullptr));
    TuneSocket(s.get());
    Message hello;
    if (RecvMessage(s.get(), &hello, 3000) != RecvResult::kOk) return false;
    SendMessage(s.get(), FrameType::kHelloAck, {0}, 1000);
    uint8_t bad[kHeaderSize];
    // Declares a payload of 1073741824 bytes and sends none of it; the client must give up on the
    // header without waiting for the rest.
    WriteHeader(bad, FrameType::kData, 1, 1u << 30);
    SendAllWithin(s.get(), bad, sizeof bad, 1000);
    uint8_t byte;
    return !RecvExactWithin(s.get(), &byte, 1, 3000);  // we must be hung up on
  });
  const int32_t s = api().Connect(uid, 1, 0);
  ASSERT_GE(s, 0);
  char buf[16];
  int32_t len = 16;
  EXPECT_EQ(api().Read(s, 1, buf, &len, 3000), P2P_ERROR_SESSION_CLOSED_REMOTE);
  // len goes in as the buffer size, 16, and must come back as 0: no part of the bad frame is
  // delivered as data.
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(fake.get());
}

}  // namespace
}  // namespace rdz::p2p::test
