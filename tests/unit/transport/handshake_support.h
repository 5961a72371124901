// A tunnel, its fake library and a scripted device for the login handshake tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "fake_p2p.h"
#include "base/os.h"
#include "scripted_device.h"
#include "device/device_login.h"
#include "security/p2p_crypto.h"
#include "transport/login_info.h"
#include "proto/device_wire.h"
#include "uidservice/uid_cache.h"

namespace rdz::handshake {

using testing::FakeP2P;
using testing::MakeCmdFrame;
using testing::MakeSessionRecord;
using testing::P2PCall;
using testing::P2POp;
using testing::ScriptedDevice;
using Frame = std::vector<uint8_t>;
using sim::DeviceLoginResult;
using sim::DeviceMakeSessionCrypto;
using sim::DeviceOpenNewLogin;
using sim::DeviceOpenOldLogin;

// Supplies the shared parts of the login handshake tests: builders for reply frames, handlers that
// play the device's side of both encrypted generations, a scope that swaps the UID cache, and the
// fixture that ties them to a tunnel. The handlers open a request with the device's own login code
// and answer according to whether the credentials match. For the new generation, the login handler
// stores what it opened in a shared result and the UID handler builds its session context from it,
// so the login must be answered first.
inline constexpr char kUser[] = "admin";
inline constexpr char kPassword[] = "s3cret-Pw";

inline Frame LoginReply(uint32_t result, uint8_t marker = 0) { return MakeCmdFrame(wire::kCmdLogin, result, {}, marker); }

// The UID is padded with zeros to the fixed body size and cut if longer; one that fills the body
// has no terminator.
inline Frame UidBody(const std::string &uid) {
  Frame body(wire::kUidQueryBodySize, 0);
  std::memcpy(body.data(), uid.data(), std::min(uid.size(), body.size()));
  return body;
}

inline Frame PlainUidReply(const std::string &uid) { return MakeCmdFrame(wire::kCmdUidQuery, 0, UidBody(uid)); }

// Only the first byte is spoiled. The rest is a valid successful login reply, so a refusal must
// come from the header check.
inline Frame BadHeadReply() {
  Frame f = LoginReply(0);
  f[0] = 0x11;
  return f;
}

inline std::string Base64Of(const std::string &text) {
  // Four characters for each started group of three, plus the terminator. For the 15 characters of
  // admin:s3cret-Pw this reserves 25 bytes, of which 21 are used.
  std::vector<char> out(4 * (text.size() / 3 + 1) + 1);
  Base64EncodeString(text.c_str(), out.data());
  return out.data();
}

// The body text of a plain login request, or "" when the request is not one.
inline std::string PlainLoginText(const Frame &req) {
  // The body needs four zero bytes and at least one byte of text.
  if (req.size() < wire::kCmdHeaderSize + 5) return "";
  const wire::CmdHeader h = wire::LoadCmdHeader(req.data());
  // Encrypted logins are told apart by their fixed body size, so a plain login of exactly that
  // size would not be recognised.
  if (h.cmdtype != wire::kCmdLogin || h.len == wire::kLoginBodySize) return "";
  if (wire::LoadU32(req.data() + wire::kCmdHeaderSize) != 0) return "";
  return std::string(reinterpret_cast<const char *>(req.data() + wire::kCmdHeaderSize + 4));
}

inline bool HeaderTailIsZero(const Frame &req) {
  for (size_t i = wire::kCmdOffResult; i < wire::kCmdHeaderSize; ++i) {
    if (req[i] != 0) return false;
  }
  return true;
}

// The device side of an old-generation login: accepts exactly the credentials.
inline ScriptedDevice::Handler OldLoginDevice(const std::string &uid, uint32_t rejectResult = 1, uint8_t rejectMarker = 0) {
  return [uid, rejectResult, rejectMarker](const Frame &req) {
    EXPECT_EQ(req.size(), wire::kCmdHeaderSize + wire::kLoginBodySize);
    // EXPECT_EQ records the failure but goes on, so the size is tested again to keep the login
    // code from reading past a short request.
    if (req.size() != wire::kCmdHeaderSize + wire::kLoginBodySize) return LoginReply(99);
    EXPECT_EQ(req[wire::kCmdOffEncrypt], 0) << "old-generation requests carry no marker";
    DeviceLoginResult r;
    // Opening returns 0 even for a wrong password; whether the credentials matched is reported
    // separately in credentialsOk.
    EXPECT_EQ(DeviceOpenOldLogin(req.data() + wire::kCmdHeaderSize, uid.c_str(), kUser, kPassword, &r), 0);
    return r.credentialsOk ? LoginReply(0) : LoginReply(rejectResult, rejectMarker);
  };
}

// The device side of a new-generation login. The opened login is kept in *login
// for the UID answer.
inline ScriptedDevice::Handler NewLoginDevice(const std::string &uid, const std::shared_ptr<DeviceLoginResult> &login) {
  // Holding the shared pointer by value keeps the result alive for as long as the queued handler
  // may run.
  return [uid, login](const Frame &req) {
    EXPECT_EQ(req.size(), wire::kCmdHeaderSize + wire::kLoginBodySize);
    if (req.size() != wire::kCmdHeaderSize + wire::kLoginBodySize) return LoginReply(99);
    EXPECT_EQ(req[wire::kCmdOffEncrypt], wire::kEncryptMarker);
    EXPECT_EQ(DeviceOpenNewLogin(req.data(), req.data() + wire::kCmdHeaderSize, uid.c_str(), kUser, kPassword,
                                 login.get()),
              0);
    // The marker makes this a refusal of the credentials. Without it the tunnel would take the
    // device for an old-generation one.
    return login->credentialsOk ? LoginReply(0) : LoginReply(1, wire::kEncryptMarker);
  };
}

// Answers a UID query with `answer` encrypted as the device's session context does.
inline ScriptedDevice::Handler EncryptedUidDevice(const std::string &uid, const std::string &answer, int32_t generation,
                                                  const std::shared_ptr<DeviceLoginResult> &login,
                                                  int checksumDelta = 0) {
  return [uid, answer, generation, login, checksumDelta](const Frame &req) {
    const wire::CmdHeader q = wire::LoadCmdHeader(req.data());
    EXPECT_EQ(q.cmdtype, wire::kCmdUidQuery);
    EXPECT_EQ(q.len, wire::kUidQueryBodySize);
    CP2PCrypto device;
    // For generation 0 the callers pass an empty pointer, so the login argument is null;
    // generation 1 needs the result filled by NewLoginDevice.
    EXPECT_EQ(DeviceMakeSessionCrypto(&device, generation, uid.c_str(), kUser, kPassword, login.get()), 0);
    device.SetGeneration(generation);
    Frame body = UidBody(answer);
    // Must be computed before Encrypt, which overwrites the body in place. The delta lets a test
    // send a checksum that is off by a known amount.
    const uint16_t sum = static_cast<uint16_t>(wire::BodyChecksum(body.data(), body.size()) + checksumDelta);
    device.Encrypt(body.data(), static_cast<int32_t>(body.size()));
    // Old-generation answers carry neither marker nor checksum, although their body is encrypted.
    return MakeCmdFrame(wire::kCmdUidQuery, 0, body, generation == 1 ? wire::kEncryptMarker : 0,
                        generation == 1 ? sum : 0);
  };
}

// Replaces the UID cache for one test and empties it afterwards.
class CacheScope {
 public:
  explicit CacheScope(const std::vector<UIDServeRecord> &records) {
    UIDServeList list;
    for (const auto &r : records) list.push_back(std::make_unique<UIDServeRecord>(r));
    ReplaceRecords(&list);
  }
  // Leaves the cache empty rather than restoring earlier records, so scopes must not be nested.
  ~CacheScope() {
    UIDServeList empty;
    ReplaceRecords(&empty);
  }
};

inline UIDServeRecord CacheRecord(const char *prefix, int32_t platform, int32_t encrypt, const char *server) {
  UIDServeRecord r{};
  r.s32Platform = platform;
  r.s32Encrypt = encrypt;
  std::snprintf(r.szUidPrefix, sizeof(r.szUidPrefix), "%s", prefix);
  std::snprintf(r.szServer, sizeof(r.szServer), "%s", server);
  return r;
}

// Holds a tunnel, a fake of the chosen library and a scripted device for one test. Derived
// fixtures that override SetUp must call this one first.
template <typename Tun, P2PLibrary kLib>
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    test_seams::SetTraceSink(&Fixture::Collect, this);
    // -1 lets the tunnel choose the handshake from the UID; tests that need a certain one
    // overwrite it.
    info.s32LoginKind = -1;
    info.pCrypto = &crypto;
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it is removed before the fixture is destroyed.
    test_seams::SetTraceSink(nullptr, nullptr);
    // Applies to all tests on this fixture: no collected trace line may contain the password in
    // clear.
    for (const auto &line : traces) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
  // The sink takes a plain function, so the fixture travels through the user pointer.
  static void Collect(const char *line, void *user) { static_cast<Fixture *>(user)->traces.emplace_back(line); }

  // A session context as the session's login makes it.
  void BindSession(const char *uid, int32_t generation) {
    crypto.Init(uid);
    crypto.SetGeneration(generation);
  }
  // Uses the credentials the scripted devices accept; tests of a wrong password call
  // DAZA_Authenticate directly.
  int32_t Authenticate(const char *uid) { return tun.DAZA_Authenticate(&h, uid, kUser, kPassword, &info); }
  size_t Closes() const { return fake.CountOf(P2POp::kForceClose); }

  FakeP2P fake{kLib};
  // Built on fake, so it must be declared after it.
  ScriptedDevice dev{fake};
  Tun tun;
  CP2PCrypto crypto;
  LoginInfo info{};
  // Starts as an open session, so a test can authenticate without connecting first.
  int32_t h = FakeP2P::kSession;
  std::vector<std::string> traces;
};

}  // namespace rdz::handshake
