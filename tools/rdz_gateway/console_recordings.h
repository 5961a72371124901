// The console's routes for a camera's SD-card recordings:
//   GET /api/cameras/{id}/recordings?day=YYYY-MM-DD           one calendar day
//   GET /api/cameras/{id}/recordings?from=ID&to=ID             a range (at most 31 days)
//   GET /api/cameras/{id}/recordings/{rid}                     one recording's metadata
// with ID and rid as YYYYMMDDThhmmss on the camera's clock. Each search logs in to
// the camera on a session of its own, on GLib's thread pool, so that a slow or
// vanished camera never holds up the main loop; the answer comes when the
// search ends. Every role may search.
#pragma once

#include <libsoup/soup.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config.h"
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
  ConsoleRecordings();
  ~ConsoleRecordings();
  ConsoleRecordings(const ConsoleRecordings &) = delete;
  ConsoleRecordings &operator=(const ConsoleRecordings &) = delete;

  // what is the path after /api/cameras/{id}/ ("recordings" or "recordings/..."),
  // for a request already allowed (session, method GET).
  void Route(SoupServerMessage *msg, const CameraConfig &camera, const std::string &what);

 private:
  void Search(SoupServerMessage *msg, const CameraConfig &camera, const RecordingQuery &q);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rdz::gateway
