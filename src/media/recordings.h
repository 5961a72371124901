// SD-card recordings: the search, remote playback and download, and the session
// check that each of them makes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/os.h"
#include "session/session_handle.h"

namespace rdz {

class CP2PCrypto;

namespace recordings {

// Command codes.
inline constexpr uint32_t kCmdSearch = QVP2P_CMD_SEARCH;
inline constexpr uint32_t kCmdSearchEx = QVP2P_CMD_SEARCH_EX;
inline constexpr uint32_t kCmdPlayControl = QVP2P_CMD_PLAY_CONTROL;
inline constexpr uint32_t kCmdPlayControlEx = QVP2P_CMD_PLAY_CONTROL_EX;
inline constexpr uint32_t kCmdPlaySetPos = QVP2P_CMD_PLAY_SET_POS;
inline constexpr uint32_t kCmdDownload = QVP2P_CMD_DOWNLOAD;
inline constexpr uint32_t kCmdDownloadEx = QVP2P_CMD_DOWNLOAD_EX;
inline constexpr uint32_t kCmdDownloadStop = QVP2P_CMD_DOWNLOAD_STOP;
inline constexpr uint32_t kCmdDownloadPause = QVP2P_CMD_DOWNLOAD_PAUSE;

// Search packets: a 12-byte header whose byte 8 is the end flag, then record data.
inline constexpr uint32_t kSearchHeadSize = 12;
inline constexpr size_t kSearchOffEndFlag = 8;
// The answers of one search wait this long in all, counted as the command waits count.
inline constexpr uint32_t kSearchTimeoutMs = 30000;
// The extended search keeps at most this many whole responses.
inline constexpr size_t kSearchExStoreCount = 400;
// Bytes of a stored body decrypted to read its end flag.
inline constexpr uint32_t kSearchExFlagDecrypt = 32;

// Playback control record (16 bytes) and position record (20 bytes).
inline constexpr uint32_t kControlSize = 16;
inline constexpr size_t kControlOffCode = 4;
inline constexpr size_t kControlOffYear = 6;
inline constexpr size_t kControlOffMonth = 8;
inline constexpr uint16_t kControlStart = 1;
inline constexpr uint16_t kControlStop = 2;
inline constexpr uint16_t kControlPause = 3;
inline constexpr uint32_t kPositionSize = 20;
// Stream replies of a playback start.
inline constexpr uint32_t kPlayReplySize = 16;
inline constexpr uint32_t kPlayReplyExSize = 24;

// Playback states.
inline constexpr int32_t kPlayBroken = 0;
inline constexpr int32_t kPlayPlaying = 1;
inline constexpr int32_t kPlayPaused = 2;
inline constexpr int32_t kPlayEnded = 3;

// Playback thread.
inline constexpr uint32_t kFrameBufferSize = 4194304;
inline constexpr uint32_t kSplitBufferSize = 512;
inline constexpr uint32_t kPlayReadTimeoutMs = 8000;
inline constexpr uint32_t kStopPlaySleepMs = 100;
inline constexpr uint32_t kFrameSleepMs = 1;
inline constexpr uint32_t kErrorSleepMs = 5;
// -1007 results in a row after which the stream counts as broken.
inline constexpr int kBufErrorLimit = 6;
// Audio bundles: five frames of equal size, stamped 20 ms apart.
inline constexpr int kBundleFrames = 5;
inline constexpr uint32_t kBundleSmall = 200;
inline constexpr uint32_t kBundleLarge = 800;
inline constexpr uint32_t kBundleStampStep = 20;

// Download states.
inline constexpr int32_t kDownFailed = -1;
inline constexpr int32_t kDownBroken = 0;
inline constexpr int32_t kDownRunning = 1;
inline constexpr int32_t kDownFinished = 2;
inline constexpr int32_t kDownPaused = 3;

// Download: request start time, reply and control payload.
inline constexpr uint32_t kDownloadReplySize = 16;
inline constexpr uint32_t kDownloadTimeFieldsEnd = 11;  // the start time lies in bytes 4 to 10
inline constexpr uint32_t kDownloadControlWord = 5;
inline constexpr uint32_t kDownloadControlSize = 8;
inline constexpr uint8_t kDownloadKindEnd = 2;
inline constexpr uint32_t kDownloadReadTimeoutMs = 8000;
inline constexpr uint32_t kDownloadPausedSleepMs = 5;

}  // namespace recordings

// 0 when the device session is open (reopening it when the tunnel finds it broken),
// or the negative code of SessionOpen; -1001 for a null session or no tunnel.
int32_t EnsureSession(SessionHandle *s);

// The crypto context that decrypts device data, or null for a plain session.
CP2PCrypto *SessionCipher(SessionHandle *s);

// Joins the packets of a search into the host's buffer as they are taken. A packet
// whose whole body would run past the buffer is dropped; the rest go on.
class SearchJoiner {
 public:
  SearchJoiner(CP2PCrypto *crypto, uint8_t *result, uint32_t size) : crypto_(crypto), result_(result), size_(size) {}
  // One response taken from the slot (kRespSlotSize bytes). True when the search
  // is over: the device refused, or the packet carried the end flag.
  bool Add(const uint8_t *frame);
  uint32_t total() const { return total_; }

 private:
  CP2PCrypto *crypto_;
  uint8_t *result_;
  uint32_t size_;
  uint32_t total_ = 0;
  uint8_t work_[5120];
};

// The extended search: keeps up to 400 whole responses and joins them after the
// last one; the first that does not fit ends the copying.
class SearchExStore {
 public:
  explicit SearchExStore(CP2PCrypto *crypto);
  bool ok() const { return store_ != nullptr; }
  // As SearchJoiner::Add; responses past the 400th are read for their end flag only.
  bool Add(const uint8_t *frame);
  size_t stored() const { return count_; }
  // Appends the stored record data to result; the number of bytes written.
  uint32_t Join(uint8_t *result, uint32_t size);

 private:
  CP2PCrypto *crypto_;
  std::unique_ptr<uint8_t[]> store_;
  size_t count_ = 0;
  uint8_t work_[5120];
};

// The recordings as the exports ask for them.
// QVP2P_PBSearch and QVP2P_PBSearchEx: the bytes of record data written, or a negative code.
int32_t Search(SessionHandle *s, const void *request, uint32_t requestLength, void *result, uint32_t resultSize);
int32_t SearchEx(SessionHandle *s, const void *request, uint32_t requestLength, void *result, uint32_t resultSize);
// QVP2P_StartRPlay: starts the playback thread (one at most). 0, -1001, -1012 on the
// playback thread, -1 when the thread cannot be made.
int32_t StartPlayback(SessionHandle *s);
// QVP2P_StopRPlay: stops and joins the playback thread; the state becomes ended. 0,
// or -1012 on a worker or inside a callback of the session.
int32_t StopPlayback(SessionHandle *s);
// QVP2P_PBControl (ex false) and QVP2P_PBControlEx: a start, stop or pause record.
int32_t PlayControl(SessionHandle *s, const void *control, uint32_t length, bool ex);
// QVP2P_PBSetPos: a 20-byte position record. 0, -1001, the check's code on a lost
// session, or -1018 when the device refused it.
int32_t SetPlayPosition(SessionHandle *s, const void *position, uint32_t length);
// QVP2P_GetRPlayStatus: the playback state, or -1 for a null session.
int32_t PlaybackStatus(const SessionHandle *s);
// QVP2P_StartDownload (command 0x4117) and QVP2P_StartDownloadEx (0x4121).
int32_t StartDownload(SessionHandle *s, const void *request, uint32_t length, uint32_t command);
// QVP2P_StopDownload: joins the download thread, then asks the device to stop. 0,
// -1001, or -1012 on a worker or inside a callback of the session.
int32_t StopDownload(SessionHandle *s);
// QVP2P_DownloadPause: pauses a running download, resumes a paused one.
int32_t PauseDownload(SessionHandle *s);
// QVP2P_GetDownloadStatus: the download state, or -1001 for a null session.
int32_t DownloadStatus(const SessionHandle *s);

// Internal requests of playback and download.
int32_t PlaybackStart(SessionHandle *s, const uint8_t *record, uint32_t length, uint32_t command, uint32_t replySize);
int32_t PlaybackStop(SessionHandle *s, const uint8_t *record, uint32_t length);
int32_t DownloadStart(SessionHandle *s, const uint8_t *request, uint32_t length, uint32_t command);
int32_t DownloadStop(SessionHandle *s, const uint8_t *payload, uint32_t length);
int32_t DownloadPauseReq(SessionHandle *s, const uint8_t *payload, uint32_t length);

// The worker threads; each takes the session record.
uint32_t ThreadPlayback(void *session);
uint32_t ThreadDownload(void *session);

// The frame or record buffer of a worker thread: 4 MiB, or null when it cannot be had.
ZeroedBytes AllocRecordingBuffer();

namespace test_seams {
// While set, the playback and download threads cannot obtain their 4 MiB buffer.
void SetRecordingBufferFailure(bool fail);
}  // namespace test_seams

}  // namespace rdz
