// The stream rows of the command table: 0x1001 start, 0x1002 stop, and the
// record of every 0xF002.
#include "RiDizIvo_device.h"
#include "base/os.h"
#include "command_table.h"
#include "records.h"
#include "session_io.h"
#include "stream/live_stream.h"

namespace rdz::sim {

namespace {

constexpr uint32_t kCmdStartStream = QVP2P_CMD_STREAM_START;
constexpr uint32_t kCmdStopStream = QVP2P_CMD_STREAM_STOP;
constexpr uint32_t kCmdStreamVideo = QVP2P_CMD_STREAM_CTRL_SET;
constexpr uint32_t kStreamInfoSize = sizeof(QVP2P_StreamInfo);

// Byte 0 holds the codec, bytes 1 to 3 stay zero, and the three words follow at 4, 8 and 12.
std::vector<uint8_t> StreamInfoBytes(const StreamInfo &info) {
  std::vector<uint8_t> out(kStreamInfoSize, 0);
  out[0] = info.u8Codec;
  wire::StoreU32(out.data() + 4, info.u32Width);
  wire::StoreU32(out.data() + 8, info.u32Height);
  wire::StoreU32(out.data() + 12, info.u32AudioType);
  return out;
}

bool StartStream(CommandContext &ctx) {
  // A body under four bytes is not refused; it selects 0.
  const uint32_t mainSub = ctx.body().size() >= 4 ? wire::LoadU32(ctx.body().data()) : 0;
  bool refuse = false;
  const StreamInfo info = ctx.WithConfig([&](const DeviceConfig &cfg) {
    StreamStats &st = ctx.device().streams;
    ++st.startRequests;
    // Refuses the first refuseStarts requests: with 2, the counter reads 0, then 1, and both are
    // refused; the third request finds 2 < 2 false and passes.
    refuse = st.refusedStarts < cfg.streamFaults.refuseStarts;
    if (refuse) ++st.refusedStarts;
    return cfg.streamInfo;
  });
  if (refuse) return ctx.Reply({}, kResultRefused);
  // The answer goes out before the stream starts, and a failed reply starts none.
  if (!ctx.Reply(StreamInfoBytes(info))) return false;
  ctx.session().Module<LiveStream>()->Start(&ctx.session(), mainSub);
  return true;
}

bool StopStream(CommandContext &ctx) {
  ctx.WithConfig([&](const DeviceConfig &) { ++ctx.device().streams.stopRequests; });
  // Joined before the reply, so the stream's thread has ended when the client gets its answer.
  if (auto stream = ctx.session().FindModule<LiveStream>()) stream->Stop();
  return ctx.Reply({});
}

}  // namespace

void RegisterStreamCommands(CommandTable *table) {
  table->Register(kCmdStartStream, StartStream);
  table->Register(kCmdStopStream, StopStream);
  // Every 0xF002 is recorded with its arrival time, then stored as before.
  const CommandHandler *stored = table->Find(kCmdStreamVideo);
  // Copied before Register replaces the row. With no earlier handler the record is kept and
  // nothing is answered.
  CommandHandler store = stored != nullptr ? *stored : CommandHandler([](CommandContext &) { return true; });
  table->Register(kCmdStreamVideo, [store](CommandContext &ctx) {
    EncoderChange change;
    change.session = ctx.session().id;
    change.tickMs = GetTickCount32();
    change.record = VideoFromBytes(ctx.body());
    ctx.WithConfig([&](const DeviceConfig &) { ctx.device().encoderChanges.push_back(change); });
    return store(ctx);
  });
}

}  // namespace rdz::sim
