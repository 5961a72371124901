// What the console does to a camera besides watching it: pan-tilt-zoom moves and
// talk (two-way audio). The library's calls for these wait for the camera's
// answer, so each camera has a worker thread that runs them in the order they
// were asked; results come back on the main loop.
//
// A move is one QVP2P_PtzCtrl with command 0x8101 and an 8-byte body of two
// little-endian u32: the direction (0 stop, 1 up, 2 down, 3 left, 4 right,
// 5 zoom in, 6 zoom out) and the speed (1 slow to 8 fast).
//
// Talk takes 8 kHz mono A-law, the coding of the camera's own audio of type 0:
// the worker opens the camera's talk channel (QVP2P_StartVoice), cuts what it is
// given into 20 ms chunks of 160 bytes for QVP2P_SendVoiceData (five of them fill
// one frame of a PPPP session, below its 1024-byte batch), and closes the channel
// (QVP2P_StopVoice) when the talk ends. A camera whose stream announces G.726
// refuses talk rather than play A-law as noise.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rdz::gateway {

class Camera;

enum class PtzMove { kStop = 0, kUp = 1, kDown = 2, kLeft = 3, kRight = 4, kZoomIn = 5, kZoomOut = 6 };
// "up", "zoom_in", ...; false for any other name.
bool PtzMoveOf(const std::string &name, PtzMove *move);
// The body of a move: direction and speed, little-endian.
std::vector<uint8_t> PtzBody(PtzMove move, uint32_t speed);

inline constexpr size_t kTalkChunkBytes = 160;
inline constexpr uint32_t kTalkParam = 0;
// Audio waiting for the worker beyond this (about 8 s) is dropped, oldest first.
inline constexpr size_t kMaxTalkBacklog = 65536;

class CameraControl {
 public:
  // startTimeoutMs: how long a command waits for the camera stream to come up.
  CameraControl(Camera *camera, int startTimeoutMs);
  // Waits for the job in progress; the rest are dropped (their results too).
  ~CameraControl();
  CameraControl(const CameraControl &) = delete;
  CameraControl &operator=(const CameraControl &) = delete;

  // done(0) or a negative library code, on the main loop; -1 when the camera
  // stream did not come up in time.
  void Ptz(PtzMove move, uint32_t speed, std::function<void(int32_t)> done);

  // Talk: one at a time per camera. TalkOpen is false while another talk runs.
  // opened(0) once the talk channel is open, or a negative code (the talk is then
  // over and needs no TalkClose); both on the main loop.
  bool TalkOpen(std::function<void(int32_t, const std::string &why)> opened);
  void TalkSend(const uint8_t *data, size_t size);
  void TalkClose();
  bool TalkBusy() const { return talking_; }

  // Jobs done and dropped talk bytes, for the status of the console.
  uint64_t droppedTalkBytes() const;

 private:
  void Post(std::function<void()> job);
  void Run();
  // Runs fn on the main loop unless the control is gone by then.
  void Reply(std::function<void()> fn);
  void FlushTalk();

  Camera *camera_;
  int startTimeoutMs_;
  bool talking_ = false;  // main loop only
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
  // Talk state of the worker.
  std::deque<uint8_t> talkBacklog_;  // under lock_
  uint64_t droppedTalk_ = 0;         // under lock_
  bool talkOpen_ = false;            // worker only
  void *talkHandle_ = nullptr;       // worker only: the session talk was opened on
  std::vector<uint8_t> talkCarry_;   // worker only: the part of a chunk still to fill
  std::thread worker_;
};

}  // namespace rdz::gateway
