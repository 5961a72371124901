/*
 * PPPP_API: our P2P platform library, PPPP network. Client side and device side.
 * Results are 0 or a count, or one of the P2P_ERROR_* codes of p2p_api_common.h.
 */
#ifndef RDZ_PPPP_API_H
#define RDZ_PPPP_API_H

#include "p2p_api_common.h"

#ifdef __cplusplus
extern "C" {
#endif

P2P_API int32_t PPPP_Initialize(const char *initText);
P2P_API int32_t PPPP_InitializeExt(const char *initText, int32_t a, int32_t b, int32_t c, int32_t d,
                                   const char *vendorText);
P2P_API uint32_t PPPP_GetAPIVersion(void);
P2P_API int32_t PPPP_NetworkDetect(void *info, uint16_t udpPort);
P2P_API int32_t PPPP_DeInitialize(void);

P2P_API int32_t PPPP_Connect(const char *uid, char enableLanSearch, uint16_t udpPort);
P2P_API int32_t PPPP_ConnectByServer(const char *uid, char enableLanSearch, uint16_t udpPort,
                                     const char *serverText);
P2P_API int32_t PPPP_Check(int32_t session, void *info84);
P2P_API int32_t PPPP_Check_Buffer(int32_t session, uint8_t channel, uint32_t *writeWaiting,
                                  uint32_t *readReady);
P2P_API int32_t PPPP_Write(int32_t session, uint8_t channel, const char *data, int32_t length);
P2P_API int32_t PPPP_Read(int32_t session, uint8_t channel, char *buffer, int32_t *length,
                          uint32_t timeoutMs);
P2P_API int32_t PPPP_ForceClose(int32_t session);


P2P_API int32_t PPPP_Listen(const char *uid, uint32_t timeoutMs, uint32_t flags, const char *serverText);
P2P_API int32_t PPPP_Listen_Break(const char *uid);

/* Extensions of this build, beyond the operations the client library uses.
 * SetDeviceAddress: the address of P2P_DEVICE_ADDR_ENV, for the listener the next
 * first Listen creates (0, or -5 for a malformed address; null or "" restores the default).
 * Fault: one of the P2P_FAULT_* kinds on a session (0, -1, -5, -11). */
P2P_API int32_t PPPP_SetDeviceAddress(const char *address);
P2P_API int32_t PPPP_Fault(int32_t session, uint32_t kind, uint8_t channel, uint32_t value);

/* Blocks until one of `events` (P2P_WAIT_*) holds for (session, channel), or
 * timeoutMs passes. The mask of the conditions that hold (> 0; CLOSED and BROKEN
 * are reported whether asked or not), 0 on time-out, or -1 not initialised, -5
 * invalid parameter (events == 0, channel > 7), -11 invalid session handle. A
 * condition already true returns at once; it never returns early without one. */
P2P_API int32_t PPPP_Wait(int32_t session, uint8_t channel, uint32_t events, uint32_t timeoutMs);
/* Wakes every Wait on the session now (they return with P2P_WAIT_BROKEN set); a
 * Read blocked on the session ends too, with -3 and the bytes it got. Calls that
 * start afterwards are not affected. 0, or -1 / -11. */
P2P_API int32_t PPPP_Wait_Break(int32_t session);

#ifdef __cplusplus
}
#endif

#endif /* RDZ_PPPP_API_H */
