// The talk exports.
#include "RiDizIvo.h"
#include "api/guard.h"
#include "session/session_handle.h"
#include "media/talk.h"

extern "C" {

QVP2P_API(int32_t) QVP2P_StartVoice(QVP2P_HANDLE handle, uint32_t talkParam) {
  return rdz::WithSession(handle, [&](rdz::SessionHandle *s) { return rdz::TalkStart(s, talkParam); });
}

QVP2P_API(int32_t) QVP2P_StopVoice(QVP2P_HANDLE handle) {
  return rdz::WithSession(handle, [&](rdz::SessionHandle *s) { return rdz::TalkStop(s); });
}

QVP2P_API(int32_t) QVP2P_SendVoiceData(QVP2P_HANDLE handle, const void *audio, uint32_t length, uint32_t value1,
                                       uint32_t value2) {
  return rdz::WithSession(handle, [&](rdz::SessionHandle *s) {
    return rdz::TalkSend(s, static_cast<const uint8_t *>(audio), length, value1, value2);
  });
}

}  // extern "C"
