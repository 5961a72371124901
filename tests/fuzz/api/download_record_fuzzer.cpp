// Random channel-5 streams, in random read-chunk sizes, through the download record
// thread over the real tunnels on the fake P2P library: markers, lengths past what
// was read, kinds, records before the start record. Every delivery is read whole, so
// ASan catches a length that runs past the record the thread read.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "RiDizIvo.h"
#include "media/recordings.h"
#include "session/session_handle.h"
#include "base/os.h"
#include "fake_p2p.h"
#include "transport/daza_net.h"
#include "transport/kw_daza_net.h"
#include "proto/device_wire.h"

namespace {

using rdz::testing::FakeP2P;
using rdz::testing::P2POp;

rdz::SessionHandle *g_current = nullptr;
size_t g_lastPending = 0;
int g_stalls = 0;

struct Seen {
  bool ended = false;  // the end delivery (no data) came
  uint64_t bytes = 0;
};
Seen g_seen;

struct World {
  World() {
    for (FakeP2P *f : {&ppcs, &pppp}) {
      f->SetRecordLimit(0);
      // Once every byte has arrived nothing more comes: time-outs pass at once, and
      // the thread is stopped when the channel is drained or no read makes progress.
      f->OnCall([f](P2POp op) {
        if (op != P2POp::kCheckBuffer || g_current == nullptr || !f->AllArrived()) return;
        rdz::test_seams::AdvanceClock(10000);
        size_t pending = f->Pending(rdz::wire::kChannelDownload);
        g_stalls = pending == g_lastPending ? g_stalls + 1 : 0;
        g_lastPending = pending;
        if (pending == 0 || g_stalls >= 8) g_current->s32DownloadRun.store(0);
      });
    }
  }
  FakeP2P ppcs{rdz::P2PLibrary::kPpcs};
  FakeP2P pppp{rdz::P2PLibrary::kPppp};
};

volatile uint32_t g_sink = 0;

void OnRecord(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *) {
  if (type != 0 || g_seen.ended) std::abort();  // nothing after the end delivery
  if (data == nullptr) {
    if (length != 0) std::abort();
    g_seen.ended = true;
    return;
  }
  if (length > rdz::recordings::kFrameBufferSize) std::abort();  // a start record may be empty
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum += p[i];
  g_sink = g_sink + sum;
  g_seen.bytes += length;
}

void OnEvent(QVP2P_HANDLE, int32_t event, void *) {
  if (event != QVP2P_DOWNLOAD_EVENT_BROKEN && event != QVP2P_DOWNLOAD_EVENT_BAD_FRAME) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *world = new World();
  FuzzedDataProvider in(data, size);
  const bool usePppp = in.ConsumeBool();
  const size_t chunk = in.ConsumeIntegralInRange<size_t>(1, 4096);
  const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();

  FakeP2P &fake = usePppp ? world->pppp : world->ppcs;
  fake.Reset();
  // At most a few pieces: a PPPP read sleeps 10 ms per piece it waits for.
  fake.Deliver(rdz::wire::kChannelDownload, stream, std::max(chunk, stream.size() / 4 + 1));

  auto s = std::make_unique<rdz::SessionHandle>();
  if (usePppp) {
    s->pTunnel = std::make_unique<rdz::CKWSTun>();
  } else {
    s->pTunnel = std::make_unique<rdz::CSYSTun>();
  }
  s->m_s32Handle = FakeP2P::kSession;
  s->pfnDownload = OnRecord;
  s->pfnDownloadEvent = OnEvent;
  s->s32DownloadRun = 1;
  g_seen = Seen{};
  g_lastPending = stream.size();
  g_stalls = 0;
  g_current = s.get();
  rdz::ThreadDownload(s.get());
  g_current = nullptr;
  // The records delivered are never more than the bytes that came.
  if (g_seen.bytes > stream.size()) std::abort();
  const int32_t state = s->s32DownloadState.load();
  if (g_seen.ended != (state == rdz::recordings::kDownFinished)) std::abort();
  rdz::test_seams::ResetClock();
  return 0;
}
