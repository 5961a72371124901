/*
 * RiDizIvo: client library for network cameras reached by UID over the
 * PPCS_API and PPPP_API peer-to-peer libraries.
 *
 * Every export returns an int32_t: 0 or a count on success, a negative code on
 * failure (QVP2P_ERROR_* below, or -1 where a function says so). Handles and
 * callback user values are pointer-sized and opaque; a handle is checked only
 * against null. Callbacks run on library threads with no library lock held and
 * their data is valid only during the call.
 *
 * The header compiles as C99 and as C++.
 */
#ifndef RIDIZIVO_H
#define RIDIZIVO_H

#include <stddef.h>
#include <stdint.h>

/* ---- Export and calling-convention macros ------------------------------ */

#if defined(_WIN32) && !defined(_WIN64)
#define QVP2P_STDCALL __stdcall
#define QVP2P_CDECL __cdecl
#else
#define QVP2P_STDCALL
#define QVP2P_CDECL
#endif

#if defined(_WIN32)
/* The Windows build exports through its module-definition file. */
#define QVP2P_EXPORT
#elif defined(RIDIZIVO_BUILD)
#define QVP2P_EXPORT __attribute__((visibility("default")))
#else
#define QVP2P_EXPORT
#endif

#ifdef __cplusplus
#define QVP2P_EXTERN_C extern "C"
#else
#define QVP2P_EXTERN_C
#endif

#define QVP2P_API(ret) QVP2P_EXTERN_C QVP2P_EXPORT ret QVP2P_STDCALL
#define QVP2P_API_CDECL(ret) QVP2P_EXTERN_C QVP2P_EXPORT ret QVP2P_CDECL

/* Interface version that QVP2P_Init accepts. */
#define QVP2P_INTERFACE_VERSION 2

/* ---- Error codes ------------------------------------------------------- */

/*
 * One table gives each code, its name and a short message:
 * QVP2P_ERROR_MAP(XX) calls XX(code, NAME, "message") once per code, so a host
 * can build its own name and message look-up from this header alone.
 * -1013 and -1014 are not used.
 */
#define QVP2P_ERROR_MAP(XX)                                                         \
  XX(-1001, PARAM, "invalid argument")                                              \
  XX(-1002, INIT, "a P2P library could not be initialised")                         \
  XX(-1003, DEINIT, "a P2P library could not be de-initialised")                    \
  XX(-1004, CONNECT, "the P2P connection to the device could not be made")          \
  XX(-1005, HANDLE, "no open device session, or it could not be closed")            \
  XX(-1006, SESSION, "the device session is broken or closed")                      \
  XX(-1007, BUF, "the data does not fit the buffer")                                \
  XX(-1008, TIMEOUT, "no answer within the time limit")                             \
  XX(-1009, WRITE, "writing to the device failed")                                  \
  XX(-1010, READ, "a malformed frame or response was read from the device")         \
  XX(-1011, STREAM, "the live stream request was not accepted")                     \
  XX(-1012, THREAD, "a worker thread could not be created")                         \
  XX(-1015, RESULT, "the device refused the command")                               \
  XX(-1016, PLAYREQ, "the playback or download request failed")                     \
  XX(-1017, PLAYCTRL, "the playback or download control failed")                    \
  XX(-1018, SEEK, "the playback position could not be set")                         \
  XX(-1019, PASSWORD, "the device rejected the user name or password")              \
  XX(-1020, FRAME, "a playback or download frame had a wrong header")               \
  XX(-1021, CONNECT_REJECT, "the device refused the connection")                    \
  XX(-1022, UID, "the device reports another UID")                                  \
  XX(-1023, HEAD, "a response did not begin with the header marker")                \
  XX(-1024, CRC, "a checksum did not match")                                        \
  XX(-1025, ENCRYPT, "the device asks for the other generation of encrypted login")

#define QVP2P_ERROR_ENUM_ITEM_(code, name, message) QVP2P_ERROR_##name = (code),
enum QVP2P_ErrorCode { QVP2P_ERROR_MAP(QVP2P_ERROR_ENUM_ITEM_) QVP2P_ERROR_NONE_ = 0 };
#undef QVP2P_ERROR_ENUM_ITEM_

/* ---- Event codes and stream data types --------------------------------- */

/* Event callback (QVP2P_SetEventCallBack). */
#define QVP2P_EVENT_RECONNECT_PENDING 0 /* one pass after code 3 while a reconnect waits */
#define QVP2P_EVENT_STREAM_STARTED 1    /* a live stream started or restarted */
#define QVP2P_EVENT_STREAM_FAILED 2     /* the session could not be reopened, or a restart failed */
#define QVP2P_EVENT_RECONNECT_BEGIN 3   /* a reconnect begins; PPPP: frame silence found */
#define QVP2P_EVENT_LOGOUT 4            /* the session was logged out; PPCS: frame silence found */

/* Remote event callback (playback) and download event callback. */
#define QVP2P_REMOTE_EVENT_BROKEN 3    /* the device session broke while reading */
#define QVP2P_REMOTE_EVENT_BAD_FRAME 6 /* a frame with a wrong marker; the channel was drained */
#define QVP2P_DOWNLOAD_EVENT_BROKEN 3
#define QVP2P_DOWNLOAD_EVENT_BAD_FRAME 6

/* Data types of the stream callbacks. */
#define QVP2P_DATA_FRAME 0       /* one frame with its header, or one download record body */
#define QVP2P_DATA_DESCRIPTION 1 /* a stream description record (QVP2P_StreamHeader) */

/* ---- Callback types (cdecl) -------------------------------------------- */

typedef void *QVP2P_HANDLE;

typedef void(QVP2P_CDECL *EventCallBack)(QVP2P_HANDLE session, int32_t event, void *user);
typedef void(QVP2P_CDECL *StreamCallBack)(QVP2P_HANDLE session, int32_t type, const void *data,
                                          uint32_t length, void *user);
typedef void(QVP2P_CDECL *DataCallBack)(QVP2P_HANDLE session, const void *alarm, uint32_t length,
                                        void *user);
typedef void(QVP2P_CDECL *HSRCallBack)(QVP2P_HANDLE session, const void *payload, uint32_t length,
                                       void *user);

/* ---- Records shared with the host -------------------------------------- */

/* One answer of the UID directory service (544 bytes). */
typedef struct UIDServeRecord {
  int32_t s32Platform;     /* 0 PPCS_API, 1 PPPP_API */
  int32_t s32Encrypt;      /* 1 the devices expect the encrypted login, 0 the plain one */
  uint8_t au8Reserved[8];  /* zero */
  char szUidPrefix[16];    /* zero-terminated */
  char szServer[512];      /* zero-terminated server text */
} UIDServeRecord;

/* The block of QVP2P_SaveContext and QVP2P_RestoreContext: nine pointer-sized words. */
typedef struct CallbackContext {
  intptr_t s32ConnectTimeout;
  void *pEventUser;
  EventCallBack pfnEvent;
  void *pStreamUser;
  StreamCallBack pfnStream;
  void *pDataUser;
  DataCallBack pfnData;
  void *pHSRUser;
  HSRCallBack pfnHSR;
} CallbackContext;

/* The stream description record handed to a stream callback with type 1 (16 bytes). */
typedef struct QVP2P_StreamHeader {
  uint32_t u32Flag; /* "HXVT" (0x54565848) or "HXVS" (0x53565848) */
  uint32_t u32Width;
  uint32_t u32Height;
  uint32_t u32AudioType;
} QVP2P_StreamHeader;

#ifdef __cplusplus
#define QVP2P_STATIC_CHECK_(cond, name) static_assert(cond, #name)
#else
#define QVP2P_STATIC_CHECK_(cond, name) typedef char qvp2p_check_##name[(cond) ? 1 : -1]
#endif
QVP2P_STATIC_CHECK_(sizeof(UIDServeRecord) == 544, uid_serve_record_size);
QVP2P_STATIC_CHECK_(offsetof(UIDServeRecord, s32Encrypt) == 4, uid_serve_record_encrypt);
QVP2P_STATIC_CHECK_(offsetof(UIDServeRecord, szUidPrefix) == 16, uid_serve_record_prefix);
QVP2P_STATIC_CHECK_(offsetof(UIDServeRecord, szServer) == 32, uid_serve_record_server);
QVP2P_STATIC_CHECK_(sizeof(CallbackContext) == 9 * sizeof(void *), callback_context_size);
QVP2P_STATIC_CHECK_(offsetof(CallbackContext, pfnEvent) == 2 * sizeof(void *), callback_context_event);
QVP2P_STATIC_CHECK_(offsetof(CallbackContext, pfnHSR) == 8 * sizeof(void *), callback_context_hsr);
QVP2P_STATIC_CHECK_(sizeof(QVP2P_StreamHeader) == 16, stream_header_size);
QVP2P_STATIC_CHECK_(offsetof(QVP2P_StreamHeader, u32AudioType) == 12, stream_header_audio);
#undef QVP2P_STATIC_CHECK_

/* ---- Start and stop ---------------------------------------------------- */

/* Starts PPCS_API with the host's initialisation text, then PPPP_API with the
 * built-in one, then loads the UID cache from "qvnet.dat". version must be 2.
 * 0, -1001 (version), -1002 (a library did not start). Call once, from one thread. */
QVP2P_API(int32_t) QVP2P_Init(int32_t version, const char *ppcsInitText);
/* Stops both P2P libraries, always both. 0, or -1 when either stop failed. */
QVP2P_API(int32_t) QVP2P_DeInit(void);

/* ---- Login and session ------------------------------------------------- */

/* Logs in to a device by UID (texts of at most 63 characters). Blocks for the
 * connect, the login handshake and two device reads. 0 with the handle stored. */
QVP2P_API(int32_t) QVP2P_Login(QVP2P_HANDLE *handle, const char *uid, const char *user,
                               const char *password);
/* As QVP2P_Login with the login kind chosen by the host: 1 encrypted, else plain. */
QVP2P_API(int32_t) QVP2P_EncLogin(QVP2P_HANDLE *handle, const char *uid, const char *user,
                                  const char *password, int32_t loginKind);
/* Waits for the session's calls in flight on other threads, joins its workers,
 * closes the device session, reports event 4 on the calling thread and releases
 * the handle, also when the close fails (then -1005, as after QVP2P_DeInit).
 * 0, -1001 (not a live handle), -1, -1005, -1012 (inside a callback of the session).
 * Every export that takes a handle gives -1001 for one that the library did not
 * hand out or has released. */
QVP2P_API(int32_t) QVP2P_Logout(QVP2P_HANDLE handle);
/* 0 LAN, 1 P2P, 2 relay, or -1001, -1006. */
QVP2P_API(int32_t) QVP2P_GetNetworkType(QVP2P_HANDLE handle);

/* ---- Callbacks and settings -------------------------------------------- */

/* Each setter stores the function and the user value of one registration: 0, or
 * -1001 for a null handle. A zero function unregisters. */
QVP2P_API(int32_t) QVP2P_SetEventCallBack(QVP2P_HANDLE handle, EventCallBack fn, void *user);
QVP2P_API(int32_t) QVP2P_SetRemoteEventCallBack(QVP2P_HANDLE handle, EventCallBack fn, void *user);
QVP2P_API(int32_t) QVP2P_SetStreamCallBack(QVP2P_HANDLE handle, StreamCallBack fn, void *user);
QVP2P_API(int32_t) QVP2P_SetRemoteStreamCallBack(QVP2P_HANDLE handle, StreamCallBack fn, void *user);
QVP2P_API(int32_t) QVP2P_SetDataCallBack(QVP2P_HANDLE handle, DataCallBack fn, void *user);
QVP2P_API(int32_t) QVP2P_SetHSRCallBack(QVP2P_HANDLE handle, HSRCallBack fn, void *user);
QVP2P_API(int32_t) QVP2P_SetDownloadCallback(QVP2P_HANDLE handle, StreamCallBack fn, void *user);
QVP2P_API(int32_t) QVP2P_SetDownloadEventCallback(QVP2P_HANDLE handle, EventCallBack fn, void *user);
/* Stores the connect time-out in ms (at least 1): 0 or -1001. */
QVP2P_API(int32_t) QVP2P_SetConnectTimeout(QVP2P_HANDLE handle, int32_t ms);
/* Stores the reconnect interval in ms (0 turns reconnection off, negative is refused). */
QVP2P_API(int32_t) QVP2P_SetReconnect(QVP2P_HANDLE handle, int32_t ms);

/* ---- Configuration and raw commands ------------------------------------ */

/* Sends one command on channel 0: the bytes sent (header included) or negative. */
QVP2P_API(int32_t) QVP2P_SendRequest(QVP2P_HANDLE handle, int32_t channel, int32_t command,
                                     const void *payload, uint32_t length);
/* Sends a command and waits for its acceptance: 0 or negative. */
QVP2P_API(int32_t) QVP2P_SetConfig(QVP2P_HANDLE handle, int32_t command, const void *payload,
                                   int32_t length);
/* Sends a command and copies the reply body: its length, or negative. A reply longer
 * than the buffer returns its length and copies nothing. */
QVP2P_API(int32_t) QVP2P_SetConfig_Ext(QVP2P_HANDLE handle, uint32_t command, const void *request,
                                       int32_t requestLength, void *reply, uint32_t replySize);
/* Sends the buffer as the payload and replaces it with the reply: the reply length or negative. */
QVP2P_API(int32_t) QVP2P_GetConfig(QVP2P_HANDLE handle, uint32_t command, void *buffer, uint32_t size);
/* Reads one response straight from channel 0 or 4: the body length or negative. */
QVP2P_API(int32_t) QVP2P_RecvResponse(QVP2P_HANDLE handle, int32_t channel, uint32_t unused,
                                      void *output, uint32_t outputSize, uint32_t timeoutMs);
/* Pan-tilt-zoom commands 0x8101 and 0x8103 only: 0 or negative. */
QVP2P_API(int32_t) QVP2P_PtzCtrl(QVP2P_HANDLE handle, int32_t command, const void *payload,
                                 int32_t length);
/* Sets the encoder preset for a stream value by network type: 0 or negative. */
QVP2P_API(int32_t) QVP2P_SetVideoParam(QVP2P_HANDLE handle, uint32_t streamValue);

/* ---- Live stream and talk ---------------------------------------------- */

/*
 * Callbacks run on the session's worker threads. QVP2P_StopStream and
 * QVP2P_Logout called inside a callback of the same session, and QVP2P_DeInit
 * called inside any callback of the library, return QVP2P_ERROR_THREAD (-1012)
 * and do nothing: they would wait for the thread the call runs on.
 */

QVP2P_API(int32_t) QVP2P_StartStream(QVP2P_HANDLE handle, int32_t streamValue, uint32_t param);
QVP2P_API(int32_t) QVP2P_StopStream(QVP2P_HANDLE handle);
QVP2P_API(int32_t) QVP2P_StartVoice(QVP2P_HANDLE handle, uint32_t talkParam);
QVP2P_API(int32_t) QVP2P_StopVoice(QVP2P_HANDLE handle);
QVP2P_API(int32_t) QVP2P_SendVoiceData(QVP2P_HANDLE handle, const void *audio, uint32_t length,
                                       uint32_t value1, uint32_t value2);

/* ---- Recordings -------------------------------------------------------- */

QVP2P_API(int32_t) QVP2P_PBSearch(QVP2P_HANDLE handle, const void *request, uint32_t requestLength,
                                  void *result, uint32_t resultSize);
QVP2P_API(int32_t) QVP2P_PBSearchEx(QVP2P_HANDLE handle, const void *request, uint32_t requestLength,
                                    void *result, uint32_t resultSize);
QVP2P_API(int32_t) QVP2P_StartRPlay(QVP2P_HANDLE handle);
QVP2P_API(int32_t) QVP2P_StopRPlay(QVP2P_HANDLE handle);
QVP2P_API(int32_t) QVP2P_PBControl(QVP2P_HANDLE handle, uint32_t unused, const void *control,
                                   uint32_t length);
QVP2P_API(int32_t) QVP2P_PBControlEx(QVP2P_HANDLE handle, uint32_t unused, const void *control,
                                     uint32_t length);
QVP2P_API(int32_t) QVP2P_PBSetPos(QVP2P_HANDLE handle, uint32_t unused, const void *position,
                                  uint32_t length);
QVP2P_API(int32_t) QVP2P_GetRPlayStatus(QVP2P_HANDLE handle);
QVP2P_API(int32_t) QVP2P_StartDownload(QVP2P_HANDLE handle, uint32_t unused, const void *request,
                                       uint32_t length);
QVP2P_API(int32_t) QVP2P_StartDownloadEx(QVP2P_HANDLE handle, uint32_t unused, const void *request,
                                         uint32_t length);
QVP2P_API(int32_t) QVP2P_DownloadPause(QVP2P_HANDLE handle);
QVP2P_API(int32_t) QVP2P_StopDownload(QVP2P_HANDLE handle);
QVP2P_API(int32_t) QVP2P_GetDownloadStatus(QVP2P_HANDLE handle);

/* ---- UID directory (cdecl) --------------------------------------------- */

/* Copies the cached record for the UID's prefix: 0 when found, else -1. */
QVP2P_API_CDECL(int32_t) QVP2P_LocalQueryUIDServe(const char *uid, UIDServeRecord *record);
/* Asks the UID directory service, refreshes the cache and "qvnet.dat", then looks the
 * UID up: -1 for a missing argument or when no service could be reached, else the
 * look-up's result. Blocks for the network exchange (5 s per wait). */
QVP2P_API_CDECL(int32_t) QVP2P_RemoteQueryUIDServe(const char *uid, UIDServeRecord *record);

/* ---- Context save and restore (cdecl) ---------------------------------- */

/* Fills the session's CallbackContext and stores its address (valid until logout). */
QVP2P_API_CDECL(int32_t) QVP2P_SaveContext(QVP2P_HANDLE handle, CallbackContext **context);
/* Copies a saved CallbackContext into the session: 0, or -1 for a null argument. */
QVP2P_API_CDECL(int32_t) QVP2P_RestoreContext(QVP2P_HANDLE handle, CallbackContext **context);

#endif /* RIDIZIVO_H */
