// The live stream exports.
#include "RiDizIvo.h"
#include "api/session_registry.h"
#include "api/guard.h"
#include "api/session_handle.h"
#include "media/live_stream.h"

extern "C" {

QVP2P_API(int32_t) QVP2P_StartStream(QVP2P_HANDLE handle, int32_t streamValue, uint32_t param) {
  // A handle the library did not hand out, or has released, is refused unread.
  const rdz::SessionRef ref(handle);
  if (handle != nullptr && !ref) return QVP2P_ERROR_PARAM;
  return rdz::Guarded([&] { return rdz::StartLiveStream(rdz::FromHandle(handle), streamValue, param); });
}

// Refused with -1012 (QVP2P_ERROR_THREAD) on a worker thread or inside a callback of
// the same session, where the joins would wait for the calling thread itself.
QVP2P_API(int32_t) QVP2P_StopStream(QVP2P_HANDLE handle) {
  // A handle the library did not hand out, or has released, is refused unread.
  const rdz::SessionRef ref(handle);
  if (handle != nullptr && !ref) return QVP2P_ERROR_PARAM;
  return rdz::Guarded([&] { return rdz::StopLiveStream(rdz::FromHandle(handle)); });
}

}  // extern "C"
