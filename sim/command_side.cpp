// The command side: the device's rules first, then the table's rows.
#include <chrono>
#include <thread>

#include "command_table.h"
#include "session_io.h"

namespace rdz::sim {

namespace {

// The return value tells the session whether to go on: a failed write or closeAfter gives false,
// while kNoAnswer alone gives true, so a silent rule keeps the session open. The delay blocks the
// calling thread.
bool ApplyRule(SessionState *s, uint32_t command, const CommandRule &rule) {
  if (rule.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule.delayMs));
  bool ok = true;
  switch (rule.kind) {
    case CommandRule::Kind::kReply:
      ok = SendCommandFrame(s, 0, FrameHeader{wire::kCmdHeadFlag, 0, command, rule.result}, rule.body);
      break;
    case CommandRule::Kind::kRefuse:
      ok = SendCommandFrame(s, 0, FrameHeader{wire::kCmdHeadFlag, 0, command, kResultRefused}, {});
      break;
    case CommandRule::Kind::kNoAnswer:
      break;
    case CommandRule::Kind::kRaw:
      // The rule's bytes go out without a FrameHeader, and WriteBytes reports success as 0, hence
      // the comparison.
      ok = WriteBytes(s, 0, rule.body) == 0;
      break;
  }
  if (rule.closeAfter) {
    DrainSendQueue(*s->device->ops, s->id, 0);
    return false;
  }
  return ok;
}

}  // namespace

bool CommandContext::Reply(const std::vector<uint8_t> &body, int32_t result) const {
  return SendCommandFrame(session_, 0, FrameHeader{wire::kCmdHeadFlag, 0, header_.cmdtype, result}, body);
}

bool CommandContext::Send(uint8_t channel, const FrameHeader &header, const std::vector<uint8_t> &body, bool encrypt,
                          bool keepChecksum) const {
  return SendCommandFrame(session_, channel, header, body, encrypt, keepChecksum);
}

int32_t CommandContext::Write(uint8_t channel, const std::vector<uint8_t> &bytes) const {
  return WriteBytes(session_, channel, bytes);
}

CommandTable DefaultCommandTable() {
  CommandTable table;
  RegisterBuiltInCommands(&table);
  RegisterStreamCommands(&table);
  RegisterSdCardCommands(&table);
  RegisterTalkCommands(&table);
  // Has to follow RegisterStreamCommands: the wrappers need rows already in the table, and since
  // Register replaces, the reverse order would overwrite them.
  RegisterPushCommands(&table);
  return table;
}

bool HandleCommand(SessionState *s, const FrameHeader &h, const std::vector<uint8_t> &body) {
  DeviceState *dev = s->device;
  // Faults come before the rules, so a fault on this command ends the session even when a rule
  // exists for its code.
  if (FaultAt(s, Step::kCommand, h.cmdtype)) return false;
  CommandRule rule;
  bool haveRule = false;
  {
    // The rule is copied out under the lock so that ApplyRule can sleep and send without holding
    // dev->mu, and no iterator into the map outlives it.
    std::lock_guard<std::mutex> lock(dev->mu);
    auto it = dev->cfg.commands.find(h.cmdtype);
    if (it != dev->cfg.commands.end()) {
      rule = it->second;
      haveRule = true;
    }
  }
  if (haveRule) return ApplyRule(s, h.cmdtype, rule);
  CommandContext ctx(s, h, body);
  const CommandHandler *row = dev->commands != nullptr ? dev->commands->Find(h.cmdtype) : nullptr;
  if (row != nullptr) return (*row)(ctx);
  return ctx.Reply({});
}

}  // namespace rdz::sim
