// Live pictures for browsers, fed by a camera's fan-out as the RTSP clients are:
// WebRTC sessions negotiated by WHEP (an HTTP POST of the SDP offer, the answer
// in the reply, trickled candidates by PATCH, DELETE to end), fragmented MP4 for
// Media Source Extensions where WebRTC fails, and a JPEG of a camera's newest
// key frame. The HTTP side (routes, users, rights) is the caller's: every call
// here has been allowed already. Every call and every callback runs on the
// main loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rdz::gateway {

class Camera;

// An HTTP answer: status, its body's type and the body, and further headers
// (Location, ETag, ...).
struct WebReply {
  int status = 500;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct WebMediaOptions {
  // Offer loopback host candidates (a console and browser on one machine).
  bool loopbackCandidates = true;
  // A WebRTC session whose ICE has not connected, or has been disconnected or
  // failed, for this long is ended and gives its camera back.
  int32_t iceTimeoutMs = 10000;
  // WebRTC and MSE sessions together; more get 503.
  int32_t maxSessions = 64;
  size_t maxOfferBytes = 65536;
  // A session (and a snapshot) waits at most this long for the camera's stream
  // header and first key frame.
  int32_t startTimeoutMs = 10000;
};

class WebMedia {
 public:
  // The camera of a path, or null.
  using FindCamera = std::function<Camera *(const std::string &path)>;

  WebMedia(FindCamera find, WebMediaOptions options);
  ~WebMedia();
  WebMedia(const WebMedia &) = delete;
  WebMedia &operator=(const WebMedia &) = delete;

  // An SDP offer for the camera of `path`: done gets 201 with the answer
  // (application/sdp) and a Location header naming the session's resource
  // ("/api/whep/ID"), or a 4xx/5xx with a plain-text reason.
  void WhepOffer(const std::string &path, const std::string &offer, std::function<void(WebReply)> done);
  // The session resource: PATCH with an application/trickle-ice-sdpfrag body
  // (204), DELETE (200); 404 for an unknown session.
  WebReply WhepPatch(const std::string &session, const std::string &fragment);
  WebReply WhepDelete(const std::string &session);

  // A fragmented MP4 stream of the camera of `path`: onMime once, with the type
  // for MediaSource.addSourceBuffer; then onData with the init segment, then whole
  // fragments; onEnd once, with a reason, after which nothing more is called.
  struct MseCallbacks {
    std::function<void(const std::string &mime)> onMime;
    std::function<void(const uint8_t *data, size_t size)> onData;
    std::function<void(const std::string &why)> onEnd;
  };
  // 0 (and no callback) for an unknown camera or when there are too many sessions.
  uint64_t MseOpen(const std::string &path, MseCallbacks callbacks);
  // Ends an MSE stream; no callback runs after it returns.
  void MseClose(uint64_t id);

  // 200 image/jpeg of the camera's newest key frame, 404 unknown camera, 503
  // when no picture came within the camera's start time.
  void Snapshot(const std::string &path, std::function<void(WebReply)> done);

  // Live WebRTC and MSE sessions.
  size_t Sessions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rdz::gateway
