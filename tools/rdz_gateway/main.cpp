// rdz_gateway: logs in to cameras through the client library and serves each
// camera's live stream at rtsp://HOST:PORT/PATH, H.264 as the camera sends it
// and its audio as PCMA (G.711 A-law) or G726-16, over RTP/UDP and RTP/TCP.
//
//   rdz_gateway --config cameras.json [--listen HOST:PORT] [--status HOST:PORT]
//
// A camera's stream runs while clients watch it and for its linger time after
// the last one; every client of a camera shares that one camera stream. Camera
// and RTSP passwords come from the environment or owner-only files (see
// config.h), never from the command line. `GET /status` on the status port
// reports each camera as JSON. Exit codes: 0 stopped by a signal, 1 usage or
// configuration, 2 a library or server start failed.

#include <CLI/CLI.hpp>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "camera.h"
#include "config.h"
#include "rdz/settings.h"

namespace {

using rdz::gateway::AudioCodec;
using rdz::gateway::Camera;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitStart = 2;
constexpr guint kMaxClientThreads = 16;
constexpr gint kStatusThreads = 4;
// Set on the socket, so it limits each blocking read or write, not the whole exchange.
constexpr guint kStatusReadTimeoutS = 2;
constexpr size_t kMaxRequestHead = 4096;

// Set once by Run after the main loop ends and before the cameras stop. It is atomic because
// MediaLink::Release can read it from other threads.
std::atomic<bool> gShuttingDown{false};
// Written once in Run before the server is attached, then only read by CreateElement and OnTick,
// which is why a plain int is enough.
int gStartTimeoutMs = 10000;

// What ties one media to its camera: released once, when the media is
// unprepared or when its element goes away, whichever comes first.
struct MediaLink {
  Camera *camera = nullptr;
  // Stays 0 until OnMediaConfigure has added the sink; Camera hands out ids from 1, so 0 can mean
  // "none".
  uint64_t sinkId = 0;
  AudioCodec codec = AudioCodec::kNone;
  std::atomic<bool> released{false};
  void Release() {
    // The exchange lets just one caller past, so the unprepared signal and the element's end
    // cannot both give the camera back. During shutdown the camera is not touched at all, because
    // it may already be destroyed.
    if (released.exchange(true) || gShuttingDown.load()) return;
    // A media can go away before it was configured; then there is no sink to remove, but the
    // Acquire made in CreateElement still has to be undone.
    if (sinkId != 0) camera->RemoveSink(sinkId);
    camera->Release();
  }
};

}  // namespace

// The media factory of one camera: its pipeline is made when a client asks,
// with the audio payloader the camera's stream header calls for.
struct GwFactory {
  // Must stay the first member: GObject casts between this struct and its parent by address.
  GstRTSPMediaFactory parent;
  // Borrowed: Run's vector owns the camera, and Run sets this right after creating the factory.
  Camera *camera;
};
struct GwFactoryClass {
  GstRTSPMediaFactoryClass parent_class;
};
// Generates gw_factory_get_type and expects gw_factory_init and gw_factory_class_init, which are
// defined further down.
G_DEFINE_TYPE(GwFactory, gw_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

namespace {

// The element names are a contract. OnMediaConfigure looks up vsrc and asrc, and the RTSP server
// finds the streams by pay0 and pay1. For kNone and kUnknown the line describes video alone, so
// there is no asrc to find.
std::string LaunchLine(AudioCodec codec) {
  // With config-interval=-1 the payloader sends SPS and PPS with every IDR frame, so a client that
  // joins late can start decoding at the next one. Timestamps must be set on the buffers, as
  // do-timestamp is off.
  std::string s =
      "( appsrc name=vsrc is-live=true format=time do-timestamp=false "
      "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
      "rtph264pay name=pay0 pt=96 config-interval=-1 ";
  // Payload type 8 is the fixed RTP number for PCMA; 96 and 97 come from the dynamic range, so
  // clients learn their meaning from the SDP.
  if (codec == AudioCodec::kAlaw)
    s += "appsrc name=asrc is-live=true format=time caps=audio/x-alaw,rate=8000,channels=1 ! "
         "rtppcmapay name=pay1 pt=8 ";
  else if (codec == AudioCodec::kG726)
    s += "appsrc name=asrc is-live=true format=time "
         "caps=audio/x-adpcm,layout=g726,bitrate=16000,rate=8000,channels=1 ! rtpg726pay name=pay1 pt=97 force-aal2=false ";
  return s + ")";
}

// Weak-reference callback, run when the pipeline element is disposed of. It is the one place that
// deletes the link. Release does nothing here if the unprepared signal came first.
void OnElementGone(gpointer data, GObject *) {
  auto *link = static_cast<MediaLink *>(data);
  link->Release();
  delete link;
}

// Runs on the client's thread: the first client of an idle camera waits here
// for the camera's stream header.
GstElement *CreateElement(GstRTSPMediaFactory *factory, const GstRTSPUrl *) {
  Camera *camera = reinterpret_cast<GwFactory *>(factory)->camera;
  // Comes before the wait, because demand is what makes the camera's worker start a stream, and
  // the header arrives with the stream.
  camera->Acquire();
  // A timeout is not an error here: kUnknown still yields a video-only pipeline. If no frame
  // follows, ExpireSilentSinks, called from OnTick, ends the client's wait.
  const AudioCodec codec = camera->WaitForHeader(gStartTimeoutMs);
  camera->Log("new media, audio %s", rdz::gateway::AudioName(codec));
  GError *err = nullptr;
  // The flag makes sure the result is a bin, which OnMediaConfigure relies on when it casts the
  // element to GST_BIN.
  GstElement *element = gst_parse_launch_full(LaunchLine(codec).c_str(), nullptr, GST_PARSE_FLAG_PLACE_IN_BIN, &err);
  if (element == nullptr) {
    std::fprintf(stderr, "rdz_gateway: %s: pipeline: %s\n", camera->config().path.c_str(), err ? err->message : "?");
    g_clear_error(&err);
    // No link exists yet, so nothing else would undo the Acquire above.
    camera->Release();
    return nullptr;
  }
  // The parser can return a usable element and still set an error for a recoverable problem, so
  // err is freed on success as well.
  g_clear_error(&err);
  // From here on the link stands for the Acquire, and its Release gives the camera back.
  auto *link = new MediaLink;
  link->camera = camera;
  link->codec = codec;
  // Stored without a destroy function, since the weak reference below does the deleting. A destroy
  // function as well would free the link twice.
  g_object_set_data(G_OBJECT(element), "rdz-link", link);
  g_object_weak_ref(G_OBJECT(element), OnElementGone, link);
  return element;
}

void OnUnprepared(GstRTSPMedia *, gpointer data) {
  static_cast<MediaLink *>(data)->Release();
}

// Runs for each new media after CreateElement has built its element and before the media is
// prepared, so the sink is registered before data is due.
void OnMediaConfigure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer) {
  GstElement *element = gst_rtsp_media_get_element(media);
  auto *link = static_cast<MediaLink *>(g_object_get_data(G_OBJECT(element), "rdz-link"));
  if (link != nullptr) {
    GstElement *video = gst_bin_get_by_name_recurse_up(GST_BIN(element), "vsrc");
    // Null for a video-only pipeline; AddSink accepts that.
    GstElement *audio = gst_bin_get_by_name_recurse_up(GST_BIN(element), "asrc");
    if (video != nullptr) {
      link->sinkId = link->camera->AddSink(video, audio, link->codec);
      // The lookup returned a reference of its own, which is dropped here, as are those on the
      // audio source and the element below.
      gst_object_unref(video);
    }
    if (audio != nullptr) gst_object_unref(audio);
    g_signal_connect(media, "unprepared", G_CALLBACK(OnUnprepared), link);
  }
  gst_object_unref(element);
}

}  // namespace

static void gw_factory_class_init(GwFactoryClass *klass) {
  // Replaces the default create_element, which would build one fixed launch string; this gateway
  // must choose the audio branch for each media.
  GST_RTSP_MEDIA_FACTORY_CLASS(klass)->create_element = CreateElement;
}
static void gw_factory_init(GwFactory *self) {
  self->camera = nullptr;
}

namespace {

// Runs on a status thread while the cameras work. Each camera is asked in turn, so two entries can
// describe slightly different moments.
nlohmann::json StatusJson(const std::vector<std::unique_ptr<Camera>> &cameras) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto &c : cameras) {
    const rdz::gateway::CameraStatus s = c->Status();
    list.push_back({{"path", s.path},
                    {"state", s.state},
                    {"clients", s.clients},
                    {"fps", s.fps},
                    {"kbps", s.kbps},
                    {"width", s.width},
                    {"height", s.height},
                    {"audio", s.audio},
                    {"video_frames", s.videoFrames},
                    {"audio_frames", s.audioFrames},
                    {"dropped", s.dropped},
                    {"rejected", s.rejected},
                    {"stream_starts", s.streamStarts},
                    {"stream_stops", s.streamStops},
                    {"last_error", s.lastError},
                    {"events", s.events}});
  }
  return {{"cameras", list}};
}

// The head fits its 256 bytes because callers pass short literals for status and type. Write
// errors are ignored: the client is gone and there is nobody left to tell.
void Respond(GOutputStream *out, const char *status, const std::string &body, const char *type) {
  char head[256];
  std::snprintf(head, sizeof head,
                "HTTP/1.0 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n", status, type,
                body.size());
  std::string all = std::string(head) + body;
  g_output_stream_write_all(out, all.data(), all.size(), nullptr, nullptr, nullptr);
}

// One status connection, on a thread of the service: a request head of bounded
// size within a bounded time, then one answer.
gboolean OnStatusRequest(GThreadedSocketService *, GSocketConnection *conn, GObject *, gpointer user) {
  auto *cameras = static_cast<const std::vector<std::unique_ptr<Camera>> *>(user);
  g_socket_set_timeout(g_socket_connection_get_socket(conn), kStatusReadTimeoutS);
  GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
  GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
  std::string head;
  char buf[1024];
  // A blank line ends the head, with CRLF or bare LF. End of input, an error or the timeout ends
  // the loop too, and what has arrived is still parsed: "GET /status" without a newline gets its
  // answer once the client closes its sending side.
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
    // Tested after the append, so the buffer can exceed the limit by one read of at most 1024
    // bytes.
    if (head.size() > kMaxRequestHead) {
      Respond(out, "431 Request Header Fields Too Large", "", "text/plain");
      return TRUE;
    }
  }
  const std::string line = head.substr(0, head.find_first_of("\r\n"));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos) {
    Respond(out, "400 Bad Request", "", "text/plain");
    return TRUE;
  }
  const std::string method = line.substr(0, sp1);
  // For "GET /status HTTP/1.0" the spaces are at 3 and 11, so 7 characters from 4 give "/status".
  // Without a second space the target runs to the end of the line. The match below is exact, so
  // "/status?x" gets 404.
  const std::string target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  if (method != "GET") {
    Respond(out, "405 Method Not Allowed", "", "text/plain");
  } else if (target == "/status") {
    Respond(out, "200 OK", StatusJson(*cameras).dump() + "\n", "application/json");
  } else {
    Respond(out, "404 Not Found", "", "text/plain");
  }
  return TRUE;
}

// Runs once a second on the main loop. Timed-out RTSP sessions are dropped only when the pool is
// cleaned, and a client that vanished without TEARDOWN would otherwise keep its media, and with it
// the camera stream, in use.
gboolean OnTick(gpointer data) {
  auto *server = static_cast<GstRTSPServer *>(g_object_get_data(G_OBJECT(data), "server"));
  GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(server);
  gst_rtsp_session_pool_cleanup(pool);
  g_object_unref(pool);
  auto *cameras = static_cast<std::vector<std::unique_ptr<Camera>> *>(g_object_get_data(G_OBJECT(data), "cameras"));
  for (auto &c : *cameras) c->ExpireSilentSinks(gStartTimeoutMs);
  return G_SOURCE_CONTINUE;
}

// GLib calls this from the main loop, not in signal context, so ordinary library calls are
// allowed.
gboolean OnSignal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_REMOVE;
}

// The digest users and the roles of each path.
void SetUpAuth(GstRTSPServer *server, const std::vector<std::unique_ptr<Camera>> &cameras,
               const std::vector<GstRTSPMediaFactory *> &factories) {
  bool any = false;
  for (const auto &c : cameras) any = any || c->config().auth.enabled;
  // Without any protected path the server gets no auth object, and every path is open.
  if (!any) return;
  GstRTSPAuth *auth = gst_rtsp_auth_new();
  gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
  gst_rtsp_auth_set_realm(auth, "rdz_gateway");
  GstRTSPToken *anonymous = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "anonymous", nullptr);
  // Clients that send no credentials act under this token, and so under the "anonymous" role given
  // to each factory below.
  gst_rtsp_auth_set_default_token(auth, anonymous);
  gst_rtsp_token_unref(anonymous);
  std::set<std::string> users;
  for (size_t i = 0; i < cameras.size(); ++i) {
    const auto &a = cameras[i]->config().auth;
    // Anonymous clients may see a protected path but not open it: they get the
    // 401 with the digest challenge rather than a 404.
    gst_rtsp_media_factory_add_role(factories[i], "anonymous", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                                    TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, !a.enabled, nullptr);
    if (!a.enabled) continue;
    // The prefix keeps user names apart from the built-in role: a user called "anonymous" gets
    // "user:anonymous".
    const std::string role = "user:" + a.user;
    gst_rtsp_media_factory_add_role(factories[i], role.c_str(), GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                                    TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    // A user named by several cameras gets the role on each of their factories but is registered
    // once. ParseConfig has already made sure that the passwords agree.
    if (!users.insert(a.user).second) continue;
    GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, role.c_str(), nullptr);
    gst_rtsp_auth_add_digest(auth, a.user.c_str(), a.password.c_str(), token);
    gst_rtsp_token_unref(token);
  }
  gst_rtsp_server_set_auth(server, auth);
  g_object_unref(auth);
}

// Returns null on failure. The vector must outlive the service, whose threads read it for each
// request.
GSocketService *StartStatus(const std::string &where, std::vector<std::unique_ptr<Camera>> *cameras,
                            std::string *bound) {
  std::string host;
  uint16_t port = 0;
  if (!rdz::gateway::SplitHostPort(where, &host, &port)) return nullptr;
  // Takes numeric addresses only and does no name lookup, so "localhost:8080" is refused.
  GInetAddress *ia = g_inet_address_new_from_string(host.c_str());
  if (ia == nullptr) return nullptr;
  GSocketAddress *sa = g_inet_socket_address_new(ia, port);
  g_object_unref(ia);
  GSocketService *service = g_threaded_socket_service_new(kStatusThreads);
  // Receives the address really bound: with port 0 the system picks one, and the ready message
  // must show that.
  GSocketAddress *effective = nullptr;
  GError *err = nullptr;
  const gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), sa, G_SOCKET_TYPE_STREAM,
                                                    G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &err);
  g_object_unref(sa);
  if (!ok) {
    std::fprintf(stderr, "rdz_gateway: status %s: %s\n", where.c_str(), err ? err->message : "?");
    g_clear_error(&err);
    g_object_unref(service);
    return nullptr;
  }
  *bound = host + ":" + std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective)));
  g_object_unref(effective);
  // Connected before the service starts, so that no connection arrives without a handler.
  g_signal_connect(service, "run", G_CALLBACK(OnStatusRequest), cameras);
  g_socket_service_start(service);
  return service;
}

// The order matters throughout: library before cameras, roles before mounting, ports before camera
// workers, and on the way out the shutdown flag, the status service, the cameras, then the
// library.
int Run(int argc, char **argv) {
  CLI::App app{"Serves cameras reached through the client library as RTSP streams."};
  std::string configFile, listen, status;
  app.add_option("--config", configFile, "the cameras (JSON)")->required();
  app.add_option("--listen", listen, "RTSP address HOST:PORT (default 127.0.0.1:8554)");
  app.add_option("--status", status, "status HTTP address HOST:PORT (default: off)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // CLI11 also reports --help as a ParseError; exit prints the text and returns 0 for it.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  rdz::gateway::GatewayConfig config;
  std::string error;
  if (!rdz::gateway::LoadConfig(configFile, &config, &error)) {
    std::fprintf(stderr, "rdz_gateway: %s: %s\n", configFile.c_str(), error.c_str());
    return kExitUsage;
  }
  // The command line overrides the file, and both feed the same check below.
  if (!listen.empty()) config.listen = listen;
  if (!status.empty()) config.status = status;
  gStartTimeoutMs = config.startTimeoutMs;
  std::string host;
  uint16_t port = 0;
  if (!rdz::gateway::SplitHostPort(config.listen, &host, &port)) {
    std::fprintf(stderr, "rdz_gateway: --listen: not HOST:PORT: %s\n", config.listen.c_str());
    return kExitUsage;
  }

  gst_init(nullptr, nullptr);
  const std::string ppcsText = config.ppcsText.empty() ? rdz::settings::kPpcsHostDefaultText : config.ppcsText;
  if (int32_t r = QVP2P_Init(QVP2P_INTERFACE_VERSION, ppcsText.c_str()); r != 0) {
    std::fprintf(stderr, "rdz_gateway: QVP2P_Init: %d\n", r);
    return kExitStart;
  }

  // Holds pointers so that each Camera keeps its address; factories, links and the status service
  // all refer to it.
  std::vector<std::unique_ptr<Camera>> cameras;
  for (const auto &c : config.cameras) cameras.push_back(std::make_unique<Camera>(c));
  config.cameras.clear();  // the passwords live in the cameras alone

  GstRTSPServer *server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, host.c_str());
  gst_rtsp_server_set_service(server, std::to_string(port).c_str());
  GstRTSPThreadPool *threads = gst_rtsp_server_get_thread_pool(server);
  gst_rtsp_thread_pool_set_max_threads(threads, kMaxClientThreads);
  g_object_unref(threads);
  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
  std::vector<GstRTSPMediaFactory *> factories;
  for (auto &c : cameras) {
    auto *f = static_cast<GwFactory *>(g_object_new(gw_factory_get_type(), nullptr));
    f->camera = c.get();
    auto *factory = GST_RTSP_MEDIA_FACTORY(f);
    gst_rtsp_media_factory_set_protocols(factory,
                                         static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
    g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure), nullptr);
    // Kept for SetUpAuth, which matches factories to cameras by index. Adding a factory to the
    // mount points gives up our reference, so the roles are set first.
    factories.push_back(factory);
  }
  SetUpAuth(server, cameras, factories);
  for (size_t i = 0; i < cameras.size(); ++i)
    gst_rtsp_mount_points_add_factory(mounts, ("/" + cameras[i]->config().path).c_str(), factories[i]);
  g_object_unref(mounts);

  int rc = kExitOk;
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  GSocketService *statusService = nullptr;
  // Returns 0 on failure. The null context is the default one, which the loop above runs as well.
  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "rdz_gateway: cannot listen on %s\n", config.listen.c_str());
    rc = kExitStart;
  } else {
    std::string statusBound;
    if (!config.status.empty()) {
      statusService = StartStatus(config.status, &cameras, &statusBound);
      if (statusService == nullptr) {
        std::fprintf(stderr, "rdz_gateway: cannot serve status on %s\n", config.status.c_str());
        rc = kExitStart;
      }
    }
    // The workers start only after both ports are bound, so a failed start never logs in to a
    // camera.
    if (rc == kExitOk) {
      for (auto &c : cameras) c->Start();
      // A bare object that carries two borrowed pointers to OnTick. It is released after the loop
      // has ended, when the timer can no longer fire.
      GObject *tickData = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
      g_object_set_data(tickData, "server", server);
      g_object_set_data(tickData, "cameras", &cameras);
      g_timeout_add_seconds(1, OnTick, tickData);
      g_unix_signal_add(SIGINT, OnSignal, loop);
      g_unix_signal_add(SIGTERM, OnSignal, loop);
      // Asks the server for the port, as port 0 in the configuration means one chosen by the
      // system.
      std::printf("ready rtsp://%s:%d\n", host.c_str(), gst_rtsp_server_get_bound_port(server));
      if (statusService != nullptr) std::printf("status http://%s/status\n", statusBound.c_str());
      for (auto &c : cameras) std::printf("camera rtsp://%s:%d/%s\n", host.c_str(), gst_rtsp_server_get_bound_port(server), c->config().path.c_str());
      // Output to a pipe is fully buffered, so a program waiting for the ready line would not see
      // it without this.
      std::fflush(stdout);
      g_main_loop_run(loop);
      g_object_unref(tickData);
    }
  }
  // Media still held by sessions no longer reach the cameras once these stop.
  gShuttingDown.store(true);
  if (statusService != nullptr) g_socket_service_stop(statusService);
  for (auto &c : cameras) c->Stop();
  QVP2P_DeInit();
  std::printf("stopped\n");
  std::fflush(stdout);
  return rc;
}

}  // namespace

// Catching here makes sure the stack unwinds, so the destructors of Run's locals run. The process
// then ends with exit code 1.
int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "rdz_gateway: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "rdz_gateway: unexpected failure\n");
  }
  return kExitUsage;
}
