// The SD-card rows of the command table: search, playback control, seek and
// download requests answered by the session's SdCardSession, whose frames and
// records the session's SdCardWorkers write on channels 3 and 5.
#include <memory>
#include <mutex>

#include "command_table.h"
#include "sdcard/sdcard.h"
#include "sdcard/sdcard_service.h"
#include "sdcard/sdcard_worker.h"
#include "session_io.h"

namespace rdz::sim {

namespace {

// The codes SdCardSession::Handles accepts.
constexpr uint32_t kCodes[] = {kCmdSearch,          kCmdSearchEx,     kCmdPlayControl,
                               kCmdPlayControlEx,   kCmdPlaySetPos,   kCmdDownloadStart,
                               kCmdDownloadStartEx, kCmdDownloadStop, kCmdDownloadPause};

// Bytes 16 to 111 of a frame: the leading payload of a key frame.
constexpr size_t kKeyCipherOffset = wire::kAvHeaderSize;
constexpr int32_t kKeyCipherBytes = static_cast<int32_t>(wire::kKeyFrameCipherBytes);

// One session's card: made at its first recording command, after the login, so
// that the session's crypto state is known. The workers stop when the session
// loop drops its modules, before the session counts as finished.
struct SdCardModule {
  std::shared_ptr<SdCardSession> card;
  std::unique_ptr<SdCardWorkers> workers;

  ~SdCardModule() {
    if (workers) workers->Stop();
  }
};

SdCardIo SessionWire(SessionState *s) {
  SdCardIo io;
  io.write = [s](uint8_t channel, const std::vector<uint8_t> &bytes) { return WriteBytes(s, channel, bytes); };
  io.close = [s] { CloseSession(s); };
  bool encrypted;
  {
    std::lock_guard<std::mutex> lock(s->cryptoMu);
    encrypted = s->crypto != nullptr;
  }
  if (encrypted) {
    io.encryptKeyFrame = [s](std::vector<uint8_t> &frame) {
      if (frame.size() < kKeyCipherOffset + kKeyCipherBytes) return;
      std::lock_guard<std::mutex> lock(s->cryptoMu);
      if (s->crypto) s->crypto->Encrypt(frame.data() + kKeyCipherOffset, kKeyCipherBytes);
    };
  }
  return io;
}

std::shared_ptr<SdCardModule> ModuleOf(CommandContext &ctx) {
  std::shared_ptr<SdCardModule> m = ctx.session().Module<SdCardModule>();
  if (!m->card) {
    SdCardBehaviour behaviour;
    bool bundles = false;
    ctx.WithConfig([&](const DeviceConfig &cfg) {
      behaviour = cfg.sdcard;
      bundles = cfg.network == Network::kPppp && cfg.audioPackets;
    });
    behaviour.playback.audioBundles = bundles;
    m->card = std::make_shared<SdCardSession>(ctx.device().sdcard, behaviour);
    m->workers = std::make_unique<SdCardWorkers>(m->card, SessionWire(&ctx.session()));
  }
  return m;
}

bool HandleRecordingCommand(CommandContext &ctx) {
  const std::shared_ptr<SdCardModule> m = ModuleOf(ctx);
  const std::vector<uint8_t> &body = ctx.body();
  const CommandAnswer a = m->card->Handle(ctx.command(), body.data(), body.size());
  bool ok = true;
  if (a.answer) {
    if (a.bodies.empty()) {
      ok = ctx.Reply({}, a.result);
    } else {
      for (const auto &b : a.bodies) {
        ok = ctx.Reply(b, a.result);
        if (!ok) break;
      }
    }
  }
  m->workers->Kick();
  return ok;
}

}  // namespace

void RegisterSdCardCommands(CommandTable *table) {
  for (uint32_t code : kCodes) {
    table->Register(code, HandleRecordingCommand);
  }
}

}  // namespace rdz::sim
