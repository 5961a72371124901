/* What the C99 side of the device header test reports to the C++ side. */
#ifndef RDZ_DEVICE_HEADER_C99_H
#define RDZ_DEVICE_HEADER_C99_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RdzCLayout {
  const char *type;
  const char *field;
  size_t size;   /* sizeof the record */
  size_t offset; /* offsetof the field */
} RdzCLayout;

/* Every record of the device header with its last field (the one whose offset
 * moves first when a field above it changes) and one more in the middle. */
#define RDZ_DEVICE_RECORDS(XX)                  \
  XX(QVP2P_CmdHeader, u8Encrypt)                \
  XX(QVP2P_CmdHeader, u32KeyWord)               \
  XX(QVP2P_AvFrameHeader, u32FrameType)         \
  XX(QVP2P_DownloadHeader, u32Kind)             \
  XX(QVP2P_VideoInfo, u32FrameInter)            \
  XX(QVP2P_StreamReq, u32Reserved)              \
  XX(QVP2P_StreamInfo, u32Width)                \
  XX(QVP2P_StreamInfo, u32AudioType)            \
  XX(QVP2P_AlarmRecord, au8Data)                \
  XX(QVP2P_HsrRecord, u32Height)                \
  XX(QVP2P_DeviceTime, u8Reserved)              \
  XX(QVP2P_SearchReq, stTo)                     \
  XX(QVP2P_SearchPacket, au8Reserved)           \
  XX(QVP2P_SearchRecord, u32Kind)               \
  XX(QVP2P_SearchRecord, szName)                \
  XX(QVP2P_PlayControl, u8Month)                \
  XX(QVP2P_PlayControl, au8Reserved)            \
  XX(QVP2P_PlayPosition, au8Reserved)           \
  XX(QVP2P_PlayStartReplyEx, u32Field5)         \
  XX(QVP2P_DownloadReq, u8Reserved)             \
  XX(QVP2P_DownloadControl, u32Reserved)

const RdzCLayout *rdz_device_c_layouts(size_t *count);
uint32_t rdz_device_c_flag(const char *text);

#ifdef __cplusplus
}
#endif

#endif
