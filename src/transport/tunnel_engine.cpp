#include "transport/tunnel_engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "RiDizIvo.h"
#include "base/os.h"
#include "p2p_api_common.h"
#include "rdz/settings.h"
#include "security/p2p_crypto.h"
#include "transport/stop_watch.h"
#include "transport/tunables.h"
#include "transport/tunnel_common.h"
#include "proto/device_wire.h"
#include "uidservice/uid_cache.h"

namespace rdz {
namespace {

// The bundle flag counts only for a policy that accepts audio bundles; elsewhere such a frame is a
// framing error.
bool LiveFlag(uint32_t flag, bool bundle) {
  return flag == wire::kFlagVideo || flag == wire::kFlagAudio || flag == wire::kFlagEndOfStream ||
         (bundle && flag == wire::kFlagAudioBundle);
}

bool PlaybackFlag(uint32_t flag, bool bundle) {
  return LiveFlag(flag, bundle) || flag == wire::kFlagPlayback || flag == wire::kFlagSeekPos;
}

// The second parameter is there only to fit the accepts pointer of ReadFrame.
bool DownloadFlag(uint32_t flag, bool) { return flag == wire::kDownloadFlag; }

bool CommandFlag(uint32_t flag, bool) { return flag == wire::kCmdHeadFlag; }

bool MediaFlag(uint32_t flag) {
  return flag == wire::kFlagVideo || flag == wire::kFlagAudio || flag == wire::kFlagAudioBundle;
}

void DropFront(std::vector<uint8_t> &bytes, size_t n, uint64_t *dropped) {
  if (n == 0) return;
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  *dropped += n;
}

// Connect reports this library code as a rejection, apart from the general connect failure.
constexpr int32_t kConnectRejected = P2P_ERROR_INVALID_ID;

void Pause(uint32_t ms) {
  if (ms != 0) SleepMs(ms);
}

// 0 means no override, so a test cannot ask for a limit of 0 ms. Relaxed order is enough because
// no other data is published with the value.
std::atomic<uint32_t> g_sendDataLimitOverride{0};

}  // namespace

uint32_t tunables::SendDataLimitMs() {
  uint32_t v = g_sendDataLimitOverride.load(std::memory_order_relaxed);
  return v != 0 ? v : settings::kSendDataLimitMs;
}

void test_seams::SetSendDataLimitMs(uint32_t ms) { g_sendDataLimitOverride.store(ms, std::memory_order_relaxed); }

bool HeaderCheck::Valid(const uint8_t *header) const {
  const uint32_t flag = wire::LoadU32(header);
  if (accepts == nullptr || !accepts(flag, bundle)) return false;
  const uint32_t length = wire::LoadU32(header + 4);
  if (length > bound) return false;
  return length != 0 || !MediaFlag(flag);
}

// The buffer is 4 MiB, too large for a worker's stack; the result can be null and has to be
// tested.
ZeroedBytes AllocDrainBuffer() { return AllocZeroedBytes(tunables::kDrainBufferSize); }

TunnelEngine::TunnelEngine(const TunnelPolicy &policy)
    : policy_(policy), szUid{}, s32LastResult(policy.initialLastResult) {}

// ---- Library start and stop ------------------------------------------------------

int32_t TunnelEngine::FinishStart(const TunnelPolicy &policy, int32_t initResult) {
  // Runs after the library's initialise call and takes its result. Any value but 0 is a failure,
  // positive ones too, and the library is then not called again here.
  if (initResult != 0) {
    RDZ_TRACE("%s_Initialize failure,Ret=%d\n", policy.name, initResult);
    return QVP2P_ERROR_INIT;
  }
  const P2PBinding &lib = Binding(policy.library);
  // The version is packed one byte per part, highest first: 0x03010502 prints as V3.1.5.2.
  uint32_t v = lib.GetAPIVersion();
  TraceMsg("P2P version: V%d.%d.%d.%d\n", static_cast<int>((v >> 24) & 0xFF), static_cast<int>((v >> 16) & 0xFF),
           static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF));
  uint8_t info[tunables::kNetworkDetectInfoSize] = {};
  // Only the result code matters here; the detected network data is dropped with the local buffer.
  int32_t r = lib.NetworkDetect(info, 0);
  if (r != 0) {
    RDZ_TRACE("%s_NetworkDetect failure,Ret=%d\n", policy.name, r);
    return QVP2P_ERROR_INIT;
  }
  return 0;
}

int32_t TunnelEngine::Stop(const TunnelPolicy &policy) {
  int32_t r = Binding(policy.library).DeInitialize();
  if (r != 0) {
    RDZ_TRACE("%s_DeInitialize failure,Ret=%d\n", policy.name, r);
    return QVP2P_ERROR_DEINIT;
  }
  return 0;
}

// ---- Session ---------------------------------------------------------------------

int32_t TunnelEngine::Connect(int32_t *ps32Handle, const char *uid) {
  // Three ways to connect, in this order: a server text from the policy's table, one from the UID
  // cache, then the library's default servers. *ps32Handle is written on success only.
  const P2PBinding &lib = Lib();
  const char *serverText = nullptr;
  // The first matching row wins, so a longer prefix has to stand before a shorter one that it
  // begins with.
  for (size_t i = 0; i < policy_.serverTextCount && serverText == nullptr; ++i) {
    const settings::PrefixText &row = policy_.serverTexts[i];
    if (std::strncmp(uid, row.prefix, std::strlen(row.prefix)) == 0) serverText = row.text;
  }
  int32_t r;
  UIDServeRecord record{};
  if (serverText != nullptr) {
    r = lib.ConnectByServer(uid, 1, 0, serverText);
  } else if (LookupUIDServe(uid, &record) == 0) {
    // The cached text is forced to end inside its field before it is used as a C string.
    record.szServer[sizeof(record.szServer) - 1] = '\0';
    r = lib.ConnectByServer(uid, 1, 0, record.szServer);
    RDZ_TRACE("UID-[%s] s32Ret=%d %s->Platform=%d AES=%d Srv=%s\n", uid, r, policy_.connectTrace,
              record.s32Platform, record.s32Encrypt, record.szServer);
  } else {
    r = lib.Connect(uid, 1, 0);
  }
  // Session ids start at 0, so only a negative result is a failure.
  if (r < 0) {
    RDZ_TRACE("connect failed, uid-[%s] ret=%d\n", uid, r);
    return r == kConnectRejected ? QVP2P_ERROR_CONNECT_REJECT : QVP2P_ERROR_CONNECT;
  }
  *ps32Handle = r;
  return 0;
}

int32_t TunnelEngine::DAZA_Close(int32_t s32Handle) {
  // With the policy switch off, a negative id goes through to the library, whose own code is then
  // returned.
  if (policy_.closeRefusesNegativeId && s32Handle < 0) return QVP2P_ERROR_SESSION;
  int32_t r = Lib().ForceClose(s32Handle);
  if (r < 0) RDZ_TRACE("%s_ForceClose failed, handle=%d ret=%d\n", policy_.name, s32Handle, r);
  return r;
}

// The id becomes -1 even when the library's close fails, so that later calls which test for a
// negative id refuse it.
void TunnelEngine::CloseSession(int32_t *ps32Handle) {
  DAZA_Close(*ps32Handle);
  *ps32Handle = -1;
}

int32_t TunnelEngine::DAZA_ConnectCheck(int32_t s32Handle) {
  // Without the policy switch the 0 is a constant: it says nothing about whether the session is
  // still alive.
  return policy_.connectCheckAsks ? ClassifySession(Lib(), s32Handle) : 0;
}

int32_t TunnelEngine::DAZA_GetNetworkType(int32_t s32Handle) { return ClassifySession(Lib(), s32Handle); }

// ---- Sending ---------------------------------------------------------------------

int32_t TunnelEngine::DAZA_SendFrame(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) {
  if (s32Handle < 0) return QVP2P_ERROR_SESSION;
  const P2PBinding &lib = Lib();
  const auto ch = static_cast<uint8_t>(channel);
  uint32_t waiting = 0;
  // Room is checked once, before the first write, so a frame that does not fit is refused whole
  // and the peer never sees the start of it.
  if (lib.Check_Buffer(s32Handle, ch, &waiting, nullptr) < 0) return QVP2P_ERROR_SESSION;
  // Unsigned on purpose: the free space of the send buffer as the library counts it.
  if (length > wire::kMaxSendWaiting - waiting) return QVP2P_ERROR_BUF;
  // An empty frame still reports a lost session or a full buffer, because those tests come first;
  // a null data pointer is allowed with it.
  if (length == 0) return 0;
  if (data == nullptr) return QVP2P_ERROR_PARAM;
  uint32_t offset = 0;
  while (offset < length) {
    uint32_t piece = length - offset;
    if (piece > wire::kMaxWritePiece) piece = wire::kMaxWritePiece;
    int32_t r = lib.Write(s32Handle, ch, reinterpret_cast<const char *>(data + offset), static_cast<int32_t>(piece));
    // Earlier pieces may already have gone out when this fails, so the peer can be left with part
    // of a frame.
    if (r < 0) {
      RDZ_TRACE("frame write failed, channel=%d ret=%d\n", channel, r);
      return QVP2P_ERROR_SESSION;
    }
    offset += piece;
  }
  return 0;
}

int32_t TunnelEngine::SendLoop(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) {
  const P2PBinding &lib = Lib();
  const auto ch = static_cast<uint8_t>(channel);
  const uint32_t start = GetTickCount32();
  const uint32_t limit = tunables::SendDataLimitMs();
  uint32_t sent = 0;
  while (sent < length) {
    // The limit covers the whole send, not one piece. The unsigned difference stays right when the
    // tick count wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
    if (GetTickCount32() - start > limit) {
      RDZ_TRACE("send on channel %d timed out after %u of %u bytes\n", channel, sent, length);
      return -1;
    }
    uint32_t waiting = 0;
    uint32_t readable = 0;
    // Both counts are asked for, but only the result decides what happens next.
    int32_t r = lib.Check_Buffer(s32Handle, ch, &waiting, &readable);
    if (policy_.checkLost.Has(r)) return QVP2P_ERROR_SESSION;
    // The retry code means the session is still there: the pass is repeated after a pause, or
    // sooner when the wait extension reports room.
    if (r == policy_.checkRetryCode) {
      PauseFor(s32Handle, channel, P2P_WAIT_WRITABLE, policy_.pollPauseMs);
      continue;
    }
    if (r < 0) continue;
    uint32_t rest = length - sent;
    // Write takes a signed length, so a larger remainder is offered in pieces of at most INT32_MAX
    // bytes.
    if (rest > static_cast<uint32_t>(INT32_MAX)) rest = static_cast<uint32_t>(INT32_MAX);
    r = lib.Write(s32Handle, ch, reinterpret_cast<const char *>(data + sent), static_cast<int32_t>(rest));
    if (policy_.writeLost.Has(r)) return QVP2P_ERROR_SESSION;
    if (r < 0) continue;
    // A count above what was offered is cut to rest; otherwise sent could pass length and the next
    // remainder would wrap.
    sent += static_cast<uint32_t>(r) > rest ? rest : static_cast<uint32_t>(r);
    PauseFor(s32Handle, channel, P2P_WAIT_WRITABLE, policy_.pollPauseMs);
  }
  return static_cast<int32_t>(sent);
}

int32_t TunnelEngine::DAZA_SendData(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) {
  if (s32Handle < 0) return QVP2P_ERROR_WRITE;
  // A null pointer passes only with length 0, where the loop never runs and the result is 0.
  if (data == nullptr && length != 0) return QVP2P_ERROR_WRITE;
  int32_t r = SendLoop(s32Handle, channel, data, length);
  // A time-out (-1) and a lost session both become the one write error, so the caller cannot tell
  // them apart.
  return r < 0 ? QVP2P_ERROR_WRITE : r;
}

int32_t TunnelEngine::DAZA_SendTalk(int32_t s32Handle, const uint8_t *data, uint32_t length) {
  if (data == nullptr || length == 0) return QVP2P_ERROR_PARAM;
  // Without this test the sum below could wrap: with a 16-byte header, a length of 0xFFFFFFF8
  // would allocate 8 bytes.
  if (length > UINT32_MAX - wire::kAvHeaderSize) return QVP2P_ERROR_BUF;
  std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[length + wire::kAvHeaderSize]);
  if (frame == nullptr) return QVP2P_ERROR_BUF;
  // Header and data are joined in one buffer because DAZA_SendFrame checks the room for a single
  // block; two calls could send the header and then refuse the body.
  wire::StoreAvHeader(frame.get(), wire::kFlagAudio, length, 0, 0);
  std::memcpy(frame.get() + wire::kAvHeaderSize, data, length);
  // The talk sender paces itself; a lost frame is not reported.
  DAZA_SendFrame(s32Handle, wire::kChannelTalk, frame.get(), length + wire::kAvHeaderSize);
  return 0;
}

// ---- Waiting ---------------------------------------------------------------------

void TunnelEngine::PauseFor(int32_t s32Handle, int32_t channel, uint32_t events, uint32_t ms) const {
  // events names what may end the pause early, and 0 names nothing. The total stays near ms
  // however often the wait is broken, because the remainder is always counted from start.
  if (ms == 0) return;
  const P2PBinding &lib = Lib();
  if (lib.Wait == nullptr) {
    Pause(ms);
    return;
  }
  // Asking for CLOSED alone makes a pause that only a close or a break ends early.
  const uint32_t asked = events != 0 ? events : P2P_WAIT_CLOSED;
  const uint32_t start = GetTickCount32();
  uint32_t left = ms;
  for (;;) {
    const int32_t r = lib.Wait(s32Handle, static_cast<uint8_t>(channel), asked, left);
    // A library that refuses the wait must not turn the loop into a spin.
    if (r < 0) {
      Pause(left);
      return;
    }
    const auto ready = static_cast<uint32_t>(r);
    // A result of 0 is the time-out and returns. A requested readable or writable bit returns even
    // when CLOSED is set with it. CLOSED without such a bit goes on to the sleeping loop.
    if (ready != P2P_WAIT_BROKEN) {
      // What the pause waits for has come, or its time is up.
      if ((ready & asked & ~P2P_WAIT_CLOSED) != 0 || (ready & P2P_WAIT_CLOSED) == 0) return;
      // A closed session answers every wait at once: the rest of the pause is slept,
      // in slices that notice a stop, so that a loop over it does not spin.
      while (!StopRequested()) {
        const uint32_t spent = GetTickCount32() - start;
        if (spent >= ms) return;
        // A pause of 25 ms over a closed session sleeps 10, 10 and 5 ms, with the stop condition
        // tested before each slice.
        Pause(std::min(ms - spent, tunables::kClosedPauseSliceMs));
      }
      return;
    }
    // A break for the stop of another thread of the session: the pause goes on.
    if (StopRequested()) return;
    const uint32_t spent = GetTickCount32() - start;
    // The test keeps the subtraction below from wrapping. A 1000 ms pause that is broken after 300
    // ms goes on for 700.
    if (spent >= ms) return;
    left = ms - spent;
  }
}

// The break carries no stop of its own. Make the stop condition true before calling: a thread that
// wakes and finds its condition still false goes back to waiting.
int32_t TunnelEngine::DAZA_WaitBreak(int32_t s32Handle) {
  const P2PBinding &lib = Lib();
  if (lib.WaitBreak == nullptr || s32Handle < 0) return -1;
  return lib.WaitBreak(s32Handle);
}

// ---- Receiving -------------------------------------------------------------------

uint32_t TunnelEngine::PauseAfterRead(int32_t r) const {
  // Reached when a read left the count unmet. A read without error gets the short poll pause, the
  // retry code its own, and any other result the failure pause.
  if (r == 0) return policy_.pollPauseMs;
  return r == policy_.checkRetryCode ? policy_.readRetryPauseMs : policy_.readFailPauseMs;
}

TunnelEngine::ReadPoll TunnelEngine::PollReadable(int32_t s32Handle, int32_t channel, uint32_t *readable,
                                                  uint32_t waitMs) {
  uint32_t waiting = 0;
  // Some policies hand the library a place for the send count and others a null pointer; the count
  // itself is not used.
  const int32_t r =
      Lib().Check_Buffer(s32Handle, static_cast<uint8_t>(channel), policy_.askWaiting ? &waiting : nullptr, readable);
  // The lost codes are tested first, because the tests below treat every remaining negative result
  // as a reason to try again.
  if (policy_.checkLost.Has(r)) {
    if (channel == wire::kChannelLive) RDZ_TRACE("session lost on channel %d, ret=%d\n", channel, r);
    return ReadPoll::kLost;
  }
  if (r == policy_.checkRetryCode || (r >= 0 && *readable == 0)) {
    // With the extension the pass waits for data instead, up to the loop's time-out.
    PauseFor(s32Handle, channel, P2P_WAIT_READABLE, CanWait() ? waitMs : policy_.pollPauseMs);
    return ReadPoll::kAgain;
  }
  // Other negative codes are repeated without a pause, and readable is not trusted for them.
  return r < 0 ? ReadPoll::kAgain : ReadPoll::kReady;
}

int32_t TunnelEngine::DAZA_RecvData(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                    uint32_t count, uint32_t *got, uint32_t timeoutMs) {
  // A read started here may be ended by a stop; bodies are read with mayStop false, since their
  // header has already been taken from the channel.
  return RecvData(s32Handle, channel, buffer, size, count, got, timeoutMs, true);
}

int32_t TunnelEngine::RecvData(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t count,
                               uint32_t *got, uint32_t timeoutMs, bool mayStop) {
  uint32_t read = 0;
  if (got != nullptr) *got = 0;
  if (s32Handle < 0) return QVP2P_ERROR_SESSION;
  if (count == 0) return 0;
  // Bytes that a resynchronisation took from the library come first.
  read = TakeCarry(s32Handle, channel, buffer, count);
  if (got != nullptr) *got = read;
  if (read >= count) return static_cast<int32_t>(count);
  const P2PBinding &lib = Lib();
  const auto ch = static_cast<uint8_t>(channel);
  const bool canWait = CanWait();
  const uint32_t start = GetTickCount32();
  while (true) {
    const uint32_t spent = GetTickCount32() - start;
    if (timeoutMs != 0 && spent > timeoutMs) {
      if (channel == wire::kChannelLive) {
        RDZ_TRACE("read time-out on channel %d, %u of %u bytes\n", channel, read, count);
      }
      return QVP2P_ERROR_TIMEOUT;
    }
    // A stop ends the read between frames, so that the channel stays framed; a
    // thread that is ending gives up a frame in progress too (its reader after it
    // puts the channel back in step).
    if (canWait && ((mayStop && read == 0 && StopRequested()) || AbandonRequested())) return QVP2P_ERROR_TIMEOUT;
    uint32_t waitMs = tunables::kWaitSliceMs;
    if (timeoutMs != 0 && timeoutMs - spent + 1 < waitMs) waitMs = timeoutMs - spent + 1;
    uint32_t readable = 0;
    const ReadPoll poll = PollReadable(s32Handle, channel, &readable, waitMs);
    if (poll == ReadPoll::kLost) return QVP2P_ERROR_SESSION;
    if (poll == ReadPoll::kAgain) continue;
    const uint32_t rest = count - read;
    if (policy_.readWholeRemainder && rest > readable) {
      // Readable already holds, so the wait cannot be for data.
      PauseFor(s32Handle, channel, 0, policy_.waitWholePauseMs);
      continue;
    }
    // With the extension a read takes only what is buffered: it never blocks, so
    // a stop is not held up behind it.
    int32_t n = static_cast<int32_t>(canWait && readable < rest ? readable : rest);
    int32_t r =
        lib.Read(s32Handle, ch, reinterpret_cast<char *>(buffer + read), &n, timeoutMs / tunables::kReadTimeoutDivisor);
    if (n > 0) {
      read += static_cast<uint32_t>(n) > rest ? rest : static_cast<uint32_t>(n);
      if (got != nullptr) *got = read;
    }
    if (read > size) RDZ_TRACE("read %u bytes past a buffer of %u\n", read, size);
    if (read >= count) return static_cast<int32_t>(count);
    PauseFor(s32Handle, channel, P2P_WAIT_READABLE, PauseAfterRead(r));
  }
}

int32_t TunnelEngine::ReadFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                uint32_t timeoutMs, uint32_t headerSize, bool (*accepts)(uint32_t flag, bool bundle),
                                int32_t badFlagCode) {
  if (s32Handle < 0) return QVP2P_ERROR_SESSION;
  if (buffer == nullptr || size < headerSize) return QVP2P_ERROR_PARAM;
  const HeaderCheck check{headerSize, accepts, policy_.acceptsAudioBundle, size - headerSize};
  int32_t r = Resync(s32Handle, channel, timeoutMs);
  if (r < 0) return r;
  uint32_t got = 0;
  r = DAZA_RecvData(s32Handle, channel, buffer, size, headerSize, &got, timeoutMs);
  if (r < 0) return r;
  const uint32_t flag = wire::LoadU32(buffer);
  if (!accepts(flag, policy_.acceptsAudioBundle)) {
    RDZ_TRACE("bad frame flag 0x%x on channel %d\n", flag, channel);
    MarkOutOfStep(s32Handle, channel, buffer, check);
    return badFlagCode;
  }
  // The length is judged before any byte of the body is read.
  const uint32_t length = wire::LoadU32(buffer + 4);
  if (!check.Valid(buffer)) {
    RDZ_TRACE("frame of %u bytes does not fit %u on channel %d\n", length, size, channel);
    MarkOutOfStep(s32Handle, channel, buffer, check);
    return QVP2P_ERROR_READ;
  }
  r = RecvData(s32Handle, channel, buffer + headerSize, size - headerSize, length, &got, timeoutMs, false);
  if (r < 0) return r;
  if (static_cast<uint32_t>(r) != length) RDZ_TRACE("short frame body %d of %u\n", r, length);
  return static_cast<int32_t>(headerSize + length);
}

// A bad flag gives the read error here, the same code as an oversized frame; the playback and
// download readers answer it with the frame error instead.
int32_t TunnelEngine::DAZA_ReadAVFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                       uint32_t timeoutMs) {
  return ReadFrame(s32Handle, channel, buffer, size, timeoutMs, wire::kAvHeaderSize, LiveFlag, QVP2P_ERROR_READ);
}

int32_t TunnelEngine::DAZA_ReadPlaybackFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                             uint32_t timeoutMs) {
  return ReadFrame(s32Handle, channel, buffer, size, timeoutMs, wire::kAvHeaderSize, PlaybackFlag,
                   QVP2P_ERROR_FRAME);
}

int32_t TunnelEngine::DAZA_ReadDownloadFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                             uint32_t timeoutMs) {
  return ReadFrame(s32Handle, channel, buffer, size, timeoutMs, wire::kDownloadHeaderSize, DownloadFlag,
                   QVP2P_ERROR_FRAME);
}

int32_t TunnelEngine::DAZA_RecvResponse(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                        uint32_t timeoutMs) {
  // The code for a bad head flag differs per library; RecvResponseWith takes it as a parameter so
  // that a caller can choose another.
  return RecvResponseWith(s32Handle, channel, buffer, size, timeoutMs, policy_.badHeadCode);
}

int32_t TunnelEngine::RecvResponseWith(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                       uint32_t timeoutMs, int32_t badHeadCode) {
  if (s32Handle < 0) return QVP2P_ERROR_SESSION;
  // The whole frame buffer is always written back, so a smaller one is refused.
  if (buffer == nullptr || size < wire::kCmdFrameMax) return QVP2P_ERROR_PARAM;
  const HeaderCheck check{wire::kCmdHeaderSize, CommandFlag, false, wire::kMaxCmdBody};
  int32_t r = Resync(s32Handle, channel, timeoutMs);
  if (r < 0) return r;
  uint8_t scratch[wire::kCmdFrameMax] = {};
  uint32_t got = 0;
  r = DAZA_RecvData(s32Handle, channel, scratch, wire::kCmdFrameMax, wire::kCmdHeaderSize, &got, timeoutMs);
  if (r < 0) return r;
  const wire::CmdHeader h = wire::LoadCmdHeader(scratch);
  if (h.u32HeadFlag != wire::kCmdHeadFlag) {
    RDZ_TRACE("DAZA_RecvResponse error: bad head flag head:0x%x\n", h.u32HeadFlag);
    MarkOutOfStep(s32Handle, channel, scratch, check);
    return badHeadCode;
  }
  if (h.len > wire::kMaxCmdBody) {
    RDZ_TRACE("DAZA_RecvResponse error: too long headflag:0x%x len=%u cmdtype=%u\n", h.u32HeadFlag, h.len,
              h.cmdtype);
    MarkOutOfStep(s32Handle, channel, scratch, check);
    return QVP2P_ERROR_READ;
  }
  r = RecvData(s32Handle, channel, scratch + wire::kCmdHeaderSize, wire::kMaxCmdBody, h.len, &got, timeoutMs, false);
  if (r < 0) return r;
  std::memcpy(buffer, scratch, wire::kCmdFrameMax);
  return static_cast<int32_t>(h.len + wire::kCmdHeaderSize);
}

// ---- Draining --------------------------------------------------------------------

int32_t TunnelEngine::DAZA_ClearBuffered(int32_t s32Handle, int32_t channel) {
  // After a bad header only the garbage goes: the frames queued behind it stay.
  if (OutOfStep(s32Handle, channel)) {
    Resync(s32Handle, channel, tunables::kResyncClearWaitMs);
    return 0;
  }
  if (policy_.clearChannel >= 0 && channel != policy_.clearChannel) return 0;
  DropCarry(s32Handle, channel);
  ZeroedBytes scratch = AllocDrainBuffer();
  if (scratch == nullptr) return -1;
  const P2PBinding &lib = Lib();
  const auto ch = static_cast<uint8_t>(channel);
  int32_t tries = policy_.clearTries;
  while (true) {
    uint32_t waiting = 0;
    uint32_t readable = 0;
    lib.Check_Buffer(s32Handle, ch, policy_.askWaiting ? &waiting : nullptr, &readable);
    bool drained = false;
    if (readable > 0) {
      const uint32_t piece =
          policy_.clearPieceByReadable && readable < policy_.clearPiece ? readable : policy_.clearPiece;
      auto n = static_cast<int32_t>(piece);
      int32_t r = lib.Read(s32Handle, ch, reinterpret_cast<char *>(scratch.get()), &n, policy_.clearReadTimeoutMs);
      if (r != 0 && policy_.clearStopsOnReadError) break;
      drained = n > 0;
    }
    if (!drained && --tries < 0) break;
  }
  return 0;
}

int32_t TunnelEngine::DAZA_ClearResidual(int32_t s32Handle, int32_t channel) {
  if (channel != wire::kChannelPlayback && channel != wire::kChannelDownload) return 0;
  if (OutOfStep(s32Handle, channel)) {
    Resync(s32Handle, channel, tunables::kResyncClearWaitMs);
    return 0;
  }
  ZeroedBytes scratch = AllocDrainBuffer();
  if (scratch == nullptr) return -1;
  DropCarry(s32Handle, channel);
  const P2PBinding &lib = Lib();
  const auto ch = static_cast<uint8_t>(channel);
  // A drain that a stop asked for, with the wait extension, ends as soon as the
  // channel is empty instead of waiting out a read for what may still come: the
  // next download's start drains the channel again before its request.
  const bool untilEmpty = CanWait() && StopRequested();
  int32_t tries = tunables::kClearResidualTries;
  while (true) {
    int32_t n = static_cast<int32_t>(tunables::kDrainBufferSize);
    if (untilEmpty) {
      uint32_t waiting = 0;
      uint32_t readable = 0;
      if (lib.Check_Buffer(s32Handle, ch, policy_.askWaiting ? &waiting : nullptr, &readable) != 0 || readable == 0) {
        break;
      }
      if (readable < static_cast<uint32_t>(n)) n = static_cast<int32_t>(readable);
    }
    int32_t r = lib.Read(s32Handle, ch, reinterpret_cast<char *>(scratch.get()), &n,
                         tunables::kClearResidualReadTimeoutMs);
    if (r != 0) break;
    if (n > 0) continue;
    if (--tries == 0) break;
  }
  return 0;
}

// ---- Resynchronisation -----------------------------------------------------------

TunnelEngine::ChannelCarry *TunnelEngine::CarryOf(int32_t channel) {
  if (channel < 0 || static_cast<size_t>(channel) >= carry_.size()) return nullptr;
  return &carry_[static_cast<size_t>(channel)];
}

void TunnelEngine::AdoptSession(ChannelCarry &c, int32_t s32Handle) {
  if (c.session == s32Handle) return;
  c.bytes.clear();
  c.outOfStep = false;
  c.session = s32Handle;
}

uint32_t TunnelEngine::TakeCarry(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t count) {
  ChannelCarry *c = CarryOf(channel);
  if (c == nullptr) return 0;
  std::lock_guard<std::mutex> lock(c->mu);
  AdoptSession(*c, s32Handle);
  const auto n = static_cast<uint32_t>(std::min<size_t>(c->bytes.size(), count));
  if (n == 0) return 0;
  std::memcpy(buffer, c->bytes.data(), n);
  c->bytes.erase(c->bytes.begin(), c->bytes.begin() + n);
  return n;
}

void TunnelEngine::MarkOutOfStep(int32_t s32Handle, int32_t channel, const uint8_t *header, const HeaderCheck &check) {
  ChannelCarry *c = CarryOf(channel);
  if (c == nullptr) return;
  std::lock_guard<std::mutex> lock(c->mu);
  AdoptSession(*c, s32Handle);
  // The first byte cannot start a header that fits: the rest may.
  c->bytes.insert(c->bytes.begin(), header + 1, header + check.headerSize);
  c->dropped += 1;
  c->outOfStep = true;
  c->check = check;
}

bool TunnelEngine::OutOfStep(int32_t s32Handle, int32_t channel) {
  ChannelCarry *c = CarryOf(channel);
  if (c == nullptr) return false;
  std::lock_guard<std::mutex> lock(c->mu);
  AdoptSession(*c, s32Handle);
  return c->outOfStep;
}

bool TunnelEngine::DropCarry(int32_t s32Handle, int32_t channel) {
  ChannelCarry *c = CarryOf(channel);
  if (c == nullptr) return false;
  std::lock_guard<std::mutex> lock(c->mu);
  AdoptSession(*c, s32Handle);
  const bool was = c->outOfStep;
  c->dropped += c->bytes.size();
  c->bytes.clear();
  c->outOfStep = false;
  return was;
}

uint64_t TunnelEngine::ResyncDropped(int32_t channel) const {
  if (channel < 0 || static_cast<size_t>(channel) >= carry_.size()) return 0;
  const ChannelCarry &c = carry_[static_cast<size_t>(channel)];
  std::lock_guard<std::mutex> lock(c.mu);
  return c.dropped;
}

int32_t TunnelEngine::Resync(int32_t s32Handle, int32_t channel, uint32_t waitMs) {
  ChannelCarry *c = CarryOf(channel);
  if (c == nullptr) return 0;
  std::lock_guard<std::mutex> lock(c->mu);
  AdoptSession(*c, s32Handle);
  if (!c->outOfStep) return 0;
  const HeaderCheck check = c->check;
  const uint32_t hs = check.headerSize;
  std::vector<uint8_t> &bytes = c->bytes;
  const P2PBinding &lib = Lib();
  const auto ch = static_cast<uint8_t>(channel);
  const uint32_t start = GetTickCount32();
  uint64_t dropped = 0;
  int32_t result = 0;
  while (true) {
    size_t at = 0;
    while (at + hs <= bytes.size() && !check.Valid(bytes.data() + at)) ++at;
    if (at + hs <= bytes.size()) {
      DropFront(bytes, at, &dropped);
      c->outOfStep = false;
      break;
    }
    // No header starts before the last hs - 1 bytes; those may begin one.
    DropFront(bytes, bytes.size() - std::min<size_t>(bytes.size(), hs - 1), &dropped);
    const uint32_t spent = GetTickCount32() - start;
    if ((waitMs != 0 && spent > waitMs) || (CanWait() && StopRequested())) {
      result = QVP2P_ERROR_TIMEOUT;
      break;
    }
    uint32_t waiting = 0;
    uint32_t readable = 0;
    const int32_t r = lib.Check_Buffer(s32Handle, ch, policy_.askWaiting ? &waiting : nullptr, &readable);
    if (policy_.checkLost.Has(r)) {
      result = QVP2P_ERROR_SESSION;
      break;
    }
    if (r < 0 || readable == 0) {
      uint32_t pause = policy_.pollPauseMs;
      if (CanWait()) pause = waitMs == 0 ? tunables::kWaitSliceMs : std::min(tunables::kWaitSliceMs, waitMs - spent + 1);
      PauseFor(s32Handle, channel, P2P_WAIT_READABLE, pause);
      continue;
    }
    auto n = static_cast<int32_t>(std::min(readable, tunables::kResyncPiece));
    const size_t end = bytes.size();
    bytes.resize(end + static_cast<size_t>(n));
    const int32_t rr = lib.Read(s32Handle, ch, reinterpret_cast<char *>(bytes.data() + end), &n,
                                tunables::kClearResidualReadTimeoutMs);
    bytes.resize(end + static_cast<size_t>(std::clamp<int32_t>(n, 0, static_cast<int32_t>(bytes.size() - end))));
    if (rr != 0 && n <= 0) PauseFor(s32Handle, channel, P2P_WAIT_READABLE, policy_.pollPauseMs);
  }
  c->dropped += dropped;
  if (dropped != 0) {
    RDZ_TRACE("channel %d out of step: %llu bytes dropped%s\n", channel, static_cast<unsigned long long>(dropped),
              c->outOfStep ? ", no header yet" : " up to the next header");
  }
  return result;
}

// ---- CEngineTun --------------------------------------------------------------------

int32_t CEngineTun::GetPlatform() { return engine.Policy().platform; }

int32_t CEngineTun::DAZA_Close(int32_t s32Handle) { return engine.DAZA_Close(s32Handle); }

int32_t CEngineTun::DAZA_ConnectCheck(int32_t s32Handle) { return engine.DAZA_ConnectCheck(s32Handle); }

int32_t CEngineTun::DAZA_GetNetworkType(int32_t s32Handle) { return engine.DAZA_GetNetworkType(s32Handle); }

int32_t CEngineTun::DAZA_SendFrame(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) {
  return engine.DAZA_SendFrame(s32Handle, channel, data, length);
}

int32_t CEngineTun::DAZA_ReadAVFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                     uint32_t timeoutMs) {
  return engine.DAZA_ReadAVFrame(s32Handle, channel, buffer, size, timeoutMs);
}

int32_t CEngineTun::DAZA_ReadPlaybackFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                           uint32_t timeoutMs) {
  return engine.DAZA_ReadPlaybackFrame(s32Handle, channel, buffer, size, timeoutMs);
}

int32_t CEngineTun::DAZA_SendData(int32_t s32Handle, int32_t channel, const uint8_t *data, uint32_t length) {
  return engine.DAZA_SendData(s32Handle, channel, data, length);
}

int32_t CEngineTun::DAZA_RecvResponse(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                      uint32_t timeoutMs) {
  return engine.DAZA_RecvResponse(s32Handle, channel, buffer, size, timeoutMs);
}

int32_t CEngineTun::DAZA_ReadDownloadFrame(int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                                           uint32_t timeoutMs) {
  return engine.DAZA_ReadDownloadFrame(s32Handle, channel, buffer, size, timeoutMs);
}

// The two trailing arguments of the interface are dropped here; the engine's talk frame carries
// zeros in its other header fields.
int32_t CEngineTun::DAZA_SendTalk(int32_t s32Handle, const uint8_t *data, uint32_t length, uint32_t, uint32_t) {
  return engine.DAZA_SendTalk(s32Handle, data, length);
}

int32_t CEngineTun::DAZA_ClearBuffered(int32_t s32Handle, int32_t channel) {
  return engine.DAZA_ClearBuffered(s32Handle, channel);
}

int32_t CEngineTun::DAZA_ClearResidual(int32_t s32Handle, int32_t channel) {
  return engine.DAZA_ClearResidual(s32Handle, channel);
}

void CEngineTun::DAZA_Pause(int32_t s32Handle, int32_t channel, uint32_t ms) {
  // Without a session or the extension there is nothing to wait on, so the full time is slept and
  // a stop cannot shorten it.
  if (!engine.CanWait() || s32Handle < 0) {
    SleepMs(ms);
    return;
  }
  // Waiting for READABLE lets a reader that pauses between frames go on as soon as data arrives.
  engine.PauseFor(s32Handle, channel, P2P_WAIT_READABLE, ms);
}

// Answered from the UID tables alone, so no session or started library is needed.
int32_t CEngineTun::DAZA_IsDualLoginUid(const char *uid) { return IsDualLoginUid(uid); }

int32_t CEngineTun::SelectLoginKind(const char *uid) { return SelectLoginKindFor(uid); }

}  // namespace rdz
