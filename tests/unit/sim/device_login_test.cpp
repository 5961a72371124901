// The device's side against the client's: bodies made by the client open on the
// device, and both sides end with the same session keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device/device_login.h"
#include "security_test_util.h"

namespace rdz::sim {
namespace {

using testing_security::ClientLogin;
using testing_security::Hex;
using testing_security::MakeNewClientLogin;
using testing_security::MakeOldClientLogin;
using testing_security::TraceCapture;

struct Credentials {
  std::string uid, user, password;
};

// Random texts of printable characters that do not end in "0" (see the padding tests).
std::vector<Credentials> RandomCredentials(int count) {
  std::mt19937 gen(20240611);
  const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&*+-./:;<=>?@_~ ";
  auto text = [&](size_t minLength, size_t maxLength) {
    std::string s(std::uniform_int_distribution<size_t>(minLength, maxLength)(gen), ' ');
    for (char &ch : s)
      ch = chars[gen() % chars.size()];
    if (!s.empty() && s.back() == '0') s.back() = 'z';
    return s;
  };
  std::vector<Credentials> out;
  for (int i = 0; i < count; ++i)
    out.push_back({text(1, 31), text(0, 255), text(0, 255)});
  // The edges of each field.
  out.push_back({std::string(31, 'U'), std::string(255, 'n'), std::string(255, 'p')});
  out.push_back({"U", "", ""});
  return out;
}

void ExpectSameTraffic(CP2PCrypto *client, CP2PCrypto *device, uint32_t seed) {
  std::mt19937 gen(seed);
  for (int32_t length : {16, 96, 160, 688, 5120}) {
    std::vector<uint8_t> plain(static_cast<size_t>(length));
    for (auto &b : plain)
      b = static_cast<uint8_t>(gen());
    auto buffer = plain;
    client->Encrypt(buffer.data(), length);
    ASSERT_NE(buffer, plain);
    device->Decrypt(buffer.data(), length);
    ASSERT_EQ(Hex(buffer.data(), buffer.size()), Hex(plain.data(), plain.size())) << "client to device " << length;
    device->Encrypt(buffer.data(), length);
    client->Decrypt(buffer.data(), length);
    ASSERT_EQ(Hex(buffer.data(), buffer.size()), Hex(plain.data(), plain.size())) << "device to client " << length;
  }
}

TEST(DeviceLogin, OldGenerationBodiesOpenAndSessionsMatch) {
  for (const auto &k : RandomCredentials(24)) {
    SCOPED_TRACE("uid " + k.uid + " user " + k.user);
    CP2PCrypto client;
    const ClientLogin login = MakeOldClientLogin(&client, k.uid.c_str(), k.user.c_str(), k.password.c_str());
    ASSERT_EQ(login.rc, 0);
    DeviceLoginResult r;
    ASSERT_EQ(DeviceOpenOldLogin(login.body.data(), k.uid.c_str(), k.user.c_str(), k.password.c_str(), &r), 0);
    EXPECT_TRUE(r.bodyOk);
    EXPECT_TRUE(r.credentialsOk);
    EXPECT_EQ(r.user, k.user);
    EXPECT_EQ(r.password, k.password);
    EXPECT_EQ(r.uid, k.uid);
    EXPECT_EQ(Hex(r.randA, 32), Hex(client.au8RandA, 32));
    EXPECT_EQ(Hex(r.randB, 32), Hex(client.au8RandB, 32));

    CP2PCrypto device;
    ASSERT_EQ(DeviceMakeSessionCrypto(&device, 0, k.uid.c_str(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(device.generation(), 0);
    ExpectSameTraffic(&client, &device, 1);
  }
}

TEST(DeviceLogin, NewGenerationBodiesOpenAndSessionKeysMatch) {
  for (const auto &k : RandomCredentials(24)) {
    SCOPED_TRACE("uid " + k.uid + " user " + k.user);
    CP2PCrypto client;
    const ClientLogin login = MakeNewClientLogin(&client, k.uid.c_str(), k.user.c_str(), k.password.c_str());
    ASSERT_EQ(login.rc, 0);
    EXPECT_TRUE(DeviceIsNewLoginHeader(login.header.data()));
    EXPECT_EQ(DeviceKeyWord(login.header.data()), settings::kKeyWord);
    DeviceLoginResult r;
    ASSERT_EQ(DeviceOpenNewLogin(login.header.data(), login.body.data(), k.uid.c_str(), k.user.c_str(),
                                 k.password.c_str(), &r),
              0);
    EXPECT_TRUE(r.bodyOk);
    EXPECT_TRUE(r.credentialsOk);
    EXPECT_EQ(r.user, k.user);
    EXPECT_EQ(r.password, k.password);
    EXPECT_EQ(Hex(r.randA, 32), Hex(client.au8RandA, 32));
    EXPECT_EQ(Hex(r.randB, 32), Hex(client.au8RandB, 32));
    EXPECT_EQ(r.keyWord, settings::kKeyWord);

    client.SetGeneration(1);
    ASSERT_EQ(client.InitExt(k.uid.c_str(), k.user.c_str(), k.password.c_str()), 0);
    CP2PCrypto device;
    ASSERT_EQ(DeviceMakeSessionCrypto(&device, 1, k.uid.c_str(), k.user.c_str(), k.password.c_str(), &r), 0);
    EXPECT_EQ(device.generation(), 1);
    EXPECT_EQ(Hex(device.au8SessionKey, 16), Hex(client.au8SessionKey, 16));
    ExpectSameTraffic(&client, &device, 2);
  }
}

TEST(DeviceLogin, TheHeadersKeyWordIsTheOneUsed) {
  const uint32_t keyWord = 0x80000001u;  // negative as "%d"
  CP2PCrypto client;
  const ClientLogin login = MakeNewClientLogin(&client, "AACC-1-X", "u", "p", &keyWord);
  DeviceLoginResult r;
  ASSERT_EQ(DeviceOpenNewLogin(login.header.data(), login.body.data(), "AACC-1-X", "u", "p", &r), 0);
  EXPECT_TRUE(r.credentialsOk);
  EXPECT_EQ(r.keyWord, keyWord);
  client.SetGeneration(1);
  ASSERT_EQ(client.InitExt("AACC-1-X", "u", "p"), 0);
  CP2PCrypto device;
  ASSERT_EQ(DeviceMakeSessionCrypto(&device, 1, "AACC-1-X", "u", "p", &r), 0);
  ExpectSameTraffic(&client, &device, 3);
}

struct RejectCase {
  const char *name;
  const char *deviceUid;
  const char *deviceUser;
  const char *devicePassword;
  bool oldBodyOk;  // the new generation never opens these bodies
};

TEST(DeviceLogin, WrongCredentialsAreDetectedInBothGenerations) {
  const char *uid = "PPPP-004711-QWERT";
  const RejectCase cases[] = {
      {"wrong password", uid, "admin", "wrong", true},
      {"wrong user name", uid, "root", "pass123", true},
      {"password with a letter in other case", uid, "admin", "Pass123", true},
      {"another device UID", "PPPP-004711-QWERS", "admin", "pass123", false},
  };
  for (const auto &k : cases) {
    CP2PCrypto c1, c2;
    const ClientLogin oldLogin = MakeOldClientLogin(&c1, uid, "admin", "pass123");
    const ClientLogin newLogin = MakeNewClientLogin(&c2, uid, "admin", "pass123");
    DeviceLoginResult r;
    ASSERT_EQ(DeviceOpenOldLogin(oldLogin.body.data(), k.deviceUid, k.deviceUser, k.devicePassword, &r), 0);
    EXPECT_EQ(r.bodyOk, k.oldBodyOk) << k.name;
    EXPECT_FALSE(r.credentialsOk) << k.name;
    if (k.oldBodyOk) {
      EXPECT_EQ(r.password, "pass123") << k.name << ": the device still reads what was sent";
    }
    ASSERT_EQ(DeviceOpenNewLogin(newLogin.header.data(), newLogin.body.data(), k.deviceUid, k.deviceUser,
                                 k.devicePassword, &r),
              0);
    EXPECT_FALSE(r.bodyOk) << k.name;
    EXPECT_FALSE(r.credentialsOk) << k.name;
  }
}

TEST(DeviceLogin, DamagedBodiesAndHeadersDoNotOpen) {
  const char *uid = "SSSS-000123-ABCDE";
  CP2PCrypto c;
  ClientLogin login = MakeNewClientLogin(&c, uid, "u", "p");
  DeviceLoginResult r;
  auto header = login.header;
  header[16] = 0;
  ASSERT_EQ(DeviceOpenNewLogin(header.data(), login.body.data(), uid, "u", "p", &r), 0);
  EXPECT_FALSE(r.bodyOk) << "no marker";
  header = login.header;
  header[17] ^= 1;
  ASSERT_EQ(DeviceOpenNewLogin(header.data(), login.body.data(), uid, "u", "p", &r), 0);
  EXPECT_FALSE(r.bodyOk) << "checksum";
  for (size_t offset : {size_t{0}, size_t{100}, size_t{330}, size_t{500}, size_t{687}}) {
    CP2PCrypto o;
    ClientLogin old = MakeOldClientLogin(&o, uid, "u", "p");
    old.body[offset] ^= 0x55;
    ASSERT_EQ(DeviceOpenOldLogin(old.body.data(), uid, "u", "p", &r), 0);
    EXPECT_FALSE(r.credentialsOk) << "byte " << offset;
  }
}

TEST(DeviceLogin, TrailingZeroCharactersPassThePaddedComparisonOfTheOldGeneration) {
  const char *uid = "TEST-000001-ZZZZZ";
  struct Case {
    const char *sent;
    const char *expected;
  };
  // The credential texts of "admin" and "admin00" are the same 256 characters.
  for (const Case &k : {Case{"admin00", "admin"}, Case{"admin", "admin0"}}) {
    CP2PCrypto client;
    const ClientLogin login = MakeOldClientLogin(&client, uid, k.sent, "pw0");
    DeviceLoginResult r;
    ASSERT_EQ(DeviceOpenOldLogin(login.body.data(), uid, k.expected, "pw", &r), 0);
    EXPECT_TRUE(r.credentialsOk) << k.sent;
    EXPECT_EQ(r.user, "admin");
    EXPECT_EQ(r.password, "pw");
    EXPECT_EQ(r.paddingAmbiguous, std::string(k.expected).back() == '0');

    // The new generation's key A covers the exact texts, so the body does not open.
    CP2PCrypto fresh;
    const ClientLogin newLogin = MakeNewClientLogin(&fresh, uid, k.sent, "pw0");
    ASSERT_EQ(DeviceOpenNewLogin(newLogin.header.data(), newLogin.body.data(), uid, k.expected, "pw", &r), 0);
    EXPECT_FALSE(r.credentialsOk) << k.sent;
  }
}

TEST(DeviceLogin, ArgumentErrors) {
  uint8_t body[kLoginBodySize] = {};
  uint8_t header[kLoginHeaderSize] = {};
  header[16] = kNewLoginMarker;
  DeviceLoginResult r;
  const std::string uid32(32, 'D'), s256(256, 'x');
  EXPECT_EQ(DeviceOpenOldLogin(nullptr, "U", "u", "p", &r), -1);
  EXPECT_EQ(DeviceOpenOldLogin(body, nullptr, "u", "p", &r), -1);
  EXPECT_EQ(DeviceOpenOldLogin(body, "U", nullptr, "p", &r), -1);
  EXPECT_EQ(DeviceOpenOldLogin(body, "U", "u", "p", nullptr), -1);
  EXPECT_EQ(DeviceOpenOldLogin(body, uid32.c_str(), "u", "p", &r), -1);
  EXPECT_EQ(DeviceOpenNewLogin(nullptr, body, "U", "u", "p", &r), -1);
  EXPECT_EQ(DeviceOpenNewLogin(header, body, "U", s256.c_str(), "p", &r), -1);
  EXPECT_EQ(DeviceOpenNewLogin(header, body, "U", "u", s256.c_str(), &r), -1);
  // An all-zero body opens to nothing.
  EXPECT_EQ(DeviceOpenOldLogin(body, "U", "u", "p", &r), 0);
  EXPECT_FALSE(r.bodyOk);
  CP2PCrypto c;
  EXPECT_EQ(DeviceMakeSessionCrypto(nullptr, 0, "U", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(DeviceMakeSessionCrypto(&c, 2, "U", "u", "p", &r), -1);
  EXPECT_EQ(DeviceMakeSessionCrypto(&c, 1, "U", "u", "p", nullptr), -1);
  EXPECT_EQ(DeviceKeyWord(nullptr), 0u);
  EXPECT_FALSE(DeviceIsNewLoginHeader(nullptr));
}

// Ciphers of any first bytes decrypt to the text that encrypts back to them, in
// both of the two runs a long buffer takes, and bytes past 25 blocks stay.
TEST(DeviceLogin, KeyADecryptionInvertsTheClientsEncryption) {
  CP2PCrypto c;
  c.Init("DEVICE-KEY-A");
  std::mt19937 gen(7);
  struct Case {
    int32_t length;
    size_t prefixAt;  // where a 00 00 00 01 block start is planted
  };
  const Case cases[] = {{16, 0}, {288, 0}, {288, 16}, {400, 384}, {688, 0}, {688, 384}, {15, 0}};
  for (const Case &k : cases) {
    std::vector<uint8_t> cipher(static_cast<size_t>(k.length));
    for (auto &b : cipher)
      b = static_cast<uint8_t>(gen());
    const uint8_t prefix[4] = {0x00, 0x00, 0x00, 0x01};
    if (k.prefixAt + 4 <= cipher.size()) std::memcpy(cipher.data() + k.prefixAt, prefix, 4);
    auto buffer = cipher;
    DeviceDecryptKeyA(&c, buffer.data(), k.length);
    const size_t covered = k.length < 16 ? 0 : static_cast<size_t>(std::min(k.length / 16, 25) * 16);
    if (covered > 0) {
      EXPECT_NE(Hex(buffer.data(), covered), Hex(cipher.data(), covered)) << k.length;
    }
    for (size_t i = covered; i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], cipher[i]) << k.length << " byte " << i;
    c.Encrypt(buffer.data(), k.length);
    EXPECT_EQ(Hex(buffer.data(), buffer.size()), Hex(cipher.data(), cipher.size()))
        << k.length << " prefix at " << k.prefixAt;
  }
  DeviceDecryptKeyA(&c, nullptr, 16);
  DeviceDecryptKeyA(nullptr, nullptr, 16);
}

// Redirects fd 1 to a file until Take(), so that output of any kind is seen.
class StdoutCapture {
 public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  std::string Take() { return ::testing::internal::GetCapturedStdout(); }
};

TEST(Diagnostics, NoneCarriesAPasswordKeyOrDigest) {
  const char *uid = "NNNN-222333-KLMNO";
  const char *user = "operator";
  const char *password = "Hunter2Secret";
  TraceCapture trace;
  StdoutCapture out;
  std::vector<std::string> secrets = {password};

  CP2PCrypto c1;
  ClientLogin oldLogin = MakeOldClientLogin(&c1, uid, user, password);
  secrets.push_back(Hex(c1.stKeyCtxA.au8Key, 16));
  CP2PCrypto c2;
  ClientLogin newLogin = MakeNewClientLogin(&c2, uid, user, password);
  secrets.push_back(c2.szBaseKey);
  secrets.push_back(Hex(c2.stKeyCtxA.au8Key, 16));
  c2.SetGeneration(1);
  ASSERT_EQ(c2.InitExt(uid, user, password), 0);
  secrets.push_back(Hex(c2.au8SessionKey, 16));
  uint8_t keyA[16], keyB[16];
  QV_P2P_V22_GetKeyA(uid, user, password, c2.au8RandA, keyA);
  QV_P2P_V22_GetDataB(uid, user, password, c2.au8RandB, keyB);
  secrets.push_back(Hex(keyA, 16));
  secrets.push_back(Hex(keyB, 16));
  char digest[33];
  const std::string joinedA = std::string(uid) + "&" + user + "*" + password;
  QV_P2P_MD5_Get(joinedA.c_str(), digest);
  secrets.push_back(digest);

  // Device side, with matching and mismatching credentials, and the error paths.
  DeviceLoginResult r;
  DeviceOpenOldLogin(oldLogin.body.data(), uid, user, "not-it", &r);
  DeviceOpenNewLogin(newLogin.header.data(), newLogin.body.data(), uid, user, "not-it", &r);
  DeviceOpenNewLogin(newLogin.header.data(), newLogin.body.data(), uid, user, password, &r);
  CP2PCrypto device;
  DeviceMakeSessionCrypto(&device, 1, uid, user, password, &r);
  CP2PCrypto unready;
  unready.Init(uid);
  unready.SetGeneration(1);
  uint8_t buffer[64] = {};
  unready.Encrypt(buffer, 64);
  QV_V22_GetRands(nullptr, nullptr);

  const std::string printed = out.Take();
  const std::string traced = trace.joined();
  EXPECT_NE(traced.find("error\n"), std::string::npos) << "the mismatch lines were written";
  EXPECT_NE(traced.find("not call InitExt"), std::string::npos);
  EXPECT_EQ(printed, "QV_V22_GetRands failed\n");
  for (const auto &s : secrets) {
    std::string upper = s;
    for (char &ch : upper)
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string *text : {&printed, &traced}) {
      EXPECT_EQ(text->find(s), std::string::npos) << s;
      EXPECT_EQ(text->find(upper), std::string::npos) << upper;
    }
  }
}

}  // namespace
}  // namespace rdz::sim
