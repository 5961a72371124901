// A running device and its client sessions: the state the simulator's pieces
// (listener, session loop, login side, command side, streams) share.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_sim.h"
#include "p2p_ops.h"
#include "security/p2p_crypto.h"

namespace rdz::sim {

class CommandTable;
class SdCard;
struct DeviceState;

inline constexpr size_t kChannelCount = 6;

// One client session of a device.
struct SessionState {
  int32_t id = -1;
  DeviceState *device = nullptr;
  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> closed{false};
  std::array<std::mutex, kChannelCount> writeMu;  // one frame at a time on each channel
  std::mutex cryptoMu;                            // the crypto state below
  std::unique_ptr<CP2PCrypto> crypto;             // null: the session is in the clear
  bool loggedIn = false;                          // session thread only

  // The per-session state of a command module (a stream, a playback), made on
  // first use; dropped when the session loop ends, so a module's destructor is
  // where it stops its threads.
  template <class T>
  std::shared_ptr<T> Module() {
    std::lock_guard<std::mutex> lock(moduleMu_);
    auto &slot = modules_[ModuleKey<T>()];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }
  // The module's state when it exists, else null.
  template <class T>
  std::shared_ptr<T> FindModule() {
    std::lock_guard<std::mutex> lock(moduleMu_);
    auto it = modules_.find(ModuleKey<T>());
    return it == modules_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  void DropModules() {
    std::map<const void *, std::shared_ptr<void>> gone;
    {
      std::lock_guard<std::mutex> lock(moduleMu_);
      gone.swap(modules_);
    }
  }

 private:
  // A module type's key: the address of a variable of its own. Not its
  // type_index: in the MinGW build a map keyed by type_index handed out a fresh
  // module, or another type's, for a module type of an anonymous namespace (its
  // type_info ordering against the other types is not consistent there).
  template <class T>
  static const void *ModuleKey() {
    static const char key = 0;
    return &key;
  }

  std::mutex moduleMu_;
  std::map<const void *, std::shared_ptr<void>> modules_;
};

struct DeviceState {
  std::string uid;        // fixed for the device's life
  mutable std::mutex mu;  // cfg, records, sessions, counters
  DeviceConfig cfg;
  std::string serverText;
  const P2pOps *ops = nullptr;
  const CommandTable *commands = nullptr;
  std::thread listener;
  std::atomic<bool> stop{false};
  std::vector<RequestRecord> requests;
  std::vector<LoginRecord> logins;
  StreamStats streams;
  std::vector<EncoderChange> encoderChanges;
  std::shared_ptr<const SdCard> sdcard;  // set at the start, never null while it runs
  // Talk: every 0x1011 / 0x1012, and the sink of each session in the order they came.
  std::vector<TalkRequestRecord> talkRequests;
  struct TalkSession {
    int32_t session = -1;
    std::shared_ptr<TalkSink> sink;
    std::string wavPath;
  };
  std::vector<TalkSession> talkSessions;
  uint64_t pushesSent = 0;  // channel-4 pushes written, scheduled and on demand
  std::vector<std::shared_ptr<SessionState>> sessions;  // open and finished, reaped on accept
};

}  // namespace rdz::sim
