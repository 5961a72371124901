// Helpers of the command-line host that need no library: hex payloads, the P2P
// server text of a host:port list, and the names of the library's result codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rdz::host {

// Exit codes of rdz_host.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitLibrary = 2;
inline constexpr int kExitFile = 3;
inline constexpr int kExitPassword = 4;

// Parses hex text ("0a1B", "0a 1b", "0a:1b"); false on a stray character or an odd
// digit count.
bool ParseHex(const std::string &text, std::vector<uint8_t> *out);
std::string ToHex(const uint8_t *data, size_t length);
// A command code in decimal or 0x-hex; false when it is not a 32-bit number.
bool ParseCode(const std::string &text, uint32_t *out);

// Encodes "A.B.C.D:PORT[,A.B.C.D:PORT...]" (at most 8 entries) as a P2P server text:
// per entry the four address bytes and the port big-endian, each byte as two letters
// A-P carrying its nibbles, high nibble first. False for a malformed list.
bool EncodeServerText(const std::string &list, std::string *out, std::string *error);

// "QVP2P_ERROR_TIMEOUT" and its message for a library code; other values get a
// generic name.
std::string ErrorName(int32_t code);
std::string ErrorMessage(int32_t code);

}  // namespace rdz::host
