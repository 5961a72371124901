/*
 * RiDizIvo_device.h - the device vocabulary: command codes, their request and
 * reply records, and the three framing headers a camera speaks on a session.
 *
 * Plain C99 and C++. Every record is laid out with fixed-width fields so that
 * no padding arises; the checks at the end of each block fail the build on a
 * compiler that lays them out otherwise. Every multi-byte field travels
 * little-endian: on a little-endian host a record can be copied to and from the
 * wire as it is, on a big-endian host read the fields byte by byte. The flag
 * constants are the u32 values of their four wire bytes read little-endian, so
 * "HXVF" on the wire is QVP2P_AV_FLAG_VIDEO.
 *
 * The library itself interprets only the framing headers, the video encoder
 * record, the stream records and the bytes named below; the recording records
 * (search, playback control, position, download) are passed through unchanged,
 * and their layout here is the one the bundled camera simulator answers.
 *
 * RiDizIvo.h includes this header; it can also be used on its own.
 */
#ifndef RIDIZIVO_DEVICE_H
#define RIDIZIVO_DEVICE_H

#include <stddef.h>
#include <stdint.h>

/** @cond INTERNAL */
#if defined(__cplusplus)
#define QVP2P_DEVICE_CHECK_(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QVP2P_DEVICE_CHECK_(cond, name) _Static_assert(cond, #name)
#else
#define QVP2P_DEVICE_CHECK_(cond, name) typedef char qvp2p_device_check_##name[(cond) ? 1 : -1]
#endif
/** @endcond */

/* ---- Channels of one device session -------------------------------------- */

#define QVP2P_CHANNEL_COMMAND 0  /**< commands and their responses, login (both ways) */
#define QVP2P_CHANNEL_TALK 1     /**< talk audio to the device (AV frames, flag "HXAF") */
#define QVP2P_CHANNEL_LIVE 2     /**< live audio and video from the device (AV frames) */
#define QVP2P_CHANNEL_PLAYBACK 3 /**< remote playback frames (AV frames and markers) */
#define QVP2P_CHANNEL_PUSH 4     /**< alarm and human-shape pushes (command frames) */
#define QVP2P_CHANNEL_DOWNLOAD 5 /**< recording download records (download header) */
#define QVP2P_CHANNEL_COUNT 6

/* ---- Command header (24 bytes), then `len` body bytes --------------------- */

#define QVP2P_CMD_HEAD_FLAG 0x99999999u /**< first u32 of every command frame */
#define QVP2P_CMD_HEADER_SIZE 24
#define QVP2P_CMD_BODY_MAX 5120      /**< the longest body a receiver accepts */
#define QVP2P_CMD_FRAME_MAX 5144     /**< header and the longest body */
#define QVP2P_CMD_ENCRYPT_MARKER 10  /**< u8Encrypt: the body is encrypted */

/** Command frame header: sent before every request, response and push. */
typedef struct QVP2P_CmdHeader {
  uint32_t u32HeadFlag;    /**< QVP2P_CMD_HEAD_FLAG; LE */
  uint32_t len;            /**< body length in bytes, at most QVP2P_CMD_BODY_MAX; LE */
  uint32_t cmdtype;        /**< command code (QVP2P_CMD_*); LE */
  uint32_t result;         /**< responses: 0 success, else the device's code; requests 0; LE */
  uint8_t u8Encrypt;       /**< QVP2P_CMD_ENCRYPT_MARKER or 0 */
  uint8_t au8Checksum[2];  /**< low 16 bits of the body's byte sum, low byte first */
  uint8_t u8Reserved;      /**< 0 */
  uint32_t u32KeyWord;     /**< new-generation login request only, else 0; LE */
} QVP2P_CmdHeader;

/* ---- AV frame header (16 bytes), then u32AVFrameLen body bytes ------------- */

#define QVP2P_AV_HEADER_SIZE 16
#define QVP2P_AV_FLAG_VIDEO 0x46565848u        /**< "HXVF": a video frame */
#define QVP2P_AV_FLAG_AUDIO 0x46415848u        /**< "HXAF": an audio frame; also talk frames */
#define QVP2P_AV_FLAG_END_OF_STREAM 0x46000000u /**< bytes 00 00 00 46: playback ended */
#define QVP2P_AV_FLAG_PLAYBACK 0x46000001u     /**< bytes 01 00 00 46: playback marker */
#define QVP2P_AV_FLAG_SEEK_POS 0x46000002u     /**< bytes 02 00 00 46: the seek position was reached */
#define QVP2P_AV_FLAG_AUDIO_BUNDLE 0x43215678u /**< five audio frames in one (PPPP devices; the library splits them) */
#define QVP2P_FRAME_TYPE_KEY 1 /**< u32FrameType of a video key frame; other frames 0 */
/** Bytes at the start of a key frame's body that an encrypted session encrypts. */
#define QVP2P_KEY_FRAME_CIPHER_BYTES 96

/** AV frame header: before every frame on channels 1, 2 and 3, and in every
 *  frame a stream callback receives with type QVP2P_DATA_FRAME. */
typedef struct QVP2P_AvFrameHeader {
  uint32_t u32Flag;       /**< QVP2P_AV_FLAG_*; LE */
  uint32_t u32AVFrameLen; /**< body length in bytes; LE */
  uint32_t u32TimeStamp;  /**< milliseconds; LE */
  uint32_t u32FrameType;  /**< QVP2P_FRAME_TYPE_KEY on video key frames, else 0; LE */
} QVP2P_AvFrameHeader;

/** Live audio frames reach the stream callback with a 4-byte sub-header between the
 *  AV frame header and the audio; u32AVFrameLen counts it. */
#define QVP2P_AUDIO_SUB_HEADER_SIZE 4

/* ---- Download header (12 bytes), then the body ---------------------------- */

#define QVP2P_DOWNLOAD_HEAD_FLAG 0x88888888u /**< first u32 of every download record */
#define QVP2P_DOWNLOAD_HEADER_SIZE 12
#define QVP2P_DOWNLOAD_KIND_DATA 1     /**< low byte of u32Kind: a data record */
#define QVP2P_DOWNLOAD_KIND_END 2      /**< low byte of u32Kind: the end record */
#define QVP2P_DOWNLOAD_KIND_START 0x73 /**< low byte of u32Kind: the start record */

/** Download record header on channel 5. */
typedef struct QVP2P_DownloadHeader {
  uint32_t u32Flag;   /**< QVP2P_DOWNLOAD_HEAD_FLAG; LE */
  uint32_t u32Length; /**< body length in bytes; LE */
  uint32_t u32Kind;   /**< low byte: QVP2P_DOWNLOAD_KIND_*; LE */
} QVP2P_DownloadHeader;

/* ---- Command codes --------------------------------------------------------- */

#define QVP2P_CMD_LOGIN 0x1000         /**< password login (sent by the library) */
#define QVP2P_CMD_UID_QUERY 0x413C     /**< the device's UID text, 160 bytes */
#define QVP2P_CMD_DEVICE_INFO 0x4117   /**< 376 zero bytes; reply QVP2P_DEVICE_INFO_SIZE bytes */
#define QVP2P_CMD_CAPABILITIES 0xF005  /**< the command-capability set */
#define QVP2P_CMD_LIST 0x417C          /**< a list in several responses of 68-byte records */
#define QVP2P_CMD_PACKETS 0x4116       /**< 12 zero bytes; data in several packets */
#define QVP2P_CMD_VIDEO_PARAM 0x9106   /**< 16 zero bytes; the fourth u32 of the reply picks the preset row */
#define QVP2P_CMD_VIDEO_GET 0x3101         /**< read: a QVP2P_VideoInfo with u32MainSub set, others 0; reply 28 bytes */
#define QVP2P_CMD_VIDEO_SET 0x3102         /**< write: a 28-byte QVP2P_VideoInfo; the device answers with a result */
#define QVP2P_CMD_STREAM_CTRL_PROBE 0xF001 /**< stream control's probe at login: answered means supported */
#define QVP2P_CMD_STREAM_CTRL_SET 0xF002   /**< stream control's write of a QVP2P_VideoInfo, no answer awaited */
/** Listed in the capability set: the device wants stream control's four-second windows. */
#define QVP2P_CMD_CAP_FOUR_SECOND 0x419F
#define QVP2P_CMD_PASSWORD 0x7106      /**< 264 bytes; Base64 text of the new password at byte 64 */
#define QVP2P_CMD_PASSWORD_EX 0x4166   /**< 688 bytes; Base64 text of the new password at byte 342 */
/* The two commands QVP2P_PtzCtrl passes; their bodies are between host and device. */
#define QVP2P_CMD_PTZ 0x8101           /**< pan-tilt-zoom command */
#define QVP2P_CMD_PTZ2 0x8103          /**< the second pan-tilt-zoom command */
#define QVP2P_CMD_STREAM_START 0x1001  /**< QVP2P_StreamReq; reply QVP2P_StreamInfo */
#define QVP2P_CMD_STREAM_STOP 0x1002   /**< QVP2P_StreamReq */
#define QVP2P_CMD_TALK_START 0x1011    /**< talk on */
#define QVP2P_CMD_TALK_STOP 0x1012     /**< talk off */
#define QVP2P_CMD_ALARM_PUSH 0xF004    /**< channel 4: a QVP2P_AlarmRecord */
#define QVP2P_CMD_HSR_PUSH 0xF006      /**< channel 4: a QVP2P_HsrRecord */
#define QVP2P_CMD_SEARCH 0x2001        /**< QVP2P_SearchReq; replies of QVP2P_SearchPacket and records */
#define QVP2P_CMD_SEARCH_EX 0x4159     /**< as QVP2P_CMD_SEARCH */
#define QVP2P_CMD_PLAY_CONTROL 0x2003  /**< QVP2P_PlayControl; start reply 16 bytes */
#define QVP2P_CMD_PLAY_CONTROL_EX 0x415D /**< QVP2P_PlayControl; start reply QVP2P_PlayStartReplyEx */
#define QVP2P_CMD_PLAY_SET_POS 0x4125  /**< QVP2P_PlayPosition */
#define QVP2P_CMD_DOWNLOAD 0x4122      /**< QVP2P_DownloadReq */
#define QVP2P_CMD_DOWNLOAD_EX 0x4131   /**< QVP2P_DownloadReq */
#define QVP2P_CMD_DOWNLOAD_STOP 0x4123  /**< QVP2P_DownloadControl */
#define QVP2P_CMD_DOWNLOAD_PAUSE 0x4124 /**< QVP2P_DownloadControl: pauses and resumes */

/* ---- Device information (reply of QVP2P_CMD_DEVICE_INFO) ------------------- */

#define QVP2P_DEVICE_INFO_SIZE 376
#define QVP2P_DEVICE_INFO_FIRMWARE_OFFSET 72  /**< zero-terminated firmware version text */
#define QVP2P_DEVICE_INFO_CHIP_OFFSET 212     /**< zero-terminated chip-type text */

/* ---- Video encoder record (QVP2P_CMD_VIDEO_GET, _SET, STREAM_CTRL_SET) ---- */

/*
 * Read with QVP2P_GetConfig and QVP2P_CMD_VIDEO_GET, written with QVP2P_SetConfig
 * and QVP2P_CMD_VIDEO_SET. Stream control (QVP2P_SetStreamControl) rewrites it
 * during a live stream; to keep the camera's own settings, read it before
 * QVP2P_StartStream and write it back after QVP2P_StopStream, or turn stream
 * control off.
 */
/** The video encoder record: seven little-endian u32 (28 bytes). */
typedef struct QVP2P_VideoInfo {
  uint32_t u32Field0;     /**< 0 in the records the library writes; LE */
  uint32_t u32MainSub;    /**< 1 the main stream, 0 the sub stream; LE */
  uint32_t u32Field2;     /**< the device's value, to be passed back unchanged; LE */
  uint32_t u32Frame;      /**< frame rate, frames per second; LE */
  uint32_t u32BitRate;    /**< bit rate, kbit/s; LE */
  uint32_t u32Quality;    /**< quality level, 1 (best) to 3; LE */
  uint32_t u32FrameInter; /**< key-frame interval, in frames; LE */
} QVP2P_VideoInfo;

/* ---- Live stream (QVP2P_CMD_STREAM_START, _STOP) --------------------------- */

#define QVP2P_STREAM_MAIN 1 /**< stream value of QVP2P_StartStream: the main stream */
#define QVP2P_STREAM_SUB 2  /**< stream value of QVP2P_StartStream: the sub stream */
#define QVP2P_STREAM_MODE 2 /**< u32Mode of every stream request */
#define QVP2P_CODEC_H265 5  /**< u8Codec of an H.265 stream; other values are H.264 */
#define QVP2P_AUDIO_TYPE_G711A 0 /**< u32AudioType: G.711 A-law, 160-byte payloads */
#define QVP2P_AUDIO_TYPE_G726 1  /**< u32AudioType: G.726, 40-byte payloads */
#define QVP2P_STREAM_FLAG_H265 0x54565848u /**< "HXVT": QVP2P_StreamHeader of an H.265 stream */
#define QVP2P_STREAM_FLAG_H264 0x53565848u /**< "HXVS": QVP2P_StreamHeader of an H.264 stream */

/** Stream request: the payload of QVP2P_CMD_STREAM_START and _STOP (20 bytes). */
typedef struct QVP2P_StreamReq {
  uint32_t u32MainSub;  /**< 1 main stream, 0 sub stream; LE */
  uint32_t u32Param;    /**< the third argument of QVP2P_StartStream; LE */
  uint32_t u32Mode;     /**< QVP2P_STREAM_MODE; LE */
  uint32_t u32Stream;   /**< the stream value given to QVP2P_StartStream; LE */
  uint32_t u32Reserved; /**< 0 */
} QVP2P_StreamReq;

/** Stream information: the reply of QVP2P_CMD_STREAM_START (16 bytes). */
typedef struct QVP2P_StreamInfo {
  uint8_t u8Codec;        /**< QVP2P_CODEC_H265, else H.264 */
  uint8_t au8Unused[3];   /**< not read */
  uint32_t u32Width;      /**< picture width in pixels; LE */
  uint32_t u32Height;     /**< picture height in pixels; LE */
  uint32_t u32AudioType;  /**< QVP2P_AUDIO_TYPE_*; LE */
} QVP2P_StreamInfo;

/* ---- Pushes on channel 4 --------------------------------------------------- */

#define QVP2P_ALARM_RECORD_SIZE 44

/** Alarm push (QVP2P_CMD_ALARM_PUSH): 44 bytes, handed to the data callback as they are. */
typedef struct QVP2P_AlarmRecord {
  uint8_t au8Data[QVP2P_ALARM_RECORD_SIZE]; /**< the device's record, not interpreted */
} QVP2P_AlarmRecord;

/** Human-shape detection push (QVP2P_CMD_HSR_PUSH), handed to the HSR callback. */
typedef struct QVP2P_HsrRecord {
  uint32_t u32Type;   /**< detection type; LE */
  uint32_t u32Field1; /**< not read; LE */
  uint32_t u32Area;   /**< detection area; LE */
  uint32_t u32X;      /**< left edge, pixels; LE */
  uint32_t u32Y;      /**< top edge, pixels; LE */
  uint32_t u32Width;  /**< width, pixels; LE */
  uint32_t u32Height; /**< height, pixels; LE */
} QVP2P_HsrRecord;

/* ---- Recordings ------------------------------------------------------------ */

/** A calendar time of the device's clock (8 bytes). */
typedef struct QVP2P_DeviceTime {
  uint16_t u16Year;  /**< e.g. 2027; LE */
  uint8_t u8Month;   /**< 1 to 12 */
  uint8_t u8Day;     /**< 1 to 31 */
  uint8_t u8Hour;    /**< 0 to 23 */
  uint8_t u8Minute;  /**< 0 to 59 */
  uint8_t u8Second;  /**< 0 to 59 */
  uint8_t u8Reserved; /**< 0 */
} QVP2P_DeviceTime;

/** Search request: the payload of QVP2P_CMD_SEARCH and _SEARCH_EX (20 bytes). */
typedef struct QVP2P_SearchReq {
  uint32_t u32Reserved;    /**< 0 */
  QVP2P_DeviceTime stFrom; /**< start of the range */
  QVP2P_DeviceTime stTo;   /**< end of the range */
} QVP2P_SearchReq;

/** Search reply packet header: the first 12 bytes of every search response body;
 *  the library strips it and joins the records behind it. */
typedef struct QVP2P_SearchPacket {
  uint32_t u32Packet;      /**< packet number from 0; LE */
  uint32_t u32Records;     /**< records in this packet; LE */
  uint8_t u8End;           /**< 1 on the last packet */
  uint8_t au8Reserved[3];  /**< 0 */
} QVP2P_SearchPacket;

#define QVP2P_RECORDING_KIND_FILE 0   /**< u32Kind: a recording that can be played */
#define QVP2P_RECORDING_KIND_LISTED 1 /**< u32Kind: listed only, not playable */
#define QVP2P_RECORDING_NAME_SIZE 40

/** One recording found by a search (64 bytes). */
typedef struct QVP2P_SearchRecord {
  uint32_t u32Id;           /**< recording id; LE */
  QVP2P_DeviceTime stStart; /**< start time */
  uint32_t u32DurationMs;   /**< duration, milliseconds; LE */
  uint32_t u32Size;         /**< size, bytes; LE */
  uint32_t u32Kind;         /**< QVP2P_RECORDING_KIND_*; LE */
  char szName[QVP2P_RECORDING_NAME_SIZE]; /**< file name, zero-padded */
} QVP2P_SearchRecord;

#define QVP2P_PLAY_START 1 /**< u16Code: start the playback */
#define QVP2P_PLAY_STOP 2  /**< u16Code: stop it */
#define QVP2P_PLAY_PAUSE 3 /**< u16Code: pause or resume it */

/** Playback control record: the payload of QVP2P_CMD_PLAY_CONTROL and _EX (16 bytes). */
typedef struct QVP2P_PlayControl {
  uint32_t u32Id;        /**< recording id; 0 the recording that holds the start time; LE */
  uint16_t u16Code;      /**< QVP2P_PLAY_*; other values go to the device as they are; LE */
  uint16_t u16Year;      /**< start instant: year; LE */
  uint8_t u8Month;       /**< start instant: month (all time fields 0: the recording's start) */
  uint8_t u8Day;         /**< start instant: day */
  uint8_t u8Hour;        /**< start instant: hour */
  uint8_t u8Minute;      /**< start instant: minute */
  uint8_t u8Second;      /**< start instant: second */
  uint8_t u8Speed;       /**< percent of real time; 0 real time */
  uint8_t au8Reserved[2]; /**< 0 */
} QVP2P_PlayControl;

/** Seek record: the payload of QVP2P_CMD_PLAY_SET_POS (20 bytes). */
typedef struct QVP2P_PlayPosition {
  uint32_t u32Id;          /**< recording id; LE */
  uint32_t u32PositionMs;  /**< position from the recording's start, milliseconds; LE */
  uint8_t au8Reserved[12]; /**< 0 */
} QVP2P_PlayPosition;

/** Reply of a playback start with QVP2P_CMD_PLAY_CONTROL_EX (24 bytes), handed to the
 *  remote stream callback with type 1. */
typedef struct QVP2P_PlayStartReplyEx {
  uint32_t u32Width;      /**< picture width in pixels; LE */
  uint32_t u32Height;     /**< picture height in pixels; LE */
  uint32_t u32AudioType;  /**< QVP2P_AUDIO_TYPE_*; LE */
  uint32_t u32Command;    /**< the command answered; LE */
  uint32_t u32CodingType; /**< video coding type; LE */
  uint32_t u32Field5;     /**< not read by the library (the simulator: duration, ms); LE */
} QVP2P_PlayStartReplyEx;

/** Download request: the payload of QVP2P_CMD_DOWNLOAD and _EX (the first 11 bytes
 *  are read; 12 with the padding). */
typedef struct QVP2P_DownloadReq {
  uint32_t u32Id;    /**< recording id; 0 the recording that holds the start time; LE */
  uint16_t u16Year;  /**< start time: year; LE */
  uint8_t u8Month;   /**< start time: month */
  uint8_t u8Day;     /**< start time: day */
  uint8_t u8Hour;    /**< start time: hour */
  uint8_t u8Minute;  /**< start time: minute */
  uint8_t u8Second;  /**< start time: second */
  uint8_t u8Reserved; /**< 0 */
} QVP2P_DownloadReq;

#define QVP2P_DOWNLOAD_CONTROL_WORD 5 /**< u32Word of every download control payload */

/** Payload of QVP2P_CMD_DOWNLOAD_PAUSE and _STOP (8 bytes). */
typedef struct QVP2P_DownloadControl {
  uint32_t u32Word;     /**< QVP2P_DOWNLOAD_CONTROL_WORD; LE */
  uint32_t u32Reserved; /**< 0 */
} QVP2P_DownloadControl;

/* ---- Layout checks ---------------------------------------------------------- */

/** @cond INTERNAL */
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_CmdHeader) == QVP2P_CMD_HEADER_SIZE, cmd_header_size);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_CmdHeader, cmdtype) == 8, cmd_header_cmdtype);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_CmdHeader, u8Encrypt) == 16, cmd_header_encrypt);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_CmdHeader, au8Checksum) == 17, cmd_header_checksum);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_CmdHeader, u32KeyWord) == 20, cmd_header_key_word);
QVP2P_DEVICE_CHECK_(QVP2P_CMD_FRAME_MAX == QVP2P_CMD_HEADER_SIZE + QVP2P_CMD_BODY_MAX, cmd_frame_max);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_AvFrameHeader) == QVP2P_AV_HEADER_SIZE, av_header_size);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_AvFrameHeader, u32TimeStamp) == 8, av_header_time_stamp);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_AvFrameHeader, u32FrameType) == 12, av_header_frame_type);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_DownloadHeader) == QVP2P_DOWNLOAD_HEADER_SIZE, download_header_size);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_DownloadHeader, u32Kind) == 8, download_header_kind);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_VideoInfo) == 28, video_info_size);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_VideoInfo, u32FrameInter) == 24, video_info_frame_inter);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_StreamReq) == 20, stream_req_size);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_StreamReq, u32Stream) == 12, stream_req_stream);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_StreamInfo) == 16, stream_info_size);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_StreamInfo, u32Width) == 4, stream_info_width);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_StreamInfo, u32AudioType) == 12, stream_info_audio_type);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_AlarmRecord) == QVP2P_ALARM_RECORD_SIZE, alarm_record_size);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_HsrRecord) == 28, hsr_record_size);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_HsrRecord, u32X) == 12, hsr_record_x);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_HsrRecord, u32Height) == 24, hsr_record_height);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_DeviceTime) == 8, device_time_size);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_DeviceTime, u8Second) == 6, device_time_second);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_SearchReq) == 20, search_req_size);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_SearchReq, stTo) == 12, search_req_to);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_SearchPacket) == 12, search_packet_size);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_SearchPacket, u8End) == 8, search_packet_end);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_SearchRecord) == 64, search_record_size);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_SearchRecord, u32DurationMs) == 12, search_record_duration);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_SearchRecord, szName) == 24, search_record_name);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_PlayControl) == 16, play_control_size);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_PlayControl, u16Code) == 4, play_control_code);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_PlayControl, u16Year) == 6, play_control_year);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_PlayControl, u8Month) == 8, play_control_month);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_PlayControl, u8Speed) == 13, play_control_speed);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_PlayPosition) == 20, play_position_size);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_PlayStartReplyEx) == 24, play_start_reply_ex_size);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_PlayStartReplyEx, u32CodingType) == 16, play_start_reply_ex_coding);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_DownloadReq) == 12, download_req_size);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_DownloadReq, u16Year) == 4, download_req_year);
QVP2P_DEVICE_CHECK_(offsetof(QVP2P_DownloadReq, u8Second) == 10, download_req_second);
QVP2P_DEVICE_CHECK_(sizeof(QVP2P_DownloadControl) == 8, download_control_size);
#undef QVP2P_DEVICE_CHECK_
/** @endcond */

#endif /* RIDIZIVO_DEVICE_H */
