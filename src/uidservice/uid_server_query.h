// The client side of the UID directory exchange: a small TCP layer with time-outs
// and the query over the built-in endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/net.h"
#include "uidservice/tunables.h"
#include "uidservice/uid_list.h"

namespace rdz {

// The address of an endpoint text: a dotted IPv4 text is read directly; otherwise the
// text is resolved as a host name, then read as a classic dotted form (1 to 4 parts,
// decimal, octal or hex) whose address must have a reverse entry. 0 or -1.
int32_t ResolveEndpoint(const char *endpoint, uint32_t *addr);
// The classic dotted forms ("a.b.c.d", "a.b.c", "a.b", "a"; each part decimal, 0-octal or 0x-hex).
bool ParseDottedLenient(const char *text, uint32_t *addr);

// Connects with a time-out; the socket is blocking on success. 0 or -1.
int32_t TcpConnectHost(const char *endpoint, uint16_t port, int32_t timeoutMs, net::SocketFd *out);
// Sends every byte, waiting up to the time-out for room before each send. 0 or -1.
int32_t TcpSendAll(net::SocketFd fd, const void *data, size_t length, int32_t timeoutMs);
// Receives exactly `length` bytes; the time-out applies to each wait. The buffer is cleared
// first. 0 with *count = length, or -1.
int32_t TcpRecvExact(net::SocketFd fd, void *buffer, size_t length, size_t *count, int32_t timeoutMs);
void TcpClose(net::SocketFd fd);

// Asks the endpoints in order. 0 when one answered (its records in *list, its body in
// *body) or when every endpoint failed after connecting (nothing); -1 when an endpoint
// could not be connected (the later ones are not tried).
int32_t QueryUIDServer(UIDServeList *list, std::vector<uint8_t> *body);

// Test seams. Not exported from the shared library.
namespace test_seams {
// Points the query at other endpoints, port, wait time-out and bound of the whole
// exchange with one endpoint.
void SetUidDirectory(const std::vector<std::string> &endpoints, uint16_t port, int32_t waitMs,
                     int32_t exchangeMs = uidservice::kQueryExchangeMs);
// Back to the built-in endpoints, port and time-out.
void ResetUidDirectory();
}  // namespace test_seams

}  // namespace rdz
