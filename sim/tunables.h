// Time-outs and sizes of the camera simulator, in one place.
#pragma once

#include <cstdint>

#include "RiDizIvo_device.h"
#include "proto/device_wire.h"

namespace rdz::sim {

// The device's waits below end at once on what they wait for: a device stop breaks
// the Listen and closes the sessions, and a close ends a session's waits. Their
// slices only bound how late a stop flag set without those is seen, and each idle
// device wakes once a slice for each of them.
// One Listen call waits this long before the listener looks at its stop flag again.
inline constexpr uint32_t kListenSliceMs = 5000;
// A session loop waits for data this long at most before its stop flag is looked at.
inline constexpr uint32_t kReadSliceMs = 5000;
// A stalled session polls for its close this often.
inline constexpr uint32_t kStallPollMs = 20;
// Upper bound of the wait for a send queue to empty before a deliberate close.
inline constexpr uint32_t kDrainLimitMs = 2000;
// A write of a full queue is retried after this pause.
inline constexpr uint32_t kWriteRetryMs = 1;
// A session's channel-1 reader waits for talk bytes at most this long before it
// looks at its stop flags again, and reads at most this many at once.
inline constexpr uint32_t kTalkWaitSliceMs = 5000;
inline constexpr uint32_t kTalkReadPieceBytes = 64 * 1024;
// Body lengths of the fixed records.
inline constexpr uint32_t kDeviceInfoSize = wire::kDeviceInfoSize;
inline constexpr uint32_t kDeviceInfoFirmwareOffset = QVP2P_DEVICE_INFO_FIRMWARE_OFFSET;
inline constexpr uint32_t kDeviceInfoChipOffset = QVP2P_DEVICE_INFO_CHIP_OFFSET;
inline constexpr uint32_t kVideoInfoSize = sizeof(QVP2P_VideoInfo);
inline constexpr uint32_t kPictureRecordSize = 16;
inline constexpr uint32_t kPasswordPayload7106 = 264;
inline constexpr uint32_t kPasswordOffset7106 = 64;
inline constexpr uint32_t kPasswordPayload4166 = 688;
inline constexpr uint32_t kPasswordOffset4166 = 342;
inline constexpr uint32_t kListRecordSize = 68;
inline constexpr uint32_t kPacketHeaderSize = 12;
// Positions of the command-capability table.
inline constexpr uint32_t kCapabilityPositions = wire::kCmdCapPositions;

}  // namespace rdz::sim
