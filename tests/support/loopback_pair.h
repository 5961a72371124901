// Two connected TCP sockets on loopback, with the socket options of a tuned path:
// the plain-TCP baseline that P2P measurements and checks compare against.
#pragma once

#include <cstddef>

#include "base/net.h"

namespace rdz::testing {

struct LoopbackPair {
  net::Socket a, b;
};

// Blocking sockets without Nagle delay, with `bufferBytes` send and receive
// buffers (0: the system's).
LoopbackPair MakeLoopbackPair(int bufferBytes);

// Whole writes and reads on a blocking socket; false when the peer is gone.
bool SendAll(net::SocketFd fd, const void *data, size_t n);
bool RecvAll(net::SocketFd fd, void *data, size_t n);

}  // namespace rdz::testing
