// rdz_gateway: logs in to cameras through the client library and serves each
// camera's live stream at rtsp://HOST:PORT/PATH, H.264 as the camera sends it
// and its audio as PCMA (G.711 A-law) or G726-16, over RTP/UDP and RTP/TCP.
//
//   rdz_gateway --config cameras.json [--listen HOST:PORT] [--status HOST:PORT]
//               [--log-level error|warning|info|debug] [--check-config] [--version]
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
#include "console.h"
#include "front.h"
#include "playback.h"
#include "rdz/settings.h"
#include "tool_log.h"

namespace {

using rdz::gateway::AudioCodec;
using rdz::gateway::Camera;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitStart = 2;
constexpr guint kMaxClientThreads = 16;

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

// The sources stay until the loop has ended and removes them itself (a source
// that removed itself here would be removed twice).
gboolean OnSignal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_CONTINUE;
}

// RTSP sessions belong to the connection that made them: a request of any other
// connection that names one is answered as if there were no such session. The
// front already keeps sessions to their connections; this holds inside the
// server as well. Each client owns a token, each session a weak reference to
// its maker's, so that no later client can ever match a gone one.
constexpr const char *kClientToken = "rdz-client";
constexpr const char *kSessionOwner = "rdz-owner";
using ClientToken = std::shared_ptr<int>;
using OwnerRef = std::weak_ptr<int>;

void OnNewSession(GstRTSPClient *client, GstRTSPSession *session, gpointer) {
  const auto *mine = static_cast<const ClientToken *>(g_object_get_data(G_OBJECT(client), kClientToken));
  if (mine == nullptr) return;
  g_object_set_data_full(G_OBJECT(session), kSessionOwner, new OwnerRef(*mine),
                         [](gpointer p) { delete static_cast<OwnerRef *>(p); });
}

GstRTSPStatusCode CheckSessionOwner(GstRTSPClient *client, GstRTSPContext *ctx, gpointer) {
  if (ctx == nullptr || ctx->session == nullptr) return GST_RTSP_STS_OK;
  const auto *owner = static_cast<const OwnerRef *>(g_object_get_data(G_OBJECT(ctx->session), kSessionOwner));
  const auto *mine = static_cast<const ClientToken *>(g_object_get_data(G_OBJECT(client), kClientToken));
  return owner != nullptr && mine != nullptr && owner->lock() == *mine ? GST_RTSP_STS_OK
                                                                      : GST_RTSP_STS_SESSION_NOT_FOUND;
}

void OnClientConnected(GstRTSPServer *, GstRTSPClient *client, gpointer) {
  g_object_set_data_full(G_OBJECT(client), kClientToken, new ClientToken(std::make_shared<int>(0)),
                         [](gpointer p) { delete static_cast<ClientToken *>(p); });
  g_signal_connect(client, "new-session", G_CALLBACK(OnNewSession), nullptr);
  for (const char *signal : {"pre-options-request", "pre-describe-request", "pre-setup-request", "pre-play-request",
                             "pre-pause-request", "pre-teardown-request", "pre-set-parameter-request",
                             "pre-get-parameter-request", "pre-announce-request", "pre-record-request"})
    g_signal_connect(client, signal, G_CALLBACK(CheckSessionOwner), nullptr);
}

rdz::gateway::FrontOptions FrontOptionsOf(const rdz::gateway::GatewayConfig &config,
                                         const std::vector<std::unique_ptr<Camera>> &cameras) {
  rdz::gateway::FrontOptions o;
  o.requestTimeoutMs = config.requestTimeoutMs;
  o.nonceLifetimeMs = config.nonceLifetimeMs;
  o.authFailDelayMs = config.authFailDelayMs;
  o.maxConnections = config.maxConnections;
  o.maxConnectionsPerAddress = config.maxConnectionsPerAddress;
  for (const auto &c : cameras)
    o.paths.push_back({c->config().path, c->config().auth.enabled ? &c->config().auth : nullptr});
  return o;
}

constexpr const char *kHelpFooter = R"(
Each camera's stream runs while clients watch it and for its linger time after
the last one; all clients of a camera share that one camera stream.

Frame rate at start: with "rate_control": "on" (the default), every camera
stream start sets the camera's encoder to the client library's P2P preset (a low
rate, e.g. 5 fps at 256 kbit/s), and the library's rate control then raises it
one step per 2 s window while frames keep arriving on time, so a client sees a
low frame rate at first that climbs over the next minute (about 53 s to 2048
kbit/s on a P2P session). With "rate_control": "off" the camera streams at its
own encoder settings from the first frame and the library never rewrites them.
Unless a camera says "restore_encoder": false, the encoder record read before
the stream started is written back when the gateway lets go of the camera, so
that other viewers get the camera's own settings.

RTSP front: each request is read by the gateway first, within bounds (a line of
4096 bytes, 64 header lines, a 16 KiB head, a 64 KiB body by Content-Length) and
within request_timeout_ms; past a bound the answer is 400, 413 or 431 (408 for
the deadline) and nothing more is read from that connection. Connections over
max_connections or max_connections_per_address get 503. A path with "auth" takes
HTTP digest credentials (realm rdz_gateway) whose uri and realm must match the
request; nonces are fresh for nonce_lifetime_ms (a stale one gets stale=true);
each failed digest of a client address delays its 401 by auth_fail_delay_ms
more, up to ten steps. RTSP sessions belong to the connection that made them:
any other connection naming one gets 454. Only RTSP/1.0 is served.

Recordings: rtsp://HOST:PORT/PATH/recordings/ID plays the camera's SD-card
recording whose start time is ID, and PATH/recordings/at/TIME plays from TIME
inside the recording that holds it (ID and TIME as YYYYMMDDThhmmss on the
camera's clock). Each such client gets a playback session of its own on the
camera for as long as its media lasts. DESCRIBE gives the duration (a=range);
PLAY with Range: npt= seeks, PAUSE and PLAY resume where it stopped, and Scale
picks a camera speed of 0.25, 0.5, 1 or 2, echoed in the answer. Unknown
recordings get 404, a Range at or past the end 457, a Scale that is no number or
zero 400, a negative or unoffered Scale 456. The recording's end, or the camera
breaking off, ends the client's streams (RTCP BYE).

The configuration is checked whole at start: unknown keys, wrong types,
fractional or out-of-range numbers are errors naming the file, camera and key.
--check-config checks it so (passwords included) and exits without serving.

Environment:
  RDZ_GATEWAY_PASSWORD_<PATH>       a camera's password by default: the path in
                                    capitals, other characters as '_' (a camera's
                                    password_env or password_file replaces it)
  RDZ_GATEWAY_AUTH_PASSWORD_<PATH>  the RTSP digest password of a path with "auth"
  RDZ_P2P_SERVER_ADDR               A.B.C.D:PORT of one P2P server in place of the
                                    servers of the host text
  RDZ_TRACE                         stderr or a file: the client library writes
                                    every trace line there as well
  GST_DEBUG                         GStreamer's own per-category levels, over
                                    --log-level

Exit status:
  0  stopped by SIGINT or SIGTERM, or --check-config found the configuration good
  1  usage or configuration
  2  the library or the server could not be started
)";

// GStreamer's debug lines as the gateway's own on stderr.
void OnGstLog(GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *, gint, GObject *,
              GstDebugMessage *message, gpointer) {
  if (level > gst_debug_category_get_threshold(category)) return;
  const gchar *text = gst_debug_message_get(message);
  std::fprintf(stderr, "rdz_gateway: gstreamer: %s: %s: %s\n", gst_debug_level_get_name(level),
               gst_debug_category_get_name(category), text != nullptr ? text : "");
}

GstDebugLevel GstLevelOf(int level) {
  switch (level) {
    case 0:
      return GST_LEVEL_ERROR;
    case 1:
      return GST_LEVEL_WARNING;
    case 2:
      return GST_LEVEL_INFO;
    default:
      return GST_LEVEL_DEBUG;
  }
}

int Run(int argc, char **argv) {
  CLI::App app{"Serves cameras reached through the client library as RTSP streams."};
  app.footer(kHelpFooter);
  std::string configFile, listen, status;
  app.add_option("--config", configFile, "the cameras (JSON)")->required();
  app.add_option("--listen", listen, "RTSP address HOST:PORT (default 127.0.0.1:8554)");
  app.add_option("--status", status, "status HTTP address HOST:PORT (default: off)");
  rdz::gateway::ConsoleOptions consoleOptions;
  rdz::gateway::AddConsoleOptions(&app, &consoleOptions);
  bool checkOnly = false;
  app.add_flag("--check-config", checkOnly, "check the configuration (passwords included) and exit");
  std::string logLevelText = "error";
  app.add_option("--log-level", logLevelText, rdz::tools::kLogLevelHelp)
      ->check(CLI::IsMember({"error", "warning", "info", "debug"}))
      ->capture_default_str();
  app.set_version_flag("--version", std::string("rdz_gateway ") + QVP2P_GetLibraryVersionText(),
                       "print the program's version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  rdz::gateway::GatewayConfig config;
  std::string error;
  if (!rdz::gateway::LoadConfig(configFile, &config, &error)) {
    std::fprintf(stderr, "rdz_gateway: %s: %s\n", configFile.c_str(), error.c_str());
    return kExitUsage;
  }
  if (!listen.empty()) config.listen = listen;
  if (!status.empty()) config.status = status;
  gStartTimeoutMs = config.startTimeoutMs;
  std::string host, statusHost;
  uint16_t port = 0, statusPort = 0;
  if (!rdz::gateway::SplitHostPort(config.listen, &host, &port)) {
    std::fprintf(stderr, "rdz_gateway: --listen: not HOST:PORT: %s\n", config.listen.c_str());
    return kExitUsage;
  }
  if (!config.status.empty() && !rdz::gateway::SplitHostPort(config.status, &statusHost, &statusPort)) {
    std::fprintf(stderr, "rdz_gateway: --status: not HOST:PORT: %s\n", config.status.c_str());
    return kExitUsage;
  }

  if (!rdz::gateway::CheckConsoleOptions(config, &consoleOptions, &error)) {
    std::fprintf(stderr, "rdz_gateway: %s\n", error.c_str());
    return kExitUsage;
  }
  if (checkOnly) {
    std::printf("%s: configuration good, %zu camera%s\n", configFile.c_str(), config.cameras.size(),
                config.cameras.size() == 1 ? "" : "s");
    return kExitOk;
  }

  const int logLevel = rdz::tools::LogLevelOf(logLevelText);
  gst_init(nullptr, nullptr);
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(OnGstLog, nullptr, nullptr);
  if (g_getenv("GST_DEBUG") == nullptr) gst_debug_set_default_threshold(GstLevelOf(logLevel));
  const std::string ppcsText = config.ppcsText.empty() ? rdz::settings::kPpcsHostDefaultText : config.ppcsText;
  if (int32_t r = QVP2P_Init(QVP2P_INTERFACE_VERSION, ppcsText.c_str()); r != 0) {
    std::fprintf(stderr, "rdz_gateway: QVP2P_Init: %d\n", r);
    return kExitStart;
  }
  if (int32_t r = rdz::tools::InstallLibraryLog("rdz_gateway", logLevel); r != 0) {
    std::fprintf(stderr, "rdz_gateway: QVP2P_SetLogCallBack: %d\n", r);
    QVP2P_DeInit();
    return kExitStart;
  }

  std::vector<std::unique_ptr<Camera>> cameras;
  for (const auto &c : config.cameras) cameras.push_back(std::make_unique<Camera>(c));
  config.cameras.clear();  // the passwords live in the cameras alone

  // The server reads no socket of its own: the front hands it each connection.
  GstRTSPServer *server = gst_rtsp_server_new();
  GstRTSPThreadPool *threads = gst_rtsp_server_get_thread_pool(server);
  gst_rtsp_thread_pool_set_max_threads(threads, kMaxClientThreads);
  g_object_unref(threads);
  g_signal_connect(server, "client-connected", G_CALLBACK(OnClientConnected), nullptr);
  // Recordings: each camera's path/recordings/..., mounted as clients name them.
  std::vector<const rdz::gateway::CameraConfig *> playbackCameras;
  for (const auto &c : cameras) playbackCameras.push_back(&c->config());
  rdz::gateway::PlaybackService playback(playbackCameras, gStartTimeoutMs);
  playback.Serve(server);
  g_signal_connect(server, "client-connected", G_CALLBACK(+[](GstRTSPServer *, GstRTSPClient *client, gpointer p) {
                     static_cast<rdz::gateway::PlaybackService *>(p)->AttachClient(client);
                   }),
                   &playback);

  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
  for (auto &c : cameras) {
    auto *f = static_cast<GwFactory *>(g_object_new(gw_factory_get_type(), nullptr));
    f->camera = c.get();
    auto *factory = GST_RTSP_MEDIA_FACTORY(f);
    gst_rtsp_media_factory_set_protocols(factory,
                                         static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
    g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure), nullptr);
    gst_rtsp_mount_points_add_factory(mounts, ("/" + c->config().path).c_str(), factory);
  }
  g_object_unref(mounts);

  int rc = kExitOk;
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  {
    rdz::gateway::Front rtsp(server, FrontOptionsOf(config, cameras), nullptr);
    rdz::gateway::Front statusFront(nullptr, FrontOptionsOf(config, cameras),
                                    [&cameras] { return StatusJson(cameras).dump() + "\n"; });
    if (!rtsp.Listen(host, port, &error)) {
      std::fprintf(stderr, "rdz_gateway: cannot listen on %s: %s\n", config.listen.c_str(), error.c_str());
      rc = kExitStart;
    } else if (!config.status.empty() && !statusFront.Listen(statusHost, statusPort, &error)) {
      std::fprintf(stderr, "rdz_gateway: cannot serve status on %s: %s\n", config.status.c_str(), error.c_str());
      rc = kExitStart;
    }
    std::unique_ptr<rdz::gateway::Console> console;
    if (rc == kExitOk && consoleOptions.enabled) {
      console = rdz::gateway::StartConsole(consoleOptions, config.console, cameras, config.startTimeoutMs, &error);
      if (console == nullptr) {
        std::fprintf(stderr, "rdz_gateway: console: %s\n", error.c_str());
        rc = kExitStart;
      }
    }
    if (rc == kExitOk) {
      for (auto &c : cameras) c->Start();
      GObject *tickData = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
      g_object_set_data(tickData, "server", server);
      g_object_set_data(tickData, "cameras", &cameras);
      const guint tick = g_timeout_add_seconds(1, OnTick, tickData);
      const guint sigint = g_unix_signal_add(SIGINT, OnSignal, loop);
      const guint sigterm = g_unix_signal_add(SIGTERM, OnSignal, loop);
      std::printf("ready rtsp://%s:%d\n", host.c_str(), rtsp.port());
      if (!config.status.empty()) std::printf("status http://%s:%d/status\n", statusHost.c_str(), statusFront.port());
      for (auto &c : cameras) std::printf("camera rtsp://%s:%d/%s\n", host.c_str(), rtsp.port(), c->config().path.c_str());
      if (console != nullptr) std::printf("console %s\n", console->Url().c_str());
      std::fflush(stdout);
      g_main_loop_run(loop);
      g_source_remove(tick);
      g_source_remove(sigint);
      g_source_remove(sigterm);
      g_object_unref(tickData);
    }
    // Media still held by sessions no longer reach the cameras once these stop.
    gShuttingDown.store(true);
    console.reset();
  }
  playback.Shutdown();
  g_main_loop_unref(loop);
  for (auto &c : cameras) c->Stop();
  QVP2P_DeInit();
  std::printf("stopped\n");
  std::fflush(stdout);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    if (argc >= 2 && std::strcmp(argv[1], "hash-password") == 0) return rdz::gateway::RunHashPassword(argc - 1, argv + 1);
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "rdz_gateway: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "rdz_gateway: unexpected failure\n");
  }
  return kExitUsage;
}
