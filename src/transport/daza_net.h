// CSYSTun: the tunnel over PPCS_API. The shared flows are the engine's
// (transport/tunnel_engine.h, kPpcsPolicy); this class adds the library start,
// the connect and its three handshakes, and the residual drain.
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

  int32_t DAZA_Login(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                     LoginInfo *info) override;
  int32_t DAZA_Authenticate(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                            LoginInfo *info) override;

 private:
  int32_t PlainLogin(int32_t *ps32Handle, const char *user, const char *password);
  int32_t EncryptedLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                         LoginInfo *info);
};

}  // namespace rdz
