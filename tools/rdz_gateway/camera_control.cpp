#include "camera_control.h"

#include <algorithm>
#include <cstring>

#include "RiDizIvo.h"
#include "camera.h"

namespace rdz::gateway {
namespace {

constexpr int32_t kCmdPtz = QVP2P_CMD_PTZ;
constexpr int32_t kNotUp = -1;
constexpr int32_t kWrongCoding = -2;

uint32_t U32(const void *p, size_t offset) {
  const auto *b = static_cast<const uint8_t *>(p) + offset;
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

gboolean RunOnce(gpointer data) {
  (*static_cast<std::function<void()> *>(data))();
  return G_SOURCE_REMOVE;
}

}  // namespace

// ---- Camera: the console's hooks ----

void QVP2P_CDECL Camera::OnAlarm(QVP2P_HANDLE, const void *record, uint32_t length, void *user) {
  auto *self = static_cast<Camera *>(user);
  if (record == nullptr || length < 16) return;
  // The simulator's and common cameras' layout: type, channel, time, status.
  const uint32_t type = U32(record, 0), channel = U32(record, 4), status = U32(record, 12);
  self->Notify(Notice::kAlarm, static_cast<int32_t>(type),
               "alarm type " + std::to_string(type) + " on channel " + std::to_string(channel) +
                   (status != 0 ? " raised" : " cleared"));
}

void QVP2P_CDECL Camera::OnHsr(QVP2P_HANDLE, const void *payload, uint32_t length, void *user) {
  auto *self = static_cast<Camera *>(user);
  if (payload == nullptr || length < sizeof(QVP2P_HsrRecord)) return;
  QVP2P_HsrRecord r;
  std::memcpy(&r, payload, sizeof r);
  self->Notify(Notice::kHuman, static_cast<int32_t>(r.u32Type),
               "person at " + std::to_string(r.u32X) + "," + std::to_string(r.u32Y) + ", " +
                   std::to_string(r.u32Width) + "x" + std::to_string(r.u32Height) + " in area " +
                   std::to_string(r.u32Area));
}

bool Camera::WithSession(int timeoutMs, const std::function<void(QVP2P_HANDLE)> &fn) {
  QVP2P_HANDLE h = nullptr;
  {
    std::unique_lock<std::mutex> l(lock_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // OpenStream sets the session without a notice; a short poll is enough here.
    while (!quit_ && (session_ == nullptr || !streaming_)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      wake_.wait_for(l, std::chrono::milliseconds(50));
    }
    if (quit_) return false;
    h = session_;
  }
  fn(h);
  return true;
}

// ---- PTZ ----

bool PtzMoveOf(const std::string &name, PtzMove *move) {
  static const std::pair<const char *, PtzMove> kNames[] = {
      {"stop", PtzMove::kStop},       {"up", PtzMove::kUp},          {"down", PtzMove::kDown},
      {"left", PtzMove::kLeft},       {"right", PtzMove::kRight},    {"zoom_in", PtzMove::kZoomIn},
      {"zoom_out", PtzMove::kZoomOut}};
  for (const auto &[text, value] : kNames)
    if (name == text) {
      *move = value;
      return true;
    }
  return false;
}

std::vector<uint8_t> PtzBody(PtzMove move, uint32_t speed) {
  std::vector<uint8_t> body(8, 0);
  const auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) body[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, static_cast<uint32_t>(move));
  put(4, speed);
  return body;
}

// ---- The worker ----

CameraControl::CameraControl(Camera *camera, int startTimeoutMs)
    : camera_(camera), startTimeoutMs_(startTimeoutMs), worker_([this] { Run(); }) {}

CameraControl::~CameraControl() {
  *alive_ = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    quit_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void CameraControl::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(lock_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

void CameraControl::Run() {
  std::unique_lock<std::mutex> l(lock_);
  for (;;) {
    wake_.wait(l, [this] { return quit_ || !jobs_.empty(); });
    if (jobs_.empty()) break;
    // A quit still runs what closes a talk, so the camera gets its channel back.
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    job();
    l.lock();
  }
}

void CameraControl::Reply(std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  auto *call = new std::function<void()>([alive, fn = std::move(fn)] {
    const auto a = alive.lock();
    if (a && *a) fn();
  });
  g_idle_add_full(G_PRIORITY_DEFAULT, RunOnce, call, [](gpointer p) { delete static_cast<std::function<void()> *>(p); });
}

void CameraControl::Ptz(PtzMove move, uint32_t speed, std::function<void(int32_t)> done) {
  Post([this, move, speed, done = std::move(done)] {
    int32_t r = kNotUp;
    const std::vector<uint8_t> body = PtzBody(move, speed);
    camera_->Acquire();
    camera_->WithSession(startTimeoutMs_, [&](QVP2P_HANDLE h) {
      r = QVP2P_PtzCtrl(h, kCmdPtz, body.data(), static_cast<int32_t>(body.size()));
    });
    camera_->Release();
    Reply([done, r] { done(r); });
  });
}

bool CameraControl::TalkOpen(std::function<void(int32_t, const std::string &)> opened) {
  if (talking_) return false;
  talking_ = true;
  Post([this, opened = std::move(opened)] {
    int32_t r = kNotUp;
    std::string why = "the camera stream did not come up";
    QVP2P_HANDLE handle = nullptr;
    camera_->Acquire();
    camera_->WithSession(startTimeoutMs_, [&](QVP2P_HANDLE h) {
      const AudioCodec codec = camera_->WaitForHeader(startTimeoutMs_);
      if (codec == AudioCodec::kG726 || codec == AudioCodec::kUnknown) {
        r = kWrongCoding;
        why = std::string("the camera's audio is ") + AudioName(codec) + ", talk takes A-law only";
        return;
      }
      r = QVP2P_StartVoice(h, kTalkParam);
      why = r == 0 ? "" : "the camera refused talk (" + std::to_string(r) + ")";
      handle = h;
    });
    if (r == 0) {
      talkOpen_ = true;
      talkHandle_ = handle;
      camera_->Log("talk opened");
    } else {
      camera_->Release();
      camera_->Log("talk not opened: %s", why.c_str());
    }
    Reply([this, opened, r, why] {
      if (r != 0) talking_ = false;
      opened(r, why);
    });
  });
  return true;
}

void CameraControl::TalkSend(const uint8_t *data, size_t size) {
  if (!talking_ || size == 0) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    talkBacklog_.insert(talkBacklog_.end(), data, data + size);
    if (talkBacklog_.size() > kMaxTalkBacklog) {
      const size_t over = talkBacklog_.size() - kMaxTalkBacklog;
      talkBacklog_.erase(talkBacklog_.begin(), talkBacklog_.begin() + static_cast<std::ptrdiff_t>(over));
      droppedTalk_ += over;
    }
  }
  Post([this] { FlushTalk(); });
}

void CameraControl::FlushTalk() {
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> g(lock_);
    bytes.assign(talkBacklog_.begin(), talkBacklog_.end());
    talkBacklog_.clear();
  }
  if (!talkOpen_) return;
  talkCarry_.insert(talkCarry_.end(), bytes.begin(), bytes.end());
  size_t at = 0;
  for (; at + kTalkChunkBytes <= talkCarry_.size(); at += kTalkChunkBytes) {
    const int32_t r = QVP2P_SendVoiceData(talkHandle_, talkCarry_.data() + at, kTalkChunkBytes, 0, 0);
    if (r != 0) {
      std::lock_guard<std::mutex> g(lock_);
      droppedTalk_ += kTalkChunkBytes;
    }
  }
  talkCarry_.erase(talkCarry_.begin(), talkCarry_.begin() + static_cast<std::ptrdiff_t>(at));
}

void CameraControl::TalkClose() {
  if (!talking_) return;
  talking_ = false;
  Post([this] {
    FlushTalk();
    talkCarry_.clear();
    if (!talkOpen_) return;
    const int32_t r = QVP2P_StopVoice(talkHandle_);
    camera_->Log("talk closed (%d)", r);
    talkOpen_ = false;
    talkHandle_ = nullptr;
    camera_->Release();
  });
}

uint64_t CameraControl::droppedTalkBytes() const {
  std::lock_guard<std::mutex> g(lock_);
  return droppedTalk_;
}

}  // namespace rdz::gateway
