// An in-process P2P server on every port of the built-in texts, with its relay,
// for the login tests and benchmarks. The caller holds the built-in ports' lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rdz::testenv {

// 0, or -1 when a port cannot be had. relayAddr is a dotted IPv4 text.
int32_t StartP2pTestServer(const char *relayAddr);
void StopP2pTestServer();
// The server ports clients asked on for a UID, oldest first.
std::vector<uint16_t> P2pTestServerPortsAsked(const std::string &uid);

}  // namespace rdz::testenv
