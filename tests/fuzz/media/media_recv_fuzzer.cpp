// Random frame streams, in random read-chunk sizes, through both live receive loops
// over the real tunnels on the fake P2P library. Every delivery is read whole, so
// ASan catches a length that runs past what the loop handed over.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "session/session_handle.h"
#include "base/os.h"
#include "fake_p2p.h"
#include "media/live_stream.h"
#include "security/p2p_crypto.h"
#include "transport/daza_net.h"
#include "transport/kw_daza_net.h"

namespace {

using rdz::testing::FakeP2P;
using rdz::testing::P2POp;

rdz::SessionHandle *g_current = nullptr;
size_t g_lastPending = 0;
int g_stalls = 0;

struct World {
  World() {
    for (FakeP2P *f : {&ppcs, &pppp}) {
      f->SetRecordLimit(0);
      // Once every byte has arrived nothing more comes: time-outs pass quickly, and
      // the loop is stopped when the channel is drained or no read makes progress.
      f->OnCall([f](P2POp op) {
        if (op != P2POp::kCheckBuffer || g_current == nullptr || !f->AllArrived()) return;
        rdz::test_seams::AdvanceClock(5000);
        size_t pending = f->Pending(2);
        g_stalls = pending == g_lastPending ? g_stalls + 1 : 0;
        g_lastPending = pending;
        if (pending == 0 || g_stalls >= 8) g_current->s32StreamRun.store(2);
      });
    }
    crypto.Init("AAAA-000001-ABCDE");
    crypto.SetGeneration(0);
  }
  FakeP2P ppcs{rdz::P2PLibrary::kPpcs};
  FakeP2P pppp{rdz::P2PLibrary::kPppp};
  rdz::CP2PCrypto crypto;
};

volatile uint32_t g_sink = 0;

void OnStream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t sum = static_cast<uint32_t>(type);
  for (uint32_t i = 0; i < length; ++i) sum += p[i];
  g_sink = g_sink + sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *world = new World();
  FuzzedDataProvider in(data, size);
  const bool usePppp = in.ConsumeBool();
  const uint32_t audioType = in.ConsumeIntegralInRange<uint32_t>(0, 2);
  const bool encrypted = in.ConsumeBool();
  const int32_t netType = in.ConsumeIntegralInRange<int32_t>(0, 2);
  const size_t chunk = in.ConsumeIntegralInRange<size_t>(1, 4096);
  const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();

  FakeP2P &fake = usePppp ? world->pppp : world->ppcs;
  fake.Reset();
  // At most a few pieces: a PPPP read sleeps 10 ms per piece it waits for.
  fake.Deliver(2, stream, std::max(chunk, stream.size() / 4 + 1));

  auto s = std::make_unique<rdz::SessionHandle>();
  rdz::MutexInit(&s->csResponse);
  if (usePppp) {
    s->pTunnel = std::make_unique<rdz::CKWSTun>();
  } else {
    s->pTunnel = std::make_unique<rdz::CSYSTun>();
  }
  s->m_s32Handle = FakeP2P::kSession;
  s->s32NetType = netType;
  s->stStreamInfo.u32AudioType = audioType;
  if (encrypted) {
    s->stLoginInfo.s32LoginKind = 1;
    s->pCrypto.reset(&world->crypto);  // borrowed: released before the session goes
  }
  s->pfnStream = OnStream;
  s->s32StreamRun = 1;
  g_lastPending = stream.size();
  g_stalls = 0;
  g_current = s.get();
  rdz::ThreadStreamRecv(s.get());
  g_current = nullptr;
  (void)s->pCrypto.release();
  rdz::MutexDestroy(&s->csResponse);
  rdz::test_seams::ResetClock();
  return 0;
}
