// src/session: the session floor between the transport and the media. The session
// record (session_handle.h) and the registry of live handles, the login and logout,
// the connect-and-login, the response reader, the command channel
// (command_channel.h) and the workers' start, join and marks (workers.h). Time-outs,
// sizes and command codes are in tunables.h.
//
// Session helpers shared by the login, the command channel and the media and
// recording code: the connect-and-login, the response slot and its wait, the
// command-capability set and the one place that stops a session's workers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/session_handle.h"
#include "proto/device_wire.h"

namespace rdz {

class CP2PTun;

// A new session: checks the texts, picks the platform, logs in, starts the response
// reader and reads the device information. encLogin false is the plain login (new
// generation, no encryption), true the encrypted one of loginKind. 0 with *out set,
// or a negative code.
int32_t Login(QVP2P_HANDLE *out, const char *uid, const char *user, const char *password, bool encLogin,
              int32_t loginKind);
// Releases a session: turns later calls away, waits for those in flight, stops and
// joins its workers, closes the device session, reports the logout event and frees
// the record. 0; -1001 for a handle that is not listed; -1012 on one of its workers
// or inside one of its callbacks; -1005 when the close failed (released all the same).
int32_t Logout(QVP2P_HANDLE handle);

// The platform that serves a UID: 0 PPCS_API, 1 PPPP_API, or the platform number of
// the UID cache's record for a prefix that no built-in group names.
int32_t SelectPlatform(const char *uid);

// Opens and logs in the device session of an existing record. 0 or a negative code.
// A device session that another thread opened meanwhile and that the tunnel finds
// sound is kept (0); a broken one is closed first.
int32_t SessionOpen(SessionHandle *s);
// Closes the device session. 0; -1001 null; -1 without a device session or tunnel;
// else the tunnel's non-zero close result.
int32_t SessionClose(SessionHandle *s);
// Closes the device session when the tunnel finds it broken: the check's negative
// code then, else 0 (also without a device session).
int32_t CloseBrokenSession(SessionHandle *s);
// Stops every worker thread of the session whose handle is set and joins it: the
// run words go to 0 first, the response reader is joined last so that a worker
// waiting for a response is answered while it winds down. Runs on the caller's
// thread; returns 0 when no worker of the session is left, or -1012 at once when
// called on one of the session's workers or inside one of its callbacks.
int32_t StopSessionWorkers(SessionHandle *s);

// True when the last successful connect-and-login was an encrypted one.
bool IsEncryptedSession(const SessionHandle *s);

// Command-capability set: 1 when the command's bit is set, else 0 (also for a null
// session or a command outside the table).
int32_t HasCmdCap(const SessionHandle *s, uint32_t command);
// Position of a command in the capability table, or -1.
int32_t CmdCapPosition(uint32_t command);
inline constexpr int kCmdCapCount = static_cast<int>(wire::kCmdCapPositions);

// 1 for a device information reply whose firmware date marks a fixed-P2P device.
int32_t IsFixP2PDevice(const uint8_t *reply, size_t length);
// 1 when the chip-type text of a device information reply begins with "C9".
int32_t ChipTypeOf(const uint8_t *reply, size_t length);

// The response reader of one session; runs while s32LoggedIn is set.
uint32_t ThreadRecvResponse(void *session);

// Waits until the response slot holds a response with the command code, then
// copies the slot's wire::kCmdFrameMax bytes into response and empties it.
// Elapsed time is counted in the sleeps between looks. 0 when taken, -1008 after
// the time-out, and at once when a session newer than `epoch` (the request's)
// began: every response from then on is the new session's, to another request.
int32_t WaitResponse(SessionHandle *s, uint32_t command, uint32_t timeoutMs, uint8_t *response, uint32_t epoch);
// As above for a request sent on the session open now.
int32_t WaitResponse(SessionHandle *s, uint32_t command, uint32_t timeoutMs, uint8_t *response);
// One response of a multi-response read, taken as WaitResponse takes it; `elapsed`
// carries the counted time across the calls of one read. False once the read's
// time is spent, or at once when a session newer than `epoch` began.
bool TakeNextResponse(SessionHandle *s, uint32_t command, uint32_t limitMs, uint32_t *elapsed, uint8_t *response,
                      uint32_t epoch);

// True when the session's tunnel has the wait extension: the response waits, the
// reader's pauses and the workers' pauses wake on what they wait for instead of
// polling.
bool WaitsWake(SessionHandle *s);
// Counts a change of the response slot or of a run word and wakes the waits on the
// session's signal.
void SignalSession(SessionHandle *s);
// After run words were set to stop: wakes the tunnel's reads and pauses on the
// session (each ends when its thread's stop condition holds) and the waits on the
// session's signal. Nothing without the extension.
void BreakSessionWaits(SessionHandle *s);
// A worker's pause of ms: with the extension it ends early when stopped(s) holds
// (checked at each signal of the session); without, it sleeps.
void WorkerPause(SessionHandle *s, uint32_t ms, bool (*stopped)(const void *session));

// With csResponse held: when the slot holds a response with the command, copies it
// (kRespSlotSize bytes) into out, empties the slot and returns true.
bool TakeSlotLocked(SessionHandle *s, uint32_t command, uint8_t *out);
// With csResponse held: true when the slot holds a response with the command.
bool SlotHoldsLocked(const SessionHandle *s, uint32_t command);

// Response wait time-outs of the configuration exports, in ms.
uint32_t GetConfigTimeoutMs(uint32_t command);
uint32_t SetConfigTimeoutMs(uint32_t command);

// The multi-packet read of command 0x4116: the number of data bytes appended to
// buffer, or a negative code when nothing could be sent.
int32_t ReadPacketReply(SessionHandle *s, uint8_t *buffer, uint32_t size);

// The records of a 0x417C list as its responses are taken: appended to the buffer
// from byte 8 on, the buffer's first u32 counting them. crypto: null on a plain session.
class ListCollector {
 public:
  ListCollector(CP2PCrypto *crypto, uint8_t *buffer, uint32_t size) : crypto_(crypto), buffer_(buffer), size_(size) {}
  // True when the buffer has no room left; the next response is then not taken.
  bool full() const { return offset_ >= size_; }
  // One taken response (kRespSlotSize bytes, its body decrypted in place). True when
  // the list is over: refused, the end flag, or records that would not fit.
  bool Add(uint8_t *frame);
  bool refused() const { return lastResult_ == -1; }

 private:
  CP2PCrypto *crypto_;
  uint8_t *buffer_;
  uint32_t size_;
  uint64_t offset_ = 8;  // kListHeadSize
  int32_t lastResult_ = 0;
};

// The data of 0x4116 packets as they are taken; a packet whose body would run past
// the buffer is dropped. crypto: null on a plain session.
class PacketCollector {
 public:
  PacketCollector(CP2PCrypto *crypto, uint8_t *buffer, uint32_t size) : crypto_(crypto), buffer_(buffer), size_(size) {}
  // One taken response (kRespSlotSize bytes). True when the read is over: refused,
  // or the packet carried the end flag.
  bool Add(const uint8_t *frame);
  uint32_t total() const { return static_cast<uint32_t>(total_); }

 private:
  CP2PCrypto *crypto_;
  uint8_t *buffer_;
  uint32_t size_;
  uint64_t total_ = 0;
  uint8_t work_[wire::kMaxCmdBody];
};

// Overwrites the encoder fields of v that the preset of (network type, preset,
// main flag, picture height) names; other fields keep the device's values.
void ApplyVideoPreset(VideoInfo *v, int32_t netType, uint32_t preset, uint32_t mainFlag, uint32_t pictureHeight);

// Marks one response wait of a command for its scope, so that the reader keeps a
// response of that command in the slot until the wait took it or ended.
class ResponseWaitScope {
 public:
  ResponseWaitScope(SessionHandle *s, uint32_t command);
  ~ResponseWaitScope();
  ResponseWaitScope(const ResponseWaitScope &) = delete;
  ResponseWaitScope &operator=(const ResponseWaitScope &) = delete;
  // The session epoch when the wait was listed, before its request went out.
  uint32_t epoch() const { return epoch_; }

 private:
  SessionHandle *s_;
  int index_ = -1;
  uint32_t epoch_ = 0;
};

namespace test_seams {
// Scales every response wait time-out (the configuration tables, the 0x417C and
// 0x4116 collections, the login reads) by permille / 1000. 1000 restores them.
void SetCommandTimeoutScale(uint32_t permille);
// Replaces the construction of a login's tunnel object (platform 0 or 1); null
// restores CSYSTun / CKWSTun. The session takes ownership of what it returns.
using TunnelFactory = CP2PTun *(*)(int32_t platform, void *user);
void SetTunnelFactory(TunnelFactory factory, void *user);
}  // namespace test_seams

// A time-out after the test scale; never below one sleep.
uint32_t ScaledTimeoutMs(uint32_t timeoutMs);

}  // namespace rdz
