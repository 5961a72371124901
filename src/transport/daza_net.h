// CSYSTun: the tunnel over PPCS_API. Every flow, the login included, is the
// engine's (transport/tunnel_engine.h, login_flow.cpp) under kPpcsPolicy; this
// class adds the library start and stop.
#pragma once

#include <cstdint>

#include "transport/tunnel_engine.h"

namespace rdz {

class CSYSTun : public CEngineTun {
 public:
  CSYSTun();

  // Class-level start and stop of PPCS_API. Init: 0 or -1002; DeInit: 0 or -1003.
  static int32_t Init(const char *initText);
  static int32_t DeInit();
};

}  // namespace rdz
