// The UID directory's request and reply, as the client's directory query and
// the directory server both read and write them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rdz::uid_directory {

// The request: the code big-endian, a zero word, then zero bytes.
inline constexpr uint8_t kRequestCodeHi = 0x30;
inline constexpr uint8_t kRequestCodeLo = 0x00;
inline constexpr size_t kRequestSize = 20484;
// The reply head: two bytes not examined, then the body length big-endian.
inline constexpr size_t kReplyHeadSize = 4;
// The longest body the client takes.
inline constexpr size_t kBodyMax = 20480;

}  // namespace rdz::uid_directory
