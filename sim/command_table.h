// The command side's dispatch: one row per command code. Built-in records,
// streams and other modules each register their rows; a device's own rules
// (DeviceConfig::commands) win over every row, and a code without a row gets
// result 0 and no body.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "device_state.h"
#include "frame.h"

namespace rdz::sim {

// What a handler sees of one request, and how it answers.
class CommandContext {
 public:
  CommandContext(SessionState *session, const FrameHeader &header, const std::vector<uint8_t> &body)
      : session_(session), header_(header), body_(body) {}

  uint32_t command() const { return header_.cmdtype; }
  const FrameHeader &header() const { return header_; }
  // The request body, decrypted.
  const std::vector<uint8_t> &body() const { return body_; }
  SessionState &session() const { return *session_; }
  DeviceState &device() const { return *session_->device; }

  // A copy of the device's configuration as it is now.
  DeviceConfig Config() const {
    std::lock_guard<std::mutex> lock(device().mu);
    return device().cfg;
  }
  // Runs f on the device's configuration under its lock (to read a part or change it).
  template <class F>
  auto WithConfig(F &&f) const {
    std::lock_guard<std::mutex> lock(device().mu);
    return std::forward<F>(f)(device().cfg);
  }

  // Answers on channel 0 with this request's code. False when the write failed.
  bool Reply(const std::vector<uint8_t> &body, int32_t result = 0) const;
  // Writes a command frame on any channel, encrypted as the session requires.
  bool Send(uint8_t channel, const FrameHeader &header, const std::vector<uint8_t> &body, bool encrypt = true,
            bool keepChecksum = false) const;
  // Writes bytes as they are on any channel. 0, or the library's code.
  int32_t Write(uint8_t channel, const std::vector<uint8_t> &bytes) const;

 private:
  SessionState *session_;
  FrameHeader header_;
  const std::vector<uint8_t> &body_;
};

// Answers one request. False when the session must end.
using CommandHandler = std::function<bool(CommandContext &)>;

class CommandTable {
 public:
  // Adds or replaces the row of a code.
  void Register(uint32_t command, CommandHandler handler) { rows_[command] = std::move(handler); }
  // The row of a code, or null.
  const CommandHandler *Find(uint32_t command) const {
    auto it = rows_.find(command);
    return it == rows_.end() ? nullptr : &it->second;
  }

 private:
  std::map<uint32_t, CommandHandler> rows_;
};

// The rows of each module.
void RegisterBuiltInCommands(CommandTable *table);
void RegisterStreamCommands(CommandTable *table);
void RegisterSdCardCommands(CommandTable *table);
void RegisterTalkCommands(CommandTable *table);
// Wraps the stream's rows: pushes on channel 4 while the stream runs.
void RegisterPushCommands(CommandTable *table);
// Every row the simulator's devices answer.
CommandTable DefaultCommandTable();

// Answers one command request after a login: the device's rule, else the
// table's row, else result 0. False when the session must end.
bool HandleCommand(SessionState *s, const FrameHeader &h, const std::vector<uint8_t> &body);

}  // namespace rdz::sim
