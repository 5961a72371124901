// The device wire as the tunnels and their callers see it: the layouts shared
// with the simulator (proto/device_wire.h) and the P2P session record that the
// login keeps (transport/login_info.h).
#pragma once

#include "proto/device_wire.h"
#include "transport/login_info.h"
