#include "sim_login_env.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "RiDizIvo.h"
#include "p2p_test_server.h"
#include "rdz/settings.h"

namespace rdz::testenv {

namespace {

class SimLoginEnvironment : public ::testing::Environment {
 public:
  // Tests that check which built-in server a client asks set RDZ_TEST_P2P_PORTS=builtin;
  // every other one takes a free port of its own and runs beside the others.
  void SetUp() override {
    const char *ports = std::getenv("RDZ_TEST_P2P_PORTS");
    if (ports != nullptr && std::string(ports) == "builtin") {
      lock_ = std::make_unique<BuiltinPortsLock>();
      ASSERT_TRUE(lock_->held());
      ASSERT_EQ(StartP2pTestServer(kRelayAddr), 0);
    } else {
      ASSERT_EQ(StartPrivateP2pTestServer(kRelayAddr), 0);
    }
    ASSERT_EQ(QVP2P_Init(QVP2P_INTERFACE_VERSION, settings::kPpcsHostDefaultText), 0);
  }

  void TearDown() override {
    QVP2P_DeInit();
    StopP2pTestServer();
    lock_.reset();
  }

 private:
  std::unique_ptr<BuiltinPortsLock> lock_;
};

// Registered before main runs; GoogleTest owns and deletes it.
[[maybe_unused]] ::testing::Environment *const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SimLoginEnvironment);

}  // namespace

std::vector<uint16_t> PortsAskedFor(const std::string &uid) {
  return P2pTestServerPortsAsked(uid);
}

}  // namespace rdz::testenv
