// The command channel of a session as the library's own code calls it: requests on
// channel 0 and the waits for their replies. The exports of the same names are thin
// shims over these; nothing inside the library goes through the exports.
//
// Each call takes a session record that the caller holds (an export's hold, or a
// worker of the session that its stop joins before the record goes). A worker of a
// session that a logout has claimed is refused with -1001.
#pragma once

#include <cstdint>

#include "session/session_handle.h"

namespace rdz {

// Sends one request on the command channel (encrypted on an encrypted session). The
// tunnel's send result; -1001 for bad arguments, -1005 without a device session.
int32_t SendRequest(SessionHandle *s, int32_t channel, int32_t command, const void *payload, uint32_t length);
// Sends a request and waits for the device's reply: 0, or a negative code. A changed
// password or video record is kept in the session once the device took it.
int32_t SetConfig(SessionHandle *s, int32_t command, const void *payload, int32_t length);
// As SetConfig, and copies the reply's body into reply: its length, the length it
// would need when it is longer than replySize, or a negative code.
int32_t SetConfigExt(SessionHandle *s, uint32_t command, const void *request, int32_t requestLength, void *reply,
                     uint32_t replySize);
// Sends a request whose payload is the buffer's head and copies the reply body back:
// its length or a negative code. 0x417C and 0x4116 collect several responses.
int32_t GetConfig(SessionHandle *s, uint32_t command, void *buffer, uint32_t size);
// Reads one response from channel 0 or 1 directly, bypassing the slot.
int32_t RecvResponse(SessionHandle *s, int32_t channel, void *output, uint32_t outputSize, uint32_t timeoutMs);
// A PTZ command (0x4104 or 0x4105) through SetConfig.
int32_t PtzCtrl(SessionHandle *s, int32_t command, const void *payload, int32_t length);
// Reads the device's encoder record, applies the preset of the network type and the
// stream value and writes it back. 0 or a negative code.
int32_t SetVideoParam(SessionHandle *s, uint32_t streamValue);
// The network type the tunnel reports now (0 LAN, 1 P2P, 2 relay), kept in the
// record; -1001 without a device session, -1006 for another value.
int32_t NetworkType(SessionHandle *s);

}  // namespace rdz
