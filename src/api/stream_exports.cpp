// The live stream exports.
#include "RiDizIvo.h"
#include "api/guard.h"
#include "session/session_handle.h"
#include "media/live_stream.h"

extern "C" {

QVP2P_API(int32_t) QVP2P_StartStream(QVP2P_HANDLE handle, int32_t streamValue, uint32_t param) {
  return rdz::WithSession(handle, [&](rdz::SessionHandle *s) { return rdz::StartLiveStream(s, streamValue, param); });
}

// Refused with -1012 (QVP2P_ERROR_THREAD) on a worker thread or inside a callback of
// the same session, where the joins would wait for the calling thread itself.
QVP2P_API(int32_t) QVP2P_StopStream(QVP2P_HANDLE handle) {
  return rdz::WithSession(handle, [&](rdz::SessionHandle *s) { return rdz::StopLiveStream(s); });
}

}  // extern "C"
