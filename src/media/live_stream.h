// The live stream of one session: start and stop, and the worker threads behind it
// (frame receive, alarm push, reconnect supervisor).
#pragma once

#include <cstdint>

#include "session/session_handle.h"

namespace rdz {

// QVP2P_StartStream: fills the stream request, starts the reconnect supervisor when
// the session's reconnect interval is above 0, then StartStream.
int32_t StartLiveStream(SessionHandle *s, int32_t streamValue, uint32_t param);
// QVP2P_StopStream: ends the supervisor, then StopStream. 0, -1001 for a null handle
// or no tunnel, -1012 when called on a worker or inside a callback of the session.
int32_t StopLiveStream(SessionHandle *s);

// The internal start: reopens the device session when needed, sets the video
// preset, sends the stream request (three attempts), reports the header and event 1
// and starts the receive and alarm threads. 0 or a negative code.
int32_t StartStream(SessionHandle *s);
// The internal stop with talk handling and the stop request; joins the stream
// threads. 0; -1001 for a null handle, no tunnel or no device session (the threads
// are still stopped and joined then).
int32_t StopStream(SessionHandle *s);
// Joins the stream threads without talking to the device. 0, or -1001 as StopStream.
int32_t StopStreamEx(SessionHandle *s);
// Starts the reconnect supervisor. 0, or -1 for null, an existing supervisor or a
// thread that cannot be created.
int32_t StartReconnectThread(SessionHandle *s);

// Thread bodies; the argument is the SessionHandle. Each returns 0.
uint32_t ThreadStreamRecv(void *session);
uint32_t ThreadAlarmPush(void *session);
uint32_t ThreadReconnect(void *session);

namespace test_seams {
// Replaces the two stream-control thread bodies that the receive thread starts;
// null restores ThreadStreamCtrl / ThreadStreamCtrl_4S.
void SetStreamCtrlEntries(ThreadEntry normal, ThreadEntry fourSecond);
}  // namespace test_seams

}  // namespace rdz
