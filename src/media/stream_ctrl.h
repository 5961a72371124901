// Adaptive rate control of a live stream: the encoder ladders, the decision of the
// next encoder record, and the two thread bodies that steer the device's encoder.
#pragma once

#include <cstdint>

#include "api/session_handle.h"

namespace rdz {

// Fills the session's ladders (astVideoTab, and au32VideoTabRows for the four-second
// set) for the set the session's capabilities and chip type select. 0, -1 for null.
int32_t InitStreamCtrlTable(SessionHandle *s);

// The next encoder record for a window that counted frameRate frames, direction +1
// (raise) or -1 (lower). 0 with out filled; -1 for a null argument or a picture
// width of 0 (out untouched).
int32_t StreamCtrlDecide(SessionHandle *s, uint32_t frameRate, int32_t direction, VideoInfo *out);
int32_t StreamCtrlDecide_4S(SessionHandle *s, uint32_t frameRate, int32_t direction, VideoInfo *out);

// Thread bodies; the argument is the SessionHandle. Each returns 0.
uint32_t ThreadStreamCtrl(void *session);
uint32_t ThreadStreamCtrl_4S(void *session);

}  // namespace rdz
