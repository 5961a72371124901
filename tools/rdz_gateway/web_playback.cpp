#include "web_playback.h"

#include <glib.h>

#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>

#include "RiDizIvo_device.h"
#include "playback_request.h"
#include "recordings.h"

namespace rdz::gateway {
namespace {

using nlohmann::json;

constexpr uint32_t kFlagVideo = QVP2P_AV_FLAG_VIDEO;
constexpr uint32_t kFlagEnd = QVP2P_AV_FLAG_END_OF_STREAM;
constexpr uint32_t kFlagSeek = QVP2P_AV_FLAG_SEEK_POS;
constexpr uint32_t kAvHeaderSize = QVP2P_AV_HEADER_SIZE;
constexpr uint32_t kKeyFrame = QVP2P_FRAME_TYPE_KEY;
constexpr size_t kControlSize = sizeof(QVP2P_PlayControl);
constexpr size_t kPositionSize = sizeof(QVP2P_PlayPosition);
constexpr size_t kSpeedOffset = offsetof(QVP2P_PlayControl, u8Speed);
enum Kind { kText, kBinary, kClose };

uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// What outlives the session for the messages still on their way to the main loop.
struct WebPlayback::Shared {
  std::atomic<bool> alive{true};
  bool closed = false;  // main loop only
  PlaybackSink sink;
};

WebPlayback::WebPlayback(const CameraConfig &camera, const std::string &rid, double posS, PlaybackSink sink)
    : camera_(camera), rid_(rid), shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  thread_ = std::thread([this, posS] { Run(posS); });
}

WebPlayback::~WebPlayback() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void WebPlayback::Stop() {
  shared_->alive = false;
  std::lock_guard<std::mutex> g(lock_);
  quit_ = true;
  wake_.notify_all();
}

void WebPlayback::Post(int kind, const std::string &payload, int code) {
  struct Note {
    std::shared_ptr<Shared> shared;
    int kind, code;
    std::string payload;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto *n = static_cast<Note *>(data);
        Shared &s = *n->shared;
        if (!s.alive || s.closed) return G_SOURCE_REMOVE;
        if (n->kind == kText && s.sink.text) s.sink.text(n->payload);
        if (n->kind == kBinary && s.sink.binary) s.sink.binary(n->payload);
        if (n->kind == kClose) {
          s.closed = true;
          if (s.sink.close) s.sink.close(n->code, n->payload);
        }
        return G_SOURCE_REMOVE;
      },
      new Note{shared_, kind, code, payload}, [](gpointer data) { delete static_cast<Note *>(data); });
}

int32_t WebPlayback::SendControl(uint16_t code, uint8_t speed) {
  std::vector<uint8_t> record = host::BuildControlRecord(meta_.deviceId, code, DeviceTime{});
  record.resize(kControlSize, 0);
  record[kSpeedOffset] = speed == 100 ? 0 : speed;
  return QVP2P_PBControl(session_, 0, record.data(), static_cast<uint32_t>(record.size()));
}

int32_t WebPlayback::SetPosition(uint32_t ms) {
  std::vector<uint8_t> pos(kPositionSize, 0);
  for (int i = 0; i < 4; ++i) {
    pos[static_cast<size_t>(i)] = static_cast<uint8_t>(meta_.deviceId >> (8 * i));
    pos[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(ms >> (8 * i));
  }
  return QVP2P_PBSetPos(session_, 0, pos.data(), static_cast<uint32_t>(pos.size()));
}

void WebPlayback::Run(double posS) {
  DeviceTime start;
  (void)ParseRecordingId(rid_, &start);
  int32_t r = QVP2P_Login(&session_, camera_.uid.c_str(), camera_.user.c_str(), camera_.password.c_str());
  if (r != 0) {
    session_ = nullptr;
    return Post(kClose, "the camera could not be reached (" + std::to_string(r) + ")", 1011);
  }
  std::vector<RecordingMeta> list;
  r = SearchRange(session_, start, start, &list);
  const RecordingMeta *m = r == 0 ? FindStartingAt(list, start) : nullptr;
  std::string failure;
  int code = 1011;
  if (r != 0) {
    failure = "the camera's recordings could not be searched (" + std::to_string(r) + ")";
  } else if (m == nullptr) {
    failure = "no recording starts at " + rid_;
    code = 1008;
  } else if (posS * 1000.0 >= m->durationMs) {
    failure = "the position is beyond the recording's end";
    code = 1008;
  }
  if (failure.empty()) {
    std::lock_guard<std::mutex> g(lock_);
    meta_ = *m;
    found_ = true;
    startMs_ = static_cast<uint32_t>(posS * 1000.0);
    if (startMs_ > 0) ++markersDue_;
  }
  if (failure.empty()) {
    QVP2P_SetRemoteStreamCallBack(session_, OnStream, this);
    QVP2P_SetRemoteEventCallBack(session_, OnEvent, this);
    r = QVP2P_StartRPlay(session_);
    if (r == 0) r = SendControl(QVP2P_PLAY_START, 100);
    if (r == 0 && startMs_ > 0) r = SetPosition(startMs_);
    if (r != 0) failure = "the camera refused the playback (" + std::to_string(r) + ")";
  }
  if (!failure.empty()) {
    Post(kClose, failure, code);
  } else {
    std::unique_lock<std::mutex> l(lock_);
    while (!quit_) {
      if (commands_.empty()) {
        wake_.wait(l);
        continue;
      }
      const Command c = commands_.front();
      commands_.pop_front();
      l.unlock();
      int32_t rc = 0;
      if (c.op == "pause" || c.op == "resume") {
        bool toggle;
        {
          std::lock_guard<std::mutex> g(lock_);
          toggle = paused_ != (c.op == "pause");
        }
        if (toggle) rc = SendControl(QVP2P_PLAY_PAUSE, speed_);
        if (toggle && rc == 0) {
          std::lock_guard<std::mutex> g(lock_);
          paused_ = c.op == "pause";
        }
      } else if (c.op == "seek" || c.op == "speed") {
        uint32_t at = c.posMs;
        {
          std::lock_guard<std::mutex> g(lock_);
          if (c.op == "speed") at = haveHeld_ ? heldMs_ : startMs_;
          ++markersDue_;
          needKey_ = true;
          haveHeld_ = false;
          seekAnnounce_ = true;
        }
        // The camera takes its speed with the start alone.
        if (c.op == "speed") {
          SendControl(QVP2P_PLAY_STOP, 0);
          rc = SendControl(QVP2P_PLAY_START, c.percent);
          if (rc == 0) {
            std::lock_guard<std::mutex> g(lock_);
            speed_ = c.percent;
            paused_ = false;
          }
        }
        if (rc == 0) rc = SetPosition(at);
        if (rc != 0) {
          std::lock_guard<std::mutex> g(lock_);
          if (markersDue_ > 0) --markersDue_;
        }
      }
      Post(kText, rc == 0 ? json{{"ok", c.op}}.dump()
                          : json{{"error", "the camera refused " + c.op + " (" + std::to_string(rc) + ")"}}.dump());
      l.lock();
    }
  }
  if (session_ != nullptr) {
    QVP2P_SetRemoteStreamCallBack(session_, nullptr, nullptr);
    QVP2P_SetRemoteEventCallBack(session_, nullptr, nullptr);
    if (failure.empty()) {
      SendControl(QVP2P_PLAY_STOP, 0);
      QVP2P_StopRPlay(session_);
    }
    QVP2P_Logout(session_);
    session_ = nullptr;
  }
}

void WebPlayback::Message(const std::string &text) {
  const json j = json::parse(text, nullptr, false);
  const auto refuse = [&](const std::string &why) { Post(kText, json{{"error", why}}.dump()); };
  if (!j.is_object() || !j.contains("op") || !j.at("op").is_string())
    return refuse("expected {\"op\": \"pause\"|\"resume\"|\"seek\"|\"speed\", ...}");
  Command c;
  c.op = j.at("op").get<std::string>();
  std::lock_guard<std::mutex> g(lock_);
  if (!found_) return refuse("the playback has not started");
  if (c.op == "seek") {
    if (!j.contains("pos") || !j.at("pos").is_number()) return refuse("seek needs \"pos\" in seconds");
    const double pos = j.at("pos").get<double>();
    if (!std::isfinite(pos) || pos < 0 || pos * 1000.0 >= meta_.durationMs)
      return refuse("the position is outside the recording (0 to " + std::to_string(meta_.durationMs / 1000.0) + " s)");
    c.posMs = static_cast<uint32_t>(pos * 1000.0);
  } else if (c.op == "speed") {
    if (!j.contains("scale") || !j.at("scale").is_number()) return refuse("speed needs \"scale\"");
    const double scale = j.at("scale").get<double>();
    if (!std::isfinite(scale) || CheckScale(std::to_string(scale), &c.percent) != 0)
      return refuse("the camera cannot play at that speed");
  } else if (c.op != "pause" && c.op != "resume") {
    return refuse("unknown op \"" + c.op + "\"");
  }
  if (commands_.size() >= 16) return refuse("too many commands at once");
  commands_.push_back(c);
  wake_.notify_all();
}

void QVP2P_CDECL WebPlayback::OnStream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
  if (type != QVP2P_DATA_FRAME || data == nullptr) return;
  static_cast<WebPlayback *>(user)->HandleFrame(static_cast<const uint8_t *>(data), length);
}

void QVP2P_CDECL WebPlayback::OnEvent(QVP2P_HANDLE, int32_t event, void *user) {
  if (event != QVP2P_REMOTE_EVENT_BROKEN) return;
  auto *self = static_cast<WebPlayback *>(user);
  std::lock_guard<std::mutex> g(self->lock_);
  if (self->ended_) return;
  self->ended_ = true;
  self->Post(kClose, "the camera's session broke", 1011);
}

void WebPlayback::HandleFrame(const uint8_t *data, uint32_t length) {
  if (length < kAvHeaderSize || Le32(data + 4) != length - kAvHeaderSize) return;
  const uint32_t flag = Le32(data);
  const uint32_t stamp = Le32(data + 8);
  std::lock_guard<std::mutex> g(lock_);
  if (quit_ || ended_) return;
  if (flag == kFlagSeek) {
    if (markersDue_ > 0) --markersDue_;
    return;
  }
  if (markersDue_ > 0) return;  // frames of the position left behind
  const auto emitHeld = [&](uint32_t durationMs) {
    if (!haveHeld_) return;
    Post(kBinary, writer_.Fragment(heldNals_, heldMs_, durationMs, heldKey_));
    haveHeld_ = false;
  };
  if (flag == kFlagEnd) {
    emitHeld(lastDuration_);
    ended_ = true;
    Post(kClose, "the recording ended", 1000);
    return;
  }
  if (flag != kFlagVideo) return;
  const bool key = Le32(data + 12) == kKeyFrame;
  if (needKey_ && !key) return;
  std::vector<std::string> nals = SplitAnnexB(data + kAvHeaderSize, length - kAvHeaderSize);
  if (nals.empty()) return;
  if (!initSent_) {
    std::string sps, pps;
    for (const std::string &n : nals) {
      if ((n[0] & 0x1f) == 7 && sps.empty()) sps = n;
      if ((n[0] & 0x1f) == 8 && pps.empty()) pps = n;
    }
    const std::string init = Fmp4Writer::Init(sps, pps);
    if (init.empty()) return;
    char codec[16];
    std::snprintf(codec, sizeof codec, "avc1.%02x%02x%02x", static_cast<uint8_t>(sps[1]), static_cast<uint8_t>(sps[2]),
                  static_cast<uint8_t>(sps[3]));
    Post(kText, json{{"mime", std::string("video/mp4; codecs=\"") + codec + "\""},
                     {"recording", rid_},
                     {"duration", meta_.durationMs / 1000.0},
                     {"position", stamp / 1000.0}}
                    .dump());
    Post(kBinary, init);
    initSent_ = true;
    announce_ = false;
  }
  if (needKey_) {
    needKey_ = false;
    if (seekAnnounce_) Post(kText, json{{"position", stamp / 1000.0}, {"seek", true}}.dump());
    seekAnnounce_ = false;
  }
  if (haveHeld_) {
    const uint32_t d = stamp > heldMs_ ? stamp - heldMs_ : 1;
    lastDuration_ = d;
    emitHeld(d);
  }
  // Parameter sets stay in the stream: the decoder takes them in-band as well.
  heldNals_ = std::move(nals);
  heldKey_ = key;
  heldMs_ = stamp;
  haveHeld_ = true;
}

}  // namespace rdz::gateway
