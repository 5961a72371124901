// One context shared by a sender and several readers, as a session uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "security_test_util.h"

namespace rdz {
namespace {

// Hammers one bound context from four threads, once per generation, and counts the buffers that do
// not survive Encrypt followed by Decrypt. All binding and the choice of generation finish before
// the first thread starts, so the threads share just the finished context and the atomic counter.
// Each has its own generator and buffers of 16 to 715 bytes, on both sides of the 400-byte AES
// limit. The counter is read after every join.
TEST(CryptoThreads, ConcurrentEncryptAndDecryptOnOneContextRoundTrip) {
  for (int generation : {0, 1}) {
    CP2PCrypto c;
    c.InitV22("IIII-010203-ABCDE", "admin", "pw", nullptr);
    ASSERT_EQ(c.InitExt("IIII-010203-ABCDE", "admin", "pw"), 0);
    c.SetGeneration(generation);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&c, &failures, t] {
        std::mt19937 gen(static_cast<uint32_t>(t));
        for (int round = 0; round < 500; ++round) {
          std::vector<uint8_t> plain(static_cast<size_t>(16 + gen() % 700));
          for (auto &b : plain)
            b = static_cast<uint8_t>(gen());
          plain[0] = 0x42;  // never the refused prefix
          auto buffer = plain;
          c.Encrypt(buffer.data(), static_cast<int32_t>(buffer.size()));
          c.Decrypt(buffer.data(), static_cast<int32_t>(buffer.size()));
          if (buffer != plain) failures.fetch_add(1);
        }
      });
    }
    for (auto &th : threads)
      th.join();
    EXPECT_EQ(failures.load(), 0) << "generation " << generation;
  }
}

}  // namespace
}  // namespace rdz
