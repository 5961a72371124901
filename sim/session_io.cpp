/*
 * Gives a session's threads one way to write, close and misbehave. Writes on one channel take
 * turns through that channel's mutex, and the atomic closed flag, once set, ends stalls and makes
 * further closes do nothing. Configured faults end in the same close.
 */
#include "session_io.h"

#include <chrono>
#include <thread>

#include "PPCS_API.h"
#include "tunables.h"

namespace rdz::sim {

bool SendCommandFrame(SessionState *s, uint8_t channel, FrameHeader h, std::vector<uint8_t> body, bool encrypt,
                      bool keepChecksum) {
  if (encrypt && !body.empty()) {
    std::lock_guard<std::mutex> lock(s->cryptoMu);
    // Encryption works in place on the by-value body, and the checksum must follow it to cover the
    // bytes really sent. Without a cipher the header goes out with the marker and checksum the
    // caller gave.
    if (s->crypto) {
      s->crypto->Encrypt(body.data(), static_cast<int32_t>(body.size()));
      h.marker = wire::kEncryptMarker;
      if (!keepChecksum) h.checksum = wire::BodyChecksum(body.data(), body.size());
    }
  }
  return WriteBytes(s, channel, BuildFrame(h, body)) == 0;
}

int32_t WriteBytes(SessionState *s, uint8_t channel, const uint8_t *bytes, uint32_t length) {
  if (channel >= kChannelCount) return -1;
  // Held for the whole write, so frames from two threads cannot interleave on a channel.
  std::lock_guard<std::mutex> lock(s->writeMu[channel]);
  return WriteAll(*s->device->ops, s->id, channel, bytes, length, s->device->stop);
}

void CloseSession(SessionState *s) {
  // The exchange returns the old value, so of several threads closing at once just one calls the
  // library.
  if (!s->closed.exchange(true)) s->device->ops->ForceClose(s->id);
}

bool SessionOpen(const SessionState *s) {
  return !s->done.load(std::memory_order_acquire) && !s->closed.load(std::memory_order_acquire);
}

void Stall(SessionState *s) {
  const P2pOps &ops = *s->device->ops;
  uint8_t info[P2P_SESSION_INFO_SIZE];
  while (!s->device->stop.load(std::memory_order_acquire) && !s->closed.load(std::memory_order_acquire)) {
    if (ops.Check(s->id, info) < 0) return;
    uint32_t waiting = 0;
    if (ops.CheckBuffer(s->id, 0, &waiting, nullptr) < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStallPollMs));
  }
}

bool FaultAt(SessionState *s, Step step, uint32_t command) {
  StepFault action;
  {
    std::lock_guard<std::mutex> lock(s->device->mu);
    const DeviceConfig &cfg = s->device->cfg;
    if (cfg.faultStep != step || cfg.faultAction == StepFault::kNone) return false;
    if (step == Step::kCommand && cfg.faultCommand != 0 && cfg.faultCommand != command) return false;
    // The action is copied out so that the device lock is not held through a stall, which may last
    // until the device stops.
    action = cfg.faultAction;
  }
  if (action == StepFault::kSilence) s->device->ops->Fault(s->id, P2P_FAULT_STALL, 0, 0);
  // A drop closes at once; the other actions first hold the session open.
  if (action != StepFault::kDrop) Stall(s);
  CloseSession(s);
  return true;
}

std::shared_ptr<SessionState> NewestSession(DeviceState *dev) {
  std::lock_guard<std::mutex> lock(dev->mu);
  for (auto it = dev->sessions.rbegin(); it != dev->sessions.rend(); ++it) {
    if (SessionOpen(it->get())) return *it;
  }
  return nullptr;
}

}  // namespace rdz::sim
