// Playback of one recording in the browser over a WebSocket, as the live MSE
// socket does: a text message {"mime", "recording", "duration", "position"}, then
// the init segment and one fragment per frame (Fmp4Writer: each fragment's decode
// time is the frame's place in the recording, in ms). The camera plays the
// recording on a session of its own (its own login), started when the socket
// opens and ended when it closes. Text messages from the page steer it:
//   {"op": "pause"} {"op": "resume"} {"op": "seek", "pos": seconds} {"op": "speed", "scale": N}
// mapped to the camera's playback control and position commands; each is
// answered {"ok": op} or {"error": "..."} (the socket stays open), and the first
// fragment at a new position is announced {"position": seconds, "seek": true}.
// The recording's end closes the socket (1000), a camera that fails with 1011.
// Only the video goes to the browser.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "recording_search.h"
#include "web_fmp4.h"

namespace rdz::gateway {

struct PlaybackSink {
  // On the main loop, in the order the session made them.
  std::function<void(const std::string &)> text, binary;
  std::function<void(int code, const std::string &why)> close;
};

class WebPlayback {
 public:
  // Starts at posS seconds into the recording that starts at rid.
  WebPlayback(const CameraConfig &camera, const std::string &rid, double posS, PlaybackSink sink);
  // Stops the session and waits until its camera session has closed.
  ~WebPlayback();
  WebPlayback(const WebPlayback &) = delete;
  WebPlayback &operator=(const WebPlayback &) = delete;

  // A text message of the page (main loop).
  void Message(const std::string &text);
  // Nothing reaches the sink after this; the camera's session ends on the
  // session's own thread (the destructor waits for it).
  void Stop();

 private:
  struct Shared;
  struct Command {
    std::string op;
    uint32_t posMs = 0;
    uint8_t percent = 100;
  };
  void Run(double posS);
  void Post(int kind, const std::string &payload, int code = 0);
  void HandleFrame(const uint8_t *data, uint32_t length);
  int32_t SendControl(uint16_t code, uint8_t speed);
  int32_t SetPosition(uint32_t ms);
  static void QVP2P_CDECL OnStream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user);
  static void QVP2P_CDECL OnEvent(QVP2P_HANDLE, int32_t event, void *user);

  const CameraConfig camera_;
  const std::string rid_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  QVP2P_HANDLE session_ = nullptr;

  std::mutex lock_;
  std::condition_variable wake_;
  bool quit_ = false;
  std::deque<Command> commands_;
  RecordingMeta meta_;
  bool found_ = false;
  // Frames (under lock_).
  int markersDue_ = 0;
  bool needKey_ = true, announce_ = true, seekAnnounce_ = false, ended_ = false;
  bool paused_ = false;
  uint8_t speed_ = 100;
  uint32_t startMs_ = 0;
  Fmp4Writer writer_;
  bool initSent_ = false;
  std::vector<std::string> heldNals_;
  bool heldKey_ = false, haveHeld_ = false;
  uint32_t heldMs_ = 0, lastDuration_ = 40;
};

}  // namespace rdz::gateway
