// An in-process P2P server with its relay, for the login tests and benchmarks: on
// every port of the built-in texts (the caller holds the built-in ports' lock), or on
// one free loopback port that P2P_SERVER_ADDR_ENV then names for this process and the
// programs it starts, so that such tests can run side by side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rdz::testenv {

// 0, or -1 when a port cannot be had. relayAddr is a dotted IPv4 text.
int32_t StartP2pTestServer(const char *relayAddr);
int32_t StartPrivateP2pTestServer(const char *relayAddr);
// "127.0.0.1:port" of a private server; empty for the built-in one or none.
std::string PrivateP2pTestServerAddress();
void StopP2pTestServer();
// The server ports clients asked on for a UID, oldest first.
std::vector<uint16_t> P2pTestServerPortsAsked(const std::string &uid);

}  // namespace rdz::testenv
