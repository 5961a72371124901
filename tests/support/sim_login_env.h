// The process-wide environment of the login integration tests (registered with
// GoogleTest by sim_login_env.cpp): an in-process P2P server with its relay, on a
// free port of its own (or, with RDZ_TEST_P2P_PORTS=builtin, on the built-in ports
// under their lock), and QVP2P_Init.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "login_loop.h"

namespace rdz::testenv {

// The ports a client asked the P2P server on for a UID, in order (empty when none).
std::vector<uint16_t> PortsAskedFor(const std::string &uid);

}  // namespace rdz::testenv
