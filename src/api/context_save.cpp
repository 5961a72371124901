// Context save and restore: the connect time-out and four callback registrations,
// through a block inside the session.
#include "RiDizIvo.h"
#include "api/guard.h"
#include "session/session_handle.h"

extern "C" {

QVP2P_API_CDECL(int32_t) QVP2P_SaveContext(QVP2P_HANDLE handle, CallbackContext **context) {
  return rdz::WithSession(
      handle,
      [&](rdz::SessionHandle *s) -> int32_t {
        if (s == nullptr || context == nullptr) return -1;
        constexpr auto acq = std::memory_order_acquire;
        CallbackContext &c = s->stCallbackContext;
        c.s32ConnectTimeout = s->s32ConnectTimeout;
        c.pEventUser = s->pEventUser.load(acq);
        c.pfnEvent = s->pfnEvent.load(acq);
        c.pStreamUser = s->pStreamUser.load(acq);
        c.pfnStream = s->pfnStream.load(acq);
        c.pDataUser = s->pDataUser.load(acq);
        c.pfnData = s->pfnData.load(acq);
        c.pHSRUser = s->pHSRUser.load(acq);
        c.pfnHSR = s->pfnHSR.load(acq);
        *context = &c;
        return 0;
      },
      -1);
}

QVP2P_API_CDECL(int32_t) QVP2P_RestoreContext(QVP2P_HANDLE handle, CallbackContext **context) {
  return rdz::WithSession(
      handle,
      [&](rdz::SessionHandle *s) -> int32_t {
        if (s == nullptr || context == nullptr || *context == nullptr) return -1;
        // A copy first, so that restoring a session's own block reads it whole.
        const CallbackContext c = **context;
        constexpr auto rel = std::memory_order_release;
        // The time-out is a 32-bit word of the block.
        s->s32ConnectTimeout = static_cast<int32_t>(c.s32ConnectTimeout);
        // Function first, user value second, as the setters write a pair.
        s->pfnEvent.store(c.pfnEvent, rel);
        s->pEventUser.store(c.pEventUser, rel);
        s->pfnStream.store(c.pfnStream, rel);
        s->pStreamUser.store(c.pStreamUser, rel);
        s->pfnData.store(c.pfnData, rel);
        s->pDataUser.store(c.pDataUser, rel);
        s->pfnHSR.store(c.pfnHSR, rel);
        s->pHSRUser.store(c.pHSRUser, rel);
        return 0;
      },
      -1);
}

}  // extern "C"
