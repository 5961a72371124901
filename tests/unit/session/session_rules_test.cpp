// The session's fixed rules: platform choice, device information, the capability
// table, the response-wait time-outs and the video presets.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "session/session.h"
#include "transport/p2p_tun.h"
#include "uidservice/uid_cache.h"

namespace rdz {
namespace {

// ---- SelectPlatform -----------------------------------------------------------------

class SelectPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCache({}); }
  void TearDown() override { SetCache({}); }

  static void SetCache(const std::vector<std::pair<std::string, int32_t>> &records) {
    UIDServeList list;
    for (const auto &[prefix, platform] : records) {
      auto r = std::make_unique<UIDServeRecord>();
      std::memset(r.get(), 0, sizeof(*r));
      r->s32Platform = platform;
      std::snprintf(r->szUidPrefix, sizeof(r->szUidPrefix), "%s", prefix.c_str());
      std::snprintf(r->szServer, sizeof(r->szServer), "%s", "HPAAAAABHNGE");
      list.push_back(std::move(r));
    }
    ReplaceRecords(&list);
  }
};

TEST_F(SelectPlatformTest, BuiltInGroupsDecideInOrder) {
  struct Case {
    const char *uid;
    int32_t platform;
  };
  const Case cases[] = {
      {"ffff-000001-ABCDE", kPlatformPppp},  // lower case counts
      {"KKKK-000001-ABCDE", kPlatformPppp},
      {"AAAA-000001-ABCDE", kPlatformPpcs},
      {"AAES-000001-ABCDE", kPlatformPpcs},
      {"WWWW-000001-ABCDE", kPlatformPpcs},
      {"XAAES-000001-ABCDE", kPlatformPpcs},  // AAES found inside the first five
      {"SSAAB-000001-ABCDE", kPlatformPppp},  // SSAA wins before AAES/AAAA are asked
      {"TEST-1-2", kPlatformPppp},
      {"xLITE-1-2", kPlatformPppp},
      {"QRST-000001-ABCDE", kPlatformPppp},  // no group, not cached
      {"Q-AAAA-1", kPlatformPppp},           // a group past the fifth character is not seen
      {"", kPlatformPppp},
  };
  for (const Case &c : cases) EXPECT_EQ(SelectPlatform(c.uid), c.platform) << c.uid;
}

TEST_F(SelectPlatformTest, PrefixKnownOnlyToTheCacheTakesItsPlatform) {
  SetCache({{"PQRS", kPlatformPpcs}, {"PQRT", 7}});
  EXPECT_EQ(SelectPlatform("PQRS-000001-ABCDE"), kPlatformPpcs);
  EXPECT_EQ(SelectPlatform("pqrs-000001-ABCDE"), kPlatformPpcs);  // looked up in upper case
  EXPECT_EQ(SelectPlatform("PQRT-000001-ABCDE"), 7);              // the login refuses it
  // A built-in group is never overridden by the cache.
  SetCache({{"KKKK", kPlatformPpcs}});
  EXPECT_EQ(SelectPlatform("KKKK-000001-ABCDE"), kPlatformPppp);
}

// ---- Device information -----------------------------------------------------------

std::vector<uint8_t> DeviceInfo(const char *firmware, const char *chip) {
  std::vector<uint8_t> r(376, 0);
  std::memcpy(r.data() + 72, firmware, std::strlen(firmware));
  std::memcpy(r.data() + 212, chip, std::strlen(chip));
  return r;
}

TEST(DeviceInformation, FixP2PFirmwareDates) {
  struct Case {
    const char *firmware;
    int32_t fix;
  };
  const Case cases[] = {
      {"V2.1.3-20151127", 1},  // first day
      {"V2.1.3-20160315", 1},  // last day
      {"V2.1.3-20160316", 0},
      {"V2.1.3-20151126", 0},
      {"20151127", 1},         // 8 characters: too short to carry a date
      {"", 1},
      {"V2.1.3_20151127", 0},  // underscore instead of hyphen
      {"V2.1.3-2015112x", 0},
      {"V2.1.3-20151199", 0},  // no calendar date, though inside the range as a number
      {"V2.1.3-20160230", 0},
      {"-20160229", 1},        // nine characters, leap day
  };
  for (const Case &c : cases) {
    auto r = DeviceInfo(c.firmware, "");
    EXPECT_EQ(IsFixP2PDevice(r.data(), r.size()), c.fix) << c.firmware;
  }
}

TEST(DeviceInformation, FirmwareTextIsBoundedByTheReply) {
  std::vector<uint8_t> r(376, 'A');  // no terminator anywhere
  EXPECT_EQ(IsFixP2PDevice(r.data(), r.size()), 0);
}

TEST(DeviceInformation, ChipTypeC9Exactly) {
  EXPECT_EQ(ChipTypeOf(DeviceInfo("", "C9").data(), 376), 1);
  EXPECT_EQ(ChipTypeOf(DeviceInfo("", "C9X100").data(), 376), 1);
  EXPECT_EQ(ChipTypeOf(DeviceInfo("", "c9").data(), 376), 0);
  EXPECT_EQ(ChipTypeOf(DeviceInfo("", "C8").data(), 376), 0);
  EXPECT_EQ(ChipTypeOf(DeviceInfo("", "").data(), 376), 0);
}

// ---- Capability set ---------------------------------------------------------------

TEST(CommandCapabilities, TablePositions) {
  EXPECT_EQ(CmdCapPosition(0x1001), 0);
  EXPECT_EQ(CmdCapPosition(0x4117), 86);
  EXPECT_EQ(CmdCapPosition(0xF005), 90);
  EXPECT_EQ(CmdCapPosition(0x413D), 131);
  EXPECT_EQ(CmdCapPosition(0x414E), 132);
  EXPECT_EQ(CmdCapPosition(0x416C), 162);
  EXPECT_EQ(CmdCapPosition(0x416E), 163);
  EXPECT_EQ(CmdCapPosition(0x419F), 212);
  EXPECT_EQ(CmdCapPosition(0x41A0), 213);
  // Gaps of the ranges and codes outside the table.
  EXPECT_EQ(CmdCapPosition(0x413C), -1);
  EXPECT_EQ(CmdCapPosition(0x416D), -1);
  EXPECT_EQ(CmdCapPosition(0x41A1), -1);
  EXPECT_EQ(CmdCapPosition(0), -1);
}

TEST(CommandCapabilities, BitOfThePositionInTheSet) {
  auto s = std::make_unique<SessionHandle>();
  EXPECT_EQ(HasCmdCap(s.get(), 0x419F), 0);
  s->au8CmdCaps[212 / 8] = 1u << (212 % 8);
  EXPECT_EQ(HasCmdCap(s.get(), 0x419F), 1);
  EXPECT_EQ(HasCmdCap(s.get(), 0x41A0), 0);  // the neighbouring bit
  EXPECT_EQ(HasCmdCap(s.get(), 0x416E), 0);
  std::memset(s->au8CmdCaps, 0xFF, sizeof(s->au8CmdCaps));
  EXPECT_EQ(HasCmdCap(s.get(), 0x413C), 0);  // not in the table: never
  EXPECT_EQ(HasCmdCap(nullptr, 0x419F), 0);
}

// ---- Time-out tables -----------------------------------------------------------------

TEST(ResponseTimeouts, GetAndSetTables) {
  struct Case {
    uint32_t command;
    uint32_t get;
    uint32_t set;
  };
  const Case cases[] = {
      {0x7112, 60000, 10000}, {0x4105, 30000, 10000}, {0x417C, 30000, 10000}, {0x5101, 30000, 10000},
      {0x4116, 30000, 10000}, {0x411B, 10000, 60000}, {0x4104, 10000, 30000}, {0x7113, 10000, 30000},
      {0x4169, 10000, 15000}, {0x410D, 10000, 15000}, {0x416B, 10000, 15000}, {0x416C, 10000, 15000},
      {0x416E, 10000, 15000}, {0x417A, 10000, 15000}, {0x417B, 10000, 15000}, {0x4117, 10000, 10000},
      {0x416A, 10000, 10000}, {0xF001, 10000, 10000},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(GetConfigTimeoutMs(c.command), c.get) << std::hex << c.command;
    EXPECT_EQ(SetConfigTimeoutMs(c.command), c.set) << std::hex << c.command;
  }
}

TEST(ResponseTimeouts, TestScaleShortensEveryWait) {
  EXPECT_EQ(ScaledTimeoutMs(10000), 10000u);
  test_seams::SetCommandTimeoutScale(10);
  EXPECT_EQ(ScaledTimeoutMs(10000), 100u);
  EXPECT_EQ(ScaledTimeoutMs(60000), 600u);
  test_seams::SetCommandTimeoutScale(1000);
  EXPECT_EQ(ScaledTimeoutMs(60000), 60000u);
}

// ---- Video presets ---------------------------------------------------------------------

TEST(VideoPresets, RowsByNetworkTypeAndPreset) {
  const VideoInfo device{7, 9, 33, 25, 2048, 4, 50};
  struct Case {
    int32_t net;
    uint32_t preset, main, height;
    VideoInfo want;
  };
  const Case cases[] = {
      {0, 1, 1, 1080, {0, 1, 33, 10, 1536, 1, 20}},
      {0, 1, 1, 1079, {0, 1, 33, 12, 1024, 1, 24}},
      {0, 2, 0, 0, {0, 0, 33, 15, 400, 1, 15}},
      {0, 3, 0, 0, {0, 0, 33, 10, 256, 1, 10}},
      {0, 4, 0, 0, {0, 9, 33, 25, 2048, 1, 50}},  // other preset: field 0 and quality only
      {1, 1, 1, 0, {0, 1, 33, 5, 256, 2, 10}},
      {1, 3, 0, 0, {0, 0, 33, 12, 256, 2, 24}},
      {1, 9, 0, 0, {0, 0, 33, 12, 256, 2, 24}},
      {2, 1, 1, 0, {0, 1, 33, 4, 128, 3, 8}},
      {2, 2, 0, 0, {0, 0, 33, 6, 128, 2, 12}},
      {2, 3, 0, 0, {0, 0, 33, 6, 128, 3, 12}},
      {2, 5, 0, 0, {0, 9, 33, 25, 2048, 4, 50}},  // other preset: field 0 only
      {-1006, 1, 1, 1080, device},                // unknown type: nothing changes
      {3, 1, 1, 1080, device},
  };
  for (const Case &c : cases) {
    VideoInfo v = device;
    ApplyVideoPreset(&v, c.net, c.preset, c.main, c.height);
    EXPECT_EQ(std::memcmp(&v, &c.want, sizeof(v)), 0)
        << "net " << c.net << " preset " << c.preset << " main " << c.main << " height " << c.height;
  }
}

}  // namespace
}  // namespace rdz
