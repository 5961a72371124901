// Sessions over real loopback sockets: paths and session records, data on the
// channels, flow control, close reporting and ForceClose.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "p2p_test_support.h"

namespace rdz::p2p::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kClientAddr = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kDeviceAddr = 0x7F010001;  // 127.1.0.1
constexpr uint32_t kRelayAddr = 0x7F020001;   // 127.2.0.1

class SessionTest : public P2pFixture {};
INSTANTIATE_TEST_SUITE_P(Both, SessionTest, ::testing::Values(&kPpcs, &kPppp), ApiName);

TEST_P(SessionTest, DirectSessionRecordsBothEnds) {
  const SessionPair p = open("DIRA-000001-ABCDE");
  const Record c = record(p.client);
  const Record d = record(p.device);
  EXPECT_GE(c.socket, 0);
  EXPECT_EQ(c.remoteFamily, 2);
  EXPECT_EQ(c.localFamily, 2);
  EXPECT_EQ(c.remote.addr, kDeviceAddr);
  EXPECT_EQ(c.local.addr, kClientAddr);
  EXPECT_EQ(c.role, 0);
  EXPECT_EQ(c.mode, 0);
  EXPECT_EQ(c.uid, "DIRA-000001-ABCDE");
  // Each end's local address is the other's remote one.
  EXPECT_EQ(d.remote.addr, c.local.addr);
  EXPECT_EQ(d.remote.port, c.local.port);
  EXPECT_EQ(d.local.addr, c.remote.addr);
  EXPECT_EQ(d.local.port, c.remote.port);
  EXPECT_EQ(d.role, 1);
  EXPECT_EQ(d.mode, 0);
  net::Endpoint advertised;
  ASSERT_TRUE(server_.deviceEndpoint(static_cast<uint8_t>(api().network), "DIRA-000001-ABCDE", &advertised));
  EXPECT_EQ(advertised.port, c.remote.port);
}

TEST_P(SessionTest, RelayOnlyDeviceIsReachedThroughTheRelay) {
  const SessionPair p = open("RELY-000002-ABCDE", P2P_LISTEN_RELAY_ONLY);
  const Record c = record(p.client);
  const Record d = record(p.device);
  const net::Endpoint relay = server_.relayEndpoint();
  EXPECT_EQ(c.mode, 1);
  EXPECT_EQ(c.remote.addr, kRelayAddr);
  EXPECT_EQ(c.remote.port, relay.port);
  EXPECT_EQ(c.local.addr, kClientAddr);
  EXPECT_EQ(d.mode, 1);
  EXPECT_EQ(d.remote.addr, kRelayAddr);
  EXPECT_EQ(d.local.addr, kDeviceAddr);
  EXPECT_EQ(server_.activeRelays(), 1u);
  // Data crosses the relay both ways.
  const std::vector<char> out = Pattern(3, 100000);
  ASSERT_EQ(WriteAll(api(), p.client, 3, out.data(), out.size()), 0);
  std::vector<char> in(out.size());
  ASSERT_EQ(ReadAll(api(), p.device, 3, in.data(), in.size()), 0);
  EXPECT_EQ(in, out);
  ASSERT_EQ(WriteAll(api(), p.device, 2, out.data(), 5000), 0);
  ASSERT_EQ(ReadAll(api(), p.client, 2, in.data(), 5000), 0);
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + 5000, out.begin()));
}

TEST_P(SessionTest, ForceRelayOnTheServerSendsADirectDeviceThroughTheRelay) {
  server_.setFault(ServerFault::kForceRelay, static_cast<uint8_t>(api().network), "FRCE-000003-ABCDE");
  const SessionPair p = open("FRCE-000003-ABCDE");
  EXPECT_EQ(record(p.client).mode, 1);
  server_.setFault(ServerFault::kClear, static_cast<uint8_t>(api().network), "FRCE-000003-ABCDE");
  const int32_t direct = api().Connect("FRCE-000003-ABCDE", 1, 0);
  ASSERT_GE(direct, 0);
  EXPECT_EQ(record(direct).mode, 0);
}

TEST_P(SessionTest, RecordCountsSecondsSinceOpen) {
  const SessionPair p = open("SECS-000004-ABCDE");
  EXPECT_EQ(record(p.client).seconds, 0u);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(record(p.client).seconds, 1u);
}

TEST_P(SessionTest, AllEightChannelsBothWaysAtOnce) {
  const SessionPair p = open("CHAN-000005-ABCDE");
  constexpr size_t kBytes = 3u << 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int ch = 0; ch < P2P_CHANNELS; ++ch) {
    for (const auto &ends : {std::pair{p.client, p.device}, std::pair{p.device, p.client}}) {
      // Named copies: lambdas capture variables, not structured bindings, in every compiler we use.
      const auto from = ends.first;
      const auto to = ends.second;
      const int tag = ch + (from == p.client ? 0 : 8);
      threads.emplace_back([&, from, ch, tag] {
        const std::vector<char> data = Pattern(tag, kBytes);
        if (WriteAll(api(), from, static_cast<uint8_t>(ch), data.data(), data.size()) != 0) ++failures;
      });
      threads.emplace_back([&, to, ch, tag] {
        std::vector<char> got(kBytes);
        // Odd piece sizes so that reads straddle the writer's frames.
        size_t at = 0;
        while (at < kBytes) {
          const size_t piece = std::min<size_t>(kBytes - at, 7919 + 1000 * ch);
          if (ReadAll(api(), to, static_cast<uint8_t>(ch), got.data() + at, piece) != 0) {
            ++failures;
            return;
          }
          at += piece;
        }
        if (got != Pattern(tag, kBytes)) ++failures;
      });
    }
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_P(SessionTest, CheckBufferCountsBeforeAndAfterReadsAndWrites) {
  const SessionPair p = open("CBUF-000006-ABCDE");
  uint32_t waiting = 99, ready = 99;
  ASSERT_EQ(api().Check_Buffer(p.device, 2, &waiting, &ready), 0);
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(ready, 0u);
  const std::vector<char> data = Pattern(2, 10000);
  ASSERT_EQ(api().Write(p.client, 2, data.data(), 10000), 10000);
  // Either pointer may be null; the read count reaches what was sent.
  const auto until = Clock::now() + 5s;
  do {
    ASSERT_EQ(api().Check_Buffer(p.device, 2, nullptr, &ready), 0);
  } while (ready < 10000 && Clock::now() < until);
  EXPECT_EQ(ready, 10000u);
  ASSERT_EQ(api().Check_Buffer(p.client, 2, &waiting, nullptr), 0);
  EXPECT_EQ(waiting, 0u);
  std::vector<char> got(4000);
  ASSERT_EQ(ReadAll(api(), p.device, 2, got.data(), 4000), 0);
  ASSERT_EQ(api().Check_Buffer(p.device, 2, &waiting, &ready), 0);
  EXPECT_EQ(ready, 6000u);
  EXPECT_EQ(waiting, 0u);
  // Other channels are untouched.
  ASSERT_EQ(api().Check_Buffer(p.device, 3, nullptr, &ready), 0);
  EXPECT_EQ(ready, 0u);
  ASSERT_EQ(api().Check_Buffer(p.device, 2, nullptr, nullptr), 0);
}

TEST_P(SessionTest, ReadTimeOutReturnsThePartCountAndConsumesIt) {
  const SessionPair p = open("PART-000007-ABCDE");
  const std::vector<char> data = Pattern(1, 300);
  ASSERT_EQ(api().Write(p.device, 1, data.data(), 300), 300);
  std::vector<char> got(1000, 0);
  int32_t len = 1000;
  const auto start = Clock::now();
  EXPECT_EQ(api().Read(p.client, 1, got.data(), &len, 400), P2P_ERROR_TIME_OUT);
  EXPECT_GE(Clock::now() - start, 390ms);
  EXPECT_EQ(len, 300);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  uint32_t ready = 1;
  ASSERT_EQ(api().Check_Buffer(p.client, 1, nullptr, &ready), 0);
  EXPECT_EQ(ready, 0u);
  // Nothing there and no wait: -3 at once with 0.
  len = 10;
  EXPECT_EQ(api().Read(p.client, 1, got.data(), &len, 0), P2P_ERROR_TIME_OUT);
  EXPECT_EQ(len, 0);
  len = 0;
  EXPECT_EQ(api().Read(p.client, 1, got.data(), &len, 0), 0);
}

TEST_P(SessionTest, FrameOfFourMiBPlusSixteenIsBufferedWhole) {
  // Bytes read before the frame whose credit is not granted back yet (less than a
  // grant batch) must not shrink the room: the reader only checks, it reads nothing
  // until the frame is there whole.
  constexpr size_t kFrame = (4u << 20) + 16;
  const std::vector<char> data = Pattern(2, kFrame);
  const struct {
    const char *uid;
    size_t readBefore;
  } cases[] = {{"BIGF-000008-ABCDE", 0}, {"BIGF-000018-ABCDE", 130896}, {"BIGF-000028-ABCDE", (1u << 20) - 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.readBefore);
    const SessionPair p = open(c.uid);
    if (c.readBefore > 0) {
      const std::vector<char> before = Pattern(2, c.readBefore, kFrame);
      ASSERT_EQ(WriteAll(api(), p.device, 2, before.data(), before.size()), 0);
      std::vector<char> got(before.size());
      ASSERT_EQ(ReadAll(api(), p.client, 2, got.data(), got.size()), 0);
      ASSERT_EQ(got, before);
    }
    ASSERT_EQ(api().Write(p.device, 2, data.data(), static_cast<int32_t>(kFrame)), static_cast<int32_t>(kFrame));
    uint32_t ready = 0;
    const auto until = Clock::now() + 10s;
    while (ready < kFrame && Clock::now() < until) {
      ASSERT_EQ(api().Check_Buffer(p.client, 2, nullptr, &ready), 0);
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(ready, kFrame) << "the receive side must hold the whole frame before anyone reads";
    uint32_t waiting = 1;
    ASSERT_EQ(api().Check_Buffer(p.device, 2, &waiting, nullptr), 0);
    EXPECT_EQ(waiting, 0u);
    std::vector<char> got(kFrame);
    int32_t len = static_cast<int32_t>(kFrame);
    ASSERT_EQ(api().Read(p.client, 2, got.data(), &len, 0), 0);
    EXPECT_EQ(got, data);
  }
}

TEST_P(SessionTest, FullSendQueueReturnsRetryAndAnUnreadChannelStopsOnlyItself) {
  const SessionPair p = open("FLOW-000009-ABCDE");
  // Nobody reads channel 5: the peer buffers a whole window, then our queue fills.
  const std::vector<char> block = Pattern(5, 32768);
  size_t accepted = 0;
  uint32_t waiting = 0, peerReady = 0;
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until) {
    const int32_t w = api().Write(p.client, 5, block.data(), static_cast<int32_t>(block.size()));
    if (w > 0) {
      accepted += static_cast<size_t>(w);
      continue;
    }
    ASSERT_EQ(w, P2P_ERROR_TIME_OUT);
    ASSERT_EQ(api().Check_Buffer(p.client, 5, &waiting, nullptr), 0);
    ASSERT_EQ(api().Check_Buffer(p.device, 5, nullptr, &peerReady), 0);
    // Both counts are read apart: wait until no piece is between them.
    if (peerReady >= (4u << 20) + 16 && waiting >= (4u << 20) + 32768 && accepted == size_t{waiting} + peerReady)
      break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(waiting, (4u << 20) + 32768u) << "a full queue holds a 4 MiB frame and a 32 KiB piece";
  EXPECT_GE(peerReady, (4u << 20) + 16u);
  EXPECT_EQ(accepted, size_t{waiting} + peerReady);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(api().Check_Buffer(p.device, 5, nullptr, &peerReady), 0);
  EXPECT_EQ(accepted, size_t{waiting} + peerReady) << "nothing moves while nobody reads";
  // Channel 6 still flows both ways.
  const std::vector<char> data = Pattern(6, 1u << 20);
  std::thread writer([&] { EXPECT_EQ(WriteAll(api(), p.client, 6, data.data(), data.size()), 0); });
  std::vector<char> got(data.size());
  EXPECT_EQ(ReadAll(api(), p.device, 6, got.data(), got.size(), 10000), 0);
  writer.join();
  EXPECT_EQ(got, data);
  // Reading channel 5 drains it in order and frees the sender.
  std::vector<char> first(32768);
  ASSERT_EQ(ReadAll(api(), p.device, 5, first.data(), first.size()), 0);
  EXPECT_EQ(first, block);
}

TEST_P(SessionTest, RemoteCloseIsReportedAfterTheBufferedBytesWereRead) {
  const SessionPair p = open("CLOS-000010-ABCDE");
  const std::vector<char> data = Pattern(4, 5000);
  ASSERT_EQ(api().Write(p.device, 4, data.data(), 5000), 5000);
  uint32_t ready = 0;
  while (ready < 5000) ASSERT_EQ(api().Check_Buffer(p.client, 4, nullptr, &ready), 0);
  ASSERT_EQ(api().ForceClose(p.device), 0);
  std::this_thread::sleep_for(200ms);
  // The bytes come first; Check_Buffer and Write keep quiet while they wait.
  ASSERT_EQ(api().Check_Buffer(p.client, 4, nullptr, &ready), 0);
  EXPECT_EQ(ready, 5000u);
  std::vector<char> got(5000);
  ASSERT_EQ(ReadAll(api(), p.client, 4, got.data(), 3000), 0);
  EXPECT_EQ(api().Write(p.client, 4, "x", 1), 1);
  ASSERT_EQ(ReadAll(api(), p.client, 4, got.data() + 3000, 2000), 0);
  EXPECT_EQ(got, data);
  EXPECT_EQ(api().Check_Buffer(p.client, 4, nullptr, &ready), P2P_ERROR_SESSION_CLOSED_REMOTE);
  EXPECT_EQ(api().Write(p.client, 4, "x", 1), P2P_ERROR_SESSION_CLOSED_REMOTE);
  int32_t len = 10;
  EXPECT_EQ(api().Read(p.client, 4, got.data(), &len, 1000), P2P_ERROR_SESSION_CLOSED_REMOTE);
  EXPECT_EQ(len, 0);
  // The id stays known until our own ForceClose, which succeeds.
  int32_t rc = 0;
  record(p.client, &rc);
  EXPECT_EQ(rc, P2P_ERROR_SESSION_CLOSED_REMOTE);
  EXPECT_EQ(api().ForceClose(p.client), 0);
  EXPECT_EQ(api().Check_Buffer(p.client, 4, nullptr, &ready), P2P_ERROR_INVALID_SESSION_HANDLE);
}

TEST_P(SessionTest, UnreadBytesAfterARemoteCloseAreReportedAfterTheGraceTime) {
  const SessionPair p = open("GRCE-000011-ABCDE");
  ASSERT_EQ(api().Write(p.device, 2, "0123456789", 10), 10);
  uint32_t ready = 0;
  while (ready < 10) ASSERT_EQ(api().Check_Buffer(p.client, 2, nullptr, &ready), 0);
  ASSERT_EQ(api().ForceClose(p.device), 0);
  const auto closed = Clock::now();
  // A reader waiting for more than can ever come gets the bytes and the close at once.
  char buf[100];
  int32_t len = 4;
  ASSERT_EQ(api().Read(p.client, 2, buf, &len, 5000), 0);
  len = 100;
  const auto before = Clock::now();
  EXPECT_EQ(api().Read(p.client, 2, buf, &len, 5000), P2P_ERROR_SESSION_CLOSED_REMOTE);
  EXPECT_EQ(len, 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_LT(Clock::now() - before, 2s);
  // Channel 3 had nothing: closed at once. Put bytes on channel 1 of the other way... the client
  // side holds none now, so ask a second pair where bytes stay unread.
  EXPECT_EQ(api().Check_Buffer(p.client, 3, nullptr, nullptr), P2P_ERROR_SESSION_CLOSED_REMOTE);
  (void)closed;

  const SessionPair q = open("GRCE-000012-ABCDE");
  ASSERT_EQ(api().Write(q.device, 2, "abc", 3), 3);
  while (ready != 3) ASSERT_EQ(api().Check_Buffer(q.client, 2, nullptr, &ready), 0);
  ASSERT_EQ(api().ForceClose(q.device), 0);
  const auto t0 = Clock::now();
  int32_t rc = 0;
  while ((rc = api().Check_Buffer(q.client, 2, nullptr, &ready)) == 0 && Clock::now() - t0 < 5s)
    std::this_thread::sleep_for(10ms);
  const auto took = Clock::now() - t0;
  EXPECT_EQ(rc, P2P_ERROR_SESSION_CLOSED_REMOTE);
  EXPECT_GE(took, std::chrono::milliseconds(settings::kP2pCloseGraceMs - 150));
  EXPECT_LT(took, std::chrono::milliseconds(settings::kP2pCloseGraceMs + 1500));
  // The unread bytes are still delivered.
  len = 3;
  EXPECT_EQ(api().Read(q.client, 2, buf, &len, 0), 0);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_P(SessionTest, ForceCloseWakesABlockedReadAndRetiresTheId) {
  const SessionPair p = open("FCLS-000013-ABCDE");
  auto blocked = std::async(std::launch::async, [&] {
    char buf[16];
    int32_t len = 16;
    const int32_t rc = api().Read(p.client, 0, buf, &len, 10000);
    return std::pair{rc, len};
  });
  std::this_thread::sleep_for(200ms);
  const auto t0 = Clock::now();
  ASSERT_EQ(api().ForceClose(p.client), 0);
  const auto [rc, len] = blocked.get();
  EXPECT_EQ(rc, P2P_ERROR_SESSION_CLOSED_CALLED);
  EXPECT_EQ(len, 0);
  EXPECT_LT(Clock::now() - t0, 1s);
  // Every later call with the id: -11.
  char buf[4];
  int32_t n = 4;
  uint8_t info[P2P_SESSION_INFO_SIZE];
  EXPECT_EQ(api().Read(p.client, 0, buf, &n, 0), P2P_ERROR_INVALID_SESSION_HANDLE);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(api().Write(p.client, 0, buf, 4), P2P_ERROR_INVALID_SESSION_HANDLE);
  EXPECT_EQ(api().Check(p.client, info), P2P_ERROR_INVALID_SESSION_HANDLE);
  EXPECT_EQ(api().Check_Buffer(p.client, 0, nullptr, nullptr), P2P_ERROR_INVALID_SESSION_HANDLE);
  EXPECT_EQ(api().ForceClose(p.client), P2P_ERROR_INVALID_SESSION_HANDLE);
  // The peer sees its session closed.
  n = 4;
  EXPECT_EQ(api().Read(p.device, 0, buf, &n, 3000), P2P_ERROR_SESSION_CLOSED_REMOTE);
}

// Open descriptors of this process; -1 where /proc/self/fd is not there.
// The process's open descriptors. Under Wine /proc/self/fd is the Wine server's view
// of its own descriptors, which come and go on their own: no count there.
int OpenDescriptors() {
#ifdef _WIN32
  return -1;
#else
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return -1;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  return n;
#endif
}

TEST_P(SessionTest, ForceCloseGivesTheSessionsDescriptorsBackWithoutAnotherCall) {
  constexpr char kUid[] = "FCFD-000015-ABCDE";
  // The registration's own sockets (listener, server link) are there before.
  ASSERT_EQ(api().Listen(kUid, 0, 0, nullptr), P2P_ERROR_TIME_OUT);
  const int before = OpenDescriptors();
  if (before < 0) GTEST_SKIP() << "no descriptor count here (no /proc/self/fd, or Wine)";
  const SessionPair p = open(kUid);
  EXPECT_GT(OpenDescriptors(), before);
  ASSERT_EQ(api().ForceClose(p.client), 0);
  ASSERT_EQ(api().ForceClose(p.device), 0);
  // No call follows: the sessions go as their threads end after the linger.
  const auto until = Clock::now() + 10s;
  while (OpenDescriptors() > before && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_P(SessionTest, SessionIdsAreNotReused) {
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    const SessionPair p = open("IDNR-000014-ABCDE");
    ids.push_back(p.client);
    ids.push_back(p.device);
    ASSERT_EQ(api().ForceClose(p.client), 0);
    ASSERT_EQ(api().ForceClose(p.device), 0);
  }
  std::vector<int32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

TEST_P(SessionTest, DeInitializeEndsBlockedCallsWithClosedByLocalCall) {
  const SessionPair p = open("DEIN-000015-ABCDE");
  auto reading = std::async(std::launch::async, [&] {
    char buf[8];
    int32_t len = 8;
    return api().Read(p.client, 1, buf, &len, 10000);
  });
  auto listening = std::async(std::launch::async, [&] { return api().Listen("DEIN-000016-ABCDE", 10000, 0, nullptr); });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(api().DeInitialize(), 0);
  EXPECT_EQ(reading.get(), P2P_ERROR_SESSION_CLOSED_CALLED);
  EXPECT_EQ(listening.get(), P2P_ERROR_SESSION_CLOSED_CALLED);
  ASSERT_EQ(api().Initialize(text_.c_str()), 0);
}

TEST_P(SessionTest, ListenBreakEndsAWaitingListenAndTheRegistration) {
  const char *uid = "BRKL-000017-ABCDE";
  ASSERT_EQ(api().Listen(uid, 0, 0, nullptr), P2P_ERROR_TIME_OUT);
  auto listening = std::async(std::launch::async, [&] { return api().Listen(uid, 10000, 0, nullptr); });
  std::this_thread::sleep_for(200ms);
  const auto t0 = Clock::now();
  ASSERT_EQ(api().Listen_Break(uid), 0);
  EXPECT_EQ(listening.get(), P2P_ERROR_TIME_OUT);
  EXPECT_LT(Clock::now() - t0, 1s);
  const auto until = Clock::now() + 3s;
  int32_t rc;
  while ((rc = api().Connect(uid, 1, 0)) != P2P_ERROR_DEVICE_NOT_ONLINE && Clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rc, P2P_ERROR_DEVICE_NOT_ONLINE);
}

TEST_P(SessionTest, ClientsArrivingWhileNoListenWaitsAreQueued) {
  const char *uid = "QUEU-000018-ABCDE";
  ASSERT_EQ(api().Listen(uid, 0, 0, nullptr), P2P_ERROR_TIME_OUT);
  const int32_t a = api().Connect(uid, 1, 0);
  const int32_t b = api().Connect(uid, 1, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(api().Write(a, 0, "A", 1), 1);
  ASSERT_EQ(api().Write(b, 0, "B", 1), 1);
  const int32_t da = api().Listen(uid, 2000, 0, nullptr);
  const int32_t db = api().Listen(uid, 2000, 0, nullptr);
  ASSERT_GE(da, 0);
  ASSERT_GE(db, 0);
  std::string got;
  for (int32_t d : {da, db}) {
    char c = 0;
    ASSERT_EQ(ReadAll(api(), d, 0, &c, 1), 0);
    got.push_back(c);
  }
  EXPECT_EQ(got, "AB");
}

TEST_P(SessionTest, DeviceFaultsDelayAndThrottleOneChannel) {
  const SessionPair p = open("FLTD-000019-ABCDE");
  ASSERT_EQ(api().Fault(p.device, P2P_FAULT_DELAY, 2, 600), 0);
  ASSERT_EQ(api().Write(p.device, 2, "late", 4), 4);
  ASSERT_EQ(api().Write(p.device, 3, "now", 3), 3);
  char buf[8];
  const auto t0 = Clock::now();
  ASSERT_EQ(ReadAll(api(), p.client, 3, buf, 3), 0);
  EXPECT_LT(Clock::now() - t0, 400ms);
  ASSERT_EQ(ReadAll(api(), p.client, 2, buf, 4), 0);
  EXPECT_GE(Clock::now() - t0, 500ms);

  ASSERT_EQ(api().Fault(p.device, P2P_FAULT_THROTTLE, 1, 200000), 0);
  const std::vector<char> data = Pattern(1, 200000);
  const auto t1 = Clock::now();
  std::thread writer([&] { EXPECT_EQ(WriteAll(api(), p.device, 1, data.data(), data.size()), 0); });
  std::vector<char> got(data.size());
  ASSERT_EQ(ReadAll(api(), p.client, 1, got.data(), got.size()), 0);
  writer.join();
  EXPECT_GE(Clock::now() - t1, 800ms);
  EXPECT_EQ(got, data);
  ASSERT_EQ(api().Fault(p.device, P2P_FAULT_CLEAR, 0, 0), 0);
}

}  // namespace
}  // namespace rdz::p2p::test
