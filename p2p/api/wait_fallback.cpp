// Wait and Wait_Break of one library over its polling operations: Check_Buffer
// every millisecond, a break generation per session. Built into each library with
// RDZ_WAIT_FALLBACK_PPCS or RDZ_WAIT_FALLBACK_PPPP. A Read blocked on the session
// is not ended by a break here.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "p2p_api_common.h"

#if defined(RDZ_WAIT_FALLBACK_PPCS)
#include "PPCS_API.h"
#define RDZ_WF(name) PPCS_##name
#elif defined(RDZ_WAIT_FALLBACK_PPPP)
#include "PPPP_API.h"
#define RDZ_WF(name) PPPP_##name
#else
#error "wait_fallback.cpp needs RDZ_WAIT_FALLBACK_PPCS or RDZ_WAIT_FALLBACK_PPPP"
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(1);

// Break generations by session id; a wait is broken when its session's
// generation moved after the wait began.
struct Breaks {
  std::mutex mutex;
  std::condition_variable moved;
  std::unordered_map<int32_t, uint64_t> generation;
};

Breaks &TheBreaks() {
  // Never destroyed: library threads may wait while the process exits.
  static Breaks *b = new Breaks();
  return *b;
}

uint64_t GenerationLocked(Breaks &b, int32_t session) {
  auto it = b.generation.find(session);
  return it == b.generation.end() ? 0 : it->second;
}

// The conditions that hold now; CLOSED when the session has gone.
uint32_t Conditions(int32_t session, uint8_t channel, uint32_t events) {
  uint32_t waiting = 0;
  uint32_t readable = 0;
  const int32_t r = RDZ_WF(Check_Buffer)(session, channel, &waiting, &readable);
  if (r < 0) return P2P_WAIT_CLOSED;
  uint32_t mask = 0;
  if ((events & P2P_WAIT_READABLE) != 0 && readable > 0) mask |= P2P_WAIT_READABLE;
  if ((events & P2P_WAIT_WRITABLE) != 0 && waiting == 0) mask |= P2P_WAIT_WRITABLE;
  return mask;
}

int32_t Wait(int32_t session, uint8_t channel, uint32_t events, uint32_t timeoutMs) {
  const int32_t probe = RDZ_WF(Check_Buffer)(session, channel < P2P_CHANNELS ? channel : 0, nullptr, nullptr);
  if (probe == P2P_ERROR_NOT_INITIALIZED) return probe;
  if (events == 0 || channel >= P2P_CHANNELS) return P2P_ERROR_INVALID_PARAMETER;
  if (probe == P2P_ERROR_INVALID_SESSION_HANDLE) return probe;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Breaks &b = TheBreaks();
  std::unique_lock<std::mutex> lock(b.mutex);
  const uint64_t start = GenerationLocked(b, session);
  for (;;) {
    uint32_t mask = GenerationLocked(b, session) != start ? P2P_WAIT_BROKEN : 0;
    lock.unlock();
    mask |= Conditions(session, channel, events);
    lock.lock();
    if (mask != 0) return static_cast<int32_t>(mask);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return 0;
    const Clock::time_point until = now + kPollInterval < deadline ? now + kPollInterval : deadline;
    b.moved.wait_until(lock, until);
  }
}

int32_t WaitBreak(int32_t session) {
  const int32_t probe = RDZ_WF(Check_Buffer)(session, 0, nullptr, nullptr);
  if (probe == P2P_ERROR_NOT_INITIALIZED || probe == P2P_ERROR_INVALID_SESSION_HANDLE) return probe;
  Breaks &b = TheBreaks();
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    ++b.generation[session];
  }
  b.moved.notify_all();
  return P2P_SUCCESSFUL;
}

}  // namespace

extern "C" {

int32_t RDZ_WF(Wait)(int32_t session, uint8_t channel, uint32_t events, uint32_t timeoutMs) {
  try {
    return Wait(session, channel, events, timeoutMs);
  } catch (...) {
    return P2P_ERROR_INVALID_PARAMETER;
  }
}

int32_t RDZ_WF(Wait_Break)(int32_t session) {
  try {
    return WaitBreak(session);
  } catch (...) {
    return P2P_ERROR_INVALID_PARAMETER;
  }
}

}  // extern "C"
