// A session's thread: reads the requests of channel 0 and hands each to the
// login side or the command side.
#pragma once

#include "device_state.h"

namespace rdz::sim {

void SessionLoop(SessionState *s);

}  // namespace rdz::sim
