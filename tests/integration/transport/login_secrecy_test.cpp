// The password travels only inside the plain login's Base64 body: no other
// request, no response and no diagnostic carries it.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "camera_sim.h"
#include "base/os.h"
#include "security/p2p_crypto.h"
#include "sim_login_env.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using sim::Network;

// Characters that never occur in Base64 text, so the password cannot hide in it.
constexpr char kUser[] = "operator";
constexpr char kPassword[] = "s3cr-t!pw";
constexpr char kWrongPassword[] = "wr-ng!pw";

// Collects diagnostic lines through a plain function pointer, with the object itself passed as the
// user argument. The lock in Sink lets lines arrive from more than one thread, and each line is
// copied, so nothing depends on how long the caller keeps its buffer.
struct TraceCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  static void Sink(const char *line, void *user) {
    auto *self = static_cast<TraceCapture *>(user);
    std::lock_guard<std::mutex> lock(self->mu);
    self->lines.emplace_back(line);
  }
};

bool Contains(const std::vector<uint8_t> &bytes, const std::string &needle) {
  return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

std::string Base64Of(const std::string &text) {
  // Zero-filled and larger than Base64 needs: the 18 bytes of "operator:s3cr-t!pw" encode to 24
  // characters and the buffer holds 44. The return reads up to the first zero byte.
  std::vector<char> out(text.size() * 2 + 8, 0);
  Base64EncodeString(text.c_str(), out.data());
  return out.data();
}

TEST(LoginSecrecy, NoTrafficOrDiagnosticCarriesThePassword) {
  struct Run {
    Network network;
    const char *uid;
    uint32_t logins;
    int32_t newGeneration;
    const char *password;
  };
  // Every row has its own UID because the received requests are looked up by UID further down. The
  // devices all hold kPassword, so the three kWrongPassword rows send a password that the device
  // does not have.
  const Run runs[] = {
      {Network::kPpcs, "AAAA-500001-BCDEF", sim::kLoginPlain, 1, kPassword},
      {Network::kPpcs, "TTTT-500002-BCDEF", sim::kLoginOldGen, 1, kPassword},
      {Network::kPpcs, "TTTT-500003-AAAAB", sim::kLoginPlain, 1, kPassword},
      {Network::kPpcs, "TTTT-500004-BCDEF", sim::kLoginOldGen, 1, kWrongPassword},
      {Network::kPppp, "XXXX-500005-ABCDE", sim::kLoginPlain, 1, kPassword},
      {Network::kPppp, "SSSS-500006-BCDEF", sim::kLoginOldGen, 1, kPassword},
      {Network::kPppp, "SSSS-500007-BCDEF", sim::kLoginNewGen, 0, kPassword},
      {Network::kPppp, "SSSS-500008-BCDEF", sim::kLoginNewGen, 1, kWrongPassword},
      {Network::kPppp, "NNNN-500009-AAAAB", sim::kLoginPlain, 1, kPassword},
      {Network::kPppp, "XXXX-500010-ABCDE", sim::kLoginPlain, 1, kWrongPassword},
  };
  std::vector<sim::DeviceConfig> devices;
  for (const Run &run : runs) {
    sim::DeviceConfig d;
    d.uid = run.uid;
    d.network = run.network;
    d.user = kUser;
    d.password = kPassword;
    d.logins = run.logins;
    devices.push_back(d);
  }
  sim::Simulator sim;
  ASSERT_EQ(sim.Start(devices), 0);

  TraceCapture trace;
  test_seams::SetTraceSink(&TraceCapture::Sink, &trace);
  for (const Run &run : runs) {
    auto tun = testenv::MakeTunnel(run.network);
    auto crypto = testenv::MakeLoginCrypto(run.uid);
    const auto r = testenv::OpenSession(*tun, run.uid, kUser, run.password, -1, run.newGeneration, crypto.get());
    if (r.session >= 0) tun->DAZA_Close(r.session);
  }
  // The sink is removed before the captured lines are read and before trace goes out of scope,
  // since the hook holds a raw pointer to it.
  test_seams::SetTraceSink(nullptr, nullptr);

  for (const char *secret : {kPassword, kWrongPassword}) {
    const std::string joined = std::string(kUser) + ":" + secret;
    // The clear password cannot match inside Base64 text, so the encoded user and password pair is
    // searched for separately.
    const std::string joinedB64 = Base64Of(joined);
    std::lock_guard<std::mutex> lock(trace.mu);
    ASSERT_FALSE(trace.lines.empty());  // the sink did see the diagnostics
    for (const auto &line : trace.lines) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
      EXPECT_EQ(line.find(joinedB64), std::string::npos) << line;
    }
  }

  size_t plainBodies = 0;
  for (const Run &run : runs) {
    for (const auto &req : sim.Requests(run.uid)) {
      // Bodies as the device received them (commands decrypted, logins as sent).
      EXPECT_FALSE(Contains(req.body, kPassword)) << run.uid << " command " << req.command;
      EXPECT_FALSE(Contains(req.body, kWrongPassword)) << run.uid << " command " << req.command;
      // The body size tells the login forms apart: any size other than kLoginBodySize counts as
      // plain. Such a body must contain the encoded pair, which shows that the password was really
      // sent and that the absence checks above looked at real logins.
      if (req.command == wire::kCmdLogin && req.body.size() != wire::kLoginBodySize) {
        ++plainBodies;
        const std::string expected = Base64Of(std::string(kUser) + ":" + run.password);
        EXPECT_TRUE(Contains(req.body, expected)) << run.uid;
      }
    }
  }
  // Five rows set kLoginPlain (500001, 500003, 500005, 500009 and 500010). The bound is a minimum
  // because fallbacks can add more plain bodies.
  EXPECT_GE(plainBodies, 5u);  // the plain runs and the dual fallbacks
}

}  // namespace
}  // namespace rdz
