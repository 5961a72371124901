// The library's extensions beyond the designed interface: the package version, the
// error texts, the host's log hook and the host's switch of stream control.
#include "RiDizIvo.h"
#include "api/guard.h"
#include "session/session_handle.h"
#include "base/log_hook.h"

extern "C" {

QVP2P_API(int32_t) QVP2P_GetLibraryVersion(void) { return QVP2P_VERSION_NUMBER; }

QVP2P_API(const char *) QVP2P_GetLibraryVersionText(void) { return QVP2P_VERSION_STRING; }

QVP2P_API(const char *) QVP2P_GetErrorText(int32_t code) {
  switch (code) {
    case 0:
      return "success";
    case -1:
      return "failed";
#define RDZ_ERROR_TEXT_CASE_(value, name, message) \
  case value:                                      \
    return message;
      QVP2P_ERROR_MAP(RDZ_ERROR_TEXT_CASE_)
#undef RDZ_ERROR_TEXT_CASE_
    default:
      return QVP2P_UNKNOWN_ERROR_TEXT;
  }
}

QVP2P_API(int32_t) QVP2P_SetLogCallBack(LogCallBack fn, int32_t level, void *user) {
  return rdz::Guarded(
      [&]() -> int32_t {
        // The callback type is the cdecl one of the header, which is the hook's.
        const int32_t r = rdz::SetLogHook(reinterpret_cast<rdz::LogHook>(fn), level, user);
        if (r == -1) return QVP2P_ERROR_PARAM;
        return r < 0 ? QVP2P_ERROR_THREAD : 0;
      },
      QVP2P_ERROR_THREAD);
}

QVP2P_API(int32_t) QVP2P_SetStreamControl(QVP2P_HANDLE handle, int32_t enable) {
  return rdz::WithSession(handle, [&](rdz::SessionHandle *s) -> int32_t {
    if (s == nullptr || (enable != 0 && enable != 1)) return QVP2P_ERROR_PARAM;
    s->s32HostStreamCtrl.store(enable, std::memory_order_release);
    return 0;
  });
}

}  // extern "C"
