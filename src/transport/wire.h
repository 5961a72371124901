// The client's side of the device wire: the shared layouts (proto/device_wire.h)
// and the limits and P2P session-record offsets that only the tunnels use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/device_wire.h"

namespace rdz::wire {

// The joined credentials and their Base64 form are each built in a buffer this size.
inline constexpr size_t kPlainLoginTextMax = 688;

// ---- Limits ----------------------------------------------------------------------
// Bytes that may wait in one channel's send buffer.
inline constexpr uint32_t kMaxSendWaiting = 4194304;
// Bytes handed to the library in one write of a frame.
inline constexpr uint32_t kMaxWritePiece = 32768;
// The frame buffers of the readers' callers.
inline constexpr uint32_t kFrameBufferSize = 4194304;

// ---- Session-information record (84 bytes, filled by Check) ----------------------
inline constexpr uint32_t kSessionInfoSize = 84;
inline constexpr size_t kInfoOffRemoteSockaddr = 4;  // IPv4 socket address
inline constexpr size_t kInfoOffRemoteIp = 8;        // first octet at 8
inline constexpr size_t kInfoOffLocalSockaddr = 20;
inline constexpr size_t kInfoOffLocalIp = 24;
inline constexpr size_t kInfoOffMode = 81;           // 0 direct, 1 relayed
inline constexpr size_t kSockaddrOffIp = 4;          // IPv4 bytes inside a socket address

}  // namespace rdz::wire
