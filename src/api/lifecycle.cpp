// QVP2P_Init and QVP2P_DeInit: the process-wide start and stop of both P2P libraries.
#include "RiDizIvo.h"
#include "api/guard.h"
#include "base/log_hook.h"
#include "base/os.h"
#include "session/workers.h"
#include "transport/daza_net.h"
#include "transport/kw_daza_net.h"
#include "uidservice/uid_cache.h"

extern "C" {

QVP2P_API(int32_t) QVP2P_Init(int32_t version, const char *ppcsInitText) {
  return rdz::Guarded(
      [&]() -> int32_t {
        if (version != QVP2P_INTERFACE_VERSION || ppcsInitText == nullptr) return QVP2P_ERROR_PARAM;
        if (rdz::CSYSTun::Init(ppcsInitText) != 0) {
          RDZ_TRACE("CSYSTun library start failed!\n");
          return QVP2P_ERROR_INIT;
        }
        if (rdz::CKWSTun::Init() != 0) {
          RDZ_TRACE("CKWSTun library start failed!\n");
          // PPCS_API stays started; the host may still call QVP2P_DeInit.
          rdz::CKWSTun::DeInit();
          return QVP2P_ERROR_INIT;
        }
        // A missing or damaged cache file only means an empty cache.
        rdz::LoadUIDCache();
        return 0;
      },
      QVP2P_ERROR_INIT);
}

QVP2P_API(int32_t) QVP2P_DeInit(void) {
  return rdz::Guarded([]() -> int32_t {
    // Stopping the libraries under a running worker of this library would pull the
    // P2P session from under the thread the host's callback runs on.
    if (rdz::CurrentWorkerSession() != nullptr) return QVP2P_ERROR_THREAD;
    bool failed = false;
    if (rdz::CSYSTun::DeInit() != 0) {
      RDZ_TRACE("CSYSTun library stop failed!\n");
      failed = true;
    }
    if (rdz::CKWSTun::DeInit() != 0) {
      RDZ_TRACE("CKWSTun library stop failed!\n");
      failed = true;
    }
    // The log hook's delivery thread ends after the lines so far (these included).
    rdz::StopLogHook();
    return failed ? -1 : 0;
  });
}

}  // extern "C"
