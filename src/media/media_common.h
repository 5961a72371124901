// Small helpers shared by the live-stream workers: pauses, host callbacks and joins.
#pragma once

#include <cstdint>

#include "api/session_handle.h"
#include "base/os.h"

namespace rdz {

// Sleeps ms, scaled by the test seam below (never below 1 ms).
void MediaPause(uint32_t ms);
// The same pause for a worker of s: with the wait extension it ends as soon as
// stopped(s) holds after a signal of the session (a stop).
void MediaPauseOn(SessionHandle *s, uint32_t ms, bool (*stopped)(const void *session));
// After a worker's run word was set to stop: wakes its reads and pauses.
void BreakWorkerWaits(SessionHandle *s);

// Reports an event through the session's event callback, when one is registered.
void ReportEvent(SessionHandle *s, int32_t event);
// Calls the session's stream callback, when one is registered.
void DeliverStream(SessionHandle *s, int32_t type, const void *data, uint32_t length);

// The handles of a session's workers. Every worker starts through StartWorker, which
// marks the new thread as a worker of its session (of kind, see worker_marker.h) for
// its whole life, so that the logout, the library stop and every stop called on it,
// or inside a callback it makes, are refused instead of joining or freeing the
// thread they run on. Every stop takes the handle with JoinThread, in one atomic
// step: of two stops that race, one joins and the other finds 0.

// Starts entry(s) on a new thread marked as a worker of s and publishes its handle
// in *field. 0, or -1 when the thread could not be made (*field untouched).
int32_t StartWorker(SessionHandle *s, ThreadHandle *field, ThreadEntry entry, uint32_t kind);
// Takes a worker's handle out of its field, joins and closes it; no-op for 0.
void JoinThread(ThreadHandle *handle);
// True while *field holds a worker's handle.
bool HasThread(const ThreadHandle *field);
// Stores a handle that another thread may take with JoinThread.
void PublishThread(ThreadHandle *field, ThreadHandle h);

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
