// The tunnel engine: every flow the two tunnels share, once, configured by the
// policy of the P2P library underneath (kPpcsPolicy, kPpppPolicy). CEngineTun
// binds the engine to the shared slots of CP2PTun; CSYSTun and CKWSTun derive
// from it and add only what is their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "RiDizIvo.h"
#include "base/os.h"
#include "transport/login_info.h"
#include "transport/p2p_binding.h"
#include "transport/p2p_tun.h"
#include "transport/tunnel_policy.h"
#include "proto/device_wire.h"

namespace rdz {

class CP2PCrypto;

// How the device's UID answer after a login is asked for and read.
enum class UidQueryForm {
  kPlain,          // plain query; a lost answer closes the session
  kOldGeneration,  // plain query, encrypted answer; a lost answer skips the check
  kNewGeneration,  // encrypted and checksummed both ways; a lost answer closes
};

// What makes a header valid where it starts: its size, the flags its reader takes
// and the largest body the reader's buffer holds. Video and audio frames carry at
// least one byte; markers, commands and download records may be empty.
struct HeaderCheck {
  uint32_t headerSize = 0;
  bool (*accepts)(uint32_t flag, bool bundle) = nullptr;
  bool bundle = false;
  uint32_t bound = 0;

  bool Valid(const uint8_t *header) const;
};

// The shared flows over one library. The engine holds the object state of a
// tunnel (the UID text of the current login and the last device result) and
// nothing that the byte-moving operations change, so one engine serves every
// thread of its session.
class TunnelEngine {
 public:
  explicit TunnelEngine(const TunnelPolicy &policy);

  const TunnelPolicy &Policy() const { return policy_; }
  const P2PBinding &Lib() const { return Binding(policy_.library); }
  // The library's wait extension is there: pauses wake on what they wait for.
  bool CanWait() const { return Lib().Wait != nullptr; }

  // ---- Library start and stop (class level) ----
  // After the library's initialise call: its result, then the version and the
  // network detection. 0 or -1002.
  static int32_t FinishStart(const TunnelPolicy &policy, int32_t initResult);
  // 0 or -1003.
  static int32_t Stop(const TunnelPolicy &policy);

  // ---- Session ----
  // Connects by the built-in server text of the UID's prefix, else by the UID
  // cache's, else plainly; stores the id. 0, -1004 or -1021.
  int32_t Connect(int32_t *ps32Handle, const char *uid);
  int32_t DAZA_Close(int32_t s32Handle);
  // Closes and sets the caller's id to -1.
  void CloseSession(int32_t *ps32Handle);
  int32_t DAZA_ConnectCheck(int32_t s32Handle);
  int32_t DAZA_GetNetworkType(int32_t s32Handle);

  // ---- Bytes ----
  int32_t DAZA_SendFrame(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length);
  int32_t DAZA_SendData(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length);
  // Reads exactly count bytes. The count, -1006 or -1008; *got holds the bytes read.
  int32_t DAZA_RecvData(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t count,
                        uint32_t *got, uint32_t timeoutMs);
  // One command frame; a bad head flag gives the policy's code.
  int32_t DAZA_RecvResponse(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs);
  // The same with another code for a bad head flag.
  int32_t RecvResponseWith(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs,
                           int32_t badHeadCode);
  int32_t DAZA_ReadAVFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs);
  int32_t DAZA_ReadPlaybackFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                 uint32_t timeoutMs);
  int32_t DAZA_ReadDownloadFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                 uint32_t timeoutMs);
  int32_t DAZA_SendTalk(int32_t s32Handle, const uint8_t *data, uint32_t length);
  int32_t DAZA_ClearBuffered(int32_t s32Handle, int32_t channel);
  // Channels 3 and 5: drains what is left after a framing error or before a new
  // download; 0, or -1 without the scratch buffer.
  int32_t DAZA_ClearResidual(int32_t s32Handle, int32_t channel);
  // Bytes the resynchronisation of a channel has dropped since the engine was made.
  uint64_t ResyncDropped(int32_t channel) const;
  // Wakes the session's waits (a stop). 0, or negative; -1 without the extension.
  int32_t DAZA_WaitBreak(int32_t s32Handle);
  // A loop's pause of ms. With the wait extension it ends as soon as one of events
  // holds on the channel (P2P_WAIT_*; 0: none), the session closes or is broken;
  // without, it sleeps.
  void PauseFor(int32_t s32Handle, int32_t channel, uint32_t events, uint32_t ms) const;

  // ---- Login (login_flow.cpp) ----
  // DAZA_Login: the connect, and the session record where the policy reads it then.
  int32_t OpenSession(int32_t *ps32Handle, const char *uid, const char *user, LoginInfo *info);
  // DAZA_Authenticate: the dual login, or the handshake of the login kind and
  // generation, its UID check and the finish. The network type, or negative.
  int32_t Authenticate(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                       LoginInfo *info);

  // ---- Login steps ----
  // Starts a DAZA_Authenticate: keeps the UID text for diagnostics.
  void BeginLogin(const char *uid);
  // Reads the session record; a failure closes the session and is returned.
  int32_t CheckSession(int32_t *ps32Handle, uint8_t (&record)[wire::kSessionInfoSize]);
  // Sends a login request and reads its response into resp (kCmdFrameMax bytes).
  // 0, or the send or receive error; the session stays as it is.
  int32_t Exchange(int32_t s32Handle, const uint8_t *request, uint32_t length, uint8_t *resp, uint32_t timeoutMs);
  // Exchange with the policy's login time-out; a failure closes the session.
  int32_t LoginExchange(int32_t *ps32Handle, const uint8_t *request, uint32_t length, uint8_t *resp);
  // The plain login request and its answer. 0 when the device accepts (its
  // response in resp); a rejection closes the session and gives -1019.
  int32_t PlainLogin(int32_t *ps32Handle, const char *user, const char *password, uint8_t *resp);
  // The old-generation encrypted login on the session's context (generation 0,
  // bound to the UID). 0 when accepted (response in resp); a rejection with the
  // marker gives -1025 and keeps the session, one without it closes it (-1019).
  int32_t OldGenerationLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                             LoginInfo *info, uint8_t *resp);
  // The dual login: an encrypted try on a private context, then a plain try on
  // the same session; closes only when both fail.
  int32_t DualLogin(int32_t *ps32Handle, const char *uid, const char *user, const char *password, LoginInfo *info);
  // Asks the device for its UID over the accepted login response in resp. 0 when
  // it matches or the check is skipped; -1022, -1024 or the receive error, with the
  // session closed.
  int32_t CheckDeviceUid(int32_t *ps32Handle, const char *uid, uint8_t *resp, UidQueryForm form, CP2PCrypto *crypto);
  // Closes the session and records the device's result. -1019.
  int32_t RefusePassword(int32_t *ps32Handle, uint32_t result);

  int32_t LastDeviceResult() const { return s32LastResult; }
  const char *CurrentUid() const { return szUid; }

 private:
  int32_t PlainHandshake(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                         LoginInfo *info);
  int32_t OldGenerationHandshake(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                 LoginInfo *info);
  int32_t NewGenerationHandshake(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                                 LoginInfo *info);
  // The device refused the new-generation login: -1019 (marker, session closed)
  // or -1025 (no marker: it wants the old generation; session kept).
  int32_t NewGenerationRefused(int32_t *ps32Handle, uint32_t result, uint8_t marker, const char *uid,
                               const char *user, const char *password, LoginInfo *info);
  // The success value of an accepted login of kind (0 plain, 1 encrypted) from the
  // record read at the handshake or the one kept at the connect.
  int32_t FinishLogin(LoginInfo *info, const uint8_t *record, int32_t kind);
  int32_t SendLoop(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length);
  // DAZA_RecvData; mayStop lets a thread's stop end it before its first byte.
  int32_t RecvData(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t count,
                   uint32_t *got, uint32_t timeoutMs, bool mayStop);
  int32_t ReadFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs,
                    uint32_t headerSize, bool (*accepts)(uint32_t flag, bool bundle), int32_t badFlagCode);

  // Resynchronisation. A header that fails its checks is not trusted to say where
  // the next one starts: its bytes after the first go back to the channel's carry
  // (bytes taken from the library and not yet returned), the channel is marked out
  // of step, and a scan then drops bytes only up to the next position where a
  // valid header starts. The scan runs in the channel's clear, or else before the
  // next read of that channel. One thread reads a channel at a time; the lock only
  // keeps a stray second reader from breaking the carry.
  struct ChannelCarry {
    mutable std::mutex mu;
    int32_t session = -1;  // the session the bytes came from
    std::vector<uint8_t> bytes;
    bool outOfStep = false;
    HeaderCheck check;
    uint64_t dropped = 0;
  };
  ChannelCarry *CarryOf(int32_t channel);
  // With c.mu held: forgets bytes of another session.
  static void AdoptSession(ChannelCarry &c, int32_t s32Handle);
  // Up to count bytes from the carry; the number taken.
  uint32_t TakeCarry(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t count);
  void MarkOutOfStep(int32_t s32Handle, int32_t channel, const uint8_t *header, const HeaderCheck &check);
  // Scans an out-of-step channel up to its next valid header, waiting up to waitMs
  // for more bytes. 0 when the channel is in step, -1008 when the time ran out
  // first (the channel stays marked), -1006 when the session is lost.
  int32_t Resync(int32_t s32Handle, int32_t channel, uint32_t waitMs);
  // Drops what the carry holds (a full clear); true when the channel was out of step.
  bool DropCarry(int32_t s32Handle, int32_t channel);
  bool OutOfStep(int32_t s32Handle, int32_t channel);
  uint32_t PauseAfterRead(int32_t r) const;
  // One Check_Buffer pass of the receive loop, with its pause when it must ask again.
  enum class ReadPoll { kReady, kAgain, kLost };
  // waitMs: how long the pause of an empty pass may wait with the extension.
  ReadPoll PollReadable(int32_t s32Handle, int32_t channel, uint32_t *readable, uint32_t waitMs);
  // The dual login's encrypted try on a private context: 0, -1019, or -1 when the
  // request was not sent or no answer came.
  int32_t DualEncryptedTry(int32_t s32Handle, const char *uid, const char *user, const char *password,
                           uint8_t *resp);
  // The plain try: 0, -1019, or the build, send or receive error.
  int32_t DualPlainTry(int32_t s32Handle, const char *user, const char *password, uint8_t *resp);

  const TunnelPolicy &policy_;
  char szUid[32];
  int32_t s32LastResult;
  std::array<ChannelCarry, 8> carry_;
};

// The 4 MiB scratch buffer of the drain loops; null when memory is short.
ZeroedBytes AllocDrainBuffer();

// The shared slots of CP2PTun over the engine. The login operations are the
// tunnel classes' own.
class CEngineTun : public CP2PTun {
 public:
  explicit CEngineTun(const TunnelPolicy &policy) : engine(policy) {}

  int32_t GetPlatform() override;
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
  int32_t DAZA_ClearBuffered(int32_t s32Handle, int32_t channel) override;
  int32_t DAZA_ClearResidual(int32_t s32Handle, int32_t channel) override;
  int32_t DAZA_IsDualLoginUid(const char *uid) override;
  int32_t DAZA_Login(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                     LoginInfo *info) override {
    return engine.OpenSession(ps32Handle, uid, user, info);
  }
  int32_t DAZA_Authenticate(int32_t *ps32Handle, const char *uid, const char *user, const char *password,
                            LoginInfo *info) override {
    return engine.Authenticate(ps32Handle, uid, user, password, info);
  }
  bool DAZA_CanWait() override { return engine.CanWait(); }
  int32_t DAZA_WaitBreak(int32_t s32Handle) override { return engine.DAZA_WaitBreak(s32Handle); }
  void DAZA_Pause(int32_t s32Handle, int32_t channel, uint32_t ms) override;
  const SessionRules &DAZA_Rules() override { return *engine.Policy().rules; }

  // 0 for the plain login, another value for the encrypted one.
  int32_t SelectLoginKind(const char *uid);
  // The device's code from the last rejected password verification.
  int32_t LastDeviceResult() const { return engine.LastDeviceResult(); }
  const char *CurrentUid() const { return engine.CurrentUid(); }
  TunnelEngine &Engine() { return engine; }

 protected:
  TunnelEngine engine;
};

}  // namespace rdz
