// Channel-0 byte streams through the response reader of both tunnels into the slot,
// then QVP2P_GetConfig takes the reply: plain, generation 0 and generation 1 sessions,
// the 0xF005 checksum check and the capability set, buffers of any size (exactly
// sized, so ASan catches a write past them).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "RiDizIvo.h"
#include "session/session.h"
#include "session/session_handle.h"
#include "session/session_registry.h"
#include "session/tunables.h"
#include "base/os.h"
#include "fake_p2p.h"
#include "security/p2p_crypto.h"
#include "transport/daza_net.h"
#include "transport/kw_daza_net.h"
#include "proto/device_wire.h"

namespace {

using rdz::testing::FakeP2P;
using rdz::testing::P2POp;

constexpr char kUid[] = "AAAA-000001-ABCDE";

struct World {
  World() {
    for (FakeP2P *f : {&ppcs, &pppp}) {
      f->SetRecordLimit(0);
      f->OnCall([f](P2POp op) {
        if (op == P2POp::kCheckBuffer && f->AllArrived()) rdz::test_seams::AdvanceClock(1000);
      });
    }
    gen0.Init(kUid);
    gen0.SetGeneration(0);
    gen1.InitV22(kUid, "admin", "pw", nullptr);
    gen1.InitExt(kUid, "admin", "pw");
    gen1.SetGeneration(1);
    // Every wait ends at its first look: the reply is in the slot or it never comes.
    rdz::test_seams::SetCommandTimeoutScale(0);
  }
  FakeP2P ppcs{rdz::P2PLibrary::kPpcs};
  FakeP2P pppp{rdz::P2PLibrary::kPppp};
  rdz::CP2PCrypto gen0, gen1;
};

// What the response reader does with each frame it reads, until the channel is dry.
void ReadIntoSlot(rdz::SessionHandle *s, rdz::CP2PTun &tun) {
  std::vector<uint8_t> frame(rdz::kRespSlotSize);
  for (int pass = 0; pass < 8; ++pass) {
    std::fill(frame.begin(), frame.end(), 0);
    int32_t r = tun.DAZA_RecvResponse(FakeP2P::kSession, rdz::wire::kChannelCommand, frame.data(),
                                      rdz::kRespSlotSize, 500);
    if (r > static_cast<int32_t>(rdz::kRespSlotSize)) std::abort();
    if (r > 0 && rdz::wire::LoadU32(frame.data() + rdz::wire::kCmdOffType) != rdz::session::kCmdStreamCtrlSet) {
      rdz::MutexGuard guard(&s->csResponse);
      std::memcpy(s->au8RespSlot, frame.data(), rdz::kRespSlotSize);
      s->bRespHeld = true;
    } else if (r == QVP2P_ERROR_HEAD) {
      tun.DAZA_ClearBuffered(FakeP2P::kSession, rdz::wire::kChannelCommand);
    } else if (r < 0 && r != QVP2P_ERROR_READ && r != QVP2P_ERROR_FRAME) {
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *world = new World();
  FuzzedDataProvider in(data, size);
  const bool usePppp = in.ConsumeBool();
  const int kind = in.ConsumeIntegralInRange<int>(0, 2);  // plain, generation 0, generation 1
  const uint32_t bufferSize = in.ConsumeIntegralInRange<uint32_t>(1, 6000);
  const size_t chunk = in.ConsumeIntegralInRange<size_t>(1, 4096);
  const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();

  FakeP2P &fake = usePppp ? world->pppp : world->ppcs;
  fake.Reset();
  fake.Deliver(rdz::wire::kChannelCommand, stream, std::max(chunk, stream.size() / 4 + 1));

  auto s = std::make_unique<rdz::SessionHandle>();
  rdz::MutexInit(&s->csResponse);
  if (usePppp) {
    s->pTunnel = std::make_unique<rdz::CKWSTun>();
  } else {
    s->pTunnel = std::make_unique<rdz::CSYSTun>();
  }
  s->m_s32Handle = FakeP2P::kSession;
  if (kind != 0) {
    s->stLoginInfo.s32LoginKind = 1;
    s->pCrypto.reset(kind == 1 ? &world->gen0 : &world->gen1);  // borrowed: released below
  }
  ReadIntoSlot(s.get(), *s->pTunnel);

  const uint32_t command = rdz::wire::LoadU32(s->au8RespSlot + rdz::wire::kCmdOffType);
  // The collectors wait for more than one reply; list_packet_collector_fuzzer has them.
  if (s->bRespHeld && command != rdz::session::kCmdList && command != rdz::session::kCmdPackets) {
    rdz::test_seams::ListedSession listed(s.get());
    auto buffer = std::make_unique<uint8_t[]>(bufferSize);
    std::memset(buffer.get(), 0, bufferSize);
    const int32_t r = QVP2P_GetConfig(s.get(), command, buffer.get(), bufferSize);
    if (r > static_cast<int32_t>(bufferSize) || r > static_cast<int32_t>(rdz::wire::kMaxCmdBody)) std::abort();
    // The reply was there to take (a request the channel cannot carry is not sent).
    if (r == QVP2P_ERROR_TIMEOUT || (r >= 0 && s->bRespHeld)) std::abort();
    if (command == rdz::session::kCmdCapabilities) {
      const size_t kept = r > 0 ? std::min<size_t>(static_cast<size_t>(r), sizeof s->au8CmdCaps) : 0;
      if (kept > 0 && std::memcmp(s->au8CmdCaps, buffer.get(), kept) != 0) std::abort();
      if (r < 0 && std::count(s->au8CmdCaps, s->au8CmdCaps + sizeof s->au8CmdCaps, 0) !=
                       static_cast<std::ptrdiff_t>(sizeof s->au8CmdCaps)) {
        std::abort();  // a refused or damaged reply sets no capability
      }
    }
  }
  (void)s->pCrypto.release();
  rdz::MutexDestroy(&s->csResponse);
  rdz::test_seams::ResetClock();
  return 0;
}
