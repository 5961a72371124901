// Adaptive rate control of a live stream: the encoder ladders, the decision of the
// next encoder record, and the two thread bodies that steer the device's encoder.
#pragma once

#include <cstdint>

#include "session/session_handle.h"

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

// The judgement of one window: frameRate frames counted, encoder frame rate `frame`
// (not 0), elapsedMs of local time since the window began, stampDelta the advance of
// the frames' time stamps over the window.
struct StreamCtrlJudgement {
  int32_t direction;   // +1 raise, -1 lower, 0 no step
  uint32_t frameRate;  // the count passed to the decision; doubled on a half-rate stream
  uint32_t drift;      // |elapsed - stamp advance|
  uint32_t low;        // raise only with a drift up to this
  uint32_t high;       // lower early with a drift above this
  bool halfRate;
};
StreamCtrlJudgement StreamCtrlJudge(uint32_t frameRate, uint32_t frame, int32_t elapsedMs, uint32_t stampDelta);

namespace test_seams {
// Passes of every stream-control loop so far.
uint64_t StreamCtrlPasses();
// The longest sleep towards the end of an open window; 1 polls every millisecond.
// 0 restores the built-in value.
void SetStreamCtrlWindowSleepMax(uint32_t ms);
}  // namespace test_seams

}  // namespace rdz
