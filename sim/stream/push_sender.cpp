#include "stream/push_sender.h"

#include <chrono>

#include "RiDizIvo_device.h"
#include "base/os.h"
#include "command_table.h"
#include "session_io.h"

namespace rdz::sim {

namespace {

constexpr uint8_t kPushChannel = QVP2P_CHANNEL_PUSH;
constexpr uint32_t kCmdStartStream = QVP2P_CMD_STREAM_START;
constexpr uint32_t kCmdStopStream = QVP2P_CMD_STREAM_STOP;

// The frame as the session sends it: an encrypted session encrypts and marks the body.
std::vector<uint8_t> PushFrame(SessionState *s, const PushRecord &push) {
  FrameHeader h{wire::kCmdHeadFlag, 0, push.command, 0};
  std::vector<uint8_t> body = push.body;
  if (!body.empty()) {
    // Held from the test to the end of Encrypt, so that the session's cipher is used by one thread
    // at a time.
    std::lock_guard<std::mutex> lock(s->cryptoMu);
    if (s->crypto) {
      s->crypto->Encrypt(body.data(), static_cast<int32_t>(body.size()));
      h.marker = wire::kEncryptMarker;
      // Encrypt works in place, so the checksum covers the encrypted bytes. An empty body skips
      // all this and goes out with no marker.
      h.checksum = wire::BodyChecksum(body.data(), body.size());
    }
  }
  return BuildFrame(h, body);
}

}  // namespace

void PushSender::Start(SessionState *session, std::vector<PushEvent> schedule) {
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Also true for a first start on a session that was not armed; Stop then has nothing to join.
    // A live thread must be joined before line-up of a new one, as assigning over a joinable
    // std::thread ends the process.
    running = thread_.joinable() || session_ != session;
  }
  if (running) Stop();
  std::lock_guard<std::mutex> lock(mu_);
  session_ = session;
  stopped_.store(false, std::memory_order_release);
  // With an empty schedule no thread runs, yet the session still takes pushes through Send.
  if (!schedule.empty()) thread_ = std::thread([this, events = std::move(schedule)]() { Run(events); });
}

void PushSender::Arm(SessionState *session) {
  std::lock_guard<std::mutex> lock(mu_);
  session_ = session;
  stopped_.store(false, std::memory_order_release);
}

void PushSender::Stop() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_, so that Run cannot test the flag, miss the notify and then sleep until its
    // next event.
    stopped_.store(true, std::memory_order_release);
    // The thread is taken out under the lock and joined outside it, since Run and Send need mu_ to
    // finish. A second Stop finds an empty thread and returns.
    ending.swap(thread_);
  }
  wake_.notify_all();
  if (ending.joinable()) ending.join();
}

bool PushSender::Streaming() const {
  return !stopped_.load(std::memory_order_acquire);
}

bool PushSender::Send(const PushRecord &push) {
  SessionState *s = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s = session_;
  }
  if (s == nullptr || !Streaming() || !SessionOpen(s)) return false;
  const std::vector<uint8_t> frame = PushFrame(s, push);
  int32_t rc;
  {
    // Scheduled and on-demand pushes may meet here; the channel's lock keeps each frame whole.
    std::lock_guard<std::mutex> lock(s->writeMu[kPushChannel]);
    // A client that stopped reading fills the queue; a stop must not wait for it.
    rc = WriteAll(*s->device->ops, s->id, kPushChannel, frame.data(), static_cast<uint32_t>(frame.size()), stopped_);
  }
  if (rc != 0) return false;
  std::lock_guard<std::mutex> lock(s->device->mu);
  ++s->device->pushesSent;
  return true;
}

void PushSender::Run(const std::vector<PushEvent> &schedule) {
  const auto start = std::chrono::steady_clock::now();
  for (const PushEvent &e : schedule) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Due times count from one start, so slow writes do not add up: with events at 1000 and 3000
      // ms, a first write of 500 ms leaves the second due at 3000. An event already past due goes
      // out at once.
      const auto at = start + std::chrono::milliseconds(e.atMs);
      if (wake_.wait_until(lock, at, [this] { return !Streaming(); })) return;
    }
    // A failed push is dropped and the schedule goes on, unless a stop caused it.
    if (!Send(e.record) && !Streaming()) return;
  }
}

int32_t PushToStreams(DeviceState *dev, const PushRecord &push) {
  // Send locks dev->mu to count its push, so the senders are gathered under that lock and used
  // after it; the shared pointers keep them alive meanwhile.
  std::vector<std::shared_ptr<PushSender>> senders;
  {
    std::lock_guard<std::mutex> lock(dev->mu);
    for (const auto &s : dev->sessions) {
      if (!SessionOpen(s.get())) continue;
      if (auto sender = s->FindModule<PushSender>()) senders.push_back(std::move(sender));
    }
  }
  int32_t written = 0;
  for (auto &sender : senders) {
    if (sender->Send(push)) ++written;
  }
  return written;
}

void RegisterPushCommands(CommandTable *table) {
  const CommandHandler *found = table->Find(kCmdStartStream);
  const CommandHandler start = found != nullptr ? *found : CommandHandler([](CommandContext &ctx) { return ctx.Reply({}); });
  table->Register(kCmdStartStream, [start](CommandContext &ctx) {
    // The handler's return value tells whether the reply went out, not whether the start was
    // accepted, so a refusal is seen by this counter having moved.
    const uint32_t refusedBefore = ctx.WithConfig([&](const DeviceConfig &) { return ctx.device().streams.refusedStarts; });
    // Armed before the answer goes out, so that a client that has its answer finds the
    // device pushing; a refused or failed start disarms it again.
    const std::shared_ptr<PushSender> sender = ctx.session().Module<PushSender>();
    // Remembers whether this request did the arming: a refused restart leaves a schedule that was
    // already running alone.
    const bool armed = !sender->Streaming();
    if (armed) sender->Arm(&ctx.session());
    if (!start(ctx)) {
      if (armed) sender->Stop();
      return false;
    }
    bool refused = false;
    std::vector<PushEvent> schedule = ctx.WithConfig([&](const DeviceConfig &cfg) {
      refused = ctx.device().streams.refusedStarts != refusedBefore;
      return cfg.pushes;
    });
    if (!refused) {
      sender->Start(&ctx.session(), std::move(schedule));
    } else if (armed) {
      sender->Stop();
    }
    return true;
  });
  found = table->Find(kCmdStopStream);
  const CommandHandler stop = found != nullptr ? *found : CommandHandler([](CommandContext &ctx) { return ctx.Reply({}); });
  // The pushes end before the stop is answered.
  table->Register(kCmdStopStream, [stop](CommandContext &ctx) {
    if (auto sender = ctx.session().FindModule<PushSender>()) sender->Stop();
    return stop(ctx);
  });
}

}  // namespace rdz::sim
