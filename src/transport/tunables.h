// Time-outs, retry counts, buffer sizes and back-offs of the tunnels. The two
// library policies (transport/tunnel_engine.h) are built from these.
#pragma once

#include <cstdint>

namespace rdz::tunables {

// Live audio buffers by library and audio type (1: 40-byte payloads, else 160),
// answered to the media floor through SessionRules.
inline constexpr uint32_t kPpcsAudioBufType1 = 60;
inline constexpr uint32_t kPpcsAudioBufOther = 180;
inline constexpr uint32_t kPpppAudioBufType1 = 300;
inline constexpr uint32_t kPpppAudioBufOther = 900;

// Login responses: CSYSTun logins and the CKWSTun dual login wait 15 s, the other
// CKWSTun logins 60 s.
inline constexpr uint32_t kPpcsLoginTimeoutMs = 15000;
inline constexpr uint32_t kPpppLoginTimeoutMs = 60000;
inline constexpr uint32_t kDualLoginTimeoutMs = 15000;

// Each library read gets this fraction of the caller's time-out.
inline constexpr uint32_t kReadTimeoutDivisor = 3;

// Back-offs of the send and receive loops.
inline constexpr uint32_t kPollSleepMs = 1;
inline constexpr uint32_t kKwWaitWholeSleepMs = 10;   // CKWSTun: remainder not yet buffered
inline constexpr uint32_t kKwShortReadSleepMs = 50;   // CKWSTun: a read that ended early

// With the wait extension, the longest single wait of a receive loop: its time-out
// and the clock are looked at again after it. Data, a close and a stop's break end
// a wait at once, so the slice only bounds how late a moved clock (a test seam) or
// a stop condition set without a break is noticed; an idle reader wakes for it.
inline constexpr uint32_t kWaitSliceMs = 1000;

// A pause over a closed session (whose waits return at once) sleeps in slices of
// this length, so that a stop still ends it promptly.
inline constexpr uint32_t kClosedPauseSliceMs = 10;

// The clearing operations.
inline constexpr uint32_t kDrainBufferSize = 4194304;
inline constexpr int32_t kClearResidualTries = 5;
inline constexpr uint32_t kClearResidualReadTimeoutMs = 500;
inline constexpr int32_t kSysClearBufferedTries = 5;   // loop ends below 0: six empty passes
inline constexpr uint32_t kSysClearBufferedReadTimeoutMs = 1000;
inline constexpr int32_t kKwClearBufferedTries = 3;    // four empty passes
inline constexpr uint32_t kKwClearBufferedPiece = 102400;
inline constexpr uint32_t kKwClearBufferedReadTimeoutMs = 500;

// Resynchronisation after a header that fails its checks: the scanner takes what
// a channel holds in pieces of at most this many bytes, and a clear waits this long
// for the next valid header before it leaves the rest of the scan to the next read.
inline constexpr uint32_t kResyncPiece = 16384;
inline constexpr uint32_t kResyncClearWaitMs = 500;

// Information record handed to NetworkDetect (the libraries fill at most 16 bytes).
inline constexpr uint32_t kNetworkDetectInfoSize = 64;

// The time limit of DAZA_SendData's inner loop: rdz::settings::kSendDataLimitMs,
// unless a test has set another.
uint32_t SendDataLimitMs();

}  // namespace rdz::tunables

namespace rdz::test_seams {
// Overrides the DAZA_SendData time limit; 0 restores the setting.
void SetSendDataLimitMs(uint32_t ms);
}  // namespace rdz::test_seams
