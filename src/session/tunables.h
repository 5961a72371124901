// Time-outs, sleeps, sizes and command codes of the session and its command channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RiDizIvo_device.h"

namespace rdz::session {

// Command codes this module sends or treats specially.
inline constexpr uint32_t kCmdDeviceInfo = QVP2P_CMD_DEVICE_INFO;
inline constexpr uint32_t kCmdStreamCtrlProbe = QVP2P_CMD_STREAM_CTRL_PROBE;
inline constexpr uint32_t kCmdStreamCtrlSet = QVP2P_CMD_STREAM_CTRL_SET;
inline constexpr uint32_t kCmdCapabilities = QVP2P_CMD_CAPABILITIES;
inline constexpr uint32_t kCmdList = QVP2P_CMD_LIST;
inline constexpr uint32_t kCmdPackets = QVP2P_CMD_PACKETS;
inline constexpr uint32_t kCmdPictureInfo = QVP2P_CMD_VIDEO_PARAM;
inline constexpr uint32_t kCmdVideoGet = QVP2P_CMD_VIDEO_GET;
inline constexpr uint32_t kCmdVideoSet = QVP2P_CMD_VIDEO_SET;
inline constexpr uint32_t kCmdPassword = QVP2P_CMD_PASSWORD;
inline constexpr uint32_t kCmdPasswordExt = QVP2P_CMD_PASSWORD_EX;
inline constexpr uint32_t kCmdPtzMove = QVP2P_CMD_PTZ;
inline constexpr uint32_t kCmdPtzPreset = QVP2P_CMD_PTZ2;

// A device refuses a command with this result.
inline constexpr int32_t kResultRefused = -1;

// Payload layouts of the password changes: total size and offset of the Base64 text.
inline constexpr uint32_t kPasswordPayloadSize = 264;
inline constexpr uint32_t kPasswordTextOffset = 64;
inline constexpr uint32_t kPasswordExtPayloadSize = 688;
inline constexpr uint32_t kPasswordExtTextOffset = 342;
// szPassword, szUserName and szDevUid hold 63 characters and a zero.
inline constexpr uint32_t kTextFieldSize = 64;

// Replies read at login.
inline constexpr uint32_t kFirmwareOffset = QVP2P_DEVICE_INFO_FIRMWARE_OFFSET;
inline constexpr uint32_t kChipTypeOffset = QVP2P_DEVICE_INFO_CHIP_OFFSET;
inline constexpr uint32_t kProbeSize = 256;
inline constexpr uint32_t kCapsSize = 256;

// 0x417C list: u32 count, u32 end flag, then records; records go to the buffer from byte 8.
inline constexpr uint32_t kListRecordSize = 68;
inline constexpr uint32_t kListHeadSize = 8;
// 0x4116 packets: a 12-byte header (third u32 the end flag), then data.
inline constexpr uint32_t kPacketHeadSize = 12;
inline constexpr uint32_t kPacketRequestSize = 12;

// 0x9106 reply and the picture height from which the LAN preset 1 takes its high row.
inline constexpr uint32_t kPictureInfoSize = 16;
inline constexpr uint32_t kHighPictureHeight = 1080;

// Session settings after each login export.
inline constexpr int32_t kLoginConnectTimeoutMs = 5000;
inline constexpr int32_t kLoginReconnectMs = 10000;
inline constexpr int32_t kEncLoginConnectTimeoutMs = 10000;
inline constexpr int32_t kEncLoginReconnectMs = 20000;
inline constexpr uint32_t kLoginVideoTabRows[5] = {13, 14, 15, 17, 18};

// Connect-and-login: DAZA_Authenticate calls while the device asks for the other generation.
inline constexpr int kAuthenticateCalls = 3;

// Response reader.
inline constexpr uint32_t kReaderIdleSleepMs = 100;
inline constexpr uint32_t kReaderPassSleepMs = 10;
inline constexpr uint32_t kReaderRecvTimeoutMs = 2500;
// While the slot holds a response that a caller still waits for, the reader keeps
// the new one and looks again after this sleep.
inline constexpr uint32_t kReaderHoldSleepMs = 1;
// With the wait extension the reader waits for the slot's signal instead, looking
// again after this long at the latest.
inline constexpr uint32_t kReaderHoldWaitMs = 100;

// Response wait: elapsed time is counted in these sleeps.
inline constexpr uint32_t kWaitSleepMs = 5;

// Response wait time-outs (ms).
inline constexpr uint32_t kGetConfigDefaultMs = 10000;
inline constexpr uint32_t kGetConfigLongMs = 30000;
inline constexpr uint32_t kGetConfigLongestMs = 60000;
inline constexpr uint32_t kPacketsTimeoutMs = 30000;
inline constexpr uint32_t kSetConfigDefaultMs = 10000;
inline constexpr uint32_t kSetConfigMediumMs = 15000;
inline constexpr uint32_t kSetConfigLongMs = 30000;
inline constexpr uint32_t kSetConfigLongestMs = 60000;
inline constexpr uint32_t kSetConfigExtMs = 8000;
inline constexpr uint32_t kRecvResponseDefaultMs = 2500;

// Commands whose response wait differs from the default of their export.
struct CommandTimeout {
  uint32_t command;
  uint32_t ms;
};
inline constexpr CommandTimeout kGetConfigTimeouts[] = {
    {0x7112, kGetConfigLongestMs}, {0x4105, kGetConfigLongMs},    {kCmdList, kGetConfigLongMs},
    {0x5101, kGetConfigLongMs},    {kCmdPackets, kPacketsTimeoutMs},
};
inline constexpr CommandTimeout kSetConfigTimeouts[] = {
    {0x411B, kSetConfigLongestMs}, {0x4104, kSetConfigLongMs},   {0x7113, kSetConfigLongMs},
    {0x4169, kSetConfigMediumMs},  {0x410D, kSetConfigMediumMs}, {0x416B, kSetConfigMediumMs},
    {0x416C, kSetConfigMediumMs},  {0x416E, kSetConfigMediumMs}, {0x417A, kSetConfigMediumMs},
    {0x417B, kSetConfigMediumMs},
};

// The table's time-out of `command`, or `fallback` when it has no row.
template <size_t N>
constexpr uint32_t TimeoutOf(const CommandTimeout (&table)[N], uint32_t command, uint32_t fallback) {
  for (const CommandTimeout &row : table)
    if (row.command == command) return row.ms;
  return fallback;
}

}  // namespace rdz::session
