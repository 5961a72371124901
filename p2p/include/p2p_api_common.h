/* Declarations shared by PPCS_API.h and PPPP_API.h. */
#ifndef RDZ_P2P_API_COMMON_H
#define RDZ_P2P_API_COMMON_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(P2P_API_BUILD)
#define P2P_API __declspec(dllexport)
#else
#define P2P_API __declspec(dllimport)
#endif
#elif defined(P2P_API_BUILD)
#define P2P_API __attribute__((visibility("default")))
#else
#define P2P_API
#endif

/* API version: major.minor.patch.build, one byte each, major first. */
#define P2P_API_VERSION 0x01000000u

#define P2P_SUCCESSFUL 0
#define P2P_ERROR_NOT_INITIALIZED (-1)
#define P2P_ERROR_ALREADY_INITIALIZED (-2)
#define P2P_ERROR_TIME_OUT (-3)
#define P2P_ERROR_INVALID_ID (-4)
#define P2P_ERROR_INVALID_PARAMETER (-5)
#define P2P_ERROR_DEVICE_NOT_ONLINE (-6)
#define P2P_ERROR_FAIL_TO_RESOLVE_NAME (-7)
#define P2P_ERROR_INVALID_SESSION_HANDLE (-11)
#define P2P_ERROR_SESSION_CLOSED_REMOTE (-12)
#define P2P_ERROR_SESSION_CLOSED_TIMEOUT (-13)
#define P2P_ERROR_SESSION_CLOSED_CALLED (-14)
#define P2P_ERROR_MAX_SESSION (-17)
#define P2P_ERROR_OUT_OF_MEMORY (-20)

/* Listen flags of the device side. */
#define P2P_LISTEN_RELAY_ONLY 0x1u
#define P2P_LISTEN_REFUSE_CONNECT 0x2u

/* Faults that X_Fault injects into one session (tests and demos). */
#define P2P_FAULT_CLEAR 0u    /* every fault of the session off */
#define P2P_FAULT_DROP 1u     /* the connection closes at once: both sides see -12 */
#define P2P_FAULT_STALL 2u    /* nothing is sent or read, heartbeats included: the peer sees -13 */
#define P2P_FAULT_DELAY 3u    /* the channel sends nothing for the next value ms */
#define P2P_FAULT_THROTTLE 4u /* the channel sends at most value bytes per second; 0 lifts the limit */

/* The address ("a.b.c.d" or "a.b.c.d:port") a device listens on and advertises,
 * unless X_SetDeviceAddress chose one. Unset: 127.1.0.1 when the device's servers
 * are on loopback, else every address (the server sees which one). */
#define P2P_DEVICE_ADDR_ENV "RDZ_P2P_DEVICE_ADDR"

/* Conditions of the Wait operation. */
#define P2P_WAIT_READABLE 0x1u  /* the channel has data a Read would return at once */
#define P2P_WAIT_WRITABLE 0x2u  /* the channel's write buffer is empty (Check_Buffer writeWaiting == 0) */
#define P2P_WAIT_CLOSED 0x4u    /* the session is closed, broken or force-closed (always reported, even if not asked) */
#define P2P_WAIT_BROKEN 0x8u    /* Wait_Break was called on the session (always reported) */

/* Channels per session, and the size of the record that Check fills. */
#define P2P_CHANNELS 8
#define P2P_SESSION_INFO_SIZE 84

#endif /* RDZ_P2P_API_COMMON_H */
