// The exports of the SD-card recordings: search, remote playback and download.
#include "RiDizIvo.h"
#include "api/guard.h"
#include "media/recordings.h"

using rdz::SessionHandle;
using rdz::WithSession;
namespace recordings = rdz::recordings;

extern "C" {

QVP2P_API(int32_t)
QVP2P_PBSearch(QVP2P_HANDLE handle, const void *request, uint32_t requestLength, void *result, uint32_t resultSize) {
  return WithSession(handle, [&](SessionHandle *s) {
    return rdz::Search(s, request, requestLength, result, resultSize);
  });
}

QVP2P_API(int32_t)
QVP2P_PBSearchEx(QVP2P_HANDLE handle, const void *request, uint32_t requestLength, void *result, uint32_t resultSize) {
  return WithSession(handle, [&](SessionHandle *s) {
    return rdz::SearchEx(s, request, requestLength, result, resultSize);
  });
}

QVP2P_API(int32_t) QVP2P_StartRPlay(QVP2P_HANDLE handle) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::StartPlayback(s); });
}

QVP2P_API(int32_t) QVP2P_StopRPlay(QVP2P_HANDLE handle) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::StopPlayback(s); }, 0);
}

QVP2P_API(int32_t) QVP2P_PBControl(QVP2P_HANDLE handle, uint32_t /*unused*/, const void *control, uint32_t length) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::PlayControl(s, control, length, false); });
}

QVP2P_API(int32_t) QVP2P_PBControlEx(QVP2P_HANDLE handle, uint32_t /*unused*/, const void *control, uint32_t length) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::PlayControl(s, control, length, true); });
}

QVP2P_API(int32_t) QVP2P_PBSetPos(QVP2P_HANDLE handle, uint32_t /*unused*/, const void *position, uint32_t length) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::SetPlayPosition(s, position, length); });
}

QVP2P_API(int32_t) QVP2P_GetRPlayStatus(QVP2P_HANDLE handle) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::PlaybackStatus(s); });
}

QVP2P_API(int32_t) QVP2P_StartDownload(QVP2P_HANDLE handle, uint32_t /*unused*/, const void *request, uint32_t length) {
  return WithSession(handle, [&](SessionHandle *s) {
    return rdz::StartDownload(s, request, length, recordings::kCmdDownload);
  });
}

QVP2P_API(int32_t)
QVP2P_StartDownloadEx(QVP2P_HANDLE handle, uint32_t /*unused*/, const void *request, uint32_t length) {
  return WithSession(handle, [&](SessionHandle *s) {
    return rdz::StartDownload(s, request, length, recordings::kCmdDownloadEx);
  });
}

QVP2P_API(int32_t) QVP2P_StopDownload(QVP2P_HANDLE handle) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::StopDownload(s); });
}

QVP2P_API(int32_t) QVP2P_DownloadPause(QVP2P_HANDLE handle) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::PauseDownload(s); });
}

QVP2P_API(int32_t) QVP2P_GetDownloadStatus(QVP2P_HANDLE handle) {
  return WithSession(handle, [&](SessionHandle *s) { return rdz::DownloadStatus(s); });
}

}  // extern "C"
