// Library lifecycle, argument checks and the connect decisions (which server,
// which path, which error), on both networks.
#include <chrono>
#include <thread>

#include "core/server_text.h"
#include "p2p_test_support.h"

namespace rdz::p2p::test {
namespace {

using namespace std::chrono_literals;

// A loopback port nobody listens on (bound, then released).
uint16_t DeadPort() {
  // Binding to port 0 lets the system choose a free port, which LocalEndpoint then reads back. The
  // socket never listens and is closed when s leaves scope, so the number is only reserved until
  // the return.
  net::Socket s(net::TcpSocket());
  net::Bind(s.get(), net::Endpoint{0x7F000001, 0});
  net::Endpoint e;
  net::LocalEndpoint(s.get(), &e);
  return e.port;
}

// Starts each test with the library uninitialised, so the tests make their own Initialize calls.
// The parameter points at one of the two API tables, and every test runs once for each.
class LifecycleTest : public ::testing::TestWithParam<const Api *> {
 protected:
  // The result is ignored on purpose: a test may already have shut the library down, and then this
  // call only reports P2P_ERROR_NOT_INITIALIZED. Without it, a test that ends initialised would
  // break the next one.
  void TearDown() override { GetParam()->DeInitialize(); }
};
INSTANTIATE_TEST_SUITE_P(Both, LifecycleTest, ::testing::Values(&kPpcs, &kPppp), ApiName);

// Walks through uninitialised, initialised, uninitialised and initialised again, so the order of
// the calls is the test. The first line already needs every earlier test to have left the library
// shut down.
TEST_P(LifecycleTest, InitializeAndDeInitializeStates) {
  const Api &a = *GetParam();
  EXPECT_EQ(a.DeInitialize(), P2P_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(a.GetAPIVersion(), P2P_API_VERSION);
  uint8_t info[16];
  EXPECT_EQ(a.NetworkDetect(info, 0), P2P_ERROR_NOT_INITIALIZED);
  // The UID is well formed, so the missing Initialize is what these calls report, not a bad ID.
  EXPECT_EQ(a.Connect("ABCD-1-EF", 1, 0), P2P_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(a.Listen("ABCD-1-EF", 0, 0, nullptr), P2P_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(a.Check_Buffer(0, 0, nullptr, nullptr), P2P_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(a.Initialize("HPAAAAABHNGE"), 0);
  EXPECT_EQ(a.Initialize("HPAAAAABHNGE"), P2P_ERROR_ALREADY_INITIALIZED);
  // InitializeExt shares its state with Initialize: after either one succeeds, both are refused
  // until DeInitialize.
  EXPECT_EQ(a.InitializeExt("HPAAAAABHNGE", 64, 8, 512, 1024, "VNDR26"), P2P_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(a.DeInitialize(), 0);
  EXPECT_EQ(a.DeInitialize(), P2P_ERROR_NOT_INITIALIZED);
  // A restart with a different text and vendor must work after a shutdown. TearDown closes this
  // last one.
  EXPECT_EQ(a.InitializeExt(settings::kPpppInitText, 64, 8, 512, 1024, settings::kPpppVendorText), 0);
}

// Each row spoils one argument and keeps the others valid, so a rejection can be traced to that
// argument.
TEST_P(LifecycleTest, InvalidInitArgumentsAreRejected) {
  const Api &a = *GetParam();
  struct Case {
    const char *text;
    // Passed to InitializeExt in this order. The rows try a zero in the first place and a negative
    // number in the last.
    int32_t n[4];
    const char *vendor;
  };
  const Case cases[] = {
      {nullptr, {64, 8, 512, 1024}, "VNDR26"},
      {"", {64, 8, 512, 1024}, "VNDR26"},
      {"HPAAAAABHNG", {64, 8, 512, 1024}, "VNDR26"},     // 11 nibbles: no whole entry
      {"hpaaaaabhnge", {64, 8, 512, 1024}, "VNDR26"},    // lower case
      {"HPAAAAABHNGE-$", {64, 8, 512, 1024}, "VNDR26"},  // only "-$$" may trail
      {"HPAAAA ABHNGE", {64, 8, 512, 1024}, "VNDR26"},
      {"QRSTUVWXYZ-$$", {64, 8, 512, 1024}, "VNDR26"},   // filler only
      {"HPAAAAABHNGE", {0, 8, 512, 1024}, "VNDR26"},
      {"HPAAAAABHNGE", {64, 8, 512, -1}, "VNDR26"},
      {"HPAAAAABHNGE", {64, 8, 512, 1024}, "VNDR2"},
      {"HPAAAAABHNGE", {64, 8, 512, 1024}, "VNDR266"},
      {"HPAAAAABHNGE", {64, 8, 512, 1024}, nullptr},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(a.InitializeExt(c.text, c.n[0], c.n[1], c.n[2], c.n[3], c.vendor), P2P_ERROR_INVALID_PARAMETER)
        << (c.text ? c.text : "(null)") << " " << (c.vendor ? c.vendor : "(null)");
  }
  EXPECT_EQ(a.Initialize(nullptr), P2P_ERROR_INVALID_PARAMETER);
  // Succeeds only if none of the rejected calls left the library half initialised; otherwise the
  // answer would be P2P_ERROR_ALREADY_INITIALIZED. It also shows that the full "-$$" trailer is
  // accepted.
  EXPECT_EQ(a.Initialize("HPAAAAABHNGE-$$"), 0);
}

// Names one running server and one dead port, so the two counts differ (1 of 2) and cannot be
// mixed up unnoticed.
TEST_P(LifecycleTest, NetworkDetectCountsTheServersThatAnswer) {
  const Api &a = *GetParam();
  P2pServer server;
  std::string error;
  ServerOptions o;
  // Port 0 again: the real port is known only after start, which is why the text is built from
  // listenEndpoints.
  o.listen = {net::Endpoint{0x7F000001, 0}};
  ASSERT_TRUE(server.start(o, &error)) << error;
  const std::string text =
      EncodeServerText({server.listenEndpoints()[0], net::Endpoint{0x7F000001, DeadPort()}});
  ASSERT_EQ(a.Initialize(text.c_str()), 0);
  uint8_t info[16];
  // Filled with a pattern so that bytes NetworkDetect leaves untouched cannot pass for the
  // expected 1 and 2.
  std::memset(info, 0xEE, sizeof info);
  ASSERT_EQ(a.NetworkDetect(info, 0), 0);
  // The first four bytes hold the servers that answered, the next four the servers named. They are
  // copied out because a byte array need not be aligned for a uint32_t.
  uint32_t answered = 0, total = 0;
  std::memcpy(&answered, info, 4);
  std::memcpy(&total, info + 4, 4);
  EXPECT_EQ(answered, 1u);
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(a.NetworkDetect(nullptr, 0), P2P_ERROR_INVALID_PARAMETER);
}

// Unlike LifecycleTest, these tests call Connect and Listen straight away and rely on the fixture
// for an initialised library, a running server_ and its text_.
class ConnectTest : public P2pFixture {};
INSTANTIATE_TEST_SUITE_P(Both, ConnectTest, ::testing::Values(&kPpcs, &kPppp), ApiName);

// Three entry points must agree on what a bad UID is, and a null pointer is a parameter error
// rather than a bad ID. The well-formed UIDs at the end are not registered, so
// P2P_ERROR_DEVICE_NOT_ONLINE shows they passed the form check and reached a server.
TEST_P(ConnectTest, MalformedUidsAreRejected) {
  const char *bad[] = {"",
                       "ABCD",
                       "ABCD-123456",
                       "-123456-ABCDE",
                       "ABCD--ABCDE",
                       "ABCD-123456-",
                       "ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789012345678901234567890-ABCDE"};  // 64 characters
  for (const char *uid : bad) {
    EXPECT_EQ(api().Connect(uid, 1, 0), P2P_ERROR_INVALID_ID) << uid;
    EXPECT_EQ(api().ConnectByServer(uid, 1, 0, text_.c_str()), P2P_ERROR_INVALID_ID) << uid;
    EXPECT_EQ(api().Listen(uid, 0, 0, nullptr), P2P_ERROR_INVALID_ID) << uid;
  }
  EXPECT_EQ(api().Connect(nullptr, 1, 0), P2P_ERROR_INVALID_PARAMETER);
  // Well formed: 63 characters, and more hyphens in the check code.
  for (const char *uid : {"ABCDEFGHIJKLMNOPQRSTUVWXYZ-012345678901234567890123456789-ABCDE", "A-1-B-C-"})
    EXPECT_EQ(api().Connect(uid, 1, 0), P2P_ERROR_DEVICE_NOT_ONLINE) << uid;
}

// Keeps two failures apart: a server that answers but does not know the UID gives
// P2P_ERROR_DEVICE_NOT_ONLINE, while no answer from any server gives
// P2P_ERROR_FAIL_TO_RESOLVE_NAME.
TEST_P(ConnectTest, UnknownUidNoServerAndInvalidTexts) {
  EXPECT_EQ(api().Connect("NONE-000001-ABCDE", 1, 0), P2P_ERROR_DEVICE_NOT_ONLINE);
  const std::string dead = EncodeServerText({net::Endpoint{0x7F000001, DeadPort()}});
  EXPECT_EQ(api().ConnectByServer("NONE-000001-ABCDE", 1, 0, dead.c_str()), P2P_ERROR_FAIL_TO_RESOLVE_NAME);
  for (const char *text : {"", "HPAAAAABHNG", "HPAAAAABHNGe", "HPAAAAABHNGE$$", "QQQQ"}) {
    EXPECT_EQ(api().ConnectByServer("NONE-000001-ABCDE", 1, 0, text), P2P_ERROR_INVALID_PARAMETER) << text;
    EXPECT_EQ(api().Listen("NONE-000001-ABCDE", 0, 0, text), P2P_ERROR_INVALID_PARAMETER) << text;
  }
  // Null is an error only here: Listen takes a null text, as the other tests in this class do when
  // they register.
  EXPECT_EQ(api().ConnectByServer("NONE-000001-ABCDE", 1, 0, nullptr), P2P_ERROR_INVALID_PARAMETER);
  // A device whose servers are all down cannot register.
  EXPECT_EQ(api().Listen("NONE-000002-ABCDE", 0, 0, dead.c_str()), P2P_ERROR_FAIL_TO_RESOLVE_NAME);
}

TEST_P(ConnectTest, RefusedConnectsGiveInvalidId) {
  const char *uid = "RFSD-000001-ABCDE";
  // P2P_ERROR_TIME_OUT is the good outcome: no client came while Listen ran, but the device stays
  // registered. The next Connect depends on that, since an unregistered UID would give
  // P2P_ERROR_DEVICE_NOT_ONLINE.
  ASSERT_EQ(api().Listen(uid, 0, P2P_LISTEN_REFUSE_CONNECT, nullptr), P2P_ERROR_TIME_OUT);
  // The same code as for a malformed UID, but this one is well formed, so here it means the
  // connect was refused.
  EXPECT_EQ(api().Connect(uid, 1, 0), P2P_ERROR_INVALID_ID);
  // A relay-only device that refuses is refused through the relay too.
  ASSERT_EQ(api().Listen(uid, 0, P2P_LISTEN_REFUSE_CONNECT | P2P_LISTEN_RELAY_ONLY, nullptr), P2P_ERROR_TIME_OUT);
  EXPECT_EQ(api().Connect(uid, 1, 0), P2P_ERROR_INVALID_ID);
  // The server's refusal fault answers for a device that would accept.
  const char *open = "RFSD-000002-ABCDE";
  ASSERT_EQ(api().Listen(open, 0, 0, nullptr), P2P_ERROR_TIME_OUT);
  // The fault is keyed by network and UID, so both must match the Listen above.
  server_.setFault(ServerFault::kRefuse, static_cast<uint8_t>(api().network), open);
  EXPECT_EQ(api().Connect(open, 1, 0), P2P_ERROR_INVALID_ID);
  server_.setFault(ServerFault::kClear, static_cast<uint8_t>(api().network), open);
  // A handle of 0 or more once the fault is cleared shows that the refusal came from the server
  // and not from the device.
  EXPECT_GE(api().Connect(open, 1, 0), 0);
}

TEST_P(ConnectTest, NetworksAreSeparate) {
  // Picks whichever API is not under test by comparing addresses. Both must be initialised for
  // this test to work.
  const Api &other = &api() == &kPpcs ? kPppp : kPpcs;
  const char *uid = "NETW-000001-ABCDE";
  ASSERT_EQ(other.Listen(uid, 0, 0, nullptr), P2P_ERROR_TIME_OUT);
  EXPECT_EQ(api().Connect(uid, 1, 0), P2P_ERROR_DEVICE_NOT_ONLINE);
  // Proves that the registration was there all along, so the miss above comes from the separation
  // and not from a failed Listen.
  EXPECT_GE(other.Connect(uid, 1, 0), 0);
}

TEST_P(ConnectTest, ArgumentsAreChecked) {
  // A live session, so that rows using p.client can fail only through their other arguments.
  const SessionPair p = open("ARGS-000001-ABCDE");
  char buf[8] = {};
  int32_t len = 8;
  uint32_t n = 0;
  uint8_t info[P2P_SESSION_INFO_SIZE];
  // Holds results, not inputs: the API calls run while the table is being built, and the loop
  // below only compares.
  struct Case {
    const char *what;
    int32_t rc;
    int32_t want;
  };
  const int32_t kBad = P2P_ERROR_INVALID_PARAMETER;
  const int32_t kUnknown = P2P_ERROR_INVALID_SESSION_HANDLE;
  // Braced initialisers run from top to bottom, which the Read rows need: each sets len just
  // before its call, because an earlier Read may have changed it. Writing zero bytes is not an
  // error and returns 0.
  const Case cases[] = {
      {"check null", api().Check(p.client, nullptr), kBad},
      {"check unknown", api().Check(999999, info), kUnknown},
      {"check negative", api().Check(-1, info), kUnknown},
      {"buffer channel 8", api().Check_Buffer(p.client, 8, &n, &n), kBad},
      {"buffer unknown", api().Check_Buffer(12345, 0, &n, &n), kUnknown},
      {"write channel 8", api().Write(p.client, 8, buf, 1), kBad},
      {"write null", api().Write(p.client, 0, nullptr, 1), kBad},
      {"write negative", api().Write(p.client, 0, buf, -1), kBad},
      {"write zero", api().Write(p.client, 0, buf, 0), 0},
      {"write unknown", api().Write(4242, 0, buf, 1), kUnknown},
      {"read null length", api().Read(p.client, 0, buf, nullptr, 0), kBad},
      {"read channel 255", (len = 8, api().Read(p.client, 255, buf, &len, 0)), kBad},
      {"read null buffer", (len = 8, api().Read(p.client, 0, nullptr, &len, 0)), kBad},
      {"read negative", (len = -4, api().Read(p.client, 0, buf, &len, 0)), kBad},
      {"read unknown", (len = 8, api().Read(777, 0, buf, &len, 0)), kUnknown},
      {"close unknown", api().ForceClose(31337), kUnknown},
      {"fault unknown kind", api().Fault(p.client, 99, 0, 0), kBad},
      {"fault channel 9", api().Fault(p.client, P2P_FAULT_DELAY, 9, 1), kBad},
      {"listen null", api().Listen(nullptr, 0, 0, nullptr), kBad},
      {"break null", api().Listen_Break(nullptr), kBad},
      {"device address", api().SetDeviceAddress("127.1.0.x"), kBad},
  };
  for (const Case &c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
  // A failed Read never leaves the caller's length in place.
  len = 8;
  EXPECT_EQ(api().Read(777, 0, buf, &len, 0), kUnknown);
  EXPECT_EQ(len, 0);
  len = 8;
  EXPECT_EQ(api().Read(p.client, 9, buf, &len, 0), kBad);
  EXPECT_EQ(len, 0);
  // The session is unharmed.
  EXPECT_EQ(api().Write(p.client, 0, "ok", 2), 2);
  // The two bytes must arrive at the device end, so neither the failed calls nor the rejected
  // faults disturbed channel 0.
  EXPECT_EQ(ReadAll(api(), p.device, 0, buf, 2), 0);
}

// One server on three ports: a device registered through one port is found
// through every other, and the server records the port each client asked on.
TEST(ServerTest, PortsShareOneRegistryAndQueriesRecordThePort) {
  P2pServer server;
  ServerOptions o;
  o.listen = {net::Endpoint{0x7F000001, 0}, net::Endpoint{0x7F000001, 0}, net::Endpoint{0x7F000001, 0}};
  std::string error;
  ASSERT_TRUE(server.start(o, &error)) << error;
  const auto eps = server.listenEndpoints();
  ASSERT_EQ(eps.size(), 3u);
  const std::string viaFirst = EncodeServerText({eps[0]});
  const std::string viaThird = EncodeServerText({eps[2]});
  // The init text names a dead server first and then the second port: Connect asks them in order.
  const std::string init = EncodeServerText({net::Endpoint{0x7F000001, DeadPort()}, eps[1]});
  // No fixture here, so the test initialises the library itself and must shut it down at the end.
  ASSERT_EQ(kPppp.Initialize(init.c_str()), 0);
  ASSERT_EQ(kPppp.Listen("PORT-000001-ABCDE", 0, 0, viaFirst.c_str()), P2P_ERROR_TIME_OUT);
  // Has to get past the dead first server and then find, through the second port, a device
  // registered through the first.
  EXPECT_GE(kPppp.Connect("PORT-000001-ABCDE", 1, 0), 0);
  EXPECT_GE(kPppp.ConnectByServer("PORT-000001-ABCDE", 1, 0, viaThird.c_str()), 0);
  EXPECT_EQ(kPppp.ConnectByServer("PORT-000002-ABCDE", 1, 0, viaFirst.c_str()), P2P_ERROR_DEVICE_NOT_ONLINE);
  const auto queries = server.queries();
  // One query for each connect that reached the server. Listen adds none, and the attempt on the
  // dead port leaves no trace because it never got here.
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[0].port, eps[1].port);
  EXPECT_EQ(queries[0].result, LookupStatus::kFound);
  EXPECT_EQ(queries[1].port, eps[2].port);
  EXPECT_EQ(queries[2].port, eps[0].port);
  EXPECT_EQ(queries[2].result, LookupStatus::kNotFound);
  EXPECT_EQ(queries[2].uid, "PORT-000002-ABCDE");
  // The same record over the control connection.
  std::string status;
  // The checks look for substrings, so other lines in the status text do not matter.
  ASSERT_TRUE(RequestStatus(eps[0], &status));
  EXPECT_NE(status.find("query PPPP PORT-000001-ABCDE port=" + std::to_string(eps[2].port)), std::string::npos)
      << status;
  EXPECT_NE(status.find("registered PPPP PORT-000001-ABCDE"), std::string::npos) << status;
  // Sets the refusal over the network instead of through setFault. The Connect that follows
  // succeeded earlier with the same UID, so only the fault can explain its failure.
  ASSERT_TRUE(RequestFault(eps[1], ServerFault::kRefuse, static_cast<uint8_t>(Network::kPppp), "PORT-000001-ABCDE"));
  EXPECT_EQ(kPppp.Connect("PORT-000001-ABCDE", 1, 0), P2P_ERROR_INVALID_ID);
  EXPECT_EQ(kPppp.DeInitialize(), 0);
  server.stop();
}

TEST(ServerTest, BuiltinEndpointsAreTheFifteenLoopbackPorts) {
  const auto eps = BuiltinServerEndpoints();
  ASSERT_EQ(eps.size(), 15u);
  for (size_t i = 0; i < eps.size(); ++i) {
    EXPECT_EQ(eps[i].addr, 0x7F000001u);
    // The first fourteen ports run without a gap and the last one stands apart: index 13 gives
    // 32113, index 14 gives 32120.
    EXPECT_EQ(eps[i].port, i < 14 ? 32100 + i : 32120);
  }
}

}  // namespace
}  // namespace rdz::p2p::test
