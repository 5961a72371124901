// A scripted tunnel for the session tests: login results, a device that answers
// channel-0 requests from a table, and a record of every call. The session owns
// and deletes the tunnel object; the state lives in a FakeDevice that the test
// keeps, so it can be inspected after logout.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "session/session.h"
#include "security/p2p_crypto.h"
#include "transport/p2p_tun.h"
#include "proto/device_wire.h"

namespace rdz::testing {

using Bytes = std::vector<uint8_t>;

// One command frame as the device would write it.
inline Bytes MakeFrame(uint32_t command, const Bytes &body, int32_t result = 0, uint8_t marker = 0,
                       uint16_t checksum = 0) {
  Bytes f(wire::kCmdHeaderSize + body.size());
  wire::StoreCmdHeader(f.data(), command, static_cast<uint32_t>(body.size()), static_cast<uint32_t>(result));
  f[wire::kCmdOffEncrypt] = marker;
  wire::StoreU16(f.data() + wire::kCmdOffChecksum, checksum);
  if (!body.empty()) std::memcpy(f.data() + wire::kCmdHeaderSize, body.data(), body.size());
  return f;
}

// One answer of the device: a body with a result, encrypted on encrypted sessions.
struct Reply {
  Bytes body;
  int32_t result = 0;
};

struct Request {
  uint32_t command = 0;
  Bytes header;
  Bytes body;  // as sent (encrypted on encrypted sessions)
};

class FakeDevice {
 public:
  explicit FakeDevice(int32_t platform = kPlatformPpcs) : platform_(platform) {}

  // ---- Script (set before login) ----
  int32_t platform_;
  int32_t sessionId = 7;
  std::deque<int32_t> loginResults;         // empty: 0
  std::deque<int32_t> authResults;          // empty: 1 (P2P)
  int32_t loginKindOnSuccess = -2;          // -2: leave info's kind as it is
  bool encryptedGen0 = false;               // on success: kind 1, session crypto in generation 0
  int32_t closeResult = 0;
  int32_t networkType = 1;
  int32_t sendResult = 0;                   // not 0: DAZA_SendData returns it
  std::atomic<int> headErrors{0};           // channel-0 reads that give -1023 first

  // Replies per command code, written in order after each request of that code.
  std::map<uint32_t, std::vector<Reply>> replies;
  // Optional hook run for each request after the table (may push frames itself).
  std::function<void(FakeDevice &, const Request &)> onRequest;

  // ---- Record ----
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  int Count(const std::string &name) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto &c : calls_) n += c == name;
    return n;
  }
  void Note(const std::string &what) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(what);
  }
  LoginInfo loginInfoSeen{};           // the record DAZA_Login received
  std::string lastPassword;            // the password of the last DAZA_Authenticate
  std::vector<uint32_t> recvTimeouts;  // time-outs of DAZA_RecvResponse on channel 4

  // Writes a frame into a channel of the device session.
  void Push(int32_t channel, const Bytes &frame) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      channels_[channel].push_back(frame);
    }
    cv_.notify_all();
  }
  size_t Pending(int32_t channel) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = channels_.find(channel);
    return it == channels_.end() ? 0 : it->second.size();
  }

  // ---- Called by the tunnel ----
  int32_t Login(int32_t *id, LoginInfo *info) {
    Note("Login");
    std::lock_guard<std::mutex> lock(mu_);
    loginInfoSeen = *info;
    int32_t r = Pop(loginResults, 0);
    *id = r < 0 ? -1 : sessionId;
    return r;
  }
  int32_t Authenticate(int32_t *id, const char *uid, const char *password, LoginInfo *info) {
    Note("Authenticate");
    int32_t r;
    {
      std::lock_guard<std::mutex> lock(mu_);
      r = Pop(authResults, 1);
      lastPassword = password;
    }
    if (r >= 0 && r <= 2) {
      if (encryptedGen0) {
        info->s32LoginKind = 1;
        info->pCrypto->Init(uid);
        info->pCrypto->SetGeneration(0);
        deviceCrypto_.Init(uid);
        deviceCrypto_.SetGeneration(0);
        encrypted_ = true;
      } else if (loginKindOnSuccess != -2) {
        info->s32LoginKind = loginKindOnSuccess;
      }
    }
    (void)id;
    return r;
  }
  int32_t Close(int32_t id) {
    Note("Close");
    std::lock_guard<std::mutex> lock(mu_);
    closedIds.push_back(id);
    return closeResult;
  }
  int32_t Send(int32_t channel, const uint8_t *data, uint32_t length) {
    if (sendResult != 0) return sendResult;
    Request req;
    req.command = wire::LoadU32(data + wire::kCmdOffType);
    req.header.assign(data, data + wire::kCmdHeaderSize);
    req.body.assign(data + wire::kCmdHeaderSize, data + length);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      calls_.push_back("Send");
    }
    auto it = replies.find(req.command);
    if (it != replies.end()) {
      for (const Reply &r : it->second) Push(channel, Frame(req.command, r));
    }
    if (onRequest) onRequest(*this, req);
    return static_cast<int32_t>(length);
  }
  int32_t Recv(int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs) {
    if (size < wire::kCmdFrameMax) return QVP2P_ERROR_PARAM;
    if (channel == 0 && headErrors > 0) {
      --headErrors;
      return QVP2P_ERROR_HEAD;
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (channel != 0) recvTimeouts.push_back(timeoutMs);
    // The reader's 2.5 s waits are cut short so that logout does not wait for them.
    auto wait = std::chrono::milliseconds(std::min<uint32_t>(timeoutMs, 20));
    if (!cv_.wait_for(lock, wait, [&] { return !channels_[channel].empty(); })) return QVP2P_ERROR_TIMEOUT;
    Bytes f = std::move(channels_[channel].front());
    channels_[channel].pop_front();
    std::memset(buffer, 0, wire::kCmdFrameMax);
    std::memcpy(buffer, f.data(), std::min<size_t>(f.size(), wire::kCmdFrameMax));
    return static_cast<int32_t>(f.size());
  }

  // A reply as the device writes it: on an encrypted session with marker 10 and the
  // checksum of the encrypted body (of the decrypted one for the capability set).
  Bytes Frame(uint32_t command, const Reply &r) {
    if (!encrypted_) return MakeFrame(command, r.body, r.result);
    Bytes body = Encrypt(r.body);
    const Bytes &summed = command == 0xF005 ? r.body : body;
    return MakeFrame(command, body, r.result, wire::kEncryptMarker, wire::BodyChecksum(summed.data(), summed.size()));
  }

  // Device-side crypto of an encrypted (generation 0) session.
  Bytes Encrypt(Bytes body) {
    deviceCrypto_.Encrypt(body.data(), static_cast<int32_t>(body.size()));
    return body;
  }
  Bytes Decrypt(Bytes body) {
    deviceCrypto_.Decrypt(body.data(), static_cast<int32_t>(body.size()));
    return body;
  }
  bool encrypted() const { return encrypted_; }

  std::vector<int32_t> closedIds;

 private:
  static int32_t Pop(std::deque<int32_t> &q, int32_t dflt) {
    if (q.empty()) return dflt;
    int32_t r = q.front();
    q.pop_front();
    return r;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int32_t, std::deque<Bytes>> channels_;
  std::vector<std::string> calls_;
  std::vector<Request> requests_;
  CP2PCrypto deviceCrypto_;
  bool encrypted_ = false;
};

class FakeTunnel : public CP2PTun {
 public:
  explicit FakeTunnel(std::shared_ptr<FakeDevice> d) : d_(std::move(d)) {}
  ~FakeTunnel() override { d_->Note("Destroyed"); }

  int32_t GetPlatform() override { return d_->platform_; }
  int32_t DAZA_Login(int32_t *id, const char *, const char *, const char *, LoginInfo *info) override {
    return d_->Login(id, info);
  }
  int32_t DAZA_Authenticate(int32_t *id, const char *uid, const char *, const char *password,
                            LoginInfo *info) override {
    return d_->Authenticate(id, uid, password, info);
  }
  int32_t DAZA_Close(int32_t id) override { return d_->Close(id); }
  int32_t DAZA_ConnectCheck(int32_t) override { return 0; }
  int32_t DAZA_GetNetworkType(int32_t) override { return d_->networkType; }
  int32_t DAZA_SendFrame(int32_t, int32_t, const uint8_t *, uint32_t) override { return 0; }
  int32_t DAZA_ReadAVFrame(int32_t, int32_t, uint8_t *, uint32_t, uint32_t) override { return QVP2P_ERROR_TIMEOUT; }
  int32_t DAZA_ReadPlaybackFrame(int32_t, int32_t, uint8_t *, uint32_t, uint32_t) override {
    return QVP2P_ERROR_TIMEOUT;
  }
  int32_t DAZA_SendData(int32_t, int32_t channel, const uint8_t *data, uint32_t length) override {
    return d_->Send(channel, data, length);
  }
  int32_t DAZA_RecvResponse(int32_t, int32_t channel, uint8_t *buffer, uint32_t size, uint32_t timeoutMs) override {
    return d_->Recv(channel, buffer, size, timeoutMs);
  }
  int32_t DAZA_ReadDownloadFrame(int32_t, int32_t, uint8_t *, uint32_t, uint32_t) override {
    return QVP2P_ERROR_TIMEOUT;
  }
  int32_t DAZA_SendTalk(int32_t, const uint8_t *, uint32_t, uint32_t, uint32_t) override { return 0; }
  int32_t DAZA_ClearResidual(int32_t, int32_t) override { return 0; }
  int32_t DAZA_ClearBuffered(int32_t, int32_t) override {
    d_->Note("ClearBuffered");
    return 0;
  }
  int32_t DAZA_IsDualLoginUid(const char *) override { return -1; }

 private:
  std::shared_ptr<FakeDevice> d_;
};

// Installs a factory that hands out tunnels over one FakeDevice, for the test's scope.
class FakeTunnelScope {
 public:
  explicit FakeTunnelScope(std::shared_ptr<FakeDevice> d) : d_(std::move(d)) {
    test_seams::SetTunnelFactory(&FakeTunnelScope::Make, this);
  }
  ~FakeTunnelScope() { test_seams::SetTunnelFactory(nullptr, nullptr); }
  int made = 0;
  int32_t lastPlatform = -1;

 private:
  static CP2PTun *Make(int32_t platform, void *user) {
    auto *self = static_cast<FakeTunnelScope *>(user);
    ++self->made;
    self->lastPlatform = platform;
    return new FakeTunnel(self->d_);
  }
  std::shared_ptr<FakeDevice> d_;
};

}  // namespace rdz::testing
