// Sizes, pauses, time-outs and command codes of the live stream, its workers and talk.
#pragma once

#include <cstdint>

#include "RiDizIvo_device.h"

namespace rdz::media {

// Commands.
inline constexpr uint32_t kCmdStreamStart = QVP2P_CMD_STREAM_START;
inline constexpr uint32_t kCmdStreamStop = QVP2P_CMD_STREAM_STOP;
inline constexpr uint32_t kCmdTalkStart = QVP2P_CMD_TALK_START;
inline constexpr uint32_t kCmdTalkStop = QVP2P_CMD_TALK_STOP;
inline constexpr uint32_t kCmdAlarm = QVP2P_CMD_ALARM_PUSH;
inline constexpr uint32_t kCmdHsr = QVP2P_CMD_HSR_PUSH;

// Stream start: attempts of the stream request and the pause between them.
inline constexpr int kStreamRequestAttempts = 3;
inline constexpr uint32_t kStreamRetryPauseMs = 1000;

// Stream header flags of the type-1 description record.
inline constexpr uint32_t kHeaderFlagHevc = QVP2P_STREAM_FLAG_H265;  // "HXVT"
inline constexpr uint32_t kHeaderFlagAvc = QVP2P_STREAM_FLAG_H264;   // "HXVS"
inline constexpr uint8_t kCodecHevc = QVP2P_CODEC_H265;

// Receive loop.
inline constexpr uint32_t kLiveFrameBufferSize = 0x400000;
inline constexpr uint32_t kLiveReadTimeoutMs = 15000;
inline constexpr uint32_t kAudioSubHeaderSize = QVP2P_AUDIO_SUB_HEADER_SIZE;
inline constexpr uint8_t kAudioSizeCodeType1 = 0x14;
inline constexpr uint8_t kAudioSizeCodeType0 = 0x50;
// Five-frame audio packet of PPPP devices.
inline constexpr int kBundleFrames = 5;
inline constexpr uint32_t kBundlePayloadType1 = 40;
inline constexpr uint32_t kBundlePayloadOther = 160;
inline constexpr uint32_t kBundleStampStep = 20;
// A relayed stream is restarted after this long.
inline constexpr int32_t kRelayLimitMs = 3600 * 1000;

// Alarm push.
inline constexpr uint32_t kPushReadTimeoutMs = 200;
inline constexpr uint32_t kPushPassPauseMs = 10;
inline constexpr uint32_t kAlarmRecordSize = QVP2P_ALARM_RECORD_SIZE;

// Reconnect supervisor.
inline constexpr uint32_t kReconnectPassMs = 500;
inline constexpr uint32_t kReconnectRestartPauseMs = 1000;
inline constexpr uint32_t kReconnectReloginPauseMs = 100;
inline constexpr uint32_t kReconnectPassUnitMs = 1000;  // one pending pass counts as this much interval
inline constexpr uint32_t kSilenceMinMs = 30000;
inline constexpr uint32_t kSilenceMaxMs = 60000;

// Talk.
inline constexpr uint32_t kTalkBatchChunks = 5;
inline constexpr uint32_t kTalkBufSize = 1024;
inline constexpr uint32_t kTalkPayloadSize = 8;
// The largest talk chunk that one frame can carry through a 4 MiB send buffer.
inline constexpr uint32_t kTalkMaxChunk = 4194304 - 16;

}  // namespace rdz::media
