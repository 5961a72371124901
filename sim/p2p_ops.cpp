/*
 * Binds the device side to one of two P2P libraries through tables of function pointers and builds
 * whole-buffer transfers on top. OpsFor picks a table, and the read, write and drain loops take it
 * as an argument, so they run unchanged over both libraries. The loops keep no state between
 * calls; a shared stop flag can end reading and writing, while draining is bounded by time alone.
 */
#include "p2p_ops.h"

#include <chrono>
#include <thread>

#include "PPCS_API.h"
#include "PPPP_API.h"
#include "tunables.h"

namespace rdz::sim {

namespace {

// Filled by position, so the order must follow P2pOps. Initialize and ListenBreak have the same
// signature, and swapping them would still compile.
const P2pOps kPpcsOps = {"PPCS",      PPCS_Initialize,   PPCS_InitializeExt, PPCS_DeInitialize,
                         PPCS_Listen, PPCS_Listen_Break, PPCS_Check,         PPCS_Check_Buffer,
                         PPCS_Write,  PPCS_Read,         PPCS_ForceClose,    PPCS_Wait, PPCS_Fault};
const P2pOps kPpppOps = {"PPPP",      PPPP_Initialize,   PPPP_InitializeExt, PPPP_DeInitialize,
                         PPPP_Listen, PPPP_Listen_Break, PPPP_Check,         PPPP_Check_Buffer,
                         PPPP_Write,  PPPP_Read,         PPPP_ForceClose,    PPPP_Wait, PPPP_Fault};

void Pause(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

const P2pOps &OpsFor(Network network) {
  return network == Network::kPpcs ? kPpcsOps : kPpppOps;
}

int32_t ReadExact(const P2pOps &ops, int32_t session, uint8_t channel, uint8_t *buffer, uint32_t count,
                  const std::atomic<bool> &stop, uint32_t *got) {
  uint32_t done = 0;
  int32_t rc = 0;
  while (done < count) {
    if (stop.load(std::memory_order_acquire)) {
      rc = P2P_ERROR_TIME_OUT;
      break;
    }
    // Waits for data or the session's end first: an idle session then costs no
    // Read calls, and the slice only bounds how late `stop` is seen.
    const int32_t woke = ops.Wait(session, channel, P2P_WAIT_READABLE, kReadSliceMs);
    if (woke == 0) continue;
    if (woke < 0) {
      rc = woke;
      break;
    }
    // In: the room left; out: the bytes delivered. They are counted before rc is judged, so data
    // that arrives along with a close code is kept.
    int32_t length = static_cast<int32_t>(count - done);
    rc = ops.Read(session, channel, reinterpret_cast<char *>(buffer + done), &length, 0);
    if (length > 0) done += static_cast<uint32_t>(length);
    if (rc == 0 || rc == P2P_ERROR_TIME_OUT) {
      rc = 0;
      continue;
    }
    break;
  }
  if (got != nullptr) *got = done;
  // A full buffer counts as success even if the last Read also reported a close.
  return done == count ? 0 : rc;
}

int32_t WriteAll(const P2pOps &ops, int32_t session, uint8_t channel, const uint8_t *data, uint32_t length,
                 const std::atomic<bool> &stop) {
  uint32_t done = 0;
  while (done < length) {
    int32_t rc =
        ops.Write(session, channel, reinterpret_cast<const char *>(data + done), static_cast<int32_t>(length - done));
    if (rc > 0) {
      done += static_cast<uint32_t>(rc);
      continue;
    }
    // Stop is looked at only when no progress is made.
    if (rc == 0 || rc == P2P_ERROR_TIME_OUT) {
      if (stop.load(std::memory_order_acquire)) return P2P_ERROR_TIME_OUT;
      Pause(kWriteRetryMs);
      continue;
    }
    return rc;
  }
  return 0;
}

void DrainSendQueue(const P2pOps &ops, int32_t session, uint8_t channel) {
  for (uint32_t waited = 0; waited < kDrainLimitMs; waited += kWriteRetryMs) {
    uint32_t waiting = 0;
    if (ops.CheckBuffer(session, channel, &waiting, nullptr) != 0 || waiting == 0) return;
    Pause(kWriteRetryMs);
  }
}

}  // namespace rdz::sim
