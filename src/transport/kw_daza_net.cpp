#include "transport/kw_daza_net.h"

#include "RiDizIvo.h"
#include "base/os.h"
#include "rdz/settings.h"
#include "transport/p2p_binding.h"

namespace rdz {

CKWSTun::CKWSTun() : CEngineTun(kPpppPolicy) {}

int32_t CKWSTun::Init() {
  const int32_t r = Pppp().InitializeExt(settings::kPpppInitText, settings::kPpppInitNumbers[0],
                                         settings::kPpppInitNumbers[1], settings::kPpppInitNumbers[2],
                                         settings::kPpppInitNumbers[3], settings::kPpppVendorText);
  return TunnelEngine::FinishStart(kPpppPolicy, r);
}

int32_t CKWSTun::DeInit() { return TunnelEngine::Stop(kPpppPolicy); }

// ---- Readers ----------------------------------------------------------

int32_t CKWSTun::DAZA_RecvResponseEx(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                     uint32_t timeoutMs) {
  // Shares the engine's reader; the last argument is the code reported for a bad head flag.
  return engine.RecvResponseWith(s32Handle, channel, buffer, size, timeoutMs, QVP2P_ERROR_READ);
}

}  // namespace rdz
