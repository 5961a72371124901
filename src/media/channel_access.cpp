#include "media/channel_access.h"

#include "RiDizIvo.h"
#include "proto/device_wire.h"
#include "transport/p2p_tun.h"

namespace rdz {
namespace {

using ReadOp = int32_t (CP2PTun::*)(int32_t, int32_t, uint8_t *, uint32_t, uint32_t);

int32_t ReadThrough(SessionHandle *s, ReadOp op, int32_t channel, uint8_t *buffer, uint32_t size,
                    uint32_t timeoutMs) {
  if (!s || !s->pTunnel) return QVP2P_ERROR_PARAM;
  return (s->pTunnel.get()->*op)(s->m_s32Handle.load(), channel, buffer, size, timeoutMs);
}

}  // namespace

int32_t ReadLiveFrame(SessionHandle *s, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs) {
  return ReadThrough(s, &CP2PTun::DAZA_ReadAVFrame, channel, buffer, size, timeoutMs);
}

int32_t ReadPlaybackFrame(SessionHandle *s, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs) {
  return ReadThrough(s, &CP2PTun::DAZA_ReadPlaybackFrame, channel, buffer, size, timeoutMs);
}

int32_t ReadDownloadFrame(SessionHandle *s, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs) {
  return ReadThrough(s, &CP2PTun::DAZA_ReadDownloadFrame, channel, buffer, size, timeoutMs);
}

int32_t ClearChannelData(SessionHandle *s, int32_t channel) {
  if (!s || !s->pTunnel) return 0;
  if (channel != wire::kChannelPlayback && channel != wire::kChannelDownload) return 0;
  return s->pTunnel->DAZA_ClearResidual(s->m_s32Handle.load(), channel);
}

int32_t ClearLiveChannel(SessionHandle *s, int32_t channel) {
  if (!s || !s->pTunnel) return 0;
  if (channel != wire::kChannelLive) return 0;
  int32_t r = s->pTunnel->DAZA_ClearBuffered(s->m_s32Handle.load(), channel);
  TraceMsg("[%s] live channel cleared.\n", s->szDevUid);
  return r;
}

}  // namespace rdz
