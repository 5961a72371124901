// Random talk chunk sequences through QVP2P_SendVoiceData's sender over the real
// tunnels on the fake P2P library: chunk sizes around the batch buffer's edge on
// PPPP (five chunks to a frame, held ones sent first when the next does not fit,
// what is left still held), any size on PPCS (a frame each). The bytes
// written on channel 1 are checked against every accepted chunk, and the held
// length never passes the batch buffer (a field ASan does not guard).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "session/session_handle.h"
#include "fake_p2p.h"
#include "media/talk.h"
#include "transport/daza_net.h"
#include "transport/kw_daza_net.h"
#include "proto/device_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
using rdz::testing::FakeP2P;

constexpr uint32_t kBatchBuffer = sizeof(rdz::SessionHandle::au8TalkBuf);
constexpr uint32_t kBatchChunks = 5;

struct World {
  World() {
    ppcs.SetRecordLimit(0);
    pppp.SetRecordLimit(0);
  }
  FakeP2P ppcs{rdz::P2PLibrary::kPpcs};
  FakeP2P pppp{rdz::P2PLibrary::kPppp};
};

void AppendFrame(Bytes *out, const Bytes &payload) {
  uint8_t header[rdz::wire::kAvHeaderSize];
  rdz::wire::StoreAvHeader(header, rdz::wire::kFlagAudio, static_cast<uint32_t>(payload.size()), 0, 0);
  out->insert(out->end(), header, header + sizeof header);
  out->insert(out->end(), payload.begin(), payload.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *world = new World();
  FuzzedDataProvider in(data, size);
  const bool usePppp = in.ConsumeBool();
  const int chunks = in.ConsumeIntegralInRange<int>(1, 40);

  FakeP2P &fake = usePppp ? world->pppp : world->ppcs;
  fake.Reset();
  auto s = std::make_unique<rdz::SessionHandle>();
  if (usePppp) {
    s->pTunnel = std::make_unique<rdz::CKWSTun>();
  } else {
    s->pTunnel = std::make_unique<rdz::CSYSTun>();
  }
  s->m_s32Handle = FakeP2P::kSession;
  s->s32TalkOn = 1;

  Bytes expected;
  Bytes held;  // PPPP: the chunks waiting for a frame
  uint32_t heldCount = 0;
  for (int i = 0; i < chunks && in.remaining_bytes() > 0; ++i) {
    const int form = in.ConsumeIntegralInRange<int>(0, 3);
    uint32_t length = form == 0   ? in.ConsumeIntegralInRange<uint32_t>(0, 64)
                      : form == 1 ? in.ConsumeIntegralInRange<uint32_t>(kBatchBuffer - 8, kBatchBuffer + 8)
                      : form == 2 ? in.ConsumeIntegralInRange<uint32_t>(150, 260)
                                  : in.ConsumeIntegralInRange<uint32_t>(0, 70000);
    Bytes chunk = in.ConsumeBytes<uint8_t>(length);
    chunk.resize(length, static_cast<uint8_t>(i));
    // An exact copy, so that a read past the chunk is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length == 0 ? 1 : length]);
    std::copy(chunk.begin(), chunk.end(), copy.get());
    const int32_t r = rdz::TalkSend(s.get(), length == 0 ? nullptr : copy.get(), length, 0, 0);

    if (length == 0) {
      if (r != QVP2P_ERROR_PARAM) std::abort();
    } else if (!usePppp) {
      if (r != 0) std::abort();
      AppendFrame(&expected, chunk);
    } else if (length > kBatchBuffer) {
      if (r != QVP2P_ERROR_PARAM) std::abort();
    } else {
      // A chunk that does not fit beside the held ones sends them first; no chunk
      // is ever dropped, and no frame passes the buffer.
      if (held.size() + length > kBatchBuffer) {
        AppendFrame(&expected, held);
        held.clear();
        heldCount = 0;
      }
      held.insert(held.end(), chunk.begin(), chunk.end());
      ++heldCount;
      if (heldCount >= kBatchChunks) {
        AppendFrame(&expected, held);
        held.clear();
        heldCount = 0;
      }
      if (r != 0) std::abort();
    }
    if (s->u32TalkLen > kBatchBuffer || s->u32TalkLen != held.size() || s->u32TalkCount != heldCount) std::abort();
  }
  if (fake.Written(rdz::wire::kChannelTalk) != expected) std::abort();
  return 0;
}
