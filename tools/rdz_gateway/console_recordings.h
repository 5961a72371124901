// The console's routes for a camera's SD-card recordings:
//   GET /api/cameras/{id}/recordings?day=YYYY-MM-DD           one calendar day
//   GET /api/cameras/{id}/recordings?from=ID&to=ID             a range (at most 31 days)
//   GET /api/cameras/{id}/recordings/{rid}                     one recording's metadata
//   POST|GET /api/cameras/{id}/recordings/{rid}/download       a download's start, its state
//   GET /api/cameras/{id}/recordings/{rid}/download.mp4        the recording as MP4
//   GET /api/cameras/{id}/recordings/{rid}/play?pos=S          WebSocket: playback (web_playback.h)
// with ID and rid as YYYYMMDDThhmmss on the camera's clock. Each search logs in to
// the camera on a session of its own, on GLib's thread pool, so that a slow or
// vanished camera never holds up the main loop; the answer comes when the
// search ends. Every role may search, and download unless the configuration
// forbids downloads (403).
#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <list>
#include <thread>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config.h"
#include "console_downloads.h"
#include "web_playback.h"
#include "recording_search.h"

namespace rdz::gateway {

// A search's answer in the console's words.
nlohmann::json RecordingJson(const RecordingMeta &m);
// "YYYY-MM-DDThh:mm:ss" on the camera's clock.
std::string IsoOf(const DeviceTime &t);

// What a search request asks for, taken from its query; false with the reason.
struct RecordingQuery {
  DeviceTime from, to;
  std::string one;  // the recording ID of a metadata request, else empty
};
bool ParseRecordingQuery(const std::string &day, const std::string &from, const std::string &to, RecordingQuery *out,
                         std::string *error);

inline constexpr int64_t kMaxSearchSeconds = 31 * 86400;

class ConsoleRecordings {
 public:
  explicit ConsoleRecordings(bool allowDownloads, DownloadLimits limits = {});
  ~ConsoleRecordings();
  ConsoleRecordings(const ConsoleRecordings &) = delete;
  ConsoleRecordings &operator=(const ConsoleRecordings &) = delete;

  // what is the path after /api/cameras/{id}/ ("recordings" or "recordings/..."),
  // for a request with a live session.
  void Route(SoupServerMessage *msg, const CameraConfig &camera, const std::string &what, const char *method);
  // A WebSocket whose handshake Route let pass, on path, for the session of
  // token; camera null when unknown.
  void TakeSocket(SoupServerMessage *msg, SoupWebsocketConnection *conn, const CameraConfig *camera,
                  const std::string &path, const std::string &token);
  // Closes (1008) the playbacks of the sessions that ended says have ended.
  void EndSessions(const std::function<bool(const std::string &token)> &ended);
  static bool IsPlayPath(const std::string &path);

 private:
  void Search(SoupServerMessage *msg, const CameraConfig &camera, const RecordingQuery &q);
  struct Player;
  void EndPlayer(Player *p, int code, const std::string &why);
  const bool allowDownloads_;
  std::list<std::unique_ptr<Player>> players_;
  std::vector<std::unique_ptr<WebPlayback>> closers_;  // stopped, still closing
  ConsoleDownloads downloads_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rdz::gateway
