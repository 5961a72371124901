#include "web_media.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "camera.h"
#include "web_util.h"

namespace rdz::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// How often a starting session looks for the camera's header and key frame.
constexpr guint kStartPollMs = 10;
// How often live WebRTC sessions are checked for a peer that has gone.
constexpr guint kIceTickMs = 200;
// An answer goes out with what was gathered by then.
constexpr guint kGatherTimeoutMs = 3000;
constexpr guint kSnapshotTimeoutMs = 5000;
constexpr const char *kH264Caps = "video/x-h264,stream-format=byte-stream,alignment=au";

// Runs f on the context's thread at its next iteration (never at once, so a
// caller's reply arrives after the call that asked for it has returned).
void Post(GMainContext *ctx, std::function<void()> f) {
  GSource *s = g_idle_source_new();
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      s,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()> *>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)), [](gpointer p) { delete static_cast<std::function<void()> *>(p); });
  g_source_attach(s, ctx);
  g_source_unref(s);
}

WebReply Plain(int status, const std::string &why) {
  WebReply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = why + "\n";
  return r;
}

std::string RandomId() {
  static std::mutex lock;
  static std::random_device device;
  std::lock_guard<std::mutex> g(lock);
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
    id += part;
  }
  return id;
}

// A heap copy of a weak pointer for a C callback's user data.
template <typename T>
gpointer WeakData(const std::shared_ptr<T> &p) {
  return new std::weak_ptr<T>(p);
}
template <typename T>
void FreeWeak(gpointer p) {
  delete static_cast<std::weak_ptr<T> *>(p);
}

GstElement *Launch(const std::string &line, std::string *why) {
  GError *err = nullptr;
  GstElement *pipe = gst_parse_launch(line.c_str(), &err);
  if (err != nullptr) {
    *why = err->message;
    g_error_free(err);
    if (pipe != nullptr) gst_object_unref(pipe);
    return nullptr;
  }
  return pipe;
}

GstElement *ByName(GstElement *pipe, const char *name) {
  return gst_bin_get_by_name(GST_BIN(pipe), name);
}

guint WatchBus(GstElement *pipe, GMainContext *ctx, GstBusFunc fn, gpointer data, GDestroyNotify destroy) {
  GstBus *bus = gst_element_get_bus(pipe);
  GSource *src = gst_bus_create_watch(bus);
  g_source_set_callback(src, G_SOURCE_FUNC(fn), data, destroy);
  const guint id = g_source_attach(src, ctx);
  g_source_unref(src);
  gst_object_unref(bus);
  return id;
}

void RemoveSource(GMainContext *ctx, guint *id) {
  if (*id == 0) return;
  GSource *s = g_main_context_find_source_by_id(ctx, *id);
  if (s != nullptr) g_source_destroy(s);
  *id = 0;
}

void StopPipeline(GstElement **pipe) {
  if (*pipe == nullptr) return;
  gst_element_set_state(*pipe, GST_STATE_NULL);
  gst_object_unref(*pipe);
  *pipe = nullptr;
}

std::string ErrorText(GstMessage *msg) {
  GError *err = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error(msg, &err, &debug);
  std::string text = err != nullptr ? err->message : "pipeline error";
  if (err != nullptr) g_error_free(err);
  g_free(debug);
  return text;
}

// One camera's frames as the browser media see them: a tap that keeps the
// newest key frame (the snapshot's picture, and the SPS that names the stream's
// profile and level before any session answers). It lives while any browser
// media of the camera does.
struct Feed {
  Camera *camera = nullptr;
  int users = 0;
  GstElement *pipe = nullptr;
  uint64_t sinkId = 0;
  std::mutex lock;
  GstBuffer *key = nullptr;
  std::string sps;

  ~Feed() {
    if (sinkId != 0) camera->RemoveSink(sinkId);
    StopPipeline(&pipe);
    if (key != nullptr) gst_buffer_unref(key);
  }
  bool HasKey() {
    std::lock_guard<std::mutex> g(lock);
    return key != nullptr && !sps.empty();
  }
  std::string Sps() {
    std::lock_guard<std::mutex> g(lock);
    return sps;
  }
  GstBuffer *Key() {
    std::lock_guard<std::mutex> g(lock);
    return key != nullptr ? gst_buffer_ref(key) : nullptr;
  }

  static GstFlowReturn OnSample(GstAppSink *sink, gpointer data) {
    auto *self = static_cast<Feed *>(data);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_EOS;
    GstBuffer *buf = gst_sample_get_buffer(sample);
    if (buf != nullptr && !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT)) {
      GstMapInfo map;
      if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
        std::string sps = FindSps(map.data, map.size);
        gst_buffer_unmap(buf, &map);
        if (!sps.empty()) {
          std::lock_guard<std::mutex> g(self->lock);
          if (self->key != nullptr) gst_buffer_unref(self->key);
          self->key = gst_buffer_ref(buf);
          self->sps = std::move(sps);
        }
      }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  bool Open() {
    std::string why;
    pipe = Launch(std::string("appsrc name=src is-live=true format=time do-timestamp=false caps=") + kH264Caps +
                      " ! appsink name=sink sync=false async=false",
                  &why);
    if (pipe == nullptr) {
      camera->Log("browser media tap: %s", why.c_str());
      return false;
    }
    GstElement *sink = ByName(pipe, "sink");
    GstAppSinkCallbacks cb{};
    cb.new_sample = OnSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, this, nullptr);
    gst_object_unref(sink);
    // Nobody reads the tap's bus: its messages are dropped rather than kept.
    GstBus *bus = gst_element_get_bus(pipe);
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    GstElement *src = ByName(pipe, "src");
    sinkId = camera->AddSink(src, nullptr, AudioCodec::kNone);
    gst_object_unref(src);
    return true;
  }
};

// What a starting session waits for: the camera's header and a key frame.
struct Start {
  std::weak_ptr<void> owner;
  Camera *camera = nullptr;
  std::shared_ptr<Feed> feed;
  Clock::time_point deadline;
  bool needHeader = true;
  std::function<void(bool ok, AudioCodec codec)> then;
};

struct Whep {
  std::string id;
  Camera *camera = nullptr;
  std::shared_ptr<Feed> feed;
  std::function<void(WebReply)> done;
  std::string offer;
  OfferSummary summary;
  std::vector<std::string> mids;
  int videoPt = -1;
  std::string profile;
  GstElement *pipe = nullptr;
  GstElement *webrtc = nullptr;
  uint64_t sinkId = 0;
  guint bus = 0, gatherTimer = 0;
  bool answerSet = false, answered = false;
  // When the peer last sent anything (microseconds of the monotonic clock).
  std::shared_ptr<std::atomic<gint64>> lastInbound = std::make_shared<std::atomic<gint64>>(0);
};

struct Mse {
  uint64_t id = 0;
  Camera *camera = nullptr;
  std::shared_ptr<Feed> feed;
  WebMedia::MseCallbacks cb;
  GstElement *pipe = nullptr;
  uint64_t sinkId = 0;
  guint bus = 0;
  bool ended = false;
  // The muxer's output, cut into the init segment and whole fragments on the
  // streaming thread.
  std::mutex lock;
  std::string pending, segment;
  bool initDone = false;
};

struct Snap {
  Camera *camera = nullptr;
  std::shared_ptr<Feed> feed;  // held while the camera's picture is awaited
  std::function<void(WebReply)> done;
  GstElement *pipe = nullptr;
  guint bus = 0, timer = 0;
};

}  // namespace

struct WebMedia::Impl {
  FindCamera find;
  WebMediaOptions opt;
  GMainContext *ctx = nullptr;
  std::shared_ptr<char> alive = std::make_shared<char>(0);
  std::map<Camera *, std::shared_ptr<Feed>> feeds;
  std::map<std::string, std::shared_ptr<Whep>> whep;
  std::map<uint64_t, std::shared_ptr<Mse>> mse;
  std::map<uint64_t, std::shared_ptr<Snap>> snaps;
  uint64_t nextId = 1;
  std::vector<Start> starts;
  guint startTimer = 0, iceTimer = 0;

  Impl(FindCamera f, WebMediaOptions o) : find(std::move(f)), opt(o), ctx(g_main_context_ref_thread_default()) {
    GSource *s = g_timeout_source_new(kIceTickMs);
    g_source_set_callback(
        s, [](gpointer p) -> gboolean { return static_cast<Impl *>(p)->IceTick(); }, this, nullptr);
    iceTimer = g_source_attach(s, ctx);
    g_source_unref(s);
  }

  ~Impl() {
    RemoveSource(ctx, &iceTimer);
    RemoveSource(ctx, &startTimer);
    starts.clear();
    while (!whep.empty()) EndWhep(whep.begin()->second, "gateway stopping");
    while (!mse.empty()) EndMse(mse.begin()->second, "", false);
    while (!snaps.empty()) EndSnap(snaps.begin()->first, Plain(503, "the gateway is stopping"));
    feeds.clear();
    g_main_context_unref(ctx);
  }

  size_t Count() const { return whep.size() + mse.size(); }

  // A camera's stream and tap, taken by one browser media.
  std::shared_ptr<Feed> TakeFeed(Camera *camera) {
    auto &f = feeds[camera];
    if (!f) {
      f = std::make_shared<Feed>();
      f->camera = camera;
      f->Open();
    }
    ++f->users;
    camera->Acquire();
    return f;
  }
  void GiveFeed(std::shared_ptr<Feed> *feed) {
    if (!*feed) return;
    Camera *camera = (*feed)->camera;
    if (--(*feed)->users == 0) feeds.erase(camera);
    feed->reset();
    camera->Release();
  }

  void AddStart(Start s) {
    starts.push_back(std::move(s));
    if (startTimer != 0) return;
    GSource *src = g_timeout_source_new(kStartPollMs);
    g_source_set_callback(
        src, [](gpointer p) -> gboolean { return static_cast<Impl *>(p)->StartTick(); }, this, nullptr);
    startTimer = g_source_attach(src, ctx);
    g_source_unref(src);
  }

  gboolean StartTick() {
    const auto now = Clock::now();
    std::vector<std::pair<Start, AudioCodec>> ready;
    for (auto it = starts.begin(); it != starts.end();) {
      if (it->owner.expired()) {
        it = starts.erase(it);
        continue;
      }
      const AudioCodec codec = it->needHeader ? it->camera->WaitForHeader(0) : AudioCodec::kNone;
      const bool ok = codec != AudioCodec::kUnknown && it->feed->HasKey();
      if (ok || now >= it->deadline) {
        ready.emplace_back(std::move(*it), ok ? codec : AudioCodec::kUnknown);
        it = starts.erase(it);
      } else {
        ++it;
      }
    }
    if (starts.empty()) startTimer = 0;
    for (auto &[st, codec] : ready)
      if (!st.owner.expired()) st.then(codec != AudioCodec::kUnknown, codec);
    return starts.empty() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }

  // ---- WebRTC ----

  void Answer(const std::shared_ptr<Whep> &s, WebReply r) {
    if (!s->done) return;
    auto done = std::move(s->done);
    s->done = nullptr;
    done(std::move(r));
  }

  // The sessions are taken by value: the map's own pointer goes away in the end.
  void FailWhep(std::shared_ptr<Whep> s,  // NOLINT(performance-unnecessary-value-param)
                int status, const std::string &why) {
    s->camera->Log("WebRTC session %s: %s", s->id.substr(0, 8).c_str(), why.c_str());
    Answer(s, Plain(status, why));
    EndWhep(s, why);
  }

  void EndWhep(std::shared_ptr<Whep> s,  // NOLINT(performance-unnecessary-value-param)
               const std::string &why) {
    auto it = whep.find(s->id);
    if (it == whep.end() || it->second != s) return;
    whep.erase(it);
    if (s->answered) s->camera->Log("WebRTC session %s ended: %s", s->id.substr(0, 8).c_str(), why.c_str());
    Answer(s, Plain(503, why));
    RemoveSource(ctx, &s->bus);
    RemoveSource(ctx, &s->gatherTimer);
    if (s->sinkId != 0) s->camera->RemoveSink(s->sinkId);
    s->sinkId = 0;
    if (s->webrtc != nullptr) gst_object_unref(s->webrtc);
    s->webrtc = nullptr;
    StopPipeline(&s->pipe);
    GiveFeed(&s->feed);
  }

  std::string WhepLine(const std::shared_ptr<Whep> &s, AudioCodec codec, bool *audio) const {
    const std::string pt = std::to_string(s->videoPt);
    std::string line =
        "webrtcbin name=wb bundle-policy=max-bundle latency=0 "
        "appsrc name=vsrc is-live=true format=time do-timestamp=false caps=" +
        std::string(kH264Caps) +
        " ! h264parse ! rtph264pay config-interval=-1 aggregate-mode=zero-latency pt=" + pt +
        " ! application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" + pt + " ! wb. ";
    bool wantsAudio = false;
    for (const auto &m : s->summary.media)
      if (m.kind == "audio" && m.pcma && m.receives) wantsAudio = true;
    *audio = wantsAudio && (codec == AudioCodec::kAlaw || codec == AudioCodec::kG726);
    if (*audio) {
      line += "appsrc name=asrc is-live=true format=time do-timestamp=false ";
      if (codec == AudioCodec::kAlaw)
        line += "caps=audio/x-alaw,rate=8000,channels=1 ";
      else
        line +=
            "caps=audio/x-adpcm,layout=g726,bitrate=16000,rate=8000,channels=1 ! avdec_g726 ! audioconvert ! "
            "audioresample ! audio/x-raw,rate=8000,channels=1 ! alawenc ";
      line += "! rtppcmapay pt=8 min-ptime=20000000 ! application/x-rtp,media=audio,encoding-name=PCMA,clock-rate=8000,payload=8 ! wb. ";
    }
    return line;
  }

  void BuildWhep(const std::shared_ptr<Whep> &s, AudioCodec codec) {
    s->profile = ProfileLevelId(s->feed->Sps());
    for (const auto &m : s->summary.media)
      if (m.kind == "video" && !m.h264.empty() && s->videoPt < 0) s->videoPt = ChooseH264(m, s->profile);
    bool audio = false;
    std::string why;
    s->pipe = Launch(WhepLine(s, codec, &audio), &why);
    if (s->pipe == nullptr) {
      FailWhep(s, 500, "media pipeline: " + why);
      return;
    }
    s->webrtc = ByName(s->pipe, "wb");
    if (!SetIceAddresses(s->webrtc, opt.loopbackCandidates)) s->camera->Log("the ICE agent's addresses were not set");
    // Every transceiver only sends, and says what it sends, so that each is
    // matched to the offer's section of its kind.
    GArray *trans = nullptr;
    g_signal_emit_by_name(s->webrtc, "get-transceivers", &trans);
    if (trans != nullptr) {
      for (guint i = 0; i < trans->len; ++i) {
        auto *t = g_array_index(trans, GstWebRTCRTPTransceiver *, i);
        const std::string caps =
            i == 0 ? "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" + std::to_string(s->videoPt)
                   : std::string("application/x-rtp,media=audio,encoding-name=PCMA,clock-rate=8000,payload=8");
        GstCaps *c = gst_caps_from_string(caps.c_str());
        g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", c, nullptr);
        gst_caps_unref(c);
      }
      g_array_unref(trans);
    }
    s->bus = WatchBus(
        s->pipe, ctx,
        static_cast<GstBusFunc>(+[](GstBus *, GstMessage *msg, gpointer p) -> gboolean {
          auto w = static_cast<std::weak_ptr<Whep> *>(p)->lock();
          if (w && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            Impl *self = static_cast<Impl *>(g_object_get_data(G_OBJECT(w->pipe), "rdz-impl"));
            if (self != nullptr) self->FailWhep(w, 502, ErrorText(msg));
          }
          return G_SOURCE_CONTINUE;
        }),
        WeakData(s), FreeWeak<Whep>);
    g_object_set_data(G_OBJECT(s->pipe), "rdz-impl", this);
    g_signal_connect_data(s->webrtc, "notify::ice-gathering-state",
                          G_CALLBACK(+[](GstElement *wb, GParamSpec *, gpointer p) {
                            GstWebRTCICEGatheringState state;
                            g_object_get(wb, "ice-gathering-state", &state, nullptr);
                            if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
                            auto *self = static_cast<Impl *>(g_object_get_data(G_OBJECT(wb), "rdz-impl"));
                            std::weak_ptr<Whep> w = *static_cast<std::weak_ptr<Whep> *>(p);
                            if (self != nullptr)
                              Post(self->ctx, [self, w] {
                                if (auto s = w.lock()) self->SendAnswer(s);
                              });
                          }),
                          WeakData(s), reinterpret_cast<GClosureNotify>(+[](gpointer p, GClosure *) { FreeWeak<Whep>(p); }),
                          static_cast<GConnectFlags>(0));
    g_object_set_data(G_OBJECT(s->webrtc), "rdz-impl", this);
    gst_element_set_state(s->pipe, GST_STATE_PLAYING);
    GstElement *vsrc = ByName(s->pipe, "vsrc");
    GstElement *asrc = audio ? ByName(s->pipe, "asrc") : nullptr;
    s->sinkId = s->camera->AddSink(vsrc, asrc, codec);
    gst_object_unref(vsrc);
    if (asrc != nullptr) gst_object_unref(asrc);

    GstSDPMessage *sdp = nullptr;
    gst_sdp_message_new_from_text(s->offer.c_str(), &sdp);
    GstWebRTCSessionDescription *offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise *promise = gst_promise_new_with_change_func(
        [](GstPromise *pr, gpointer p) {
          const GstStructure *reply = gst_promise_get_reply(pr);
          std::string error;
          if (reply != nullptr && gst_structure_has_field(reply, "error")) {
            GError *err = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
            error = err != nullptr ? err->message : "the offer was refused";
            if (err != nullptr) g_error_free(err);
          }
          std::weak_ptr<Whep> w = *static_cast<std::weak_ptr<Whep> *>(p);
          auto s = w.lock();
          if (!s || s->webrtc == nullptr) return;
          auto *self = static_cast<Impl *>(g_object_get_data(G_OBJECT(s->webrtc), "rdz-impl"));
          Post(self->ctx, [self, w, error] {
            if (auto s = w.lock()) {
              if (!error.empty())
                self->FailWhep(s, 400, "the offer was refused: " + error);
              else
                self->CreateAnswer(s);
            }
          });
        },
        WeakData(s), FreeWeak<Whep>);
    g_signal_emit_by_name(s->webrtc, "set-remote-description", offer, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(offer);
  }

  void CreateAnswer(const std::shared_ptr<Whep> &s) {
    GstPromise *promise = gst_promise_new_with_change_func(
        [](GstPromise *pr, gpointer p) {
          const GstStructure *reply = gst_promise_get_reply(pr);
          GstWebRTCSessionDescription *answer = nullptr;
          std::string text;
          if (reply != nullptr && gst_structure_has_field(reply, "answer")) {
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
            if (answer != nullptr) {
              gchar *t = gst_sdp_message_as_text(answer->sdp);
              text = t;
              g_free(t);
              gst_webrtc_session_description_free(answer);
            }
          }
          std::weak_ptr<Whep> w = *static_cast<std::weak_ptr<Whep> *>(p);
          auto s = w.lock();
          if (!s || s->webrtc == nullptr) return;
          auto *self = static_cast<Impl *>(g_object_get_data(G_OBJECT(s->webrtc), "rdz-impl"));
          Post(self->ctx, [self, w, text] {
            if (auto s = w.lock()) self->SetAnswer(s, text);
          });
        },
        WeakData(s), FreeWeak<Whep>);
    g_signal_emit_by_name(s->webrtc, "create-answer", nullptr, promise);
    gst_promise_unref(promise);
  }

  void SetAnswer(const std::shared_ptr<Whep> &s, const std::string &text) {
    if (text.empty()) {
      FailWhep(s, 400, "no answer could be made to the offer");
      return;
    }
    // The answer names the profile and level of the stream as the camera sends it.
    std::string edited = text;
    if (s->videoPt >= 0 && s->profile.size() == 6)
      edited = ReplaceFmtp(text, s->videoPt,
                           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + s->profile);
    if (edited.find("m=video") == std::string::npos || edited.find("m=video 0 ") != std::string::npos) {
      FailWhep(s, 400, "the offer's video could not be matched");
      return;
    }
    GstSDPMessage *sdp = nullptr;
    gst_sdp_message_new_from_text(edited.c_str(), &sdp);
    GstWebRTCSessionDescription *answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    g_signal_emit_by_name(s->webrtc, "set-local-description", answer, nullptr);
    gst_webrtc_session_description_free(answer);
    s->answerSet = true;
    GSource *t = g_timeout_source_new(kGatherTimeoutMs);
    g_source_set_callback(
        t,
        [](gpointer p) -> gboolean {
          auto s = static_cast<std::weak_ptr<Whep> *>(p)->lock();
          if (s && s->webrtc != nullptr) {
            s->gatherTimer = 0;
            static_cast<Impl *>(g_object_get_data(G_OBJECT(s->webrtc), "rdz-impl"))->SendAnswer(s);
          }
          return G_SOURCE_REMOVE;
        },
        WeakData(s), FreeWeak<Whep>);
    s->gatherTimer = g_source_attach(t, ctx);
    g_source_unref(t);
    GstWebRTCICEGatheringState state;
    g_object_get(s->webrtc, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) SendAnswer(s);
  }

  static GstPadProbeReturn OnInbound(GstPad *, GstPadProbeInfo *, gpointer p) {
    (*static_cast<std::shared_ptr<std::atomic<gint64>> *>(p))->store(g_get_monotonic_time());
    return GST_PAD_PROBE_OK;
  }

  // Every packet the peer sends comes out of a nicesrc: its arrival is what says
  // the peer is still there.
  void WatchInbound(const std::shared_ptr<Whep> &s) {
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(s->webrtc));
    GValue v = G_VALUE_INIT;
    while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
      auto *el = GST_ELEMENT(g_value_get_object(&v));
      GstElementFactory *f = gst_element_get_factory(el);
      if (f != nullptr && g_strcmp0(GST_OBJECT_NAME(f), "nicesrc") == 0) {
        GstPad *pad = gst_element_get_static_pad(el, "src");
        if (pad != nullptr) {
          auto *holder = new std::shared_ptr<std::atomic<gint64>>(s->lastInbound);
          gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                            OnInbound, holder,
                            [](gpointer h) { delete static_cast<std::shared_ptr<std::atomic<gint64>> *>(h); });
          gst_object_unref(pad);
        }
      }
      g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
  }

  void SendAnswer(const std::shared_ptr<Whep> &s) {
    if (s->answered || !s->answerSet || whep.count(s->id) == 0) return;
    RemoveSource(ctx, &s->gatherTimer);
    GstWebRTCSessionDescription *local = nullptr;
    g_object_get(s->webrtc, "local-description", &local, nullptr);
    if (local == nullptr) {
      FailWhep(s, 500, "no local description");
      return;
    }
    gchar *t = gst_sdp_message_as_text(local->sdp);
    std::string sdp = t;
    g_free(t);
    gst_webrtc_session_description_free(local);
    s->answered = true;
    s->lastInbound->store(g_get_monotonic_time());
    WatchInbound(s);
    s->camera->Log("WebRTC session %s answered (H.264 %s, payload %d)", s->id.substr(0, 8).c_str(), s->profile.c_str(),
                   s->videoPt);
    WebReply r;
    r.status = 201;
    r.contentType = "application/sdp";
    r.body = sdp;
    r.headers.emplace_back("Location", "/api/whep/" + s->id);
    r.headers.emplace_back("ETag", "\"" + s->id.substr(0, 8) + "\"");
    Answer(s, std::move(r));
  }

  gboolean IceTick() {
    const gint64 now = g_get_monotonic_time();
    const gint64 limit = static_cast<gint64>(opt.iceTimeoutMs) * 1000;
    std::vector<std::shared_ptr<Whep>> dead;
    // A peer that has sent nothing through ICE (a receiver's RTCP reports come
    // every few seconds) for the time-out since the answer is gone: ICE that
    // never connected, or failed, lets nothing through either.
    for (auto &[id, s] : whep)
      if (s->answered && now - s->lastInbound->load() >= limit) dead.push_back(s);
    for (auto &s : dead) EndWhep(s, "the peer is gone (ICE time-out)");
    return G_SOURCE_CONTINUE;
  }

  // ---- MSE ----

  void EndMse(std::shared_ptr<Mse> s,  // NOLINT(performance-unnecessary-value-param)
              const std::string &why, bool tell) {
    auto it = mse.find(s->id);
    if (it == mse.end() || it->second != s) return;
    mse.erase(it);
    s->ended = true;
    RemoveSource(ctx, &s->bus);
    if (s->sinkId != 0) s->camera->RemoveSink(s->sinkId);
    s->sinkId = 0;
    StopPipeline(&s->pipe);
    GiveFeed(&s->feed);
    if (tell) {
      s->camera->Log("MSE stream %llu ended: %s", static_cast<unsigned long long>(s->id), why.c_str());
      if (s->cb.onEnd) s->cb.onEnd(why);
    }
  }

  // Whole boxes of the muxer's output: what comes before the first fragment is
  // the init segment; then each moof with its mdat goes out as one piece.
  static void Cut(const std::shared_ptr<Mse> &s, const uint8_t *data, size_t size, std::vector<std::string> *out) {
    std::lock_guard<std::mutex> g(s->lock);
    s->pending.append(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (s->pending.size() - at >= 8) {
      const auto *p = reinterpret_cast<const uint8_t *>(s->pending.data() + at);
      uint64_t box = static_cast<uint64_t>(p[0]) << 24 | static_cast<uint64_t>(p[1]) << 16 |
                     static_cast<uint64_t>(p[2]) << 8 | p[3];
      if (box == 1) {
        if (s->pending.size() - at < 16) break;
        box = 0;
        for (int i = 8; i < 16; ++i) box = box << 8 | p[i];
      }
      if (box < 8 || box > s->pending.size() - at) break;
      const std::string type(reinterpret_cast<const char *>(p + 4), 4);
      if (type == "moof") {
        if (!s->initDone) {
          out->push_back(std::move(s->segment));
          s->initDone = true;
        }
        s->segment.clear();
      }
      if (type != "mfra") s->segment.append(s->pending, at, box);
      if (type == "mdat" && s->initDone) {
        out->push_back(std::move(s->segment));
        s->segment.clear();
      }
      at += box;
    }
    s->pending.erase(0, at);
  }

  static GstFlowReturn OnMseSample(GstAppSink *sink, gpointer p) {
    auto s = static_cast<std::weak_ptr<Mse> *>(p)->lock();
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_EOS;
    if (!s) {
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    }
    std::vector<std::string> pieces;
    GstBuffer *buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buf != nullptr && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      Cut(s, map.data, map.size, &pieces);
      gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    if (pieces.empty()) return GST_FLOW_OK;
    auto *self = static_cast<Impl *>(g_object_get_data(G_OBJECT(sink), "rdz-impl"));
    std::weak_ptr<Mse> w = s;
    Post(self->ctx, [w, pieces = std::move(pieces)] {
      auto s = w.lock();
      if (!s || s->ended || !s->cb.onData) return;
      for (const auto &piece : pieces) {
        if (s->ended) return;
        s->cb.onData(reinterpret_cast<const uint8_t *>(piece.data()), piece.size());
      }
    });
    return GST_FLOW_OK;
  }

  void BuildMse(const std::shared_ptr<Mse> &s) {
    std::string why;
    // A fragment for every frame: the first starts at a key frame, and each key
    // frame begins a fragment of its own.
    s->pipe = Launch(std::string("appsrc name=vsrc is-live=true format=time do-timestamp=false caps=") + kH264Caps +
                         " ! h264parse ! video/x-h264,stream-format=avc,alignment=au ! "
                         "mp4mux fragment-duration=1 streamable=true latency=0 ! appsink name=sink sync=false async=false",
                     &why);
    if (s->pipe == nullptr) {
      EndMse(s, "media pipeline: " + why, true);
      return;
    }
    GstElement *sink = ByName(s->pipe, "sink");
    g_object_set_data(G_OBJECT(sink), "rdz-impl", this);
    GstAppSinkCallbacks cb{};
    cb.new_sample = OnMseSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, WeakData(s), FreeWeak<Mse>);
    gst_object_unref(sink);
    g_object_set_data(G_OBJECT(s->pipe), "rdz-impl", this);
    s->bus = WatchBus(
        s->pipe, ctx,
        static_cast<GstBusFunc>(+[](GstBus *, GstMessage *msg, gpointer p) -> gboolean {
          auto s = static_cast<std::weak_ptr<Mse> *>(p)->lock();
          if (!s || s->pipe == nullptr) return G_SOURCE_CONTINUE;
          auto *self = static_cast<Impl *>(g_object_get_data(G_OBJECT(s->pipe), "rdz-impl"));
          if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
            self->EndMse(s, ErrorText(msg), true);
          else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS)
            self->EndMse(s, "the stream ended", true);
          return G_SOURCE_CONTINUE;
        }),
        WeakData(s), FreeWeak<Mse>);
    gst_element_set_state(s->pipe, GST_STATE_PLAYING);
    GstElement *vsrc = ByName(s->pipe, "vsrc");
    s->sinkId = s->camera->AddSink(vsrc, nullptr, AudioCodec::kNone);
    gst_object_unref(vsrc);
    if (s->cb.onMime) s->cb.onMime(MseMime(s->feed->Sps()));
  }

  // ---- Snapshots ----

  void EndSnap(uint64_t id, WebReply r) {
    auto it = snaps.find(id);
    if (it == snaps.end()) return;
    std::shared_ptr<Snap> s = it->second;
    snaps.erase(it);
    RemoveSource(ctx, &s->bus);
    RemoveSource(ctx, &s->timer);
    StopPipeline(&s->pipe);
    GiveFeed(&s->feed);
    if (s->done) s->done(std::move(r));
  }

  // The encoder's picture, on the streaming thread: handed to the main loop.
  struct SnapTarget {
    Impl *impl;
    std::weak_ptr<char> alive;
    uint64_t id;
  };
  static void TakePicture(GstSample *sample, gpointer p) {
    const auto *t = static_cast<SnapTarget *>(p);
    WebReply r = Plain(500, "the picture did not decode");
    GstBuffer *buf = sample != nullptr ? gst_sample_get_buffer(sample) : nullptr;
    GstMapInfo map;
    if (buf != nullptr && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      r.status = 200;
      r.contentType = "image/jpeg";
      r.body.assign(reinterpret_cast<const char *>(map.data), map.size);
      r.headers.emplace_back("Cache-Control", "no-store");
      gst_buffer_unmap(buf, &map);
    }
    if (sample != nullptr) gst_sample_unref(sample);
    Impl *self = t->impl;
    std::weak_ptr<char> alive = t->alive;
    const uint64_t id = t->id;
    Post(self->ctx, [self, alive, id, r = std::move(r)]() mutable {
      if (!alive.expired()) self->EndSnap(id, std::move(r));
    });
  }

  void Encode(uint64_t id, GstBuffer *key) {
    auto s = snaps.at(id);
    std::string why;
    s->pipe = Launch(std::string("appsrc name=src format=time caps=") + kH264Caps +
                         " ! h264parse ! avdec_h264 ! videoconvert ! jpegenc ! appsink name=sink sync=false",
                     &why);
    if (s->pipe == nullptr) {
      gst_buffer_unref(key);
      EndSnap(id, Plain(500, "snapshot pipeline: " + why));
      return;
    }
    GstElement *sink = ByName(s->pipe, "sink");
    GstAppSinkCallbacks cb{};
    cb.new_preroll = [](GstAppSink *a, gpointer p) {
      TakePicture(gst_app_sink_pull_preroll(a), p);
      return GST_FLOW_EOS;  // one picture is all
    };
    cb.new_sample = [](GstAppSink *a, gpointer p) {
      TakePicture(gst_app_sink_pull_sample(a), p);
      return GST_FLOW_EOS;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, new SnapTarget{this, alive, id},
                               [](gpointer p) { delete static_cast<SnapTarget *>(p); });
    gst_object_unref(sink);
    s->bus = WatchBus(
        s->pipe, ctx,
        static_cast<GstBusFunc>(+[](GstBus *, GstMessage *msg, gpointer p) -> gboolean {
          auto [self, id] = *static_cast<std::pair<Impl *, uint64_t> *>(p);
          if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
            self->EndSnap(id, Plain(500, "the picture did not decode: " + ErrorText(msg)));
          return G_SOURCE_CONTINUE;
        }),
        new std::pair<Impl *, uint64_t>(this, id),
        [](gpointer p) { delete static_cast<std::pair<Impl *, uint64_t> *>(p); });
    GstElement *src = ByName(s->pipe, "src");
    gst_element_set_state(s->pipe, GST_STATE_PLAYING);
    GstBuffer *frame = gst_buffer_copy(key);
    gst_buffer_unref(key);
    GST_BUFFER_PTS(frame) = 0;
    GST_BUFFER_DTS(frame) = GST_CLOCK_TIME_NONE;
    gst_app_src_push_buffer(GST_APP_SRC(src), frame);
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    gst_object_unref(src);
  }
};

WebMedia::WebMedia(FindCamera find, WebMediaOptions options)
    : impl_(std::make_unique<Impl>(std::move(find), options)) {}

WebMedia::~WebMedia() = default;

void WebMedia::WhepOffer(const std::string &path, const std::string &offer, std::function<void(WebReply)> done) {
  Impl &m = *impl_;
  auto refuse = [&](int status, const std::string &why) {
    Post(m.ctx, [done = std::move(done), r = Plain(status, why)]() mutable { done(std::move(r)); });
  };
  if (offer.size() > m.opt.maxOfferBytes) return refuse(413, "the offer is too large");
  OfferSummary summary;
  std::string why;
  if (!ReadOffer(offer, &summary, &why)) return refuse(400, why);
  bool video = false;
  for (const auto &md : summary.media)
    if (md.kind == "video" && md.receives && !md.h264.empty()) video = true;
  if (!video) return refuse(400, "the offer takes no H.264 video (packetization mode 1)");
  Camera *camera = m.find(path);
  if (camera == nullptr) return refuse(404, "no such camera");
  if (m.Count() >= static_cast<size_t>(std::max(0, m.opt.maxSessions))) return refuse(503, "too many media sessions");

  auto s = std::make_shared<Whep>();
  s->id = RandomId();
  s->camera = camera;
  s->done = std::move(done);
  s->offer = offer;
  s->summary = std::move(summary);
  for (const auto &md : s->summary.media) s->mids.push_back(md.mid);
  m.whep[s->id] = s;
  s->feed = m.TakeFeed(camera);
  Start st;
  st.owner = s;
  st.camera = camera;
  st.feed = s->feed;
  st.deadline = Clock::now() + std::chrono::milliseconds(m.opt.startTimeoutMs);
  std::weak_ptr<Whep> w = s;
  Impl *self = impl_.get();
  st.then = [self, w](bool ok, AudioCodec codec) {
    auto s = w.lock();
    if (!s) return;
    if (!ok)
      self->FailWhep(s, 503, "no picture from the camera");
    else
      self->BuildWhep(s, codec);
  };
  m.AddStart(std::move(st));
}

WebReply WebMedia::WhepPatch(const std::string &session, const std::string &fragment) {
  auto it = impl_->whep.find(session);
  if (it == impl_->whep.end()) return Plain(404, "no such session");
  const auto &s = it->second;
  if (fragment.size() > impl_->opt.maxOfferBytes) return Plain(413, "the fragment is too large");
  std::vector<TrickledCandidate> cands;
  if (!ReadTrickle(fragment, s->mids, &cands)) return Plain(400, "no candidate in the fragment");
  if (s->webrtc == nullptr || !s->answered) return Plain(409, "the session is not answered yet");
  for (const auto &c : cands) g_signal_emit_by_name(s->webrtc, "add-ice-candidate", c.mline, c.candidate.c_str());
  WebReply r;
  r.status = 204;
  return r;
}

WebReply WebMedia::WhepDelete(const std::string &session) {
  auto it = impl_->whep.find(session);
  if (it == impl_->whep.end()) return Plain(404, "no such session");
  impl_->EndWhep(it->second, "ended by the peer");
  WebReply r;
  r.status = 200;
  r.contentType = "text/plain; charset=utf-8";
  return r;
}

uint64_t WebMedia::MseOpen(const std::string &path, MseCallbacks callbacks) {
  Impl &m = *impl_;
  Camera *camera = m.find(path);
  if (camera == nullptr) return 0;
  if (m.Count() >= static_cast<size_t>(std::max(0, m.opt.maxSessions))) return 0;
  auto s = std::make_shared<Mse>();
  s->id = m.nextId++;
  s->camera = camera;
  s->cb = std::move(callbacks);
  m.mse[s->id] = s;
  s->feed = m.TakeFeed(camera);
  Start st;
  st.owner = s;
  st.camera = camera;
  st.feed = s->feed;
  st.needHeader = false;
  st.deadline = Clock::now() + std::chrono::milliseconds(m.opt.startTimeoutMs);
  std::weak_ptr<Mse> w = s;
  Impl *self = impl_.get();
  st.then = [self, w](bool ok, AudioCodec) {
    auto s = w.lock();
    if (!s) return;
    if (!ok)
      self->EndMse(s, "no picture from the camera", true);
    else
      self->BuildMse(s);
  };
  m.AddStart(std::move(st));
  return s->id;
}

void WebMedia::MseClose(uint64_t id) {
  auto it = impl_->mse.find(id);
  if (it != impl_->mse.end()) impl_->EndMse(it->second, "", false);
}

void WebMedia::Snapshot(const std::string &path, std::function<void(WebReply)> done) {
  Impl &m = *impl_;
  Camera *camera = m.find(path);
  if (camera == nullptr) {
    Post(m.ctx, [done = std::move(done)] { done(Plain(404, "no such camera")); });
    return;
  }
  auto s = std::make_shared<Snap>();
  s->camera = camera;
  s->done = std::move(done);
  const uint64_t id = m.nextId++;
  m.snaps[id] = s;
  // The newest key frame of a camera being watched is at hand; else the camera
  // is started for it.
  s->feed = m.TakeFeed(camera);
  Impl *self = impl_.get();
  GSource *t = g_timeout_source_new(static_cast<guint>(m.opt.startTimeoutMs) + kSnapshotTimeoutMs);
  g_source_set_callback(
      t,
      [](gpointer p) -> gboolean {
        auto *pair = static_cast<std::pair<Impl *, uint64_t> *>(p);
        auto it = pair->first->snaps.find(pair->second);
        if (it != pair->first->snaps.end()) {
          it->second->timer = 0;
          pair->first->EndSnap(pair->second, Plain(503, "no picture from the camera"));
        }
        return G_SOURCE_REMOVE;
      },
      new std::pair<Impl *, uint64_t>(self, id), [](gpointer p) { delete static_cast<std::pair<Impl *, uint64_t> *>(p); });
  s->timer = g_source_attach(t, m.ctx);
  g_source_unref(t);
  Start st;
  st.owner = s;
  st.camera = camera;
  st.feed = s->feed;
  st.needHeader = false;
  st.deadline = Clock::now() + std::chrono::milliseconds(m.opt.startTimeoutMs);
  st.then = [self, id](bool ok, AudioCodec) {
    auto it = self->snaps.find(id);
    if (it == self->snaps.end()) return;
    GstBuffer *key = ok ? it->second->feed->Key() : nullptr;
    if (key == nullptr)
      self->EndSnap(id, Plain(503, "no picture from the camera"));
    else
      self->Encode(id, key);
  };
  m.AddStart(std::move(st));
}

size_t WebMedia::Sessions() const {
  return impl_->Count();
}

}  // namespace rdz::gateway
