// The alarm and HSR pushes a device writes on channel 4, and a schedule of them.
//
// Each push is a command frame: the 24-byte header (head flag 0x99999999, body
// length, command, result 0, marker, checksum, 0, key word 0) and the body.
//
//   0xF004 alarm, a 44-byte body the client passes on unread; this device fills it:
//     offset 0  u32 u32AlarmType
//     offset 4  u32 u32Channel
//     offset 8  u32 u32Time      seconds since 1970
//     offset 12 u32 u32Status    1 raised, 0 cleared
//     offset 16 28 bytes, zero
//   0xF006 HSR (a detected human shape), a 28-byte body of seven u32:
//     u32Type, u32Reserved (not read by the client), u32Area, u32X, u32Y,
//     u32Width, u32Height
//
// A PushRecord holds the command and the plain body; Simulator::SendFrame writes
// it with the header, encrypting and marking the body on an encrypted session.
//
// Schedule document (times from the start of the live stream):
//
//   [
//     {"at_ms": 500, "kind": "alarm", "type": 1, "channel": 0, "time": 1700000000, "status": 1},
//     {"at_ms": 800, "kind": "hsr", "type": 1, "area": 2, "x": 100, "y": 200,
//      "width": 50, "height": 80, "reserved": 0},
//     {"at_ms": 900, "kind": "alarm", "hex": "0102 0304"},      the body as given,
//                                                                any length to 65536
//     {"at_ms": 1000, "kind": "hsr", "count": 10, "every_ms": 1000, "x": 5}
//   ]
//
// Omitted fields take the defaults of AlarmRecord and HsrRecord; numbers may also be
// texts ("0x10"). "count" (default 1, at most 100000 events in all) repeats an
// entry every "every_ms". Events come out sorted by time, in document order at
// equal times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RiDizIvo_device.h"

namespace rdz::sim {

inline constexpr uint32_t kCmdAlarmPush = QVP2P_CMD_ALARM_PUSH;
inline constexpr uint32_t kCmdHsrPush = QVP2P_CMD_HSR_PUSH;
inline constexpr size_t kAlarmRecordSize = sizeof(QVP2P_AlarmRecord);
inline constexpr size_t kHsrRecordSize = sizeof(QVP2P_HsrRecord);
inline constexpr size_t kMaxPushBody = 65536;
inline constexpr size_t kMaxPushEvents = 100000;

struct AlarmRecord {
  uint32_t u32AlarmType = 1;
  uint32_t u32Channel = 0;
  uint32_t u32Time = 0;
  uint32_t u32Status = 1;
};

struct HsrRecord {
  uint32_t u32Type = 1;
  uint32_t u32Reserved = 0;
  uint32_t u32Area = 0;
  uint32_t u32X = 0;
  uint32_t u32Y = 0;
  uint32_t u32Width = 0;
  uint32_t u32Height = 0;
};

struct PushRecord {
  uint32_t command = 0;
  std::vector<uint8_t> body;
};

PushRecord AlarmPush(const AlarmRecord &alarm);
PushRecord HsrPush(const HsrRecord &hsr);
// The frame as a session without encryption writes it: header with checksum 0
// (as the simulator's other plain frames), then the body.
std::vector<uint8_t> PlainPushFrame(const PushRecord &push);

struct PushEvent {
  uint32_t atMs = 0;
  PushRecord record;
};

// False with a message in *error when the text is not a schedule document.
bool ParsePushSchedule(const std::string &text, std::vector<PushEvent> *out, std::string *error);

}  // namespace rdz::sim
