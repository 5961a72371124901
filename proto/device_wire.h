// The device wire protocol that the client and the camera simulator share: channel
// plan, framing headers, flags, markers, login bodies and field access. The values
// and records come from the public device header; this file gives them the
// library's C++ names and adds what only the two sides need (login bodies, limits,
// byte-wise field access). Every multi-byte field on the wire is little-endian; the
// Load/Store helpers below read and write them byte by byte, whatever the host's
// byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RiDizIvo_device.h"

namespace rdz::wire {

// ---- Channels of one P2P session ----------------------------------------------
inline constexpr uint8_t kChannelCommand = QVP2P_CHANNEL_COMMAND;
inline constexpr uint8_t kChannelTalk = QVP2P_CHANNEL_TALK;
inline constexpr uint8_t kChannelLive = QVP2P_CHANNEL_LIVE;
inline constexpr uint8_t kChannelPlayback = QVP2P_CHANNEL_PLAYBACK;
inline constexpr uint8_t kChannelPush = QVP2P_CHANNEL_PUSH;
inline constexpr uint8_t kChannelDownload = QVP2P_CHANNEL_DOWNLOAD;
inline constexpr uint8_t kChannelCount = QVP2P_CHANNEL_COUNT;

// ---- Command header (24 bytes), then `len` body bytes ---------------------------
inline constexpr uint32_t kCmdHeadFlag = QVP2P_CMD_HEAD_FLAG;
inline constexpr uint32_t kCmdHeaderSize = QVP2P_CMD_HEADER_SIZE;
inline constexpr uint32_t kMaxCmdBody = QVP2P_CMD_BODY_MAX;
// Every response buffer holds one whole command frame.
inline constexpr uint32_t kCmdFrameMax = QVP2P_CMD_FRAME_MAX;
// Header byte 16: the body is encrypted (requests), or the device expects the
// new-generation login (failed login responses).
inline constexpr uint8_t kEncryptMarker = QVP2P_CMD_ENCRYPT_MARKER;

using CmdHeader = QVP2P_CmdHeader;

inline constexpr size_t kCmdOffLen = offsetof(CmdHeader, len);
inline constexpr size_t kCmdOffType = offsetof(CmdHeader, cmdtype);
inline constexpr size_t kCmdOffResult = offsetof(CmdHeader, result);
inline constexpr size_t kCmdOffEncrypt = offsetof(CmdHeader, u8Encrypt);
inline constexpr size_t kCmdOffChecksum = offsetof(CmdHeader, au8Checksum);
inline constexpr size_t kCmdOffKeyWord = offsetof(CmdHeader, u32KeyWord);

// Command codes of the transport's own requests.
inline constexpr uint32_t kCmdLogin = QVP2P_CMD_LOGIN;
inline constexpr uint32_t kCmdUidQuery = QVP2P_CMD_UID_QUERY;

// ---- Login bodies ----------------------------------------------------------------
// Encrypted login body: u32 0, then two 342-byte fields, each holding one 320-byte
// half of the login block's last 640 bytes and 22 zero bytes.
inline constexpr uint32_t kLoginBlockSize = 704;
inline constexpr uint32_t kLoginBodySize = 688;
inline constexpr uint32_t kLoginFieldSize = 342;
inline constexpr uint32_t kLoginHalfSize = 320;
inline constexpr size_t kLoginBodyOffField1 = 4;
inline constexpr size_t kLoginBodyOffField2 = kLoginBodyOffField1 + kLoginFieldSize;  // 346
inline constexpr size_t kLoginBlockOffHalf1 = 64;
inline constexpr size_t kLoginBlockOffHalf2 = kLoginBlockOffHalf1 + kLoginHalfSize;  // 384
static_assert(kLoginBodyOffField2 + kLoginFieldSize == kLoginBodySize);
static_assert(kLoginBlockOffHalf2 + kLoginHalfSize == kLoginBlockSize);
// Plain login body: u32 0, then the Base64 text of "user:password" and its zero.
inline constexpr size_t kPlainLoginOffText = 4;
// UID query: 160 body bytes (zero in the request; the device's UID text in the
// response, zero-padded, encrypted after a new-generation login).
inline constexpr uint32_t kUidQueryBodySize = 160;
// The client builds the joined credentials and their Base64 form each in a
// buffer this size.
inline constexpr size_t kPlainLoginTextMax = 688;

// ---- AV frame header (16 bytes), then u32AVFrameLen body bytes ------------------
inline constexpr uint32_t kAvHeaderSize = QVP2P_AV_HEADER_SIZE;
using AvFrameHeader = QVP2P_AvFrameHeader;
inline constexpr uint32_t kFrameTypeKey = QVP2P_FRAME_TYPE_KEY;
// The body bytes of a key frame that an encrypted session encrypts.
inline constexpr uint32_t kKeyFrameCipherBytes = QVP2P_KEY_FRAME_CIPHER_BYTES;

inline constexpr uint32_t kFlagVideo = QVP2P_AV_FLAG_VIDEO;              // "HXVF"
inline constexpr uint32_t kFlagAudio = QVP2P_AV_FLAG_AUDIO;              // "HXAF", also talk frames
inline constexpr uint32_t kFlagEndOfStream = QVP2P_AV_FLAG_END_OF_STREAM;  // playback end
inline constexpr uint32_t kFlagPlayback = QVP2P_AV_FLAG_PLAYBACK;        // playback marker
inline constexpr uint32_t kFlagSeekPos = QVP2P_AV_FLAG_SEEK_POS;         // playback seek position
inline constexpr uint32_t kFlagAudioBundle = QVP2P_AV_FLAG_AUDIO_BUNDLE;  // five audio frames (PPPP devices)

// ---- Download header (12 bytes), then the body ----------------------------------
inline constexpr uint32_t kDownloadHeaderSize = QVP2P_DOWNLOAD_HEADER_SIZE;
inline constexpr uint32_t kDownloadFlag = QVP2P_DOWNLOAD_HEAD_FLAG;
using DownloadHeader = QVP2P_DownloadHeader;
inline constexpr uint8_t kDownloadKindData = QVP2P_DOWNLOAD_KIND_DATA;
inline constexpr uint8_t kDownloadKindStart = QVP2P_DOWNLOAD_KIND_START;

// The device information record (reply of QVP2P_CMD_DEVICE_INFO).
inline constexpr uint32_t kDeviceInfoSize = QVP2P_DEVICE_INFO_SIZE;
// Positions of the command-capability table, one bit each in the reply of
// QVP2P_CMD_CAPABILITIES.
inline constexpr uint32_t kCmdCapPositions = 214;

// ---- Limits ----------------------------------------------------------------------
// Bytes that may wait in one channel's send buffer.
inline constexpr uint32_t kMaxSendWaiting = 4194304;
// Bytes handed to the library in one write of a frame.
inline constexpr uint32_t kMaxWritePiece = 32768;
// The frame buffers of the readers' callers.
inline constexpr uint32_t kFrameBufferSize = 4194304;

// ---- Little-endian field access --------------------------------------------------
inline uint32_t LoadU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void StoreU32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint16_t LoadU16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void StoreU16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Low 16 bits of the unsigned byte sum: the header checksum.
inline uint16_t BodyChecksum(const uint8_t *body, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum += body[i];
  return static_cast<uint16_t>(sum);
}

// Writes a whole command header; bytes 16-23 are zero.
inline void StoreCmdHeader(uint8_t *out, uint32_t cmdtype, uint32_t len, uint32_t result = 0) {
  StoreU32(out, kCmdHeadFlag);
  StoreU32(out + kCmdOffLen, len);
  StoreU32(out + kCmdOffType, cmdtype);
  StoreU32(out + kCmdOffResult, result);
  for (size_t i = kCmdOffEncrypt; i < kCmdHeaderSize; ++i) out[i] = 0;
}

inline CmdHeader LoadCmdHeader(const uint8_t *in) {
  CmdHeader h{};
  h.u32HeadFlag = LoadU32(in);
  h.len = LoadU32(in + kCmdOffLen);
  h.cmdtype = LoadU32(in + kCmdOffType);
  h.result = LoadU32(in + kCmdOffResult);
  h.u8Encrypt = in[kCmdOffEncrypt];
  h.au8Checksum[0] = in[kCmdOffChecksum];
  h.au8Checksum[1] = in[kCmdOffChecksum + 1];
  h.u8Reserved = in[19];
  h.u32KeyWord = LoadU32(in + kCmdOffKeyWord);
  return h;
}

inline void StoreAvHeader(uint8_t *out, uint32_t flag, uint32_t len, uint32_t timeStamp, uint32_t frameType) {
  StoreU32(out, flag);
  StoreU32(out + 4, len);
  StoreU32(out + 8, timeStamp);
  StoreU32(out + 12, frameType);
}

inline AvFrameHeader LoadAvHeader(const uint8_t *in) {
  return AvFrameHeader{LoadU32(in), LoadU32(in + 4), LoadU32(in + 8), LoadU32(in + 12)};
}

inline void StoreDownloadHeader(uint8_t *out, uint32_t len, uint32_t kind) {
  StoreU32(out, kDownloadFlag);
  StoreU32(out + 4, len);
  StoreU32(out + 8, kind);
}

inline DownloadHeader LoadDownloadHeader(const uint8_t *in) {
  return DownloadHeader{LoadU32(in), LoadU32(in + 4), LoadU32(in + 8)};
}

}  // namespace rdz::wire
