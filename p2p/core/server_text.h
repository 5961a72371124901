// The server-text encoding shared by init texts and ConnectByServer texts:
// letters A-P are nibbles (high first), Q-Z are filler, a trailing "-$$" is
// dropped; the bytes form 6-byte entries (IPv4 address, big-endian port).
#pragma once

#include <string>
#include <vector>

#include "base/net.h"

namespace rdz::p2p {

// Decodes a text. False for a null, malformed or empty text; at most 8 entries are kept.
bool DecodeServerText(const char *text, std::vector<net::Endpoint> *out);
// Encodes endpoints without filler ("HPAAAAABHNGE" for 127.0.0.1:32100).
std::string EncodeServerText(const std::vector<net::Endpoint> &endpoints);

// "a.b.c.d:port" (port required) and back.
bool ParseEndpoint(const char *text, net::Endpoint *out);
std::string FormatEndpoint(const net::Endpoint &e);

}  // namespace rdz::p2p
