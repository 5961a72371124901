/*
 * Makes both ends of a TCP connection in one thread and moves whole buffers over them. The
 * listener lives only inside MakeLoopbackPair; the returned pair owns the two connected sockets.
 */
#include "loopback_pair.h"

namespace rdz::testing {

LoopbackPair MakeLoopbackPair(int bufferBytes) {
  net::Socket listener(net::TcpSocket());
  net::SetReuseAddr(listener.get());
  net::Bind(listener.get(), net::Endpoint{0x7F000001, 0});
  net::Listen(listener.get(), 4);
  // Port 0 let the system choose, so the real port is read back before connecting.
  net::Endpoint at;
  net::LocalEndpoint(listener.get(), &at);
  LoopbackPair p;
  p.a = net::Socket(net::TcpSocket());
  net::Connect(p.a.get(), at);
  p.b = net::Socket(net::Accept(listener.get(), nullptr));
  for (net::SocketFd fd : {p.a.get(), p.b.get()}) {
    net::SetNoDelay(fd, true);
    if (bufferBytes > 0) net::SetBufferSizes(fd, bufferBytes, bufferBytes);
  }
  return p;
}

bool SendAll(net::SocketFd fd, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    const long s = net::Send(fd, p, n);
    if (s <= 0) return false;
    // Sending 10 bytes with 4 accepted leaves 6 to send from offset 4.
    p += s;
    n -= static_cast<size_t>(s);
  }
  return true;
}

bool RecvAll(net::SocketFd fd, void *data, size_t n) {
  char *p = static_cast<char *>(data);
  while (n > 0) {
    const long r = net::Recv(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace rdz::testing
