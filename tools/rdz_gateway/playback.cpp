#include "playback.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RiDizIvo.h"
#include "RiDizIvo_device.h"
#include "camera.h"
#include "playback_request.h"

namespace rdz::gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kRecordings = "/recordings/";
constexpr const char *kPlaybackKey = "rdz-playback";
constexpr uint32_t kFlagVideo = QVP2P_AV_FLAG_VIDEO;
constexpr uint32_t kFlagAudio = QVP2P_AV_FLAG_AUDIO;
constexpr uint32_t kFlagEnd = QVP2P_AV_FLAG_END_OF_STREAM;
constexpr uint32_t kFlagSeek = QVP2P_AV_FLAG_SEEK_POS;
constexpr uint32_t kAvHeaderSize = sizeof(QVP2P_AvFrameHeader);
constexpr uint32_t kAudioSubHeaderSize = QVP2P_AUDIO_SUB_HEADER_SIZE;
constexpr uint32_t kKeyFrame = QVP2P_FRAME_TYPE_KEY;
constexpr uint16_t kPlayPause = QVP2P_PLAY_PAUSE;
constexpr size_t kControlSize = sizeof(QVP2P_PlayControl);
constexpr size_t kPositionSize = sizeof(QVP2P_PlayPosition);
constexpr size_t kSpeedOffset = offsetof(QVP2P_PlayControl, u8Speed);
// What a lookup answers for a while: DESCRIBE, SETUP and the media itself each
// need the recording, and a client asks them within a second.
constexpr auto kFoundFor = std::chrono::seconds(10);
constexpr size_t kMaxMounts = 256;
// The media's queue: past this the camera is paused; below half it plays again.
constexpr guint64 kQueueTime = GST_SECOND;
constexpr guint64 kQueueBytes = 8u << 20;

uint32_t U32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void PutU32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool StartsWithStartCode(const uint8_t *p, uint32_t n) {
  return (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) || (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

void Log(const std::string &path, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Log(const std::string &path, const char *fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  const double t = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  std::fprintf(stderr, "%.3f rdz_gateway: %s: %s\n", t, path.c_str(), text);
}

GstClockTime AudioDuration(AudioCodec c, uint32_t bytes) {
  return c == AudioCodec::kG726 ? bytes * GST_MSECOND / 2 : bytes * GST_MSECOND / 8;
}

}  // namespace

// ---- one client's playback ----------------------------------------------------------

class Playback {
 public:
  Playback(const CameraConfig &camera, RecordingMeta meta, uint32_t baseMs)
      : camera_(camera), meta_(std::move(meta)), baseMs_(baseMs),
        where_(camera.path + "/recordings/" + meta_.id) {}
  ~Playback() {
    if (video_ != nullptr) gst_object_unref(video_);
    if (audio_ != nullptr) gst_object_unref(audio_);
  }
  Playback(const Playback &) = delete;
  Playback &operator=(const Playback &) = delete;

  uint32_t DurationMs() const { return meta_.durationMs > baseMs_ ? meta_.durationMs - baseMs_ : 0; }
  const std::string &where() const { return where_; }

  // Logs in and starts the camera's playback; the audio coding of the recording.
  bool Open(AudioCodec *codec);
  void Attach(GstElement *video, GstElement *audio);
  // Ends the camera's playback and logs out; once, on a thread of the service.
  void Close();

 private:
  static void QVP2P_CDECL OnStream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user);
  static void QVP2P_CDECL OnEvent(QVP2P_HANDLE, int32_t event, void *user);
  static gboolean OnSeekData(GstAppSrc *src, guint64 offset, gpointer self);
  static void OnNeedData(GstAppSrc *src, guint length, gpointer self);
  static void OnEnoughData(GstAppSrc *src, gpointer self);
  static GstPadProbeReturn OnUpstream(GstPad *pad, GstPadProbeInfo *info, gpointer self);
  void HandleFrame(const uint8_t *data, uint32_t length);
  void EndStreams(const char *why);  // under lock_
  int32_t SendControl(uint16_t code, uint8_t speed, bool fromBase);
  void Control();

  const CameraConfig &camera_;
  const RecordingMeta meta_;
  const uint32_t baseMs_;  // npt 0 is this far into the recording
  const std::string where_;
  QVP2P_HANDLE session_ = nullptr;
  std::thread control_;

  std::mutex lock_;
  std::condition_variable wake_;
  bool quit_ = false;
  bool haveReply_ = false;
  AudioCodec codec_ = AudioCodec::kNone;
  GstElement *video_ = nullptr;
  GstElement *audio_ = nullptr;
  // Flow: the media's queue asks the camera to pause and to play again.
  bool wantPaused_ = false, devicePaused_ = false;
  // A seek of the media waits for the control thread; frames are dropped until
  // the camera's seek marker says the new position has begun.
  bool seekPending_ = false;
  GstClockTime seekNs_ = 0;
  int markersDue_ = 0;
  uint8_t wantSpeed_ = 100, deviceSpeed_ = 100;
  GstClockTime segmentNs_ = 0, lastVideo_ = GST_CLOCK_TIME_NONE, lastAudio_ = GST_CLOCK_TIME_NONE;
  bool audioGapDue_ = true;  // until the first picture of a start or a seek
  bool ended_ = false;
  bool broken_ = false;
};

bool Playback::Open(AudioCodec *codec) {
  int32_t r = QVP2P_Login(&session_, camera_.uid.c_str(), camera_.user.c_str(), camera_.password.c_str());
  if (r != 0) {
    Log(where_, "playback login failed (%d)", r);
    session_ = nullptr;
    return false;
  }
  QVP2P_SetRemoteStreamCallBack(session_, OnStream, this);
  QVP2P_SetRemoteEventCallBack(session_, OnEvent, this);
  r = QVP2P_StartRPlay(session_);
  if (r == 0) r = SendControl(QVP2P_PLAY_START, 0, true);
  if (r != 0) {
    Log(where_, "playback start refused (%d)", r);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    *codec = codec_;
  }
  control_ = std::thread([this] { Control(); });
  Log(where_, "playback started at %u ms, %u ms to play", baseMs_, DurationMs());
  return true;
}

int32_t Playback::SendControl(uint16_t code, uint8_t speed, bool fromBase) {
  DeviceTime from{};
  if (fromBase && baseMs_ != 0) from = TimeOf(meta_.StartSeconds() + baseMs_ / 1000);
  std::vector<uint8_t> record = host::BuildControlRecord(meta_.deviceId, code, from);
  record.resize(kControlSize, 0);
  record[kSpeedOffset] = speed == 100 ? 0 : speed;
  return QVP2P_PBControl(session_, 0, record.data(), static_cast<uint32_t>(record.size()));
}

void Playback::Attach(GstElement *video, GstElement *audio) {
  std::lock_guard<std::mutex> g(lock_);
  video_ = GST_ELEMENT(gst_object_ref(video));
  if (audio != nullptr) audio_ = GST_ELEMENT(gst_object_ref(audio));
  const guint64 durationNs = static_cast<guint64>(DurationMs()) * GST_MSECOND;
  for (GstElement *el : {video_, audio_}) {
    if (el == nullptr) continue;
    g_object_set(el, "duration", durationNs, nullptr);
    GstAppSrcCallbacks cb{};
    cb.seek_data = OnSeekData;
    if (el == video_) {
      // The video's queue alone steers the camera; the audio's follows it.
      g_object_set(el, "max-time", kQueueTime, "max-bytes", kQueueBytes, "min-percent", 50u, nullptr);
      cb.need_data = OnNeedData;
      cb.enough_data = OnEnoughData;
      GstPad *pad = gst_element_get_static_pad(el, "src");
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstream, this, nullptr);
      gst_object_unref(pad);
    } else {
      g_object_set(el, "max-bytes", kQueueBytes, nullptr);
    }
    gst_app_src_set_callbacks(GST_APP_SRC(el), &cb, this, nullptr);
  }
}

void QVP2P_CDECL Playback::OnStream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
  auto *self = static_cast<Playback *>(user);
  if (data == nullptr) return;
  if (type == QVP2P_DATA_DESCRIPTION) {
    host::PlaybackInfo info;
    if (!host::ParsePlaybackInfo(static_cast<const uint8_t *>(data), length, &info)) return;
    std::lock_guard<std::mutex> g(self->lock_);
    if (self->haveReply_) return;  // a speed change starts the camera again
    self->haveReply_ = true;
    self->codec_ = info.audioType == 0 ? AudioCodec::kAlaw : info.audioType == 1 ? AudioCodec::kG726 : AudioCodec::kNone;
  } else if (type == QVP2P_DATA_FRAME) {
    self->HandleFrame(static_cast<const uint8_t *>(data), length);
  }
}

void QVP2P_CDECL Playback::OnEvent(QVP2P_HANDLE, int32_t event, void *user) {
  if (event != QVP2P_REMOTE_EVENT_BROKEN) return;
  auto *self = static_cast<Playback *>(user);
  std::lock_guard<std::mutex> g(self->lock_);
  self->broken_ = true;
  self->EndStreams("the camera's session broke");
}

void Playback::EndStreams(const char *why) {
  if (ended_ || quit_) return;
  ended_ = true;
  Log(where_, "playback ends: %s", why);
  for (GstElement *el : {video_, audio_})
    if (el != nullptr) gst_app_src_end_of_stream(GST_APP_SRC(el));
}

void Playback::HandleFrame(const uint8_t *data, uint32_t length) {
  if (length < kAvHeaderSize || U32(data + offsetof(QVP2P_AvFrameHeader, u32AVFrameLen)) != length - kAvHeaderSize) {
    return;
  }
  const uint32_t flag = U32(data);
  const uint32_t stamp = U32(data + offsetof(QVP2P_AvFrameHeader, u32TimeStamp));
  const uint8_t *payload = data + kAvHeaderSize;
  const uint32_t size = length - kAvHeaderSize;
  std::unique_lock<std::mutex> g(lock_);
  if (quit_ || video_ == nullptr) return;
  if (flag == kFlagSeek) {
    if (markersDue_ > 0) --markersDue_;
    return;
  }
  if (seekPending_ || markersDue_ > 0) return;  // frames of the position left behind
  if (flag == kFlagEnd) {
    EndStreams("the recording ended");
    return;
  }
  if (ended_) return;
  const bool video = flag == kFlagVideo && StartsWithStartCode(payload, size);
  const bool audio = flag == kFlagAudio && size > kAudioSubHeaderSize && audio_ != nullptr;
  if (!video && !audio) return;
  // Time stamps are the recording's, from npt 0. A key frame a little before a
  // seek's position is sent at the position so that the picture starts there; the
  // audio before it is dropped, and a moment of silence at the position lets the
  // audio's sink start at once rather than when the camera's audio reaches it.
  const int64_t ns = (static_cast<int64_t>(stamp) - baseMs_) * static_cast<int64_t>(GST_MSECOND);
  GstClockTime pts = ns > 0 ? static_cast<GstClockTime>(ns) : 0;
  if (ns < static_cast<int64_t>(segmentNs_)) {
    if (!video) return;
    pts = segmentNs_;
  }
  GstBuffer *silence = nullptr;
  if (video && audioGapDue_ && audio_ != nullptr && !GST_CLOCK_TIME_IS_VALID(lastAudio_)) {
    const uint32_t bytes = codec_ == AudioCodec::kG726 ? 40 : 160;  // 20 ms
    silence = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_memset(silence, 0, codec_ == AudioCodec::kAlaw ? 0xD5 : 0, bytes);
    GST_BUFFER_PTS(silence) = segmentNs_;
    GST_BUFFER_DURATION(silence) = AudioDuration(codec_, bytes);
    lastAudio_ = segmentNs_;
  }
  if (video) audioGapDue_ = false;
  GstClockTime &last = video ? lastVideo_ : lastAudio_;
  if (GST_CLOCK_TIME_IS_VALID(last) && pts <= last) pts = last + GST_MSECOND / 10;
  last = pts;
  const uint8_t *body = video ? payload : payload + kAudioSubHeaderSize;
  const uint32_t bodySize = video ? size : size - kAudioSubHeaderSize;
  GstBuffer *buf = gst_buffer_new_memdup(body, bodySize);
  GST_BUFFER_PTS(buf) = pts;
  if (video && U32(data + offsetof(QVP2P_AvFrameHeader, u32FrameType)) != kKeyFrame) {
    GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  }
  if (!video) GST_BUFFER_DURATION(buf) = AudioDuration(codec_, bodySize);
  // The push may ask for a pause (enough-data) on this thread: not under lock_.
  GstElement *to = GST_ELEMENT(gst_object_ref(video ? video_ : audio_));
  GstElement *silenceTo = silence != nullptr ? GST_ELEMENT(gst_object_ref(audio_)) : nullptr;
  g.unlock();
  if (silenceTo != nullptr) {
    gst_app_src_push_buffer(GST_APP_SRC(silenceTo), silence);
    gst_object_unref(silenceTo);
  }
  gst_app_src_push_buffer(GST_APP_SRC(to), buf);
  gst_object_unref(to);
}

gboolean Playback::OnSeekData(GstAppSrc *src, guint64 offset, gpointer user) {
  auto *self = static_cast<Playback *>(user);
  std::lock_guard<std::mutex> g(self->lock_);
  if (GST_ELEMENT(src) != self->video_) {
    self->lastAudio_ = GST_CLOCK_TIME_NONE;
    return TRUE;
  }
  self->seekPending_ = true;
  self->seekNs_ = offset;
  self->segmentNs_ = offset;
  self->lastVideo_ = self->lastAudio_ = GST_CLOCK_TIME_NONE;
  self->audioGapDue_ = true;
  self->ended_ = false;
  self->wake_.notify_all();
  return self->broken_ ? FALSE : TRUE;
}

void Playback::OnNeedData(GstAppSrc *, guint, gpointer user) {
  auto *self = static_cast<Playback *>(user);
  std::lock_guard<std::mutex> g(self->lock_);
  self->wantPaused_ = false;
  self->wake_.notify_all();
}

void Playback::OnEnoughData(GstAppSrc *, gpointer user) {
  auto *self = static_cast<Playback *>(user);
  std::lock_guard<std::mutex> g(self->lock_);
  self->wantPaused_ = true;
  self->wake_.notify_all();
}

GstPadProbeReturn Playback::OnUpstream(GstPad *, GstPadProbeInfo *info, gpointer user) {
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_SEEK) return GST_PAD_PROBE_OK;
  gdouble rate = 1.0;
  gst_event_parse_seek(event, &rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  uint8_t percent = 100;
  const std::string text = std::to_string(rate);
  if (CheckScale(text, &percent) != 0) return GST_PAD_PROBE_DROP;  // a rate the camera cannot play
  auto *self = static_cast<Playback *>(user);
  std::lock_guard<std::mutex> g(self->lock_);
  self->wantSpeed_ = percent;
  return GST_PAD_PROBE_OK;
}

// The camera's commands, off the streaming threads: each waits for its answer.
void Playback::Control() {
  std::unique_lock<std::mutex> l(lock_);
  while (!quit_) {
    if (seekPending_) {
      seekPending_ = false;
      const uint32_t positionMs = baseMs_ + static_cast<uint32_t>(seekNs_ / GST_MSECOND);
      const uint8_t speed = wantSpeed_;
      const bool restart = speed != deviceSpeed_;
      ++markersDue_;
      l.unlock();
      int32_t r = 0;
      // The camera takes its speed with the start alone.
      if (restart) {
        SendControl(QVP2P_PLAY_STOP, 0, false);
        r = SendControl(QVP2P_PLAY_START, speed, false);
      }
      std::vector<uint8_t> pos(kPositionSize, 0);
      PutU32(pos.data(), meta_.deviceId);
      PutU32(pos.data() + 4, positionMs);
      if (r == 0) r = QVP2P_PBSetPos(session_, 0, pos.data(), static_cast<uint32_t>(pos.size()));
      l.lock();
      if (restart && r == 0) {
        deviceSpeed_ = speed;
        devicePaused_ = false;
      }
      if (r != 0) {
        if (markersDue_ > 0) --markersDue_;
        Log(where_, "seek to %u ms failed (%d)", positionMs, r);
        EndStreams("the camera did not seek");
      }
      continue;
    }
    if (wantPaused_ != devicePaused_ && !ended_) {
      const bool pause = wantPaused_;
      l.unlock();
      const int32_t r = SendControl(kPlayPause, deviceSpeed_, false);
      l.lock();
      if (r == 0) devicePaused_ = pause;
      else wake_.wait_for(l, std::chrono::milliseconds(200));
      continue;
    }
    wake_.wait(l);
  }
}

void Playback::Close() {
  {
    std::lock_guard<std::mutex> g(lock_);
    quit_ = true;
    wake_.notify_all();
  }
  if (control_.joinable()) control_.join();
  if (session_ != nullptr) {
    QVP2P_SetRemoteStreamCallBack(session_, nullptr, nullptr);
    QVP2P_SetRemoteEventCallBack(session_, nullptr, nullptr);
    SendControl(QVP2P_PLAY_STOP, 0, false);
    QVP2P_StopRPlay(session_);
    QVP2P_Logout(session_);
    session_ = nullptr;
    Log(where_, "playback stopped");
  }
}

}  // namespace rdz::gateway

// ---- the media factory of one recording's path -------------------------------------------

struct GwPlaybackFactory {
  GstRTSPMediaFactory parent;
  rdz::gateway::PlaybackService *service;
};
struct GwPlaybackFactoryClass {
  GstRTSPMediaFactoryClass parent_class;
};
G_DEFINE_TYPE(GwPlaybackFactory, gw_playback_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

namespace rdz::gateway {
namespace {

std::string PlaybackLaunch(AudioCodec codec) {
  std::string s =
      "( appsrc name=vsrc is-live=false format=time stream-type=seekable "
      "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
      "rtph264pay name=pay0 pt=96 config-interval=-1 ";
  if (codec == AudioCodec::kAlaw)
    s += "appsrc name=asrc is-live=false format=time stream-type=seekable caps=audio/x-alaw,rate=8000,channels=1 ! "
         "rtppcmapay name=pay1 pt=8 ";
  else if (codec == AudioCodec::kG726)
    s += "appsrc name=asrc is-live=false format=time stream-type=seekable "
         "caps=audio/x-adpcm,layout=g726,bitrate=16000,rate=8000,channels=1 ! rtpg726pay name=pay1 pt=97 "
         "force-aal2=false ";
  return s + ")";
}

struct PlaybackLink {
  PlaybackService *service = nullptr;
  Playback *playback = nullptr;
  std::atomic<bool> released{false};
  void Release() {
    if (!released.exchange(true)) service->Retire(playback);
  }
};

void OnPlaybackElementGone(gpointer data, GObject *) {
  auto *link = static_cast<PlaybackLink *>(data);
  link->Release();
  delete link;
}

void OnPlaybackUnprepared(GstRTSPMedia *, gpointer data) {
  static_cast<PlaybackLink *>(data)->Release();
}

// Runs on the client's thread, which waits for the camera's start.
GstElement *CreatePlaybackElement(GstRTSPMediaFactory *factory, const GstRTSPUrl *url) {
  PlaybackService *service = reinterpret_cast<GwPlaybackFactory *>(factory)->service;
  PlaybackTarget target;
  if (url == nullptr || !ParsePlaybackPath(url->abspath, &target)) return nullptr;
  RecordingMeta meta;
  uint32_t baseMs = 0;
  const CameraConfig *camera = service->CameraOf(target.camera);
  if (camera == nullptr || service->Resolve(target, &meta, &baseMs) != 0) return nullptr;
  auto *playback = new Playback(*camera, meta, baseMs);
  AudioCodec codec = AudioCodec::kNone;
  service->Adopt(playback);
  auto *link = new PlaybackLink;
  link->service = service;
  link->playback = playback;
  if (!playback->Open(&codec)) {
    link->Release();
    delete link;
    return nullptr;
  }
  GError *err = nullptr;
  GstElement *element = gst_parse_launch_full(PlaybackLaunch(codec).c_str(), nullptr, GST_PARSE_FLAG_PLACE_IN_BIN, &err);
  g_clear_error(&err);
  if (element == nullptr) {
    link->Release();
    delete link;
    return nullptr;
  }
  GstElement *video = gst_bin_get_by_name(GST_BIN(element), "vsrc");
  GstElement *audio = gst_bin_get_by_name(GST_BIN(element), "asrc");
  playback->Attach(video, audio);
  gst_object_unref(video);
  if (audio != nullptr) gst_object_unref(audio);
  g_object_set_data(G_OBJECT(element), kPlaybackKey, link);
  g_object_weak_ref(G_OBJECT(element), OnPlaybackElementGone, link);
  return element;
}

void OnPlaybackConfigure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer) {
  GstElement *element = gst_rtsp_media_get_element(media);
  auto *link = static_cast<PlaybackLink *>(g_object_get_data(G_OBJECT(element), kPlaybackKey));
  if (link != nullptr) g_signal_connect(media, "unprepared", G_CALLBACK(OnPlaybackUnprepared), link);
  gst_object_unref(element);
}

}  // namespace
}  // namespace rdz::gateway

static void gw_playback_factory_class_init(GwPlaybackFactoryClass *klass) {
  GST_RTSP_MEDIA_FACTORY_CLASS(klass)->create_element = rdz::gateway::CreatePlaybackElement;
}
static void gw_playback_factory_init(GwPlaybackFactory *self) {
  self->service = nullptr;
}

namespace rdz::gateway {

// ---- the service ------------------------------------------------------------------------

PlaybackService::PlaybackService(const std::vector<const CameraConfig *> &cameras, int startTimeoutMs)
    : cameras_(cameras), startTimeoutMs_(startTimeoutMs) {}

PlaybackService::~PlaybackService() {
  Shutdown();
}

void PlaybackService::Serve(GstRTSPServer *server) {
  server_ = server;
}

const CameraConfig *PlaybackService::CameraOf(const std::string &path) const {
  for (const CameraConfig *c : cameras_)
    if (c->path == path) return c;
  return nullptr;
}

int PlaybackService::Resolve(const PlaybackTarget &target, RecordingMeta *meta, uint32_t *baseMs) {
  const CameraConfig *camera = CameraOf(target.camera);
  if (camera == nullptr) return 404;
  {
    std::lock_guard<std::mutex> g(lock_);
    const auto it = found_.find(target.mount);
    if (it != found_.end() && Clock::now() - it->second.at < kFoundFor) {
      *meta = it->second.meta;
      *baseMs = it->second.baseMs;
      return it->second.status;
    }
  }
  Found f;
  QVP2P_HANDLE h = nullptr;
  int32_t r = QVP2P_Login(&h, camera->uid.c_str(), camera->user.c_str(), camera->password.c_str());
  std::vector<RecordingMeta> list;
  if (r == 0) {
    r = SearchRange(h, target.time, target.time, &list);
    QVP2P_Logout(h);
  }
  if (r != 0) {
    Log(target.mount, "recording search failed (%d)", r);
    return 503;  // not kept: the camera may be back for the next request
  }
  const RecordingMeta *m = target.at ? FindHolding(list, target.time, &f.baseMs) : FindStartingAt(list, target.time);
  f.status = m != nullptr ? 0 : 404;
  if (m != nullptr) f.meta = *m;
  f.at = Clock::now();
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = found_.begin(); it != found_.end();)
    it = Clock::now() - it->second.at >= kFoundFor ? found_.erase(it) : std::next(it);
  found_[target.mount] = f;
  *meta = f.meta;
  *baseMs = f.baseMs;
  return f.status;
}

bool PlaybackService::EnsureMount(const std::string &mount) {
  std::lock_guard<std::mutex> g(lock_);
  if (server_ == nullptr || down_) return false;
  if (std::find(mounts_.begin(), mounts_.end(), mount) != mounts_.end()) return true;
  GstRTSPMountPoints *points = gst_rtsp_server_get_mount_points(server_);
  // Media already made from a mount live on when it goes.
  if (mounts_.size() >= kMaxMounts) {
    gst_rtsp_mount_points_remove_factory(points, mounts_.front().c_str());
    mounts_.erase(mounts_.begin());
  }
  auto *f = static_cast<GwPlaybackFactory *>(g_object_new(gw_playback_factory_get_type(), nullptr));
  f->service = this;
  auto *factory = GST_RTSP_MEDIA_FACTORY(f);
  gst_rtsp_media_factory_set_protocols(factory,
                                       static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
  g_signal_connect(factory, "media-configure", G_CALLBACK(OnPlaybackConfigure), nullptr);
  gst_rtsp_mount_points_add_factory(points, mount.c_str(), factory);
  g_object_unref(points);
  mounts_.push_back(mount);
  return true;
}

void PlaybackService::AttachClient(GstRTSPClient *client) {
  // Not OPTIONS: the server frees its answer twice when a check refuses one.
  for (const char *signal : {"pre-describe-request", "pre-setup-request"})
    g_signal_connect(client, signal, G_CALLBACK(PreRequest), this);
  g_signal_connect(client, "pre-play-request", G_CALLBACK(PrePlay), this);
  g_signal_connect(client, "send-message", G_CALLBACK(OnSendMessage), this);
}

// The server answers a PLAY with the scale of the content, always 1 here, since
// the camera's speed is the pipeline's rate: the Scale the client asked for is
// what it gets, and goes back in the answer.
void PlaybackService::OnSendMessage(GstRTSPClient *, GstRTSPContext *ctx, GstRTSPMessage *message, gpointer) {
  if (ctx == nullptr || ctx->method != GST_RTSP_PLAY || ctx->request == nullptr || ctx->media == nullptr ||
      message == nullptr || gst_rtsp_message_get_type(message) != GST_RTSP_MESSAGE_RESPONSE)
    return;
  GstRTSPStatusCode code = GST_RTSP_STS_OK;
  if (gst_rtsp_message_parse_response(message, &code, nullptr, nullptr) != GST_RTSP_OK || code != GST_RTSP_STS_OK)
    return;
  GstElement *element = gst_rtsp_media_get_element(ctx->media);
  const bool ours = g_object_get_data(G_OBJECT(element), kPlaybackKey) != nullptr;
  gst_object_unref(element);
  gchar *value = nullptr;
  if (!ours || gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_SCALE, &value, 0) != GST_RTSP_OK) return;
  std::string text = value;
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; }), text.end());
  uint8_t percent = 100;
  if (CheckScale(text, &percent) != 0) return;
  char scale[16];
  std::snprintf(scale, sizeof scale, "%.3f", percent / 100.0);
  gst_rtsp_message_remove_header(message, GST_RTSP_HDR_SCALE, -1);
  gst_rtsp_message_add_header(message, GST_RTSP_HDR_SCALE, scale);
  if (gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_SPEED, &value, 0) != GST_RTSP_OK)
    gst_rtsp_message_remove_header(message, GST_RTSP_HDR_SPEED, -1);
}

GstRTSPStatusCode PlaybackService::PreRequest(GstRTSPClient *, GstRTSPContext *ctx, gpointer user) {
  auto *self = static_cast<PlaybackService *>(user);
  PlaybackTarget target;
  if (ctx == nullptr || ctx->uri == nullptr || ctx->uri->abspath == nullptr) return GST_RTSP_STS_OK;
  const std::string path = ctx->uri->abspath;
  if (path.find(kRecordings) == std::string::npos) return GST_RTSP_STS_OK;
  if (!ParsePlaybackPath(path, &target)) {
    // A live camera's path never holds "/recordings/": anything else there is no recording.
    return GST_RTSP_STS_NOT_FOUND;
  }
  RecordingMeta meta;
  uint32_t baseMs = 0;
  const int status = self->Resolve(target, &meta, &baseMs);
  if (status != 0) return static_cast<GstRTSPStatusCode>(status);
  return self->EnsureMount(target.mount) ? GST_RTSP_STS_OK : GST_RTSP_STS_SERVICE_UNAVAILABLE;
}

GstRTSPStatusCode PlaybackService::PrePlay(GstRTSPClient *, GstRTSPContext *ctx, gpointer) {
  if (ctx == nullptr || ctx->media == nullptr || ctx->request == nullptr) return GST_RTSP_STS_OK;
  GstElement *element = gst_rtsp_media_get_element(ctx->media);
  const auto *link = static_cast<const PlaybackLink *>(g_object_get_data(G_OBJECT(element), kPlaybackKey));
  gst_object_unref(element);
  if (link == nullptr) return GST_RTSP_STS_OK;  // a live camera
  gchar *value = nullptr;
  if (gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_RANGE, &value, 0) == GST_RTSP_OK) {
    if (const int r = CheckRange(value, link->playback->DurationMs()); r != 0) return static_cast<GstRTSPStatusCode>(r);
  }
  if (gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_SCALE, &value, 0) == GST_RTSP_OK) {
    uint8_t percent = 0;
    std::string text = value;
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; }), text.end());
    if (const int r = CheckScale(text, &percent); r != 0) return static_cast<GstRTSPStatusCode>(r);
  }
  return GST_RTSP_STS_OK;
}

void PlaybackService::Adopt(Playback *p) {
  std::lock_guard<std::mutex> g(lock_);
  live_.insert(p);
}

void PlaybackService::Retire(Playback *p) {
  std::lock_guard<std::mutex> g(lock_);
  // After the shutdown a playback is closed already and left to the process's end:
  // its media may still call it.
  if (down_ || live_.erase(p) == 0) return;
  for (auto it = closers_.begin(); it != closers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = closers_.erase(it);
    } else {
      ++it;
    }
  }
  // Closing waits for the camera's answers and the library's frame read.
  auto done = std::make_shared<std::atomic<bool>>(false);
  closers_.push_back({std::thread([p, done] {
                        p->Close();
                        delete p;
                        done->store(true);
                      }),
                      done});
}

void PlaybackService::Shutdown() {
  std::vector<Closer> closers;
  std::set<Playback *> live;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (down_) return;
    down_ = true;
    closers.swap(closers_);
    live.swap(live_);
  }
  for (Closer &c : closers) c.thread.join();
  for (Playback *p : live) p->Close();
}

}  // namespace rdz::gateway
