// The tunnel interface: everything a session exchanges with its device goes
// through one CP2PTun. CSYSTun (transport/daza_net.h) runs over PPCS_API,
// CKWSTun (transport/kw_daza_net.h) over PPPP_API.
//
// Layout of src/transport:
//   p2p_tun.h          this interface; login_info.h the record it shares with the login
//   tunnel_engine.*    TunnelEngine, every flow both tunnels share (send, receive,
//                      readers, talk, drains), and CEngineTun, which binds it to the
//                      slots below
//   login_flow.cpp     the engine's login, top to bottom: connect, dual login,
//                      handshakes, UID check, finish
//   tunnel_policy.*    TunnelPolicy: what differs per library (kPpcsPolicy, kPpppPolicy),
//                      and the SessionRules the floors above ask for
//   daza_net.*, kw_daza_net.*  the two tunnels: library start and stop
//   tunnel_common.*    UID tables, path classification, both login request builders
//   p2p_binding.*      the seam to the two libraries; tunables.h the time-outs and sizes
//   (the device framing is proto/device_wire.h, shared with the simulator)
#pragma once

#include <cstdint>

#include "base/os.h"
#include "transport/login_info.h"

namespace rdz {

// Network types of a session path.
inline constexpr int32_t kNetTypeLan = 0;
inline constexpr int32_t kNetTypeP2P = 1;
inline constexpr int32_t kNetTypeRelay = 2;

// Platforms, as in the UID cache record's platform field.
inline constexpr int32_t kPlatformPpcs = 0;
inline constexpr int32_t kPlatformPppp = 1;

// What the session and media floors ask about the library under a tunnel, so that
// they never ask which library it is. Each tunnel answers from its policy
// (tunnel_policy.h); the interface's default answers by GetPlatform.
struct SessionRules {
  // The live receive loop.
  bool receiveClearsWholeFrame;  // each read starts on a buffer cleared over what the last one wrote
  bool receivePacesFrames;       // a 1 ms pause after a delivered frame and after an unlisted read code
  bool receiveEndsOnReadError;   // -1015 ends the loop at once; else the channel is cleared and it goes on
  bool receiveTracesReadErrors;  // every failed read is traced
  bool receiveTracesEnd;         // the loop's end is traced
  bool splitsAudioBundles;       // five-frame audio bundles are split into their frames
  uint32_t audioBufType1;        // audio buffer for audio type 1 (40-byte payloads)
  uint32_t audioBufOther;        // audio buffer for the other types (160-byte payloads)
  // Talk: chunks are held and sent five at a time, and a stop sends what is held.
  bool talkBatches;
  // Reconnect: a restart closes and reopens the device session, and a silence found
  // by the supervisor is reported as a reconnect (else as a logout).
  bool reconnectRelogs;
};

// The rules of the two libraries.
extern const SessionRules kPpcsSessionRules;
extern const SessionRules kPpppSessionRules;

// Operations in the order of the virtual table. The session id comes first and is
// the caller's (SessionHandle::m_s32Handle); a negative id means no session.
// Results are 0 or a count, or a negative library code. No operation locks: one
// object serves every thread of its session, each on its own channel.
class CP2PTun {
 public:
  // kPlatformPpcs or kPlatformPppp.
  virtual int32_t GetPlatform() = 0;
  // Opens the P2P session and stores its id in *ps32Handle. 0 or negative.
  virtual int32_t DAZA_Login(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                             LoginInfo *info) = 0;
  // Password login over channel 0. The network type (0, 1, 2) on success, the
  // dual login of CKWSTun may return another mode value; -1025 asks for another
  // call in the other generation; other negatives are failures. Sets *ps32Handle
  // to -1 where it closes the session.
  virtual int32_t DAZA_Authenticate(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                    LoginInfo *info) = 0;
  // Force-closes the session; the caller sets its id to -1 afterwards.
  virtual int32_t DAZA_Close(int32_t s32Handle) = 0;
  // Network type, or negative when the session is gone (CKWSTun: always 0).
  virtual int32_t DAZA_ConnectCheck(int32_t s32Handle) = 0;
  virtual int32_t DAZA_GetNetworkType(int32_t s32Handle) = 0;
  // Writes a whole frame on a channel. 0, -1006 or -1007.
  virtual int32_t DAZA_SendFrame(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) = 0;
  // Reads one 16-byte AV header and its body into buffer. Header + body length, or negative.
  virtual int32_t DAZA_ReadAVFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                   uint32_t timeoutMs) = 0;
  virtual int32_t DAZA_ReadPlaybackFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                         uint32_t timeoutMs) = 0;
  // Writes the whole buffer. The count sent, or -1009.
  virtual int32_t DAZA_SendData(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) = 0;
  // Reads one command frame into buffer, which must hold wire::kCmdFrameMax bytes
  // (a smaller size gives -1001). len + 24, or negative.
  virtual int32_t DAZA_RecvResponse(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                    uint32_t timeoutMs) = 0;
  // Reads one 12-byte download header and its body. Header + body length, or negative.
  virtual int32_t DAZA_ReadDownloadFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                         uint32_t timeoutMs) = 0;
  // Sends one talk frame on channel 1. 0, -1001 or -1007.
  virtual int32_t DAZA_SendTalk(int32_t s32Handle, const uint8_t *data, uint32_t length, uint32_t unused1,
                                uint32_t unused2) = 0;
  // Drains what is left of a frame after a framing error. 0, or -1 without memory.
  virtual int32_t DAZA_ClearResidual(int32_t s32Handle, int32_t channel) = 0;
  virtual int32_t DAZA_ClearBuffered(int32_t s32Handle, int32_t channel) = 0;
  // 0 for a UID that takes the dual login, else -1.
  virtual int32_t DAZA_IsDualLoginUid(const char *uid) = 0;
  virtual ~CP2PTun() = default;
  // True when the library underneath has the wait extension: its reads and pauses
  // wake on data, and DAZA_WaitBreak ends them for a stop.
  virtual bool DAZA_CanWait() { return false; }
  // Wakes every read and pause on the session; each ends when its thread's stop
  // condition holds (transport/stop_watch.h), else goes on. 0, or negative
  // (-1 without the extension).
  virtual int32_t DAZA_WaitBreak(int32_t /*s32Handle*/) { return -1; }
  // A pause of ms between reads of a channel; with the extension it ends as soon as
  // the channel has data, the session closes or a stop breaks it.
  virtual void DAZA_Pause(int32_t /*s32Handle*/, int32_t /*channel*/, uint32_t ms) { SleepMs(ms); }
  // The rules of the library underneath for the floors above.
  virtual const SessionRules &DAZA_Rules() {
    return GetPlatform() == kPlatformPpcs ? kPpcsSessionRules : kPpppSessionRules;
  }
};

}  // namespace rdz
