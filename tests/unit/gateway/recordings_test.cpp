// The gateway's recordings URLs, IDs and the checks of a PLAY's Range and Scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device_time_at.h"
#include "playback_request.h"
#include "recording_search.h"

namespace rdz::gateway {
namespace {

using gwtest::At;

bool Same(const DeviceTime &a, const DeviceTime &b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

TEST(GatewayRecordings, IdsAreStartTimesAndRoundTrip) {
  const DeviceTime t = At(2027, 1, 3, 8, 0, 5);
  EXPECT_EQ(RecordingIdOf(t), "20270103T080005");
  DeviceTime back;
  ASSERT_TRUE(ParseRecordingId("20270103T080005", &back));
  EXPECT_TRUE(Same(back, t));
  for (const char *bad : {"", "20270103080005", "20270103T08000", "20270103T0800055", "2027013XT080005",
                          "20270230T080000", "20270103T250000", "20270103T086000", "19691231T235959"})
    EXPECT_FALSE(ParseRecordingId(bad, &back)) << bad;
  ASSERT_TRUE(ParseDay("2024-02-29", &back));
  EXPECT_FALSE(ParseDay("2023-02-29", &back));
}

TEST(GatewayRecordings, CalendarSecondsRoundTripAcrossMonthsAndLeapDays) {
  EXPECT_EQ(SecondsOf(At(1970, 1, 1, 0, 0, 0)), 0);
  EXPECT_EQ(SecondsOf(At(2024, 3, 1, 0, 0, 0)) - SecondsOf(At(2024, 2, 28, 0, 0, 0)), 2 * 86400);
  EXPECT_EQ(SecondsOf(At(2023, 3, 1, 0, 0, 0)) - SecondsOf(At(2023, 2, 28, 0, 0, 0)), 86400);
  for (const DeviceTime &t : {At(2024, 2, 29, 23, 59, 59), At(2027, 12, 31, 0, 0, 1), At(2000, 3, 1, 12, 30, 0)}) {
    EXPECT_TRUE(Same(TimeOf(SecondsOf(t)), t)) << RecordingIdOf(t);
    EXPECT_TRUE(Same(TimeOf(SecondsOf(t) + 1), TimeOf(SecondsOf(t) + 1)));
  }
  EXPECT_TRUE(Same(TimeOf(SecondsOf(At(2024, 2, 28, 23, 59, 59)) + 1), At(2024, 2, 29, 0, 0, 0)));
}

// 64-byte search records as a camera sends them.
std::vector<uint8_t> Records(const std::vector<RecordingMeta> &list) {
  std::vector<uint8_t> out(list.size() * 64, 0);
  for (size_t i = 0; i < list.size(); ++i) {
    uint8_t *p = out.data() + i * 64;
    auto put = [](uint8_t *q, uint32_t v) {
      for (int k = 0; k < 4; ++k) q[k] = static_cast<uint8_t>(v >> (8 * k));
    };
    put(p, list[i].deviceId);
    p[4] = static_cast<uint8_t>(list[i].start.year);
    p[5] = static_cast<uint8_t>(list[i].start.year >> 8);
    p[6] = list[i].start.month;
    p[7] = list[i].start.day;
    p[8] = list[i].start.hour;
    p[9] = list[i].start.minute;
    p[10] = list[i].start.second;
    put(p + 12, list[i].durationMs);
    put(p + 16, list[i].size);
    put(p + 20, list[i].kind);
    std::copy(list[i].name.begin(), list[i].name.end(), p + 24);  // zero-padded to 40 bytes
  }
  return out;
}

TEST(GatewayRecordings, FindsByStartAndByAnInstantInside) {
  std::vector<RecordingMeta> sent(3);
  sent[0].deviceId = 7, sent[0].start = At(2024, 1, 1, 10, 0, 0), sent[0].durationMs = 4000, sent[0].name = "a.av";
  sent[1].deviceId = 8, sent[1].start = At(2024, 1, 1, 10, 10, 0), sent[1].durationMs = 5000, sent[1].kind = 1;
  sent[2].deviceId = 9, sent[2].start = At(2024, 1, 1, 23, 59, 58), sent[2].durationMs = 6000, sent[2].size = 99;
  const std::vector<uint8_t> block = Records(sent);
  std::vector<uint8_t> cut = block;
  cut.resize(block.size() - 10);  // a record cut short is left out
  const std::vector<RecordingMeta> list = RecordingsOf(block.data(), block.size());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(RecordingsOf(cut.data(), cut.size()).size(), 2u);
  EXPECT_EQ(list[0].id, "20240101T100000");
  EXPECT_EQ(list[0].name, "a.av");
  EXPECT_EQ(list[2].size, 99u);

  const RecordingMeta *m = FindStartingAt(list, At(2024, 1, 1, 10, 0, 0));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->deviceId, 7u);
  EXPECT_EQ(FindStartingAt(list, At(2024, 1, 1, 10, 0, 1)), nullptr);
  EXPECT_EQ(FindStartingAt(list, At(2024, 1, 1, 10, 10, 0)), nullptr) << "listed only: not playable";

  struct Case {
    DeviceTime t;
    uint32_t id, offsetMs;  // id 0: none
  };
  for (const Case &c : {Case{At(2024, 1, 1, 10, 0, 0), 7, 0}, Case{At(2024, 1, 1, 10, 0, 3), 7, 3000},
                        Case{At(2024, 1, 1, 10, 0, 4), 0, 0}, Case{At(2024, 1, 1, 10, 10, 2), 0, 0},
                        Case{At(2024, 1, 2, 0, 0, 2), 9, 4000}, Case{At(2024, 1, 1, 9, 59, 59), 0, 0}}) {
    uint32_t offset = 12345;
    const RecordingMeta *h = FindHolding(list, c.t, &offset);
    EXPECT_EQ(h == nullptr ? 0u : h->deviceId, c.id) << RecordingIdOf(c.t);
    if (h != nullptr) {
      EXPECT_EQ(offset, c.offsetMs) << RecordingIdOf(c.t);
    }
  }
}

TEST(GatewayRecordings, RecordingsUrls) {
  PlaybackTarget t;
  ASSERT_TRUE(ParsePlaybackPath("/front/recordings/20240101T100000", &t));
  EXPECT_EQ(t.camera, "front");
  EXPECT_FALSE(t.at);
  EXPECT_EQ(t.mount, "/front/recordings/20240101T100000");
  ASSERT_TRUE(ParsePlaybackPath("/site/door/recordings/at/20240101T100003/stream=1", &t));
  EXPECT_EQ(t.camera, "site/door");
  EXPECT_TRUE(t.at);
  EXPECT_TRUE(Same(t.time, At(2024, 1, 1, 10, 0, 3)));
  EXPECT_EQ(t.mount, "/site/door/recordings/at/20240101T100003");
  for (const char *bad : {"", "/front", "/front/recordings/", "/recordings/20240101T100000", "front/recordings/20240101T100000",
                          "/front/recordings/1", "/front/recordings/at/", "/front/recordings/20240101T100000/x",
                          "/front/recordings/at/20240101T100000x", "/front/recordings/../20240101T100000"})
    EXPECT_FALSE(ParsePlaybackPath(bad, &t)) << bad;
}

TEST(GatewayRecordings, ScaleIsACameraSpeedOrRefusedAsTheRfcNamesIt) {
  struct Case {
    const char *value;
    int status;
    uint8_t percent;
  };
  for (const Case &c : {Case{"1", 0, 100}, Case{"1.0", 0, 100}, Case{"2", 0, 200}, Case{"0.5", 0, 50},
                        Case{"0.25", 0, 25}, Case{"-1", 456, 0}, Case{"-2.0", 456, 0}, Case{"3", 456, 0},
                        Case{"0.3", 456, 0}, Case{"1000000", 456, 0}, Case{"1e300", 456, 0}, Case{"0", 400, 0},
                        Case{"-0.0", 400, 0}, Case{"", 400, 0}, Case{"abc", 400, 0}, Case{"1x", 400, 0},
                        Case{"nan", 400, 0}, Case{"inf", 400, 0}, Case{"1e999", 400, 0}, Case{"0x2", 400, 0}}) {
    uint8_t percent = 0;
    EXPECT_EQ(CheckScale(c.value, &percent), c.status) << c.value;
    if (c.status == 0) {
      EXPECT_EQ(percent, c.percent) << c.value;
    }
  }
}

TEST(GatewayRecordings, RangeBeyondTheEndIs457) {
  struct Case {
    const char *value;
    int status;
  };
  for (const Case &c : {Case{"npt=0-", 0}, Case{"npt=3-", 0}, Case{"npt=3.5-5", 0}, Case{"npt=5.999-", 0},
                        Case{"npt = 0:00:03.25-", 0}, Case{"npt=now-", 0}, Case{"npt=-4", 0},
                        Case{"clock=20240101T100000Z-", 0}, Case{"npt=6-", 457}, Case{"npt=6.001-", 457},
                        Case{"npt=99999999-", 457}, Case{"npt=0:01:00-", 457}, Case{"npt=4-2", 457},
                        Case{"npt=", 400}, Case{"npt=-", 400}, Case{"npt=abc-", 400}, Case{"npt=3", 400},
                        Case{"npt=1:2-", 400}, Case{"npt=0:61:00-", 400}, Case{"npt=-3-", 400},
                        Case{"npt=1..2-", 400}}) {
    EXPECT_EQ(CheckRange(c.value, 6000), c.status) << c.value;
  }
}

}  // namespace
}  // namespace rdz::gateway
