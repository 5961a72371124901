#include "console_recordings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "http_server.h"

namespace rdz::gateway {

using nlohmann::json;

std::string IsoOf(const DeviceTime &t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned{t.year}, unsigned{t.month}, unsigned{t.day},
                unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
  return buf;
}

json RecordingJson(const RecordingMeta &m) {
  return {{"id", m.id},
          {"start", IsoOf(m.start)},
          {"end", IsoOf(TimeOf(m.StartSeconds() + (m.durationMs + 999) / 1000))},
          {"duration_ms", m.durationMs},
          {"size", m.size},
          {"kind", m.kind == 0 ? "recording" : "listed"},
          {"playable", m.Playable()},
          {"name", m.name}};
}

bool ParseRecordingQuery(const std::string &day, const std::string &from, const std::string &to, RecordingQuery *out,
                         std::string *error) {
  if (!day.empty()) {
    if (!from.empty() || !to.empty()) {
      *error = "give either day or from and to";
      return false;
    }
    if (!ParseDay(day, &out->from)) {
      *error = "day must be YYYY-MM-DD";
      return false;
    }
    out->to = TimeOf(SecondsOf(out->from) + 86399);
    return true;
  }
  if (from.empty() || to.empty()) {
    *error = "give day=YYYY-MM-DD, or from and to as YYYYMMDDThhmmss";
    return false;
  }
  if (!ParseRecordingId(from, &out->from) || !ParseRecordingId(to, &out->to)) {
    *error = "from and to must be YYYYMMDDThhmmss";
    return false;
  }
  const int64_t span = SecondsOf(out->to) - SecondsOf(out->from);
  if (span < 0) {
    *error = "from is after to";
    return false;
  }
  if (span > kMaxSearchSeconds) {
    *error = "a range spans at most 31 days";
    return false;
  }
  return true;
}

namespace {

std::string QueryValue(SoupServerMessage *msg, const char *key) {
  GUri *uri = soup_server_message_get_uri(msg);
  const char *query = uri != nullptr ? g_uri_get_query(uri) : nullptr;
  if (query == nullptr) return "";
  GHashTable *params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
  if (params == nullptr) return "";
  const auto *v = static_cast<const char *>(g_hash_table_lookup(params, key));
  std::string out = v != nullptr ? v : "";
  g_hash_table_unref(params);
  return out;
}

std::string Header(SoupServerMessage *msg, const char *name) {
  const char *v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return v != nullptr ? v : "";
}

// One search on the thread pool; the message waits, paused, for its answer.
struct SearchJob {
  CameraConfig camera;
  RecordingQuery query;
  SoupServerMessage *msg = nullptr;
  bool finished = false;  // the client went before the answer
  gulong finishedHandler = 0;
  std::weak_ptr<bool> alive;
  int32_t rc = 0;
  std::vector<RecordingMeta> found;
  ~SearchJob() {
    if (finishedHandler != 0) g_signal_handler_disconnect(msg, finishedHandler);
    g_object_unref(msg);
  }
};

void Answer(SearchJob *job) {
  SoupServerMessage *msg = job->msg;
  if (job->rc != 0) {
    HttpServer::ReplyError(msg, SOUP_STATUS_BAD_GATEWAY,
                           "the camera's recordings could not be searched (" + std::to_string(job->rc) + ")");
    return;
  }
  if (!job->query.one.empty()) {
    const RecordingMeta *m = FindStartingAt(job->found, job->query.from);
    if (m == nullptr) {
      HttpServer::ReplyError(msg, SOUP_STATUS_NOT_FOUND, "no recording starts at " + job->query.one);
      return;
    }
    HttpServer::ReplyJson(msg, SOUP_STATUS_OK, RecordingJson(*m));
    return;
  }
  json list = json::array();
  for (const RecordingMeta &m : job->found) list.push_back(RecordingJson(m));
  HttpServer::ReplyJson(msg, SOUP_STATUS_OK,
                        {{"camera", job->camera.path},
                         {"from", IsoOf(job->query.from)},
                         {"to", IsoOf(job->query.to)},
                         {"recordings", list}});
}

}  // namespace

ConsoleRecordings::ConsoleRecordings(bool allowDownloads, DownloadLimits limits)
    : allowDownloads_(allowDownloads), downloads_(limits) {}

struct ConsoleRecordings::Player {
  SoupWebsocketConnection *conn = nullptr;
  std::string token;
  std::unique_ptr<WebPlayback> playback;
  bool ended = false;
};

constexpr size_t kMaxPlayers = 16;
constexpr gint64 kMaxPlayMessage = 1024;

ConsoleRecordings::~ConsoleRecordings() {
  *alive_ = false;
  while (!players_.empty()) EndPlayer(players_.front().get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "the gateway stops");
  closers_.clear();
}

bool ConsoleRecordings::IsPlayPath(const std::string &path) {
  const std::string tail = "/play";
  return path.find("/recordings/") != std::string::npos && path.size() > tail.size() &&
         path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

void ConsoleRecordings::EndSessions(const std::function<bool(const std::string &token)> &ended) {
  std::vector<Player *> gone;
  for (const auto &p : players_)
    if (ended(p->token)) gone.push_back(p.get());
  for (Player *p : gone) EndPlayer(p, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "the session ended");
}

void ConsoleRecordings::EndPlayer(Player *p, int code, const std::string &why) {
  if (!p->ended) {
    p->ended = true;
    g_signal_handlers_disconnect_by_data(p->conn, p);
    if (p->playback) {
      p->playback->Stop();
      closers_.push_back(std::move(p->playback));
    }
    if (soup_websocket_connection_get_state(p->conn) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(p->conn, static_cast<gushort>(code), why.c_str());
  }
  // Stopped sessions are freed at the end, or the oldest once many have gathered
  // (its camera session has long closed by then).
  if (closers_.size() > 32) closers_.erase(closers_.begin());
  for (auto it = players_.begin(); it != players_.end(); ++it) {
    if (it->get() != p) continue;
    std::unique_ptr<Player> gone = std::move(*it);
    players_.erase(it);
    g_object_unref(gone->conn);
    break;
  }
}

void ConsoleRecordings::TakeSocket(SoupServerMessage *msg, SoupWebsocketConnection *conn, const CameraConfig *camera,
                                   const std::string &path, const std::string &token) {
  auto p = std::make_unique<Player>();
  p->conn = SOUP_WEBSOCKET_CONNECTION(g_object_ref(conn));
  p->token = token;
  Player *raw = p.get();
  players_.push_back(std::move(p));
  soup_websocket_connection_set_max_incoming_payload_size(conn, kMaxPlayMessage);
  soup_websocket_connection_set_keepalive_interval(conn, 15);
  // /api/cameras/{id}/recordings/{rid}/play
  const size_t end = path.size() - std::string("/play").size();
  const size_t begin = path.rfind('/', end - 1) + 1;
  const std::string rid = path.substr(begin, end - begin);
  DeviceTime t;
  const std::string posText = QueryValue(msg, "pos");
  char *stop = nullptr;
  const double pos = posText.empty() ? 0.0 : std::strtod(posText.c_str(), &stop);
  if (camera == nullptr) return EndPlayer(raw, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "no such camera");
  if (!ParseRecordingId(rid, &t)) return EndPlayer(raw, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "a recording ID is YYYYMMDDThhmmss");
  if ((stop != nullptr && *stop != '\0') || !std::isfinite(pos) || pos < 0 || pos > 86400.0)
    return EndPlayer(raw, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "pos is a position in seconds");
  if (players_.size() > kMaxPlayers)
    return EndPlayer(raw, 1013, "too many playbacks at once");
  g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection *c, gpointer data) {
                     auto *self = static_cast<ConsoleRecordings *>(g_object_get_data(G_OBJECT(c), "rdz-recordings"));
                     self->EndPlayer(static_cast<Player *>(data), SOUP_WEBSOCKET_CLOSE_NORMAL, "");
                   }),
                   raw);
  g_signal_connect(conn, "message", G_CALLBACK(+[](SoupWebsocketConnection *c, gint type, GBytes *message, gpointer data) {
                     auto *self = static_cast<ConsoleRecordings *>(g_object_get_data(G_OBJECT(c), "rdz-recordings"));
                     auto *p = static_cast<Player *>(data);
                     if (type != SOUP_WEBSOCKET_DATA_TEXT)
                       return self->EndPlayer(p, SOUP_WEBSOCKET_CLOSE_UNSUPPORTED_DATA, "text commands expected");
                     gsize n = 0;
                     const auto *bytes = static_cast<const char *>(g_bytes_get_data(message, &n));
                     if (p->playback) p->playback->Message(std::string(bytes != nullptr ? bytes : "", n));
                   }),
                   raw);
  g_object_set_data(G_OBJECT(conn), "rdz-recordings", this);
  PlaybackSink sink;
  sink.text = [conn](const std::string &text) {
    if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_send_text(conn, text.c_str());
  };
  sink.binary = [conn](const std::string &bytes) {
    if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_send_binary(conn, bytes.data(), bytes.size());
  };
  sink.close = [this, raw](int code, const std::string &why) { EndPlayer(raw, code, why); };
  raw->playback = std::make_unique<WebPlayback>(*camera, RecordingIdOf(t), pos, std::move(sink));
}

void ConsoleRecordings::Route(SoupServerMessage *msg, const CameraConfig &camera, const std::string &what,
                              const char *method) {
  const auto only = [&](const char *allowed) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", allowed);
    HttpServer::ReplyError(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, std::string("use ") + allowed);
  };
  RecordingQuery q;
  std::string error;
  // recordings/{rid}/download and recordings/{rid}/download.mp4
  const size_t second = what.find('/', what.find('/') + 1);
  if (what != "recordings" && second != std::string::npos) {
    const std::string rid = what.substr(what.find('/') + 1, second - what.find('/') - 1);
    const std::string tail = what.substr(second + 1);
    if (tail == "play") {
      if (method != SOUP_METHOD_GET) return only("GET");
      if (g_ascii_strcasecmp(Header(msg, "Upgrade").c_str(), "websocket") != 0) {
        HttpServer::ReplyError(msg, SOUP_STATUS_BAD_REQUEST, "a WebSocket upgrade expected");
        return;
      }
      return;  // the handshake follows; TakeSocket takes the connection
    }
    if (tail != "download" && tail != "download.mp4") {
      HttpServer::ReplyError(msg, SOUP_STATUS_NOT_FOUND, "no such call");
      return;
    }
    const bool post = method == SOUP_METHOD_POST;
    if (tail == "download.mp4" && method != SOUP_METHOD_GET) return only("GET");
    if (tail == "download" && method != SOUP_METHOD_GET && !post) return only("GET, POST");
    if (!allowDownloads_) {
      HttpServer::ReplyError(msg, SOUP_STATUS_FORBIDDEN, "downloads are turned off in this console");
      return;
    }
    if (!ParseRecordingId(rid, &q.from)) {
      HttpServer::ReplyError(msg, SOUP_STATUS_BAD_REQUEST, "a recording ID is YYYYMMDDThhmmss");
      return;
    }
    const std::string canonical = RecordingIdOf(q.from);
    if (tail == "download.mp4") return downloads_.Serve(msg, camera, canonical);
    if (post) return downloads_.Start(msg, camera, canonical);
    return downloads_.Progress(msg, camera, canonical);
  }
  if (method != SOUP_METHOD_GET) return only("GET");
  if (what == "recordings") {
    if (!ParseRecordingQuery(QueryValue(msg, "day"), QueryValue(msg, "from"), QueryValue(msg, "to"), &q, &error)) {
      HttpServer::ReplyError(msg, SOUP_STATUS_BAD_REQUEST, error);
      return;
    }
    return Search(msg, camera, q);
  }
  const std::string rid = what.substr(what.find('/') + 1);
  if (!ParseRecordingId(rid, &q.from)) {
    HttpServer::ReplyError(msg, SOUP_STATUS_BAD_REQUEST, "a recording ID is YYYYMMDDThhmmss");
    return;
  }
  q.to = q.from;
  q.one = rid;
  Search(msg, camera, q);
}

void ConsoleRecordings::Search(SoupServerMessage *msg, const CameraConfig &camera, const RecordingQuery &q) {
  auto *job = new SearchJob;
  job->camera = camera;
  job->query = q;
  job->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  job->alive = alive_;
  job->finishedHandler = g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage *, gpointer data) {
                                            static_cast<SearchJob *>(data)->finished = true;
                                          }),
                                          job);
  // A status now, so that libsoup takes the request as answered; the real one
  // replaces it.
  soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
  soup_server_message_pause(msg);
  GTask *task = g_task_new(nullptr, nullptr, +[](GObject *, GAsyncResult *result, gpointer) {
    auto *done = static_cast<SearchJob *>(g_task_get_task_data(G_TASK(result)));
    const auto alive = done->alive.lock();
    if (done->finished) return;
    if (!alive || !*alive) {
      HttpServer::ReplyError(done->msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "the console is stopping");
    } else {
      Answer(done);
    }
    soup_server_message_unpause(done->msg);
  }, nullptr);
  g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<SearchJob *>(data); });
  g_task_run_in_thread(task, [](GTask *t, gpointer, gpointer data, GCancellable *) {
    auto *work = static_cast<SearchJob *>(data);
    QVP2P_HANDLE h = nullptr;
    work->rc = QVP2P_Login(&h, work->camera.uid.c_str(), work->camera.user.c_str(), work->camera.password.c_str());
    if (work->rc == 0) {
      work->rc = SearchRange(h, work->query.from, work->query.to, &work->found);
      QVP2P_Logout(h);
    }
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

}  // namespace rdz::gateway
