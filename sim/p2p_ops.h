// The device side's view of one P2P library: the operations a device uses, bound
// to PPCS_API or PPPP_API, and the small loops every device session needs on top.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace rdz::sim {

enum class Network : int32_t { kPpcs = 0, kPppp = 1 };

struct P2pOps {
  const char *name;
  int32_t (*Initialize)(const char *initText);
  int32_t (*InitializeExt)(const char *initText, int32_t a, int32_t b, int32_t c, int32_t d, const char *vendorText);
  int32_t (*DeInitialize)();
  int32_t (*Listen)(const char *uid, uint32_t timeoutMs, uint32_t flags, const char *serverText);
  int32_t (*ListenBreak)(const char *uid);
  int32_t (*Check)(int32_t session, void *info84);
  int32_t (*CheckBuffer)(int32_t session, uint8_t channel, uint32_t *writeWaiting, uint32_t *readReady);
  int32_t (*Write)(int32_t session, uint8_t channel, const char *data, int32_t length);
  int32_t (*Read)(int32_t session, uint8_t channel, char *buffer, int32_t *length, uint32_t timeoutMs);
  int32_t (*ForceClose)(int32_t session);
  // Waits for P2P_WAIT_* conditions of a channel, with a time-out.
  int32_t (*Wait)(int32_t session, uint8_t channel, uint32_t events, uint32_t timeoutMs);
  // Session faults of the P2P layer (P2P_FAULT_*).
  int32_t (*Fault)(int32_t session, uint32_t kind, uint8_t channel, uint32_t value);
};

const P2pOps &OpsFor(Network network);

// Reads exactly `count` bytes. 0 when complete; -3 when `stop` was raised first;
// otherwise the library's close or error code. Bytes read before a failure stay
// in the buffer and their number goes to *got (when given).
int32_t ReadExact(const P2pOps &ops, int32_t session, uint8_t channel, uint8_t *buffer, uint32_t count,
                  const std::atomic<bool> &stop, uint32_t *got = nullptr);

// Writes all bytes, waiting while the channel's queue is full. 0, or the library's code.
int32_t WriteAll(const P2pOps &ops, int32_t session, uint8_t channel, const uint8_t *data, uint32_t length,
                 const std::atomic<bool> &stop);

// Waits (bounded) until the channel's send queue is handed to the socket, so that a
// close right after a write does not drop what was written.
void DrainSendQueue(const P2pOps &ops, int32_t session, uint8_t channel);

}  // namespace rdz::sim
