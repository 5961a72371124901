// The platform-independent parts of the socket layer.
#include <cstdio>

#include "base/net.h"

namespace rdz::net {

// Prints an address from its highest byte down, and finds a free port by binding port 0 and
// reading back the number the system assigned.
std::string FormatIpv4(uint32_t addr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (addr >> 24) & 255u, (addr >> 16) & 255u, (addr >> 8) & 255u,
                addr & 255u);
  return buf;
}

uint16_t FreeLoopbackPort() {
  Socket s(TcpSocket());
  Endpoint at{0x7F000001, 0};
  if (!s.valid() || Bind(s.get(), at) != 0 || !LocalEndpoint(s.get(), &at)) return 0;
  return at.port;
}

}  // namespace rdz::net
