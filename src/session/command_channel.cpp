// The command channel: requests on channel 0, the response wait on the session's
// response slot, the configuration requests and the direct response read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "RiDizIvo.h"
#include "session/session.h"
#include "session/command_channel.h"
#include "session/session_registry.h"
#include "session/tunables.h"
#include "base/os.h"
#include "security/p2p_crypto.h"
#include "transport/p2p_tun.h"
#include "transport/stop_watch.h"
#include "proto/device_wire.h"

namespace rdz {

using namespace session;

namespace {

std::atomic<uint32_t> g_timeoutPermille{1000};

enum class Slot { kTaken, kPresent, kTimeout, kGone, kNone };

using SteadyClock = std::chrono::steady_clock;

// kGone once a session newer than the wait's epoch began: the slot then holds only
// the new session's responses.
Slot LookLocked(SessionHandle *s, uint32_t command, uint8_t *out, uint32_t epoch) {
  if (s->u32SessionEpoch.load() != epoch) return Slot::kGone;
  if (out == nullptr) return SlotHoldsLocked(s, command) ? Slot::kPresent : Slot::kNone;
  return TakeSlotLocked(s, command, out) ? Slot::kTaken : Slot::kNone;
}

// PollSlot where the reader signals each filled slot: the same time-out, counted in
// the time really waited (never less than the polling's sleeps would add up to),
// but a response is taken as soon as it is there.
Slot WaitSlot(SessionHandle *s, uint32_t command, uint32_t limitMs, uint32_t *elapsed, uint8_t *out, uint32_t epoch) {
  // The polling times out after the first sleep that takes the count past the limit.
  const uint64_t budgetUs = (static_cast<uint64_t>(limitMs / kWaitSleepMs) + 1) * kWaitSleepMs * 1000;
  const uint64_t startUs = static_cast<uint64_t>(*elapsed) * 1000;
  const SteadyClock::time_point begin = SteadyClock::now();
  auto waitedUs = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - begin).count());
  };
  auto look = [&] {
    MutexGuard guard(&s->csResponse);
    return LookLocked(s, command, out, epoch);
  };
  Slot result = Slot::kTimeout;
  for (bool last = false; !last;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(s->mxSignal);
      seen = s->u64Signal;
    }
    const Slot now = look();
    if (now != Slot::kNone) {
      result = now;
      break;
    }
    // At least one pause per call, as the polling sleeps before it counts.
    const uint64_t spentUs = startUs + waitedUs();
    const uint64_t leftUs = spentUs < budgetUs ? budgetUs - spentUs : kWaitSleepMs * 1000;
    std::unique_lock<std::mutex> lock(s->mxSignal);
    const bool signalled = s->cvSignal.wait_for(lock, std::chrono::microseconds(leftUs),
                                                [&] { return s->u64Signal != seen; });
    if (startUs + waitedUs() < budgetUs) continue;
    // The time is spent: a response that came with the last signal is still taken.
    if (!signalled) break;
    last = true;
    lock.unlock();
    const Slot late = look();
    if (late != Slot::kNone) result = late;
  }
  *elapsed += static_cast<uint32_t>(waitedUs() / 1000);
  return result;
}

// Looks at the slot every kWaitSleepMs until it holds a response with the command.
// With `out` the response is copied and the slot emptied (kTaken); without, the
// slot is left as it is (kPresent). `elapsed` counts the sleeps across calls.
// kGone as soon as a session newer than `epoch` began.
Slot PollSlot(SessionHandle *s, uint32_t command, uint32_t limitMs, uint32_t *elapsed, uint8_t *out, uint32_t epoch) {
  if (WaitsWake(s)) return WaitSlot(s, command, limitMs, elapsed, out, epoch);
  for (;;) {
    {
      MutexGuard guard(&s->csResponse);
      const Slot now = LookLocked(s, command, out, epoch);
      if (now != Slot::kNone) return now;
    }
    SleepMs(kWaitSleepMs);
    *elapsed += kWaitSleepMs;
    if (*elapsed > limitMs) return Slot::kTimeout;
  }
}

int32_t ResultOf(const uint8_t *frame) { return static_cast<int32_t>(wire::LoadU32(frame + wire::kCmdOffResult)); }

// Body length of a taken response; the tunnel never delivers more than a frame holds.
uint32_t BodyLengthOf(const uint8_t *frame) {
  return std::min(wire::LoadU32(frame + wire::kCmdOffLen), wire::kMaxCmdBody);
}

void DecryptIfEncrypted(SessionHandle *s, uint8_t *body, uint32_t length) {
  if (IsEncryptedSession(s) && length > 0) s->pCrypto->Decrypt(body, static_cast<int32_t>(length));
}

// The Base64 password text of a 0x7106 / 0x4166 payload: its place and its bound.
struct PasswordText {
  const char *text = nullptr;
  size_t length = 0;
};

bool IsPasswordCommand(uint32_t command) { return command == kCmdPassword || command == kCmdPasswordExt; }

PasswordText PasswordTextOf(uint32_t command, const uint8_t *payload) {
  uint32_t size = command == kCmdPassword ? kPasswordPayloadSize : kPasswordExtPayloadSize;
  uint32_t offset = command == kCmdPassword ? kPasswordTextOffset : kPasswordExtTextOffset;
  PasswordText t;
  if (payload == nullptr) return t;
  t.text = reinterpret_cast<const char *>(payload + offset);
  t.length = strnlen(t.text, size - offset);
  return t;
}

// Decodes a password text into out (kTextFieldSize bytes, zero-filled first).
// Returns false when the decoded password would not fit the field.
bool DecodePassword(const PasswordText &t, char *out) {
  std::memset(out, 0, kTextFieldSize);
  if (t.length == 0) return true;
  // Base64Decode writes one uncounted byte after a short last group.
  uint8_t decoded[kPasswordExtPayloadSize] = {};
  int32_t n = Base64Decode(t.text, static_cast<int32_t>(t.length), decoded);
  if (n < 0 || static_cast<uint32_t>(n) >= kTextFieldSize) return false;
  std::memcpy(out, decoded, static_cast<size_t>(n));
  return true;
}

// Requests the command channel cannot carry, or whose new password would not fit.
bool RefusedPayload(uint32_t command, const void *payload, uint32_t length) {
  if (length > wire::kMaxCmdBody) return true;
  if (!IsPasswordCommand(command)) return false;
  uint32_t need = command == kCmdPassword ? kPasswordPayloadSize : kPasswordExtPayloadSize;
  if (length < need) return true;
  char scratch[kTextFieldSize];
  return !DecodePassword(PasswordTextOf(command, static_cast<const uint8_t *>(payload)), scratch);
}

void StoreVideoInfo(uint8_t *out, const VideoInfo &v) {
  const uint32_t words[7] = {v.u32Field0, v.u32MainSub, v.u32Field2, v.u32Frame, v.u32BitRate, v.u32Quality,
                             v.u32FrameInter};
  for (int i = 0; i < 7; ++i) wire::StoreU32(out + 4 * i, words[i]);
}

VideoInfo LoadVideoInfo(const uint8_t *in) {
  return VideoInfo{wire::LoadU32(in),      wire::LoadU32(in + 4),  wire::LoadU32(in + 8), wire::LoadU32(in + 12),
                   wire::LoadU32(in + 16), wire::LoadU32(in + 20), wire::LoadU32(in + 24)};
}

CP2PCrypto *CipherOf(SessionHandle *s) { return IsEncryptedSession(s) ? s->pCrypto.get() : nullptr; }

// The list read of 0x417C after its request went out: records appended at byte 8 on,
// the buffer's first u32 counting them.
int32_t CollectList(SessionHandle *s, uint8_t *buffer, uint32_t size, int32_t sent, uint32_t epoch) {
  uint8_t frame[kRespSlotSize];
  uint32_t limit = ScaledTimeoutMs(std::max(GetConfigTimeoutMs(kCmdList), kGetConfigDefaultMs));
  uint32_t elapsed = 0;
  ListCollector list(CipherOf(s), buffer, size);
  bool ended = false;  // the time-out, or the session the request went out on is gone
  for (;;) {
    const bool full = list.full();
    const Slot got = PollSlot(s, kCmdList, limit, &elapsed, full ? nullptr : frame, epoch);
    ended = got == Slot::kTimeout || got == Slot::kGone;
    if (ended || full || list.Add(frame)) break;
  }
  if (list.refused()) return QVP2P_ERROR_RESULT;
  if (ended) return QVP2P_ERROR_TIMEOUT;
  return sent;
}

}  // namespace

// ---- Response wait -------------------------------------------------------------------

bool WaitsWake(SessionHandle *s) { return s != nullptr && s->pTunnel != nullptr && s->pTunnel->DAZA_CanWait(); }

void SignalSession(SessionHandle *s) {
  {
    std::lock_guard<std::mutex> lock(s->mxSignal);
    ++s->u64Signal;
  }
  s->cvSignal.notify_all();
}

void BreakSessionWaits(SessionHandle *s) {
  if (!WaitsWake(s)) return;
  const int32_t handle = s->m_s32Handle.load();
  if (handle >= 0) s->pTunnel->DAZA_WaitBreak(handle);
  SignalSession(s);
}

void WorkerPause(SessionHandle *s, uint32_t ms, bool (*stopped)(const void *session)) {
  if (!WaitsWake(s)) {
    SleepMs(ms);
    return;
  }
  std::unique_lock<std::mutex> lock(s->mxSignal);
  s->cvSignal.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopped(s); });
}

uint32_t ScaledTimeoutMs(uint32_t timeoutMs) {
  return static_cast<uint32_t>(static_cast<uint64_t>(timeoutMs) * g_timeoutPermille.load(std::memory_order_relaxed) /
                               1000);
}

bool SlotHoldsLocked(const SessionHandle *s, uint32_t command) {
  return s->bRespHeld && wire::LoadU32(s->au8RespSlot + wire::kCmdOffType) == command;
}

bool TakeSlotLocked(SessionHandle *s, uint32_t command, uint8_t *out) {
  if (!SlotHoldsLocked(s, command)) return false;
  std::memcpy(out, s->au8RespSlot, kRespSlotSize);
  std::memset(s->au8RespSlot, 0, kRespSlotSize);
  s->bRespHeld = false;
  // The reader may hold the next response until this one is taken.
  if (WaitsWake(s)) SignalSession(s);
  return true;
}

ResponseWaitScope::ResponseWaitScope(SessionHandle *s, uint32_t command) : s_(s), epoch_(s->u32SessionEpoch.load()) {
  MutexGuard guard(&s_->csResponse);
  for (int i = 0; i < kMaxResponseWaits; ++i) {
    if (!s_->abWaitUsed[i]) {
      s_->abWaitUsed[i] = true;
      s_->au32WaitCmd[i] = command;
      index_ = i;
      return;
    }
  }
}

ResponseWaitScope::~ResponseWaitScope() {
  if (index_ < 0) return;
  {
    MutexGuard guard(&s_->csResponse);
    s_->abWaitUsed[index_] = false;
    s_->au32WaitCmd[index_] = 0;
  }
  if (WaitsWake(s_)) SignalSession(s_);
}

int32_t WaitResponse(SessionHandle *s, uint32_t command, uint32_t timeoutMs, uint8_t *response, uint32_t epoch) {
  ResponseWaitScope scope(s, command);
  uint32_t elapsed = 0;
  Slot got = PollSlot(s, command, ScaledTimeoutMs(timeoutMs), &elapsed, response, epoch);
  return got == Slot::kTaken ? 0 : QVP2P_ERROR_TIMEOUT;
}

int32_t WaitResponse(SessionHandle *s, uint32_t command, uint32_t timeoutMs, uint8_t *response) {
  return WaitResponse(s, command, timeoutMs, response, s->u32SessionEpoch.load());
}

bool TakeNextResponse(SessionHandle *s, uint32_t command, uint32_t limitMs, uint32_t *elapsed, uint8_t *response,
                      uint32_t epoch) {
  return PollSlot(s, command, limitMs, elapsed, response, epoch) == Slot::kTaken;
}

uint32_t GetConfigTimeoutMs(uint32_t command) {
  return TimeoutOf(kGetConfigTimeouts, command, kGetConfigDefaultMs);
}

uint32_t SetConfigTimeoutMs(uint32_t command) {
  return TimeoutOf(kSetConfigTimeouts, command, kSetConfigDefaultMs);
}

int32_t ReadPacketReply(SessionHandle *s, uint8_t *buffer, uint32_t size) {
  if (s == nullptr || buffer == nullptr || size == 0) return QVP2P_ERROR_PARAM;
  ResponseWaitScope scope(s, kCmdPackets);
  const uint8_t request[kPacketRequestSize] = {};
  int32_t sent = SendRequest(s, wire::kChannelCommand, kCmdPackets, request, sizeof(request));
  if (sent <= 0) return sent;

  uint8_t frame[kRespSlotSize];
  PacketCollector packets(CipherOf(s), buffer, size);
  uint32_t limit = ScaledTimeoutMs(kPacketsTimeoutMs);
  uint32_t elapsed = 0;
  while (PollSlot(s, kCmdPackets, limit, &elapsed, frame, scope.epoch()) == Slot::kTaken) {
    if (packets.Add(frame)) break;
  }
  return static_cast<int32_t>(packets.total());
}

// ---- Multi-response collectors ---------------------------------------------------------

static_assert(kListHeadSize == 8 && kResultRefused == -1);

bool ListCollector::Add(uint8_t *frame) {
  lastResult_ = ResultOf(frame);
  // A refusal carries no records and no end flag: nothing more will come.
  if (lastResult_ == kResultRefused) return true;
  uint8_t *body = frame + wire::kCmdHeaderSize;
  const uint32_t n = BodyLengthOf(frame);
  if (crypto_ != nullptr && n > 0) crypto_->Decrypt(body, static_cast<int32_t>(n));
  // A body too short for its head carries neither records nor an end flag.
  if (n < kListHeadSize) return false;
  // The count the device claims is kept to the records its body holds.
  const uint32_t count = std::min(wire::LoadU32(body), (n - kListHeadSize) / kListRecordSize);
  const uint32_t endFlag = wire::LoadU32(body + 4);
  const uint64_t bytes = static_cast<uint64_t>(count) * kListRecordSize;
  if (offset_ + bytes > size_) return true;
  std::memcpy(buffer_ + offset_, body + kListHeadSize, static_cast<size_t>(bytes));
  wire::StoreU32(buffer_, wire::LoadU32(buffer_) + count);
  offset_ += bytes;
  return endFlag == 1;
}

bool PacketCollector::Add(const uint8_t *frame) {
  if (ResultOf(frame) == kResultRefused) return true;
  const uint32_t n = BodyLengthOf(frame);
  // A body shorter than its packet header carries no data and no end flag.
  if (n < kPacketHeadSize) return false;
  std::memcpy(work_, frame + wire::kCmdHeaderSize, n);
  if (crypto_ != nullptr) crypto_->Decrypt(work_, static_cast<int32_t>(n));
  // A packet that does not fit is dropped, but its end flag still ends the read.
  if (total_ + n <= size_) {
    std::memcpy(buffer_ + total_, work_ + kPacketHeadSize, n - kPacketHeadSize);
    total_ += n - kPacketHeadSize;
  }
  return wire::LoadU32(work_ + 8) == 1;
}

namespace {

// One preset row: where it applies, and what it writes into the device's record.
// The first row that matches wins; a network type without rows changes nothing.
enum class PresetWrite {
  kAll,                // field 0, main/sub, frame rate, bit rate, quality, key interval
  kFieldAndQuality,    // field 0 and quality only
  kFieldOnly,          // field 0 only
};
constexpr uint32_t kAny = UINT32_MAX;
struct VideoPreset {
  int32_t netType;
  uint32_t preset;     // kAny: every preset
  uint32_t mainFlag;   // kAny: either stream
  uint32_t minHeight;  // picture height from which the row applies
  PresetWrite write;
  uint32_t mainSub;    // kAny: the caller's main flag
  uint32_t frame, bitRate, quality, frameInter;
};
constexpr VideoPreset kVideoPresets[] = {
    {kNetTypeLan, 1, kAny, kHighPictureHeight, PresetWrite::kAll, kAny, 10, 1536, 1, 20},
    {kNetTypeLan, 1, kAny, 0, PresetWrite::kAll, kAny, 12, 1024, 1, 24},
    {kNetTypeLan, 2, kAny, 0, PresetWrite::kAll, kAny, 15, 400, 1, 15},
    {kNetTypeLan, 3, kAny, 0, PresetWrite::kAll, kAny, 10, 256, 1, 10},
    {kNetTypeLan, kAny, kAny, 0, PresetWrite::kFieldAndQuality, 0, 0, 0, 1, 0},
    {kNetTypeP2P, kAny, 1, 0, PresetWrite::kAll, 1, 5, 256, 2, 10},
    {kNetTypeP2P, kAny, kAny, 0, PresetWrite::kAll, 0, 12, 256, 2, 24},
    {kNetTypeRelay, 1, kAny, 0, PresetWrite::kAll, kAny, 4, 128, 3, 8},
    {kNetTypeRelay, 2, kAny, 0, PresetWrite::kAll, kAny, 6, 128, 2, 12},
    {kNetTypeRelay, 3, kAny, 0, PresetWrite::kAll, kAny, 6, 128, 3, 12},
    {kNetTypeRelay, kAny, kAny, 0, PresetWrite::kFieldOnly, 0, 0, 0, 0, 0},
};

constexpr bool Matches(const VideoPreset &row, int32_t netType, uint32_t preset, uint32_t mainFlag,
                       uint32_t pictureHeight) {
  return row.netType == netType && (row.preset == kAny || row.preset == preset) &&
         (row.mainFlag == kAny || row.mainFlag == mainFlag) && pictureHeight >= row.minHeight;
}

}  // namespace

void ApplyVideoPreset(VideoInfo *v, int32_t netType, uint32_t preset, uint32_t mainFlag, uint32_t pictureHeight) {
  for (const VideoPreset &row : kVideoPresets) {
    if (!Matches(row, netType, preset, mainFlag, pictureHeight)) continue;
    v->u32Field0 = 0;
    if (row.write == PresetWrite::kFieldAndQuality) v->u32Quality = row.quality;
    if (row.write != PresetWrite::kAll) return;
    v->u32MainSub = row.mainSub == kAny ? mainFlag : row.mainSub;
    v->u32Frame = row.frame;
    v->u32BitRate = row.bitRate;
    v->u32Quality = row.quality;
    v->u32FrameInter = row.frameInter;
    return;
  }
}

namespace test_seams {
void SetCommandTimeoutScale(uint32_t permille) { g_timeoutPermille.store(permille, std::memory_order_relaxed); }
}  // namespace test_seams

// ---- Requests and replies ---------------------------------------------------------------

int32_t SendRequest(SessionHandle *s, int32_t channel, int32_t command, const void *payload, uint32_t length) {
  if (s == nullptr) return QVP2P_ERROR_PARAM;
  // A worker of a session that a logout is releasing sends nothing more.
  if (!MayCall(s)) return QVP2P_ERROR_PARAM;
  int32_t sessionId = s->m_s32Handle.load();
  if (sessionId < 0 || s->pTunnel == nullptr) return QVP2P_ERROR_HANDLE;
  if (channel != wire::kChannelCommand) return QVP2P_ERROR_PARAM;
  uint32_t code = static_cast<uint32_t>(command);
  if (RefusedPayload(code, payload, length)) return QVP2P_ERROR_PARAM;

  uint8_t frame[kRespSlotSize] = {};
  wire::StoreCmdHeader(frame, code, length);
  uint8_t *body = frame + wire::kCmdHeaderSize;
  if (payload != nullptr && length > 0) std::memcpy(body, payload, length);
  if (IsEncryptedSession(s)) {
    frame[wire::kCmdOffEncrypt] = wire::kEncryptMarker;
    s->pCrypto->Encrypt(body, static_cast<int32_t>(length));
    uint32_t sum = CP2PCrypto::Checksum(body, static_cast<int32_t>(length));
    wire::StoreU16(frame + wire::kCmdOffChecksum, static_cast<uint16_t>(sum));
  }
  return s->pTunnel->DAZA_SendData(sessionId, wire::kChannelCommand, frame, length + wire::kCmdHeaderSize);
}

int32_t SetConfig(SessionHandle *s, int32_t command, const void *payload, int32_t length) {
  if (s == nullptr || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  uint32_t code = static_cast<uint32_t>(command);
  ResponseWaitScope scope(s, code);
  int32_t sent = SendRequest(s, wire::kChannelCommand, command, payload, static_cast<uint32_t>(length));
  if (sent < 0) return sent;
  uint8_t frame[kRespSlotSize];
  const int32_t waited = WaitResponse(s, code, SetConfigTimeoutMs(code), frame, scope.epoch());
  if (waited != 0) return waited;
  if (ResultOf(frame) == kResultRefused) return QVP2P_ERROR_RESULT;

  const auto *bytes = static_cast<const uint8_t *>(payload);
  if (IsPasswordCommand(code)) {
    // The request passed the same check, so the new password fits.
    char password[kTextFieldSize];
    if (DecodePassword(PasswordTextOf(code, bytes), password)) {
      std::memcpy(s->szPassword, password, sizeof(password));
    }
  } else if (code == kCmdVideoSet) {
    uint8_t video[sizeof(VideoInfo)] = {};
    if (bytes != nullptr && length > 0) {
      std::memcpy(video, bytes, std::min<size_t>(static_cast<size_t>(length), sizeof(video)));
    }
    s->stVideoInfo = LoadVideoInfo(video);
  }
  return 0;
}

int32_t SetConfigExt(SessionHandle *s, uint32_t command, const void *request, int32_t requestLength, void *reply,
                     uint32_t replySize) {
  if (s == nullptr || s->pTunnel == nullptr || request == nullptr || reply == nullptr || requestLength == 0 ||
      replySize == 0) {
    return QVP2P_ERROR_PARAM;
  }
  ResponseWaitScope scope(s, command);
  int32_t sent = SendRequest(s, wire::kChannelCommand, static_cast<int32_t>(command), request,
                                   static_cast<uint32_t>(requestLength));
  if (sent < 0) return sent;
  uint8_t frame[kRespSlotSize];
  const int32_t waited = WaitResponse(s, command, kSetConfigExtMs, frame, scope.epoch());
  if (waited != 0) return waited;
  if (ResultOf(frame) == kResultRefused) return QVP2P_ERROR_RESULT;
  uint32_t n = BodyLengthOf(frame);
  if (n > replySize) return static_cast<int32_t>(n);
  auto *out = static_cast<uint8_t *>(reply);
  std::memcpy(out, frame + wire::kCmdHeaderSize, n);
  DecryptIfEncrypted(s, out, n);
  return static_cast<int32_t>(n);
}

int32_t GetConfig(SessionHandle *s, uint32_t command, void *buffer, uint32_t size) {
  if (s == nullptr || buffer == nullptr || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  auto *out = static_cast<uint8_t *>(buffer);
  if (command == kCmdPackets) return ReadPacketReply(s, out, size);

  ResponseWaitScope scope(s, command);
  uint32_t length = command == kCmdList ? std::min(size, wire::kMaxCmdBody) : size;
  int32_t sent = SendRequest(s, wire::kChannelCommand, static_cast<int32_t>(command), out, length);
  if (sent <= 0) return sent;
  if (command == kCmdList) return CollectList(s, out, size, sent, scope.epoch());

  uint32_t timeout = std::max(GetConfigTimeoutMs(command), kGetConfigDefaultMs);
  uint8_t frame[kRespSlotSize];
  const int32_t waited = WaitResponse(s, command, timeout, frame, scope.epoch());
  if (waited != 0) return waited;
  if (ResultOf(frame) == kResultRefused) return QVP2P_ERROR_RESULT;
  uint32_t n = BodyLengthOf(frame);
  if (n > size) return QVP2P_ERROR_BUF;
  std::memcpy(out, frame + wire::kCmdHeaderSize, n);
  DecryptIfEncrypted(s, out, n);
  if (command == kCmdCapabilities) {
    if (IsEncryptedSession(s) && frame[wire::kCmdOffEncrypt] == wire::kEncryptMarker) {
      uint16_t sum = static_cast<uint16_t>(CP2PCrypto::Checksum(out, static_cast<int32_t>(n)));
      if (sum != wire::LoadU16(frame + wire::kCmdOffChecksum)) return QVP2P_ERROR_CRC;
    }
    // The set holds 256 bytes; a longer reply fills it and the rest is not kept.
    std::memcpy(s->au8CmdCaps, out, std::min<size_t>(n, sizeof(s->au8CmdCaps)));
  }
  return static_cast<int32_t>(n);
}

int32_t RecvResponse(SessionHandle *s, int32_t channel, void *output, uint32_t outputSize, uint32_t timeoutMs) {
  if (channel != wire::kChannelCommand && channel != wire::kChannelPush) return QVP2P_ERROR_PARAM;
  if (s == nullptr || s->m_s32Handle.load() < 0 || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  if (timeoutMs == 0) timeoutMs = kRecvResponseDefaultMs;
  uint8_t frame[kRespSlotSize] = {};
  int32_t r = s->pTunnel->DAZA_RecvResponse(s->m_s32Handle.load(), channel, frame, sizeof(frame), timeoutMs);
  if (r < 0 || ResultOf(frame) != 0) return QVP2P_ERROR_RESULT;
  uint32_t n = BodyLengthOf(frame);
  if (n == 0) return 0;
  if (output != nullptr && outputSize >= n + wire::kCmdHeaderSize) {
    auto *out = static_cast<uint8_t *>(output);
    std::memcpy(out, frame, n + wire::kCmdHeaderSize);
    DecryptIfEncrypted(s, out + wire::kCmdHeaderSize, n);
  }
  return static_cast<int32_t>(n);
}

int32_t PtzCtrl(SessionHandle *s, int32_t command, const void *payload, int32_t length) {
  uint32_t code = static_cast<uint32_t>(command);
  if (s == nullptr || payload == nullptr || length == 0 || s->pTunnel == nullptr ||
      (code != kCmdPtzMove && code != kCmdPtzPreset)) {
    return QVP2P_ERROR_PARAM;
  }
  return SetConfig(s, command, payload, length);
}

int32_t SetVideoParam(SessionHandle *s, uint32_t streamValue) {
  if (s == nullptr || s->pTunnel == nullptr || s->m_s32Handle.load() < 0) return QVP2P_ERROR_PARAM;
  int32_t netType = NetworkType(s);
  uint32_t preset = streamValue == 0 ? 2 : streamValue;
  uint32_t mainFlag = streamValue == 1 ? 1 : 0;

  uint8_t picture[kPictureInfoSize] = {};
  uint32_t height = 0;
  if (GetConfig(s, kCmdPictureInfo, picture, sizeof(picture)) >= 0) height = wire::LoadU32(picture + 12);

  VideoInfo v{};
  v.u32MainSub = mainFlag;
  uint8_t bytes[sizeof(VideoInfo)];
  StoreVideoInfo(bytes, v);
  int32_t r = GetConfig(s, kCmdVideoGet, bytes, sizeof(bytes));
  if (r < 0) return r;
  v = LoadVideoInfo(bytes);
  ApplyVideoPreset(&v, netType, preset, mainFlag, height);
  StoreVideoInfo(bytes, v);
  uint32_t code = s->s32StreamCtrlEnable != 0 ? kCmdStreamCtrlSet : kCmdVideoSet;
  r = SendRequest(s, wire::kChannelCommand, static_cast<int32_t>(code), bytes, sizeof(bytes));
  if (r < 0) return r;
  s->stVideoInfo = v;
  return 0;
}

int32_t NetworkType(SessionHandle *s) {
  if (s == nullptr || !MayCall(s) || s->m_s32Handle.load() < 0 || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  int32_t r = s->pTunnel->DAZA_GetNetworkType(s->m_s32Handle.load());
  s->s32NetType = r;
  if (r >= kNetTypeLan && r <= kNetTypeRelay) return r;
  return QVP2P_ERROR_SESSION;
}

}  // namespace rdz
