#include "console_api.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>

#include "RiDizIvo.h"

namespace rdz::gateway {
namespace {

using nlohmann::json;

constexpr int kKeepAliveTicks = 15;
constexpr guint kSocketKeepAliveS = 15;
constexpr size_t kMaxMseIncoming = 1024;
constexpr int kCloseTryAgainLater = 1013;  // libsoup names no such close code

// libsoup interns request methods; it has no name of its own for this one.
const char *MethodPatch() {
  return g_intern_static_string("PATCH");
}

std::string NowIso() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

const char *StreamEventText(int32_t code) {
  switch (code) {
    case QVP2P_EVENT_RECONNECT_PENDING:
      return "reconnect pending";
    case QVP2P_EVENT_STREAM_STARTED:
      return "stream started";
    case QVP2P_EVENT_STREAM_FAILED:
      return "stream failed";
    case QVP2P_EVENT_RECONNECT_BEGIN:
      return "reconnecting";
    case QVP2P_EVENT_LOGOUT:
      return "logged out";
    default:
      return "camera event";
  }
}

std::string Header(SoupServerMessage *msg, const char *name) {
  const char *v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return v != nullptr ? v : "";
}

std::string BodyOf(SoupServerMessage *msg) {
  SoupMessageBody *b = soup_server_message_get_request_body(msg);
  if (b == nullptr) return "";
  GBytes *bytes = soup_message_body_flatten(b);
  gsize n = 0;
  const auto *p = static_cast<const char *>(g_bytes_get_data(bytes, &n));
  std::string out(p != nullptr ? p : "", n);
  g_bytes_unref(bytes);
  return out;
}

// A request answered later: the message stays referenced, and its answer is
// dropped when the client has gone meanwhile.
struct Pending {
  SoupServerMessage *msg;
  bool finished = false;
  explicit Pending(SoupServerMessage *m) : msg(SOUP_SERVER_MESSAGE(g_object_ref(m))) {
    // A status now, so that libsoup takes the request as answered (and does not
    // try a WebSocket handshake on it); the real answer replaces it.
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
    soup_server_message_pause(msg);
  }
  ~Pending() { g_object_unref(msg); }
  Pending(const Pending &) = delete;
  Pending &operator=(const Pending &) = delete;
};
using PendingRef = std::shared_ptr<Pending>;

PendingRef Hold(SoupServerMessage *msg) {
  auto p = std::make_shared<Pending>(msg);
  auto *weak = new std::weak_ptr<Pending>(p);
  g_signal_connect_data(
      msg, "finished",
      G_CALLBACK(+[](SoupServerMessage *, gpointer data) {
        if (auto p = static_cast<std::weak_ptr<Pending> *>(data)->lock()) p->finished = true;
      }),
      weak, [](gpointer data, GClosure *) { delete static_cast<std::weak_ptr<Pending> *>(data); },
      static_cast<GConnectFlags>(0));
  return p;
}

void Resume(const PendingRef &p) {
  if (!p->finished) soup_server_message_unpause(p->msg);
}

bool IsUpgrade(SoupServerMessage *msg) {
  return g_ascii_strcasecmp(Header(msg, "Upgrade").c_str(), "websocket") == 0;
}

}  // namespace

json ConsoleEvent::Json() const {
  return {{"time", time}, {"camera", camera}, {"kind", kind}, {"code", code}, {"text", text}};
}

std::string ConsoleState(const CameraStatus &s) {
  if (s.state == "streaming") return "live";
  if (s.state == "stalled") return "reconnecting";
  if (s.state == "failed") return "offline";
  if (s.state == "connecting") return "connecting";
  return "idle";
}

// Notices of the cameras, from the library's threads to the main loop.
struct ConsoleApi::Queue {
  std::mutex lock;
  std::deque<ConsoleEvent> events;
  bool scheduled = false;
  std::function<void(const ConsoleEvent &)> consumer;  // main loop only

  static constexpr size_t kMaxQueued = 1024;

  void Push(ConsoleEvent e, const std::shared_ptr<Queue> &self) {
    std::lock_guard<std::mutex> g(lock);
    if (events.size() >= kMaxQueued) events.pop_front();
    events.push_back(std::move(e));
    if (scheduled) return;
    scheduled = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto q = static_cast<std::weak_ptr<Queue> *>(data)->lock();
          if (!q) return G_SOURCE_REMOVE;
          std::deque<ConsoleEvent> batch;
          {
            std::lock_guard<std::mutex> g(q->lock);
            batch.swap(q->events);
            q->scheduled = false;
          }
          for (const auto &ev : batch)
            if (q->consumer) q->consumer(ev);
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Queue>(self), [](gpointer data) { delete static_cast<std::weak_ptr<Queue> *>(data); });
  }
};

struct ConsoleApi::EventStream {
  SoupServerMessage *msg = nullptr;
  std::string token;
  gulong finishedId = 0;
  bool ending = false;  // its body is complete; nothing more is sent
};

struct ConsoleApi::Socket {
  enum class Kind { kTalk, kMse } kind = Kind::kTalk;
  SoupWebsocketConnection *conn = nullptr;
  std::string token;
  std::string path;
  Camera *camera = nullptr;
  uint64_t mse = 0;
  bool closed = false;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

ConsoleApi::ConsoleApi(HttpServer *http, const std::vector<Camera *> &cameras, const ConsoleConfig &config,
                       int startTimeoutMs)
    : http_(http),
      cameras_(cameras),
      config_(config),
      sessions_(config.users, config.sessionIdleS, config.sessionMaxS),
      queue_(std::make_shared<Queue>()) {
  queue_->consumer = [this](const ConsoleEvent &e) { Publish(e); };
  for (Camera *c : cameras_) {
    controls_[c] = std::make_unique<CameraControl>(c, startTimeoutMs);
    states_[c] = "idle";
    std::weak_ptr<Queue> weak = queue_;
    const std::string path = c->config().path;
    c->SetNoticeSink([weak, path](Camera::Notice kind, int32_t code, const std::string &text) {
      auto q = weak.lock();
      if (!q) return;
      ConsoleEvent e;
      e.time = NowIso();
      e.camera = path;
      e.code = code;
      if (kind == Camera::Notice::kAlarm) {
        e.kind = "alarm";
        e.text = text;
      } else if (kind == Camera::Notice::kHuman) {
        e.kind = "human";
        e.text = text;
      } else {
        e.kind = "stream";
        e.text = StreamEventText(code);
      }
      q->Push(std::move(e), q);
    });
  }
  WebMediaOptions media;
  media.startTimeoutMs = startTimeoutMs;
  media_ = std::make_unique<WebMedia>([this](const std::string &path) { return Find(path); }, media);
  recordings_ = std::make_unique<ConsoleRecordings>(config_.allowDownloads);
  soup_server_remove_websocket_extension(http_->soup(), SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
  soup_server_add_handler(http_->soup(), "/api", OnApi, this, nullptr);
  soup_server_add_websocket_handler(http_->soup(), "/api", nullptr, nullptr, OnWebsocket, this, nullptr);
}

ConsoleApi::~ConsoleApi() {
  *alive_ = false;
  queue_->consumer = nullptr;
  soup_server_remove_handler(http_->soup(), "/api");
  for (auto &s : sockets_) {
    *s->alive = false;
    g_signal_handlers_disconnect_by_data(s->conn, s.get());
    CloseSocket(s.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "the gateway stops");
    g_object_unref(s->conn);
  }
  sockets_.clear();
  for (auto &s : streams_) {
    g_signal_handler_disconnect(s->msg, s->finishedId);
    g_object_unref(s->msg);
  }
  streams_.clear();
  media_.reset();
  // The workers finish what they hold (a talk's close included) before the
  // cameras stop.
  controls_.clear();
  for (Camera *c : cameras_) c->SetNoticeSink(nullptr);
}

Camera *ConsoleApi::Find(const std::string &path) const {
  for (Camera *c : cameras_)
    if (c->config().path == path) return c;
  return nullptr;
}

bool ConsoleApi::CrossSite(SoupServerMessage *msg) const {
  if (Header(msg, "Sec-Fetch-Site") == "cross-site") return true;
  const std::string origin = Header(msg, "Origin");
  if (origin.empty()) return false;
  const std::string host = Header(msg, "Host");
  const std::string own = std::string(http_->tls() ? "https://" : "http://") + host;
  return host.empty() || g_ascii_strcasecmp(origin.c_str(), own.c_str()) != 0;
}

std::string ConsoleApi::TokenOf(SoupServerMessage *msg) const {
  const std::string cookies = Header(msg, "Cookie");
  const std::string key = std::string(kSessionCookie) + "=";
  size_t at = 0;
  while (at < cookies.size()) {
    while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';')) ++at;
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    if (cookies.compare(at, key.size(), key) == 0) return cookies.substr(at + key.size(), end - at - key.size());
    at = end;
  }
  return "";
}

const ConsoleSession *ConsoleApi::SessionOf(SoupServerMessage *msg) {
  const std::string token = TokenOf(msg);
  return token.empty() ? nullptr : sessions_.Find(token);
}

void ConsoleApi::OnApi(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer self) {
  static_cast<ConsoleApi *>(self)->Route(msg, path != nullptr ? path : "");
}

void ConsoleApi::Route(SoupServerMessage *msg, const std::string &path) {
  const char *method = soup_server_message_get_method(msg);
  const bool changes = method == SOUP_METHOD_POST || method == MethodPatch() || method == SOUP_METHOD_DELETE ||
                       method == SOUP_METHOD_PUT || IsUpgrade(msg);
  if (changes && CrossSite(msg)) {
    HttpServer::ReplyError(msg, SOUP_STATUS_FORBIDDEN, "cross-site request refused");
    return;
  }
  const auto wrongMethod = [&](const char *allow) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", allow);
    HttpServer::ReplyError(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, std::string("use ") + allow);
  };
  if (path == "/api/login") {
    if (method != SOUP_METHOD_POST) return wrongMethod("POST");
    return Login(msg);
  }
  const ConsoleSession *session = SessionOf(msg);
  if (session == nullptr) {
    HttpServer::ReplyError(msg, SOUP_STATUS_UNAUTHORIZED, "no session; log in first");
    return;
  }
  const bool op = session->role == Role::kOperator;
  if (path == "/api/logout") {
    if (method != SOUP_METHOD_POST) return wrongMethod("POST");
    return Logout(msg);
  }
  if (path == "/api/me") {
    if (method != SOUP_METHOD_GET) return wrongMethod("GET");
    HttpServer::ReplyJson(msg, SOUP_STATUS_OK,
                          {{"user", session->user}, {"role", RoleName(session->role)},
                           {"downloads", config_.allowDownloads}});
    return;
  }
  if (path == "/api/cameras") {
    if (method != SOUP_METHOD_GET) return wrongMethod("GET");
    return Cameras(msg);
  }
  if (path == "/api/events") {
    if (method != SOUP_METHOD_GET) return wrongMethod("GET");
    return Events(msg, TokenOf(msg));
  }
  const std::string whep = "/api/whep/";
  if (path.compare(0, whep.size(), whep) == 0 && path.size() > whep.size()) {
    const std::string sid = path.substr(whep.size());
    WebReply r;
    if (method == MethodPatch()) {
      if (Header(msg, "Content-Type").rfind("application/trickle-ice-sdpfrag", 0) != 0) {
        HttpServer::ReplyError(msg, SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE, "application/trickle-ice-sdpfrag expected");
        return;
      }
      r = media_->WhepPatch(sid, BodyOf(msg));
    } else if (method == SOUP_METHOD_DELETE) {
      r = media_->WhepDelete(sid);
    } else {
      return wrongMethod("PATCH, DELETE");
    }
    for (const auto &[k, v] : r.headers)
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), k.c_str(), v.c_str());
    HttpServer::Reply(msg, r.status, r.contentType, r.body);
    return;
  }
  // /api/cameras/{id}/{what}
  const std::string prefix = "/api/cameras/";
  if (path.compare(0, prefix.size(), prefix) == 0) {
    const size_t slash = path.find('/', prefix.size());
    const std::string id = path.substr(prefix.size(), slash == std::string::npos ? std::string::npos : slash - prefix.size());
    const std::string what = slash == std::string::npos ? "" : path.substr(slash + 1);
    Camera *camera = Find(id);
    if (camera == nullptr || what.empty()) {
      HttpServer::ReplyError(msg, SOUP_STATUS_NOT_FOUND, "no such camera");
      return;
    }
    if (what == "ptz") {
      if (method != SOUP_METHOD_POST) return wrongMethod("POST");
      if (!op) return HttpServer::ReplyError(msg, SOUP_STATUS_FORBIDDEN, "PTZ needs the operator role");
      return Ptz(msg, camera);
    }
    if (what == "talk" || what == "mse") {
      if (method != SOUP_METHOD_GET) return wrongMethod("GET");
      if (what == "talk" && !op) return HttpServer::ReplyError(msg, SOUP_STATUS_FORBIDDEN, "talk needs the operator role");
      if (!IsUpgrade(msg)) return HttpServer::ReplyError(msg, SOUP_STATUS_BAD_REQUEST, "a WebSocket upgrade expected");
      if (what == "talk" && controls_[camera]->TalkBusy())
        return HttpServer::ReplyError(msg, SOUP_STATUS_CONFLICT, "someone else is talking on this camera");
      return;  // the handshake follows; OnWebsocket takes the connection
    }
    if (what == "whep") {
      if (method != SOUP_METHOD_POST) return wrongMethod("POST");
      return Whep(msg, id);
    }
    if (what == "snapshot.jpg") {
      if (method != SOUP_METHOD_GET) return wrongMethod("GET");
      return Snapshot(msg, id);
    }
    if (what == "recordings" || what.rfind("recordings/", 0) == 0) {
      return recordings_->Route(msg, camera->config(), what, method);
    }
  }
  HttpServer::ReplyError(msg, SOUP_STATUS_NOT_FOUND, "no such call");
}

// A password check: the hash runs on GLib's thread pool, so that logins never
// hold up the main loop.
struct LoginJob {
  std::string user, password, hash;
  bool ok = false;
  std::weak_ptr<bool> alive;
  ConsoleApi *api = nullptr;
  PendingRef pending;
};

void ConsoleApi::Login(SoupServerMessage *msg) {
  const json j = json::parse(BodyOf(msg), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("user") || !j.contains("password") || !j.at("user").is_string() ||
      !j.at("password").is_string()) {
    HttpServer::ReplyError(msg, SOUP_STATUS_BAD_REQUEST, "expected {\"user\": ..., \"password\": ...}");
    return;
  }
  if (loginsInFlight_ >= kMaxLoginsInFlight) {
    HttpServer::ReplyError(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "too many logins at once; try again");
    return;
  }
  ++loginsInFlight_;
  auto *job = new LoginJob;
  job->user = j.at("user").get<std::string>();
  job->password = j.at("password").get<std::string>();
  job->hash = sessions_.HashOf(job->user);
  job->alive = alive_;
  job->api = this;
  job->pending = Hold(msg);
  GTask *task = g_task_new(nullptr, nullptr, +[](GObject *, GAsyncResult *result, gpointer) {
    auto *done = static_cast<LoginJob *>(g_task_get_task_data(G_TASK(result)));
    const auto alive = done->alive.lock();
    if (!alive || !*alive) return;
    --done->api->loginsInFlight_;
    if (!done->pending->finished) done->api->FinishLogin(done->pending->msg, done->user, done->ok);
    Resume(done->pending);
  }, nullptr);
  g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<LoginJob *>(data); });
  g_task_run_in_thread(task, [](GTask *t, gpointer, gpointer data, GCancellable *) {
    auto *work = static_cast<LoginJob *>(data);
    work->ok = CheckPassword(work->password, work->hash);
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

void ConsoleApi::FinishLogin(SoupServerMessage *msg, const std::string &user, bool passwordOk) {
  Role role = Role::kViewer;
  const std::string token = passwordOk ? sessions_.Open(user, &role) : std::string();
  GInetSocketAddress *remote = G_INET_SOCKET_ADDRESS(soup_server_message_get_remote_address(msg));
  gchar *from = remote != nullptr ? g_inet_address_to_string(g_inet_socket_address_get_address(remote)) : nullptr;
  if (token.empty()) {
    std::fprintf(stderr, "rdz_gateway: console: login refused from %s\n", from != nullptr ? from : "?");
    g_free(from);
    HttpServer::ReplyError(msg, SOUP_STATUS_UNAUTHORIZED, "wrong user or password");
    return;
  }
  std::fprintf(stderr, "rdz_gateway: console: %s logged in (%s) from %s\n", user.c_str(), RoleName(role),
               from != nullptr ? from : "?");
  g_free(from);
  std::string cookie = std::string(kSessionCookie) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/";
  if (http_->tls()) cookie += "; Secure";
  soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie", cookie.c_str());
  HttpServer::ReplyJson(msg, SOUP_STATUS_OK, {{"user", user}, {"role", RoleName(role)}});
}

void ConsoleApi::Logout(SoupServerMessage *msg) {
  const std::string token = TokenOf(msg);
  sessions_.Logout(token);
  Tick();  // its event streams and sockets end now
  std::string cookie = std::string(kSessionCookie) + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";
  if (http_->tls()) cookie += "; Secure";
  soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie", cookie.c_str());
  HttpServer::Reply(msg, SOUP_STATUS_NO_CONTENT, "", "");
}

void ConsoleApi::Cameras(SoupServerMessage *msg) {
  json list = json::array();
  for (Camera *c : cameras_) {
    const CameraStatus s = c->Status();
    list.push_back({{"id", c->config().path},
                    {"name", c->config().path},
                    {"state", ConsoleState(s)},
                    {"fps", s.fps},
                    {"kbps", s.kbps},
                    {"width", s.width},
                    {"height", s.height},
                    {"audio", s.audio}});
  }
  HttpServer::ReplyJson(msg, SOUP_STATUS_OK, list);
}

// ---- Events ----

void ConsoleApi::Events(SoupServerMessage *msg, const std::string &token) {
  if (streams_.size() >= kMaxEventStreams) {
    HttpServer::ReplyError(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "too many event streams");
    return;
  }
  SoupMessageHeaders *h = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
  soup_message_headers_set_content_type(h, "text/event-stream", nullptr);
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  soup_message_headers_replace(h, "X-Accel-Buffering", "no");
  // An ended stream ends its connection too, so that the browser sees it go.
  soup_message_headers_replace(h, "Connection", "close");
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  auto s = std::make_unique<EventStream>();
  s->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  s->token = token;
  EventStream *raw = s.get();
  using Owner = std::pair<ConsoleApi *, EventStream *>;
  s->finishedId = g_signal_connect_data(
      msg, "finished", G_CALLBACK(+[](SoupServerMessage *, gpointer data) {
        auto *owner = static_cast<Owner *>(data);
        owner->first->EndStream(owner->second);
      }),
      new Owner(this, raw), [](gpointer data, GClosure *) { delete static_cast<Owner *>(data); },
      static_cast<GConnectFlags>(0));
  streams_.push_back(std::move(s));
  // The state of every camera first, so that a page has it at once.
  std::string text = "retry: 2000\n\n";
  for (Camera *c : cameras_) {
    ConsoleEvent e{NowIso(), c->config().path, "state", 0, ConsoleState(c->Status())};
    text += "data: " + e.Json().dump() + "\n\n";
  }
  Send(raw, text);
}

void ConsoleApi::Send(EventStream *s, const std::string &text) {
  if (s->ending) return;
  soup_message_body_append(soup_server_message_get_response_body(s->msg), SOUP_MEMORY_COPY, text.data(), text.size());
  soup_server_message_unpause(s->msg);
}

void ConsoleApi::EndStream(EventStream *s) {
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (it->get() != s) continue;
    g_signal_handler_disconnect(s->msg, s->finishedId);
    g_object_unref(s->msg);
    streams_.erase(it);
    return;
  }
}

void ConsoleApi::Publish(const ConsoleEvent &e) {
  const std::string text = "data: " + e.Json().dump() + "\n\n";
  for (auto &s : streams_) Send(s.get(), text);
}

void ConsoleApi::Tick() {
  sessions_.Expire();
  ++ticks_;
  for (Camera *c : cameras_) {
    const std::string now = ConsoleState(c->Status());
    if (now == states_[c]) continue;
    states_[c] = now;
    Publish({NowIso(), c->config().path, "state", 0, now});
  }
  // Streams of ended sessions are completed; the others get a comment now and then.
  std::vector<EventStream *> ended;
  for (auto &s : streams_) {
    if (!sessions_.Alive(s->token))
      ended.push_back(s.get());
    else if (ticks_ % kKeepAliveTicks == 0)
      Send(s.get(), ":\n\n");
  }
  for (EventStream *s : ended) {
    if (s->ending) continue;
    s->ending = true;
    soup_message_body_complete(soup_server_message_get_response_body(s->msg));
    soup_server_message_unpause(s->msg);
  }
  for (auto &s : sockets_)
    if (!s->closed && !sessions_.Alive(s->token)) CloseSocket(s.get(), SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "the session ended");
  recordings_->EndSessions([this](const std::string &token) { return !sessions_.Alive(token); });
}

// ---- PTZ ----

void ConsoleApi::Ptz(SoupServerMessage *msg, Camera *camera) {
  const json j = json::parse(BodyOf(msg), nullptr, false);
  PtzMove move = PtzMove::kStop;
  if (j.is_discarded() || !j.is_object() || !j.contains("move") || !j.at("move").is_string() ||
      !PtzMoveOf(j.at("move").get<std::string>(), &move)) {
    HttpServer::ReplyError(msg, SOUP_STATUS_BAD_REQUEST,
                           "expected {\"move\": up, down, left, right, zoom_in, zoom_out or stop}");
    return;
  }
  uint32_t speed = 4;
  if (j.contains("speed")) {
    const json &v = j.at("speed");
    if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 8) {
      HttpServer::ReplyError(msg, SOUP_STATUS_BAD_REQUEST, "speed: a whole number from 1 to 8");
      return;
    }
    speed = v.get<uint32_t>();
  }
  PendingRef p = Hold(msg);
  std::weak_ptr<bool> alive = alive_;
  controls_[camera]->Ptz(move, speed, [p, alive](int32_t r) {
    if (p->finished) return;
    if (r == 0)
      HttpServer::Reply(p->msg, SOUP_STATUS_NO_CONTENT, "", "");
    else
      HttpServer::ReplyError(p->msg, r == -1 ? SOUP_STATUS_SERVICE_UNAVAILABLE : SOUP_STATUS_BAD_GATEWAY,
                             r == -1 ? "the camera is not reachable" : "the camera refused (" + std::to_string(r) + ")");
    Resume(p);
  });
}

// ---- Media ----

void ConsoleApi::Whep(SoupServerMessage *msg, const std::string &path) {
  if (Header(msg, "Content-Type").rfind("application/sdp", 0) != 0) {
    HttpServer::ReplyError(msg, SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE, "application/sdp expected");
    return;
  }
  PendingRef p = Hold(msg);
  std::weak_ptr<bool> alive = alive_;
  media_->WhepOffer(path, BodyOf(msg), [p, alive](const WebReply &r) {
    if (!alive.lock() || !*alive.lock()) return;
    for (const auto &[k, v] : r.headers)
      soup_message_headers_replace(soup_server_message_get_response_headers(p->msg), k.c_str(), v.c_str());
    HttpServer::Reply(p->msg, r.status, r.contentType, r.body);
    Resume(p);
  });
}

void ConsoleApi::Snapshot(SoupServerMessage *msg, const std::string &path) {
  PendingRef p = Hold(msg);
  std::weak_ptr<bool> alive = alive_;
  media_->Snapshot(path, [p, alive](const WebReply &r) {
    if (!alive.lock() || !*alive.lock()) return;
    for (const auto &[k, v] : r.headers)
      soup_message_headers_replace(soup_server_message_get_response_headers(p->msg), k.c_str(), v.c_str());
    HttpServer::Reply(p->msg, r.status, r.contentType, r.body);
    Resume(p);
  });
}

// ---- WebSockets ----

void ConsoleApi::OnWebsocket(SoupServer *, SoupServerMessage *msg, const char *path, SoupWebsocketConnection *conn,
                             gpointer data) {
  auto *self = static_cast<ConsoleApi *>(data);
  if (path != nullptr && ConsoleRecordings::IsPlayPath(path)) {
    const std::string full = path;
    const std::string cameras = "/api/cameras/";
    const size_t slash = full.find('/', cameras.size());
    Camera *camera = slash == std::string::npos ? nullptr : self->Find(full.substr(cameras.size(), slash - cameras.size()));
    self->recordings_->TakeSocket(msg, conn, camera != nullptr ? &camera->config() : nullptr, full, self->TokenOf(msg));
    return;
  }
  auto s = std::make_unique<Socket>();
  s->conn = SOUP_WEBSOCKET_CONNECTION(g_object_ref(conn));
  s->token = self->TokenOf(msg);
  const std::string p = path != nullptr ? path : "";
  const std::string prefix = "/api/cameras/";
  const size_t slash = p.find('/', prefix.size());
  s->path = slash == std::string::npos ? "" : p.substr(prefix.size(), slash - prefix.size());
  s->kind = p.size() > 5 && p.compare(p.size() - 5, 5, "/talk") == 0 ? Socket::Kind::kTalk : Socket::Kind::kMse;
  s->camera = self->Find(s->path);
  Socket *raw = s.get();
  self->sockets_.push_back(std::move(s));
  g_signal_connect(conn, "closed", G_CALLBACK(OnSocketClosed), raw);
  // A close the server starts, or a message too large (libsoup drops that
  // connection at once), lets go of the camera now, not when the client has
  // answered or the socket has finished closing.
  g_signal_connect(conn, "closing", G_CALLBACK(+[](SoupWebsocketConnection *c, gpointer data) {
                     auto *self = static_cast<ConsoleApi *>(g_object_get_data(G_OBJECT(c), "rdz-console"));
                     self->CloseSocket(static_cast<Socket *>(data), SOUP_WEBSOCKET_CLOSE_NORMAL, "");
                   }),
                   raw);
  g_signal_connect(conn, "error", G_CALLBACK(+[](SoupWebsocketConnection *c, GError *e, gpointer data) {
                     auto *self = static_cast<ConsoleApi *>(g_object_get_data(G_OBJECT(c), "rdz-console"));
                     const bool ws = e != nullptr && e->domain == SOUP_WEBSOCKET_ERROR;
                     self->CloseSocket(static_cast<Socket *>(data), ws ? e->code : SOUP_WEBSOCKET_CLOSE_GOING_AWAY,
                                       ws && e->code == SOUP_WEBSOCKET_CLOSE_TOO_BIG ? "message too large" : "");
                   }),
                   raw);
  g_signal_connect(conn, "message", G_CALLBACK(OnSocketMessage), raw);
  g_object_set_data(G_OBJECT(conn), "rdz-console", self);
  soup_websocket_connection_set_keepalive_interval(conn, kSocketKeepAliveS);
  soup_websocket_connection_set_max_incoming_payload_size(
      conn, raw->kind == Socket::Kind::kTalk ? kMaxTalkMessage : kMaxMseIncoming);
  if (raw->camera == nullptr) {
    self->CloseSocket(raw, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "no such camera");
    return;
  }
  if (raw->kind == Socket::Kind::kTalk)
    self->OpenTalk(raw);
  else
    self->OpenMse(raw);
}

void ConsoleApi::OpenTalk(Socket *s) {
  CameraControl *control = controls_[s->camera].get();
  std::weak_ptr<bool> alive = s->alive;
  const bool started = control->TalkOpen([this, s, alive](int32_t r, const std::string &why) {
    if (!alive.lock() || !*alive.lock() || s->closed) return;
    if (r != 0) {
      s->camera = nullptr;  // nothing to close on the camera
      CloseSocket(s, SOUP_WEBSOCKET_CLOSE_SERVER_ERROR, why);
      return;
    }
    soup_websocket_connection_send_text(s->conn, "{\"talk\": \"open\"}");
  });
  if (!started) {
    s->camera = nullptr;
    CloseSocket(s, kCloseTryAgainLater, "someone else is talking on this camera");
  }
}

void ConsoleApi::OpenMse(Socket *s) {
  std::weak_ptr<bool> alive = s->alive;
  WebMedia::MseCallbacks cb;
  cb.onMime = [s, alive](const std::string &mime) {
    if (!alive.lock() || !*alive.lock() || s->closed) return;
    soup_websocket_connection_send_text(s->conn, json{{"mime", mime}}.dump().c_str());
  };
  cb.onData = [s, alive](const uint8_t *data, size_t size) {
    if (!alive.lock() || !*alive.lock() || s->closed) return;
    soup_websocket_connection_send_binary(s->conn, data, size);
  };
  cb.onEnd = [this, s, alive](const std::string &why) {
    if (!alive.lock() || !*alive.lock() || s->closed) return;
    s->mse = 0;
    CloseSocket(s, SOUP_WEBSOCKET_CLOSE_SERVER_ERROR, why);
  };
  s->mse = media_->MseOpen(s->path, std::move(cb));
  if (s->mse == 0 && !s->closed)
    CloseSocket(s, SOUP_WEBSOCKET_CLOSE_SERVER_ERROR, "browser media not available for this camera now");
}

void ConsoleApi::CloseSocket(Socket *s, int code, const std::string &why) {
  if (s->closed) return;
  s->closed = true;
  if (s->kind == Socket::Kind::kTalk && s->camera != nullptr) controls_[s->camera]->TalkClose();
  s->camera = nullptr;
  if (s->mse != 0) media_->MseClose(s->mse);
  s->mse = 0;
  if (soup_websocket_connection_get_state(s->conn) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_close(s->conn, static_cast<gushort>(code), why.c_str());
}

void ConsoleApi::OnSocketClosed(SoupWebsocketConnection *conn, gpointer data) {
  auto *s = static_cast<Socket *>(data);
  auto *self = static_cast<ConsoleApi *>(g_object_get_data(G_OBJECT(conn), "rdz-console"));
  self->CloseSocket(s, SOUP_WEBSOCKET_CLOSE_NORMAL, "");
  *s->alive = false;
  g_signal_handlers_disconnect_by_data(conn, s);
  for (auto it = self->sockets_.begin(); it != self->sockets_.end(); ++it)
    if (it->get() == s) {
      self->sockets_.erase(it);
      break;
    }
  g_object_unref(conn);
}

void ConsoleApi::OnSocketMessage(SoupWebsocketConnection *conn, gint type, GBytes *message, gpointer data) {
  auto *s = static_cast<Socket *>(data);
  auto *self = static_cast<ConsoleApi *>(g_object_get_data(G_OBJECT(conn), "rdz-console"));
  if (s->closed) return;
  if (s->kind != Socket::Kind::kTalk || type != SOUP_WEBSOCKET_DATA_BINARY) {
    self->CloseSocket(s, SOUP_WEBSOCKET_CLOSE_UNSUPPORTED_DATA,
                      s->kind == Socket::Kind::kTalk ? "binary A-law expected" : "nothing is read here");
    return;
  }
  if (!self->sessions_.Alive(s->token)) {
    self->CloseSocket(s, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "the session ended");
    return;
  }
  gsize n = 0;
  const auto *p = static_cast<const uint8_t *>(g_bytes_get_data(message, &n));
  if (s->camera != nullptr) self->controls_[s->camera]->TalkSend(p, n);
}

}  // namespace rdz::gateway
