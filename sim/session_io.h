// Writing to a session, its deliberate faults and its close.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device_state.h"
#include "frame.h"

namespace rdz::sim {

inline constexpr int32_t kResultRefused = -1;

// Writes one command frame; an encrypted session encrypts the body and marks it.
// The checksum is that of the encrypted body unless keepChecksum holds one already.
bool SendCommandFrame(SessionState *s, uint8_t channel, FrameHeader h, std::vector<uint8_t> body, bool encrypt = true,
                      bool keepChecksum = false);
// Writes bytes as they are, whole, under the channel's write lock. 0, or the library's code.
int32_t WriteBytes(SessionState *s, uint8_t channel, const uint8_t *bytes, uint32_t length);
inline int32_t WriteBytes(SessionState *s, uint8_t channel, const std::vector<uint8_t> &bytes) {
  return WriteBytes(s, channel, bytes.data(), static_cast<uint32_t>(bytes.size()));
}
// ForceCloses the session once.
void CloseSession(SessionState *s);
bool SessionOpen(const SessionState *s);
// Keeps the session open, reading nothing, until it or the device is closed.
void Stall(SessionState *s);
// Applies the fault configured for this step. True when the session must end.
bool FaultAt(SessionState *s, Step step, uint32_t command = 0);
// The newest open session of a device, or null.
std::shared_ptr<SessionState> NewestSession(DeviceState *dev);

}  // namespace rdz::sim
