// Playback of a camera's SD-card recordings over RTSP:
//   rtsp://HOST:PORT/<camera path>/recordings/<ID>       the recording that starts at ID
//   rtsp://HOST:PORT/<camera path>/recordings/at/<TIME>  from TIME inside the recording
//                                                        that holds it
// with ID and TIME as YYYYMMDDThhmmss on the camera's clock. Each client's media
// has a playback session of its own on the camera (a login of its own: the library
// plays one recording per session), opened when the client asks for the media and
// closed once the media goes. The media are not live: the pipeline paces the
// frames by their time stamps, a PLAY Range seeks the camera (QVP2P_PBSetPos), a
// client that pauses or reads slowly fills the media's queue and the camera is
// paused until it drains (QVP2P_PBControl), and Scale picks the camera's speed.
// The recording's end and a camera that vanishes both end the media's streams.
#pragma once

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "playback_request.h"
#include "recording_search.h"

namespace rdz::gateway {

class Playback;

class PlaybackService {
 public:
  PlaybackService(const std::vector<const CameraConfig *> &cameras, int startTimeoutMs);
  ~PlaybackService();
  PlaybackService(const PlaybackService &) = delete;
  PlaybackService &operator=(const PlaybackService &) = delete;

  // The server whose mount points get a recording's path when a client first
  // names it.
  void Serve(GstRTSPServer *server);
  // Checks each request of the client on a recordings path before the server
  // acts on it (404 unknown, 457, 400/456).
  void AttachClient(GstRTSPClient *client);
  // Ends every playback and waits for their camera sessions to close; the
  // library must still be up.
  void Shutdown();

  // For the media factory (playback.cpp).
  int Resolve(const PlaybackTarget &target, RecordingMeta *meta, uint32_t *baseMs);
  const CameraConfig *CameraOf(const std::string &path) const;
  int startTimeoutMs() const { return startTimeoutMs_; }
  void Adopt(Playback *p);
  void Retire(Playback *p);

 private:
  static GstRTSPStatusCode PreRequest(GstRTSPClient *client, GstRTSPContext *ctx, gpointer self);
  static GstRTSPStatusCode PrePlay(GstRTSPClient *client, GstRTSPContext *ctx, gpointer self);
  static void OnSendMessage(GstRTSPClient *client, GstRTSPContext *ctx, GstRTSPMessage *message, gpointer self);
  bool EnsureMount(const std::string &mount);

  std::vector<const CameraConfig *> cameras_;
  const int startTimeoutMs_;
  GstRTSPServer *server_ = nullptr;

  std::mutex lock_;
  struct Found {
    std::chrono::steady_clock::time_point at;
    int status = 0;
    RecordingMeta meta;
    uint32_t baseMs = 0;
  };
  std::map<std::string, Found> found_;  // by mount, for a few seconds
  std::vector<std::string> mounts_;     // oldest first, bounded
  std::set<Playback *> live_;
  struct Closer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Closer> closers_;
  bool down_ = false;
};

}  // namespace rdz::gateway
