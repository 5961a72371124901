// Random byte streams, in random read-chunk sizes, through the response reader and
// the three frame readers of both tunnels, with the clears their callers make
// after a bad header. The reader's buffer is sized exactly, so ASan catches any
// write past it; every frame a reader returns is whole by its own header, also
// after a resynchronisation, and a scan never drops more than the stream held.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fake_p2p.h"
#include "base/os.h"
#include "transport/daza_net.h"
#include "transport/kw_daza_net.h"
#include "transport/tunnel_engine.h"
#include "proto/device_wire.h"

namespace {

using rdz::testing::FakeP2P;
using rdz::testing::P2POp;

constexpr int32_t kH = FakeP2P::kSession;
constexpr uint32_t kTimeoutMs = 500;

struct World {
  World() {
    // Once every byte has arrived, nothing more will come: let the time-out pass.
    for (FakeP2P *f : {&ppcs, &pppp}) {
      f->SetRecordLimit(0);
      f->OnCall([f](P2POp op) {
        if (op == P2POp::kCheckBuffer && f->AllArrived()) rdz::test_seams::AdvanceClock(1000);
      });
    }
  }
  FakeP2P ppcs{rdz::P2PLibrary::kPpcs};
  FakeP2P pppp{rdz::P2PLibrary::kPppp};
};

uint32_t HeaderSize(int reader) {
  if (reader == 0 || reader == 4) return rdz::wire::kCmdHeaderSize;
  return reader == 3 ? rdz::wire::kDownloadHeaderSize : rdz::wire::kAvHeaderSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *world = new World();
  FuzzedDataProvider in(data, size);
  const bool usePppp = in.ConsumeBool();
  const int reader = in.ConsumeIntegralInRange<int>(0, 4);
  const size_t chunk = in.ConsumeIntegralInRange<size_t>(1, 4096);
  const uint32_t frameBuffer = in.ConsumeIntegralInRange<uint32_t>(0, 70000);
  const int reads = in.ConsumeIntegralInRange<int>(1, 4);
  const bool drain = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();

  FakeP2P &fake = usePppp ? world->pppp : world->ppcs;
  // A tunnel per input: what one input left in a channel's carry is not the next's.
  rdz::CSYSTun sys;
  rdz::CKWSTun kw;
  rdz::CEngineTun &tun = usePppp ? static_cast<rdz::CEngineTun &>(kw) : sys;
  fake.Reset();
  const int channel = reader == 0 || reader == 4 ? 0 : reader == 1 ? 2 : reader == 2 ? 3 : 5;
  // At most a few pieces: a PPPP reader sleeps 10 ms per piece it waits for.
  fake.Deliver(static_cast<uint8_t>(channel), stream, std::max(chunk, stream.size() / 4));

  const uint32_t bufferSize = reader == 0 || reader == 4 ? rdz::wire::kCmdFrameMax : frameBuffer;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize == 0 ? 1 : bufferSize]);
  for (int i = 0; i < reads; ++i) {
    int32_t r;
    switch (reader) {
      case 0:
        r = tun.DAZA_RecvResponse(kH, channel, buffer.get(), bufferSize, kTimeoutMs);
        break;
      case 1:
        r = tun.DAZA_ReadAVFrame(kH, channel, buffer.get(), bufferSize, kTimeoutMs);
        break;
      case 2:
        r = tun.DAZA_ReadPlaybackFrame(kH, channel, buffer.get(), bufferSize, kTimeoutMs);
        break;
      case 3:
        r = tun.DAZA_ReadDownloadFrame(kH, channel, buffer.get(), bufferSize, kTimeoutMs);
        break;
      default:
        r = usePppp ? kw.DAZA_RecvResponseEx(kH, channel, buffer.get(), bufferSize, kTimeoutMs)
                    : tun.DAZA_RecvResponse(kH, channel, buffer.get(), bufferSize, kTimeoutMs);
        break;
    }
    if (r > static_cast<int32_t>(bufferSize)) __builtin_trap();
    if (r > 0 && rdz::wire::LoadU32(buffer.get() + 4) + HeaderSize(reader) != static_cast<uint32_t>(r)) {
      __builtin_trap();
    }
    if (drain && (r == -1010 || r == -1020 || r == -1023)) {
      if (channel == 3 || channel == 5) {
        tun.DAZA_ClearResidual(kH, channel);
      } else {
        tun.DAZA_ClearBuffered(kH, channel);
      }
    }
    if (r < 0 && r != -1010 && r != -1020 && r != -1023) break;
  }
  if (tun.Engine().ResyncDropped(channel) > stream.size()) __builtin_trap();
  rdz::test_seams::ResetClock();
  return 0;
}
