// CKWSTun: the tunnel over PPPP_API. The shared flows are the engine's
// (transport/tunnel_engine.h, kPpppPolicy); this class adds the library start,
// the connect with its session record, the four handshakes with their UID check,
// and the second response reader.
#pragma once

#include <cstdint>

#include "transport/tunnel_engine.h"

namespace rdz {

class CKWSTun : public CEngineTun {
 public:
  CKWSTun();
  int32_t DAZA_Login(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                     LoginInfo *info) override;
  int32_t DAZA_Authenticate(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                            LoginInfo *info) override;

  // Nothing is left to drain: 0.
  // A second response reader: a bad head flag gives -1010 instead of -1023.
  virtual int32_t DAZA_RecvResponseEx(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                      uint32_t timeoutMs);

  // Class-level start and stop of PPPP_API with the built-in init and vendor
  // texts. Init: 0 or -1002; DeInit: 0 or -1003.
  static int32_t Init();
  static int32_t DeInit();

 private:
  int32_t PlainLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password, LoginInfo *info);
  int32_t OldGenerationLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                             LoginInfo *info);
  int32_t NewGenerationLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                             LoginInfo *info);
  // The device refused the new-generation login: -1019 (marker, session closed)
  // or -1025 (no marker: it wants the old generation; session kept).
  int32_t NewGenerationRefused(int32_t *ps32Handle, uint32_t result, uint8_t marker, const char *uid,
                               const char *user, const char *password, LoginInfo *info);
  // Writes the address texts and the mode into info; returns the network type.
  int32_t Finish(LoginInfo *info, int32_t kind);
};

}  // namespace rdz
