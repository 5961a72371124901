// The server text a login connects through, as the P2P server sees it: the port
// each client asked on.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "camera_sim.h"
#include "rdz/settings.h"
#include "sim_login_env.h"
#include "uidservice/uid_cache.h"

namespace rdz {
namespace {

using sim::Network;

// Ports of the built-in texts (device-settings.md).
constexpr uint16_t kPortPpppInit = 32100;
constexpr uint16_t kPortXYZ = 32101;
constexpr uint16_t kPortSSSS = 32106;
constexpr uint16_t kPortPpcsBuiltin = 32110;
constexpr uint16_t kPortTest = 32113;
constexpr uint16_t kPortPpcsHost = 32120;

const char *TestPrefixText() {
  for (const auto &e : settings::kPpppServerTexts) {
    if (std::strcmp(e.prefix, "TEST") == 0) return e.text;
  }
  return nullptr;
}

std::unique_ptr<UIDServeRecord> Record(const char *prefix, int32_t platform, int32_t encrypt, const char *text) {
  auto r = std::make_unique<UIDServeRecord>();
  std::memset(r.get(), 0, sizeof *r);
  r->s32Platform = platform;
  r->s32Encrypt = encrypt;
  std::snprintf(r->szUidPrefix, sizeof r->szUidPrefix, "%s", prefix);
  std::snprintf(r->szServer, sizeof r->szServer, "%s", text);
  return r;
}

class ServerText : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache knows TTTT (with another text than the built-in one) and two
    // prefixes that no table lists.
    UIDServeList list;
    list.push_back(Record("TTTT", 0, 1, TestPrefixText()));
    list.push_back(Record("QQQQ", 0, 0, TestPrefixText()));
    list.push_back(Record("QRQR", 1, 0, TestPrefixText()));
    ReplaceRecords(&list);
  }
  void TearDown() override {
    UIDServeList empty;
    ReplaceRecords(&empty);
  }
};

TEST_F(ServerText, EachPrefixAsksItsServer) {
  struct Case {
    Network network;
    const char *uid;
    bool cacheText;  // the device registers through the cache's text
    uint16_t port;
  };
  const Case cases[] = {
      {Network::kPppp, "XXXX-700001-ABCDE", false, kPortXYZ},
      {Network::kPppp, "ZZZZ-700002-ABCDE", false, kPortXYZ},
      {Network::kPppp, "SSSS-700003-ABCDE", false, kPortSSSS},
      {Network::kPppp, "QRQR-700004-ABCDE", true, kPortTest},
      {Network::kPppp, "ZQZQ-700005-ABCDE", false, kPortPpppInit},
      {Network::kPpcs, "TTTT-700006-BCDEF", false, kPortPpcsBuiltin},
      {Network::kPpcs, "QQQQ-700007-BCDEF", true, kPortTest},
      {Network::kPpcs, "AAAA-700008-BCDEF", false, kPortPpcsHost},
  };
  std::vector<sim::DeviceConfig> devices;
  for (const Case &c : cases) {
    sim::DeviceConfig d;
    d.uid = c.uid;
    d.network = c.network;
    if (c.cacheText) d.serverText = TestPrefixText();
    devices.push_back(d);
  }
  sim::Simulator sim;
  ASSERT_EQ(sim.Start(devices), 0);
  for (const Case &c : cases) {
    auto tun = testenv::MakeTunnel(c.network);
    auto crypto = testenv::MakeLoginCrypto(c.uid);
    const auto r = testenv::OpenSession(*tun, c.uid, "admin", "123456", -1, 1, crypto.get());
    EXPECT_GE(r.result, 0) << c.uid;
    EXPECT_LE(r.result, 2) << c.uid;
    EXPECT_EQ(testenv::PortsAskedFor(c.uid), std::vector<uint16_t>{c.port}) << c.uid;
    if (r.session >= 0) tun->DAZA_Close(r.session);
  }
  // The TTTT device was logged in encrypted (its cache record says so, and no table
  // lists TTTT); QQQQ's record asks for the plain login.
  ASSERT_FALSE(sim.Logins("TTTT-700006-BCDEF").empty());
  EXPECT_EQ(sim.Logins("TTTT-700006-BCDEF")[0].kind, sim::LoginKind::kOldGen);
  ASSERT_FALSE(sim.Logins("QQQQ-700007-BCDEF").empty());
  EXPECT_EQ(sim.Logins("QQQQ-700007-BCDEF")[0].kind, sim::LoginKind::kPlain);
}

}  // namespace
}  // namespace rdz
