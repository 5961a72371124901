#include "media/talk.h"

#include <cstring>

#include "RiDizIvo.h"
#include "base/os.h"
#include "media/media_tunables.h"
#include "transport/p2p_tun.h"
#include "proto/device_wire.h"
#include "session/command_channel.h"

namespace rdz {

using namespace media;

namespace {

int32_t SendTalkRequest(SessionHandle *s, uint32_t command, uint32_t value) {
  uint8_t payload[kTalkPayloadSize];
  wire::StoreU32(payload, 1);
  wire::StoreU32(payload + 4, value);
  return SetConfig(s, static_cast<int32_t>(command), payload, sizeof(payload));
}

// Where the tunnel batches talk: holds chunks in au8TalkBuf and sends them together, five small ones to a
// frame. A frame holds whole chunks and never more than the buffer, so a chunk
// that does not fit beside the held ones first sends those on their own.
int32_t SendHeld(SessionHandle *s, uint32_t value1, uint32_t value2) {
  const uint32_t n = s->u32TalkLen;
  s->u32TalkCount = 0;
  s->u32TalkLen = 0;
  if (n == 0) return 0;
  return s->pTunnel->DAZA_SendTalk(s->m_s32Handle.load(), s->au8TalkBuf, n, value1, value2);
}

int32_t Batch(SessionHandle *s, const uint8_t *data, uint32_t length, uint32_t value1, uint32_t value2) {
  static_assert(sizeof(s->au8TalkBuf) == kTalkBufSize);
  if (length > kTalkBufSize) {
    RDZ_TRACE("[%s] talk chunk of %u bytes refused\n", s->szDevUid, length);
    return QVP2P_ERROR_PARAM;
  }
  int32_t r = 0;
  if (s->u32TalkLen + length > kTalkBufSize) r = SendHeld(s, value1, value2);
  std::memcpy(s->au8TalkBuf + s->u32TalkLen, data, length);
  s->u32TalkLen += length;
  s->u32TalkCount += 1;
  if (s->u32TalkCount >= kTalkBatchChunks) r = SendHeld(s, value1, value2);
  return r;
}

}  // namespace

int32_t TalkStart(SessionHandle *s, uint32_t param) {
  if (s == nullptr) return QVP2P_ERROR_PARAM;
  int32_t r = SendTalkRequest(s, kCmdTalkStart, param);
  if (r < 0) return r;
  s->u32TalkParam = param;
  s->u32TalkCount = 0;
  s->u32TalkLen = 0;
  // Stored last with release order, so a thread that reads 1 with acquire also sees the cleared
  // counters.
  s->s32TalkOn.store(1, std::memory_order_release);
  return 0;
}

int32_t TalkStop(SessionHandle *s) {
  if (s == nullptr || s->pTunnel == nullptr) return QVP2P_ERROR_PARAM;
  // What is still held is the end of what was said: it goes out before the stop.
  if (s->pTunnel->DAZA_Rules().talkBatches && s->u32TalkLen != 0 && s->m_s32Handle.load() >= 0) {
    SendHeld(s, 0, 0);
  }
  int32_t r = SendTalkRequest(s, kCmdTalkStop, 0);
  if (r < 0) return r;
  s->s32TalkOn.store(0, std::memory_order_release);
  s->u32TalkLen = 0;
  s->u32TalkCount = 0;
  return 0;
}

int32_t TalkSend(SessionHandle *s, const uint8_t *data, uint32_t length, uint32_t value1, uint32_t value2) {
  if (s == nullptr || s->pTunnel == nullptr || data == nullptr || length == 0) return QVP2P_ERROR_PARAM;
  if (s->m_s32Handle.load() < 0) return QVP2P_ERROR_HANDLE;
  if (s->pTunnel->DAZA_Rules().talkBatches) return Batch(s, data, length, value1, value2);
  // The header and the chunk must fit one frame of the 4 MiB send buffer.
  if (length > kTalkMaxChunk) return QVP2P_ERROR_PARAM;
  return s->pTunnel->DAZA_SendTalk(s->m_s32Handle.load(), data, length, value1, value2);
}

}  // namespace rdz
