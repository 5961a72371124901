// The simulator's devices: the P2P libraries, one listener per device, the
// accepted sessions, and the public API over them.
#include "camera_sim.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "PPCS_API.h"
#include "PPPP_API.h"
#include "command_table.h"
#include "device_state.h"
#include "rdz/settings.h"
#include "sdcard/sdcard.h"
#include "session_io.h"
#include "session_loop.h"
#include "stream/push_sender.h"
#include "tunables.h"

namespace rdz::sim {

namespace {

// A text shorter than the prefix never matches, since compare then sees fewer characters: "TT"
// does not start with "TTTT".
bool StartsWith(const std::string &text, const char *prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The device's card, or null when its folder cannot be indexed.
std::shared_ptr<const SdCard> OpenSdCard(const DeviceConfig &cfg) {
  SdCardOptions options;
  options.folder = cfg.recordingsFolder;
  options.makeSamples = cfg.makeSampleRecordings;
  options.extraRecords = cfg.extraRecords;
  auto card = std::make_shared<SdCard>();
  std::string error;
  // A failed Open is only printed here; the null return makes StartDevice refuse the device with
  // -1.
  if (card->Open(options, &error) != 0) {
    std::fprintf(stderr, "sim %s: SD card: %s\n", cfg.uid.c_str(), error.c_str());
    return nullptr;
  }
  return card;
}

// Once a device's listener runs, its cfg can be replaced by Configure, so callers pass the shared
// cfg only while they hold the device's mu.
uint32_t ListenFlags(const DeviceConfig &cfg) {
  return (cfg.relayOnly ? P2P_LISTEN_RELAY_ONLY : 0u) | (cfg.refuseConnect ? P2P_LISTEN_REFUSE_CONNECT : 0u);
}

}  // namespace

// The UID's prefix is tried first on both networks, so a PPCS UID with a listed prefix ignores
// ppcsInitText even when one is given. PPPP never uses ppcsInitText.
std::string DefaultServerText(const std::string &uid, Network network, const std::string &ppcsInitText) {
  if (network == Network::kPpcs) {
    for (const char *prefix : settings::kPpcsServerPrefixes) {
      if (StartsWith(uid, prefix)) return settings::kPpcsServerText;
    }
    return ppcsInitText.empty() ? std::string(settings::kPpcsHostDefaultText) : ppcsInitText;
  }
  // The first matching entry wins, so a longer prefix must stand before a shorter one that it
  // begins with.
  for (const auto &entry : settings::kPpppServerTexts) {
    if (StartsWith(uid, entry.prefix)) return entry.text;
  }
  return settings::kPpppInitText;
}

std::vector<uint8_t> AllCapabilities() {
  // Rounds up to whole bytes: 214 positions give (214 + 7) / 8 = 27 bytes, and the last byte
  // carries only its low 6 bits (0x3F).
  std::vector<uint8_t> caps((kCapabilityPositions + 7) / 8, 0);
  // Positions fill each byte from its lowest bit: position 10 sets bit 2 of byte 1, which is 0x04.
  for (uint32_t i = 0; i < kCapabilityPositions; ++i)
    caps[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return caps;
}

// ---------------------------------------------------------------------------

class Simulator::Impl {
 public:
  Options options;
  // Every device points at this one table, so it has to outlive their session threads; Stop joins
  // those before Impl goes away.
  const CommandTable commands = DefaultCommandTable();
  mutable std::mutex mu;  // devices, running
  std::vector<std::shared_ptr<DeviceState>> devices;
  bool running = false;
  // Set only when this simulator's own initialise call succeeded. Stop shuts down just the
  // libraries marked here and leaves shared ones running.
  bool ownPpcs = false;
  bool ownPppp = false;

  // Hands out a shared reference, so the caller can keep using the device after mu is released,
  // even if Stop empties the list meanwhile. Null for an unknown UID, and for every UID after
  // Stop.
  std::shared_ptr<DeviceState> Find(const std::string &uid) const {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto &d : devices) {
      if (d->uid == uid) return d;
    }
    return nullptr;
  }

  int32_t InitLibraries() {
    std::string ppcsText = options.ppcsInitText.empty() ? settings::kPpcsHostDefaultText : options.ppcsInitText;
    int32_t rc = PPCS_Initialize(ppcsText.c_str());
    if (rc == 0) {
      ownPpcs = true;
    } else if (rc != P2P_ERROR_ALREADY_INITIALIZED) {
      return rc;
    }
    rc = PPPP_InitializeExt(settings::kPpppInitText, settings::kPpppInitNumbers[0], settings::kPpppInitNumbers[1],
                            settings::kPpppInitNumbers[2], settings::kPpppInitNumbers[3], settings::kPpppVendorText);
    if (rc == 0) {
      ownPppp = true;
    } else if (rc != P2P_ERROR_ALREADY_INITIALIZED) {
      // Start has not set running yet at this point, so Stop would return at once; PPCS must be
      // released here or it would stay initialised.
      if (ownPpcs) PPCS_DeInitialize();
      ownPpcs = false;
      return rc;
    }
    return 0;
  }

  // Every failure return comes before the listener thread is created, so a refused device can
  // simply be dropped. Once the thread runs, only StopDevice may end the device, because it joins
  // that thread.
  int32_t StartDevice(const DeviceConfig &cfg) {
    if (cfg.uid.empty()) return -1;
    if (Find(cfg.uid) != nullptr) return -1;
    auto dev = std::make_shared<DeviceState>();
    dev->uid = cfg.uid;
    dev->cfg = cfg;
    dev->ops = &OpsFor(cfg.network);
    dev->commands = &commands;
    // The server text, like the card and the ops, is settled here for as long as the device runs;
    // Configure replaces cfg but leaves these alone. That is why ListenLoop can read the text
    // without the device's mu.
    dev->serverText =
        cfg.serverText.empty() ? DefaultServerText(cfg.uid, cfg.network, options.ppcsInitText) : cfg.serverText;
    dev->sdcard = OpenSdCard(cfg);
    if (dev->sdcard == nullptr) return -1;
    // The first Listen registers the UID; a short one makes Start return registered.
    int32_t rc = dev->ops->Listen(cfg.uid.c_str(), 1, ListenFlags(cfg), dev->serverText.c_str());
    // A time-out is the normal result, meaning that no client came during the short wait. A value
    // of 0 or more is already a session id and has to be accepted, or that client would be left
    // without a thread.
    if (rc < 0 && rc != P2P_ERROR_TIME_OUT) return rc;
    DeviceState *raw = dev.get();
    if (rc >= 0) Accept(raw, rc);
    raw->listener = std::thread([this, raw] { ListenLoop(raw); });
    std::lock_guard<std::mutex> lock(mu);
    devices.push_back(std::move(dev));
    return 0;
  }

  // Holds a plain pointer to the device, which stays valid because Stop keeps its reference until
  // StopDevice has joined this thread.
  void ListenLoop(DeviceState *dev) {
    const std::string &uid = dev->uid;
    while (!dev->stop.load(std::memory_order_acquire)) {
      uint32_t flags;
      {
        // The flags are read afresh for each slice, so a changed configuration is picked up
        // without a restart. The lock ends before Listen, which may block for the whole slice and
        // would hold up every query on the device.
        std::lock_guard<std::mutex> lock(dev->mu);
        flags = ListenFlags(dev->cfg);
      }
      int32_t rc = dev->ops->Listen(uid.c_str(), kListenSliceMs, flags, dev->serverText.c_str());
      if (rc >= 0) {
        Accept(dev, rc);
      } else if (rc != P2P_ERROR_TIME_OUT) {
        // A Listen that fails at once would otherwise spin this loop. A time-out needs no pause
        // because it has already waited its slice.
        std::this_thread::sleep_for(std::chrono::milliseconds(kListenSliceMs / 4));
      }
    }
  }

  // Reached from the listener, StartDevice and Configure. Besides starting the new session it
  // clears away finished ones, so a device with many short connections does not pile up dead
  // threads.
  static void Accept(DeviceState *dev, int32_t id) {
    auto session = std::make_shared<SessionState>();
    session->id = id;
    session->device = dev;
    std::vector<std::shared_ptr<SessionState>> finished;
    {
      std::lock_guard<std::mutex> lock(dev->mu);
      auto &list = dev->sessions;
      for (auto it = list.begin(); it != list.end();) {
        // Erasing keeps the others in order of arrival, newest last, which Sessions and
        // CurrentEncoder rely on.
        if ((*it)->done.load(std::memory_order_acquire)) {
          finished.push_back(*it);
          it = list.erase(it);
        } else {
          ++it;
        }
      }
      list.push_back(session);
    }
    // Destroying a joinable std::thread ends the process, so each one is joined before its session
    // is released. This happens outside the lock, since a thread that needed the device's mu to
    // finish would otherwise never end.
    for (auto &s : finished) {
      if (s->thread.joinable()) s->thread.join();
    }
    // The thread gets a plain pointer; the list, or whoever took the session out of it, holds the
    // reference until the thread is joined.
    SessionState *raw = session.get();
    session->thread = std::thread([raw] { SessionLoop(raw); });
  }

  // The listener is joined before the sessions are collected, so it cannot add one to a list that
  // has already been emptied.
  static void StopDevice(DeviceState *dev) {
    dev->stop.store(true, std::memory_order_release);
    dev->ops->ListenBreak(dev->uid.c_str());
    if (dev->listener.joinable()) dev->listener.join();
    // A Listen that started after the first break registered again.
    dev->ops->ListenBreak(dev->uid.c_str());
    std::vector<std::shared_ptr<SessionState>> sessions;
    {
      std::lock_guard<std::mutex> lock(dev->mu);
      sessions.swap(dev->sessions);
    }
    // All sessions are closed before any is joined, so their threads wind down together and the
    // waits do not add up.
    for (auto &s : sessions)
      CloseSession(s.get());
    for (auto &s : sessions) {
      if (s->thread.joinable()) s->thread.join();
    }
  }
};

// ---------------------------------------------------------------------------

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {}

Simulator::~Simulator() {
  Stop();
}

// All or nothing: the UIDs are checked before any library is touched, and when one device fails,
// those already started are stopped again before its code is returned.
int32_t Simulator::Start(const std::vector<DeviceConfig> &devices, const Options &options) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->running) return -1;
  }
  std::set<std::string> uids;
  for (const auto &d : devices) {
    if (d.uid.empty() || !uids.insert(d.uid).second) return -1;
  }
  impl_->options = options;
  int32_t rc = impl_->InitLibraries();
  if (rc != 0) return rc;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Must come before the devices start, because Stop does nothing while running is false and the
    // failure path below depends on it.
    impl_->running = true;
  }
  for (const auto &d : devices) {
    rc = impl_->StartDevice(d);
    if (rc != 0) {
      Stop();
      return rc;
    }
  }
  return 0;
}

// Unlike Start, a failure here leaves the devices that already run untouched.
int32_t Simulator::AddDevice(const DeviceConfig &device) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->running) return -1;
  }
  return impl_->StartDevice(device);
}

void Simulator::Stop() {
  std::vector<std::shared_ptr<DeviceState>> devices;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->running) return;
    // Flag and list change under one lock, so of two concurrent calls only one gets the devices
    // and the other returns at once.
    impl_->running = false;
    devices.swap(impl_->devices);
  }
  // Flagging every device first lets the later listeners run out their slices while the earlier
  // devices are being joined.
  for (auto &d : devices)
    d->stop.store(true, std::memory_order_release);
  for (auto &d : devices)
    Impl::StopDevice(d.get());
  devices.clear();
  // The libraries go last, since listeners and sessions call into them until they are joined.
  if (impl_->ownPppp) PPPP_DeInitialize();
  if (impl_->ownPpcs) PPCS_DeInitialize();
  impl_->ownPppp = impl_->ownPpcs = false;
}

// Returns a copy, so later requests do not change it. An unknown UID gives the same empty list as
// a device that received nothing, and Stop drops the devices, so read the records before stopping.
std::vector<RequestRecord> Simulator::Requests(const std::string &uid) const {
  auto d = impl_->Find(uid);
  if (d == nullptr) return {};
  std::lock_guard<std::mutex> lock(d->mu);
  return d->requests;
}

std::vector<LoginRecord> Simulator::Logins(const std::string &uid) const {
  auto d = impl_->Find(uid);
  if (d == nullptr) return {};
  std::lock_guard<std::mutex> lock(d->mu);
  return d->logins;
}

// Clears requests and logins only; stream counters, encoder changes and talk records are kept.
void Simulator::ClearRecords(const std::string &uid) {
  auto d = impl_->Find(uid);
  if (d == nullptr) return;
  std::lock_guard<std::mutex> lock(d->mu);
  d->requests.clear();
  d->logins.clear();
}

std::string Simulator::Password(const std::string &uid) const {
  auto d = impl_->Find(uid);
  if (d == nullptr) return {};
  std::lock_guard<std::mutex> lock(d->mu);
  return d->cfg.password;
}

// Gives the configured record whether or not a stream runs; CurrentEncoder picks by the running
// stream instead.
VideoInfo Simulator::Video(const std::string &uid, bool main) const {
  auto d = impl_->Find(uid);
  if (d == nullptr) return {};
  std::lock_guard<std::mutex> lock(d->mu);
  return main ? d->cfg.mainVideo : d->cfg.subVideo;
}

// Replaces the whole configuration, so command rules, stream faults or a password changed since
// the start are lost unless the new one carries them. UID and network must stay the same, because
// the registration and the ops depend on them.
int32_t Simulator::Configure(const std::string &uid, const DeviceConfig &device) {
  auto d = impl_->Find(uid);
  if (d == nullptr || device.uid != uid || device.network != d->cfg.network) return -1;
  uint32_t before;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    before = ListenFlags(d->cfg);
    d->cfg = device;
  }
  // The listener's current Listen keeps the old flags for the rest of its slice; a
  // Listen that does not wait announces the new ones now.
  const uint32_t after = ListenFlags(device);
  // Turning refuseConnect on, for example, changes the flags from 0 to P2P_LISTEN_REFUSE_CONNECT
  // and gets here. This Listen may also return a waiting client, which is accepted as usual; an
  // error is ignored because the listener announces the same flags in its next slice.
  if (after != before) {
    const int32_t rc = d->ops->Listen(uid.c_str(), 0, after, d->serverText.c_str());
    if (rc >= 0) Impl::Accept(d.get(), rc);
  }
  return 0;
}

// A second rule for the same code replaces the first. The built-in answer comes back through a
// Configure whose commands lack the code.
int32_t Simulator::SetCommandRule(const std::string &uid, uint32_t command, const CommandRule &rule) {
  auto d = impl_->Find(uid);
  if (d == nullptr) return -1;
  std::lock_guard<std::mutex> lock(d->mu);
  d->cfg.commands[command] = rule;
  return 0;
}

std::vector<int32_t> Simulator::Sessions(const std::string &uid) const {
  auto d = impl_->Find(uid);
  if (d == nullptr) return {};
  std::lock_guard<std::mutex> lock(d->mu);
  std::vector<int32_t> ids;
  for (const auto &s : d->sessions) {
    // Finished sessions stay in the list until the next Accept, so the list alone does not tell
    // which are open.
    if (SessionOpen(s.get())) ids.push_back(s->id);
  }
  return ids;
}

int32_t Simulator::WriteRaw(const std::string &uid, uint8_t channel, const std::vector<uint8_t> &bytes,
                            bool closeAfter) {
  auto d = impl_->Find(uid);
  if (d == nullptr) return -1;
  auto s = NewestSession(d.get());
  if (!s) return -1;
  const int32_t rc = WriteBytes(s.get(), channel, bytes);
  if (closeAfter) {
    // Closing at once could discard bytes still queued, so the queue is drained first. The session
    // is closed even when the write failed, and the result stays that of the write.
    DrainSendQueue(*d->ops, s->id, channel);
    CloseSession(s.get());
  }
  return rc;
}

int32_t Simulator::SendFrame(const std::string &uid, uint8_t channel, uint32_t command,
                             const std::vector<uint8_t> &body, int32_t result) {
  auto d = impl_->Find(uid);
  if (d == nullptr) return -1;
  auto s = NewestSession(d.get());
  if (!s) return -1;
  // Any failure to send becomes -1 here, whereas WriteRaw passes the library's code on.
  return SendCommandFrame(s.get(), channel, FrameHeader{wire::kCmdHeadFlag, 0, command, result}, body) ? 0 : -1;
}

// Only closes; the threads are joined later by the next Accept or by StopDevice. An unknown UID
// gives 0, just like a device without open sessions.
int32_t Simulator::CloseSessions(const std::string &uid) {
  auto d = impl_->Find(uid);
  if (d == nullptr) return 0;
  std::vector<std::shared_ptr<SessionState>> open;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    for (const auto &s : d->sessions) {
      if (!s->closed.load(std::memory_order_acquire)) open.push_back(s);
    }
  }
  for (auto &s : open)
    CloseSession(s.get());
  return static_cast<int32_t>(open.size());
}

// Makes the same choice as StartDevice, and the two must stay in step. Before the first Start the
// options are empty, so the built-in PPCS text is used.
std::string Simulator::ServerTextFor(const DeviceConfig &device) const {
  return device.serverText.empty() ? DefaultServerText(device.uid, device.network, impl_->options.ppcsInitText)
                                   : device.serverText;
}

StreamStats Simulator::Streams(const std::string &uid) const {
  auto d = impl_->Find(uid);
  if (d == nullptr) return {};
  std::lock_guard<std::mutex> lock(d->mu);
  return d->streams;
}

std::vector<EncoderChange> Simulator::EncoderChanges(const std::string &uid) const {
  auto d = impl_->Find(uid);
  if (d == nullptr) return {};
  std::lock_guard<std::mutex> lock(d->mu);
  return d->encoderChanges;
}

VideoInfo Simulator::CurrentEncoder(const std::string &uid) const {
  auto d = impl_->Find(uid);
  if (d == nullptr) return {};
  std::lock_guard<std::mutex> lock(d->mu);
  uint32_t mainSub = 1;
  // Goes from the newest session back and stops at the first with a running stream. If session 7
  // is idle and the older session 3 streams with mainSub 0, the answer is subVideo; with no stream
  // running, the preset 1 gives mainVideo.
  for (auto it = d->sessions.rbegin(); it != d->sessions.rend(); ++it) {
    auto st = d->streams.sessions.find((*it)->id);
    if (st != d->streams.sessions.end() && st->second.running) {
      mainSub = st->second.mainSub;
      break;
    }
  }
  return mainSub == 1 ? d->cfg.mainVideo : d->cfg.subVideo;
}

// The whole set is replaced, so a fault left at 0 in the new one is switched off.
int32_t Simulator::SetStreamFaults(const std::string &uid, const StreamFaults &faults) {
  auto d = impl_->Find(uid);
  if (d == nullptr) return -1;
  std::lock_guard<std::mutex> lock(d->mu);
  d->cfg.streamFaults = faults;
  return 0;
}

namespace {

// Applies a fault of channel 2 to every open session of the device.
int32_t FaultAvChannel(DeviceState *d, uint32_t kind, uint32_t value) {
  std::vector<std::shared_ptr<SessionState>> open;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    for (const auto &s : d->sessions) {
      if (SessionOpen(s.get())) open.push_back(s);
    }
  }
  int32_t changed = 0;
  for (auto &s : open) {
    // Counts only the sessions where the library took the fault, so one that closed since the list
    // was made is left out. A total of 0 means that no session was changed, not that the device is
    // unknown.
    if (d->ops->Fault(s->id, kind, 2, value) == 0) ++changed;
  }
  return changed;
}

}  // namespace

int32_t Simulator::SetLinkThrottle(const std::string &uid, uint32_t bytesPerSecond) {
  auto d = impl_->Find(uid);
  if (d == nullptr) return -1;
  {
    // Stored before it is applied, so a stream that starts in between already finds the new rate.
    std::lock_guard<std::mutex> lock(d->mu);
    d->cfg.linkThrottleBps = bytesPerSecond;
  }
  return FaultAvChannel(d.get(), P2P_FAULT_THROTTLE, bytesPerSecond);
}

// Nothing is stored, so sessions opened later are not delayed.
int32_t Simulator::SetLinkDelay(const std::string &uid, uint32_t ms) {
  auto d = impl_->Find(uid);
  if (d == nullptr) return -1;
  return FaultAvChannel(d.get(), P2P_FAULT_DELAY, ms);
}

TalkReport Simulator::Talk(const std::string &uid) const {
  auto d = impl_->Find(uid);
  if (d == nullptr) return {};
  TalkReport report;
  std::vector<DeviceState::TalkSession> sessions;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    report.requests = d->talkRequests;
    sessions = d->talkSessions;
  }
  // The sinks have their own locks; the device's is not held while they are read.
  for (const auto &t : sessions) {
    SessionTalk st;
    st.session = t.session;
    // Two separate calls, so audio arriving between them can show in the frames but not yet in the
    // stats.
    st.stats = t.sink->Stats();
    st.frames = t.sink->Frames();
    st.wavPath = t.wavPath;
    report.sessions.push_back(std::move(st));
  }
  return report;
}

int32_t Simulator::PushAlarm(const std::string &uid, const AlarmRecord &alarm) {
  return PushRaw(uid, AlarmPush(alarm));
}

int32_t Simulator::PushHsr(const std::string &uid, const HsrRecord &hsr) {
  return PushRaw(uid, HsrPush(hsr));
}

// Alarm and HSR pushes end here too, once their records are built. A known device with no running
// stream gives 0, not -1.
int32_t Simulator::PushRaw(const std::string &uid, const PushRecord &push) {
  auto d = impl_->Find(uid);
  if (d == nullptr) return -1;
  return PushToStreams(d.get(), push);
}

uint64_t Simulator::PushesSent(const std::string &uid) const {
  auto d = impl_->Find(uid);
  if (d == nullptr) return 0;
  std::lock_guard<std::mutex> lock(d->mu);
  return d->pushesSent;
}

}  // namespace rdz::sim
