// Talk on a PPPP tunnel against the camera simulator through the real P2P
// libraries, for chunk sizes on both sides of every batching edge: the device's
// talk sink receives every byte in order (SHA-256 of all that was sent against all
// that arrived), in frames of whole chunks and never more than 1024 bytes, each
// call reports its send or 0 when it only held the chunk, and the stop sends what
// was still held.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "camera_sim.h"
#include "sim_login_env.h"

namespace rdz {
namespace {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

Digest Sha256(const Bytes &data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

template <class F>
bool WaitFor(F f, uint32_t limitMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

constexpr uint32_t kSizes[] = {160, 164, 204, 205, 320, 512, 1000, 1024};
constexpr int kChunksPerSize = 23;  // not a multiple of five: the stop has chunks to send
constexpr uint32_t kMaxFrame = 1024;

class TalkBatchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_.uid = "XXXX-731001-TALKB";
    dev_.network = sim::Network::kPppp;
    dev_.logins = sim::kLoginPlain;
    ASSERT_EQ(sim_.Start({dev_}), 0);
    ASSERT_EQ(QVP2P_Login(&handle_, dev_.uid.c_str(), dev_.user.c_str(), dev_.password.c_str()), 0);
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(QVP2P_Logout(handle_), 0);
    }
    sim_.Stop();
  }
  sim::SessionTalk Last() const {
    auto report = sim_.Talk(dev_.uid);
    return report.sessions.empty() ? sim::SessionTalk{} : report.sessions.back();
  }

  sim::Simulator sim_;
  sim::DeviceConfig dev_;
  QVP2P_HANDLE handle_ = nullptr;
};

TEST_F(TalkBatchE2E, EveryByteArrivesInOrderInWholeChunkFramesOfAtMost1024) {
  std::mt19937 rng(20270103);
  for (uint32_t size : kSizes) {
    SCOPED_TRACE("chunks of " + std::to_string(size));
    const size_t framesBefore = Last().frames.size();
    const uint64_t bytesBefore = Last().stats.bytes;
    ASSERT_EQ(QVP2P_StartVoice(handle_, 1), 0);
    Bytes sent;
    int sends = 0;
    for (int i = 0; i < kChunksPerSize; ++i) {
      Bytes chunk(size);
      for (auto &b : chunk) b = static_cast<uint8_t>(rng());
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      // The tunnel's talk send reports 0 for a frame handed to the channel; a call
      // that only held its chunk reports 0 too, so every result here is 0.
      EXPECT_EQ(QVP2P_SendVoiceData(handle_, chunk.data(), size, 0, 0), 0) << "chunk " << i;
      ++sends;
    }
    ASSERT_EQ(QVP2P_StopVoice(handle_), 0);
    const uint64_t want = bytesBefore + sent.size();
    ASSERT_TRUE(WaitFor([&] { return Last().stats.bytes >= want; })) << Last().stats.bytes << " of " << want;
    const sim::SessionTalk t = Last();
    EXPECT_EQ(t.stats.bytes, want);
    EXPECT_EQ(t.stats.badHeaders, 0u);
    Bytes arrived;
    size_t frames = 0;
    for (size_t i = framesBefore; i < t.frames.size(); ++i) {
      const Bytes &p = t.frames[i].payload;
      EXPECT_LE(p.size(), kMaxFrame) << "frame " << i;
      EXPECT_EQ(p.size() % size, 0u) << "frame " << i << " splits a chunk";
      EXPECT_LE(p.size() / size, 5u) << "frame " << i;
      arrived.insert(arrived.end(), p.begin(), p.end());
      ++frames;
    }
    EXPECT_EQ(Sha256(arrived), Sha256(sent)) << arrived.size() << " bytes arrived of " << sent.size();
    // Small chunks still go five to a frame; large ones as many as fit.
    const size_t perFrame = std::min<size_t>(5, kMaxFrame / size);
    EXPECT_EQ(frames, (kChunksPerSize + perFrame - 1) / perFrame);
    std::printf("[ talk ] chunks of %4u: %d sends, %zu frames, %zu bytes\n", size, sends, frames, arrived.size());
  }
}

}  // namespace
}  // namespace rdz
