/*
 * Runs blocking-style connect, send and receive with a deadline on non-blocking sockets. Each loop
 * tries the socket first, and only when it would block checks the stop flag and waits for at most
 * one slice, so a stop request is noticed within about kPollSliceMs. Message calls build on the
 * exact-length byte calls, which expect a socket already made non-blocking, as TuneSocket does.
 */
#include "core/sock_util.h"

#include <algorithm>

namespace rdz::p2p {
namespace {

bool Stopped(const std::atomic<bool> *stop) { return stop != nullptr && stop->load(std::memory_order_acquire); }

}  // namespace

int SliceUntil(Clock::time_point deadline, Clock::time_point now) {
  // A deadline equal to now still gives 0, one last poll without waiting; only a passed deadline
  // gives -1.
  if (deadline < now) return -1;
  // Rounded up, so 0.3 ms left waits 1 ms instead of spinning on zero-length polls until the
  // deadline.
  const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<int64_t>(left, kPollSliceMs));
}

void TuneSocket(net::SocketFd fd) {
  net::SetNonBlocking(fd, true);
  net::SetNoDelay(fd, true);
  net::SetBufferSizes(fd, kSocketBufferBytes, kSocketBufferBytes);
}

net::Socket ConnectWithin(const net::Endpoint &to, uint32_t timeoutMs, const net::Endpoint *bindFrom,
                          const std::atomic<bool> *stop) {
  net::Socket s(net::TcpSocket());
  if (!s.valid()) return {};
  TuneSocket(s.get());
  if (bindFrom != nullptr && bindFrom->addr != 0) {
    // Port 0 fixes only the local address and lets the system pick the port.
    if (net::Bind(s.get(), net::Endpoint{bindFrom->addr, 0}) != 0) return {};
  }
  const int r = net::Connect(s.get(), to);
  if (r < 0) return {};
  if (r == 0) return s;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Stopped(stop)) return {};
    const int slice = SliceUntil(deadline);
    if (slice < 0) return {};
    const int w = net::WaitWritable(s.get(), slice);
    if (w < 0) return {};
    if (w == 0) continue;
    // A failed connect also makes the socket writable, so the pending error and then the peer
    // address decide whether it really connected.
    if (net::PendingError(s.get()) != 0) return {};
    net::Endpoint peer;
    if (!net::PeerEndpoint(s.get(), &peer)) return {};
    return s;
  }
}

// On false, part of the data may already be sent, so the stream can be left in the middle of a
// frame.
bool SendAllWithin(net::SocketFd fd, const void *data, size_t n, uint32_t timeoutMs, const std::atomic<bool> *stop) {
  const auto *p = static_cast<const uint8_t *>(data);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (n > 0) {
    const long sent = net::Send(fd, p, n);
    if (sent > 0) {
      p += sent;
      n -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && !net::WouldBlock()) return false;
    if (Stopped(stop)) return false;
    const int slice = SliceUntil(deadline);
    if (slice < 0) return false;
    if (net::WaitWritable(fd, slice) < 0) return false;
  }
  return true;
}

bool RecvExactWithin(net::SocketFd fd, void *data, size_t n, uint32_t timeoutMs, const std::atomic<bool> *stop) {
  auto *p = static_cast<uint8_t *>(data);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (n > 0) {
    const long got = net::Recv(fd, p, n);
    if (got > 0) {
      p += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    // The peer closed before all n bytes came; bytes already stored in data stay there.
    if (got == 0) return false;
    if (!net::WouldBlock()) return false;
    if (Stopped(stop)) return false;
    const int slice = SliceUntil(deadline);
    if (slice < 0) return false;
    if (net::WaitReadable(fd, slice) < 0) return false;
  }
  return true;
}

bool SendMessage(net::SocketFd fd, FrameType type, const std::vector<uint8_t> &payload, uint32_t timeoutMs,
                 const std::atomic<bool> *stop) {
  const std::vector<uint8_t> frame = BuildFrame(type, 0, payload);
  return SendAllWithin(fd, frame.data(), frame.size(), timeoutMs, stop);
}

RecvResult RecvMessage(net::SocketFd fd, Message *out, uint32_t timeoutMs, const std::atomic<bool> *stop) {
  uint8_t header[kHeaderSize];
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The first byte decides between a time-out (nothing came) and a closed connection.
  for (;;) {
    const long got = net::Recv(fd, header, 1);
    if (got == 1) break;
    if (got == 0) return RecvResult::kClosed;
    if (!net::WouldBlock()) return RecvResult::kClosed;
    if (Stopped(stop)) return RecvResult::kClosed;
    const int slice = SliceUntil(deadline);
    if (slice < 0) return RecvResult::kTimeout;
    if (net::WaitReadable(fd, slice) < 0) return RecvResult::kClosed;
  }
  // Once a frame has begun, its rest gets at least the reply time.
  const auto leftMs = [&deadline] {
    // Worked out anew for the header rest and for the payload, so a frame that starts just before
    // the deadline can run past timeoutMs by up to about two kReplyTimeoutMs.
    return static_cast<uint32_t>(std::max<int64_t>(kReplyTimeoutMs, MsBetween(Clock::now(), deadline)));
  };
  if (!RecvExactWithin(fd, header + 1, kHeaderSize - 1, leftMs(), stop)) return RecvResult::kClosed;
  // Data frames are refused here too. The payload is left unread on kBadFrame, so the next receive
  // would not start at a frame boundary.
  if (ParseHeader(header, &out->header) != DecodeError::kNone || out->header.type == FrameType::kData)
    return RecvResult::kBadFrame;
  out->payload.resize(out->header.length);
  if (out->header.length > 0 && !RecvExactWithin(fd, out->payload.data(), out->header.length, leftMs(), stop))
    return RecvResult::kClosed;
  return RecvResult::kOk;
}

}  // namespace rdz::p2p
