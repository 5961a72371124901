// The alarm push thread: alarm and HSR records from channel 4 to the host.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "RiDizIvo.h"
#include "session/session.h"
#include "base/os.h"
#include "media/live_stream.h"
#include "media/media_common.h"
#include "media/media_tunables.h"
#include "session/workers.h"
#include "security/p2p_crypto.h"
#include "transport/p2p_tun.h"
#include "transport/stop_watch.h"
#include "proto/device_wire.h"

namespace rdz {

using namespace media;

namespace {

// Reads one push into buffer (wire::kCmdFrameMax bytes): its body length, or a
// negative code. A response that is out of step on the PPPP tunnel (-1023) would
// stay so for every later read, so the channel is drained then.
bool AlarmStopped(const void *p) {
  return static_cast<const SessionHandle *>(p)->s32AlarmRun.load(std::memory_order_acquire) == 0;
}

int32_t ReadPush(SessionHandle *s, uint8_t *buffer) {
  int32_t id = s->m_s32Handle.load();
  int32_t r = s->pTunnel->DAZA_RecvResponse(id, wire::kChannelPush, buffer, wire::kCmdFrameMax, kPushReadTimeoutMs);
  if (r == QVP2P_ERROR_HEAD) {
    RDZ_TRACE("[%s] push channel out of step, draining\n", s->szDevUid);
    s->pTunnel->DAZA_ClearBuffered(id, wire::kChannelPush);
    return r;
  }
  if (r < 0 || wire::LoadU32(buffer + wire::kCmdOffResult) != 0) return QVP2P_ERROR_RESULT;
  uint32_t n = std::min(wire::LoadU32(buffer + wire::kCmdOffLen), wire::kMaxCmdBody);
  if (n > 0 && IsEncryptedSession(s)) s->pCrypto->Decrypt(buffer + wire::kCmdHeaderSize, static_cast<int32_t>(n));
  return static_cast<int32_t>(n);
}

void DeliverAlarm(SessionHandle *s, const uint8_t *body, uint32_t n) {
  uint8_t record[kAlarmRecordSize] = {};
  if (n != kAlarmRecordSize) {
    RDZ_TRACE("qvnetlib->recv alarm data error! size=%u\n", n);
    return;
  }
  std::memcpy(record, body, sizeof(record));
  DataCallBack fn = s->pfnData.load(std::memory_order_acquire);
  if (fn == nullptr) return;
  WorkerScope scope(s, kWorkerLive);
  fn(s, record, kAlarmRecordSize, s->pDataUser.load(std::memory_order_acquire));
}

void DeliverHsr(SessionHandle *s, const uint8_t *body, uint32_t n) {
  if (n >= 28) {
    RDZ_TRACE("qvnetlib->recv hsr type=%u size=%u area=%u u32X=%u u32Y=%u w=%u h=%u\n", wire::LoadU32(body), n,
              wire::LoadU32(body + 8), wire::LoadU32(body + 12), wire::LoadU32(body + 16), wire::LoadU32(body + 20),
              wire::LoadU32(body + 24));
  }
  HSRCallBack fn = s->pfnHSR.load(std::memory_order_acquire);
  if (fn == nullptr) return;
  WorkerScope scope(s, kWorkerLive);
  fn(s, body, n, s->pHSRUser.load(std::memory_order_acquire));
}

}  // namespace

uint32_t ThreadAlarmPush(void *arg) {
  auto *s = static_cast<SessionHandle *>(arg);
  if (s == nullptr || s->pTunnel == nullptr) return 0;
  WorkerScope scope(s, kWorkerLive);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[wire::kCmdFrameMax]);
  if (!buffer) return 0;
  while (s->s32AlarmRun.load(std::memory_order_acquire) != 0 && s->m_s32Handle.load() >= 0) {
    std::memset(buffer.get(), 0, wire::kCmdFrameMax);
    int32_t n;
    {
      StopWatchScope stop(AlarmStopped, s);
      n = ReadPush(s, buffer.get());
    }
    if (n > 0) {
      const uint8_t *body = buffer.get() + wire::kCmdHeaderSize;
      uint32_t command = wire::LoadU32(buffer.get() + wire::kCmdOffType);
      if (command == kCmdAlarm) DeliverAlarm(s, body, static_cast<uint32_t>(n));
      if (command == kCmdHsr) DeliverHsr(s, body, static_cast<uint32_t>(n));
    }
    if (s->pTunnel->DAZA_CanWait() && AlarmStopped(s)) break;
    // With the wait extension the pause ends when the next push arrives or the
    // thread is to stop.
    StopWatchScope stop(AlarmStopped, s);
    s->pTunnel->DAZA_Pause(s->m_s32Handle.load(), wire::kChannelPush, kPushPassPauseMs);
  }
  return 0;
}

}  // namespace rdz
