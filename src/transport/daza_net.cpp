#include "transport/daza_net.h"

#include "RiDizIvo.h"
#include "base/os.h"
#include "transport/p2p_binding.h"

namespace rdz {

CSYSTun::CSYSTun() : CEngineTun(kPpcsPolicy) {}

int32_t CSYSTun::Init(const char *initText) {
  return TunnelEngine::FinishStart(kPpcsPolicy, Ppcs().Initialize(initText));
}

int32_t CSYSTun::DeInit() { return TunnelEngine::Stop(kPpcsPolicy); }

}  // namespace rdz
