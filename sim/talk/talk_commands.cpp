// The talk rows of the command table: 0x1011 opens a session's talk, 0x1012 closes
// it; each is recorded, and answered as the device's talkStart / talkStop say.
#include "base/os.h"
#include "command_table.h"
#include "session_io.h"
#include "talk/talk_channel.h"

namespace rdz::sim {

namespace {

bool TalkRow(CommandContext &ctx, bool start) {
  TalkRequestRecord rec;
  rec.session = ctx.session().id;
  rec.command = ctx.command();
  rec.tickMs = GetTickCount32();
  rec.wellFormed = ParseTalkRequest(ctx.body(), &rec.request);
  rec.answer = ctx.WithConfig([&](const DeviceConfig &cfg) { return start ? cfg.talkStart : cfg.talkStop; });
  if (!rec.wellFormed && rec.answer == TalkAnswer::kAccept) rec.answer = TalkAnswer::kRefuse;
  ctx.WithConfig([&](const DeviceConfig &) { ctx.device().talkRequests.push_back(rec); });

  if (rec.answer == TalkAnswer::kSilent) return true;
  if (rec.answer == TalkAnswer::kRefuse) return ctx.Reply({}, kResultRefused);
  auto talk = TalkChannelOf(&ctx.session());
  // Audio the client wrote before this request belongs to the talk state before it.
  talk->Drain();
  if (start) {
    talk->Sink().Open(rec.request.u32Param);
  } else {
    talk->Sink().Close();
    talk->WriteWav();
  }
  return ctx.Reply({});
}

}  // namespace

void RegisterTalkCommands(CommandTable *table) {
  table->Register(kCmdTalkStart, [](CommandContext &ctx) { return TalkRow(ctx, true); });
  table->Register(kCmdTalkStop, [](CommandContext &ctx) { return TalkRow(ctx, false); });
}

}  // namespace rdz::sim
