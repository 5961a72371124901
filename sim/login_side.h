// The login side of a session: the login requests of channel 0 and the UID query.
#pragma once

#include <cstdint>
#include <vector>

#include "device_state.h"
#include "frame.h"

namespace rdz::sim {

// Answers a login request; on success the session keeps its crypto state. False
// when the session must end.
bool HandleLogin(SessionState *s, const uint8_t *head, const FrameHeader &h, const std::vector<uint8_t> &body);
// Answers 0x413C with the reported UID.
bool HandleUidQuery(SessionState *s);

}  // namespace rdz::sim
