// BSD sockets behind net.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/net.h"

namespace rdz::net {
namespace {

// Carries out the net.h calls on BSD sockets, turning system results into 0, a count or -1.
// Endpoints stay in host byte order above this layer and are swapped only on the way into and out
// of a sockaddr_in. Calls that a signal can interrupt are retried here, so callers don't meet
// EINTR from them. The reason for a failure stays in errno, which WouldBlock reads, so it has to
// be asked before another system call on the same thread.
int Fd(SocketFd fd) { return static_cast<int>(fd); }

// Port 80 (0x0050) is stored as the bytes 00 50 whatever the machine's byte order; the zero
// initialisation also clears the padding in sin_zero.
sockaddr_in ToSockaddr(const Endpoint &e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(e.addr);
  sa.sin_port = htons(e.port);
  return sa;
}

Endpoint FromSockaddr(const sockaddr_in &sa) { return Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

// Any returned event counts as ready, including POLLERR and POLLHUP, which poll reports without
// being asked. A 1 therefore means that the next call on the socket won't wait, not that it will
// succeed.
int WaitOne(SocketFd fd, short events, int timeoutMs) {
  pollfd p{Fd(fd), events, 0};
  for (;;) {
    const int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    return 1;
  }
}

// A gathered send or scattered receive of the pieces in one call, retried on EINTR.
// At most kMaxParts pieces go in one call (IOV_MAX is at least 16 everywhere, and
// callers pass fewer); the caller carries on with the rest.
template <typename Buffer, typename Call>
long TransferParts(const Buffer *parts, size_t count, Call call) {
  constexpr size_t kMaxParts = 64;
  iovec iov[kMaxParts];
  // With 70 pieces only the first 64 are passed on, so the result is a short count, which callers
  // have to handle for stream sockets anyway.
  const size_t n = count < kMaxParts ? count : kMaxParts;
  for (size_t i = 0; i < n; ++i) {
    // One iovec type serves both directions and its base pointer isn't const. Removing const is
    // harmless for sending, since sendmsg only reads the pieces.
    iov[i].iov_base = const_cast<void *>(static_cast<const void *>(parts[i].data));
    iov[i].iov_len = parts[i].size;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    const ssize_t done = call(&msg);
    if (done >= 0) return static_cast<long>(done);
    if (errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

bool Startup() { return true; }

SocketFd TcpSocket() {
  // Close-on-exec is set as the socket is created, so a child started by another thread at that
  // moment can't inherit it.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalidSocket;
#ifdef SO_NOSIGPIPE
  // Where this option exists, it makes a write to a closed peer fail with EPIPE instead of raising
  // SIGPIPE, which would end the process by default.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fd;
}

void CloseSocket(SocketFd fd) {
  if (fd != kInvalidSocket) close(Fd(fd));
}

// Wakes threads blocked on the socket but keeps the descriptor; CloseSocket is still needed to
// give it back.
void ShutdownBoth(SocketFd fd) {
  if (fd != kInvalidSocket) shutdown(Fd(fd), SHUT_RDWR);
}

void ShutdownWrite(SocketFd fd) {
  if (fd != kInvalidSocket) shutdown(Fd(fd), SHUT_WR);
}

int SetNonBlocking(SocketFd fd, bool on) {
  // The current flags are read first and written back with one bit changed, because F_SETFL
  // replaces the whole set.
  const int flags = fcntl(Fd(fd), F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(Fd(fd), F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0 ? 0 : -1;
}

int SetNoDelay(SocketFd fd, bool on) {
  int v = on ? 1 : 0;
  return setsockopt(Fd(fd), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0 ? 0 : -1;
}

int SetReuseAddr(SocketFd fd) {
  int one = 1;
  return setsockopt(Fd(fd), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : -1;
}

// A size of 0 or less leaves that buffer at the system's setting. Both sizes are tried even when
// the first fails, and -1 reports that at least one was refused.
int SetBufferSizes(SocketFd fd, int sendBytes, int recvBytes) {
  int r = 0;
  if (sendBytes > 0 && setsockopt(Fd(fd), SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes) != 0) r = -1;
  if (recvBytes > 0 && setsockopt(Fd(fd), SOL_SOCKET, SO_RCVBUF, &recvBytes, sizeof recvBytes) != 0) r = -1;
  return r;
}

int Connect(SocketFd fd, const Endpoint &to) {
  const sockaddr_in sa = ToSockaddr(to);
  for (;;) {
    if (connect(Fd(fd), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) return 0;
    if (errno == EINTR) continue;
    // The handshake goes on in the background. The caller waits for writability and then asks
    // PendingError whether it succeeded.
    if (errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EAGAIN) return 1;
    return -1;
  }
}

// Reading SO_ERROR also clears it, so a second call can return 0 for the same failure. When the
// query itself fails, its own error is returned, so the result is still nonzero.
int PendingError(SocketFd fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(Fd(fd), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno != 0 ? errno : -1;
  return err;
}

int Bind(SocketFd fd, const Endpoint &at) {
  const sockaddr_in sa = ToSockaddr(at);
  return bind(Fd(fd), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int Listen(SocketFd fd, int backlog) { return listen(Fd(fd), backlog) == 0 ? 0 : -1; }

SocketFd Accept(SocketFd listener, Endpoint *peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  for (;;) {
    const int fd = accept4(Fd(listener), reinterpret_cast<sockaddr *>(&sa), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      // The peer is filled in only on success; callers that don't need it pass null.
      if (peer != nullptr) *peer = FromSockaddr(sa);
      return fd;
    }
    if (errno == EINTR) continue;
    return kInvalidSocket;
  }
}

// May send fewer bytes than asked, mostly on a non-blocking socket, and the caller sends the rest.
// MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a signal.
long Send(SocketFd fd, const void *data, size_t length) {
  for (;;) {
    const ssize_t n = send(Fd(fd), data, length, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return -1;
  }
}

long SendParts(SocketFd fd, const ConstBuffer *parts, size_t count) {
  return TransferParts(parts, count, [&](msghdr *msg) { return sendmsg(Fd(fd), msg, MSG_NOSIGNAL); });
}

long Recv(SocketFd fd, void *data, size_t length) {
  for (;;) {
    const ssize_t n = recv(Fd(fd), data, length, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return -1;
  }
}

long RecvParts(SocketFd fd, const MutableBuffer *parts, size_t count) {
  return TransferParts(parts, count, [&](msghdr *msg) { return recvmsg(Fd(fd), msg, 0); });
}

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS; }

int WaitReadable(SocketFd fd, int timeoutMs) { return WaitOne(fd, POLLIN, timeoutMs); }
int WaitWritable(SocketFd fd, int timeoutMs) { return WaitOne(fd, POLLOUT, timeoutMs); }

int Poll(PollEntry *entries, size_t count, int timeoutMs) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    // poll skips negative descriptors and gives them no events, so an unused entry can stay in the
    // array without shifting the others.
    fds[i].fd = entries[i].fd == kInvalidSocket ? -1 : Fd(entries[i].fd);
    fds[i].events = static_cast<short>(((entries[i].events & kPollIn) ? POLLIN : 0) |
                                       ((entries[i].events & kPollOut) ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  // The interrupted call is repeated before any result is copied, so on failure the callers'
  // revents keep their old values.
  int r;
  do {
    r = poll(fds.data(), fds.size(), timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  for (size_t i = 0; i < count; ++i) {
    const short re = fds[i].revents;
    // A descriptor that isn't open (POLLNVAL) is reported as an error too. Errors and hangups
    // arrive even when events asks for neither.
    entries[i].revents = static_cast<short>(((re & POLLIN) ? kPollIn : 0) | ((re & POLLOUT) ? kPollOut : 0) |
                                            ((re & (POLLERR | POLLNVAL)) ? kPollError : 0) |
                                            ((re & POLLHUP) ? kPollHangup : 0));
  }
  return r;
}

// A local AF_UNIX pair needs no port or address. Both ends are handed to the Socket objects before
// the options are set, so they are closed by their owners even when this returns false.
bool SocketPair(Socket *a, Socket *b) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  a->reset(fds[0]);
  b->reset(fds[1]);
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(fds[0], SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  setsockopt(fds[1], SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return SetNonBlocking(a->get(), true) == 0 && SetNonBlocking(b->get(), true) == 0;
}

bool LocalEndpoint(SocketFd fd, Endpoint *out) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(Fd(fd), reinterpret_cast<sockaddr *>(&sa), &len) != 0) return false;
  *out = FromSockaddr(sa);
  return true;
}

bool PeerEndpoint(SocketFd fd, Endpoint *out) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(Fd(fd), reinterpret_cast<sockaddr *>(&sa), &len) != 0) return false;
  *out = FromSockaddr(sa);
  return true;
}

bool ParseIpv4Classic(const char *text, uint32_t *addr) {
  if (text == nullptr || addr == nullptr) return false;
  // inet_aton takes what follows the address after white space as the end of it;
  // here the whole text must be the address.
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == ' ' || (*p >= '\t' && *p <= '\r')) return false;
  }
  in_addr a{};
  if (inet_aton(text, &a) == 0) return false;
  *addr = ntohl(a.s_addr);
  return true;
}

bool ParseIpv4(const char *text, uint32_t *addr) {
  if (text == nullptr) return false;
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *addr = ntohl(a.s_addr);
  return true;
}

bool ResolveHost(const char *name, uint32_t *addr) {
  if (name == nullptr) return false;
  addrinfo hints{};
  // Asking for IPv4 only is what makes the sockaddr_in cast below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *addr = ntohl(reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr);
  // The list belongs to the caller of getaddrinfo, so it is freed once the address has been copied
  // out.
  freeaddrinfo(res);
  return true;
}

bool ReverseLookup(uint32_t addr, std::string *name) {
  const sockaddr_in sa = ToSockaddr(Endpoint{addr, 0});
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail; otherwise the dotted number would come back
  // as if it were a name.
  if (getnameinfo(reinterpret_cast<const sockaddr *>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return false;
  if (name != nullptr) *name = host;
  return true;
}

}  // namespace rdz::net
