// The P2P platform heals: devices register again after their server was
// killed and restarted or frozen and thawed, registrations that stop being
// refreshed expire, and the server stays bounded and serving under a flood of
// bogus peers.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/server_text.h"
#include "core/sock_util.h"
#include "p2p_test_support.h"
#include "base/process.h"

namespace rdz::p2p::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The number after "WORD " (or after "WORD=") in the server's status text; -1 if absent.
long long StatusNumber(const std::string &status, const std::string &word) {
  for (const std::string &key : {"\n" + word + " ", " " + word + "="}) {
    const size_t at = ("\n" + status).find(key);
    if (at != std::string::npos) return std::atoll(("\n" + status).c_str() + at + key.size());
  }
  return -1;
}

std::string Status(const net::Endpoint &server) {
  std::string text;
  EXPECT_TRUE(RequestStatus(server, &text));
  return text;
}

// Sends "ping" on channel 0 and expects it back.
void ExpectEcho(const Api &api, int32_t s) {
  ASSERT_EQ(api.Write(s, 0, "ping", 4), 4);
  char echo[5] = {};
  ASSERT_EQ(ReadAll(api, s, 0, echo, 4), 0);
  EXPECT_STREQ(echo, "ping");
}

// Connects until the device answers; every failure before that must be an
// outage code. The session, or the last code after the limit.
int32_t ConnectOnceBack(const Api &api, const std::string &uid, std::vector<int32_t> *codes) {
  const auto until = Clock::now() + 20s;
  int32_t rc;
  while ((rc = api.Connect(uid.c_str(), 1, 0)) < 0 && Clock::now() < until) {
    codes->push_back(rc);
    std::this_thread::sleep_for(20ms);
  }
  return rc;
}

// The rdz_p2p_server program on 127.0.0.1 (relay on 127.2.0.1).
struct ServerProcess {
  proc::ChildProcess child;
  net::Endpoint endpoint{};

  // port 0: any free port.
  void start(uint16_t port, const std::vector<std::string> &extra = {}) {
    proc::ProcessOptions o;
    o.argv = {RDZ_P2P_SERVER_PATH, "--listen", "127.0.0.1:" + std::to_string(port), "--relay", "127.2.0.1:0"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.stdoutTo = proc::Output::kPipe;
    std::string error;
    ASSERT_TRUE(child.Start(o, &error)) << error;
    std::string line;
    while (child.ReadLine(&line, 10000) == proc::LineResult::kLine && line != "ready") {
      if (line.rfind("listen ", 0) == 0) {
        ASSERT_TRUE(ParseEndpoint(line.substr(7).c_str(), &endpoint)) << line;
      }
    }
    ASSERT_EQ(line, "ready");
    ASSERT_NE(endpoint.port, 0);
  }
  void freeze() { ASSERT_TRUE(child.Suspend()); }
  void thaw() { ASSERT_TRUE(child.Resume()); }
  void kill() {
    ASSERT_TRUE(child.Kill());
    ASSERT_TRUE(child.Wait(10000).exited);
    child = proc::ChildProcess();
  }
};

// Devices of p2p_heal_device, registering with the given text.
struct DeviceProcess {
  proc::ChildProcess child;

  void start(const Api &api, const std::string &text, const std::vector<std::string> &uids,
             const std::vector<std::pair<std::string, std::string>> &env) {
    proc::ProcessOptions o;
    o.argv = {proc::HelperProgramPath("p2p_heal_device"), api.name, text};
    o.argv.insert(o.argv.end(), uids.begin(), uids.end());
    o.env = env;
    o.stdoutTo = proc::Output::kPipe;
    std::string error;
    ASSERT_TRUE(child.Start(o, &error)) << error;
    std::string line;
    ASSERT_EQ(child.ReadLine(&line, 15000), proc::LineResult::kLine) << "devices did not start";
    ASSERT_EQ(line, "ready");
  }
};

class HealTest : public ::testing::TestWithParam<const Api *> {
 protected:
  void TearDown() override { api().DeInitialize(); }
  const Api &api() const { return *GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Both, HealTest, ::testing::Values(&kPpcs, &kPppp), ApiName);

// Server, devices and client in three processes; the server is killed and
// started again on the same port while the others run.
TEST_P(HealTest, DevicesRegisterAgainWhenTheServerReturns) {
  const std::string direct = "HEAL-000001-ABCDE";
  const std::string relayed = "HEAL-000002-ABCDE";
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(server.start(0));
  const std::string text = EncodeServerText({server.endpoint});
  ASSERT_EQ(api().Initialize(text.c_str()), 0);
  DeviceProcess devices;
  ASSERT_NO_FATAL_FAILURE(devices.start(api(), text, {direct, relayed + ":relay"}, {{kRegisterRetryEnv, "20"}}));

  const int32_t before = api().Connect(direct.c_str(), 1, 0);
  ASSERT_GE(before, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(api(), before));

  ASSERT_NO_FATAL_FAILURE(server.kill());
  EXPECT_EQ(api().Connect(direct.c_str(), 1, 0), P2P_ERROR_FAIL_TO_RESOLVE_NAME);
  // A direct session does not need the server.
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(api(), before));

  ASSERT_NO_FATAL_FAILURE(server.start(server.endpoint.port));
  for (const std::string &uid : {direct, relayed}) {
    SCOPED_TRACE(uid);
    std::vector<int32_t> codes;
    const int32_t s = ConnectOnceBack(api(), uid, &codes);
    ASSERT_GE(s, 0) << "the device never came back";
    for (const int32_t rc : codes) EXPECT_EQ(rc, P2P_ERROR_DEVICE_NOT_ONLINE) << "the restarted server is up";
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(api(), s));
    uint8_t info[P2P_SESSION_INFO_SIZE];
    ASSERT_EQ(api().Check(s, info), 0);
    EXPECT_EQ(ParseRecord(info).mode, uid == relayed ? 1 : 0) << "the relay request came over the new link";
    EXPECT_EQ(api().ForceClose(s), 0);
  }
  const std::string status = Status(server.endpoint);
  EXPECT_EQ(StatusNumber(status, "registrations"), 2) << status;
  EXPECT_EQ(api().ForceClose(before), 0);
}

// A device asked for while its server is gone: "no server" then "not online"
// until it re-registers; then it answers.
TEST_P(HealTest, ClientsDuringAnOutageGetOutageCodes) {
  const std::string uid = "HEAL-000003-ABCDE";
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(server.start(0));
  const std::string text = EncodeServerText({server.endpoint});
  ASSERT_EQ(api().Initialize(text.c_str()), 0);
  DeviceProcess devices;
  // A slow retry (the longest is 16 times the first): the server is back well before the device.
  ASSERT_NO_FATAL_FAILURE(devices.start(api(), text, {uid}, {{kRegisterRetryEnv, "400"}}));
  ASSERT_NO_FATAL_FAILURE(server.kill());
  EXPECT_EQ(api().Connect(uid.c_str(), 1, 0), P2P_ERROR_FAIL_TO_RESOLVE_NAME);
  ASSERT_NO_FATAL_FAILURE(server.start(server.endpoint.port));
  std::vector<int32_t> codes;
  const int32_t s = ConnectOnceBack(api(), uid, &codes);
  ASSERT_GE(s, 0);
  ASSERT_FALSE(codes.empty()) << "the first retry is 400 ms after the loss";
  for (const int32_t rc : codes) EXPECT_EQ(rc, P2P_ERROR_DEVICE_NOT_ONLINE);
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(api(), s));
}

// A frozen server keeps its connections open but answers nothing: the device
// must give that link up once a refresh goes unacknowledged, and keep trying
// (the kernel still accepts for the frozen server, so each new link goes
// unacknowledged too) until the server thaws. Then its latest link holds the one
// registration, the abandoned ones are gone, and a client logs in.
TEST_P(HealTest, DevicesLeaveAFrozenServerAndRegisterWhenItThaws) {
  const std::string uid = "HEAL-000005-ABCDE";
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(server.start(0));
  const std::string text = EncodeServerText({server.endpoint});
  ASSERT_EQ(api().Initialize(text.c_str()), 0);
  DeviceProcess devices;
  ASSERT_NO_FATAL_FAILURE(devices.start(
      api(), text, {uid}, {{kRegisterRetryEnv, "20"}, {kRegisterRefreshEnv, "50"}, {kRegisterAckEnv, "150"}}));
  const int32_t before = api().Connect(uid.c_str(), 1, 0);
  ASSERT_GE(before, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(api(), before));
  ASSERT_EQ(StatusNumber(Status(server.endpoint), "admitted"), 1);

  // Each freeze lasts several acknowledgement limits, longer on each round, until the
  // thawed server has taken in a new link of the device.
  long long admitted = 1;
  for (int round = 0; round < 4 && admitted == 1; ++round) {
    ASSERT_NO_FATAL_FAILURE(server.freeze());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 << round));
    // A direct session does not need the server.
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(api(), before));
    ASSERT_NO_FATAL_FAILURE(server.thaw());
    const auto until = Clock::now() + 3s;
    while ((admitted = StatusNumber(Status(server.endpoint), "admitted")) == 1 && Clock::now() < until)
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(admitted, 1) << "the device kept its link to the frozen server";

  std::vector<int32_t> codes;
  const int32_t s = ConnectOnceBack(api(), uid, &codes);
  ASSERT_GE(s, 0) << "the device never registered again";
  for (const int32_t rc : codes) EXPECT_EQ(rc, P2P_ERROR_DEVICE_NOT_ONLINE);
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(api(), s));
  EXPECT_EQ(api().ForceClose(s), 0);
  // The links the device gave up close; its latest one stays registered.
  const auto until = Clock::now() + 5s;
  std::string status = Status(server.endpoint);
  while (StatusNumber(status, "links") != 1 && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    status = Status(server.endpoint);
  }
  EXPECT_EQ(StatusNumber(status, "links"), 1) << status;
  EXPECT_EQ(StatusNumber(status, "registrations"), 1) << status;
  EXPECT_EQ(api().ForceClose(before), 0);
}

// A free loopback port with nothing listening on it (for a server started later).
uint16_t IdlePort() {
  net::Socket s(net::TcpSocket());
  net::Endpoint at{0x7F000001, 0};
  if (net::Bind(s.get(), at) != 0 || !net::LocalEndpoint(s.get(), &at)) return 0;
  return at.port;
}

// The second server of the text is not there when the device starts: the
// device registers through the first and reaches the second once it is up.
TEST_P(HealTest, ServerThatStartsLaterGetsTheRegistration) {
  const std::string uid = "HEAL-000004-ABCDE";
  ServerProcess first, second;
  ASSERT_NO_FATAL_FAILURE(first.start(0));
  const uint16_t later = IdlePort();
  ASSERT_NE(later, 0);
  const net::Endpoint laterEp{0x7F000001, later};
  const std::string text = EncodeServerText({first.endpoint, laterEp});
  ASSERT_EQ(api().Initialize(text.c_str()), 0);
  DeviceProcess devices;
  ASSERT_NO_FATAL_FAILURE(devices.start(api(), text, {uid}, {{kRegisterRetryEnv, "20"}}));
  const std::string secondText = EncodeServerText({laterEp});
  EXPECT_EQ(api().ConnectByServer(uid.c_str(), 1, 0, secondText.c_str()), P2P_ERROR_FAIL_TO_RESOLVE_NAME);
  ASSERT_NO_FATAL_FAILURE(second.start(later));
  std::vector<int32_t> codes;
  const auto until = Clock::now() + 20s;
  int32_t s;
  while ((s = api().ConnectByServer(uid.c_str(), 1, 0, secondText.c_str())) < 0 && Clock::now() < until) {
    codes.push_back(s);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(s, 0) << "the device never registered with the later server";
  for (const int32_t rc : codes) EXPECT_EQ(rc, P2P_ERROR_DEVICE_NOT_ONLINE);
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(api(), s));
}

// A hand-made device link: registers uid on the server and keeps the connection open.
net::Socket RawRegister(const net::Endpoint &server, uint8_t network, const std::string &uid) {
  net::Socket s = ConnectWithin(server, 1000);
  if (!s.valid()) return s;
  const std::vector<uint8_t> p = PayloadWriter().u8(network).u8(0).u32(0x7F0A0001).u16(9).text(uid).data();
  if (!SendMessage(s.get(), FrameType::kRegister, p, 1000)) return {};
  Message ack;
  if (RecvMessage(s.get(), &ack, 3000) != RecvResult::kOk || ack.header.type != FrameType::kRegisterAck) return {};
  return s;
}

bool WaitGone(const P2pServer &server, uint8_t network, const std::string &uid) {
  const auto until = Clock::now() + 15s;
  net::Endpoint e;
  while (server.deviceEndpoint(network, uid, &e)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A registration nobody refreshes expires; a device that refreshes stays,
// though it registered first.
TEST_P(HealTest, UnrefreshedRegistrationsExpireAndRefreshedOnesStay) {
  const std::string real = "LIVE-000001-ABCDE";
  const std::string bogus = "GONE-000001-ABCDE";
  const uint8_t net = static_cast<uint8_t>(api().network);
  P2pServer server;
  ServerOptions o;
  o.listen = {net::Endpoint{0x7F000001, 0}};
  o.registrationTtlMs = 1000;
  std::string error;
  ASSERT_TRUE(server.start(o, &error)) << error;
  const std::string text = server.serverText();
  ASSERT_EQ(api().Initialize(text.c_str()), 0);
  DeviceProcess devices;
  ASSERT_NO_FATAL_FAILURE(devices.start(api(), text, {real}, {{kRegisterRefreshEnv, "100"}}));
  net::Socket raw = RawRegister(server.listenEndpoints()[0], net, bogus);
  ASSERT_TRUE(raw.valid());
  ASSERT_TRUE(server.waitRegistered(net, real, 1000));

  ASSERT_TRUE(WaitGone(server, net, bogus)) << "an unrefreshed registration stayed";
  net::Endpoint e;
  EXPECT_TRUE(server.deviceEndpoint(net, real, &e)) << "the refreshing device expired before a later registration";
  const std::string status = Status(server.listenEndpoints()[0]);
  EXPECT_GE(StatusNumber(status, "expired"), 1) << status;
  EXPECT_EQ(StatusNumber(status, "registrations"), 1) << status;
  const int32_t s = api().Connect(real.c_str(), 1, 0);
  ASSERT_GE(s, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(api(), s));
  // The expired peer's link is still open: a refresh puts it back.
  const std::vector<uint8_t> p = PayloadWriter().u8(net).u8(0).u32(0x7F0A0001).u16(9).text(bogus).data();
  ASSERT_TRUE(SendMessage(raw.get(), FrameType::kRegister, p, 1000));
  EXPECT_TRUE(server.waitRegistered(net, bogus, 3000));
}

// Frames a rendezvous port must refuse: each closes its own connection.
struct BadInput {
  const char *what;
  std::vector<uint8_t> bytes;
};

std::vector<BadInput> BadInputs() {
  uint8_t oversized[kHeaderSize];
  WriteHeader(oversized, FrameType::kRegister, 0, 100000);
  uint8_t data[kHeaderSize];
  WriteHeader(data, FrameType::kData, 0, 4);
  std::vector<uint8_t> unknownType(oversized, oversized + kHeaderSize);
  unknownType[1] = 0x7E;
  return {
      {"text", {'H', 'E', 'L', 'L', 'O', ' ', 'W', 'O', 'R', 'L', 'D', '\n'}},
      {"oversized register", {oversized, oversized + kHeaderSize}},
      {"data frame", {data, data + kHeaderSize}},
      {"unknown type", unknownType},
      {"register without a UID", BuildFrame(FrameType::kRegister, 0, PayloadWriter().u8(1).u8(0).u32(1).u16(2).data())},
      {"short register", BuildFrame(FrameType::kRegister, 0, {1, 0, 1})},
      {"session close frame", BuildFrame(FrameType::kClose, 0, {})},
  };
}

// One connection sends bad bytes; true when the server hung up on it.
bool ServerHangsUp(const net::Endpoint &server, const std::vector<uint8_t> &bytes) {
  net::Socket s = ConnectWithin(server, 1000);
  if (!s.valid() || !SendAllWithin(s.get(), bytes.data(), bytes.size(), 1000)) return false;
  uint8_t sink[64];
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    if (net::WaitReadable(s.get(), 100) <= 0) continue;
    const long n = net::Recv(s.get(), sink, sizeof sink);
    if (n == 0 || (n < 0 && !net::WouldBlock())) return true;
  }
  return false;
}

class FloodTest : public ::testing::Test {
 protected:
  static constexpr size_t kMaxRegs = 200;
  static constexpr size_t kMaxLinks = 48;
  static constexpr size_t kMaxPending = 64;
  const Api &api() const { return kPpcs; }
  void SetUp() override {
    ServerOptions o;
    o.listen = {net::Endpoint{0x7F000001, 0}};
    o.maxRegistrations = kMaxRegs;
    o.maxLinks = kMaxLinks;
    o.maxPending = kMaxPending;
    std::string error;
    ASSERT_TRUE(server_.start(o, &error)) << error;
    at_ = server_.listenEndpoints()[0];
    ASSERT_EQ(api().Initialize(server_.serverText().c_str()), 0);
  }
  void TearDown() override {
    api().DeInitialize();
    server_.stop();
  }
  // Logs in to uid (the device side in this process) and exchanges a few bytes.
  void login(const char *uid) {
    auto device = std::async(std::launch::async, [this, uid] { return api().Listen(uid, 5000, 0, nullptr); });
    // At its cap of waiting connections the server sheds the oldest, silent ones first;
    // when every waiting connection has bytes queued (the flood's malformed frames, on a
    // machine too busy to have read them yet) the client's lookup may be the oldest. The
    // client then sees no server (-7) and asks again, as a real client would.
    int32_t c = P2P_ERROR_FAIL_TO_RESOLVE_NAME;
    for (int attempt = 0; attempt < 5 && c == P2P_ERROR_FAIL_TO_RESOLVE_NAME; ++attempt) c = api().Connect(uid, 1, 0);
    const int32_t d = device.get();
    ASSERT_GE(c, 0);
    ASSERT_GE(d, 0);
    ASSERT_EQ(api().Write(c, 0, "ping", 4), 4);
    char buf[4];
    EXPECT_EQ(ReadAll(api(), d, 0, buf, 4), 0);
    api().ForceClose(c);
    api().ForceClose(d);
  }
  P2pServer server_;
  net::Endpoint at_{};
};

TEST_F(FloodTest, MalformedFramesCloseOnlyTheirConnection) {
  const char *uid = "REAL-000001-ABCDE";
  ASSERT_EQ(api().Listen(uid, 0, 0, nullptr), P2P_ERROR_TIME_OUT);
  for (const BadInput &c : BadInputs()) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(ServerHangsUp(at_, c.bytes));
    // A registered link that turns bad loses its own registration only.
    net::Socket raw = RawRegister(at_, 1, "BADL-000001-ABCDE");
    ASSERT_TRUE(raw.valid());
    ASSERT_TRUE(SendAllWithin(raw.get(), c.bytes.data(), c.bytes.size(), 1000));
    EXPECT_TRUE(WaitGone(server_, 1, "BADL-000001-ABCDE"));
  }
  net::Endpoint e;
  EXPECT_TRUE(server_.deviceEndpoint(1, uid, &e));
  ASSERT_NO_FATAL_FAILURE(login(uid));
}

// Thousands of bogus registrations, lookups, silent and malformed connections
// from several threads while a real device and client keep logging in.
TEST_F(FloodTest, ServerStaysBoundedAndServing) {
#ifdef _WIN32
  // Under Wine the flood does not reach the server fast enough to fill every table
  // (the caps it checks are each seen dropping only at that rate); Linux runs it.
  GTEST_SKIP() << "the flood needs a native socket layer";
#endif
  const char *uid = "REAL-000002-ABCDE";
  ASSERT_EQ(api().Listen(uid, 0, 0, nullptr), P2P_ERROR_TIME_OUT);
  std::atomic<bool> done{false};
  std::vector<std::thread> flood;
  // Stops and joins the flood on every way out of the test.
  struct Joiner {
    std::atomic<bool> &done;
    std::vector<std::thread> &threads;
    ~Joiner() {
      done.store(true);
      for (auto &t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{done, flood};
  auto bogusUid = [](const char *kind, int t, int i) {
    return std::string(kind) + "-" + std::to_string(t * 100000 + i) + "-FLOOD";
  };
  // One link piling up registrations. Its link and first registration are in place
  // before the other threads start: the held links below fill the link cap, and a pile
  // link that came after them would be refused and push nothing to the eviction.
  auto pileOne = [&](net::Socket &s, int i) {
    const std::vector<uint8_t> p =
        PayloadWriter().u8(static_cast<uint8_t>(1 + i % 2)).u8(0).u32(0x7F0A0001).u16(9).text(bogusUid("PILE", 0, i)).data();
    if (!SendMessage(s.get(), FrameType::kRegister, p, 2000)) return false;
    Message ack;
    return RecvMessage(s.get(), &ack, 3000) == RecvResult::kOk;
  };
  net::Socket pile = ConnectWithin(at_, 1000);
  ASSERT_TRUE(pile.valid());
  ASSERT_TRUE(pileOne(pile, 0)) << "the pile link was not taken";
  flood.emplace_back([&, s = std::move(pile)]() mutable {
    for (int i = 1; i < 3000 && !done.load(); ++i) {
      if (!pileOne(s, i)) break;
    }
  });
  // Links of one registration each, kept open, more than the server takes.
  flood.emplace_back([&] {
    std::vector<net::Socket> held;
    for (int i = 0; i < 150; ++i) held.push_back(RawRegister(at_, 1, bogusUid("HOLD", 1, i)));
    while (!done.load()) std::this_thread::sleep_for(10ms);
  });
  // Register and hang up, and lookups of unknown UIDs.
  for (int t = 2; t < 5; ++t) {
    flood.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        net::Socket s = ConnectWithin(at_, 1000);
        if (!s.valid()) continue;
        const bool lookup = i % 2 == 0;
        const std::string u = bogusUid(lookup ? "LOOK" : "SHOT", t, i);
        if (lookup) {
          SendMessage(s.get(), FrameType::kLookup, PayloadWriter().u8(1).text(u).data(), 1000);
          Message reply;
          RecvMessage(s.get(), &reply, 3000);
        } else {
          SendMessage(s.get(), FrameType::kRegister, PayloadWriter().u8(2).u8(1).u32(0).u16(0).text(u).data(), 1000);
        }
      }
    });
  }
  // Silent connections, more than the server lets wait, and malformed frames.
  flood.emplace_back([&] {
    std::vector<net::Socket> silent;
    const std::vector<BadInput> bad = BadInputs();
    for (int i = 0; i < 600; ++i) {
      net::Socket s = ConnectWithin(at_, 1000);
      if (!s.valid()) continue;
      if (i % 3 == 0) {
        silent.push_back(std::move(s));
      } else {
        const std::vector<uint8_t> &b = bad[static_cast<size_t>(i) % bad.size()].bytes;
        SendAllWithin(s.get(), b.data(), b.size(), 1000);
      }
    }
    while (!done.load()) std::this_thread::sleep_for(10ms);
  });

  int logins = 0;
  const auto until = Clock::now() + 60s;
  // The real client logs in throughout; the server's count never passes its cap.
  while (Clock::now() < until) {
    ASSERT_NO_FATAL_FAILURE(login(uid)) << "login " << logins;
    ++logins;
    // The counters are read in process: a status request over the network is one more
    // connection the flood may refuse, which is the server doing its job.
    const std::string status = server_.statusText();
    const long long regs = StatusNumber(status, "registrations");
    ASSERT_GE(regs, 0) << status;
    ASSERT_LE(regs, static_cast<long long>(kMaxRegs)) << status;
    ASSERT_LE(StatusNumber(status, "links"), static_cast<long long>(kMaxLinks)) << status;
    ASSERT_LE(StatusNumber(status, "waiting"), static_cast<long long>(kMaxPending)) << status;
    // The pile reached the cap and the one-shot connections are through: enough pressure seen.
    if (logins >= 5 && StatusNumber(status, "evicted") > 0 && StatusNumber(status, "links-refused") > 0 &&
        StatusNumber(status, "waiting-closed") > 0)
      break;
  }
  done.store(true);
  for (auto &t : flood) t.join();
  ASSERT_GE(logins, 5);

  const std::string status = server_.statusText();
  EXPECT_LE(StatusNumber(status, "registrations"), static_cast<long long>(kMaxRegs)) << status;
  EXPECT_GT(StatusNumber(status, "evicted"), 0) << status;
  EXPECT_GT(StatusNumber(status, "links-refused"), 0) << status;
  EXPECT_GT(StatusNumber(status, "waiting-closed"), 0) << status;
  EXPECT_LE(server_.queries().size(), kServerMaxQueryRecords);
  net::Endpoint e;
  EXPECT_TRUE(server_.deviceEndpoint(1, uid, &e)) << "the real device was displaced";
  ASSERT_NO_FATAL_FAILURE(login(uid));
}

}  // namespace
}  // namespace rdz::p2p::test
