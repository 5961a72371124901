// A Read that waits receives straight into its buffer, itself or through the
// Read that holds the receive token: bytes stay whole and in order across frames and
// channels, count as consumed for the credit, show in Check_Buffer, and are
// returned on a time-out or a close.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "p2p_test_support.h"

namespace rdz::p2p::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writes all bytes, retrying while the queue is full, for at most 10 s: a sender
// that flow control stopped for good fails the test instead of hanging it.
int32_t WriteWithin(const Api &api, int32_t s, uint8_t ch, const char *p, size_t n) {
  const auto deadline = Clock::now() + 10s;
  size_t done = 0;
  while (done < n) {
    const int32_t w = api.Write(s, ch, p + done, static_cast<int32_t>(std::min<size_t>(n - done, 65536)));
    if (w == P2P_ERROR_TIME_OUT) {
      if (Clock::now() >= deadline) return w;
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (w < 0) return w;
    done += static_cast<size_t>(w);
  }
  return 0;
}

class FastPathTest : public P2pFixture {
 protected:
  // A Read of n bytes on the device that is already waiting when the data comes.
  std::future<std::pair<int32_t, std::vector<char>>> waitingRead(int32_t session, uint8_t ch, size_t n,
                                                                 uint32_t timeoutMs = 15000) {
    auto f = std::async(std::launch::async, [this, session, ch, n, timeoutMs] {
      std::vector<char> buf(n, 0x55);
      int32_t len = static_cast<int32_t>(n);
      const int32_t rc = api().Read(session, ch, buf.data(), &len, timeoutMs);
      buf.resize(static_cast<size_t>(len < 0 ? 0 : len));
      return std::make_pair(rc, std::move(buf));
    });
    std::this_thread::sleep_for(50ms);
    return f;
  }
  // Waits until the device's channel reports `ready` unread bytes; false on time-out.
  bool awaitReady(int32_t session, uint8_t ch, uint32_t ready) {
    const auto t0 = Clock::now();
    uint32_t got = 0;
    while (Clock::now() - t0 < 5s) {
      if (api().Check_Buffer(session, ch, nullptr, &got) != 0) return false;
      if (got == ready) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};
INSTANTIATE_TEST_SUITE_P(Both, FastPathTest, ::testing::Values(&kPpcs, &kPppp), ApiName);

TEST_P(FastPathTest, WaitingReadsGetWholeOrderedBytesOnTwoChannels) {
  struct Case {
    size_t readSize;
    size_t writePiece;
  };
  // Small frames through the staging buffer, frames received directly, many
  // frames into one buffer, one write spread over several reads.
  const Case cases[] = {{100, 100}, {16 << 10, 16 << 10}, {64 << 10, 64 << 10}, {300 << 10, 7000}, {5000, 200 << 10}};
  const SessionPair p = open("FAST-000001-ABCDE");
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "read " << c.readSize << " write " << c.writePiece);
    const size_t total = std::max(c.readSize, c.writePiece) * 3;
    std::vector<std::vector<char>> got(2);
    std::vector<std::thread> readers;
    for (uint8_t ch = 0; ch < 2; ++ch) {
      readers.emplace_back([&, ch] {
        while (got[ch].size() < total) {
          std::vector<char> buf(std::min(c.readSize, total - got[ch].size()));
          if (ReadAll(api(), p.device, ch, buf.data(), buf.size()) != 0) return;
          got[ch].insert(got[ch].end(), buf.begin(), buf.end());
        }
      });
    }
    std::this_thread::sleep_for(30ms);
    int32_t wrote = 0;
    for (uint8_t ch = 0; ch < 2 && wrote == 0; ++ch) {
      const std::vector<char> data = Pattern(ch, total, c.readSize);
      for (size_t at = 0; at < total && wrote == 0; at += c.writePiece)
        wrote = WriteWithin(api(), p.client, ch, data.data() + at, std::min(c.writePiece, total - at));
    }
    for (auto &t : readers) t.join();
    ASSERT_EQ(wrote, 0);
    for (uint8_t ch = 0; ch < 2; ++ch) EXPECT_TRUE(got[ch] == Pattern(ch, total, c.readSize)) << "channel " << int{ch};
  }
}

TEST_P(FastPathTest, WaitingReadLargerThanTheWindowCompletes) {
  // Bytes placed in a waiting Read's buffer must be granted back before the
  // Read returns, or a Read over the window never sees its end.
  const SessionPair p = open("FAST-000002-ABCDE");
  const size_t n = 2 * static_cast<size_t>(kRecvWindow) + 12345;
  auto read = waitingRead(p.device, 3, n);
  const std::vector<char> data = Pattern(3, n);
  ASSERT_EQ(WriteWithin(api(), p.client, 3, data.data(), n), 0);
  auto [rc, got] = read.get();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(got == data);
}

TEST_P(FastPathTest, CheckBufferCountsBytesAlreadyInAWaitingRead) {
  const SessionPair p = open("FAST-000003-ABCDE");
  const std::vector<char> data = Pattern(2, 100 << 10);
  auto read = waitingRead(p.device, 2, data.size());
  ASSERT_EQ(WriteWithin(api(), p.client, 2, data.data(), 30 << 10), 0);
  EXPECT_TRUE(awaitReady(p.device, 2, 30 << 10));
  ASSERT_EQ(WriteWithin(api(), p.client, 2, data.data() + (30 << 10), data.size() - (30 << 10)), 0);
  auto [rc, got] = read.get();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(awaitReady(p.device, 2, 0));
}

TEST_P(FastPathTest, TimedOutWaitingReadReturnsItsBytesAndTheStreamGoesOn) {
  const SessionPair p = open("FAST-000004-ABCDE");
  const std::vector<char> data = Pattern(1, 200 << 10);
  auto read = waitingRead(p.device, 1, 100 << 10, 600);
  ASSERT_EQ(WriteWithin(api(), p.client, 1, data.data(), 40 << 10), 0);
  auto [rc, first] = read.get();
  EXPECT_EQ(rc, P2P_ERROR_TIME_OUT);
  ASSERT_EQ(first.size(), size_t{40} << 10);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
  // Nothing of it is counted twice, and what follows comes after it.
  uint32_t ready = 1;
  ASSERT_EQ(api().Check_Buffer(p.device, 1, nullptr, &ready), 0);
  EXPECT_EQ(ready, 0u);
  ASSERT_EQ(WriteWithin(api(), p.client, 1, data.data() + first.size(), data.size() - first.size()), 0);
  std::vector<char> rest(data.size() - first.size());
  ASSERT_EQ(ReadAll(api(), p.device, 1, rest.data(), rest.size()), 0);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + static_cast<std::ptrdiff_t>(first.size())));
}

TEST_P(FastPathTest, CloseEndsAWaitingReadWithTheBytesItHolds) {
  struct Case {
    const char *uid;
    bool remote;  // the peer closes, else ForceClose on this side
    int32_t code;
  };
  const Case cases[] = {{"FAST-000005-ABCDE", true, P2P_ERROR_SESSION_CLOSED_REMOTE},
                        {"FAST-000006-ABCDE", false, P2P_ERROR_SESSION_CLOSED_CALLED}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uid);
    const SessionPair p = open(c.uid);
    const std::vector<char> data = Pattern(4, 20 << 10);
    auto read = waitingRead(p.device, 4, 100 << 10);
    ASSERT_EQ(WriteWithin(api(), p.client, 4, data.data(), data.size()), 0);
    ASSERT_TRUE(awaitReady(p.device, 4, static_cast<uint32_t>(data.size())));
    const auto t0 = Clock::now();
    EXPECT_EQ(api().ForceClose(c.remote ? p.client : p.device), 0);
    auto [rc, got] = read.get();
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_EQ(rc, c.code);
    if (c.remote) {
      EXPECT_TRUE(got == data);
      EXPECT_EQ(api().ForceClose(p.device), 0);
    } else {
      EXPECT_EQ(api().ForceClose(p.client), 0);
    }
  }
}

}  // namespace
}  // namespace rdz::p2p::test
