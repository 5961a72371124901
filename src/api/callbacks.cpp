// The callback setters and the two session settings.
#include "RiDizIvo.h"
#include "api/guard.h"
#include "session/session_handle.h"

using rdz::SessionHandle;

namespace {

// Stores one registration: the function first, then the user value.
template <typename Fn>
int32_t Register(QVP2P_HANDLE handle, std::atomic<Fn> SessionHandle::*fnField,
                 std::atomic<void *> SessionHandle::*userField, Fn fn, void *user) {
  return rdz::WithSession(handle, [&](SessionHandle *s) -> int32_t {
    if (s == nullptr) return QVP2P_ERROR_PARAM;
    (s->*fnField).store(fn, std::memory_order_release);
    (s->*userField).store(user, std::memory_order_release);
    return 0;
  });
}

}  // namespace

extern "C" {

QVP2P_API(int32_t) QVP2P_SetEventCallBack(QVP2P_HANDLE handle, EventCallBack fn, void *user) {
  return Register(handle, &SessionHandle::pfnEvent, &SessionHandle::pEventUser, fn, user);
}

QVP2P_API(int32_t) QVP2P_SetRemoteEventCallBack(QVP2P_HANDLE handle, EventCallBack fn, void *user) {
  return Register(handle, &SessionHandle::pfnRemoteEvent, &SessionHandle::pRemoteEventUser, fn, user);
}

QVP2P_API(int32_t) QVP2P_SetStreamCallBack(QVP2P_HANDLE handle, StreamCallBack fn, void *user) {
  return Register(handle, &SessionHandle::pfnStream, &SessionHandle::pStreamUser, fn, user);
}

QVP2P_API(int32_t) QVP2P_SetRemoteStreamCallBack(QVP2P_HANDLE handle, StreamCallBack fn, void *user) {
  return Register(handle, &SessionHandle::pfnRemoteStream, &SessionHandle::pRemoteStreamUser, fn, user);
}

QVP2P_API(int32_t) QVP2P_SetDataCallBack(QVP2P_HANDLE handle, DataCallBack fn, void *user) {
  return Register(handle, &SessionHandle::pfnData, &SessionHandle::pDataUser, fn, user);
}

QVP2P_API(int32_t) QVP2P_SetHSRCallBack(QVP2P_HANDLE handle, HSRCallBack fn, void *user) {
  return Register(handle, &SessionHandle::pfnHSR, &SessionHandle::pHSRUser, fn, user);
}

QVP2P_API(int32_t) QVP2P_SetDownloadCallback(QVP2P_HANDLE handle, StreamCallBack fn, void *user) {
  return Register(handle, &SessionHandle::pfnDownload, &SessionHandle::pDownloadUser, fn, user);
}

QVP2P_API(int32_t) QVP2P_SetDownloadEventCallback(QVP2P_HANDLE handle, EventCallBack fn, void *user) {
  return Register(handle, &SessionHandle::pfnDownloadEvent, &SessionHandle::pDownloadEventUser, fn, user);
}

QVP2P_API(int32_t) QVP2P_SetConnectTimeout(QVP2P_HANDLE handle, int32_t ms) {
  return rdz::WithSession(handle, [&](SessionHandle *s) -> int32_t {
    if (s == nullptr || ms < 1) return QVP2P_ERROR_PARAM;
    s->s32ConnectTimeout = ms;
    return 0;
  });
}

QVP2P_API(int32_t) QVP2P_SetReconnect(QVP2P_HANDLE handle, int32_t ms) {
  return rdz::WithSession(handle, [&](SessionHandle *s) -> int32_t {
    if (s == nullptr || ms < 0) return QVP2P_ERROR_PARAM;
    s->s32ReconnectInterval = ms;
    return 0;
  });
}

}  // extern "C"
