// Winsock 2 behind net.h.
// fd_set is an array of handles on Windows; this size bounds one Poll call.
#define FD_SETSIZE 1024
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <utility>

#include "base/net.h"

namespace rdz::net {
namespace {

// One part of a classic dotted form; false on a bad digit or an empty part.
bool ParseDottedPart(const char *&p, uint64_t *value) {
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0' && p[1] >= '0' && p[1] <= '9') {
    base = 8;
    ++p;
  }
  uint64_t v = 0;
  int digits = 0;
  for (;; ++p) {
    unsigned d;
    const char c = *p;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    if (d >= base) return false;
    v = v * base + d;
    if (v > 0xFFFFFFFFu) return false;
    ++digits;
  }
  *value = v;
  return digits > 0;
}


SOCKET Sock(SocketFd fd) { return static_cast<SOCKET>(fd); }

// INVALID_SOCKET is mapped by name, so callers can compare with kInvalidSocket without knowing
// Winsock's own value.
SocketFd FromSock(SOCKET s) { return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketFd>(s); }

// send() and recv() take an int length. A longer request is cut to INT_MAX rather than wrapping
// negative, and the caller sees the shortened count as an ordinary partial transfer.
int Clamp(size_t length) { return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length); }

// Endpoint holds address and port in host byte order, the sockaddr in network order; this and
// FromSockaddr() are the pair that converts between them.
sockaddr_in ToSockaddr(const Endpoint &e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(e.addr);
  sa.sin_port = htons(e.port);
  return sa;
}

Endpoint FromSockaddr(const sockaddr_in &sa) { return Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

// Fills *tv and returns it, or returns null for a negative time-out, which select() takes as no
// limit. 2500 ms becomes 2 s and 500000 us; the remainder must go into tv_usec, which has to stay
// below one second.
timeval *ToTimeval(int timeoutMs, timeval *tv) {
  if (timeoutMs < 0) return nullptr;
  tv->tv_sec = timeoutMs / 1000;
  tv->tv_usec = (timeoutMs % 1000) * 1000;
  return tv;
}

// Writability waits use the exception set as well: Winsock reports a failed
// non-blocking connect there, where POSIX reports it as writable with an error.
int WaitOne(SocketFd fd, bool forWrite, int timeoutMs) {
  if (fd == kInvalidSocket) return -1;
  fd_set main;
  fd_set except;
  FD_ZERO(&main);
  FD_ZERO(&except);
  FD_SET(Sock(fd), &main);
  FD_SET(Sock(fd), &except);
  timeval tv{};
  // Winsock ignores the first argument, which POSIX needs as the highest descriptor plus one. The
  // result is 1 for an event or an error, 0 for a time-out and -1 for a failed call, so a 1 does
  // not yet mean that a connect succeeded.
  const int r = select(0, forWrite ? nullptr : &main, forWrite ? &main : nullptr, &except, ToTimeval(timeoutMs, &tv));
  if (r == SOCKET_ERROR) return -1;
  return r == 0 ? 0 : 1;
}

// A gathered send or scattered receive of the pieces in one call: at most
// kMaxParts pieces and INT_MAX bytes, as the result must fit; the caller carries
// on with the rest.
template <typename Buffer, typename Call>
long TransferParts(const Buffer *parts, size_t count, Call call) {
  if (parts == nullptr && count != 0) return -1;
  constexpr size_t kMaxParts = 64;
  WSABUF bufs[kMaxParts];
  DWORD n = 0;
  size_t total = 0;
  for (size_t i = 0; i < count && n < kMaxParts; ++i) {
    // Keeps the running total within INT_MAX. With two pieces of 1610612736 bytes the first goes
    // in whole and the second is cut to the 536870911 bytes of room left; the loop then stops at
    // any further piece.
    const size_t room = static_cast<size_t>(INT_MAX) - total;
    if (room == 0) break;
    const size_t size = parts[i].size < room ? parts[i].size : room;
    // WSABUF has only a non-const pointer, for sending as well as receiving, so the const of a
    // ConstBuffer is cast away here; WSASend only reads the bytes.
    bufs[n].buf = static_cast<char *>(const_cast<void *>(static_cast<const void *>(parts[i].data)));
    bufs[n].len = static_cast<ULONG>(size);
    ++n;
    total += size;
  }
  DWORD done = 0;
  if (call(bufs, n, &done) == SOCKET_ERROR) return -1;
  return static_cast<long>(done);
}

}  // namespace

// Initializes Winsock 2.2 once per process, also when several threads arrive together. The outcome
// is kept: after a failure every later call returns false without trying again.
bool Startup() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data{};
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

// Starts Winsock on demand, so code that obtains its sockets here needs no Startup() call of its
// own. The name functions below call it too, as they may run before any socket exists.
SocketFd TcpSocket() {
  if (!Startup()) return kInvalidSocket;
  // Not inherited by child processes, as SOCK_CLOEXEC does on POSIX.
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return FromSock(s);
}

void CloseSocket(SocketFd fd) {
  if (fd != kInvalidSocket) closesocket(Sock(fd));
}

void ShutdownBoth(SocketFd fd) {
  if (fd != kInvalidSocket) shutdown(Sock(fd), SD_BOTH);
}

// Ends only the sending direction: the peer reads to the end of the stream while this side can
// still receive its answer.
void ShutdownWrite(SocketFd fd) {
  if (fd != kInvalidSocket) shutdown(Sock(fd), SD_SEND);
}

int SetNonBlocking(SocketFd fd, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(Sock(fd), FIONBIO, &mode) == 0 ? 0 : -1;
}

int SetNoDelay(SocketFd fd, bool on) {
  BOOL v = on ? TRUE : FALSE;
  return setsockopt(Sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&v), sizeof v) == 0 ? 0 : -1;
}

int SetReuseAddr(SocketFd fd) {
  BOOL one = TRUE;
  return setsockopt(Sock(fd), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one) == 0 ? 0
                                                                                                               : -1;
}

// A size of zero or less leaves that buffer at the system's setting. Both sizes are tried even if
// the first is refused, and -1 then reports that at least one failed.
int SetBufferSizes(SocketFd fd, int sendBytes, int recvBytes) {
  int r = 0;
  if (sendBytes > 0 &&
      setsockopt(Sock(fd), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&sendBytes), sizeof sendBytes) != 0)
    r = -1;
  if (recvBytes > 0 &&
      setsockopt(Sock(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&recvBytes), sizeof recvBytes) != 0)
    r = -1;
  return r;
}

// Returns 0 when connected, 1 when a non-blocking attempt is under way and -1 on failure. After a
// 1, wait with WaitWritable() and then ask PendingError(), because the wait also ends when the
// attempt fails.
int Connect(SocketFd fd, const Endpoint &to) {
  const sockaddr_in sa = ToSockaddr(to);
  if (connect(Sock(fd), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) return 0;
  const int err = WSAGetLastError();
  // WSAEALREADY comes from a repeated call while the first attempt still runs, so it counts as in
  // progress too.
  if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEALREADY) return 1;
  return -1;
}

// Returns the socket's stored error, 0 if there is none. Reading SO_ERROR also clears it, so keep
// the value if it is needed twice. If the query itself fails, the result is that error or -1,
// never 0, so it cannot pass for a successful connect.
int PendingError(SocketFd fd) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(Sock(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0) {
    const int last = WSAGetLastError();
    return last != 0 ? last : -1;
  }
  return err;
}

int Bind(SocketFd fd, const Endpoint &at) {
  const sockaddr_in sa = ToSockaddr(at);
  return bind(Sock(fd), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int Listen(SocketFd fd, int backlog) { return listen(Sock(fd), backlog) == 0 ? 0 : -1; }

SocketFd Accept(SocketFd listener, Endpoint *peer) {
  sockaddr_in sa{};
  int len = sizeof sa;
  const SOCKET s = accept(Sock(listener), reinterpret_cast<sockaddr *>(&sa), &len);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // Winsock hands the listener's non-blocking mode on; POSIX accept does not.
  u_long blocking = 0;
  // A socket whose mode cannot be reset is closed, since the caller would otherwise get one that
  // behaves unlike the rest.
  if (ioctlsocket(s, FIONBIO, &blocking) != 0) {
    closesocket(s);
    return kInvalidSocket;
  }
  if (peer != nullptr) *peer = FromSockaddr(sa);
  return FromSock(s);
}

long Send(SocketFd fd, const void *data, size_t length) {
  const int n = send(Sock(fd), static_cast<const char *>(data), Clamp(length), 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

long SendParts(SocketFd fd, const ConstBuffer *parts, size_t count) {
  return TransferParts(parts, count, [&](WSABUF *bufs, DWORD n, DWORD *done) {
    return WSASend(Sock(fd), bufs, n, done, 0, nullptr, nullptr);
  });
}

// Returns the bytes received, 0 once the peer has closed its sending side, or -1; after a -1,
// WouldBlock() tells an empty non-blocking socket from a real error.
long Recv(SocketFd fd, void *data, size_t length) {
  const int n = recv(Sock(fd), static_cast<char *>(data), Clamp(length), 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

long RecvParts(SocketFd fd, const MutableBuffer *parts, size_t count) {
  return TransferParts(parts, count, [&](WSABUF *bufs, DWORD n, DWORD *done) {
    // WSARecv() reads and writes the flags, so it needs a variable even though the outcome is not
    // used.
    DWORD flags = 0;
    return WSARecv(Sock(fd), bufs, n, done, &flags, nullptr, nullptr);
  });
}

// Reads the calling thread's last Winsock error. Call it directly after the failed operation,
// before another Winsock call replaces the value.
bool WouldBlock() {
  const int err = WSAGetLastError();
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}

int WaitReadable(SocketFd fd, int timeoutMs) { return WaitOne(fd, false, timeoutMs); }
int WaitWritable(SocketFd fd, int timeoutMs) { return WaitOne(fd, true, timeoutMs); }

// Returns how many entries have events, 0 on a time-out and -1 on bad arguments or a failed
// select(). Entries with kInvalidSocket are skipped with revents 0, as poll() does with negative
// descriptors, so callers can leave gaps in the array.
int Poll(PollEntry *entries, size_t count, int timeoutMs) {
  if (count > FD_SETSIZE || (entries == nullptr && count != 0)) return -1;
  fd_set readable;
  fd_set writable;
  fd_set except;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&except);
  size_t watched = 0;
  for (size_t i = 0; i < count; ++i) {
    entries[i].revents = 0;
    if (entries[i].fd == kInvalidSocket) continue;
    const SOCKET s = Sock(entries[i].fd);
    if (entries[i].events & kPollIn) FD_SET(s, &readable);
    if (entries[i].events & kPollOut) FD_SET(s, &writable);
    // Errors are reported whether asked for or not, as poll() does.
    FD_SET(s, &except);
    ++watched;
  }
  if (watched == 0) {
    // select() refuses empty sets; poll() over nothing just waits.
    if (timeoutMs < 0) return -1;
    Sleep(static_cast<DWORD>(timeoutMs));
    return 0;
  }
  timeval tv{};
  const int r = select(0, &readable, &writable, &except, ToTimeval(timeoutMs, &tv));
  if (r == SOCKET_ERROR) return -1;
  int ready = 0;
  // select() has cut each set down to the sockets that are ready. Entries are counted afresh
  // because its own result counts a socket once per set: one that is both readable and writable
  // adds 2 there but 1 here. After a time-out the sets are empty and the count is 0.
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].fd == kInvalidSocket) continue;
    const SOCKET s = Sock(entries[i].fd);
    short re = 0;
    if (FD_ISSET(s, &readable)) re |= kPollIn;
    if (FD_ISSET(s, &writable)) re |= kPollOut;
    if (FD_ISSET(s, &except)) re |= kPollError;
    entries[i].revents = re;
    if (re != 0) ++ready;
  }
  return ready;
}

// Winsock has no socketpair: a loopback connection through a listener of its own.
bool SocketPair(Socket *a, Socket *b) {
  Socket listener(TcpSocket());
  if (!listener.valid() || Bind(listener.get(), Endpoint{0x7F000001, 0}) != 0 || Listen(listener.get(), 1) != 0)
    return false;
  Endpoint at;
  if (!LocalEndpoint(listener.get(), &at)) return false;
  Socket left(TcpSocket());
  // One thread can do both sides: the blocking connect completes against the listener's backlog
  // before Accept() takes the connection.
  if (!left.valid() || Connect(left.get(), at) != 0) return false;
  Socket right(Accept(listener.get(), nullptr));
  if (!right.valid()) return false;
  SetNoDelay(left.get(), true);
  SetNoDelay(right.get(), true);
  // Switched only now because the connect above relies on blocking mode. *a and *b are assigned
  // after the last step that can fail, so a false return leaves them untouched; the listener
  // closes on return.
  if (SetNonBlocking(left.get(), true) != 0 || SetNonBlocking(right.get(), true) != 0) return false;
  *a = std::move(left);
  *b = std::move(right);
  return true;
}

bool LocalEndpoint(SocketFd fd, Endpoint *out) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (out == nullptr || getsockname(Sock(fd), reinterpret_cast<sockaddr *>(&sa), &len) != 0) return false;
  *out = FromSockaddr(sa);
  return true;
}

bool PeerEndpoint(SocketFd fd, Endpoint *out) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (out == nullptr || getpeername(Sock(fd), reinterpret_cast<sockaddr *>(&sa), &len) != 0) return false;
  *out = FromSockaddr(sa);
  return true;
}

// Windows has no inet_aton: the classic forms by hand.
bool ParseIpv4Classic(const char *text, uint32_t *addr) {
  if (text == nullptr || addr == nullptr) return false;
  uint64_t parts[4] = {};
  int count = 0;
  const char *p = text;
  for (;;) {
    if (count == 4 || !ParseDottedPart(p, &parts[count])) return false;
    ++count;
    if (*p == '\0') break;
    if (*p != '.') return false;
    ++p;
  }
  // The last part fills the bits that the earlier byte-sized parts leave.
  const int lastBits = 32 - 8 * (count - 1);
  uint64_t result = 0;
  for (int i = 0; i < count - 1; ++i) {
    if (parts[i] > 0xFF) return false;
    result |= parts[i] << (24 - 8 * i);
  }
  if (lastBits < 32 && parts[count - 1] >= (uint64_t{1} << lastBits)) return false;
  result |= parts[count - 1];
  *addr = static_cast<uint32_t>(result);
  return true;
}

bool ParseIpv4(const char *text, uint32_t *addr) {
  if (text == nullptr || addr == nullptr || !Startup()) return false;
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *addr = ntohl(a.s_addr);
  return true;
}

// Takes the first IPv4 address of the answer and drops the others. The result list belongs to the
// resolver and must be freed after the address is copied out.
bool ResolveHost(const char *name, uint32_t *addr) {
  if (name == nullptr || addr == nullptr || !Startup()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *addr = ntohl(reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return true;
}

bool ReverseLookup(uint32_t addr, std::string *name) {
  if (!Startup()) return false;
  const sockaddr_in sa = ToSockaddr(Endpoint{addr, 0});
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail; without it the call would succeed with the
  // address as text.
  if (getnameinfo(reinterpret_cast<const sockaddr *>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return false;
  if (name != nullptr) *name = host;
  return true;
}

}  // namespace rdz::net
