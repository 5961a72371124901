// The P2P server: rendezvous for both networks on any number of endpoints (one
// registry per network shared by all of them), a relay on its own endpoint, a
// record of the port each lookup arrived on (the latest kServerMaxQueryRecords),
// and fault injection for tests. Every table is bounded (ServerOptions), and
// registrations that their device stops refreshing expire.
// Runs in-process (tests) or as the program rdz_p2p_server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/wire.h"
#include "base/net.h"

namespace rdz::p2p {

struct ServerOptions {
  // Rendezvous endpoints; port 0 takes a free port.
  std::vector<net::Endpoint> listen;
  // The relay's endpoint; address 0 runs no relay.
  net::Endpoint relay{0x7F020001, 0};  // 127.2.0.1
  // Bounds against floods and dead peers (tunables.h).
  size_t maxRegistrations = kServerMaxRegistrations;
  size_t maxLinks = kServerMaxLinks;
  size_t maxPending = kServerMaxPending;  // silent new connections, and relay legs awaiting the device
  uint32_t registrationTtlMs = kRegistrationTtlMs;
};

struct QueryRecord {
  uint8_t network = 0;
  std::string uid;
  uint16_t port = 0;  // the server port the client asked on
  net::Endpoint client{};
  LookupStatus result = LookupStatus::kNotFound;
};

// Faults the server injects, per network and UID (an empty UID: every UID of the network).
enum class ServerFault : uint8_t {
  kClear = 0,       // lifts refuse, force-relay and stall
  kDrop = 1,        // closes the UID's relayed sessions now, with a close frame to both ends
  kStall = 2,       // its relayed sessions forward nothing from now on (until cleared)
  kRefuse = 3,      // lookups of the UID answer "refused" (Connect: -4)
  kForceRelay = 4,  // lookups send clients through the relay
};

class P2pServer {
 public:
  P2pServer();
  ~P2pServer();
  P2pServer(const P2pServer &) = delete;
  P2pServer &operator=(const P2pServer &) = delete;

  bool start(const ServerOptions &options, std::string *error);
  void stop();

  std::vector<net::Endpoint> listenEndpoints() const;
  net::Endpoint relayEndpoint() const;
  // The server text naming the first (up to 8) rendezvous endpoints.
  std::string serverText() const;

  std::vector<QueryRecord> queries() const;
  bool waitRegistered(uint8_t network, const std::string &uid, uint32_t timeoutMs) const;
  bool deviceEndpoint(uint8_t network, const std::string &uid, net::Endpoint *out) const;
  void setFault(ServerFault fault, uint8_t network, const std::string &uid);
  size_t activeRelays() const;
  std::string statusText() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every server endpoint the built-in texts of the settings name, once each.
std::vector<net::Endpoint> BuiltinServerEndpoints();

// Control requests to a running server over one of its rendezvous endpoints.
bool RequestStatus(const net::Endpoint &server, std::string *text);
bool RequestFault(const net::Endpoint &server, ServerFault fault, uint8_t network, const std::string &uid);

}  // namespace rdz::p2p
