// One tunnel object serves every thread of its session, each on its own channel.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "fake_p2p.h"
#include "transport/daza_net.h"
#include "transport/kw_daza_net.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using testing::FakeP2P;
using testing::MakeAvFrame;

constexpr int32_t kH = FakeP2P::kSession;
constexpr int kFrames = 40;

// Byte i is (frame * 31 + i) mod 256, so frame 2 starts 62, 63, 64. The start value changes with
// the frame number, so a frame that arrives out of turn or shifted fails the comparison.
std::vector<uint8_t> Body(int frame, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(frame * 31 + i);
  return v;
}

// Everything to be read is delivered before a thread starts; then two readers and one sender share
// the same tunnel object. The piece sizes 333 and 77 don't line up with the frames: the first live
// frame is 16 + 700 = 716 bytes, so each reader must join pieces while the others run.
template <typename Tun>
void RunChannelsAtOnce(P2PLibrary lib) {
  FakeP2P fake(lib);
  Tun tun;
  std::vector<uint8_t> live, playback;
  for (int i = 0; i < kFrames; ++i) {
    auto f = MakeAvFrame(wire::kFlagVideo, Body(i, 700 + i), i, 0);
    live.insert(live.end(), f.begin(), f.end());
    auto p = MakeAvFrame(wire::kFlagAudio, Body(i + 100, 90 + i), i, 0);
    playback.insert(playback.end(), p.begin(), p.end());
  }
  fake.Deliver(wire::kChannelLive, live, 333);
  fake.Deliver(wire::kChannelPlayback, playback, 77);

  int liveOk = 0, playOk = 0, sent = 0;
  // The expected size and content are worked out from the loop index, so one skipped frame makes
  // the later ones mismatch too. Playback bodies were built from i + 100, hence the base argument.
  auto reader = [&](int ch, int *ok, bool playbackReader, int base) {
    std::vector<uint8_t> buf(64 * 1024);
    for (int i = 0; i < kFrames; ++i) {
      int32_t r = playbackReader ? tun.DAZA_ReadPlaybackFrame(kH, ch, buf.data(), 65536, 5000)
                                 : tun.DAZA_ReadAVFrame(kH, ch, buf.data(), 65536, 5000);
      const size_t n = (playbackReader ? 90 : 700) + static_cast<size_t>(i);
      if (r == static_cast<int32_t>(16 + n) && std::equal(buf.begin() + 16, buf.begin() + 16 + n, Body(i + base, n).begin())) {
        ++*ok;
      }
    }
  };
  std::thread t1(reader, wire::kChannelLive, &liveOk, false, 0);
  std::thread t2(reader, wire::kChannelPlayback, &playOk, true, 100);
  std::thread t3([&] {
    for (int i = 0; i < kFrames; ++i) {
      auto cmd = Body(i, 24 + i);
      if (tun.DAZA_SendData(kH, wire::kChannelCommand, cmd.data(), static_cast<uint32_t>(cmd.size())) ==
          static_cast<int32_t>(cmd.size())) {
        ++sent;
      }
      // Talk goes out between the commands from the same thread. The command channel is later
      // compared byte for byte, so talk data straying into it would show.
      tun.DAZA_SendTalk(kH, cmd.data(), static_cast<uint32_t>(cmd.size()), 0, 0);
    }
  });
  // Each counter is written by one thread only and read after the joins, which is why plain ints
  // are enough.
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(liveOk, kFrames);
  EXPECT_EQ(playOk, kFrames);
  EXPECT_EQ(sent, kFrames);
  std::vector<uint8_t> expected;
  for (int i = 0; i < kFrames; ++i) {
    auto cmd = Body(i, 24 + i);
    expected.insert(expected.end(), cmd.begin(), cmd.end());
  }
  EXPECT_EQ(fake.Written(wire::kChannelCommand), expected);
  EXPECT_EQ(fake.Pending(wire::kChannelLive), 0u);
  EXPECT_EQ(fake.Pending(wire::kChannelPlayback), 0u);
}

TEST(TunnelThreads, CSYSTunChannelsAtOnce) { RunChannelsAtOnce<CSYSTun>(P2PLibrary::kPpcs); }
TEST(TunnelThreads, CKWSTunChannelsAtOnce) { RunChannelsAtOnce<CKWSTun>(P2PLibrary::kPppp); }

}  // namespace
}  // namespace rdz
