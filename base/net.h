// A small IPv4 TCP socket layer over BSD sockets and Winsock 2.
// Results: 0 or a count on success, -1 on failure unless a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rdz::net {

using SocketFd = intptr_t;
inline constexpr SocketFd kInvalidSocket = -1;

// An IPv4 endpoint, address and port in host byte order.
struct Endpoint {
  uint32_t addr = 0;
  uint16_t port = 0;
};

// Starts the platform's socket layer once per process (Winsock); always safe to call.
bool Startup();

SocketFd TcpSocket();
void CloseSocket(SocketFd fd);
void ShutdownBoth(SocketFd fd);
// Ends the sending direction only (a FIN after the queued bytes); receiving goes on.
void ShutdownWrite(SocketFd fd);
int SetNonBlocking(SocketFd fd, bool on);
int SetNoDelay(SocketFd fd, bool on);
int SetReuseAddr(SocketFd fd);
int SetBufferSizes(SocketFd fd, int sendBytes, int recvBytes);

// 0 connected, 1 in progress (non-blocking socket), -1 failed.
int Connect(SocketFd fd, const Endpoint &to);
// The pending error of a socket (SO_ERROR): 0 when none.
int PendingError(SocketFd fd);
int Bind(SocketFd fd, const Endpoint &at);
int Listen(SocketFd fd, int backlog);
// A connected socket, or kInvalidSocket (check WouldBlock() on a non-blocking listener).
SocketFd Accept(SocketFd listener, Endpoint *peer);

// Bytes sent, or -1 (WouldBlock() tells a full buffer from a failure).
long Send(SocketFd fd, const void *data, size_t length);
// One piece of a gathered send.
struct ConstBuffer {
  const void *data = nullptr;
  size_t size = 0;
};
// Sends the pieces in order in one call (sendmsg, WSASend): bytes sent, or -1 (see WouldBlock()).
long SendParts(SocketFd fd, const ConstBuffer *parts, size_t count);
// Bytes received, 0 when the peer closed, or -1 (see WouldBlock()).
long Recv(SocketFd fd, void *data, size_t length);
// One piece of a scattered receive.
struct MutableBuffer {
  void *data = nullptr;
  size_t size = 0;
};
// Receives into the pieces in order in one call (recvmsg, WSARecv), as Recv does.
long RecvParts(SocketFd fd, const MutableBuffer *parts, size_t count);
bool WouldBlock();

// Waits for readability or writability: 1 ready, 0 time-out, -1 failure.
// A negative time-out waits without a limit.
int WaitReadable(SocketFd fd, int timeoutMs);
int WaitWritable(SocketFd fd, int timeoutMs);

enum : short { kPollIn = 1, kPollOut = 2, kPollError = 4, kPollHangup = 8 };
struct PollEntry {
  SocketFd fd = kInvalidSocket;
  short events = 0;
  short revents = 0;
};
// Waits on several sockets: the number with events, 0 on time-out, -1 on failure.
int Poll(PollEntry *entries, size_t count, int timeoutMs);

bool LocalEndpoint(SocketFd fd, Endpoint *out);
// A TCP port on 127.0.0.1 that was free a moment ago (bound, read, released); 0
// when none could be had. For tests and tools that start a server on it next.
uint16_t FreeLoopbackPort();
bool PeerEndpoint(SocketFd fd, Endpoint *out);

// Parses a dotted IPv4 text ("a.b.c.d") without any name service.
bool ParseIpv4(const char *text, uint32_t *addr);
// The classic forms as well, one to four parts, each decimal, octal (leading 0) or
// hex (0x), the last filling the bits left ("127.1", "0x7f.0.0.1", "2130706433");
// the whole text, no white space. inet_aton where the platform has it.
bool ParseIpv4Classic(const char *text, uint32_t *addr);
std::string FormatIpv4(uint32_t addr);
// Resolves a host name to its first IPv4 address through the name service.
bool ResolveHost(const char *name, uint32_t *addr);
// Looks an address up in reverse; fills the host name.
bool ReverseLookup(uint32_t addr, std::string *name);

// A socket owned by one object.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketFd fd) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket &&other) noexcept : fd_(other.release()) {}
  Socket &operator=(Socket &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  SocketFd get() const { return fd_; }
  bool valid() const { return fd_ != kInvalidSocket; }
  SocketFd release() {
    const SocketFd fd = fd_;
    fd_ = kInvalidSocket;
    return fd;
  }
  void reset(SocketFd fd = kInvalidSocket) {
    if (fd_ != kInvalidSocket) CloseSocket(fd_);
    fd_ = fd;
  }

 private:
  SocketFd fd_ = kInvalidSocket;
};

// A connected pair of non-blocking sockets, for waking a thread that waits in
// Poll: a byte sent on one end makes the other readable. false on failure.
bool SocketPair(Socket *a, Socket *b);

}  // namespace rdz::net
