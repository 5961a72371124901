// Sizes and time limits of the P2P core, in one place. The close grace and the
// heartbeat come from the settings file; the rest are properties of this transport.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rdz/settings.h"

namespace rdz::p2p {

inline constexpr int kChannels = 8;

// A channel's send queue holds at least one 4 MiB frame written in 32 KiB pieces.
inline constexpr size_t kSendQueueCapacity = (4u << 20) + (64u << 10);
// Consumed bytes are granted back to the sender in batches of this size.
inline constexpr uint32_t kCreditBatch = 1u << 20;
// A channel's receive window holds a whole 4 MiB + 16 byte frame unread. Up to a
// batch less one of consumed bytes may stay ungranted, and a reader that waits for
// the frame to be buffered whole consumes nothing meanwhile: the window covers that
// rest too, or such a reader and its sender would wait for each other.
inline constexpr uint32_t kRecvWindow = (4u << 20) + (64u << 10) + kCreditBatch;
// Largest payload of one data frame, and of one control message.
inline constexpr uint32_t kMaxDataPayload = 128u << 10;
inline constexpr uint32_t kMaxControlPayload = 64u << 10;
// One writer batch: at most this many frames and payload bytes per gathered send.
inline constexpr int kBatchFrames = 12;
inline constexpr size_t kBatchBytes = 1u << 20;
// Block size of the byte queues; memory follows the bytes actually buffered,
// plus up to kQueueSpareBlocks passed blocks kept per queue for reuse.
inline constexpr size_t kQueueBlock = 64u << 10;
inline constexpr size_t kQueueSpareBlocks = 4;
// The reader takes headers and small frames through a small staging buffer and
// receives large payload remainders straight into the channel buffer.
inline constexpr size_t kStagingBytes = 16u << 10;
inline constexpr size_t kDirectRecvMin = 4u << 10;
inline constexpr int kSocketBufferBytes = 2 << 20;
// A Write that finds the socket full waits this long for room before it queues
// the rest of its frame (a reading peer frees room within microseconds).
inline constexpr uint32_t kInlineSendWaitMs = 2;
// After a Read gives the receive token back, the reader thread waits this long
// for the next Read before it receives itself (credits, other channels).
inline constexpr uint32_t kLeaderGraceMs = 2;
// A sender picks up incoming frames between its sends in at most this many receives.
inline constexpr int kDrainSteps = 4;

inline constexpr uint32_t kCloseGraceMs = settings::kP2pCloseGraceMs;
inline constexpr uint32_t kHeartbeatIntervalMs = settings::kP2pHeartbeatIntervalMs;
inline constexpr uint32_t kHeartbeatTimeoutMs = settings::kP2pHeartbeatTimeoutMs;
// One thread per library sends the heartbeats of all its sessions, looking every
// tick, so that idle sessions cost no wake of their own writer threads. A session
// is beaten when its heartbeat falls due before the next tick (within half a tick
// of the interval); its writer thread sends one only when none went out for the
// backstop time (the beat thread held up), still inside the peer's time-out. The
// time-out spans three intervals: a beat may be lost or held up twice in a row.
inline constexpr uint32_t kBeatTickMs = 50;
inline constexpr uint32_t kBeatBackstopMs = kHeartbeatIntervalMs + kHeartbeatIntervalMs / 2;
static_assert(3 * kHeartbeatIntervalMs <= kHeartbeatTimeoutMs);
static_assert(kBeatBackstopMs + kHeartbeatIntervalMs < kHeartbeatTimeoutMs);

inline constexpr uint32_t kConnectTimeoutMs = 1500;      // one TCP connect (server, device, relay)
inline constexpr uint32_t kReplyTimeoutMs = 3000;        // a server's answer to a request
inline constexpr uint32_t kHandshakeTimeoutMs = 6000;    // the device's answer, relay pairing included
inline constexpr uint32_t kRelayPairTimeoutMs = 5000;    // the relay waits this long for the device
inline constexpr uint32_t kDetectTimeoutMs = 300;        // NetworkDetect's probe of each server
inline constexpr uint32_t kLingerMs = 1000;              // a closing socket waits this long for the peer's FIN
inline constexpr uint32_t kDeinitLingerMs = 300;         // the same during DeInitialize
inline constexpr uint32_t kPollSliceMs = 100;            // blocking waits re-check stop flags this often

// Device registrations: a lost server is retried after kRegisterRetryMinMs,
// doubling up to kRegisterRetryMaxMs, and every registration is refreshed this
// often so that the server's expiry keeps it. A server that has not acknowledged a
// registration within kRegisterAckMs counts as lost (frozen, or its host gone).
// The environment may shorten them (tests): the first retry in ms (the longest is
// 16 times it), the refresh in ms, and the acknowledgement limit in ms.
inline constexpr uint32_t kRegisterRetryMinMs = 250;
inline constexpr uint32_t kRegisterRetryMaxMs = 4000;
inline constexpr uint32_t kRegisterRefreshMs = 10000;
inline constexpr uint32_t kRegisterAckMs = 3000;
inline constexpr char kRegisterRetryEnv[] = "RDZ_P2P_REGISTER_RETRY_MS";
inline constexpr char kRegisterRefreshEnv[] = "RDZ_P2P_REGISTER_REFRESH_MS";
inline constexpr char kRegisterAckEnv[] = "RDZ_P2P_REGISTER_ACK_MS";

// The P2P server's bounds (each a default of its options): registrations not
// refreshed within the time-to-live are dropped; at the cap the oldest
// registration of the link holding the most goes; device links beyond their cap
// replace one that holds no registration, or are refused; connections that have
// not sent their first frame yet beyond their cap close the oldest of them.
inline constexpr uint32_t kRegistrationTtlMs = 3 * kRegisterRefreshMs;
inline constexpr size_t kServerMaxRegistrations = 4096;
inline constexpr size_t kServerMaxLinks = 1024;
inline constexpr size_t kServerMaxPending = 256;
inline constexpr size_t kServerMaxQueryRecords = 1024;
inline constexpr size_t kServerMaxFaultRules = 256;

inline constexpr size_t kMaxSessions = 256;
inline constexpr int kMaxServersPerText = 8;
inline constexpr size_t kMaxUidLength = 63;

}  // namespace rdz::p2p
