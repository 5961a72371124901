/*
 * Converts endpoints to and from two text forms: packed letters and dotted address with port.
 * Decoding turns letters into bytes, then bytes into entries; encoding emits the same byte order
 * without the suffix. Both parsers write their result only on success, and no state is kept
 * between calls.
 */
#include "core/server_text.h"

#include <cstdlib>
#include <cstring>

#include "core/tunables.h"

namespace rdz::p2p {

bool DecodeServerText(const char *text, std::vector<net::Endpoint> *out) {
  if (text == nullptr || out == nullptr) return false;
  size_t length = std::strlen(text);
  // Must go before the loop, which rejects '-' and '$'.
  if (length >= 3 && std::memcmp(text + length - 3, "-$$", 3) == 0) length -= 3;
  std::vector<uint8_t> bytes;
  bytes.reserve(length / 2);
  int high = -1;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c < 'A' || c > 'Z') return false;
    // Filler may even split a pair, since high survives it: "HQP" still gives 0x7F.
    if (c >= 'Q') continue;
    const int nibble = c - 'A';
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<uint8_t>((high << 4) | nibble));
      high = -1;
    }
  }
  std::vector<net::Endpoint> entries;
  // Leftover bytes short of a full entry are ignored, as is an unpaired last letter.
  for (size_t at = 0; at + 6 <= bytes.size() && entries.size() < static_cast<size_t>(kMaxServersPerText); at += 6) {
    net::Endpoint e;
    e.addr = (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
             uint32_t{bytes[at + 3]};
    e.port = static_cast<uint16_t>((bytes[at + 4] << 8) | bytes[at + 5]);
    entries.push_back(e);
  }
  if (entries.empty()) return false;
  *out = std::move(entries);
  return true;
}

std::string EncodeServerText(const std::vector<net::Endpoint> &endpoints) {
  std::string text;
  auto put = [&text](uint8_t b) {
    text.push_back(static_cast<char>('A' + (b >> 4)));
    text.push_back(static_cast<char>('A' + (b & 15)));
  };
  for (const net::Endpoint &e : endpoints) {
    put(static_cast<uint8_t>(e.addr >> 24));
    put(static_cast<uint8_t>(e.addr >> 16));
    put(static_cast<uint8_t>(e.addr >> 8));
    put(static_cast<uint8_t>(e.addr));
    put(static_cast<uint8_t>(e.port >> 8));
    put(static_cast<uint8_t>(e.port));
  }
  return text;
}

bool ParseEndpoint(const char *text, net::Endpoint *out) {
  if (text == nullptr) return false;
  const char *colon = std::strrchr(text, ':');
  if (colon == nullptr || colon == text || colon - text > 15) return false;
  char host[16];
  std::memcpy(host, text, static_cast<size_t>(colon - text));
  host[colon - text] = '\0';
  uint32_t addr = 0;
  if (!net::ParseIpv4(host, &addr)) return false;
  char *end = nullptr;
  const long port = std::strtol(colon + 1, &end, 10);
  // An empty port needs its own test: strtol returns 0 there and leaves end on the terminator.
  if (colon[1] == '\0' || *end != '\0' || port < 0 || port > 65535) return false;
  out->addr = addr;
  out->port = static_cast<uint16_t>(port);
  return true;
}

std::string FormatEndpoint(const net::Endpoint &e) { return net::FormatIpv4(e.addr) + ":" + std::to_string(e.port); }

}  // namespace rdz::p2p
