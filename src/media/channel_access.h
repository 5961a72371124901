// Reading frames from, and clearing, one channel of a session's device session:
// the small layer the live stream, the playback and the download share.
#pragma once

#include <cstdint>

#include "session/session_handle.h"

namespace rdz {

// Each reads one frame through the session's tunnel with the session's device
// session id. The frame's whole length (header included), or the tunnel's negative
// code; -1001 for a null session or one without a tunnel object.
int32_t ReadLiveFrame(SessionHandle *s, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs);
int32_t ReadPlaybackFrame(SessionHandle *s, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs);
int32_t ReadDownloadFrame(SessionHandle *s, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs);

// Drains the rest of a broken frame on the playback (3) or download (5) channel;
// any other channel, a null session or one without a tunnel object gives 0.
int32_t ClearChannelData(SessionHandle *s, int32_t channel);
// Drops what is buffered on the live channel (2); any other channel, a null session
// or one without a tunnel object gives 0.
int32_t ClearLiveChannel(SessionHandle *s, int32_t channel);

}  // namespace rdz
