// Blocking exchanges over the non-blocking sockets of the core: each waits in
// slices of kPollSliceMs so that a stop flag ends it promptly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/wire.h"
#include "base/net.h"

namespace rdz::p2p {

using Clock = std::chrono::steady_clock;

inline int64_t MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The poll time-out of a wait's next slice: the milliseconds left until the
// deadline, rounded up (a wait whose end is less than a millisecond away
// sleeps through it instead of polling with no time-out until then), at most
// kPollSliceMs; -1 once the deadline has passed.
int SliceUntil(Clock::time_point deadline, Clock::time_point now = Clock::now());

// Non-blocking, no Nagle delay, large buffers.
void TuneSocket(net::SocketFd fd);

// Connects within the time limit, from bindFrom when given (port 0 lets the system choose).
net::Socket ConnectWithin(const net::Endpoint &to, uint32_t timeoutMs, const net::Endpoint *bindFrom = nullptr,
                          const std::atomic<bool> *stop = nullptr);

bool SendAllWithin(net::SocketFd fd, const void *data, size_t n, uint32_t timeoutMs,
                   const std::atomic<bool> *stop = nullptr);
bool RecvExactWithin(net::SocketFd fd, void *data, size_t n, uint32_t timeoutMs,
                     const std::atomic<bool> *stop = nullptr);

bool SendMessage(net::SocketFd fd, FrameType type, const std::vector<uint8_t> &payload, uint32_t timeoutMs,
                 const std::atomic<bool> *stop = nullptr);

enum class RecvResult { kOk, kTimeout, kClosed, kBadFrame };
// Reads exactly one frame (header, then its payload) and nothing beyond it.
RecvResult RecvMessage(net::SocketFd fd, Message *out, uint32_t timeoutMs, const std::atomic<bool> *stop = nullptr);

}  // namespace rdz::p2p
