/*
 * Keeps at most one P2P server per process, with g_mu guarding the server and its private address.
 * Both start functions go through Start, which stores the server only once it listens, and
 * StopP2pTestServer undoes what Start set, including the environment variable.
 */
#include "p2p_test_server.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/net.h"
#include "core/server_text.h"
#include "p2p_api_common.h"
#include "server/p2p_server.h"

namespace rdz::testenv {

namespace {
std::mutex g_mu;
std::unique_ptr<p2p::P2pServer> g_server;
std::string g_privateAddress;

// The process's environment, which its P2P libraries and the programs it starts read.
void SetEnv(const char *name, const char *value) {
#ifdef _WIN32
  ::_putenv_s(name, value != nullptr ? value : "");
#else
  // Null removes the variable; on Windows an empty value has that effect.
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

int32_t Start(const char *relayAddr, bool builtinPorts) {
  std::lock_guard<std::mutex> lock(g_mu);
  // A second start succeeds without reading its arguments: the running server keeps its relay
  // address and its choice of ports until it is stopped.
  if (g_server) return 0;
  p2p::ServerOptions options;
  if (builtinPorts) {
    options.listen = p2p::BuiltinServerEndpoints();
  } else {
    options.listen = {net::Endpoint{0x7F000001, 0}};
  }
  uint32_t relay = 0;
  if (!net::ParseIpv4(relayAddr, &relay)) return -1;
  options.relay = net::Endpoint{relay, 0};
  // Held locally until started, so a failed start leaves g_server empty and a later call can try
  // again.
  auto server = std::make_unique<p2p::P2pServer>();
  std::string error;
  if (!server->start(options, &error)) {
    std::fprintf(stderr, "P2P server: %s\n", error.c_str());
    return -1;
  }
  // The private port is known only after the start, since port 0 was asked for.
  if (!builtinPorts) {
    g_privateAddress = p2p::FormatEndpoint(server->listenEndpoints().front());
    SetEnv(P2P_SERVER_ADDR_ENV, g_privateAddress.c_str());
  }
  g_server = std::move(server);
  return 0;
}

}  // namespace

int32_t StartP2pTestServer(const char *relayAddr) { return Start(relayAddr, true); }
int32_t StartPrivateP2pTestServer(const char *relayAddr) { return Start(relayAddr, false); }

std::string PrivateP2pTestServerAddress() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_privateAddress;
}

void StopP2pTestServer() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_server) g_server->stop();
  g_server.reset();
  // A non-empty address shows that Start set the variable; a built-in server leaves the
  // environment alone.
  if (!g_privateAddress.empty()) SetEnv(P2P_SERVER_ADDR_ENV, nullptr);
  g_privateAddress.clear();
}

std::vector<uint16_t> P2pTestServerPortsAsked(const std::string &uid) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<uint16_t> ports;
  if (!g_server) return ports;
  for (const auto &q : g_server->queries()) {
    if (q.uid == uid) ports.push_back(q.port);
  }
  return ports;
}

}  // namespace rdz::testenv
