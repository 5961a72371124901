// 64 simulated devices logged in from one process, each doing configuration round
// trips from its own thread, then logged out.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "camera_sim.h"
#include "sim_login_env.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using Bytes = std::vector<uint8_t>;

// The index also fills a one-byte reply pattern below, so more than 256 devices would no longer
// have distinct replies.
constexpr int kDevices = 64;
constexpr int kRoundTrips = 10;

// Leaves all but three words zero: the stream at byte 4, the frame value at 12 and the bit rate at
// 16.
Bytes Video(uint32_t frame, uint32_t bitRate) {
  Bytes b(28, 0);
  wire::StoreU32(b.data() + 4, 1);
  wire::StoreU32(b.data() + 12, frame);
  wire::StoreU32(b.data() + 16, bitRate);
  return b;
}

TEST(ManySessions, SixtyFourDevicesFromTheirOwnThreads) {
  // Half PPCS, half PPPP; plain and encrypted logins of both networks.
  const char *prefixes[4] = {"AAAA", "TTTT", "XXXX", "SSSS"};
  // Read in step with prefixes and logins by i % 4: device 5 is TTTT-720005-BCDEF on PPCS with an
  // old-generation login.
  const sim::Network networks[4] = {sim::Network::kPpcs, sim::Network::kPpcs, sim::Network::kPppp,
                                    sim::Network::kPppp};
  const uint32_t logins[4] = {sim::kLoginPlain, sim::kLoginOldGen, sim::kLoginPlain, sim::kLoginNewGen};
  std::vector<sim::DeviceConfig> devices;
  for (int i = 0; i < kDevices; ++i) {
    sim::DeviceConfig d;
    char uid[40];
    std::snprintf(uid, sizeof uid, "%s-%06d-BCDEF", prefixes[i % 4], 720000 + i);
    d.uid = uid;
    d.network = networks[i % 4];
    d.logins = logins[i % 4];
    // Filled with the device's index, so an answer that reached the wrong session is noticed.
    d.commands[0x4901] = sim::CommandRule{sim::CommandRule::Kind::kReply, Bytes(64, static_cast<uint8_t>(i))};
    devices.push_back(d);
  }
  sim::Simulator sim;
  ASSERT_EQ(sim.Start(devices), 0);

  std::atomic<int> loggedIn{0}, roundTrips{0}, loggedOut{0};
  // Sized up front with one slot per thread, so the threads write without a lock.
  std::vector<std::string> failures(kDevices);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i) {
    // The index is copied because the loop moves on; everything else is shared by reference and
    // outlives the joins.
    threads.emplace_back([&, i] {
      const sim::DeviceConfig &d = devices[static_cast<size_t>(i)];
      QVP2P_HANDLE h = nullptr;
      int32_t r = QVP2P_Login(&h, d.uid.c_str(), d.user.c_str(), d.password.c_str());
      if (r != 0) {
        failures[static_cast<size_t>(i)] = "login " + std::to_string(r);
        return;
      }
      ++loggedIn;
      for (int n = 0; n < kRoundTrips; ++n) {
        // Differs by device and by round, 5 and 1003 for device 5 in round 3, so a stale or
        // foreign value fails the comparison.
        Bytes set = Video(static_cast<uint32_t>(i), static_cast<uint32_t>(1000 + n));
        Bytes got = Video(0, 0);
        Bytes reply(64, 0xEE);
        // Stops at the first failure with its code in r. If only the contents differ, r still
        // holds the good length, so "round trip 3: 28" means wrong video data.
        if ((r = QVP2P_SetConfig(h, 0x3102, set.data(), 28)) != 0 ||
            (r = QVP2P_GetConfig(h, 0x3101, got.data(), 28)) != 28 || got != set ||
            (r = QVP2P_GetConfig(h, 0x4901, reply.data(), 64)) != 64 || reply != Bytes(64, static_cast<uint8_t>(i))) {
          failures[static_cast<size_t>(i)] = "round trip " + std::to_string(n) + ": " + std::to_string(r);
          break;
        }
        ++roundTrips;
      }
      // Also runs after a failed round trip, which is why the message is appended.
      if ((r = QVP2P_Logout(h)) == 0) {
        ++loggedOut;
      } else {
        failures[static_cast<size_t>(i)] += " logout " + std::to_string(r);
      }
    });
  }
  for (auto &t : threads) t.join();
  for (int i = 0; i < kDevices; ++i) EXPECT_EQ(failures[static_cast<size_t>(i)], "") << devices[static_cast<size_t>(i)].uid;
  EXPECT_EQ(loggedIn.load(), kDevices);
  EXPECT_EQ(roundTrips.load(), kDevices * kRoundTrips);
  EXPECT_EQ(loggedOut.load(), kDevices);
  for (const auto &d : devices) EXPECT_TRUE(testenv::WaitNoSessions(sim, d.uid)) << d.uid;
}

}  // namespace
}  // namespace rdz
