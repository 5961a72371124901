// Small helpers shared by the live-stream workers: pauses, host callbacks and joins.
#pragma once

#include <cstdint>

#include "base/os.h"
#include "session/session_handle.h"
#include "session/workers.h"

namespace rdz {

// Sleeps ms for a worker of s, scaled by the test seam below (never below 1 ms):
// with the wait extension it ends as soon as stopped(s) holds after a signal of the
// session (a stop).
void MediaPauseOn(SessionHandle *s, uint32_t ms, bool (*stopped)(const void *session));
// After a worker's run word was set to stop: wakes its reads and pauses.
void BreakWorkerWaits(SessionHandle *s);

// Reports an event through the session's event callback, when one is registered.
void ReportEvent(SessionHandle *s, int32_t event);
// Calls the session's stream callback, when one is registered.
void DeliverStream(SessionHandle *s, int32_t type, const void *data, uint32_t length);

namespace test_seams {
// Scales the media pauses (stream-request retries, reconnect passes and restarts)
// by permille / 1000; 1000 restores them. The receive loop's 1 ms pauses stay.
void SetMediaPauseScale(uint32_t permille);
// Replaces the live frame read's time-out (a stop waits for the read in progress);
// 0 restores the built-in one.
void SetLiveReadTimeoutMs(uint32_t ms);
}  // namespace test_seams

// The live frame read's time-out, after the test seam.
uint32_t LiveReadTimeoutMs();

}  // namespace rdz
