// The command channel's exports.
#include "RiDizIvo.h"
#include "api/guard.h"
#include "session/command_channel.h"
#include "session/session_handle.h"

using rdz::SessionHandle;
using rdz::WithSession;

extern "C" {

QVP2P_API(int32_t) QVP2P_SendRequest(QVP2P_HANDLE handle, int32_t channel, int32_t command, const void *payload,
                                     uint32_t length) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::SendRequest(s, channel, command, payload, length); });
}

QVP2P_API(int32_t) QVP2P_SetConfig(QVP2P_HANDLE handle, int32_t command, const void *payload, int32_t length) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::SetConfig(s, command, payload, length); });
}

QVP2P_API(int32_t) QVP2P_SetConfig_Ext(QVP2P_HANDLE handle, uint32_t command, const void *request,
                                       int32_t requestLength, void *reply, uint32_t replySize) {
  return WithSession(handle, [&](SessionHandle *s) {
    return rdz::SetConfigExt(s, command, request, requestLength, reply, replySize);
  });
}

QVP2P_API(int32_t) QVP2P_GetConfig(QVP2P_HANDLE handle, uint32_t command, void *buffer, uint32_t size) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::GetConfig(s, command, buffer, size); });
}

QVP2P_API(int32_t) QVP2P_RecvResponse(QVP2P_HANDLE handle, int32_t channel, uint32_t /*unused*/, void *output,
                                      uint32_t outputSize, uint32_t timeoutMs) {
  return WithSession(handle, [&](SessionHandle *s) {
    return rdz::RecvResponse(s, channel, output, outputSize, timeoutMs);
  });
}

QVP2P_API(int32_t) QVP2P_PtzCtrl(QVP2P_HANDLE handle, int32_t command, const void *payload, int32_t length) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::PtzCtrl(s, command, payload, length); });
}

QVP2P_API(int32_t) QVP2P_SetVideoParam(QVP2P_HANDLE handle, uint32_t streamValue) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::SetVideoParam(s, streamValue); });
}

QVP2P_API(int32_t) QVP2P_GetNetworkType(QVP2P_HANDLE handle) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::NetworkType(s); });
}

}  // extern "C"
