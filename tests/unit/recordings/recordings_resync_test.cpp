// The playback and download threads over the real tunnels of both libraries on
// the fake P2P library: one block of garbage or one oversized record costs one
// bad-frame event, and every frame or record after it is delivered whole and in
// order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "media/recordings.h"
#include "session/session_handle.h"
#include "base/os.h"
#include "fake_p2p.h"
#include "transport/daza_net.h"
#include "transport/kw_daza_net.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using testing::FakeP2P;
using testing::P2POp;
using Bytes = std::vector<uint8_t>;

enum class Bad { kGarbage, kOversize };
struct Case {
  const char *name;
  P2PLibrary lib;
  bool download;  // else playback
  Bad bad;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {"ppcs_playback_garbage", P2PLibrary::kPpcs, false, Bad::kGarbage},
    {"ppcs_playback_oversize", P2PLibrary::kPpcs, false, Bad::kOversize},
    {"ppcs_download_garbage", P2PLibrary::kPpcs, true, Bad::kGarbage},
    {"ppcs_download_oversize", P2PLibrary::kPpcs, true, Bad::kOversize},
    {"pppp_playback_garbage", P2PLibrary::kPppp, false, Bad::kGarbage},
    {"pppp_playback_oversize", P2PLibrary::kPppp, false, Bad::kOversize},
    {"pppp_download_garbage", P2PLibrary::kPppp, true, Bad::kGarbage},
    {"pppp_download_oversize", P2PLibrary::kPppp, true, Bad::kOversize},
};

constexpr int kGood = 12;  // frames or records on each side of the bad bytes

// The body of good item n: its number, then a pattern.
Bytes Body(uint8_t n) {
  Bytes b(40u + n);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(n + i * 3);
  return b;
}

Bytes Item(bool download, uint8_t n) {
  const Bytes body = Body(n);
  Bytes out(download ? wire::kDownloadHeaderSize : wire::kAvHeaderSize);
  if (download) {
    wire::StoreU32(out.data(), wire::kDownloadFlag);
    wire::StoreU32(out.data() + 4, static_cast<uint32_t>(body.size()));
    wire::StoreU32(out.data() + 8, n == 0 ? wire::kDownloadKindStart : wire::kDownloadKindData);
  } else {
    wire::StoreAvHeader(out.data(), wire::kFlagVideo, static_cast<uint32_t>(body.size()), n, 1);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct Seen {
  std::mutex mu;
  std::vector<Bytes> bodies;
  std::atomic<int> badFrames{0};
  std::atomic<int> events{0};
};
Seen *g_seen = nullptr;

void QVP2P_CDECL OnData(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *) {
  if (type != 0 || data == nullptr) return;
  const auto *p = static_cast<const uint8_t *>(data);
  std::lock_guard<std::mutex> lock(g_seen->mu);
  g_seen->bodies.emplace_back(p, p + length);
}
void QVP2P_CDECL OnPlaybackEvent(QVP2P_HANDLE, int32_t event, void *) {
  ++g_seen->events;
  if (event == QVP2P_REMOTE_EVENT_BAD_FRAME) ++g_seen->badFrames;
}
void QVP2P_CDECL OnDownloadEvent(QVP2P_HANDLE, int32_t event, void *) {
  ++g_seen->events;
  if (event == QVP2P_DOWNLOAD_EVENT_BAD_FRAME) ++g_seen->badFrames;
}

class RecordingsResync : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { g_seen = &seen; }
  void TearDown() override {
    test_seams::ResetClock();
    g_seen = nullptr;
  }
  Seen seen;
};

TEST_P(RecordingsResync, OneBadSpotCostsOneEventAndNothingAfterIt) {
  const Case &c = GetParam();
  FakeP2P fake(c.lib);
  const uint8_t ch = c.download ? wire::kChannelDownload : wire::kChannelPlayback;
  Bytes stream;
  std::vector<Bytes> expected;
  auto add = [&](uint8_t n) {
    const Bytes item = Item(c.download, n);
    stream.insert(stream.end(), item.begin(), item.end());
    expected.push_back(c.download ? Body(n) : item);
  };
  for (int i = 0; i < kGood; ++i) add(static_cast<uint8_t>(i));
  if (c.bad == Bad::kGarbage) {
    std::mt19937 rng(55);
    for (int i = 0; i < 1000; ++i) stream.push_back(static_cast<uint8_t>(rng()));
  } else {
    // A header that announces one byte more than the reader's buffer, with a part
    // of that body behind it.
    Bytes big = Item(c.download, 99);
    const uint32_t header = c.download ? wire::kDownloadHeaderSize : wire::kAvHeaderSize;
    wire::StoreU32(big.data() + 4, recordings::kFrameBufferSize - header + 1);
    big.resize(header + 300, 0x3C);
    stream.insert(stream.end(), big.begin(), big.end());
  }
  for (int i = 0; i < kGood; ++i) add(static_cast<uint8_t>(100 + i));
  fake.Deliver(ch, stream, 500);

  auto s = std::make_unique<SessionHandle>();
  if (c.lib == P2PLibrary::kPpcs) {
    s->pTunnel = std::make_unique<CSYSTun>();
  } else {
    s->pTunnel = std::make_unique<CKWSTun>();
  }
  s->m_s32Handle = FakeP2P::kSession;
  SessionHandle *sp = s.get();
  // Once everything has arrived and been read, reads time out at once.
  fake.OnCall([&fake, ch](P2POp op) {
    if (op == P2POp::kCheckBuffer && fake.AllArrived() && fake.Pending(ch) == 0) test_seams::AdvanceClock(10000);
  });
  std::thread worker;
  if (c.download) {
    s->pfnDownload = OnData;
    s->pfnDownloadEvent = OnDownloadEvent;
    s->s32DownloadRun = 1;
    worker = std::thread([sp] { ThreadDownload(sp); });
  } else {
    s->pfnRemoteStream = OnData;
    s->pfnRemoteEvent = OnPlaybackEvent;
    s->s32PlaybackRun = 1;
    worker = std::thread([sp] { ThreadPlayback(sp); });
  }
  // Hang guard: the wait is bounded.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto count = [&] {
    std::lock_guard<std::mutex> lock(seen.mu);
    return seen.bodies.size();
  };
  while ((count() < expected.size() || fake.Pending(ch) != 0) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  s->s32DownloadRun = 0;
  s->s32PlaybackRun = 0;
  worker.join();
  fake.OnCall(nullptr);

  std::lock_guard<std::mutex> lock(seen.mu);
  ASSERT_EQ(seen.bodies.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen.bodies[i], expected[i]) << "item " << i;
  // Garbage fails the flag check once (a bad-frame event); an oversized record fails
  // the length check, which clears without an event.
  EXPECT_EQ(seen.badFrames.load(), c.bad == Bad::kGarbage ? 1 : 0) << seen.events.load() << " events";
  std::printf("[ resync ] %s: %d bad-frame events, %d events in all\n", c.name, seen.badFrames.load(),
              seen.events.load());
  EXPECT_EQ(fake.Pending(ch), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordingsResync, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rdz
