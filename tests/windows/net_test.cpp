// The behaviour of the socket layer that callers rely on, the same over BSD
// sockets and Winsock, on loopback: non-blocking connect and its failure, the
// mode of accepted sockets, would-block reports, waits, polls and parsing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/net.h"

namespace rdz::net {
namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

// A listener on an ephemeral loopback port.
class Loopback : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so parallel runs don't collide; LocalEndpoint reads
  // the choice back for the tests to connect to. A fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_TRUE(Startup());
    listener_.reset(TcpSocket());
    ASSERT_TRUE(listener_.valid());
    ASSERT_EQ(Bind(listener_.get(), Endpoint{kLoopback, 0}), 0);
    ASSERT_EQ(Listen(listener_.get(), 8), 0);
    Endpoint at;
    ASSERT_TRUE(LocalEndpoint(listener_.get(), &at));
    ASSERT_NE(at.port, 0);
    at_ = at;
  }

  // A connected pair: client side and accepted side, both blocking.
  void Pair(Socket *client, Socket *server) {
    client->reset(TcpSocket());
    ASSERT_TRUE(client->valid());
    // One thread can connect and then accept: the system completes the handshake into the
    // listener's backlog before Accept is called.
    ASSERT_EQ(Connect(client->get(), at_), 0);
    server->reset(Accept(listener_.get(), nullptr));
    ASSERT_TRUE(server->valid());
  }

  Socket listener_;
  Endpoint at_;
};

TEST_F(Loopback, NonBlockingConnectCompletesAndBothEndsAgree) {
  Socket client(TcpSocket());
  ASSERT_EQ(SetNonBlocking(client.get(), true), 0);
  const int r = Connect(client.get(), at_);
  // 0 means connected at once, 1 means still in progress. Loopback may give either, so both are
  // accepted.
  ASSERT_TRUE(r == 0 || r == 1) << r;
  // Writability only says that the attempt has ended; PendingError then tells success (0) from
  // failure.
  ASSERT_EQ(WaitWritable(client.get(), 5000), 1);
  EXPECT_EQ(PendingError(client.get()), 0);
  Endpoint peerSeen;
  Socket server(Accept(listener_.get(), &peerSeen));
  ASSERT_TRUE(server.valid());
  Endpoint clientLocal;
  Endpoint serverPeer;
  Endpoint clientPeer;
  ASSERT_TRUE(LocalEndpoint(client.get(), &clientLocal));
  ASSERT_TRUE(PeerEndpoint(server.get(), &serverPeer));
  ASSERT_TRUE(PeerEndpoint(client.get(), &clientPeer));
  // The address that Accept reports, the one the server asks for later and the client's own local
  // end must name the same connection.
  EXPECT_EQ(peerSeen.addr, clientLocal.addr);
  EXPECT_EQ(peerSeen.port, clientLocal.port);
  EXPECT_EQ(serverPeer.port, clientLocal.port);
  EXPECT_EQ(clientPeer.addr, kLoopback);
  EXPECT_EQ(clientPeer.port, at_.port);
}

TEST_F(Loopback, NonBlockingConnectToAClosedPortEndsInAnError) {
  // A port that was just bound and released: nobody listens there.
  Endpoint closed;
  {
    // The probe closes at the end of this scope, leaving its port number in closed with no
    // listener behind it.
    Socket probe(TcpSocket());
    ASSERT_EQ(Bind(probe.get(), Endpoint{kLoopback, 0}), 0);
    ASSERT_TRUE(LocalEndpoint(probe.get(), &closed));
  }
  Socket client(TcpSocket());
  ASSERT_EQ(SetNonBlocking(client.get(), true), 0);
  const int r = Connect(client.get(), closed);
  // The refusal may come from Connect itself, in which case there is nothing left to wait for.
  ASSERT_NE(r, 0);
  if (r == 1) {
    // The wait must end with the failure rather than run into its time limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitWritable(client.get(), 20000), 1);
    // Ten seconds is half the wait's limit, so a wait that merely ran out can't pass as one ended
    // by the failure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(PendingError(client.get()), 0);
  }
}

TEST_F(Loopback, AcceptedSocketBlocksEvenFromANonBlockingListener) {
  ASSERT_EQ(SetNonBlocking(listener_.get(), true), 0);
  // Nobody has connected yet, so Accept must return an invalid socket at once. WouldBlock takes no
  // socket, hence it is asked directly after the call it concerns.
  EXPECT_FALSE(Socket(Accept(listener_.get(), nullptr)).valid());
  EXPECT_TRUE(WouldBlock());

  Socket client(TcpSocket());
  ASSERT_EQ(Connect(client.get(), at_), 0);
  // The listener is still non-blocking, so an Accept made before the connection is queued would
  // fail; the wait rules that out.
  ASSERT_EQ(WaitReadable(listener_.get(), 5000), 1);
  Socket server(Accept(listener_.get(), nullptr));
  ASSERT_TRUE(server.valid());
  // The delay makes Recv start on an empty socket. On Winsock an accepted socket takes over the
  // listener's non-blocking mode, and the socket layer has to undo that.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Send(client.get(), "late", 4);
  });
  char buf[8] = {};
  // A non-blocking socket would come back at once with nothing.
  const long n = Recv(server.get(), buf, sizeof buf);
  // Joined before the assertion: leaving the test with a joinable thread would terminate the
  // program.
  late.join();
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::memcmp(buf, "late", 4), 0);
}

TEST_F(Loopback, EmptyNonBlockingReceiveWouldBlockAndPeerCloseReadsZero) {
  Socket client;
  Socket server;
  Pair(&client, &server);
  ASSERT_EQ(SetNonBlocking(server.get(), true), 0);
  char buf[16];
  // No data yet is -1 with WouldBlock, while 0 is kept for a peer that has closed, as the end of
  // this test shows.
  EXPECT_EQ(Recv(server.get(), buf, sizeof buf), -1);
  EXPECT_TRUE(WouldBlock());
  EXPECT_EQ(WaitReadable(server.get(), 50), 0);

  client.reset();
  // A close by the peer also counts as readable, so a waiting reader wakes up and learns of it
  // from the 0.
  ASSERT_EQ(WaitReadable(server.get(), 5000), 1);
  EXPECT_EQ(Recv(server.get(), buf, sizeof buf), 0);
}

TEST_F(Loopback, LargeTransferArrivesWholeAndInOrder) {
  Socket client;
  Socket server;
  Pair(&client, &server);
  EXPECT_EQ(SetNoDelay(client.get(), true), 0);
  // With buffers far smaller than the 3 MiB payload, the sender has to wait for the reader, which
  // is why the writer gets its own thread.
  EXPECT_EQ(SetBufferSizes(client.get(), 64 * 1024, 64 * 1024), 0);
  std::vector<unsigned char> data(3 * 1024 * 1024 + 17);
  // i * 131 alone repeats every 256 bytes; adding i >> 12 shifts the pattern every 4096. Byte 0 is
  // 0 and byte 4096 is 1, so swapped or repeated blocks show up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < data.size()) {
      // Send may take only part of the data, so the loop goes on from the count it returned.
      const long n = Send(client.get(), data.data() + sent, data.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Ends the reader's loop with a 0. It also runs after a failed send, so the test then fails on
    // the size instead of hanging.
    ShutdownBoth(client.get());
  });
  std::vector<unsigned char> got;
  got.reserve(data.size());
  unsigned char buf[65536];
  for (;;) {
    const long n = Recv(server.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  writer.join();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(Loopback, GatheredSendArrivesAsOneStreamInPieceOrder) {
  Socket client;
  Socket server;
  Pair(&client, &server);
  const char head[] = "HEAD";
  const char body[] = "body-bytes";
  // The empty piece in the middle must be accepted and add nothing: 4 + 0 + 10 + 1 = 15 bytes.
  const ConstBuffer parts[] = {{head, 4}, {nullptr, 0}, {body, 10}, {"!", 1}};
  ASSERT_EQ(SendParts(client.get(), parts, 4), 15);
  char got[15];
  size_t have = 0;
  // TCP keeps no send boundaries, so the 15 bytes may take several receives.
  while (have < sizeof got) {
    const long n = Recv(server.get(), got + have, sizeof got - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::memcmp(got, "HEADbody-bytes!", 15), 0);
}

TEST_F(Loopback, ScatteredReceiveFillsPiecesInOrderAndStopsAtWhatCame) {
  Socket client;
  Socket server;
  Pair(&client, &server);
  ASSERT_EQ(Send(client.get(), "0123456789", 10), 10);
  ASSERT_EQ(WaitReadable(server.get(), 5000), 1);
  // Pieces larger than what came: the first fills, the second gets the rest, the third nothing.
  char a[4] = {};
  char b[16] = {};
  // Filled with a marker so that a write past the ten received bytes would be seen.
  char c[4] = {'x', 'x', 'x', 'x'};
  const MutableBuffer parts[] = {{a, sizeof a}, {nullptr, 0}, {b, sizeof b}, {c, sizeof c}};
  // One send of ten bytes on loopback is waiting whole once readable.
  const long have = RecvParts(server.get(), parts, 4);
  // Ten bytes over pieces of 4, 0, 16 and 4: a takes "0123", b takes "456789" and c stays as it
  // was.
  EXPECT_EQ(have, 10);
  EXPECT_EQ(std::memcmp(a, "0123", 4), 0);
  EXPECT_EQ(std::memcmp(b, "456789", 6), 0);
  EXPECT_EQ(std::memcmp(c, "xxxx", 4), 0);
  ShutdownWrite(client.get());
  EXPECT_EQ(RecvParts(server.get(), parts, 4), 0);
}

TEST_F(Loopback, ShutdownWriteEndsOneDirectionOnly) {
  Socket client;
  Socket server;
  Pair(&client, &server);
  ASSERT_EQ(Send(client.get(), "last", 4), 4);
  ShutdownWrite(client.get());
  char buf[8];
  ASSERT_EQ(Recv(server.get(), buf, sizeof buf), 4);
  // The end of the stream is reported only after the data sent before the shutdown has been read.
  EXPECT_EQ(Recv(server.get(), buf, sizeof buf), 0);
  // The other direction still carries data.
  ASSERT_EQ(Send(server.get(), "back", 4), 4);
  ASSERT_EQ(Recv(client.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::memcmp(buf, "back", 4), 0);
}

TEST_F(Loopback, PollReportsOnlyTheReadySocketAndSkipsInvalidEntries) {
  Socket clientA;
  Socket serverA;
  Socket clientB;
  Socket serverB;
  Pair(&clientA, &serverA);
  Pair(&clientB, &serverB);
  // Only the second pair has data, so exactly one of the three entries may be counted as ready.
  ASSERT_EQ(Send(clientB.get(), "x", 1), 1);
  PollEntry entries[3];
  entries[0] = {serverA.get(), kPollIn, 0};
  entries[1] = {kInvalidSocket, kPollIn, 0};
  entries[2] = {serverB.get(), kPollIn, 0};
  ASSERT_EQ(Poll(entries, 3, 5000), 1);
  EXPECT_EQ(entries[0].revents, 0);
  EXPECT_EQ(entries[1].revents, 0);
  // Tests the bit rather than the whole value, since other flags may be set beside it.
  EXPECT_TRUE(entries[2].revents & kPollIn);

  // Writability of an idle connection is immediate.
  PollEntry out{serverA.get(), kPollOut, 0};
  ASSERT_EQ(Poll(&out, 1, 5000), 1);
  EXPECT_TRUE(out.revents & kPollOut);
}

// Winsock's own select fails at once when given no sockets, so the layer has to sleep out the
// limit for callers that use Poll as a timer.
TEST(Poll, OverNoSocketWaitsOutTheTimeLimit) {
  PollEntry none{kInvalidSocket, kPollIn, 0};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Poll(&none, 1, 100), 0);
  // Ten milliseconds of slack allow for coarse system timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

TEST(Sockets, AListeningPortCanBeTakenAgainRightAfterItsConnectionsClosed) {
  ASSERT_TRUE(Startup());
  Endpoint at{kLoopback, 0};
  {
    Socket listener(TcpSocket());
    ASSERT_EQ(SetReuseAddr(listener.get()), 0);
    ASSERT_EQ(Bind(listener.get(), at), 0);
    ASSERT_EQ(Listen(listener.get(), 4), 0);
    // Replaces port 0 with the one chosen, so the second Bind below asks for the very same port.
    ASSERT_TRUE(LocalEndpoint(listener.get(), &at));
    Socket client(TcpSocket());
    ASSERT_EQ(Connect(client.get(), at), 0);
    Socket server(Accept(listener.get(), nullptr));
    ASSERT_TRUE(server.valid());
    // The listening side closes first, so its end of the connection lingers.
    server.reset();
    char c;
    // Reading 0 proves that the server's close arrived while the client was still open, which
    // makes the server the side that closed first.
    EXPECT_EQ(Recv(client.get(), &c, 1), 0);
  }
  Socket again(TcpSocket());
  ASSERT_EQ(SetReuseAddr(again.get()), 0);
  EXPECT_EQ(Bind(again.get(), at), 0);
  EXPECT_EQ(Listen(again.get(), 4), 0);
}

TEST(Ipv4Text, ParsesDottedQuadsOnly) {
  struct Case {
    const char *text;
    bool ok;
    uint32_t addr;
  };
  const Case cases[] = {
      {"127.0.0.1", true, 0x7F000001u},   {"0.0.0.0", true, 0},           {"255.255.255.255", true, 0xFFFFFFFFu},
      {"10.20.30.40", true, 0x0A141E28u}, {"", false, 0},                 {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},            {"256.0.0.1", false, 0},        {"a.b.c.d", false, 0},
      {" 1.2.3.4", false, 0},             {"1.2.3.4 ", false, 0},         {"::1", false, 0},
      {"1..2.3", false, 0},               {"-1.2.3.4", false, 0},
  };
  for (const Case &c : cases) {
    // A start value that no case expects, so a parse that returns true without writing is caught,
    // even for 0.0.0.0.
    uint32_t addr = 0xDEADBEEFu;
    EXPECT_EQ(ParseIpv4(c.text, &addr), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(addr, c.addr) << c.text;
      EXPECT_EQ(FormatIpv4(addr), c.text);
    }
  }
  uint32_t addr = 0;
  EXPECT_FALSE(ParseIpv4(nullptr, &addr));
}

TEST(Ipv4Text, ResolvesTheLoopbackNames) {
  uint32_t addr = 0;
  ASSERT_TRUE(ResolveHost("127.0.0.1", &addr));
  EXPECT_EQ(addr, kLoopback);
  addr = 0;
  ASSERT_TRUE(ResolveHost("localhost", &addr));
  EXPECT_EQ(addr >> 24, 127u);
  EXPECT_FALSE(ResolveHost(nullptr, &addr));
}

}  // namespace
}  // namespace rdz::net
