/**
 * @file RiDizIvo.h
 * @brief RiDizIvo: client library for network cameras reached by UID over the
 * PPCS_API and PPPP_API peer-to-peer libraries.
 *
 * Every export returns an int32_t: 0 or a count on success, a negative code on
 * failure (QVP2P_ERROR_* below, or -1 where a function says so). Handles and
 * callback user values are pointer-sized and opaque; a handle is checked only
 * against null, so a released handle must never be passed again. Callbacks run
 * on library threads with no library lock held and their data is valid only
 * during the call: copy what you keep before returning.
 *
 * Order of use: QVP2P_Init once; per device QVP2P_Login (or QVP2P_EncLogin),
 * register callbacks, start and stop activities (stream, talk, playback,
 * download), QVP2P_Logout; QVP2P_DeInit once, with no session left.
 *
 * Diagnostics: the library is silent; RDZ_TRACE=stderr or RDZ_TRACE=/path/file
 * in the environment sends its trace lines (with time and thread id) there, and
 * QVP2P_SetLogCallBack hands them to the host at a chosen level. No trace line
 * carries a password, key or login body.
 *
 * Extensions: QVP2P_GetLibraryVersion, QVP2P_GetLibraryVersionText,
 * QVP2P_GetErrorText, QVP2P_SetLogCallBack and QVP2P_SetStreamControl are exports
 * of this library beyond the 45 of its interface (ordinals 46 to 50 on Windows,
 * exported under their plain names, stdcall on 32-bit Windows).
 *
 * The header compiles as C99 and as C++.
 */
#ifndef RIDIZIVO_H
#define RIDIZIVO_H

#include <stddef.h>
#include <stdint.h>

#include "RiDizIvo_device.h"

/* ---- Package version --------------------------------------------------- */

/*
 * The version of the package this header belongs to. The build checks these
 * against the project version (CMakeLists.txt), which also gives the shared
 * library's SONAME (libRiDizIvo.so.MAJOR), ridizivo.pc and the CMake package version.
 */
#define QVP2P_VERSION_MAJOR 0 /**< incompatible interface changes; the number of the SONAME */
#define QVP2P_VERSION_MINOR 1 /**< additions that keep the interface */
#define QVP2P_VERSION_PATCH 0 /**< fixes */
/** The version as one number, MAJOR*10000 + MINOR*100 + PATCH, as QVP2P_GetLibraryVersion returns it. */
#define QVP2P_VERSION_NUMBER (QVP2P_VERSION_MAJOR * 10000 + QVP2P_VERSION_MINOR * 100 + QVP2P_VERSION_PATCH)
/** The version as text, "MAJOR.MINOR.PATCH", as QVP2P_GetLibraryVersionText returns it. */
#define QVP2P_VERSION_STRING "0.1.0"

/* ---- Export and calling-convention macros ------------------------------ */

/** @cond INTERNAL */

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
/** @endcond */

/** Interface version that QVP2P_Init accepts. */
#define QVP2P_INTERFACE_VERSION 2

/**
 * The PPCS_API initialisation text of the P2P service this library is built for:
 * the text to pass to QVP2P_Init unless the host's service has its own. (The
 * Python package and the host tools use it as their default.)
 */
#define QVP2P_DEFAULT_PPCS_INIT_TEXT "HPAAAAABHNHI"
/** The PPPP_API initialisation text that QVP2P_Init uses itself (for reference; hosts never pass it). */
#define QVP2P_BUILTIN_PPPP_INIT_TEXT \
  "VVXTQWVZRTQQRYQTTZZYYWVSTZZTWVYYSQXHPAAAAABHNGEVTSWXZQQZTRZRQQTVUQQSTWVYTSRUQUWQXW-$$"

/* ---- Error codes ------------------------------------------------------- */

/**
 * @brief The library's error codes: QVP2P_ERROR_MAP(XX) calls XX(code, NAME, "message") once per code.
 *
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

/** @cond INTERNAL */
#define QVP2P_ERROR_ENUM_ITEM_(code, name, message) QVP2P_ERROR_##name = (code),
/** @endcond */
/** The codes of QVP2P_ERROR_MAP as QVP2P_ERROR_PARAM (-1001) ... QVP2P_ERROR_ENCRYPT (-1025). */
enum QVP2P_ErrorCode { QVP2P_ERROR_MAP(QVP2P_ERROR_ENUM_ITEM_) QVP2P_ERROR_NONE_ = 0 };
#undef QVP2P_ERROR_ENUM_ITEM_

/* ---- Event codes and stream data types --------------------------------- */

/* Event callback (QVP2P_SetEventCallBack). */
#define QVP2P_EVENT_RECONNECT_PENDING 0 /**< one pass after code 3 while a reconnect waits */
#define QVP2P_EVENT_STREAM_STARTED 1    /**< a live stream started or restarted */
#define QVP2P_EVENT_STREAM_FAILED 2     /**< the session could not be reopened, or a restart failed */
#define QVP2P_EVENT_RECONNECT_BEGIN 3   /**< a reconnect begins; PPPP: frame silence found */
#define QVP2P_EVENT_LOGOUT 4            /**< the session was logged out; PPCS: frame silence found */

/* Remote event callback (playback) and download event callback. */
#define QVP2P_REMOTE_EVENT_BROKEN 3    /**< the device session broke while reading playback frames */
#define QVP2P_REMOTE_EVENT_BAD_FRAME 6 /**< a frame with a wrong marker; the channel was drained */
#define QVP2P_DOWNLOAD_EVENT_BROKEN 3    /**< the device session broke while reading download records */
#define QVP2P_DOWNLOAD_EVENT_BAD_FRAME 6 /**< a download record with a wrong marker; the channel was drained */

/* Data types of the stream callbacks. */
#define QVP2P_DATA_FRAME 0       /**< one frame with its header, or one download record body */
#define QVP2P_DATA_DESCRIPTION 1 /**< a stream description record (QVP2P_StreamHeader) */

/* ---- Callback types (cdecl) -------------------------------------------- */

/** A session handle: opaque, made by QVP2P_Login or QVP2P_EncLogin, released by QVP2P_Logout. */
typedef void *QVP2P_HANDLE;

/**
 * Event callback: session, an event code (QVP2P_EVENT_*, QVP2P_REMOTE_EVENT_* or
 * QVP2P_DOWNLOAD_EVENT_* by registration) and the registration's user value.
 */
typedef void(QVP2P_CDECL *EventCallBack)(QVP2P_HANDLE session, int32_t event, void *user);
/**
 * Stream callback: session, data type (QVP2P_DATA_FRAME or QVP2P_DATA_DESCRIPTION),
 * the data and its length, user value. A frame begins with its 16-byte AV header
 * (u32 flag "HXVF" video / "HXAF" audio, u32 payload length, u32 time stamp in ms,
 * u32 frame type, 1 on key frames); the data is valid only during the call.
 */
typedef void(QVP2P_CDECL *StreamCallBack)(QVP2P_HANDLE session, int32_t type, const void *data,
                                          uint32_t length, void *user);
/** Alarm callback: session, the alarm push body and its length, user value. */
typedef void(QVP2P_CDECL *DataCallBack)(QVP2P_HANDLE session, const void *alarm, uint32_t length,
                                        void *user);
/** Human-shape-recognition callback: session, the push body and its length, user value. */
typedef void(QVP2P_CDECL *HSRCallBack)(QVP2P_HANDLE session, const void *payload, uint32_t length,
                                       void *user);

/* ---- Records shared with the host -------------------------------------- */

/** One answer of the UID directory service (544 bytes). */
typedef struct UIDServeRecord {
  int32_t s32Platform;     /**< 0 PPCS_API, 1 PPPP_API */
  int32_t s32Encrypt;      /**< 1 the devices expect the encrypted login, 0 the plain one */
  uint8_t au8Reserved[8];  /**< zero */
  char szUidPrefix[16];    /**< zero-terminated */
  char szServer[512];      /**< zero-terminated server text */
} UIDServeRecord;

/** The block of QVP2P_SaveContext and QVP2P_RestoreContext: nine pointer-sized words. */
typedef struct CallbackContext {
  intptr_t s32ConnectTimeout; /**< the connect time-out in ms */
  void *pEventUser;           /**< user value of the event callback */
  EventCallBack pfnEvent;     /**< the event callback */
  void *pStreamUser;          /**< user value of the stream callback */
  StreamCallBack pfnStream;   /**< the stream callback */
  void *pDataUser;            /**< user value of the alarm callback */
  DataCallBack pfnData;       /**< the alarm callback */
  void *pHSRUser;             /**< user value of the HSR callback */
  HSRCallBack pfnHSR;         /**< the HSR callback */
} CallbackContext;

/** The stream description record handed to a stream callback with type 1 (16 bytes). */
typedef struct QVP2P_StreamHeader {
  uint32_t u32Flag;      /**< "HXVT" (0x54565848) or "HXVS" (0x53565848) */
  uint32_t u32Width;     /**< picture width in pixels */
  uint32_t u32Height;    /**< picture height in pixels */
  uint32_t u32AudioType; /**< 0 G.711 A-law, 1 G.726 */
} QVP2P_StreamHeader;

/** @cond INTERNAL */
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
/** @endcond */

/* ---- The device vocabulary --------------------------------------------- */

/*
 * Command codes, their records (among them the video encoder record
 * QVP2P_VideoInfo of QVP2P_CMD_VIDEO_GET and QVP2P_CMD_VIDEO_SET) and the framing
 * headers, such as the AV frame header of every frame a stream callback receives:
 * RiDizIvo_device.h, included here.
 */

/* ---- Start and stop ---------------------------------------------------- */

/**
 * @brief Starts the library for the process.
 *
 * Starts PPCS_API with the host's initialisation text, then PPPP_API with the
 * built-in one, then loads the UID cache from "qvnet.dat" beside the host program.
 * @param version      must be QVP2P_INTERFACE_VERSION (2)
 * @param ppcsInitText PPCS_API initialisation text of the host's P2P service:
 *                     QVP2P_DEFAULT_PPCS_INIT_TEXT for the service this library is
 *                     built for, e.g. QVP2P_Init(QVP2P_INTERFACE_VERSION, QVP2P_DEFAULT_PPCS_INIT_TEXT)
 * @return 0; -1001 for another version (nothing started); -1002 when a library did
 *         not start (a failed PPPP_API start leaves PPCS_API started: call QVP2P_DeInit).
 * Call once, from one thread, before anything else; a second call returns -1002.
 */
QVP2P_API(int32_t) QVP2P_Init(int32_t version, const char *ppcsInitText);
/**
 * @brief Stops both P2P libraries, always both (PPCS_API first).
 * @return 0, or -1 when either stop failed.
 * Log out every session first; must not be called from inside any callback of
 * the library (it returns -1012 there and does nothing).
 */
QVP2P_API(int32_t) QVP2P_DeInit(void);

/* ---- Login and session ------------------------------------------------- */

/**
 * @brief Logs in to a device by UID.
 *
 * Chooses the P2P library and the login kind from the UID's prefix, connects,
 * runs the login handshake (retrying once in the other encrypted generation when
 * the device asks for it), starts the session's response reader and reads the
 * device information. Blocks for all of that.
 * @param handle   receives the new session handle on success
 * @param uid      device UID, at most 63 characters
 * @param user     user name, at most 63 characters
 * @param password password, at most 63 characters; never traced
 * @return 0 with *handle set; -1001 for a null or over-long argument; -1004 or
 *         -1021 when the connection failed or was refused; -1019 for a wrong user
 *         or password; -1022 when the device reports another UID; -1024 for a
 *         failed identity check; -1008 on a time-out; other negative codes.
 * Connect time-out 5000 ms and reconnect interval 10000 ms are set.
 */
QVP2P_API(int32_t) QVP2P_Login(QVP2P_HANDLE *handle, const char *uid, const char *user,
                               const char *password);
/**
 * @brief As QVP2P_Login with the login kind chosen by the host.
 * @param handle    receives the new session handle on success
 * @param uid       device UID, at most 63 characters
 * @param user      user name, at most 63 characters
 * @param password  password, at most 63 characters
 * @param loginKind 1 for the encrypted login, any other value for the plain one
 * @return as QVP2P_Login. Connect time-out 10000 ms and reconnect interval 20000 ms are set.
 */
QVP2P_API(int32_t) QVP2P_EncLogin(QVP2P_HANDLE *handle, const char *uid, const char *user,
                                  const char *password, int32_t loginKind);
/**
 * @brief Ends a session and releases its handle.
 *
 * Waits for the session's calls in flight on other threads, joins its workers,
 * closes the device session, reports event QVP2P_EVENT_LOGOUT (4) on the calling
 * thread and releases the handle, also when the close fails (then -1005, as after
 * QVP2P_DeInit). Every export that takes a handle gives -1001 for one that the
 * library did not hand out or has released.
 * @param handle the session; invalid after the call
 * @return 0; -1001 for a handle that is not live; -1 when no device session is
 *         open; -1005 when the device session could not be closed; -1012 when
 *         called from a callback or worker of the same session.
 */
QVP2P_API(int32_t) QVP2P_Logout(QVP2P_HANDLE handle);
/**
 * @brief How the device session runs.
 * @param handle the session
 * @return 0 LAN (direct, private address), 1 P2P (direct), 2 relay; -1001 for a
 *         null handle or no device session; -1006 for a broken session.
 */
QVP2P_API(int32_t) QVP2P_GetNetworkType(QVP2P_HANDLE handle);

/* ---- Callbacks and settings -------------------------------------------- */

/*
 * Each setter stores the function and the user value of one registration: 0, or
 * -1001 for a null handle. A zero function unregisters. Register before starting
 * the activity whose callbacks you want: the two words are written without a lock,
 * and a thread calling in between may pass the old user value.
 */

/**
 * @brief Registers the session's event callback (QVP2P_EVENT_* codes).
 * @param handle the session
 * @param fn     the callback, or 0 to unregister
 * @param user   passed back as the callback's last argument
 * @return 0, or -1001 for a null handle.
 * Runs on the caller's thread (logout, stream start) and on the reconnect supervisor.
 */
QVP2P_API(int32_t) QVP2P_SetEventCallBack(QVP2P_HANDLE handle, EventCallBack fn, void *user);
/**
 * @brief Registers the playback event callback (QVP2P_REMOTE_EVENT_* codes).
 * @param handle the session
 * @param fn     the callback, or 0 to unregister
 * @param user   passed back as the callback's last argument
 * @return 0, or -1001 for a null handle. Runs on the playback thread.
 */
QVP2P_API(int32_t) QVP2P_SetRemoteEventCallBack(QVP2P_HANDLE handle, EventCallBack fn, void *user);
/**
 * @brief Registers the live stream callback.
 * @param handle the session
 * @param fn     the callback, or 0 to unregister
 * @param user   passed back as the callback's last argument
 * @return 0, or -1001 for a null handle.
 * Runs on the frame receive thread and, for the description record, in
 * QVP2P_StartStream on the caller's thread. Return quickly: the callback holds
 * the receive loop.
 */
QVP2P_API(int32_t) QVP2P_SetStreamCallBack(QVP2P_HANDLE handle, StreamCallBack fn, void *user);
/**
 * @brief Registers the playback stream callback (frames of a remote playback).
 * @param handle the session
 * @param fn     the callback, or 0 to unregister
 * @param user   passed back as the callback's last argument
 * @return 0, or -1001 for a null handle. Runs on the playback thread.
 */
QVP2P_API(int32_t) QVP2P_SetRemoteStreamCallBack(QVP2P_HANDLE handle, StreamCallBack fn, void *user);
/**
 * @brief Registers the alarm push callback.
 * @param handle the session
 * @param fn     the callback, or 0 to unregister
 * @param user   passed back as the callback's last argument
 * @return 0, or -1001 for a null handle. Runs on the alarm push thread.
 */
QVP2P_API(int32_t) QVP2P_SetDataCallBack(QVP2P_HANDLE handle, DataCallBack fn, void *user);
/**
 * @brief Registers the human-shape-recognition push callback.
 * @param handle the session
 * @param fn     the callback, or 0 to unregister
 * @param user   passed back as the callback's last argument
 * @return 0, or -1001 for a null handle. Runs on the alarm push thread.
 */
QVP2P_API(int32_t) QVP2P_SetHSRCallBack(QVP2P_HANDLE handle, HSRCallBack fn, void *user);
/**
 * @brief Registers the download callback.
 *
 * Type 1 with the 16-byte start reply, on the caller's thread inside
 * QVP2P_StartDownload; type 0 with each record body on the download thread; type
 * 0 with a null pointer and length 0 when the download is complete.
 * @param handle the session
 * @param fn     the callback, or 0 to unregister
 * @param user   passed back as the callback's last argument
 * @return 0, or -1001 for a null handle.
 */
QVP2P_API(int32_t) QVP2P_SetDownloadCallback(QVP2P_HANDLE handle, StreamCallBack fn, void *user);
/**
 * @brief Registers the download event callback (QVP2P_DOWNLOAD_EVENT_* codes).
 * @param handle the session
 * @param fn     the callback, or 0 to unregister
 * @param user   passed back as the callback's last argument
 * @return 0, or -1001 for a null handle. Runs on the download thread.
 */
QVP2P_API(int32_t) QVP2P_SetDownloadEventCallback(QVP2P_HANDLE handle, EventCallBack fn, void *user);
/**
 * @brief Stores the connect time-out (carried by the context save and restore).
 * @param handle the session
 * @param ms     milliseconds, at least 1
 * @return 0, or -1001 for a null handle or a value below 1.
 */
QVP2P_API(int32_t) QVP2P_SetConnectTimeout(QVP2P_HANDLE handle, int32_t ms);
/**
 * @brief Stores the reconnect interval, read when the next live stream starts.
 * @param handle the session
 * @param ms     milliseconds; 0 turns reconnection off
 * @return 0, or -1001 for a null handle or a negative value.
 */
QVP2P_API(int32_t) QVP2P_SetReconnect(QVP2P_HANDLE handle, int32_t ms);

/* ---- Configuration and raw commands ------------------------------------ */

/*
 * The configuration calls send one numbered command on channel 0 (its body
 * encrypted on an encrypted session) and wait on the caller's thread for the
 * device's reply, which the session's response reader hands over.
 */

/**
 * @brief Sends one command without waiting for a reply.
 * @param handle  the session
 * @param channel must be 0
 * @param command the command code
 * @param payload the body, or null with length 0
 * @param length  body length in bytes
 * @return the bytes sent (24-byte header included); -1001 for bad arguments;
 *         -1005 without an open device session; -1009 when the write failed.
 */
QVP2P_API(int32_t) QVP2P_SendRequest(QVP2P_HANDLE handle, int32_t channel, int32_t command,
                                     const void *payload, uint32_t length);
/**
 * @brief Sends a command and waits for the device to accept it.
 * @param handle  the session
 * @param command the command code
 * @param payload the body
 * @param length  body length in bytes
 * @return 0; -1001 for bad arguments; -1008 without an answer in time; -1015
 *         when the device refused; other negative codes of the send.
 */
QVP2P_API(int32_t) QVP2P_SetConfig(QVP2P_HANDLE handle, int32_t command, const void *payload,
                                   int32_t length);
/**
 * @brief Sends a command and copies the reply body.
 * @param handle        the session
 * @param command       the command code
 * @param request       the body
 * @param requestLength body length in bytes
 * @param reply         receives the reply body
 * @param replySize     size of reply in bytes
 * @return the reply length; a reply longer than replySize returns its length and
 *         copies nothing (compare with replySize); negative codes as QVP2P_SetConfig.
 */
QVP2P_API(int32_t) QVP2P_SetConfig_Ext(QVP2P_HANDLE handle, uint32_t command, const void *request,
                                       int32_t requestLength, void *reply, uint32_t replySize);
/**
 * @brief Reads a configuration record: the buffer is sent as the payload and replaced with the reply.
 * @param handle  the session
 * @param command the command code
 * @param buffer  in: the request payload (its first size bytes are sent); out: the reply
 * @param size    size of buffer in bytes
 * @return the reply length; -1007 when the reply does not fit; -1015 when the
 *         device refused; -1024 for a bad capability checksum; -1008 on a time-out.
 */
QVP2P_API(int32_t) QVP2P_GetConfig(QVP2P_HANDLE handle, uint32_t command, void *buffer, uint32_t size);
/**
 * @brief Reads one response straight from a channel, bypassing the response reader.
 * @param handle     the session
 * @param channel    0 or 4
 * @param unused     not used
 * @param output     receives the body
 * @param outputSize size of output in bytes
 * @param timeoutMs  time-out in ms (0: 2500)
 * @return the body length; -1001 for bad arguments; -1015 when nothing could be
 *         read or the response's result is not 0.
 * Competes with the response reader for channel 0: prefer the configuration calls.
 */
QVP2P_API(int32_t) QVP2P_RecvResponse(QVP2P_HANDLE handle, int32_t channel, uint32_t unused,
                                      void *output, uint32_t outputSize, uint32_t timeoutMs);
/**
 * @brief Pan-tilt-zoom command.
 * @param handle  the session
 * @param command 0x8101 or 0x8103; any other is refused with -1001
 * @param payload the body
 * @param length  body length in bytes
 * @return 0 or a negative code as QVP2P_SetConfig.
 */
QVP2P_API(int32_t) QVP2P_PtzCtrl(QVP2P_HANDLE handle, int32_t command, const void *payload,
                                 int32_t length);
/**
 * @brief Sets the encoder preset for a stream value by the session's network type.
 * @param handle      the session
 * @param streamValue the stream value as given to QVP2P_StartStream
 * @return 0 or a negative code as QVP2P_SetConfig.
 */
QVP2P_API(int32_t) QVP2P_SetVideoParam(QVP2P_HANDLE handle, uint32_t streamValue);

/* ---- Live stream and talk ---------------------------------------------- */

/*
 * Callbacks run on the session's worker threads (receive, stream control, alarm
 * push, reconnect supervisor, playback, download). Every stop (QVP2P_StopStream,
 * QVP2P_StopRPlay, QVP2P_StopDownload) and QVP2P_Logout called inside a callback
 * of the same session, and QVP2P_DeInit called inside any callback of the
 * library, return QVP2P_ERROR_THREAD (-1012) and do nothing: they would wait for
 * (or free) the thread the call runs on. So does a start inside a callback of its
 * own activity (QVP2P_StartStream in a stream or event callback, QVP2P_StartRPlay
 * in a playback callback, QVP2P_StartDownload(Ex) in a download callback), which
 * would replace that thread. Stops and starts of one activity called on several
 * host threads at once run one after the other; of two stops, one joins the
 * thread and the other finds none.
 */

/**
 * @brief Starts the live stream: audio and video frames go to the stream callback.
 *
 * Reopens the device session when it was lost, requests the stream (three tries),
 * reports the description record and event QVP2P_EVENT_STREAM_STARTED on the
 * caller's thread, starts the frame receive thread and, with a reconnect interval
 * above 0, the reconnect supervisor. Delivery begins with the first key frame.
 * A stream that still runs (a second start without a stop) gives way first: its
 * threads are joined, and the device hears only the new request.
 * @param handle      the session
 * @param streamValue which stream (main or sub) and quality the device sends
 * @param param       passed on in the stream request
 * @return 0; -1001 for a null handle; -1011 when the request was not accepted;
 *         -1012 when the receive thread could not be made, or from inside a stream
 *         or event callback of the session; other negative codes.
 */
QVP2P_API(int32_t) QVP2P_StartStream(QVP2P_HANDLE handle, int32_t streamValue, uint32_t param);
/**
 * @brief Stops the live stream and joins its threads (no callback runs after it returns).
 *
 * A frame read in progress ends at once, also in the middle of a frame of a device
 * that stalls; the next start drains what is left of that frame.
 * @param handle the session
 * @return 0; -1001 for a null handle; -1012 from inside a callback of the session.
 */
QVP2P_API(int32_t) QVP2P_StopStream(QVP2P_HANDLE handle);
/**
 * @brief Opens talk (two-way audio) to the device.
 * @param handle    the session
 * @param talkParam the talk parameter passed to the device
 * @return 0 or a negative code as QVP2P_SetConfig.
 */
QVP2P_API(int32_t) QVP2P_StartVoice(QVP2P_HANDLE handle, uint32_t talkParam);
/**
 * @brief Closes talk.
 * @param handle the session
 * @return 0 or a negative code as QVP2P_SetConfig.
 */
QVP2P_API(int32_t) QVP2P_StopVoice(QVP2P_HANDLE handle);
/**
 * @brief Sends talk audio on channel 1 (on the caller's thread).
 * @param handle the session
 * @param audio  the audio bytes, in the codec the device announced
 * @param length their length
 * @param value1 not used by the library
 * @param value2 not used by the library
 * @return 0 when sent or held back to fill a frame; -1001 for bad arguments;
 *         -1005 without an open device session; -1007 when a frame does not fit.
 */
QVP2P_API(int32_t) QVP2P_SendVoiceData(QVP2P_HANDLE handle, const void *audio, uint32_t length,
                                       uint32_t value1, uint32_t value2);

/* ---- Recordings -------------------------------------------------------- */

/*
 * The library does not read the search, control and download records: their
 * layout is between the host and the device. Each call first reopens the device
 * session when it was lost.
 */

/**
 * @brief Searches the SD-card recordings (command 0x2001).
 *
 * Collects the device's answer packets until the last one, removes their 12-byte
 * headers and joins the record data in result. Blocks up to 30 s.
 * @param handle        the session
 * @param request       the search request
 * @param requestLength its length
 * @param result        receives the record data
 * @param resultSize    size of result; a packet that does not fit is dropped whole
 * @return the record bytes written (0 when nothing was found or nothing came);
 *         -1001 for bad arguments; other negative codes of the session or the send.
 */
QVP2P_API(int32_t) QVP2P_PBSearch(QVP2P_HANDLE handle, const void *request, uint32_t requestLength,
                                  void *result, uint32_t resultSize);
/**
 * @brief As QVP2P_PBSearch with command 0x4159; keeps at most 400 packets.
 * @param handle        the session
 * @param request       the search request
 * @param requestLength its length
 * @param result        receives the record data
 * @param resultSize    size of result; copying stops at the first packet that does not fit
 * @return as QVP2P_PBSearch, or -1 when its store could not be allocated.
 */
QVP2P_API(int32_t) QVP2P_PBSearchEx(QVP2P_HANDLE handle, const void *request, uint32_t requestLength,
                                    void *result, uint32_t resultSize);
/**
 * @brief Starts the playback thread, which reads playback frames for the remote stream callback.
 * @param handle the session
 * @return 0; -1001 for a null handle or no tunnel; -1 when the thread could not be made;
 *         -1012 from inside a playback callback of the session.
 * Then start a recording with QVP2P_PBControl.
 */
QVP2P_API(int32_t) QVP2P_StartRPlay(QVP2P_HANDLE handle);
/**
 * @brief Stops and joins the playback thread.
 * @param handle the session
 * @return 0; -1012 from inside a callback of the session.
 */
QVP2P_API(int32_t) QVP2P_StopRPlay(QVP2P_HANDLE handle);
/**
 * @brief Playback control (command 0x2003): start, stop, pause or resume a recording.
 * @param handle  the session
 * @param unused  not used
 * @param control the 16-byte playback control record
 * @param length  must be 16
 * @return 0; -1001 for bad arguments; -1016 when a start failed; -1017 when a
 *         stop or pause failed.
 */
QVP2P_API(int32_t) QVP2P_PBControl(QVP2P_HANDLE handle, uint32_t unused, const void *control,
                                   uint32_t length);
/**
 * @brief As QVP2P_PBControl with command 0x415D (24-byte start reply).
 * @param handle  the session
 * @param unused  not used
 * @param control the 16-byte playback control record
 * @param length  must be 16
 * @return as QVP2P_PBControl.
 */
QVP2P_API(int32_t) QVP2P_PBControlEx(QVP2P_HANDLE handle, uint32_t unused, const void *control,
                                     uint32_t length);
/**
 * @brief Moves the playback position.
 * @param handle   the session
 * @param unused   not used
 * @param position the 20-byte position record
 * @param length   must be 20
 * @return 0; -1001 for bad arguments; -1018 when the device did not accept it.
 */
QVP2P_API(int32_t) QVP2P_PBSetPos(QVP2P_HANDLE handle, uint32_t unused, const void *position,
                                  uint32_t length);
/**
 * @brief The playback state.
 * @param handle the session
 * @return 0 broken, 1 playing, 2 paused, 3 ended; -1 for a null handle.
 */
QVP2P_API(int32_t) QVP2P_GetRPlayStatus(QVP2P_HANDLE handle);
/**
 * @brief Starts a recording download (command 0x4122) and its download thread.
 *
 * The start reply goes to the download callback (type 1) before this returns;
 * the records follow on the download thread.
 * @param handle  the session
 * @param unused  not used
 * @param request the download request
 * @param length  its length
 * @return 0; -1001 for bad arguments; -1016 when the request failed; -1 when
 *         the thread could not be made; -1012 from inside a download callback
 *         of the session.
 */
QVP2P_API(int32_t) QVP2P_StartDownload(QVP2P_HANDLE handle, uint32_t unused, const void *request,
                                       uint32_t length);
/**
 * @brief As QVP2P_StartDownload with command 0x4131.
 * @param handle  the session
 * @param unused  not used
 * @param request the download request
 * @param length  its length
 * @return as QVP2P_StartDownload.
 */
QVP2P_API(int32_t) QVP2P_StartDownloadEx(QVP2P_HANDLE handle, uint32_t unused, const void *request,
                                         uint32_t length);
/**
 * @brief Pauses a running download, or resumes a paused one.
 * @param handle the session
 * @return 0; -1001 for a null handle; -1017 when the device refused.
 */
QVP2P_API(int32_t) QVP2P_DownloadPause(QVP2P_HANDLE handle);
/**
 * @brief Stops the download and joins its thread.
 *
 * A record read in progress ends at once, also in the middle of a record of a
 * device that stalls; the channel is drained after the thread.
 * @param handle the session
 * @return 0; -1001 for a null handle or no tunnel; -1012 from inside a callback
 *         of the session.
 */
QVP2P_API(int32_t) QVP2P_StopDownload(QVP2P_HANDLE handle);
/**
 * @brief The download state.
 * @param handle the session
 * @return -1 failed, 0 broken, 1 running, 2 finished, 3 paused; -1001 for a null handle.
 */
QVP2P_API(int32_t) QVP2P_GetDownloadStatus(QVP2P_HANDLE handle);

/* ---- UID directory (cdecl) --------------------------------------------- */

/**
 * @brief Copies the cached directory record for the UID's prefix.
 * @param uid    the device UID, at most 63 characters
 * @param record receives the record
 * @return 0 when found; -1 for a missing argument, an over-long UID or no record.
 * Safe from any thread (the cache has its own lock).
 */
QVP2P_API_CDECL(int32_t) QVP2P_LocalQueryUIDServe(const char *uid, UIDServeRecord *record);
/**
 * @brief Asks the UID directory service, refreshes the cache and "qvnet.dat", then looks the UID up.
 * @param uid    the device UID
 * @param record receives the record
 * @return -1 for a missing argument or when no service could be reached, else the
 *         result of QVP2P_LocalQueryUIDServe after the refresh.
 * Blocks for the network exchange (5 s per wait) on the caller's thread.
 */
QVP2P_API_CDECL(int32_t) QVP2P_RemoteQueryUIDServe(const char *uid, UIDServeRecord *record);

/* ---- Context save and restore (cdecl) ---------------------------------- */

/**
 * @brief Fills the session's CallbackContext and stores its address.
 * @param handle  the session
 * @param context receives the address of the block inside the session, valid until its logout
 * @return 0, or -1 for a null argument.
 */
QVP2P_API_CDECL(int32_t) QVP2P_SaveContext(QVP2P_HANDLE handle, CallbackContext **context);
/**
 * @brief Copies a saved CallbackContext into the session (the connect time-out and four registrations).
 * @param handle  the session
 * @param context the address of a block from QVP2P_SaveContext, whose session is still logged in
 * @return 0, or -1 for a null argument or address.
 */
QVP2P_API_CDECL(int32_t) QVP2P_RestoreContext(QVP2P_HANDLE handle, CallbackContext **context);

/* ---- Extensions: version, error texts, log hook, stream control --------- */

/**
 * @brief The package version as one number.
 * @return MAJOR*10000 + MINOR*100 + PATCH of the loaded library; compare it with
 *         QVP2P_VERSION_NUMBER of the header the host was built with.
 */
QVP2P_API(int32_t) QVP2P_GetLibraryVersion(void);
/**
 * @brief The package version as text.
 * @return "MAJOR.MINOR.PATCH", a static text of the library.
 */
QVP2P_API(const char *) QVP2P_GetLibraryVersionText(void);

/** The text of QVP2P_GetErrorText for a code it does not know. */
#define QVP2P_UNKNOWN_ERROR_TEXT "unknown error"
/**
 * @brief The text of a result code.
 * @param code a result of an export: 0 ("success"), -1 ("failed"), or a code of QVP2P_ERROR_MAP
 * @return the message of QVP2P_ERROR_MAP for its codes, "success" for 0, "failed" for -1,
 *         QVP2P_UNKNOWN_ERROR_TEXT for any other value; a static text, never null.
 */
QVP2P_API(const char *) QVP2P_GetErrorText(int32_t code);

/* Levels of the log hook: a hook set to a level receives that level and the ones below. */
#define QVP2P_LOG_ERROR 0   /**< a failure the host should know about (a worker thread not created) */
#define QVP2P_LOG_WARNING 1 /**< a refused login, lost trace lines */
#define QVP2P_LOG_INFO 2    /**< a session reopened, a stream restarted, stream control off */
#define QVP2P_LOG_DEBUG 3   /**< every other trace line of the library */

/**
 * Log callback (cdecl): the line's level (QVP2P_LOG_*), the line itself (no line
 * number tag, no trailing newline, valid only during the call) and the user value.
 */
typedef void(QVP2P_CDECL *LogCallBack)(int32_t level, const char *line, void *user);
/**
 * @brief Sets or removes the process-wide log callback.
 *
 * The library's trace lines of the chosen level and below go into a queue of 1024
 * lines that one delivery thread of the library drains, calling the callback for
 * each in order. The callback is never called with a lock of the library held and
 * never on the thread that traced: it may be slow, and it may call any export
 * (QVP2P_SetLogCallBack included) except QVP2P_DeInit. When it falls behind, the
 * oldest lines are dropped and a warning line gives their number once it caught
 * up. No line carries a password or key. RDZ_TRACE in the environment keeps
 * writing every line to its file or stderr as well.
 * @param fn    the callback, or NULL to remove it (the queued lines are discarded)
 * @param level QVP2P_LOG_ERROR (0) to QVP2P_LOG_DEBUG (3); read only when fn is not NULL
 * @param user  handed back unchanged as the callback's last argument
 * @return 0; -1001 for a level outside 0..3 (nothing changes); -1012 when the
 *         delivery thread could not be started.
 * Replacing or removing the callback from any other thread returns after a call of
 * the old one in progress has returned, so the old callback is never called after
 * that (do not call it so while holding a lock the callback takes). QVP2P_DeInit
 * delivers what is queued, removes the callback and ends the delivery thread; set
 * it again after a new QVP2P_Init. On Windows call QVP2P_DeInit before unloading
 * the DLL; on other platforms unloading the library ends the thread too.
 */
QVP2P_API(int32_t) QVP2P_SetLogCallBack(LogCallBack fn, int32_t level, void *user);

/**
 * @brief Turns the session's stream control (adaptive rate) off or on; on by default.
 *
 * With stream control on, QVP2P_StartStream writes a start preset into the camera's
 * video encoder record (QVP2P_VideoInfo) and, on cameras that answer
 * QVP2P_CMD_STREAM_CTRL_PROBE at login, a library thread judges the frames of
 * every two-second window and steps the encoder up or down with
 * QVP2P_CMD_STREAM_CTRL_SET, at most once a window (a window with a step lasts
 * 2.2 s). On P2P and relay sessions the preset starts low (P2P 256 kbit/s at 12 or
 * 5 frames per second; relay 128 kbit/s at 4 or 6) and each window with all its
 * frames on time raises the bit rate by 32 kbit/s below 512, by 64 below 1024 and
 * by 128 from 1024, up to a cap. On P2P the cap is 2048 kbit/s for pictures of
 * 1280 wide and more (2176 from 1920 wide up to 2560x1440, 2304 and 1536 wide
 * excepted; 1536 below 1280 wide), reached after 24 raising windows, about 53 s,
 * from 256 (25 windows, 55 s, for the 2176 cap; 20 windows, 44 s, for 1536); on
 * devices of the firmware that needs it, P2P stays at 256. On relay the cap is
 * 384 kbit/s for pictures of 2560x1440 and more and of width 2304 or 1536, else
 * 256: 8 windows (about 18 s) or 4 windows (about 9 s) from 128. These are the
 * shortest times, with every window on time; a late or short
 * window lowers the rate instead, so full rate takes longer on a poor link. The
 * record the camera had before the stream is not restored: read it with
 * QVP2P_GetConfig(QVP2P_CMD_VIDEO_GET) and write it back with
 * QVP2P_SetConfig(QVP2P_CMD_VIDEO_SET) to keep it.
 *
 * With stream control off, QVP2P_StartStream writes no preset and starts no
 * stream-control thread: the camera streams with its own encoder record, which
 * the library never rewrites.
 *
 * The switch takes effect at the next start of the stream: QVP2P_StartStream, or a
 * restart of the reconnect supervisor. A stream that runs keeps the setting it
 * started with.
 * @param handle the session
 * @param enable 1 on (the default of every new session), 0 off
 * @return 0; -1001 for a null or unknown handle or an enable other than 0 or 1.
 */
QVP2P_API(int32_t) QVP2P_SetStreamControl(QVP2P_HANDLE handle, int32_t enable);

#endif /* RIDIZIVO_H */
