#include "talk/talk_channel.h"

#include <algorithm>
#include <vector>

#include "PPCS_API.h"
#include "base/os.h"
#include "session_io.h"
#include "tunables.h"

namespace rdz::sim {

namespace {

constexpr uint8_t kTalkChannel = 1;

}  // namespace

TalkChannel::~TalkChannel() {
  stopping_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  if (session_ == nullptr) return;
  Drain();
  if (sink_->Stats().opens > 0) WriteWav();
}

void TalkChannel::Start(SessionState *session) {
  std::lock_guard<std::mutex> lock(startMu_);
  if (session_ != nullptr) return;
  session_ = session;
  DeviceState *dev = session->device;
  {
    std::lock_guard<std::mutex> devLock(dev->mu);
    dev->talkSessions.push_back(DeviceState::TalkSession{session->id, sink_, {}});
    ordinal_ = dev->talkSessions.size();
  }
  thread_ = std::thread([this] { Run(); });
}

bool TalkChannel::ReadReady() {
  const P2pOps &ops = *session_->device->ops;
  std::lock_guard<std::mutex> lock(readMu_);
  uint32_t ready = 0;
  if (ops.CheckBuffer(session_->id, kTalkChannel, nullptr, &ready) < 0) return false;
  std::vector<uint8_t> buffer;
  while (ready > 0) {
    buffer.resize(std::min<uint32_t>(ready, kTalkReadPieceBytes));
    auto length = static_cast<int32_t>(buffer.size());
    const int32_t rc = ops.Read(session_->id, kTalkChannel, reinterpret_cast<char *>(buffer.data()), &length, 0);
    if (length > 0) sink_->Feed(buffer.data(), static_cast<size_t>(length), GetTickCount32());
    if (rc < 0 && rc != P2P_ERROR_TIME_OUT) return false;
    if (length <= 0) break;
    if (ops.CheckBuffer(session_->id, kTalkChannel, nullptr, &ready) < 0) return false;
  }
  return true;
}

void TalkChannel::Run() {
  const DeviceState *dev = session_->device;
  const P2pOps &ops = *dev->ops;
  while (!stopping_.load(std::memory_order_acquire) && !dev->stop.load(std::memory_order_acquire) &&
         !session_->closed.load(std::memory_order_acquire)) {
    if (!ReadReady()) return;
    // Wakes when the client's bytes arrive or the session closes; the slice only
    // bounds how late a stop flag is seen.
    const int32_t woke = ops.Wait(session_->id, kTalkChannel, P2P_WAIT_READABLE, kTalkWaitSliceMs);
    if (woke < 0) return;
    if ((woke & P2P_WAIT_CLOSED) != 0) {
      ReadReady();
      return;
    }
  }
}

void TalkChannel::Drain() {
  if (session_ == nullptr) return;
  ReadReady();
}

void TalkChannel::WriteWav() {
  DeviceState *dev = session_->device;
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(dev->mu);
    dir = dev->cfg.talkWavDir;
  }
  if (dir.empty()) return;
  const std::string path = dir + "/" + dev->uid + "-" + std::to_string(ordinal_) + ".wav";
  const bool written = sink_->WriteWav(path);
  std::lock_guard<std::mutex> lock(dev->mu);
  if (ordinal_ >= 1 && ordinal_ <= dev->talkSessions.size()) {
    dev->talkSessions[ordinal_ - 1].wavPath = written ? path : std::string();
  }
}

std::shared_ptr<TalkChannel> TalkChannelOf(SessionState *session) {
  auto channel = session->Module<TalkChannel>();
  channel->Start(session);
  return channel;
}

}  // namespace rdz::sim
