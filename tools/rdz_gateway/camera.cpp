#include "camera.h"

#include <gst/app/gstappsrc.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace rdz::gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFlagVideo = QVP2P_AV_FLAG_VIDEO;
constexpr uint32_t kFlagAudio = QVP2P_AV_FLAG_AUDIO;
constexpr uint32_t kFlagH265 = QVP2P_STREAM_FLAG_H265;  // in the stream header
constexpr uint32_t kAvHeaderSize = sizeof(QVP2P_AvFrameHeader);
constexpr uint32_t kAudioSubHeaderSize = QVP2P_AUDIO_SUB_HEADER_SIZE;
constexpr uint32_t kKeyFrame = QVP2P_FRAME_TYPE_KEY;
// A sink whose queue holds more than this is not being read: it skips frames
// until it has room again, then waits for a key frame.
constexpr guint64 kMaxQueuedBytes = 4u << 20;
// Camera stamps further than this from the clock start a new mapping (a restart
// begins again at 0, a camera clock may jump).
constexpr GstClockTimeDiff kRemapNs = GST_SECOND;
constexpr auto kRateWindow = std::chrono::seconds(2);
constexpr auto kStalledAfter = std::chrono::seconds(3);
constexpr auto kLoginRetry = std::chrono::seconds(2);
constexpr size_t kEventsKept = 16;
// The video encoder record: read with QVP2P_CMD_VIDEO_GET (the request names main
// or sub in u32MainSub), written with QVP2P_CMD_VIDEO_SET.
constexpr uint32_t kCmdVideoGet = QVP2P_CMD_VIDEO_GET;
constexpr int32_t kCmdVideoSet = QVP2P_CMD_VIDEO_SET;
constexpr uint32_t kMainSubOffset = offsetof(QVP2P_VideoInfo, u32MainSub);

// Reads little-endian whatever the host's byte order or the pointer's alignment: 48 58 56 46 gives
// 0x46565848.
uint32_t U32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Accepts 00 00 01 and 00 00 00 01. The length is tested first, so a short payload isn't read past
// its end.
bool StartsWithStartCode(const uint8_t *p, uint32_t n) {
  return (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) || (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

}  // namespace

const char *AudioName(AudioCodec c) {
  switch (c) {
    case AudioCodec::kAlaw:
      return "pcma";
    case AudioCodec::kG726:
      return "g726-16";
    case AudioCodec::kNone:
      return "none";
    default:
      return "unknown";
  }
}

namespace {

// Duration of an audio payload: A-law 8 bytes per ms, G.726-16 2 bytes per ms.
GstClockTime AudioDuration(AudioCodec c, uint32_t bytes) {
  // Multiplying first keeps fractions of a millisecond. 160 bytes of A-law and 40 bytes of G.726
  // both come to 20 ms.
  return c == AudioCodec::kG726 ? bytes * GST_MSECOND / 2 : bytes * GST_MSECOND / 8;
}

}  // namespace

// One client's pair of app sources, guarded by media_. It holds a reference to each element until
// it is destroyed.
struct Camera::Sink {
  uint64_t id = 0;
  GstElement *video = nullptr;
  GstElement *audio = nullptr;
  AudioCodec codec = AudioCodec::kNone;
  // Set while the sink must skip everything up to the next key frame, since delta frames can't be
  // decoded without one. It holds back audio too.
  bool needKey = true;
  bool gotFrame = false;
  bool expired = false;
  Clock::time_point created = Clock::now();
  // The last stamps pushed, kept per medium so that each one's stamps keep rising.
  GstClockTime lastVideo = GST_CLOCK_TIME_NONE, lastAudio = GST_CLOCK_TIME_NONE;
  ~Sink() {
    if (video != nullptr) gst_object_unref(video);
    if (audio != nullptr) gst_object_unref(audio);
  }
};

Camera::Camera(CameraConfig config) : config_(std::move(config)), clock_(gst_system_clock_obtain()) {}

Camera::~Camera() {
  // Stop comes first: it joins the worker, which joins its closers, so those threads are gone
  // before the sinks and the clock are.
  Stop();
  {
    std::lock_guard<std::mutex> g(media_);
    sinks_.clear();
  }
  gst_object_unref(clock_);
}

void Camera::Log(const char *fmt, ...) {
  // Longer messages are cut at 511 characters.
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Steady clock seconds: good for measuring intervals, but not the time of day.
  const double t = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  std::fprintf(stderr, "%.3f rdz_gateway: %s: %s\n", t, config_.path.c_str(), text);
}

void Camera::Start() {
  // Must not be called while a worker exists: assigning over a joinable thread terminates the
  // program.
  worker_ = std::thread([this] { Run(); });
}

void Camera::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Set under lock_ so that the worker can't miss it between testing quit_ and starting to wait.
    quit_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Camera::Acquire() {
  {
    std::lock_guard<std::mutex> g(lock_);
    ++users_;
  }
  wake_.notify_all();
}

void Camera::Release() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Only the last user starts the linger time, during which a returning client finds the stream
    // still open. A surplus Release leaves the count at 0.
    if (users_ > 0 && --users_ == 0) lingerUntil_ = Clock::now() + std::chrono::milliseconds(config_.lingerMs);
  }
  wake_.notify_all();
}

AudioCodec Camera::WaitForHeader(int timeoutMs) {
  std::unique_lock<std::mutex> g(media_);
  // Ends on any header, even one without usable audio, which gives kNone. kUnknown is returned
  // only when the time runs out. A header from an earlier session also counts, as audio_ keeps its
  // value.
  headerSeen_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return audio_ != AudioCodec::kUnknown; });
  return audio_;
}

// video must not be null, while audio may be. The sink takes its own references, so the caller
// keeps its own. The returned id is what RemoveSink expects.
uint64_t Camera::AddSink(GstElement *video, GstElement *audio, AudioCodec codec) {
  auto sink = std::make_unique<Sink>();
  sink->video = GST_ELEMENT(gst_object_ref(video));
  if (audio != nullptr) sink->audio = GST_ELEMENT(gst_object_ref(audio));
  std::lock_guard<std::mutex> g(media_);
  sink->codec = audio != nullptr ? codec : AudioCodec::kNone;
  sink->id = nextSinkId_++;
  sinks_.push_back(std::move(sink));
  return sinks_.back()->id;
}

void Camera::RemoveSink(uint64_t id) {
  // Declared before the guard and so destroyed after it: the elements are released once media_ is
  // free again.
  std::unique_ptr<Sink> gone;
  std::lock_guard<std::mutex> g(media_);
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if ((*it)->id == id) {
      gone = std::move(*it);
      sinks_.erase(it);
      return;
    }
  }
}

// Refuses clients that never got a frame. With a timeout of 5000, a sink is given up after 5 s if
// the stream has been up that long, otherwise after 15 s.
void Camera::ExpireSilentSinks(int timeoutMs) {
  const auto now = Clock::now();
  const auto limit = std::chrono::milliseconds(timeoutMs);
  bool streamOld;
  {
    // A camera still logging in gets three times as long.
    std::lock_guard<std::mutex> g(lock_);
    streamOld = streaming_ && now - streamSince_ >= limit;
  }
  std::lock_guard<std::mutex> g(media_);
  for (auto &s : sinks_) {
    if (s->gotFrame || s->expired) continue;
    const auto age = now - s->created;
    if (age < limit || (!streamOld && age < 3 * limit)) continue;
    // Marks the sink so that repeated calls post the error only once.
    s->expired = true;
    GError *err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "no usable frame from the camera");
    // Posting takes over the message, but the message holds a copy of the error, so err is still
    // freed here.
    gst_element_post_message(s->video, gst_message_new_error(GST_OBJECT(s->video), err, config_.path.c_str()));
    g_error_free(err);
    Log("no usable frame within %d ms; the waiting client is refused", timeoutMs);
  }
}

void QVP2P_CDECL Camera::OnStream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
  // user is the Camera that OpenStream registered along with the callback.
  auto *self = static_cast<Camera *>(user);
  if (data == nullptr) return;
  if (type == QVP2P_DATA_DESCRIPTION)
    self->HandleHeader(static_cast<const uint8_t *>(data), length);
  else if (type == QVP2P_DATA_FRAME)
    self->HandleFrame(static_cast<const uint8_t *>(data), length);
}

void QVP2P_CDECL Camera::OnEvent(QVP2P_HANDLE, int32_t event, void *user) {
  auto *self = static_cast<Camera *>(user);
  std::lock_guard<std::mutex> g(self->lock_);
  self->events_.push_back(event);
  if (self->events_.size() > kEventsKept) self->events_.pop_front();
  if (event == QVP2P_EVENT_RECONNECT_BEGIN || event == QVP2P_EVENT_STREAM_FAILED || event == QVP2P_EVENT_STREAM_STARTED)
    self->Log("library event %d", event);
  self->Notify(Notice::kStream, event, "");
}

void Camera::HandleHeader(const uint8_t *data, uint32_t length) {
  if (length < sizeof(QVP2P_StreamHeader)) return;
  const uint32_t audioType = U32(data + 12);
  {
    std::lock_guard<std::mutex> g(media_);
    h265_ = U32(data) == kFlagH265;
    width_ = U32(data + 4);
    height_ = U32(data + 8);
    // Any other type becomes kNone rather than kUnknown, so WaitForHeader still ends and the
    // client can be served video alone.
    audio_ = audioType == 0 ? AudioCodec::kAlaw : audioType == 1 ? AudioCodec::kG726 : AudioCodec::kNone;
    // A new header may mean restarted stamps and a new picture format, so both the mapping and the
    // decoders' starting point are renewed.
    haveMapping_ = false;
    for (auto &s : sinks_) s->needKey = true;
  }
  headerSeen_.notify_all();
  if (U32(data) == kFlagH265) Log("the camera sends H.265; only H.264 is served");
}

void Camera::HandleFrame(const uint8_t *data, uint32_t length) {
  if (length < kAvHeaderSize || U32(data + offsetof(QVP2P_AvFrameHeader, u32AVFrameLen)) != length - kAvHeaderSize) {
    std::lock_guard<std::mutex> g(media_);
    ++rejected_;
    return;
  }
  const uint32_t flag = U32(data + offsetof(QVP2P_AvFrameHeader, u32Flag));
  const uint32_t stamp = U32(data + offsetof(QVP2P_AvFrameHeader, u32TimeStamp));
  const uint8_t *payload = data + kAvHeaderSize;
  const uint32_t size = length - kAvHeaderSize;
  if (flag == kFlagVideo && StartsWithStartCode(payload, size)) {
    Deliver(true, U32(data + offsetof(QVP2P_AvFrameHeader, u32FrameType)) == kKeyFrame, stamp, payload, size);
  } else if (flag == kFlagAudio && size > kAudioSubHeaderSize) {
    Deliver(false, false, stamp, payload + kAudioSubHeaderSize, size - kAudioSubHeaderSize);
  } else {
    std::lock_guard<std::mutex> g(media_);
    ++rejected_;
  }
}

void Camera::Deliver(bool video, bool key, uint32_t stampMs, const uint8_t *payload, uint32_t size) {
  std::lock_guard<std::mutex> g(media_);
  if (video && h265_) {
    ++rejected_;
    return;
  }
  const auto steadyNow = Clock::now();
  lastFrame_ = steadyNow;
  if (video) {
    ++videoFrames_;
    ++windowFrames_;
  } else {
    ++audioFrames_;
  }
  windowBytes_ += size;
  // Rates are renewed when the first frame after the window arrives: 50 frames and 500000 bytes in
  // 2 s give 25 fps and 2000 kbit/s.
  if (steadyNow - windowStart_ >= kRateWindow) {
    const double s = std::chrono::duration<double>(steadyNow - windowStart_).count();
    fps_ = windowFrames_ / s;
    kbps_ = windowBytes_ * 8.0 / s / 1000.0;
    windowStart_ = steadyNow;
    windowFrames_ = windowBytes_ = 0;
  }

  // Camera time on the pipelines' clock, so that audio and video keep the
  // camera's spacing; each media subtracts its own base time.
  const GstClockTime now = gst_clock_get_time(clock_);
  const GstClockTimeDiff stampNs = static_cast<GstClockTimeDiff>(stampMs) * GST_MSECOND;
  // Stamp 5000 ms at clock 100 s sets the offset to 95 s, so stamp 5040 maps to 100.04 s. If the
  // camera restarts at 0, the result of 95 s is 5 s off and a new offset is taken. The same
  // happens when the 32-bit stamp wraps.
  if (!haveMapping_ || GST_CLOCK_DIFF(static_cast<GstClockTime>(stampNs + stampOffsetNs_), now) > kRemapNs ||
      GST_CLOCK_DIFF(now, static_cast<GstClockTime>(stampNs + stampOffsetNs_)) > kRemapNs) {
    stampOffsetNs_ = static_cast<GstClockTimeDiff>(now) - stampNs;
    haveMapping_ = true;
  }
  const GstClockTime at = static_cast<GstClockTime>(stampNs + stampOffsetNs_);

  for (auto &s : sinks_) {
    GstElement *el = video ? s->video : s->audio;
    if (el == nullptr) continue;
    if (video) {
      // Audio waits for the video's key frame as well, so both start together. It is also skipped
      // when a new header has changed the codec from the one this sink was added with.
      if (s->needKey && !key) continue;
    } else if (s->needKey || s->codec != audio_) {
      continue;
    }
    // Before PLAYING a media has no base time to stamp against.
    if (GST_STATE(el) != GST_STATE_PLAYING) continue;
    if (gst_app_src_get_current_level_bytes(GST_APP_SRC(el)) > kMaxQueuedBytes) {
      // A gap in the video spoils the frames that refer to it, so the sink resumes only at a key
      // frame. An overfull audio queue leads to the same wait.
      s->needKey = true;
      ++dropped_;
      continue;
    }
    if (video) s->needKey = false;
    const GstClockTime base = gst_element_get_base_time(el);
    // A frame from before the media's start gets 0, since the unsigned difference would wrap to a
    // huge stamp.
    GstClockTime pts = at > base ? at - base : 0;
    GstClockTime &last = video ? s->lastVideo : s->lastAudio;
    // Keeps stamps strictly rising, even across a new mapping: after 40 ms, another frame at 40 ms
    // or earlier goes out at 41 ms.
    if (GST_CLOCK_TIME_IS_VALID(last) && pts <= last) pts = last + GST_MSECOND;
    last = pts;
    // The payload is copied, as the queue outlives this call. Pushing hands over the buffer, so it
    // isn't released here.
    GstBuffer *buf = gst_buffer_new_memdup(payload, size);
    GST_BUFFER_PTS(buf) = pts;
    if (!video) GST_BUFFER_DURATION(buf) = AudioDuration(audio_, size);
    if (video && !key) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_app_src_push_buffer(GST_APP_SRC(el), buf);
    s->gotFrame = true;
  }
}

bool Camera::OpenStream() {
  {
    std::lock_guard<std::mutex> g(lock_);
    state_ = "connecting";
  }
  QVP2P_HANDLE h = nullptr;
  int32_t r = QVP2P_Login(&h, config_.uid.c_str(), config_.user.c_str(), config_.password.c_str());
  if (r != 0) {
    Log("login failed (%d)", r);
    std::lock_guard<std::mutex> g(lock_);
    state_ = "failed";
    lastError_ = r;
    return false;
  }
  Log("logged in");
  QVP2P_SetEventCallBack(h, OnEvent, this);
  QVP2P_SetStreamCallBack(h, OnStream, this);
  QVP2P_SetDataCallBack(h, OnAlarm, this);
  QVP2P_SetHSRCallBack(h, OnHsr, this);
  QVP2P_SetReconnect(h, config_.reconnectMs);
  {
    std::lock_guard<std::mutex> g(media_);
    haveMapping_ = false;
  }
  // With the rate control on, the stream start lowers the encoder to the library's
  // P2P preset and the control then steps it; what the camera had is kept to be
  // written back when the gateway lets go of it. Off, the camera streams as it is
  // set up and nothing rewrites its record.
  r = QVP2P_SetStreamControl(h, config_.rateControl ? 1 : 0);
  if (r != 0) Log("rate control not set (%d)", r);
  std::array<uint8_t, kEncoderRecordSize> saved{};
  bool haveSaved = false;
  if (config_.restoreEncoder) {
    saved[kMainSubOffset] = config_.stream == 1 ? 1 : 0;
    const int32_t n = QVP2P_GetConfig(h, kCmdVideoGet, saved.data(), static_cast<uint32_t>(saved.size()));
    haveSaved = n >= static_cast<int32_t>(saved.size());
    if (haveSaved)
      Log("encoder record read: %u fps, %u kbit/s", U32(saved.data() + 12), U32(saved.data() + 16));
    else
      Log("encoder record not read (%d); it will not be restored", n);
  }
  r = QVP2P_StartStream(h, config_.stream, 0);
  // With the supervisor running, a failed start is retried by the library.
  if (r != 0 && (config_.reconnectMs == 0 || r == -1)) {
    Log("stream start failed (%d)", r);
    QVP2P_StopStream(h);
    QVP2P_SetStreamCallBack(h, nullptr, nullptr);
    QVP2P_Logout(h);
    std::lock_guard<std::mutex> g(lock_);
    state_ = "failed";
    lastError_ = r;
    return false;
  }
  std::lock_guard<std::mutex> g(lock_);
  session_ = h;
  savedEncoder_ = saved;
  haveSavedEncoder_ = haveSaved;
  streaming_ = true;
  streamSince_ = Clock::now();
  ++streamStarts_;
  lastError_ = r;
  state_ = "connecting";
  Log(r == 0 ? "camera stream started" : "camera stream pending (%d); the library retries", r);
  return true;
}

// Called with lock_ held.
void Camera::BeginClose() {
  QVP2P_HANDLE h = session_;
  const std::array<uint8_t, kEncoderRecordSize> saved = savedEncoder_;
  const bool restore = haveSavedEncoder_;
  session_ = nullptr;
  haveSavedEncoder_ = false;
  streaming_ = false;
  ++streamStops_;
  state_ = "idle";
  for (auto it = closers_.begin(); it != closers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = closers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  closers_.push_back({std::thread([this, h, done, saved, restore] {
                        FinishClose(this, h, restore ? saved.data() : nullptr);
                        done->store(true);
                      }),
                      done});
}

void Camera::FinishClose(Camera *self, QVP2P_HANDLE h, const uint8_t *encoder) {
  // No frame of this session reaches the sinks once the stop begins.
  QVP2P_SetStreamCallBack(h, nullptr, nullptr);
  QVP2P_SetEventCallBack(h, nullptr, nullptr);
  QVP2P_SetDataCallBack(h, nullptr, nullptr);
  QVP2P_SetHSRCallBack(h, nullptr, nullptr);
  {
    std::lock_guard<std::mutex> g(self->media_);
    for (auto &s : self->sinks_) s->needKey = true;
    self->haveMapping_ = false;
  }
  // The stop joins the library's rate control, so nothing steps the encoder
  // after the record goes back.
  QVP2P_StopStream(h);
  if (encoder != nullptr) {
    const int32_t r = QVP2P_SetConfig(h, kCmdVideoSet, encoder, static_cast<int32_t>(kEncoderRecordSize));
    if (r == 0)
      self->Log("encoder record restored: %u fps, %u kbit/s", U32(encoder + 12), U32(encoder + 16));
    else
      self->Log("encoder record not restored (%d)", r);
  }
  QVP2P_Logout(h);
  self->Log("camera stream stopped");
}

void Camera::Run() {
  std::unique_lock<std::mutex> l(lock_);
  Clock::time_point retryAt{};
  while (!quit_) {
    const auto now = Clock::now();
    // Counts the linger time after the last user as wanted, so a quick reconnect by a client needs
    // no new login.
    const bool wanted = users_ > 0 || now < lingerUntil_;
    if (wanted && !streaming_) {
      if (now < retryAt) {
        // Any wake leads back to the loop's tests, so quitting or losing the last user cuts the
        // retry delay short.
        wake_.wait_until(l, retryAt);
        continue;
      }
      // OpenStream takes lock_ itself, so holding it here would deadlock.
      l.unlock();
      const bool ok = OpenStream();
      l.lock();
      if (!ok) retryAt = Clock::now() + kLoginRetry;
      // Users may have left or quit_ may have been set meanwhile, so everything is tested again.
      continue;
    }
    if (!wanted && streaming_) {
      BeginClose();
      continue;
    }
    // Once nobody is waiting, the delay is forgotten and the next client gets a login attempt at
    // once.
    if (!wanted) retryAt = {};
    if (streaming_ && users_ == 0)
      wake_.wait_until(l, lingerUntil_);
    else
      wake_.wait_for(l, std::chrono::seconds(1));
  }
  if (streaming_) BeginClose();
  // Moved out so that the joins run without lock_, which an event callback still in progress may
  // need.
  std::vector<Closer> closers = std::move(closers_);
  l.unlock();
  for (auto &c : closers) c.thread.join();
}

// The two locks are taken one after the other, so the session part and the media part may differ
// by a moment.
CameraStatus Camera::Status() {
  CameraStatus st;
  st.path = config_.path;
  bool streaming;
  {
    std::lock_guard<std::mutex> g(lock_);
    st.state = state_;
    st.clients = users_;
    st.streamStarts = streamStarts_;
    st.streamStops = streamStops_;
    st.lastError = lastError_;
    st.events.assign(events_.begin(), events_.end());
    streaming = streaming_;
  }
  std::lock_guard<std::mutex> g(media_);
  const bool fresh = lastFrame_ != Clock::time_point{} && Clock::now() - lastFrame_ < kStalledAfter;
  // While a stream is open, recent frames mean "streaming". Without them it is "connecting" until
  // the first video frame ever counted, and "stalled" after that. With no open stream, the
  // worker's own state stands.
  if (streaming) st.state = fresh ? "streaming" : (videoFrames_ == 0 && st.state == "connecting" ? "connecting" : "stalled");
  st.fps = fresh ? fps_ : 0;
  st.kbps = fresh ? kbps_ : 0;
  st.width = width_;
  st.height = height_;
  st.audio = AudioName(audio_);
  st.videoFrames = videoFrames_;
  st.audioFrames = audioFrames_;
  st.dropped = dropped_;
  st.rejected = rejected_;
  return st;
}

}  // namespace rdz::gateway
