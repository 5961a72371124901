// The device wire protocol that the client and the camera simulator share: channel
// plan, framing headers, flags, markers, login bodies and field access. Every
// multi-byte field on the wire is little-endian; the Load/Store helpers below read
// and write them byte by byte, so the structs only document the layouts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rdz::wire {

// ---- Channels of one P2P session ----------------------------------------------
inline constexpr uint8_t kChannelCommand = 0;   // commands, responses, login (both ways)
inline constexpr uint8_t kChannelTalk = 1;      // talk audio to the device
inline constexpr uint8_t kChannelLive = 2;      // live audio and video
inline constexpr uint8_t kChannelPlayback = 3;  // remote playback frames
inline constexpr uint8_t kChannelPush = 4;      // alarm and human-shape pushes
inline constexpr uint8_t kChannelDownload = 5;  // recording download records
inline constexpr uint8_t kChannelCount = 6;

// ---- Command header (24 bytes), then `len` body bytes ---------------------------
inline constexpr uint32_t kCmdHeadFlag = 0x99999999u;
inline constexpr uint32_t kCmdHeaderSize = 24;
inline constexpr uint32_t kMaxCmdBody = 5120;
// Every response buffer holds one whole command frame.
inline constexpr uint32_t kCmdFrameMax = kCmdHeaderSize + kMaxCmdBody;  // 5144
// Header byte 16: the body is encrypted (requests), or the device expects the
// new-generation login (failed login responses).
inline constexpr uint8_t kEncryptMarker = 10;

struct CmdHeader {
  uint32_t u32HeadFlag;  // kCmdHeadFlag
  uint32_t len;          // body length, at most kMaxCmdBody
  uint32_t cmdtype;      // command code
  uint32_t result;       // responses: 0 success, else the device's code; requests: 0
  uint8_t u8Encrypt;     // kEncryptMarker or 0
  uint8_t au8Checksum[2];  // low 16 bits of the body's byte sum, low byte first
  uint8_t u8Reserved;
  uint32_t u32KeyWord;   // new-generation login request only
};
static_assert(sizeof(CmdHeader) == kCmdHeaderSize);
static_assert(offsetof(CmdHeader, len) == 4);
static_assert(offsetof(CmdHeader, cmdtype) == 8);
static_assert(offsetof(CmdHeader, result) == 12);
static_assert(offsetof(CmdHeader, u8Encrypt) == 16);
static_assert(offsetof(CmdHeader, au8Checksum) == 17);
static_assert(offsetof(CmdHeader, u32KeyWord) == 20);

inline constexpr size_t kCmdOffLen = 4;
inline constexpr size_t kCmdOffType = 8;
inline constexpr size_t kCmdOffResult = 12;
inline constexpr size_t kCmdOffEncrypt = 16;
inline constexpr size_t kCmdOffChecksum = 17;
inline constexpr size_t kCmdOffKeyWord = 20;

// Command codes of the transport's own requests.
inline constexpr uint32_t kCmdLogin = 0x1000;
inline constexpr uint32_t kCmdUidQuery = 0x413C;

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
inline constexpr uint32_t kAvHeaderSize = 16;
struct AvFrameHeader {
  uint32_t u32Flag;
  uint32_t u32AVFrameLen;
  uint32_t u32TimeStamp;  // milliseconds
  uint32_t u32FrameType;  // kFrameTypeKey marks a video key frame
};
static_assert(sizeof(AvFrameHeader) == kAvHeaderSize);
inline constexpr uint32_t kFrameTypeKey = 1;

inline constexpr uint32_t kFlagVideo = 0x46565848u;        // "HXVF"
inline constexpr uint32_t kFlagAudio = 0x46415848u;        // "HXAF", also talk frames
inline constexpr uint32_t kFlagEndOfStream = 0x46000000u;  // playback end
inline constexpr uint32_t kFlagPlayback = 0x46000001u;     // playback marker
inline constexpr uint32_t kFlagSeekPos = 0x46000002u;      // playback seek position
inline constexpr uint32_t kFlagAudioBundle = 0x43215678u;  // five audio frames (PPPP devices)

// ---- Download header (12 bytes), then the body ----------------------------------
inline constexpr uint32_t kDownloadHeaderSize = 12;
inline constexpr uint32_t kDownloadFlag = 0x88888888u;
struct DownloadHeader {
  uint32_t u32Flag;    // kDownloadFlag
  uint32_t u32Length;  // body length
  uint32_t u32Kind;    // low byte: kDownloadKindData or kDownloadKindStart
};
static_assert(sizeof(DownloadHeader) == kDownloadHeaderSize);
inline constexpr uint8_t kDownloadKindData = 1;
inline constexpr uint8_t kDownloadKindStart = 0x73;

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
