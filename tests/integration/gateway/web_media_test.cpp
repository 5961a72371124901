// The gateway's browser media against the camera simulator through our P2P
// libraries and the P2P server program: WebRTC sessions negotiated with a second
// webrtcbin playing the browser (it offers, takes the answer, depayloads and
// decodes what arrives), fragmented MP4 and snapshots read back by ffprobe.
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "base/net.h"
#include "base/process.h"
#include "camera.h"
#include "camera_sim.h"
#include "gateway_harness.h"
#include "host_util.h"
#include "web_media.h"
#include "web_util.h"

namespace rdz {
namespace {

using gateway::Camera;
using gateway::WebMedia;
using gateway::WebMediaOptions;
using gateway::WebReply;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char *kUidFront = "AAAA-760001-BCDEF";  // H.264 640x360, G.711 A-law
constexpr const char *kUidBack = "AAAA-760002-BCDEF";   // H.264 320x240, G.726
constexpr const char *kCameraPassword = "cam-pass-7";
// Bounds for waits that end as soon as what they wait for happens.
constexpr int kWaitMs = 20000;

std::string Tmp(const std::string &name) {
  return ::testing::TempDir() + "rdz_web_" + std::to_string(::getpid()) + "_" + name;
}

using gwtest::Slurp;

std::string RunTool(const std::vector<std::string> &argv, int *rc) {
  proc::ChildProcess child;
  proc::ProcessOptions o;
  o.argv = argv;
  o.stdoutTo = proc::Output::kFile;
  o.stdoutFile = Tmp("tool.out");
  o.stderrTo = proc::Output::kFile;
  o.stderrFile = Tmp("tool.err");
  *rc = -1;
  if (!child.Start(o)) return "";
  const proc::WaitResult w = child.Wait(30000);
  *rc = w.exited ? w.exitCode : -1;
  return Slurp(o.stdoutFile);
}

// ffprobe's view of a file's first video stream, with its frames counted.
json ProbeVideo(const std::string &file) {
  int rc = 0;
  const std::string out = RunTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name,width,height,nb_read_frames,profile,level", "-of", "json", file},
                              &rc);
  if (rc != 0) return {};
  const json j = json::parse(out, nullptr, false);
  if (j.is_discarded() || j.value("streams", json::array()).empty()) return {};
  return j["streams"][0];
}

// Zero crossings per second of 16-bit samples at 8 kHz: twice the tone's frequency.
double CrossingsPerSecond(const std::vector<int16_t> &pcm) {
  size_t crossings = 0;
  for (size_t i = 1; i < pcm.size(); ++i)
    if ((pcm[i - 1] < 0) != (pcm[i] < 0)) ++crossings;
  return pcm.empty() ? 0 : crossings * 8000.0 / static_cast<double>(pcm.size());
}

// The browser's side of a WHEP session: a webrtcbin that offers to receive
// H.264 (two profiles, as browsers do) and, when asked, PCMA; what arrives is
// depayloaded and decoded.
class Browser {
 public:
  explicit Browser(bool video = true, bool audio = true) {
    pipe_ = gst_pipeline_new(nullptr);
    wb_ = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(wb_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipe_), wb_);
    gateway::SetIceAddresses(wb_, true);
    g_signal_connect(wb_, "pad-added", G_CALLBACK(OnPad), this);
    auto add = [&](const char *caps) {
      GstCaps *c = gst_caps_from_string(caps);
      GstWebRTCRTPTransceiver *t = nullptr;
      g_signal_emit_by_name(wb_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, c, &t);
      gst_caps_unref(c);
      if (t != nullptr) gst_object_unref(t);
    };
    if (video)
      add("application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
          "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1;"
          "application/x-rtp,media=video,encoding-name=H264,payload=104,clock-rate=90000,"
          "packetization-mode=(string)1,profile-level-id=(string)640c1f,level-asymmetry-allowed=(string)1");
    if (audio) add("application/x-rtp,media=audio,encoding-name=PCMA,payload=8,clock-rate=8000");
    gst_element_set_state(pipe_, GST_STATE_PLAYING);
  }
  ~Browser() {
    Vanish();
  }
  Browser(const Browser &) = delete;
  Browser &operator=(const Browser &) = delete;

  // The offer with every gathered candidate in it.
  std::string Offer() {
    GstPromise *p = gst_promise_new();
    g_signal_emit_by_name(wb_, "create-offer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription *offer = nullptr;
    gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(p);
    if (offer == nullptr) return "";
    p = gst_promise_new();
    g_signal_emit_by_name(wb_, "set-local-description", offer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(offer);
    for (int waited = 0; waited < kWaitMs; waited += 10) {
      GstWebRTCICEGatheringState state;
      g_object_get(wb_, "ice-gathering-state", &state, nullptr);
      if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    GstWebRTCSessionDescription *local = nullptr;
    g_object_get(wb_, "local-description", &local, nullptr);
    if (local == nullptr) return "";
    gchar *text = gst_sdp_message_as_text(local->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return out;
  }

  bool Accept(const std::string &answer) {
    GstSDPMessage *sdp = nullptr;
    if (gst_sdp_message_new_from_text(answer.c_str(), &sdp) != GST_SDP_OK) return false;
    GstWebRTCSessionDescription *d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstPromise *p = gst_promise_new();
    g_signal_emit_by_name(wb_, "set-remote-description", d, p);
    gst_promise_wait(p);
    const GstStructure *reply = gst_promise_get_reply(p);
    const bool ok = reply == nullptr || !gst_structure_has_field(reply, "error");
    gst_promise_unref(p);
    gst_webrtc_session_description_free(d);
    // Receiver reports about every half second, as often as browsers send theirs
    // (the session's default spaces them up to seven seconds apart).
    GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(wb_), "rtpbin");
    if (rtpbin != nullptr) {
      GObject *session = nullptr;
      g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
      if (session != nullptr) {
        g_object_set(session, "rtcp-min-interval", static_cast<guint64>(500 * GST_MSECOND), nullptr);
        g_object_unref(session);
      }
      gst_object_unref(rtpbin);
    }
    return ok;
  }

  // The browser goes away without a word: its sockets close.
  void Vanish() {
    if (pipe_ == nullptr) return;
    gst_element_set_state(pipe_, GST_STATE_NULL);
    gst_object_unref(pipe_);
    pipe_ = nullptr;
  }

  int frames() const { return frames_.load(); }
  int width() const { return width_.load(); }
  int height() const { return height_.load(); }
  std::vector<int16_t> Audio() {
    std::lock_guard<std::mutex> g(lock_);
    return audio_;
  }
  // The frame numbers the camera stamped on the access units that arrived.
  std::vector<uint32_t> Stamps() {
    std::lock_guard<std::mutex> g(lock_);
    return stamps_;
  }

 private:
  static GstFlowReturn OnVideo(GstAppSink *sink, gpointer p) {
    auto *self = static_cast<Browser *>(p);
    GstSample *s = gst_app_sink_pull_sample(sink);
    if (s == nullptr) return GST_FLOW_EOS;
    const GstStructure *st = gst_caps_get_structure(gst_sample_get_caps(s), 0);
    int w = 0, h = 0;
    gst_structure_get_int(st, "width", &w);
    gst_structure_get_int(st, "height", &h);
    self->width_ = w;
    self->height_ = h;
    ++self->frames_;
    gst_sample_unref(s);
    return GST_FLOW_OK;
  }
  static GstFlowReturn OnAudio(GstAppSink *sink, gpointer p) {
    auto *self = static_cast<Browser *>(p);
    GstSample *s = gst_app_sink_pull_sample(sink);
    if (s == nullptr) return GST_FLOW_EOS;
    GstMapInfo map;
    GstBuffer *b = gst_sample_get_buffer(s);
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
      std::lock_guard<std::mutex> g(self->lock_);
      const auto *v = reinterpret_cast<const int16_t *>(map.data);
      self->audio_.insert(self->audio_.end(), v, v + map.size / 2);
      gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(s);
    return GST_FLOW_OK;
  }
  // The camera's own frame-stamp SEI, as it arrives before decoding.
  static GstPadProbeReturn OnAccessUnit(GstPad *, GstPadProbeInfo *info, gpointer p) {
    auto *self = static_cast<Browser *>(p);
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (b != nullptr && gst_buffer_map(b, &map, GST_MAP_READ)) {
      uint32_t number = 0;
      uint64_t sentNs = 0;
      if (sim::ReadFrameStamp(map.data, map.size, &number, &sentNs)) {
        std::lock_guard<std::mutex> g(self->lock_);
        self->stamps_.push_back(number);
      }
      gst_buffer_unmap(b, &map);
    }
    return GST_PAD_PROBE_OK;
  }
  static void OnPad(GstElement *, GstPad *pad, gpointer p) {
    auto *self = static_cast<Browser *>(p);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
    const std::string media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media") != nullptr
                                  ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "media")
                                  : "";
    gst_caps_unref(caps);
    const bool video = media == "video";
    const char *line = video ? "rtph264depay ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! "
                               "identity name=tap ! avdec_h264 ! videoconvert ! appsink name=out sync=false"
                             : "rtppcmadepay ! alawdec ! audioconvert ! audio/x-raw,format=S16LE,channels=1 ! "
                               "appsink name=out sync=false";
    GstElement *bin = gst_parse_bin_from_description(line, TRUE, nullptr);
    GstElement *out = gst_bin_get_by_name(GST_BIN(bin), "out");
    GstAppSinkCallbacks cb{};
    cb.new_sample = video ? OnVideo : OnAudio;
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &cb, self, nullptr);
    gst_object_unref(out);
    if (video) {
      GstElement *tap = gst_bin_get_by_name(GST_BIN(bin), "tap");
      GstPad *tapPad = gst_element_get_static_pad(tap, "src");
      gst_pad_add_probe(tapPad, GST_PAD_PROBE_TYPE_BUFFER, OnAccessUnit, self, nullptr);
      gst_object_unref(tapPad);
      gst_object_unref(tap);
    }
    gst_bin_add(GST_BIN(self->pipe_), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad *sinkPad = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
  }

  GstElement *pipe_ = nullptr;
  GstElement *wb_ = nullptr;
  std::atomic<int> frames_{0}, width_{0}, height_{0};
  std::mutex lock_;
  std::vector<int16_t> audio_;
  std::vector<uint32_t> stamps_;
};

class WebMediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    for (const char *f : {"webrtcbin", "avdec_h264", "avdec_g726", "jpegenc", "mp4mux"}) {
      GstElementFactory *e = gst_element_factory_find(f);
      if (e == nullptr) skip_ = std::string("GStreamer element ") + f + " is missing";
      else gst_object_unref(e);
    }
    int rc = 0;
    RunTool({"sh", "-c", "command -v ffprobe"}, &rc);
    if (rc != 0) skip_ = "ffprobe is not installed";
    if (!skip_.empty()) return;

    std::string p2p, text, error;
    server_ = new proc::ChildProcess;
    ASSERT_TRUE(gwtest::StartP2pServer(server_, RDZ_P2P_SERVER_PATH, &p2p, &text, &error)) << error;

    sim_ = new sim::Simulator;
    auto device = [](const char *uid, uint32_t w, uint32_t h, uint32_t audio) {
      sim::DeviceConfig d;
      d.uid = uid;
      d.network = sim::Network::kPpcs;
      d.password = kCameraPassword;
      d.videoSource = sim::VideoSource::kH264;
      d.streamInfo.u32Width = w;
      d.streamInfo.u32Height = h;
      d.streamInfo.u32AudioType = audio;
      d.mainVideo.u32Frame = 25;
      d.mainVideo.u32FrameInter = 25;
      d.mainVideo.u32BitRate = 512;
      return d;
    };
    sim::Options opt;
    opt.ppcsInitText = text;
    // The library first: the simulator shares the P2P libraries it started.
    ASSERT_EQ(QVP2P_Init(QVP2P_INTERFACE_VERSION, text.c_str()), 0);
    libraryUp_ = true;
    // The front camera stamps each frame with its number: the browser sees the
    // camera's access units as they were sent.
    sim::DeviceConfig front = device(kUidFront, 640, 360, 0);
    front.frameStamps = true;
    ASSERT_EQ(sim_->Start({front, device(kUidBack, 320, 240, 1)}, opt), 0);
    for (const auto &[path, uid] : {std::pair{"front", kUidFront}, std::pair{"back", kUidBack}}) {
      gateway::CameraConfig c;
      c.path = path;
      c.uid = uid;
      c.password = kCameraPassword;
      c.lingerMs = 800;
      c.reconnectMs = 1000;
      c.restoreEncoder = false;
      cameras_.push_back(new Camera(c));
      cameras_.back()->Start();
    }
  }

  static void TearDownTestSuite() {
    if (sim_ != nullptr) sim_->Stop();
    for (Camera *c : cameras_) delete c;
    cameras_.clear();
    if (libraryUp_) QVP2P_DeInit();
    libraryUp_ = false;
    if (sim_ != nullptr) {
      delete sim_;
      sim_ = nullptr;
    }
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
  }
  void TearDown() override {
    if (ctx_ == nullptr) return;
    media_.reset();
    // What the media posted before they went runs (and finds nothing).
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
    ctx_ = nullptr;
  }

  void Make(WebMediaOptions o = {}) {
    o.startTimeoutMs = 10000;
    media_ = std::make_unique<WebMedia>(
        [](const std::string &path) -> Camera * {
          for (Camera *c : cameras_)
            if (c->config().path == path) return c;
          return nullptr;
        },
        o);
  }

  static Camera *Cam(const std::string &path) {
    for (Camera *c : cameras_)
      if (c->config().path == path) return c;
    return nullptr;
  }

  // Runs the media's main loop until pred holds or the bound passes.
  bool Spin(const std::function<bool()> &pred, int ms = kWaitMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (Clock::now() >= end) return false;
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void SpinFor(int ms) {
    Spin([] { return false; }, ms);
  }

  WebReply Offer(const std::string &path, const std::string &sdp) {
    WebReply reply;
    bool done = false;
    media_->WhepOffer(path, sdp, [&](WebReply r) {
      reply = std::move(r);
      done = true;
    });
    EXPECT_TRUE(Spin([&] { return done; })) << "no answer";
    return reply;
  }

  static std::string Header(const WebReply &r, const std::string &name) {
    for (const auto &[k, v] : r.headers)
      if (k == name) return v;
    return "";
  }

  // A browser playing the camera of path; null (with a failure) when it does not.
  std::unique_ptr<Browser> Play(const std::string &path, std::string *session = nullptr) {
    auto b = std::make_unique<Browser>();
    const std::string offer = b->Offer();
    EXPECT_NE(offer.find("a=candidate"), std::string::npos);
    const WebReply r = Offer(path, offer);
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return nullptr;
    EXPECT_EQ(r.contentType, "application/sdp");
    EXPECT_EQ(Header(r, "Location").rfind("/api/whep/", 0), 0u);
    // The gateway's loopback host candidate is in the answer.
    EXPECT_NE(r.body.find(" 127.0.0.1 "), std::string::npos) << r.body;
    if (session != nullptr) *session = Header(r, "Location").substr(std::string("/api/whep/").size());
    EXPECT_TRUE(b->Accept(r.body));
    return b;
  }

  static uint32_t StreamStarts(const std::string &uid) {
    uint32_t n = 0;
    for (const auto &[id, s] : sim_->Streams(uid).sessions) n += s.starts;
    return n;
  }

  static inline std::string skip_;
  static inline proc::ChildProcess *server_ = nullptr;
  static inline sim::Simulator *sim_ = nullptr;
  static inline bool libraryUp_ = false;
  static inline std::vector<Camera *> cameras_;
  GMainContext *ctx_ = nullptr;
  std::unique_ptr<WebMedia> media_;
};

// Each camera plays in the browser at its own size, its audio (A-law as it
// comes, G.726 converted) decodes to the camera's 440 Hz tone, and the answer
// names the profile and level of the stream the camera sends.
TEST_F(WebMediaTest, WhepPlaysVideoAtTheCameraSizeAndAudioAsPcma) {
  Make();
  struct Case {
    std::string path;
    int width, height;
  };
  for (const Case &c : {Case{"front", 640, 360}, Case{"back", 320, 240}}) {
    SCOPED_TRACE(c.path);
    auto b = std::make_unique<Browser>();
    const WebReply r = Offer(c.path, b->Offer());
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_TRUE(b->Accept(r.body));
    ASSERT_TRUE(Spin([&] { return b->frames() >= 50 && b->Audio().size() >= 16000; }))
        << b->frames() << " frames, " << b->Audio().size() << " samples; answer:\n" << r.body;
    EXPECT_EQ(b->width(), c.width);
    EXPECT_EQ(b->height(), c.height);
    EXPECT_NEAR(CrossingsPerSecond(b->Audio()), 880.0, 150.0);
    if (c.path == "front") {
      // The H.264 is the camera's own, frame-stamp SEI included, in order.
      const std::vector<uint32_t> stamps = b->Stamps();
      ASSERT_GE(stamps.size(), 50u);
      for (size_t i = 1; i < stamps.size(); ++i) ASSERT_GT(stamps[i], stamps[i - 1]) << i;
    }
    // The fmtp of the chosen format carries the SPS's profile-level-id.
    const std::string want = "profile-level-id=";
    const size_t at = r.body.find(want);
    ASSERT_NE(at, std::string::npos) << r.body;
    EXPECT_NE(r.body.find("packetization-mode=1"), std::string::npos);
    const std::string mime = "video/mp4; codecs=\"avc1." + r.body.substr(at + want.size(), 6) + "\"";
    // The same profile and level as the fragmented MP4 announces (read from the SPS).
    uint64_t id = media_->MseOpen(c.path, {[&](const std::string &m) { EXPECT_EQ(m, mime); }, nullptr, nullptr});
    ASSERT_NE(id, 0u);
    SpinFor(200);
    media_->MseClose(id);
    b.reset();
  }
}

// Two browsers on one camera share one camera stream; once both have gone the
// camera is given back and its stream stops after the linger time.
TEST_F(WebMediaTest, TwoSessionsShareOneCameraStream) {
  Make();
  Camera *cam = Cam("front");
  ASSERT_TRUE(Spin([&] { return cam->Status().state == "idle"; })) << cam->Status().state;
  const uint32_t before = StreamStarts(kUidFront);
  std::string first, second;
  auto a = Play("front", &first);
  auto b = Play("front", &second);
  ASSERT_TRUE(a && b);
  EXPECT_NE(first, second);
  EXPECT_EQ(media_->Sessions(), 2u);
  ASSERT_TRUE(Spin([&] { return a->frames() >= 25 && b->frames() >= 25; })) << a->frames() << " " << b->frames();
  EXPECT_EQ(StreamStarts(kUidFront) - before, 1u);
  EXPECT_EQ(media_->WhepDelete(first).status, 200);
  EXPECT_EQ(media_->WhepDelete(first).status, 404);
  const int bNow = b->frames();
  ASSERT_TRUE(Spin([&] { return b->frames() >= bNow + 25; })) << "the other session stopped";
  EXPECT_EQ(media_->WhepDelete(second).status, 200);
  EXPECT_EQ(media_->Sessions(), 0u);
  EXPECT_EQ(cam->Status().clients, 0);
  EXPECT_TRUE(Spin([&] { return cam->Status().state == "idle"; })) << cam->Status().state;
}

// A browser that vanishes without a DELETE: its session ends after the ICE
// time-out and the camera is given back; one still there keeps its session.
TEST_F(WebMediaTest, VanishedPeerEndsWithinTheIceTimeout) {
  WebMediaOptions o;
  o.iceTimeoutMs = 3000;
  Make(o);
  Camera *cam = Cam("back");
  auto stays = Play("back");
  auto goes = Play("back");
  ASSERT_TRUE(stays && goes);
  ASSERT_TRUE(Spin([&] { return goes->frames() >= 10 && stays->frames() >= 10; }));
  EXPECT_EQ(cam->Status().clients, 2);
  goes->Vanish();
  ASSERT_TRUE(Spin([&] { return media_->Sessions() == 1; })) << "the vanished session was never ended";
  EXPECT_EQ(cam->Status().clients, 1);
  // Twice the time-out later the peer that stayed is still served.
  const int now = stays->frames();
  SpinFor(2 * o.iceTimeoutMs);
  EXPECT_EQ(media_->Sessions(), 1u);
  EXPECT_GT(stays->frames(), now + 25);
  stays->Vanish();
  ASSERT_TRUE(Spin([&] { return media_->Sessions() == 0; }));
  EXPECT_EQ(cam->Status().clients, 0);
  EXPECT_TRUE(Spin([&] { return cam->Status().state == "idle"; })) << cam->Status().state;
}

// Bad requests get clear errors and leave a live session alone.
TEST_F(WebMediaTest, BadOffersAreRefusedAndOthersPlayOn) {
  WebMediaOptions o;
  o.maxSessions = 1;
  Make(o);
  std::string session;
  auto live = Play("front", &session);
  ASSERT_TRUE(live);
  ASSERT_TRUE(Spin([&] { return live->frames() >= 10; }));

  Browser audioOnly(false, true);
  Browser other;
  const std::string good = other.Offer();
  struct Case {
    const char *what;
    std::string path, sdp;
    int status;
  };
  const Case cases[] = {
      {"not SDP", "front", "hello\r\n", 400},
      {"SDP without media", "front", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", 400},
      {"no ICE credentials", "front",
       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
       "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=mid:0\r\na=recvonly\r\n",
       400},
      {"no video", "front", audioOnly.Offer(), 400},
      {"too large", "front", "v=0\r\n" + std::string(70000, 'a'), 413},
      {"unknown camera", "nope", good, 404},
      {"too many sessions", "front", good, 503},
  };
  for (const Case &c : cases) {
    const WebReply r = Offer(c.path, c.sdp);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_FALSE(r.body.empty()) << c.what;
  }
  EXPECT_EQ(media_->Sessions(), 1u);
  EXPECT_EQ(media_->WhepPatch("nope", "a=candidate:1 1 UDP 1 127.0.0.1 9 typ host\r\n").status, 404);
  EXPECT_EQ(media_->WhepDelete("nope").status, 404);
  EXPECT_EQ(media_->WhepPatch(session, "junk").status, 400);
  EXPECT_EQ(media_->WhepPatch(session, "a=mid:0\r\na=candidate:1 1 UDP 2122260223 127.0.0.1 9 typ host\r\n").status,
            204);
  EXPECT_EQ(media_->MseOpen("nope", {}), 0u);
  EXPECT_EQ(media_->MseOpen("front", {}), 0u) << "over the session limit";
  WebReply snap;
  media_->Snapshot("nope", [&](WebReply r) { snap = std::move(r); });
  ASSERT_TRUE(Spin([&] { return snap.status != 500; }));
  EXPECT_EQ(snap.status, 404);
  const int now = live->frames();
  ASSERT_TRUE(Spin([&] { return live->frames() >= now + 25; })) << "the live session stopped";
}

// The fragmented MP4 stream: an init segment, then whole fragments, which
// ffprobe reads at the camera's size with every frame.
TEST_F(WebMediaTest, MseFragmentsDecodeAtTheCameraSize) {
  Make();
  std::string mime, why;
  std::vector<std::string> pieces;
  bool ended = false;
  const uint64_t id = media_->MseOpen(
      "front", {[&](const std::string &m) { mime = m; },
                [&](const uint8_t *d, size_t n) {
                  EXPECT_FALSE(mime.empty()) << "data before the type";
                  pieces.emplace_back(reinterpret_cast<const char *>(d), n);
                },
                [&](const std::string &w) {
                  why = w;
                  ended = true;
                }});
  ASSERT_NE(id, 0u);
  EXPECT_EQ(media_->Sessions(), 1u);
  ASSERT_TRUE(Spin([&] { return pieces.size() >= 51 || ended; })) << pieces.size();
  ASSERT_FALSE(ended) << why;
  media_->MseClose(id);
  SpinFor(100);
  EXPECT_FALSE(ended) << "a callback after the close";
  EXPECT_EQ(media_->Sessions(), 0u);

  ASSERT_GE(pieces[0].size(), 8u);
  EXPECT_EQ(pieces[0].substr(4, 4), "ftyp");
  EXPECT_NE(pieces[0].find("moov"), std::string::npos);
  for (size_t i = 1; i < pieces.size(); ++i) {
    ASSERT_GE(pieces[i].size(), 16u) << i;
    EXPECT_EQ(pieces[i].substr(4, 4), "moof") << i;
    EXPECT_NE(pieces[i].find("mdat"), std::string::npos) << i;
  }
  const std::string file = Tmp("mse.mp4");
  {
    std::ofstream f(file, std::ios::binary);
    for (const auto &p : pieces) f << p;
  }
  const json v = ProbeVideo(file);
  ASSERT_FALSE(v.is_null()) << "ffprobe could not read the stream";
  EXPECT_EQ(v.value("codec_name", ""), "h264");
  EXPECT_EQ(v.value("width", 0), 640);
  EXPECT_EQ(v.value("height", 0), 360);
  EXPECT_EQ(std::stoi(v.value("nb_read_frames", "0")), static_cast<int>(pieces.size() - 1));
  // avc1.PPCCLL: the level of the codecs string is the stream's.
  ASSERT_EQ(mime.size(), std::string("video/mp4; codecs=\"avc1.000000\"").size()) << mime;
  EXPECT_EQ(std::stoi(mime.substr(mime.size() - 3, 2), nullptr, 16), v.value("level", -1)) << mime;
  std::remove(file.c_str());
}

// A snapshot is a JPEG of the camera's size: from a cold camera, from one
// being watched, and from one that streams for another client (an RTSP viewer)
// while no browser media watches it.
TEST_F(WebMediaTest, SnapshotIsAJpegOfTheCameraSize) {
  Make();
  enum class Use { kCold, kWatched, kStreaming };
  struct Case {
    std::string path;
    Use use;
    int width, height;
  };
  for (const Case &c : {Case{"back", Use::kCold, 320, 240}, Case{"front", Use::kWatched, 640, 360},
                        Case{"back", Use::kStreaming, 320, 240}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(static_cast<int>(c.use)));
    Camera *camera = nullptr;
    for (Camera *x : cameras_)
      if (x->config().path == c.path) camera = x;
    ASSERT_NE(camera, nullptr);
    // The front camera is being watched: its newest key frame is at hand.
    bool watched = false;
    const uint64_t watcher =
        c.use == Use::kWatched ? media_->MseOpen(c.path, {[&](const std::string &) { watched = true; }, nullptr, nullptr})
                               : 0;
    if (c.use == Use::kWatched) {
      ASSERT_TRUE(Spin([&] { return watched; }));
    }
    // Another client holds the camera's stream, and it has been sending for a
    // while (well past its first key frame) before the snapshot is asked for.
    if (c.use == Use::kStreaming) {
      camera->Acquire();
      ASSERT_NE(camera->WaitForHeader(kWaitMs), gateway::AudioCodec::kUnknown);
      const uint64_t frames = camera->Status().videoFrames;
      ASSERT_TRUE(Spin([&] { return camera->Status().videoFrames >= frames + 40; }));
    }
    WebReply r;
    bool done = false;
    media_->Snapshot(c.path, [&](WebReply x) {
      r = std::move(x);
      done = true;
    });
    ASSERT_TRUE(Spin([&] { return done; }));
    if (c.use == Use::kStreaming) camera->Release();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.contentType, "image/jpeg");
    const std::string file = Tmp("snap.jpg");
    std::ofstream(file, std::ios::binary) << r.body;
    const json v = ProbeVideo(file);
    ASSERT_FALSE(v.is_null());
    EXPECT_EQ(v.value("codec_name", ""), "mjpeg");
    EXPECT_EQ(v.value("width", 0), c.width);
    EXPECT_EQ(v.value("height", 0), c.height);
    std::remove(file.c_str());
    if (watcher != 0) media_->MseClose(watcher);
  }
  EXPECT_EQ(media_->Sessions(), 0u);
}

}  // namespace
}  // namespace rdz
