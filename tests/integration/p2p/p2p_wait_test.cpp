// Wait and Wait_Break: each condition wakes a Wait that is already blocked,
// a condition already true answers at once, CLOSED and BROKEN come unasked,
// and a break ends the Waits and Reads under way but not the later ones.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/tunables.h"
#include "p2p_test_support.h"

namespace rdz::p2p::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLong = 10000;  // a time-out no passing test reaches

class WaitTest : public P2pFixture {
 protected:
  std::future<int32_t> waitAsync(int32_t session, uint8_t ch, uint32_t events, uint32_t timeoutMs = kLong) {
    const Api *a = &api();
    return std::async(std::launch::async, [a, session, ch, events, timeoutMs] {
      return a->Wait(session, ch, events, timeoutMs);
    });
  }
  // Breaks the session's waits until `f` is ready: a break that comes before the
  // call under test starts leaves it alone, so it is repeated.
  template <typename T>
  void breakUntilReady(int32_t session, std::future<T> &f) {
    for (int i = 0; i < 500 && f.wait_for(10ms) != std::future_status::ready; ++i)
      ASSERT_EQ(api().Wait_Break(session), 0);
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  }
};
INSTANTIATE_TEST_SUITE_P(Both, WaitTest, ::testing::Values(&kPpcs, &kPppp), ApiName);

TEST_P(WaitTest, ArrivingDataWakesAWaitAndAReadReturnsItAtOnce) {
  const SessionPair p = open("WAIT-000001-ABCDE");
  auto readable = waitAsync(p.device, 3, P2P_WAIT_READABLE);
  const std::vector<char> data = Pattern(3, 5000);
  ASSERT_EQ(WriteAll(api(), p.client, 3, data.data(), data.size()), 0);
  const int32_t mask = readable.get();
  ASSERT_GT(mask, 0);
  EXPECT_EQ(mask & P2P_WAIT_READABLE, static_cast<int32_t>(P2P_WAIT_READABLE));
  EXPECT_EQ(mask & P2P_WAIT_CLOSED, 0);
  // Readable means a Read returns without waiting: time-out 0.
  uint32_t ready = 0;
  ASSERT_EQ(api().Check_Buffer(p.device, 3, nullptr, &ready), 0);
  ASSERT_GT(ready, 0u);
  std::vector<char> got(ready);
  int32_t len = static_cast<int32_t>(ready);
  ASSERT_EQ(api().Read(p.device, 3, got.data(), &len, 0), 0);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  // Other channels stay quiet, and data already there answers at once.
  EXPECT_EQ(api().Wait(p.device, 4, P2P_WAIT_READABLE, 20), 0);
  if (ready < data.size()) {
    EXPECT_EQ(api().Wait(p.device, 3, P2P_WAIT_READABLE, kLong) & P2P_WAIT_READABLE, P2P_WAIT_READABLE);
  }
}

TEST_P(WaitTest, WritableWhenTheQueueDrainsAfterThePeerReads) {
  const SessionPair p = open("WAIT-000002-ABCDE");
  // An empty queue is writable at once.
  EXPECT_EQ(api().Wait(p.client, 2, P2P_WAIT_WRITABLE, kLong), static_cast<int32_t>(P2P_WAIT_WRITABLE));
  // More than the peer's window: the rest stays queued until the device reads.
  const size_t total = kRecvWindow + (1u << 20);
  const std::vector<char> data = Pattern(2, total);
  size_t done = 0;
  while (done < total) {
    const int32_t w = api().Write(p.client, 2, data.data() + done, static_cast<int32_t>(total - done));
    ASSERT_GT(w, 0);
    done += static_cast<size_t>(w);
  }
  uint32_t waiting = 0;
  ASSERT_EQ(api().Check_Buffer(p.client, 2, &waiting, nullptr), 0);
  ASSERT_GT(waiting, 0u);
  EXPECT_EQ(api().Wait(p.client, 2, P2P_WAIT_WRITABLE, 20), 0);
  auto writable = waitAsync(p.client, 2, P2P_WAIT_WRITABLE | P2P_WAIT_READABLE);
  std::vector<char> got(total);
  ASSERT_EQ(ReadAll(api(), p.device, 2, got.data(), total), 0);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(writable.get(), static_cast<int32_t>(P2P_WAIT_WRITABLE));
  ASSERT_EQ(api().Check_Buffer(p.client, 2, &waiting, nullptr), 0);
  EXPECT_EQ(waiting, 0u);
}

TEST_P(WaitTest, ClosesAreReportedUnasked) {
  // The peer closes, and this side closes under a blocked Wait.
  const SessionPair remote = open("WAIT-000003-ABCDE");
  auto byPeer = waitAsync(remote.client, 0, P2P_WAIT_READABLE);
  ASSERT_EQ(api().ForceClose(remote.device), 0);
  EXPECT_EQ(byPeer.get(), static_cast<int32_t>(P2P_WAIT_CLOSED));
  EXPECT_EQ(api().Wait(remote.client, 5, P2P_WAIT_WRITABLE, kLong), static_cast<int32_t>(P2P_WAIT_CLOSED));

  // A Wait that starts after the ForceClose gets -11 instead; then try again.
  bool sawClosed = false;
  for (int attempt = 0; attempt < 20 && !sawClosed; ++attempt) {
    const std::string uid = "WAIT-0001" + std::to_string(10 + attempt) + "-ABCDE";
    const SessionPair local = open(uid.c_str());
    std::future<int32_t> byUs = waitAsync(local.device, 1, P2P_WAIT_READABLE);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(api().ForceClose(local.device), 0);
    const int32_t r = byUs.get();
    ASSERT_TRUE(r == static_cast<int32_t>(P2P_WAIT_CLOSED) || r == P2P_ERROR_INVALID_SESSION_HANDLE) << r;
    sawClosed = r == static_cast<int32_t>(P2P_WAIT_CLOSED);
    EXPECT_EQ(api().Wait(local.device, 1, P2P_WAIT_READABLE, 0), P2P_ERROR_INVALID_SESSION_HANDLE);
  }
  EXPECT_TRUE(sawClosed);
}

TEST_P(WaitTest, DataSentBeforeACloseIsStillReadable) {
  const SessionPair p = open("WAIT-000005-ABCDE");
  const std::vector<char> data = Pattern(6, 3000);
  ASSERT_EQ(WriteAll(api(), p.client, 6, data.data(), data.size()), 0);
  ASSERT_EQ(api().Wait(p.device, 6, P2P_WAIT_READABLE, kLong) & P2P_WAIT_READABLE, P2P_WAIT_READABLE);
  ASSERT_EQ(api().ForceClose(p.client), 0);
  // The close is not visible while those bytes wait unread.
  std::vector<char> got(data.size());
  ASSERT_EQ(ReadAll(api(), p.device, 6, got.data(), got.size()), 0);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(api().Wait(p.device, 6, P2P_WAIT_READABLE, kLong), static_cast<int32_t>(P2P_WAIT_CLOSED));
}

TEST_P(WaitTest, TimesOutWithZero) {
  const SessionPair p = open("WAIT-000006-ABCDE");
  EXPECT_EQ(api().Wait(p.device, 0, P2P_WAIT_READABLE, 30), 0);
  EXPECT_EQ(api().Wait(p.device, 0, P2P_WAIT_READABLE, 0), 0);
  EXPECT_EQ(api().Wait(p.device, 7, P2P_WAIT_CLOSED | P2P_WAIT_BROKEN, 30), 0);
}

TEST_P(WaitTest, BreakEndsBlockedWaitsAndReadsButNotLaterOnes) {
  const SessionPair p = open("WAIT-000007-ABCDE");
  auto waiting = waitAsync(p.device, 0, P2P_WAIT_READABLE);
  breakUntilReady(p.device, waiting);
  EXPECT_EQ(waiting.get(), static_cast<int32_t>(P2P_WAIT_BROKEN));

  // Two blocked Reads: one receives from the socket, the other waits behind it.
  auto read = [this, &p](uint8_t ch) {
    return std::async(std::launch::async, [this, &p, ch] {
      char buf[256];
      int32_t len = sizeof buf;
      const int32_t rc = api().Read(p.device, ch, buf, &len, kLong);
      return std::make_pair(rc, len);
    });
  };
  auto first = read(1);
  auto second = read(2);
  breakUntilReady(p.device, first);
  breakUntilReady(p.device, second);
  EXPECT_EQ(first.get(), std::make_pair(P2P_ERROR_TIME_OUT, 0));
  EXPECT_EQ(second.get(), std::make_pair(P2P_ERROR_TIME_OUT, 0));

  // A break is an edge: calls after it wait as usual, and the session still works.
  EXPECT_EQ(api().Wait(p.device, 0, P2P_WAIT_READABLE, 30), 0);
  const std::vector<char> data = Pattern(1, 200);
  ASSERT_EQ(WriteAll(api(), p.client, 1, data.data(), data.size()), 0);
  std::vector<char> got(data.size());
  ASSERT_EQ(ReadAll(api(), p.device, 1, got.data(), got.size()), 0);
  EXPECT_TRUE(got == data);
}

TEST_P(WaitTest, BreakWhileDataFlowsKeepsEveryByte) {
  // A Read ended by a break returns the bytes it got; none are lost or doubled.
  const SessionPair p = open("WAIT-000008-ABCDE");
  const size_t total = 3u << 20;
  const std::vector<char> data = Pattern(4, total);
  auto writer = std::async(std::launch::async, [&] { return WriteAll(api(), p.client, 4, data.data(), total); });
  std::atomic<bool> done{false};
  std::thread breaker([&] {
    while (!done.load()) {
      api().Wait_Break(p.device);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<char> got;
  std::vector<char> buf(100000);
  int32_t rc = 0;
  while (got.size() < total) {
    int32_t len = static_cast<int32_t>(std::min(buf.size(), total - got.size()));
    rc = api().Read(p.device, 4, buf.data(), &len, kLong);
    if (rc != 0 && rc != P2P_ERROR_TIME_OUT) break;
    got.insert(got.end(), buf.begin(), buf.begin() + len);
  }
  done.store(true);
  breaker.join();
  EXPECT_EQ(writer.get(), 0);
  EXPECT_TRUE(rc == 0 || rc == P2P_ERROR_TIME_OUT) << rc;
  EXPECT_TRUE(got == data);
}

TEST_P(WaitTest, InvalidArguments) {
  const SessionPair p = open("WAIT-000009-ABCDE");
  EXPECT_EQ(api().Wait(p.device, 0, 0, 0), P2P_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api().Wait(p.device, 8, P2P_WAIT_READABLE, 0), P2P_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api().Wait(p.device, 255, P2P_WAIT_READABLE, 0), P2P_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api().Wait(12345, 0, P2P_WAIT_READABLE, 0), P2P_ERROR_INVALID_SESSION_HANDLE);
  EXPECT_EQ(api().Wait(-1, 0, P2P_WAIT_READABLE, 0), P2P_ERROR_INVALID_SESSION_HANDLE);
  EXPECT_EQ(api().Wait_Break(12345), P2P_ERROR_INVALID_SESSION_HANDLE);
  ASSERT_EQ(api().DeInitialize(), 0);
  EXPECT_EQ(api().Wait(p.device, 0, P2P_WAIT_READABLE, 0), P2P_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(api().Wait_Break(p.device), P2P_ERROR_NOT_INITIALIZED);
}

}  // namespace
}  // namespace rdz::p2p::test
