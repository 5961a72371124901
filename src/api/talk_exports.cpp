// The talk exports.
#include "RiDizIvo.h"
#include "api/session_registry.h"
#include "api/guard.h"
#include "api/session_handle.h"
#include "media/talk.h"

extern "C" {

QVP2P_API(int32_t) QVP2P_StartVoice(QVP2P_HANDLE handle, uint32_t talkParam) {
  // A handle the library did not hand out, or has released, is refused unread.
  const rdz::SessionRef ref(handle);
  if (handle != nullptr && !ref) return QVP2P_ERROR_PARAM;
  return rdz::Guarded([&] { return rdz::TalkStart(rdz::FromHandle(handle), talkParam); });
}

QVP2P_API(int32_t) QVP2P_StopVoice(QVP2P_HANDLE handle) {
  // A handle the library did not hand out, or has released, is refused unread.
  const rdz::SessionRef ref(handle);
  if (handle != nullptr && !ref) return QVP2P_ERROR_PARAM;
  return rdz::Guarded([&] { return rdz::TalkStop(rdz::FromHandle(handle)); });
}

QVP2P_API(int32_t) QVP2P_SendVoiceData(QVP2P_HANDLE handle, const void *audio, uint32_t length, uint32_t value1,
                                       uint32_t value2) {
  // A handle the library did not hand out, or has released, is refused unread.
  const rdz::SessionRef ref(handle);
  if (handle != nullptr && !ref) return QVP2P_ERROR_PARAM;
  return rdz::Guarded([&] {
    return rdz::TalkSend(rdz::FromHandle(handle), static_cast<const uint8_t *>(audio), length, value1, value2);
  });
}

}  // extern "C"
