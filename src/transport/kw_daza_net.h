// CKWSTun: the tunnel over PPPP_API. Every flow, the login included, is the
// engine's (transport/tunnel_engine.h, login_flow.cpp) under kPpppPolicy; this
// class adds the library start and stop and the second response reader.
#pragma once

#include <cstdint>

#include "transport/tunnel_engine.h"

namespace rdz {

class CKWSTun : public CEngineTun {
 public:
  CKWSTun();

  // A second response reader: a bad head flag gives -1010 instead of -1023.
  virtual int32_t DAZA_RecvResponseEx(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                      uint32_t timeoutMs);

  // Class-level start and stop of PPPP_API with the built-in init and vendor
  // texts. Init: 0 or -1002; DeInit: 0 or -1003.
  static int32_t Init();
  static int32_t DeInit();
};

}  // namespace rdz
