// Placeholder: the ladders and the control loop are written separately. Until then
// the stream runs without rate control.
#include "media/stream_ctrl.h"

namespace rdz {

int32_t InitStreamCtrlTable(SessionHandle *s) { return s ? 0 : -1; }
int32_t StreamCtrlDecide(SessionHandle *, uint32_t, int32_t, VideoInfo *) { return -1; }
int32_t StreamCtrlDecide_4S(SessionHandle *, uint32_t, int32_t, VideoInfo *) { return -1; }
uint32_t ThreadStreamCtrl(void *) { return 0; }
uint32_t ThreadStreamCtrl_4S(void *) { return 0; }

}  // namespace rdz
