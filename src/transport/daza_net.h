// CSYSTun: the tunnel over PPCS_API.
#pragma once

#include <cstdint>

#include "transport/p2p_tun.h"

namespace rdz {

class CSYSTun : public CP2PTun {
 public:
  CSYSTun();
  ~CSYSTun() override;

  // Class-level start and stop of PPCS_API. Init: 0 or -1002; DeInit: 0 or -1003.
  static int32_t Init(const char *initText);
  static int32_t DeInit();

  int32_t GetPlatform() override;
  int32_t DAZA_Login(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                     LoginInfo *info) override;
  int32_t DAZA_Authenticate(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                            LoginInfo *info) override;
  int32_t DAZA_Close(int32_t s32Handle) override;
  int32_t DAZA_ConnectCheck(int32_t s32Handle) override;
  int32_t DAZA_GetNetworkType(int32_t s32Handle) override;
  int32_t DAZA_SendFrame(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) override;
  int32_t DAZA_ReadAVFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                           uint32_t timeoutMs) override;
  int32_t DAZA_ReadPlaybackFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                 uint32_t timeoutMs) override;
  int32_t DAZA_SendData(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) override;
  int32_t DAZA_RecvResponse(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                            uint32_t timeoutMs) override;
  int32_t DAZA_ReadDownloadFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                 uint32_t timeoutMs) override;
  int32_t DAZA_SendTalk(int32_t s32Handle, const uint8_t *data, uint32_t length, uint32_t unused1,
                        uint32_t unused2) override;
  int32_t DAZA_ClearResidual(int32_t s32Handle, int32_t channel) override;
  int32_t DAZA_ClearBuffered(int32_t s32Handle, int32_t channel) override;
  int32_t DAZA_IsDualLoginUid(const char *uid) override;

  // 0 for the plain login, another value for the encrypted one.
  int32_t SelectLoginKind(const char *uid);
  // Reads exactly count bytes. The count, -1006 or -1008; *got holds the bytes read.
  int32_t DAZA_RecvData(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t count,
                        uint32_t *got, uint32_t timeoutMs);

  // The device's code from the last rejected password verification.
  int32_t LastDeviceResult() const { return s32LastResult; }
  const char *CurrentUid() const { return szUid; }

 private:
  int32_t SendLoop(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length);
  int32_t ReadFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs,
                    uint32_t headerSize, bool (*accepts)(uint32_t flag), int32_t badFlagCode);
  int32_t PlainLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password);
  int32_t EncryptedLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                         LoginInfo *info);
  int32_t DualLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password, LoginInfo *info);
  // One login exchange: send the request, read the response. 0 with the response
  // in resp, or the send or receive error.
  int32_t Exchange(int32_t s32Handle, const uint8_t *request, uint32_t length, uint8_t *resp, uint32_t timeoutMs);
  void CloseSession(int32_t *ps32Handle);

  char szUid[32];
  int32_t s32LastResult;
};

}  // namespace rdz
