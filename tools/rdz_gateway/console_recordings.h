// The console's routes for a camera's SD-card recordings:
//   GET /api/cameras/{id}/recordings?day=YYYY-MM-DD           one calendar day
//   GET /api/cameras/{id}/recordings?from=ID&to=ID             a range (at most 31 days)
//   GET /api/cameras/{id}/recordings/{rid}                     one recording's metadata
//   POST|GET /api/cameras/{id}/recordings/{rid}/download       a download's start, its state
//   GET /api/cameras/{id}/recordings/{rid}/download.mp4        the recording as MP4
// with ID and rid as YYYYMMDDThhmmss on the camera's clock. Each search logs in to
// the camera on a session of its own, on GLib's thread pool, so that a slow or
// vanished camera never holds up the main loop; the answer comes when the
// search ends. Every role may search, and download unless the configuration
// forbids downloads (403).
#pragma once

#include <libsoup/soup.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config.h"
#include "console_downloads.h"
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

 private:
  void Search(SoupServerMessage *msg, const CameraConfig &camera, const RecordingQuery &q);
  const bool allowDownloads_;
  ConsoleDownloads downloads_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rdz::gateway
