// Login handshakes and command round trips against the camera simulator on
// loopback, through the real P2P libraries and an in-process P2P server, beside a
// raw loopback TCP baseline measured in the same run.
//
//   build/bench/transport/bench_transport_login [--iterations N] [--round-trips N]
//
// Prints, per handshake, the median and the 10th/90th percentiles of DAZA_Login +
// DAZA_Authenticate (as a session's connect-and-login calls them), and of one
// DAZA_SendData + DAZA_RecvResponse command round trip on each network, with the
// ratio to a raw TCP connect + exchange and a raw TCP round trip of the same sizes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "bench_report.h"
#include "camera_sim.h"
#include "login_loop.h"
#include "p2p_test_server.h"
#include "rdz/settings.h"
#include "proto/device_wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using rdz::sim::Network;

// Values are in the unit of the samples, which is microseconds for the vectors built here.
struct Stats {
  double median, p10, p90;
};

// Takes the samples by value because it sorts them. An empty set gives zeros, which Print then
// shows as a row of zeros.
Stats Summarise(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  // The index is truncated, with no interpolation: for 30 samples the median is v[14] (0.5 * 29 =
  // 14.5), p10 is v[2] and p90 is v[26].
  auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  return {at(0.5), at(0.1), at(0.9)};
}

double Us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// ---- raw TCP baseline -------------------------------------------------------

int Listener(uint16_t *port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Loops because TCP may move fewer bytes than asked in one call. Returns false on an error or when
// the peer has closed (recv gives 0); MSG_NOSIGNAL turns a write to a closed peer into an error
// instead of a SIGPIPE.
bool Exact(int fd, void *buf, size_t n, bool write) {
  auto *p = static_cast<uint8_t *>(buf);
  while (n > 0) {
    const ssize_t r = write ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Turns Nagle's algorithm off. Both ends of the baseline use it, so that small messages are not
// held back and the baseline inflated.
void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Returns a connected socket that the caller must close, or -1.
int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  NoDelay(fd);
  return fd;
}

// An echo-style peer: answers every `request` bytes with `reply` bytes.
struct RawPeer {
  int listener = -1;
  uint16_t port = 0;
  std::thread thread;
  size_t request, reply;

  // The thread captures this, so the object must stay in place until the destructor has joined it.
  // The listener is made first because the thread uses it at once; if that failed, accept fails,
  // the thread ends and port stays 0.
  RawPeer(size_t req, size_t rep) : request(req), reply(rep) {
    listener = Listener(&port);
    thread = std::thread([this] {
      for (;;) {
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        NoDelay(c);
        std::vector<uint8_t> in(request), out(reply, 0x42);
        // The exchange happens in the condition. The loop ends when the client closes, and the
        // peer then accepts the next connection; clients are served one at a time.
        while (Exact(c, in.data(), in.size(), false) && Exact(c, out.data(), out.size(), true)) {
        }
        ::close(c);
      }
    });
  }
  // Shutting the listener down wakes the blocked accept, which ends the thread. Clients must have
  // closed their sockets before this, or the thread would still be waiting in recv and the join
  // would hang.
  ~RawPeer() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
  }
};

// Connect and one exchange of the plain login's sizes.
std::vector<double> RawConnectExchange(int iterations, size_t request, size_t reply) {
  RawPeer peer(request, reply);
  std::vector<double> out;
  std::vector<uint8_t> req(request, 1), rep(reply);
  for (int i = 0; i < iterations; ++i) {
    // The clock starts before Dial, so the sample includes the TCP connect; closing the socket
    // falls outside it.
    const auto t0 = Clock::now();
    int fd = Dial(peer.port);
    if (fd < 0 || !Exact(fd, req.data(), req.size(), true) || !Exact(fd, rep.data(), rep.size(), false)) {
      if (fd >= 0) ::close(fd);
      // A failed exchange leaves no sample, so the result may hold fewer than the requested
      // number.
      continue;
    }
    out.push_back(Us(Clock::now() - t0));
    ::close(fd);
  }
  return out;
}

// Uses one connection for all exchanges and opens it before the clock starts, so the samples hold
// no connect cost.
std::vector<double> RawRoundTrips(int iterations, size_t request, size_t reply) {
  RawPeer peer(request, reply);
  std::vector<double> out;
  int fd = Dial(peer.port);
  if (fd < 0) return out;
  std::vector<uint8_t> req(request, 1), rep(reply);
  for (int i = 0; i < iterations; ++i) {
    const auto t0 = Clock::now();
    if (!Exact(fd, req.data(), req.size(), true) || !Exact(fd, rep.data(), rep.size(), false)) break;
    out.push_back(Us(Clock::now() - t0));
  }
  ::close(fd);
  return out;
}

// ---- handshakes -------------------------------------------------------------

struct Handshake {
  const char *name;
  Network network;
  const char *uid;
  uint32_t logins;
  // Passed to OpenSession. The "old generation" and "new -> old switch" rows configure the device
  // with the same logins and differ here, 0 against 1.
  int32_t newGeneration;
};

// Each row sets up one simulated device and the login made to it. Rows 0 and 3 are also picked by
// index for the command round trips in main, so reordering the table changes what those measure.
const Handshake kHandshakes[] = {
    {"ppcs plain", Network::kPpcs, "AAAA-800001-BCDEF", rdz::sim::kLoginPlain, 1},
    {"ppcs encrypted", Network::kPpcs, "TTTT-800002-BCDEF", rdz::sim::kLoginOldGen, 1},
    {"ppcs dual (plain fallback)", Network::kPpcs, "TTTT-800003-AAAAB", rdz::sim::kLoginPlain, 1},
    {"pppp plain", Network::kPppp, "XXXX-800004-ABCDE", rdz::sim::kLoginPlain, 1},
    {"pppp old generation", Network::kPppp, "SSSS-800005-BCDEF", rdz::sim::kLoginOldGen, 0},
    {"pppp new generation", Network::kPppp, "SSSS-800006-BCDEF", rdz::sim::kLoginNewGen, 1},
    {"pppp new -> old switch", Network::kPppp, "SSSS-800007-BCDEF", rdz::sim::kLoginOldGen, 1},
    {"pppp dual (encrypted)", Network::kPppp, "NNNN-800008-AAAAB", rdz::sim::kLoginOldGen, 1},
};

rdz::bench::Report g_report("transport");

// A row is taken as the baseline itself when both references name the same object: it is printed
// but not added to the report. The comparison is by address, so a copy with equal values would be
// reported.
void Print(const char *name, const Stats &s, const Stats &base) {
  if (&s != &base) g_report.Add(std::string("transport: ") + name, s.median, "us", base.median);
  std::printf("  %-30s median %9.1f us  p10 %9.1f  p90 %9.1f   x%.1f of raw TCP\n", name, s.median, s.p10, s.p90,
              base.median > 0 ? s.median / base.median : 0.0);
}

}  // namespace

int main(int argc, char **argv) {
  int iterations = 30;
  int roundTrips = 2000;
  // Reads arguments in pairs: a last option without a value is ignored, and text that is not a
  // number becomes 0 and is raised to 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--iterations") == 0) iterations = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--round-trips") == 0) roundTrips = std::max(1, std::atoi(argv[i + 1]));
  }
  // Declared ahead of everything that uses the ports, so it is held until main returns, after the
  // server has been stopped.
  rdz::testenv::BuiltinPortsLock lock;
  if (!lock.held()) {
    std::fprintf(stderr, "cannot take the built-in ports' lock\n");
    return 1;
  }
  if (rdz::testenv::StartP2pTestServer(rdz::testenv::kRelayAddr) != 0) {
    std::fprintf(stderr, "cannot start the P2P server on the built-in ports\n");
    return 1;
  }
  if (QVP2P_Init(QVP2P_INTERFACE_VERSION, rdz::settings::kPpcsHostDefaultText) != 0) {
    std::fprintf(stderr, "QVP2P_Init failed\n");
    rdz::testenv::StopP2pTestServer();
    return 1;
  }
  std::vector<rdz::sim::DeviceConfig> devices;
  for (const auto &h : kHandshakes) {
    rdz::sim::DeviceConfig d;
    d.uid = h.uid;
    d.network = h.network;
    d.logins = h.logins;
    devices.push_back(d);
  }
  rdz::sim::Simulator sim;
  int rc = sim.Start(devices);
  if (rc != 0) {
    std::fprintf(stderr, "simulator start failed (%d)\n", rc);
    QVP2P_DeInit();
    rdz::testenv::StopP2pTestServer();
    return 1;
  }

  // The plain login sends 24 + 4 + Base64("admin:123456") + 1 bytes and gets a 24-byte header.
  const Stats rawLogin = Summarise(RawConnectExchange(iterations, 24 + 4 + 16 + 1, 24));
  std::printf("login (DAZA_Login + DAZA_Authenticate), %d iterations\n", iterations);
  Print("raw TCP connect + exchange", rawLogin, rawLogin);
  int failures = 0;
  for (const auto &h : kHandshakes) {
    std::vector<double> times;
    for (int i = 0; i < iterations; ++i) {
      // A new tunnel and crypto object for each login, made before the clock starts so that their
      // set-up is not measured.
      auto tun = rdz::testenv::MakeTunnel(h.network);
      auto crypto = rdz::testenv::MakeLoginCrypto(h.uid);
      const auto t0 = Clock::now();
      const auto r = rdz::testenv::OpenSession(*tun, h.uid, "admin", "123456", -1, h.newGeneration, crypto.get());
      const auto t1 = Clock::now();
      if (r.session >= 0) {
        times.push_back(Us(t1 - t0));
        tun->DAZA_Close(r.session);
      } else {
        ++failures;
      }
      // Also runs after a failed login, and keeps the wait for the device's old session out of the
      // next sample.
      rdz::testenv::WaitNoSessions(sim, h.uid);
    }
    Print(h.name, Summarise(times), rawLogin);
  }

  // A command that the device answers with a bare header: 24 bytes each way.
  const Stats rawRtt = Summarise(RawRoundTrips(roundTrips, 24, 24));
  std::printf("command round trip (DAZA_SendData + DAZA_RecvResponse), %d round trips\n", roundTrips);
  Print("raw TCP round trip", rawRtt, rawRtt);
  // The two plain-login rows, one for each network.
  for (const auto &h : {kHandshakes[0], kHandshakes[3]}) {
    auto tun = rdz::testenv::MakeTunnel(h.network);
    auto crypto = rdz::testenv::MakeLoginCrypto(h.uid);
    const auto r = rdz::testenv::OpenSession(*tun, h.uid, "admin", "123456", -1, 1, crypto.get());
    if (r.session < 0) {
      ++failures;
      continue;
    }
    uint8_t request[rdz::wire::kCmdHeaderSize];
    rdz::wire::StoreCmdHeader(request, 0x4105, 0);
    std::vector<uint8_t> response(rdz::wire::kCmdFrameMax);
    std::vector<double> times;
    for (int i = 0; i < roundTrips; ++i) {
      const auto t0 = Clock::now();
      // Any failure ends the run, since a late reply could otherwise be taken as the answer to the
      // next request.
      if (tun->DAZA_SendData(r.session, 0, request, sizeof request) < 0) break;
      if (tun->DAZA_RecvResponse(r.session, 0, response.data(), rdz::wire::kCmdFrameMax, 2500) < 0) break;
      times.push_back(Us(Clock::now() - t0));
    }
    // A run cut short counts as one failure, however many round trips were left; the row printed
    // next covers those that completed.
    if (times.size() != static_cast<size_t>(roundTrips)) ++failures;
    Print(h.network == Network::kPpcs ? "ppcs round trip" : "pppp round trip", Summarise(times), rawRtt);
    tun->DAZA_Close(r.session);
  }

  // Stops things in the reverse of their start order; the tunnels are already gone with their loop
  // scopes.
  sim.Stop();
  QVP2P_DeInit();
  rdz::testenv::StopP2pTestServer();
  if (failures != 0) std::printf("%d failed logins or round trips\n", failures);
  g_report.Add("transport: failed logins or round trips", failures, "", rdz::bench::kNone, "0", failures == 0);
  g_report.Print();
  // Any failed login or round trip makes the exit code 1, even though the timings are still
  // printed.
  return failures == 0 ? 0 : 1;
}
