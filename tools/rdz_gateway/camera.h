// One camera behind the gateway: its library session, started while clients
// want it and for a linger time after the last one, and the fan-out of its
// frames to the appsrc elements of every client's media.
#pragma once

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "config.h"

namespace rdz::gateway {

// Audio coding of a camera stream, from the stream header's audio type.
enum class AudioCodec { kUnknown, kNone, kAlaw, kG726 };
const char *AudioName(AudioCodec codec);

struct CameraStatus {
  std::string path;
  std::string state;  // idle, connecting, streaming, stalled, failed
  int clients = 0;
  double fps = 0;
  double kbps = 0;
  uint32_t width = 0, height = 0;
  std::string audio;
  uint64_t videoFrames = 0, audioFrames = 0, dropped = 0, rejected = 0;
  uint32_t streamStarts = 0, streamStops = 0;
  int32_t lastError = 0;
  std::vector<int32_t> events;  // the newest library events, oldest first
};

class Camera {
 public:
  explicit Camera(CameraConfig config);
  ~Camera();
  Camera(const Camera &) = delete;
  Camera &operator=(const Camera &) = delete;

  const CameraConfig &config() const { return config_; }

  // The worker that logs in, starts and stops the camera stream.
  void Start();
  void Stop();

  // A client's media takes and gives back the camera stream.
  void Acquire();
  void Release();

  // Waits for the camera's stream header (it comes with each stream start). The
  // audio coding when one arrived within timeoutMs, else kUnknown.
  AudioCodec WaitForHeader(int timeoutMs);

  // The appsrc elements of one media; audio may be null, else it carries codec.
  // An id for RemoveSink.
  uint64_t AddSink(GstElement *video, GstElement *audio, AudioCodec codec);
  void RemoveSink(uint64_t id);
  // Posts an error on the media of a sink that got no frame for timeoutMs, so that
  // a client does not wait for ever on a camera that sends nothing usable.
  void ExpireSilentSinks(int timeoutMs);

  CameraStatus Status();

  // The console's hooks (camera_control.cpp).
  // What the camera reports besides frames: library events, alarm and human-shape
  // pushes. Called on the library's threads; set before Start.
  enum class Notice { kStream, kAlarm, kHuman };
  using NoticeSink = std::function<void(Notice kind, int32_t code, const std::string &text)>;
  void SetNoticeSink(NoticeSink sink) { notices_ = std::move(sink); }
  // Calls fn with the library session once the camera stream is up, waiting at
  // most timeoutMs; false (fn not called) when it did not come up. The caller
  // holds the camera (Acquire) around it, so the session is not closed meanwhile.
  bool WithSession(int timeoutMs, const std::function<void(QVP2P_HANDLE)> &fn);

  // One line on stderr, stamped and naming the camera's path.
  void Log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  struct Sink;
  static void QVP2P_CDECL OnStream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user);
  static void QVP2P_CDECL OnEvent(QVP2P_HANDLE, int32_t event, void *user);
  static void QVP2P_CDECL OnAlarm(QVP2P_HANDLE, const void *record, uint32_t length, void *user);
  static void QVP2P_CDECL OnHsr(QVP2P_HANDLE, const void *payload, uint32_t length, void *user);
  void Notify(Notice kind, int32_t code, const std::string &text) {
    if (notices_) notices_(kind, code, text);
  }
  NoticeSink notices_;
  void HandleHeader(const uint8_t *data, uint32_t length);
  void HandleFrame(const uint8_t *data, uint32_t length);
  void Deliver(bool video, bool key, uint32_t stampMs, const uint8_t *payload, uint32_t size);
  void Run();
  bool OpenStream();
  void BeginClose();
  // encoder: the record to write back after the stop, or null.
  static void FinishClose(Camera *self, QVP2P_HANDLE h, const uint8_t *encoder);
  static constexpr size_t kEncoderRecordSize = sizeof(QVP2P_VideoInfo);

  const CameraConfig config_;
  std::thread worker_;

  // Demand and the worker's state, under lock_.
  std::mutex lock_;
  std::condition_variable wake_;
  bool quit_ = false;
  int users_ = 0;
  std::chrono::steady_clock::time_point lingerUntil_{};
  QVP2P_HANDLE session_ = nullptr;
  std::array<uint8_t, kEncoderRecordSize> savedEncoder_{};
  bool haveSavedEncoder_ = false;
  bool streaming_ = false;
  std::string state_ = "idle";
  int32_t lastError_ = 0;
  uint32_t streamStarts_ = 0, streamStops_ = 0;
  std::deque<int32_t> events_;
  std::chrono::steady_clock::time_point streamSince_{};
  // A stop waits for the library's frame read to time out: it runs on a thread
  // of its own so that a client arriving meanwhile gets a new camera stream.
  struct Closer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Closer> closers_;

  // Frames, under media_: the header, the sinks and the counters.
  std::mutex media_;
  std::condition_variable headerSeen_;
  AudioCodec audio_ = AudioCodec::kUnknown;
  uint32_t width_ = 0, height_ = 0;
  bool h265_ = false;
  std::vector<std::unique_ptr<Sink>> sinks_;
  uint64_t nextSinkId_ = 1;
  GstClock *clock_ = nullptr;
  bool haveMapping_ = false;
  int64_t stampOffsetNs_ = 0;  // clock time = stamp + offset
  std::chrono::steady_clock::time_point lastFrame_{};
  uint64_t videoFrames_ = 0, audioFrames_ = 0, dropped_ = 0, rejected_ = 0;
  // Rates over the last whole window.
  std::chrono::steady_clock::time_point windowStart_{};
  uint64_t windowFrames_ = 0, windowBytes_ = 0;
  double fps_ = 0, kbps_ = 0;
};

}  // namespace rdz::gateway
