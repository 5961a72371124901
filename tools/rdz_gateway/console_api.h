// The console's JSON API under /api on the HTTP server: login, logout and the
// session cookie; the cameras and their state; server-sent events fed by every
// camera's library events and pushes; PTZ and talk for operators; and the routes
// of browser media, handed to WebMedia once the request is allowed.
//
// Every call but the login needs a live session; a viewer may watch, an operator
// may also move cameras and talk. POST, PATCH, DELETE and every WebSocket upgrade
// are refused (403) when the browser calls them cross-site: Sec-Fetch-Site
// "cross-site", or an Origin that is not the request's own.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "camera.h"
#include "camera_control.h"
#include "console_recordings.h"
#include "http_server.h"
#include "users.h"
#include "web_media.h"

namespace rdz::gateway {

// One line of the events stream.
struct ConsoleEvent {
  std::string time;    // ISO 8601 UTC with milliseconds
  std::string camera;  // its path
  std::string kind;    // alarm, human, stream, state
  int32_t code = 0;
  std::string text;
  nlohmann::json Json() const;
};

// The console's name of a camera's state.
std::string ConsoleState(const CameraStatus &status);

inline constexpr size_t kMaxEventStreams = 64;
inline constexpr size_t kMaxTalkMessage = 4096;
inline constexpr const char *kSessionCookie = "rdz_session";

class ConsoleApi {
 public:
  // Registers its handlers on http; cameras outlive the console. Attach the
  // cameras' notices before they start.
  ConsoleApi(HttpServer *http, const std::vector<Camera *> &cameras, const ConsoleConfig &config, int startTimeoutMs);
  ~ConsoleApi();
  ConsoleApi(const ConsoleApi &) = delete;
  ConsoleApi &operator=(const ConsoleApi &) = delete;

  // Once a second on the main loop: sessions expire (their event streams and
  // sockets end), state changes become events, event streams get a keep-alive.
  void Tick();

 private:
  struct Queue;
  struct EventStream;
  struct Socket;

  static void OnApi(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer self);
  static void OnWebsocket(SoupServer *, SoupServerMessage *msg, const char *path, SoupWebsocketConnection *conn,
                          gpointer self);
  void Route(SoupServerMessage *msg, const std::string &path);
  bool CrossSite(SoupServerMessage *msg) const;
  std::string TokenOf(SoupServerMessage *msg) const;
  const ConsoleSession *SessionOf(SoupServerMessage *msg);
  Camera *Find(const std::string &path) const;

  void Login(SoupServerMessage *msg);
  void FinishLogin(SoupServerMessage *msg, const std::string &user, bool passwordOk);
  void Logout(SoupServerMessage *msg);
  void Cameras(SoupServerMessage *msg);
  void Events(SoupServerMessage *msg, const std::string &token);
  void Ptz(SoupServerMessage *msg, Camera *camera);
  void Whep(SoupServerMessage *msg, const std::string &path);
  void Snapshot(SoupServerMessage *msg, const std::string &path);

  void Publish(const ConsoleEvent &e);
  void Send(EventStream *s, const std::string &text);
  void EndStream(EventStream *s);
  void OpenTalk(Socket *s);
  void OpenMse(Socket *s);
  void CloseSocket(Socket *s, int code, const std::string &why);
  static void OnSocketClosed(SoupWebsocketConnection *conn, gpointer self);
  static void OnSocketMessage(SoupWebsocketConnection *conn, gint type, GBytes *message, gpointer self);

  HttpServer *http_;
  std::vector<Camera *> cameras_;
  ConsoleConfig config_;
  SessionStore sessions_;
  std::map<Camera *, std::unique_ptr<CameraControl>> controls_;
  std::map<Camera *, std::string> states_;
  std::shared_ptr<Queue> queue_;
  std::list<std::unique_ptr<EventStream>> streams_;
  std::list<std::unique_ptr<Socket>> sockets_;
  std::unique_ptr<WebMedia> media_;
  std::unique_ptr<ConsoleRecordings> recordings_;
  // Replies of asynchronous calls check this before they touch a message.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int ticks_ = 0;
  int loginsInFlight_ = 0;

 public:
  static constexpr int kMaxLoginsInFlight = 4;
};

}  // namespace rdz::gateway
