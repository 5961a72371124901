// The gateway's search of a camera's recordings by day and by range, through the
// client library against the simulator's SD card (the sample clips: 4, 5 and 6 s
// from 2024-01-01 10:00:00, ten minutes apart, then two listed-only entries).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "camera_sim.h"
#include "device_time_at.h"
#include "recording_search.h"
#include "sim_login_env.h"

namespace rdz::gateway {
namespace {

using gwtest::At;

TEST(GatewayRecordingSearch, DayAndRangeListWhatTheCardHolds) {
  sim::DeviceConfig d;
  d.uid = "AAAA-770001-BCDEF";
  d.network = sim::Network::kPpcs;
  d.password = "search-pass-1";
  d.recordingsFolder = ::testing::TempDir() + "rdz_gw_search_" + std::to_string(::getpid());
  d.makeSampleRecordings = true;
  d.extraRecords = 2;
  sim::Simulator sim;
  ASSERT_EQ(sim.Start({d}), 0);
  QVP2P_HANDLE h = nullptr;
  ASSERT_EQ(QVP2P_Login(&h, d.uid.c_str(), "admin", d.password.c_str()), 0);

  std::vector<RecordingMeta> day;
  ASSERT_EQ(SearchDay(h, At(2024, 1, 1, 0, 0, 0), &day), 0);
  ASSERT_EQ(day.size(), 5u);
  const char *ids[] = {"20240101T100000", "20240101T101000", "20240101T102000"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(day[i].id, ids[i]);
    EXPECT_EQ(day[i].durationMs, 4000u + 1000u * static_cast<uint32_t>(i));
    EXPECT_GT(day[i].size, 0u);
    EXPECT_TRUE(day[i].Playable());
  }
  EXPECT_FALSE(day[3].Playable());
  EXPECT_FALSE(day[4].Playable());

  std::vector<RecordingMeta> other{RecordingMeta{}};
  ASSERT_EQ(SearchDay(h, At(2024, 1, 2, 0, 0, 0), &other), 0);
  EXPECT_TRUE(other.empty());
  std::vector<RecordingMeta> range;
  ASSERT_EQ(SearchRange(h, At(2024, 1, 1, 10, 5, 0), At(2024, 1, 1, 10, 15, 0), &range), 0);
  ASSERT_EQ(range.size(), 1u);
  EXPECT_EQ(range[0].id, ids[1]);
  // The ID names the same recording in any search that finds it.
  ASSERT_EQ(SearchRange(h, At(2024, 1, 1, 10, 20, 3), At(2024, 1, 1, 10, 20, 3), &range), 0);
  uint32_t offset = 0;
  const RecordingMeta *m = FindHolding(range, At(2024, 1, 1, 10, 20, 3), &offset);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->id, ids[2]);
  EXPECT_EQ(m->deviceId, day[2].deviceId);
  EXPECT_EQ(offset, 3000u);
  QVP2P_Logout(h);
  sim.Stop();
}

}  // namespace
}  // namespace rdz::gateway
