#include "camera_sim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "PPCS_API.h"
#include "PPPP_API.h"
#include "frame.h"
#include "login_codec.h"
#include "rdz/settings.h"
#include "security/p2p_crypto.h"
#include "sim_tunables.h"

namespace rdz::sim {

namespace {

constexpr uint32_t kCmdLogin = wire::kCmdLogin;
constexpr uint32_t kCmdUidQuery = wire::kCmdUidQuery;
constexpr uint32_t kCmdDeviceInfo = 0x4117;
constexpr uint32_t kCmdProbe = 0xF001;
constexpr uint32_t kCmdCapabilities = 0xF005;
constexpr uint32_t kCmdGetVideo = 0x3101;
constexpr uint32_t kCmdSetVideo = 0x3102;
constexpr uint32_t kCmdStreamVideo = 0xF002;
constexpr uint32_t kCmdPicture = 0x9106;
constexpr uint32_t kCmdPassword = 0x7106;
constexpr uint32_t kCmdPasswordExt = 0x4166;
constexpr uint32_t kCmdList = 0x417C;
constexpr uint32_t kCmdPackets = 0x4116;
constexpr uint32_t kHeadFlag = wire::kCmdHeadFlag;
constexpr uint8_t kMarkerEncrypted = wire::kEncryptMarker;
constexpr uint32_t kLoginBodySize = wire::kLoginBodySize;
constexpr int32_t kResultRefused = -1;

void Pause(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool StartsWith(const std::string &text, const char *prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::vector<uint8_t> VideoBytes(const VideoInfo &v) {
  std::vector<uint8_t> out(sizeof(VideoInfo));
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

VideoInfo VideoFromBytes(const std::vector<uint8_t> &body) {
  VideoInfo v;
  if (!body.empty()) std::memcpy(&v, body.data(), std::min(body.size(), sizeof v));
  return v;
}

// Zero-terminated text of a body at an offset, bounded by the body.
std::string TextAt(const std::vector<uint8_t> &body, size_t offset) {
  if (offset >= body.size()) return {};
  const auto *start = reinterpret_cast<const char *>(body.data() + offset);
  size_t n = 0;
  while (offset + n < body.size() && start[n] != '\0')
    ++n;
  return std::string(start, n);
}

void PutText(std::vector<uint8_t> &body, size_t offset, size_t limit, const std::string &text) {
  const size_t n = std::min(text.size(), limit - 1);
  std::memcpy(body.data() + offset, text.data(), n);
}

}  // namespace

std::string DefaultServerText(const std::string &uid, Network network, const std::string &ppcsInitText) {
  if (network == Network::kPpcs) {
    for (const char *prefix : settings::kPpcsServerPrefixes) {
      if (StartsWith(uid, prefix)) return settings::kPpcsServerText;
    }
    return ppcsInitText.empty() ? std::string(settings::kPpcsHostDefaultText) : ppcsInitText;
  }
  for (const auto &entry : settings::kPpppServerTexts) {
    if (StartsWith(uid, entry.prefix)) return entry.text;
  }
  return settings::kPpppInitText;
}

std::vector<uint8_t> AllCapabilities() {
  std::vector<uint8_t> caps((kCapabilityPositions + 7) / 8, 0);
  for (uint32_t i = 0; i < kCapabilityPositions; ++i)
    caps[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return caps;
}

// ---------------------------------------------------------------------------

class Simulator::Impl {
 public:
  struct Device;

  // One client session of a device.
  struct Session {
    int32_t id = -1;
    Device *device = nullptr;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> closed{false};
    std::mutex writeMu;                  // one frame at a time on the wire
    std::mutex cryptoMu;                 // the crypto state below
    std::unique_ptr<CP2PCrypto> crypto;  // null: the session is in the clear
    bool loggedIn = false;               // session thread only
  };

  struct Device {
    std::string uid;        // fixed for the device's life
    mutable std::mutex mu;  // cfg, records, sessions
    DeviceConfig cfg;
    std::string serverText;
    const P2pOps *ops = nullptr;
    std::thread listener;
    std::atomic<bool> stop{false};
    std::vector<RequestRecord> requests;
    std::vector<LoginRecord> logins;
    std::vector<std::shared_ptr<Session>> sessions;  // open and finished, reaped on accept
  };

  Options options;
  mutable std::mutex mu;  // devices, running
  std::vector<std::shared_ptr<Device>> devices;
  bool running = false;
  bool ownPpcs = false;
  bool ownPppp = false;

  std::shared_ptr<Device> Find(const std::string &uid) const {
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
      if (ownPpcs) PPCS_DeInitialize();
      ownPpcs = false;
      return rc;
    }
    return 0;
  }

  int32_t StartDevice(const DeviceConfig &cfg) {
    if (cfg.uid.empty()) return -1;
    if (Find(cfg.uid) != nullptr) return -1;
    auto dev = std::make_shared<Device>();
    dev->uid = cfg.uid;
    dev->cfg = cfg;
    dev->ops = &OpsFor(cfg.network);
    dev->serverText =
        cfg.serverText.empty() ? DefaultServerText(cfg.uid, cfg.network, options.ppcsInitText) : cfg.serverText;
    // The first Listen registers the UID; a short one makes Start return registered.
    int32_t rc = dev->ops->Listen(cfg.uid.c_str(), 1, ListenFlags(cfg), dev->serverText.c_str());
    if (rc < 0 && rc != P2P_ERROR_TIME_OUT) return rc;
    Device *raw = dev.get();
    if (rc >= 0) Accept(raw, rc);
    raw->listener = std::thread([this, raw] { ListenLoop(raw); });
    std::lock_guard<std::mutex> lock(mu);
    devices.push_back(std::move(dev));
    return 0;
  }

  static uint32_t ListenFlags(const DeviceConfig &cfg) {
    return (cfg.relayOnly ? P2P_LISTEN_RELAY_ONLY : 0u) | (cfg.refuseConnect ? P2P_LISTEN_REFUSE_CONNECT : 0u);
  }

  void ListenLoop(Device *dev) {
    const std::string &uid = dev->uid;
    while (!dev->stop.load(std::memory_order_acquire)) {
      uint32_t flags;
      {
        std::lock_guard<std::mutex> lock(dev->mu);
        flags = ListenFlags(dev->cfg);
      }
      int32_t rc = dev->ops->Listen(uid.c_str(), kListenSliceMs, flags, dev->serverText.c_str());
      if (rc >= 0) {
        Accept(dev, rc);
      } else if (rc != P2P_ERROR_TIME_OUT) {
        Pause(kListenSliceMs / 4);
      }
    }
  }

  void Accept(Device *dev, int32_t id) {
    auto session = std::make_shared<Session>();
    session->id = id;
    session->device = dev;
    std::vector<std::shared_ptr<Session>> finished;
    {
      std::lock_guard<std::mutex> lock(dev->mu);
      auto &list = dev->sessions;
      for (auto it = list.begin(); it != list.end();) {
        if ((*it)->done.load(std::memory_order_acquire)) {
          finished.push_back(*it);
          it = list.erase(it);
        } else {
          ++it;
        }
      }
      list.push_back(session);
    }
    for (auto &s : finished) {
      if (s->thread.joinable()) s->thread.join();
    }
    Session *raw = session.get();
    session->thread = std::thread([this, raw] { SessionLoop(raw); });
  }

  void StopDevice(Device *dev) {
    dev->stop.store(true, std::memory_order_release);
    dev->ops->ListenBreak(dev->uid.c_str());
    if (dev->listener.joinable()) dev->listener.join();
    // A Listen that started after the first break registered again.
    dev->ops->ListenBreak(dev->uid.c_str());
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard<std::mutex> lock(dev->mu);
      sessions.swap(dev->sessions);
    }
    for (auto &s : sessions)
      CloseSession(s.get());
    for (auto &s : sessions) {
      if (s->thread.joinable()) s->thread.join();
    }
  }

  void CloseSession(Session *s) {
    if (!s->closed.exchange(true)) s->device->ops->ForceClose(s->id);
  }

  // ---- session protocol ---------------------------------------------------

  void Stall(Session *s) {
    const P2pOps &ops = *s->device->ops;
    uint8_t info[P2P_SESSION_INFO_SIZE];
    while (!s->device->stop.load(std::memory_order_acquire) && !s->closed.load(std::memory_order_acquire)) {
      if (ops.Check(s->id, info) < 0) return;
      uint32_t waiting = 0;
      if (ops.CheckBuffer(s->id, 0, &waiting, nullptr) < 0) return;
      Pause(kStallPollMs);
    }
  }

  // Applies the fault configured for this step. True when the session must end.
  bool FaultAt(Session *s, Step step, uint32_t command = 0) {
    StepFault action;
    {
      std::lock_guard<std::mutex> lock(s->device->mu);
      const DeviceConfig &cfg = s->device->cfg;
      if (cfg.faultStep != step || cfg.faultAction == StepFault::kNone) return false;
      if (step == Step::kCommand && cfg.faultCommand != 0 && cfg.faultCommand != command) return false;
      action = cfg.faultAction;
    }
    if (action == StepFault::kSilence) s->device->ops->Fault(s->id, P2P_FAULT_STALL, 0, 0);
    if (action != StepFault::kDrop) Stall(s);
    CloseSession(s);
    return true;
  }

  void SessionLoop(Session *s) {
    Device *dev = s->device;
    const P2pOps &ops = *dev->ops;
    std::vector<uint8_t> body;
    if (!FaultAt(s, Step::kConnect)) {
      for (;;) {
        uint8_t head[24];
        if (ReadExact(ops, s->id, 0, head, sizeof head, dev->stop) != 0) break;
        FrameHeader h = ParseHeader(head);
        if (h.headFlag != kHeadFlag || h.len > wire::kMaxCmdBody) break;
        body.assign(h.len, 0);
        if (h.len > 0 && ReadExact(ops, s->id, 0, body.data(), h.len, dev->stop) != 0) break;
        if (!Dispatch(s, head, h, body)) break;
      }
    }
    CloseSession(s);
    s->done.store(true, std::memory_order_release);
  }

  // False when the session must end.
  bool Dispatch(Session *s, const uint8_t *head, const FrameHeader &h, std::vector<uint8_t> &body) {
    if (h.cmdtype == kCmdLogin) return HandleLogin(s, head, h, body);
    RequestRecord rec = Record(s, head, h, body);
    if (!s->loggedIn) return Send(s, 0, FrameHeader{kHeadFlag, 0, h.cmdtype, kResultRefused}, {});
    if (h.cmdtype == kCmdUidQuery) return HandleUidQuery(s);
    return HandleCommand(s, h, rec.body);
  }

  RequestRecord Record(Session *s, const uint8_t *head, const FrameHeader &h, const std::vector<uint8_t> &body) {
    RequestRecord rec;
    rec.session = s->id;
    rec.command = h.cmdtype;
    rec.marker = h.marker;
    std::memcpy(rec.header.data(), head, 24);
    rec.body = body;
    if (h.marker == kMarkerEncrypted && !rec.body.empty()) {
      std::lock_guard<std::mutex> lock(s->cryptoMu);
      if (s->crypto) {
        s->crypto->Decrypt(rec.body.data(), static_cast<int32_t>(rec.body.size()));
        rec.encrypted = true;
      }
    }
    std::lock_guard<std::mutex> lock(s->device->mu);
    s->device->requests.push_back(rec);
    return rec;
  }

  bool HandleLogin(Session *s, const uint8_t *head, const FrameHeader &h, const std::vector<uint8_t> &body) {
    Device *dev = s->device;
    LoginRecord rec;
    rec.session = s->id;
    rec.kind = h.len != kLoginBodySize        ? LoginKind::kPlain
               : h.marker == kMarkerEncrypted ? LoginKind::kNewGen
                                              : LoginKind::kOldGen;
    {
      // The login body is recorded as received: it is encrypted or Base64 already.
      RequestRecord req;
      req.session = s->id;
      req.command = h.cmdtype;
      req.marker = h.marker;
      std::memcpy(req.header.data(), head, 24);
      req.body = body;
      std::lock_guard<std::mutex> lock(dev->mu);
      dev->requests.push_back(std::move(req));
    }
    if (FaultAt(s, Step::kLogin)) return false;
    DeviceConfig cfg;
    {
      std::lock_guard<std::mutex> lock(dev->mu);
      cfg = dev->cfg;
    }
    const uint32_t kindBit = rec.kind == LoginKind::kPlain    ? kLoginPlain
                             : rec.kind == LoginKind::kOldGen ? kLoginOldGen
                                                              : kLoginNewGen;
    const bool speaks = (cfg.logins & kindBit) != 0;
    std::unique_ptr<CP2PCrypto> crypto;
    bool ok = false;
    if (speaks && !cfg.rejectAllLogins) {
      OpenedLogin opened;
      switch (rec.kind) {
        case LoginKind::kPlain:
          ok = CheckPlainLogin(body.data(), static_cast<uint32_t>(body.size()), cfg.user, cfg.password);
          break;
        case LoginKind::kOldGen:
          ok = OpenOldLogin(body.data(), cfg.uid, cfg.user, cfg.password, &opened) && opened.credentialsOk;
          if (ok) crypto = MakeOldSessionCrypto(cfg.uid);
          break;
        case LoginKind::kNewGen:
          ok = OpenNewLogin(head, body.data(), cfg.uid, cfg.user, cfg.password, &opened) && opened.credentialsOk;
          if (ok) crypto = MakeNewSessionCrypto(head, cfg.uid, cfg.user, cfg.password, opened);
          break;
      }
    }
    if (rec.kind != LoginKind::kPlain && !crypto) ok = false;
    FrameHeader reply{kHeadFlag, 0, kCmdLogin, ok ? 0 : cfg.rejectResult};
    if (rec.kind == LoginKind::kNewGen && speaks) reply.marker = kMarkerEncrypted;
    if (rec.kind == LoginKind::kOldGen && !speaks && (cfg.logins & kLoginNewGen) != 0) reply.marker = kMarkerEncrypted;
    rec.accepted = ok;
    rec.result = reply.result;
    rec.marker = reply.marker;
    {
      std::lock_guard<std::mutex> lock(dev->mu);
      dev->logins.push_back(rec);
    }
    if (ok) {
      std::lock_guard<std::mutex> lock(s->cryptoMu);
      s->crypto = std::move(crypto);
      s->loggedIn = true;
    }
    return Send(s, 0, reply, {}, /*encrypt=*/false);
  }

  bool HandleUidQuery(Session *s) {
    if (FaultAt(s, Step::kUidQuery)) return false;
    std::string reported;
    bool badChecksum;
    {
      std::lock_guard<std::mutex> lock(s->device->mu);
      reported = s->device->cfg.reportedUid.empty() ? s->device->cfg.uid : s->device->cfg.reportedUid;
      badChecksum = s->device->cfg.badUidChecksum;
    }
    std::vector<uint8_t> reply(wire::kUidQueryBodySize, 0);
    PutText(reply, 0, wire::kUidQueryBodySize, reported);
    FrameHeader h{kHeadFlag, 0, kCmdUidQuery, 0};
    h.checksum = static_cast<uint16_t>(wire::BodyChecksum(reply.data(), reply.size()) + (badChecksum ? 1 : 0));
    return Send(s, 0, h, reply, /*encrypt=*/true, /*keepChecksum=*/true);
  }

  // Writes one frame; an encrypted session encrypts the body and marks it. The
  // checksum is that of the encrypted body unless keepChecksum holds one already.
  bool Send(Session *s, uint8_t channel, FrameHeader h, std::vector<uint8_t> body, bool encrypt = true,
            bool keepChecksum = false) {
    if (encrypt && !body.empty()) {
      std::lock_guard<std::mutex> lock(s->cryptoMu);
      if (s->crypto) {
        s->crypto->Encrypt(body.data(), static_cast<int32_t>(body.size()));
        h.marker = kMarkerEncrypted;
        if (!keepChecksum) h.checksum = wire::BodyChecksum(body.data(), body.size());
      }
    }
    const std::vector<uint8_t> frame = BuildFrame(h, body);
    return WriteLocked(s, channel, frame) == 0;
  }

  int32_t WriteLocked(Session *s, uint8_t channel, const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> lock(s->writeMu);
    return WriteAll(*s->device->ops, s->id, channel, bytes.data(), static_cast<uint32_t>(bytes.size()),
                    s->device->stop);
  }

  // ---- command side -------------------------------------------------------

  bool HandleCommand(Session *s, const FrameHeader &h, const std::vector<uint8_t> &body) {
    Device *dev = s->device;
    if (FaultAt(s, Step::kCommand, h.cmdtype)) return false;
    CommandRule rule;
    bool haveRule = false;
    {
      std::lock_guard<std::mutex> lock(dev->mu);
      auto it = dev->cfg.commands.find(h.cmdtype);
      if (it != dev->cfg.commands.end()) {
        rule = it->second;
        haveRule = true;
      }
    }
    if (haveRule) return ApplyRule(s, h.cmdtype, rule);
    return BuiltIn(s, h.cmdtype, body);
  }

  bool ApplyRule(Session *s, uint32_t command, const CommandRule &rule) {
    if (rule.delayMs > 0) Pause(rule.delayMs);
    bool ok = true;
    switch (rule.kind) {
      case CommandRule::Kind::kReply:
        ok = Send(s, 0, FrameHeader{kHeadFlag, 0, command, rule.result}, rule.body);
        break;
      case CommandRule::Kind::kRefuse:
        ok = Send(s, 0, FrameHeader{kHeadFlag, 0, command, kResultRefused}, {});
        break;
      case CommandRule::Kind::kNoAnswer:
        break;
      case CommandRule::Kind::kRaw:
        ok = WriteLocked(s, 0, rule.body) == 0;
        break;
    }
    if (rule.closeAfter) {
      DrainSendQueue(*s->device->ops, s->id, 0);
      return false;
    }
    return ok;
  }

  bool Reply(Session *s, uint32_t command, const std::vector<uint8_t> &body, int32_t result = 0) {
    return Send(s, 0, FrameHeader{kHeadFlag, 0, command, result}, body);
  }

  bool BuiltIn(Session *s, uint32_t command, const std::vector<uint8_t> &body) {
    Device *dev = s->device;
    std::unique_lock<std::mutex> lock(dev->mu);
    DeviceConfig &cfg = dev->cfg;
    switch (command) {
      case kCmdDeviceInfo: {
        std::vector<uint8_t> info(kDeviceInfoSize, 0);
        PutText(info, kDeviceInfoFirmwareOffset, kDeviceInfoChipOffset - kDeviceInfoFirmwareOffset,
                cfg.firmwareVersion);
        PutText(info, kDeviceInfoChipOffset, kDeviceInfoSize - kDeviceInfoChipOffset, cfg.chipType);
        lock.unlock();
        return Reply(s, command, info);
      }
      case kCmdProbe: {
        const bool answer = cfg.answerProbe;
        lock.unlock();
        return answer ? Reply(s, command, {}) : true;
      }
      case kCmdCapabilities: {
        std::vector<uint8_t> caps = cfg.capabilities.empty() ? AllCapabilities() : cfg.capabilities;
        const bool bad = cfg.badCapabilityChecksum;
        lock.unlock();
        FrameHeader h{kHeadFlag, 0, command, 0};
        h.checksum = static_cast<uint16_t>(wire::BodyChecksum(caps.data(), caps.size()) + (bad ? 1 : 0));
        return Send(s, 0, h, caps, /*encrypt=*/true, /*keepChecksum=*/true);
      }
      case kCmdGetVideo: {
        const VideoInfo asked = VideoFromBytes(body);
        VideoInfo v = asked.u32MainSub == 1 ? cfg.mainVideo : cfg.subVideo;
        lock.unlock();
        return Reply(s, command, VideoBytes(v));
      }
      case kCmdSetVideo:
      case kCmdStreamVideo: {
        if (body.size() >= kVideoInfoSize) {
          const VideoInfo v = VideoFromBytes(body);
          (v.u32MainSub == 1 ? cfg.mainVideo : cfg.subVideo) = v;
        }
        const bool answer = command == kCmdSetVideo || cfg.replyF002;
        lock.unlock();
        return answer ? Reply(s, command, {}) : true;
      }
      case kCmdPicture: {
        std::vector<uint8_t> rec(kPictureRecordSize, 0);
        wire::StoreU32(rec.data() + 8, cfg.pictureHeight * 16 / 9);
        wire::StoreU32(rec.data() + 12, cfg.pictureHeight);
        lock.unlock();
        return Reply(s, command, rec);
      }
      case kCmdPassword:
      case kCmdPasswordExt: {
        const uint32_t need = command == kCmdPassword ? kPasswordPayload7106 : kPasswordPayload4166;
        const uint32_t at = command == kCmdPassword ? kPasswordOffset7106 : kPasswordOffset4166;
        if (body.size() < need) {
          lock.unlock();
          return Reply(s, command, {}, kResultRefused);
        }
        const std::string text = TextAt(body, at);
        std::vector<uint8_t> decoded(text.size() + 4, 0);
        const int32_t n =
            text.empty() ? 0 : Base64Decode(text.c_str(), static_cast<int32_t>(text.size()), decoded.data());
        cfg.password.assign(reinterpret_cast<const char *>(decoded.data()), static_cast<size_t>(std::max(n, 0)));
        lock.unlock();
        return Reply(s, command, {});
      }
      case kCmdList: {
        const std::vector<ListRecord> records = cfg.listRecords;
        const uint32_t per = std::clamp<uint32_t>(cfg.recordsPerResponse, 1, (wire::kMaxCmdBody - 8) / kListRecordSize);
        lock.unlock();
        size_t next = 0;
        do {
          const size_t count = std::min<size_t>(per, records.size() - next);
          std::vector<uint8_t> out(8 + count * kListRecordSize, 0);
          wire::StoreU32(out.data(), static_cast<uint32_t>(count));
          wire::StoreU32(out.data() + 4, next + count >= records.size() ? 1 : 0);
          for (size_t i = 0; i < count; ++i) {
            std::memcpy(out.data() + 8 + i * kListRecordSize, records[next + i].data(), kListRecordSize);
          }
          next += count;
          if (!Reply(s, command, out)) return false;
        } while (next < records.size());
        return true;
      }
      case kCmdPackets: {
        const std::vector<uint8_t> data = cfg.packetData;
        const uint32_t per = std::clamp<uint32_t>(cfg.bytesPerPacket, 1, wire::kMaxCmdBody - kPacketHeaderSize);
        lock.unlock();
        size_t next = 0;
        uint32_t index = 0;
        do {
          const size_t count = std::min<size_t>(per, data.size() - next);
          std::vector<uint8_t> out(kPacketHeaderSize + count, 0);
          wire::StoreU32(out.data(), index++);
          wire::StoreU32(out.data() + 4, static_cast<uint32_t>(count));
          wire::StoreU32(out.data() + 8, next + count >= data.size() ? 1 : 0);
          if (count > 0) std::memcpy(out.data() + kPacketHeaderSize, data.data() + next, count);
          next += count;
          if (!Reply(s, command, out)) return false;
        } while (next < data.size());
        return true;
      }
      default:
        lock.unlock();
        return Reply(s, command, {});
    }
  }

  std::shared_ptr<Session> Newest(Device *dev) {
    std::lock_guard<std::mutex> lock(dev->mu);
    for (auto it = dev->sessions.rbegin(); it != dev->sessions.rend(); ++it) {
      if (!(*it)->done.load(std::memory_order_acquire) && !(*it)->closed.load(std::memory_order_acquire)) {
        return *it;
      }
    }
    return nullptr;
  }
};

// ---------------------------------------------------------------------------

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {}

Simulator::~Simulator() {
  Stop();
}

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

int32_t Simulator::AddDevice(const DeviceConfig &device) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->running) return -1;
  }
  return impl_->StartDevice(device);
}

void Simulator::Stop() {
  std::vector<std::shared_ptr<Impl::Device>> devices;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->running) return;
    impl_->running = false;
    devices.swap(impl_->devices);
  }
  for (auto &d : devices)
    d->stop.store(true, std::memory_order_release);
  for (auto &d : devices)
    impl_->StopDevice(d.get());
  devices.clear();
  if (impl_->ownPppp) PPPP_DeInitialize();
  if (impl_->ownPpcs) PPCS_DeInitialize();
  impl_->ownPppp = impl_->ownPpcs = false;
}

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

VideoInfo Simulator::Video(const std::string &uid, bool main) const {
  auto d = impl_->Find(uid);
  if (d == nullptr) return {};
  std::lock_guard<std::mutex> lock(d->mu);
  return main ? d->cfg.mainVideo : d->cfg.subVideo;
}

int32_t Simulator::Configure(const std::string &uid, const DeviceConfig &device) {
  auto d = impl_->Find(uid);
  if (d == nullptr || device.uid != uid || device.network != d->cfg.network) return -1;
  std::lock_guard<std::mutex> lock(d->mu);
  d->cfg = device;
  return 0;
}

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
    if (!s->done.load(std::memory_order_acquire) && !s->closed.load(std::memory_order_acquire)) {
      ids.push_back(s->id);
    }
  }
  return ids;
}

int32_t Simulator::WriteRaw(const std::string &uid, uint8_t channel, const std::vector<uint8_t> &bytes,
                            bool closeAfter) {
  auto d = impl_->Find(uid);
  if (d == nullptr) return -1;
  auto s = impl_->Newest(d.get());
  if (!s) return -1;
  const int32_t rc = impl_->WriteLocked(s.get(), channel, bytes);
  if (closeAfter) {
    DrainSendQueue(*d->ops, s->id, channel);
    impl_->CloseSession(s.get());
  }
  return rc;
}

int32_t Simulator::SendFrame(const std::string &uid, uint8_t channel, uint32_t command,
                             const std::vector<uint8_t> &body, int32_t result) {
  auto d = impl_->Find(uid);
  if (d == nullptr) return -1;
  auto s = impl_->Newest(d.get());
  if (!s) return -1;
  return impl_->Send(s.get(), channel, FrameHeader{kHeadFlag, 0, command, result}, body) ? 0 : -1;
}

int32_t Simulator::CloseSessions(const std::string &uid) {
  auto d = impl_->Find(uid);
  if (d == nullptr) return 0;
  std::vector<std::shared_ptr<Impl::Session>> open;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    for (const auto &s : d->sessions) {
      if (!s->closed.load(std::memory_order_acquire)) open.push_back(s);
    }
  }
  for (auto &s : open)
    impl_->CloseSession(s.get());
  return static_cast<int32_t>(open.size());
}

std::string Simulator::ServerTextFor(const DeviceConfig &device) const {
  return device.serverText.empty() ? DefaultServerText(device.uid, device.network, impl_->options.ppcsInitText)
                                   : device.serverText;
}

}  // namespace rdz::sim
