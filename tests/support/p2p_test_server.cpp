#include "p2p_test_server.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/net.h"
#include "server/p2p_server.h"

namespace rdz::testenv {

namespace {
std::mutex g_mu;
std::unique_ptr<p2p::P2pServer> g_server;
}  // namespace

int32_t StartP2pTestServer(const char *relayAddr) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_server) return 0;
  p2p::ServerOptions options;
  options.listen = p2p::BuiltinServerEndpoints();
  uint32_t relay = 0;
  if (!net::ParseIpv4(relayAddr, &relay)) return -1;
  options.relay = net::Endpoint{relay, 0};
  auto server = std::make_unique<p2p::P2pServer>();
  std::string error;
  if (!server->start(options, &error)) {
    std::fprintf(stderr, "P2P server: %s\n", error.c_str());
    return -1;
  }
  g_server = std::move(server);
  return 0;
}

void StopP2pTestServer() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_server) g_server->stop();
  g_server.reset();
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
