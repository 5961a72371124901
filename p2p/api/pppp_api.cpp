// PPPP_API: the PPPP network.
#include "PPPP_API.h"

#include "api/c_layer.h"

RDZ_P2P_DEFINE_C_API(PPPP, rdz::p2p::Network::kPppp)
