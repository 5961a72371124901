// PPCS_API: the PPCS network.
#include "PPCS_API.h"

#include "api/c_layer.h"

RDZ_P2P_DEFINE_C_API(PPCS, rdz::p2p::Network::kPpcs)
