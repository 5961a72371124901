// Stream control: the ladders each fill writes, the decision of the next encoder
// record, the judgement of a window, and the control loop over a scripted tunnel
// under the test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/session.h"
#include "session/session_handle.h"
#include "base/os.h"
#include "fake_tunnel.h"
#include "media/stream_ctrl.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using testing::Bytes;
using testing::FakeDevice;
using testing::FakeTunnelScope;
using testing::Reply;

void SetCap(SessionHandle *s, uint32_t command) {
  int32_t i = CmdCapPosition(command);
  ASSERT_GE(i, 0);
  s->au8CmdCaps[i / 8] = static_cast<uint8_t>(s->au8CmdCaps[i / 8] | (1u << (i % 8)));
}

bool SameRecord(const VideoInfo &a, const VideoInfo &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string Show(const VideoInfo &v) {
  std::ostringstream o;
  o << v.u32Field0 << "," << v.u32MainSub << "," << v.u32Field2 << " " << v.u32BitRate << "/" << v.u32Frame << "/"
    << v.u32Quality << "/" << v.u32FrameInter;
  return o.str();
}

// ---- The ladders, written out a second time -------------------------------------------

// Rows as bit rate/frame rate/quality[/frame interval], lowest bit rate first.
struct SetText {
  const char *name;
  bool fourSecond;
  int32_t chiptype;
  const char *tables[5];
};

const SetText kSets[] = {
    {"NormalGeneral",
     false,
     0,
     {"256/4/3 384/4/3 512/4/3 640/5/3 768/5/2 896/6/2 1024/8/1 1280/9/1 1536/10/1 1664/11/1 1792/12/1 1920/13/1 "
      "2048/15/1",
      "192/4/3 256/4/3 384/4/3 512/4/2 640/5/2 768/5/2 896/6/1 1024/8/1 1280/9/1 1536/10/1 1664/11/1 1792/12/1 "
      "1920/13/1 2048/15/1",
      "150/2/2/8 192/4/2 256/4/2 384/4/2 512/4/1 640/5/1 768/5/1 896/6/1 1024/8/1 1280/9/1 1536/10/1 1664/11/1 "
      "1792/12/1 1920/13/1 2048/15/1",
      "96/2/2 128/4/2 192/4/2 256/5/2 320/6/2 384/6/2 448/7/2 512/8/2 640/9/2 768/10/1 896/12/1 1024/15/1 1152/16/1 "
      "1280/17/1 1408/18/1 1536/20/1 2048/25/1",
      "64/4/2 96/6/2 128/7/2 160/8/2 192/9/1 224/10/1 256/11/1 288/12/1 320/13/1 352/14/1 384/15/1 416/16/1 448/17/1 "
      "480/18/1 512/20/1 768/20/1 1024/25/1 1536/25/1"}},
    {"NormalC9",
     false,
     1,
     {"256/4/3 384/4/3 512/4/3 640/5/3 768/5/2 896/6/2 1024/8/1 1280/9/1 1536/10/1 1664/11/1 1792/12/1 1920/13/1 "
      "2048/15/1",
      "192/4/3 256/4/3 384/4/3 512/4/2 640/5/2 768/5/2 896/6/1 1024/8/1 1280/9/1 1536/10/1 1664/11/1 1792/12/1 "
      "1920/13/1 2048/15/1",
      "150/2/2 192/4/2 256/4/2 384/4/2 512/4/1 640/5/1 768/5/1 896/6/1 1024/6/1 1280/6/1 1536/10/1 1664/10/1 "
      "1792/12/1 1920/13/1 2176/14/1",
      "96/2/2 128/4/2 192/4/2 256/5/2 320/6/2 384/6/2 448/6/2 512/6/2 640/6/2 768/10/1 896/12/1 1024/15/1 1152/15/1 "
      "1280/15/1 1408/15/1 1536/20/1 2048/20/1",
      "64/2/2 96/4/2 128/6/2 160/6/2 192/6/1 224/10/1 256/10/1 288/12/1 320/13/1 352/14/1 384/15/1 416/15/1 448/15/1 "
      "480/15/1 512/20/1 768/20/1 1024/25/1 1536/25/1"}},
    {"FourSecondGeneral",
     true,
     0,
     {"256/4/2 384/4/2 512/5/2 640/6/2 768/7/2 896/8/2 1024/8/1 1280/9/1 1536/10/1 1664/11/1 1792/12/1 1920/13/1 "
      "2048/15/1",
      "192/4/2 256/4/2 384/5/2 512/6/2 640/7/2 768/8/2 896/8/1 1024/9/1 1280/10/1 1536/11/1 1664/12/1 1792/13/1 "
      "1920/14/1 2048/15/1",
      "150/4/2 192/4/2 256/4/2 384/5/2 512/6/2 640/7/2 768/8/2 896/9/1 1024/10/1 1280/11/1 1536/12/1 1664/13/1 "
      "1792/14/1 1792/14/1 2048/15/1/30",
      "96/4/2 128/4/2 192/4/2 256/5/2 320/6/2 384/6/2 448/7/2 512/8/2 640/9/2 768/10/1 896/12/1 1024/15/1 1152/16/1 "
      "1280/17/1 1408/18/1 1536/20/1 2048/25/1",
      "64/4/2 96/6/2 128/7/2 160/8/2 192/9/1 224/10/1 256/11/1 288/12/1 320/13/1 352/14/1 384/15/1 416/16/1 448/17/1 "
      "480/18/1 512/20/1 768/22/1 1024/25/1 1536/25/1/50"}},
    {"FourSecondC9",
     true,
     1,
     {"256/4/3 384/4/3 512/4/3 640/5/3 768/5/2 896/6/2 1024/8/1 1280/9/1 1536/10/1 1664/11/1 1792/12/1 1920/13/1 "
      "2048/15/1",
      "192/4/3 256/4/3 384/4/3 512/4/2 640/5/2 768/5/2 896/6/1 1024/8/1 1280/9/1 1536/10/1 1664/11/1 1792/12/1 "
      "1920/13/1 2048/15/1",
      "150/2/2 192/4/2 256/4/2 384/4/2 512/4/1 640/5/1 768/6/1 896/8/1 1024/10/1 1280/11/1 1536/12/1",
      "96/2/2 128/4/2 192/4/2 256/5/2 320/6/2 384/6/2 448/6/2 512/6/2 640/6/2 768/10/1 896/12/1 1024/15/1 "
      "1152/16/1/60 1280/18/1/60 1536/20/1",
      "64/2/2 96/4/2 128/6/2 160/6/2 192/6/1 224/10/1 256/10/1 288/12/1 320/13/1 352/14/1 384/15/1 416/15/1 448/15/1 "
      "480/15/1 512/20/1 768/20/1"}},
};

constexpr uint32_t kTableRows[5] = {13, 14, 15, 17, 18};
constexpr uint32_t kLoginRows[5] = {13, 14, 15, 17, 18};

std::vector<VideoInfo> ParseRows(const char *text, uint32_t multiple, uint32_t mainSub, uint32_t field2) {
  std::vector<VideoInfo> rows;
  std::istringstream in(text);
  std::string row;
  while (in >> row) {
    std::vector<uint32_t> n;
    std::istringstream parts(row);
    std::string part;
    while (std::getline(parts, part, '/'))
      n.push_back(static_cast<uint32_t>(std::stoul(part)));
    VideoInfo v{0, mainSub, field2, n.at(1), n.at(0), n.at(2), n.size() > 3 ? n[3] : n.at(1) * multiple};
    rows.push_back(v);
  }
  return rows;
}

class LadderFill : public ::testing::TestWithParam<SetText> {};

TEST_P(LadderFill, EveryRowOfEveryTable) {
  const SetText &set = GetParam();
  auto s = std::make_unique<SessionHandle>();
  s->chiptype = set.chiptype;
  if (set.fourSecond) SetCap(s.get(), 0x419F);
  for (int t = 0; t < 5; ++t)
    s->au32VideoTabRows[t] = kLoginRows[t];
  s->stVideoInfo = VideoInfo{9, 1, 0xABCD, 25, 1024, 1, 50};
  // A previous fill leaves rows that this one must overwrite.
  for (auto &table : s->astVideoTab) {
    for (auto &row : table)
      row = VideoInfo{7, 7, 7, 7, 7, 7, 7};
  }
  ASSERT_EQ(InitStreamCtrlTable(s.get()), 0);

  for (int t = 0; t < 5; ++t) {
    SCOPED_TRACE(std::string("table ") + static_cast<char>('A' + t));
    const auto want = ParseRows(set.tables[t], set.fourSecond ? 4 : 2, 1, 0xABCD);
    ASSERT_LE(want.size(), kTableRows[t]);
    for (uint32_t i = 0; i < kTableRows[t]; ++i) {
      const VideoInfo expect = i < want.size() ? want[i] : VideoInfo{0, 1, 0xABCD, 0, 0, 0, 0};
      EXPECT_TRUE(SameRecord(s->astVideoTab[t][i], expect))
          << "row " << i << ": " << Show(s->astVideoTab[t][i]) << " want " << Show(expect);
    }
    // The normal fills keep the counts the login preset; the four-second fills store theirs.
    EXPECT_EQ(s->au32VideoTabRows[t], set.fourSecond ? static_cast<uint32_t>(want.size()) : kLoginRows[t]);
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, LadderFill, ::testing::ValuesIn(kSets),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LadderFillTest, NullSession) {
  EXPECT_EQ(InitStreamCtrlTable(nullptr), -1);
}

// ---- Judgement of a window ------------------------------------------------------------

struct JudgeCase {
  const char *name;
  uint32_t frames, frame;
  int32_t elapsed;
  uint32_t stampDelta;
  int32_t direction;
  uint32_t frameRate, low, high;
  bool halfRate;
};

const JudgeCase kJudgeCases[] = {
    // 25 fps: both thresholds 50; raising needs 2f frames, lowering starts below 2f - 4.
    {"Raise25At50", 50, 25, 2000, 2000, 1, 50, 50, 50, false},
    {"Hold25At46", 46, 25, 2000, 2000, 0, 46, 50, 50, false},
    {"Lower25At45", 45, 25, 2000, 2000, -1, 45, 50, 50, false},
    {"Hold25DriftAtHigh", 48, 25, 2050, 2000, 0, 48, 50, 50, false},
    {"Lower25DriftAboveHigh", 48, 25, 2051, 2000, -1, 48, 50, 50, false},
    {"Hold25DriftAboveLow", 50, 25, 2051, 2000, 0, 50, 50, 50, false},
    {"Raise25StampsAhead", 50, 25, 2000, 2050, 1, 50, 50, 50, false},
    {"Lower25StampsBack", 48, 25, 2000, 0xFFFFFF00u, -1, 48, 50, 50, false},
    // Below 8 fps the thresholds scale with the frame spacing.
    {"Raise4AtLow", 8, 4, 2250, 2000, 1, 8, 250, 312, false},
    {"Hold4AboveLow", 8, 4, 2251, 2000, 0, 8, 250, 312, false},
    {"Hold4AtHigh", 6, 4, 2312, 2000, 0, 6, 250, 312, false},
    {"Lower4AboveHigh", 6, 4, 2313, 2000, -1, 6, 250, 312, false},
    {"Thresholds7", 14, 7, 2000, 2000, 1, 14, 142, 178, false},
    {"Thresholds8", 16, 8, 2000, 2000, 1, 16, 50, 50, false},
    // A stream at half its rate: the count doubles, high halves, low doubles.
    {"HalfRate10", 10, 10, 2000, 2000, 1, 20, 100, 25, true},
    {"HalfRate10OffByOne", 11, 10, 2200, 2200, 1, 22, 100, 25, true},
    {"NotHalfRate10", 8, 10, 2000, 2000, -1, 8, 50, 50, false},
    {"HalfRate10DriftAboveLow", 10, 10, 2101, 2000, 0, 20, 100, 25, true},
    // At 1 fps 2f - 4 wraps, so every window lowers.
    {"OneFpsMany", 100, 1, 2000, 2000, -1, 100, 1000, 1250, false},
    {"OneFpsHalfRate", 2, 1, 2000, 2000, -1, 4, 2000, 625, true},
    // Above 2000 fps there is no spacing to divide by: no half-rate check.
    {"Frame2000", 2000, 2000, 2000, 2000, 1, 4000, 100, 25, true},
    {"Frame2001", 2001, 2001, 2000, 2000, -1, 2001, 50, 50, false},
    {"FrameHuge", 3, 0xFFFFFFFFu, 2000, 2000, -1, 3, 50, 50, false},
};

class Judge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, DirectionAndThresholds) {
  const JudgeCase &c = GetParam();
  StreamCtrlJudgement j = StreamCtrlJudge(c.frames, c.frame, c.elapsed, c.stampDelta);
  EXPECT_EQ(j.direction, c.direction);
  EXPECT_EQ(j.frameRate, c.frameRate);
  EXPECT_EQ(j.low, c.low);
  EXPECT_EQ(j.high, c.high);
  EXPECT_EQ(j.halfRate, c.halfRate);
}

INSTANTIATE_TEST_SUITE_P(Cases, Judge, ::testing::ValuesIn(kJudgeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Decision -------------------------------------------------------------------------

enum class Set { kNormal, kNormalC9, kFourSecond, kFourSecondC9 };

struct DecideCase {
  const char *name;
  Set set;
  bool decide4s;
  uint32_t width, height;
  int32_t netType, fixP2p;
  uint32_t bitRate, frame;  // the session's encoder record
  uint32_t frames;
  int32_t direction;
  int32_t result;
  uint32_t outBitRate, outFrame, outQuality, outInter;
};

constexpr uint32_t kA = 2560, kAH = 1440;

const DecideCase kDecideCases[] = {
    // Raise targets by bit-rate band, then the nearest row with the target's bit rate.
    {"Raise500", Set::kNormal, false, kA, kAH, 0, 0, 500, 25, 50, 1, 0, 532, 4, 3, 8},
    {"Raise1000", Set::kNormal, false, kA, kAH, 0, 0, 1000, 25, 50, 1, 0, 1064, 8, 1, 16},
    {"Raise2000CappedLanA", Set::kNormal, false, kA, kAH, 0, 0, 2000, 25, 50, 1, 0, 2048, 15, 1, 30},
    {"RaiseTieGoesLow", Set::kNormal, false, 2304, 1296, 0, 0, 192, 25, 50, 1, 0, 224, 4, 3, 8},
    {"RaiseCapC", Set::kNormal, false, 1920, 1080, 0, 0, 2100, 25, 50, 1, 0, 2176, 15, 1, 30},
    {"RaiseCapC9C", Set::kNormalC9, false, 1920, 1080, 1, 0, 2100, 25, 50, 1, 0, 2176, 14, 1, 28},
    {"RaiseCapE", Set::kNormal, false, 640, 480, 0, 0, 1500, 25, 50, 1, 0, 1536, 25, 1, 50},
    {"RaiseCapDLan", Set::kNormal, false, 1280, 720, 0, 0, 2000, 25, 50, 1, 0, 2048, 25, 1, 50},
    // Relay and fixed-P2P caps hold even above the current bit rate.
    {"RaiseRelayD", Set::kNormal, false, 1280, 720, 2, 0, 1500, 25, 50, 1, 0, 256, 5, 2, 10},
    {"RaiseRelayA", Set::kNormal, false, kA, kAH, 2, 0, 1500, 25, 50, 1, 0, 384, 4, 3, 8},
    {"RaiseFixP2pC", Set::kNormal, false, 1920, 1080, 1, 1, 1000, 25, 50, 1, 0, 256, 4, 2, 8},
    {"RaiseFixIgnoredOnLan", Set::kNormal, false, 1920, 1080, 0, 1, 1000, 25, 50, 1, 0, 1064, 8, 1, 16},
    {"RaiseHugeBitRate", Set::kNormal, false, kA, kAH, 0, 0, 0xFFFFFFF0u, 25, 50, 1, 0, 2048, 15, 1, 30},
    // A raise onto a 2 fps row still sends at least 4.
    {"RaiseFloorC", Set::kNormal, false, 1920, 1080, 0, 0, 100, 25, 50, 1, 0, 132, 4, 2, 8},
    // LAN lowering: the highest row below the current bit rate, unchanged.
    {"LowerLanE", Set::kNormal, false, 640, 480, 0, 0, 1024, 25, 45, -1, 0, 768, 20, 1, 40},
    {"LowerLanNoneBelow", Set::kNormal, false, 640, 480, 0, 0, 64, 25, 45, -1, 0, 64, 4, 2, 8},
    {"LowerLanFloorD", Set::kNormal, false, 1280, 720, 0, 0, 128, 25, 45, -1, 0, 96, 4, 2, 4},
    // Other networks lower the frame rate: half the count, or half the rate.
    {"LowerP2pHalfCount", Set::kNormal, false, 1920, 1080, 1, 0, 1024, 25, 45, -1, 0, 2048, 22, 1, 30},
    {"LowerP2pHalfRate", Set::kNormal, false, 1920, 1080, 1, 0, 1024, 25, 10, -1, 0, 1792, 12, 1, 24},
    {"LowerP2pCountAboveRate", Set::kNormal, false, 1280, 720, 1, 0, 1024, 5, 20, -1, 0, 192, 4, 2, 8},
    {"LowerP2pTieGoesHigh", Set::kNormal, false, 640, 480, 2, 0, 1024, 10, 10, -1, 0, 96, 5, 2, 12},
    {"LowerP2pFloor", Set::kNormal, false, 640, 480, 1, 0, 1024, 6, 2, -1, 0, 64, 4, 2, 8},
    {"LowerP2pHugeFrame", Set::kNormal, false, 1920, 1080, 1, 0, 1024, 0xFFFFFFFFu, 3, -1, 0, 150, 0x7FFFFFFFu, 2, 8},
    // The four-second decision takes its row counts from the session.
    {"FourSecondCountsC9C", Set::kFourSecondC9, true, 1920, 1080, 0, 0, 5000, 25, 45, -1, 0, 1536, 12, 1, 48},
    {"FourSecondC9DInterval", Set::kFourSecondC9, true, 1280, 720, 0, 0, 1200, 25, 45, -1, 0, 1152, 16, 1, 60},
    {"FourSecondGeneralE", Set::kFourSecond, true, 640, 480, 0, 0, 2000, 25, 50, 1, 0, 1536, 25, 1, 50},
    // No table: nothing decided.
    {"WidthZeroRaise", Set::kNormal, false, 0, 1080, 0, 0, 1000, 25, 50, 1, -1, 0, 0, 0, 0},
    {"WidthZeroLower4s", Set::kFourSecond, true, 0, 0, 1, 0, 1000, 25, 45, -1, -1, 0, 0, 0, 0},
};

void FillSet(SessionHandle *s, Set set) {
  s->chiptype = set == Set::kNormalC9 || set == Set::kFourSecondC9 ? 1 : 0;
  if (set == Set::kFourSecond || set == Set::kFourSecondC9) SetCap(s, 0x419F);
  ASSERT_EQ(InitStreamCtrlTable(s), 0);
}

class Decide : public ::testing::TestWithParam<DecideCase> {};

TEST_P(Decide, NextRecord) {
  const DecideCase &c = GetParam();
  auto s = std::make_unique<SessionHandle>();
  for (int t = 0; t < 5; ++t)
    s->au32VideoTabRows[t] = kLoginRows[t];
  s->stVideoInfo = VideoInfo{0, 1, 77, c.frame, c.bitRate, 1, 50};
  FillSet(s.get(), c.set);
  s->stStreamInfo.u32Width = c.width;
  s->stStreamInfo.u32Height = c.height;
  s->s32NetType = c.netType;
  s->s32FixP2P = c.fixP2p;

  const VideoInfo sentinel{5, 5, 5, 5, 5, 5, 5};
  VideoInfo out = sentinel;
  auto decide = c.decide4s ? StreamCtrlDecide_4S : StreamCtrlDecide;
  ASSERT_EQ(decide(s.get(), c.frames, c.direction, &out), c.result);
  if (c.result != 0) {
    EXPECT_TRUE(SameRecord(out, sentinel));
    return;
  }
  const VideoInfo want{0, 1, 77, c.outFrame, c.outBitRate, c.outQuality, c.outInter};
  EXPECT_TRUE(SameRecord(out, want)) << Show(out) << " want " << Show(want);
}

INSTANTIATE_TEST_SUITE_P(Cases, Decide, ::testing::ValuesIn(kDecideCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DecideTest, NullArguments) {
  auto s = std::make_unique<SessionHandle>();
  s->stStreamInfo.u32Width = 1920;
  ASSERT_EQ(InitStreamCtrlTable(s.get()), 0);
  VideoInfo out{};
  EXPECT_EQ(StreamCtrlDecide(nullptr, 50, 1, &out), -1);
  EXPECT_EQ(StreamCtrlDecide(s.get(), 50, 1, nullptr), -1);
  EXPECT_EQ(StreamCtrlDecide_4S(nullptr, 50, -1, &out), -1);
  EXPECT_EQ(StreamCtrlDecide_4S(s.get(), 50, -1, nullptr), -1);
}

// A stored count beyond the session's table is not followed past it.
TEST(DecideTest, StoredCountBeyondTable) {
  auto s = std::make_unique<SessionHandle>();
  s->stVideoInfo = VideoInfo{0, 1, 0, 25, 0xFFFFFFFFu, 1, 50};
  ASSERT_EQ(InitStreamCtrlTable(s.get()), 0);
  s->stStreamInfo.u32Width = 2560;
  s->stStreamInfo.u32Height = 1440;
  s->au32VideoTabRows[0] = 1000;
  VideoInfo out{};
  ASSERT_EQ(StreamCtrlDecide_4S(s.get(), 45, -1, &out), 0);
  EXPECT_EQ(out.u32BitRate, 2048u);  // row 12, the table's last
}

// ---- The loop over a scripted tunnel --------------------------------------------------

constexpr char kUid[] = "AAAA-000001-ABCDE";
constexpr uint32_t kCmdSet = 0xF002;
constexpr uint32_t kCmdGet = 0x3101;

Bytes U32s(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) {
    uint8_t p[4];
    wire::StoreU32(p, w);
    b.insert(b.end(), p, p + 4);
  }
  return b;
}

VideoInfo RecordOf(const Bytes &b) {
  VideoInfo v{};
  if (b.size() != sizeof v) return VideoInfo{0xDEAD, 0, 0, 0, 0, 0, 0};
  uint32_t w[7];
  for (int i = 0; i < 7; ++i)
    w[i] = wire::LoadU32(b.data() + 4 * i);
  return VideoInfo{w[0], w[1], w[2], w[3], w[4], w[5], w[6]};
}

// Waits for a condition the loop brings about; a loop that never does fails the test
// instead of hanging it.
template <typename F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A logged-in session with a 1080p stream at 25 fps on a P2P network and a running
// stream-control thread. The loop polls every millisecond, so that a window the
// test clock closes is judged within a pass.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_seams::SetCommandTimeoutScale(5);
    test_seams::SetStreamCtrlWindowSleepMax(1);
    dev->replies[0x4117] = {Reply{Bytes(376, 0)}};
    dev->replies[0xF001] = {Reply{}};
    ASSERT_EQ(QVP2P_Login(&handle, kUid, "admin", "secret"), 0);
    dev->replies.clear();
    S()->stStreamInfo.u32Width = 1920;
    S()->stStreamInfo.u32Height = 1080;
    S()->s32NetType = 1;
    S()->s32FixP2P = 0;
    S()->stVideoInfo = VideoInfo{0, 1, 3, 25, 1024, 1, 50};
  }
  void TearDown() override {
    Stop();
    if (handle != nullptr) {
      EXPECT_EQ(QVP2P_Logout(handle), 0);
    }
    test_seams::SetCommandTimeoutScale(1000);
    test_seams::SetStreamCtrlWindowSleepMax(0);
    test_seams::ResetClock();
  }
  SessionHandle *S() { return FromHandle(handle); }

  // Starts the loop with no frame seen yet.
  void Start(ThreadEntry entry = ThreadStreamCtrl, bool fill = true) {
    if (fill) {
      ASSERT_EQ(InitStreamCtrlTable(S()), 0);
    }
    S()->u32LastTimeStamp = 0;
    S()->s32StreamRun = 1;
    ASSERT_EQ(ThreadCreate(&thread, 0, entry, S()), 0);
    WaitPasses(1);
  }
  void Stop() {
    if (thread == 0) return;
    S()->s32StreamRun = 0;
    ThreadJoin(thread);
    ThreadClose(thread);
    thread = 0;
  }
  void WaitPasses(uint64_t n) {
    const uint64_t from = test_seams::StreamCtrlPasses();
    ASSERT_TRUE(Eventually([&] { return test_seams::StreamCtrlPasses() >= from + n; }));
  }
  // A frame arrives: the loop opens a window and counts it as the first.
  void OpenWindow() {
    S()->u32RecvFrames = 0;
    stamp += 40;
    S()->u32LastTimeStamp = stamp;
    ASSERT_TRUE(Eventually([&] { return S()->u32RecvFrames.load() == 1; }));
  }
  // The window's frames arrived, stamped over `advance` ms; the clock moves on by ms.
  void FillWindow(uint32_t frames, uint32_t advance) {
    S()->u32RecvFrames = frames;
    stamp += advance;
    S()->u32LastTimeStamp = stamp;
  }
  void WaitWindowEnd() {
    ASSERT_TRUE(Eventually([&] { return S()->u32RecvFrames.load() == 0; }));
  }
  void RunWindow(uint32_t frames, uint32_t advance = 2000) {
    OpenWindow();
    FillWindow(frames, advance);
    test_seams::AdvanceClock(2000);
    WaitWindowEnd();
  }
  int Reads() {
    int n = 0;
    for (const auto &r : dev->Requests())
      n += r.command == kCmdGet;
    return n;
  }
  std::vector<VideoInfo> Sent() {
    std::vector<VideoInfo> out;
    for (const auto &r : dev->Requests()) {
      if (r.command == kCmdSet) out.push_back(RecordOf(r.body));
    }
    return out;
  }

  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  FakeTunnelScope tunnels{dev};
  QVP2P_HANDLE handle = nullptr;
  ThreadHandle thread = 0;
  uint32_t stamp = 5000;
};

TEST_F(LoopTest, WindowIsJudgedOnlyAfterTwoSeconds) {
  Start();
  OpenWindow();
  FillWindow(45, 2000);
  test_seams::AdvanceClock(1000);
  WaitPasses(5);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(S()->u32RecvFrames.load(), 45u);  // still open
  test_seams::AdvanceClock(1000);
  WaitWindowEnd();
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Lowered on P2P: 45 / 2 = 22 on the nearest frame-rate row of table C.
  EXPECT_TRUE(SameRecord(sent[0], VideoInfo{0, 1, 3, 22, 2048, 1, 30})) << Show(sent[0]);
  EXPECT_TRUE(SameRecord(S()->stVideoInfo, sent[0]));
}

TEST_F(LoopTest, RaisesAtFourFps) {
  S()->stVideoInfo = VideoInfo{0, 1, 3, 4, 500, 2, 8};
  Start();
  RunWindow(8);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(SameRecord(sent[0], VideoInfo{0, 1, 3, 4, 532, 1, 8})) << Show(sent[0]);
}

TEST_F(LoopTest, AtMostOneStepPerWindow) {
  Start();
  OpenWindow();
  FillWindow(45, 2000);
  // A clock far past the window's end still judges it once.
  test_seams::AdvanceClock(60000);
  WaitWindowEnd();
  WaitPasses(5);
  EXPECT_EQ(Sent().size(), 1u);
  // Now at 22 fps, 43 frames hold the rate: judged, nothing sent.
  RunWindow(43);
  WaitPasses(3);
  EXPECT_EQ(Sent().size(), 1u);
}

// Without frames a window opens once a second has passed since the last one ended,
// and it keeps the count it found.
TEST_F(LoopTest, SilentStreamOpensAWindowAfterOneSecond) {
  S()->u32RecvFrames = 30;
  Start();
  test_seams::AdvanceClock(500);
  WaitPasses(3);
  test_seams::AdvanceClock(600);  // 1100: the silent window opens here, not at 500
  WaitPasses(3);
  test_seams::AdvanceClock(1500);
  WaitPasses(3);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(S()->u32RecvFrames.load(), 30u);
  test_seams::AdvanceClock(500);
  WaitWindowEnd();
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // 30 frames lower to 30 / 2 = 15 (a count reset to 1 would give 25 / 2 = 12).
  EXPECT_TRUE(SameRecord(sent[0], VideoInfo{0, 1, 3, 15, 2048, 1, 30})) << Show(sent[0]);
}

TEST_F(LoopTest, FailedSendKeepsTheEncoderRecord) {
  const VideoInfo before = S()->stVideoInfo;
  dev->sendResult = -1;
  Start();
  RunWindow(45);
  EXPECT_TRUE(SameRecord(S()->stVideoInfo, before)) << Show(S()->stVideoInfo);
  // The next window judges again from the old settings and succeeds.
  dev->sendResult = 0;
  RunWindow(45);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_TRUE(SameRecord(S()->stVideoInfo, Sent()[0]));
}

TEST_F(LoopTest, WidthZeroSendsNothing) {
  S()->stStreamInfo.u32Width = 0;
  const VideoInfo before = S()->stVideoInfo;
  Start();
  RunWindow(45);
  RunWindow(50);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(SameRecord(S()->stVideoInfo, before));
}

TEST_F(LoopTest, ReadsTheEncoderWhileTheFrameRateIsZero) {
  S()->stVideoInfo = VideoInfo{0, 1, 0, 0, 0, 0, 0};
  dev->replies[kCmdGet] = {Reply{U32s({0, 1, 9, 25, 1024, 1, 50})}};
  Start();
  ASSERT_TRUE(Eventually([&] { return Reads() >= 1; }));
  WaitPasses(2);
  EXPECT_TRUE(SameRecord(S()->stVideoInfo, VideoInfo{0, 1, 9, 25, 1024, 1, 50}));
  WaitPasses(3);
  EXPECT_EQ(Reads(), 1);  // read once, then the frame rate is known
  auto reqs = dev->Requests();
  bool found = false;
  for (const auto &r : reqs) {
    if (r.command != kCmdGet) continue;
    found = true;
    EXPECT_TRUE(SameRecord(RecordOf(r.body), VideoInfo{0, 1, 0, 0, 0, 0, 0}));
  }
  EXPECT_TRUE(found);
}

// Replies that are not a whole encoder record are not taken; each pass asks again.
TEST_F(LoopTest, ShortAndLongEncoderRepliesAreNotTaken) {
  S()->stVideoInfo = VideoInfo{0, 1, 0, 0, 0, 0, 0};
  int n = 0;
  dev->onRequest = [&n](FakeDevice &d, const testing::Request &r) {
    if (r.command == kCmdGet) d.Push(0, testing::MakeFrame(kCmdGet, Bytes(++n % 2 ? 4 : 64, 0xFF)));
  };
  Start();
  ASSERT_TRUE(Eventually([&] { return Reads() >= 4; }));
  // Without a frame rate the window is closed unjudged and the count left as it is.
  OpenWindow();
  FillWindow(45, 2000);
  test_seams::AdvanceClock(2000);
  WaitPasses(5);
  EXPECT_EQ(S()->u32RecvFrames.load(), 45u);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(SameRecord(S()->stVideoInfo, VideoInfo{0, 1, 0, 0, 0, 0, 0}));
}

// A whole record of garbage is taken: nothing crashes, and what is sent is a ladder row
// with only the decision's field replaced.
TEST_F(LoopTest, GarbageEncoderRecord) {
  S()->stVideoInfo = VideoInfo{0, 1, 0, 0, 0, 0, 0};
  dev->replies[kCmdGet] = {Reply{Bytes(28, 0xFF)}};
  Start();
  ASSERT_TRUE(Eventually([&] { return Reads() >= 1; }));
  RunWindow(45);
  RunWindow(50, 0x80000000u);
  RunWindow(3, 0);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const VideoInfo &v : sent) {
    bool isRow = false;
    for (uint32_t i = 0; i < 15; ++i) {
      const VideoInfo &row = S()->astVideoTab[2][i];
      isRow |= v.u32BitRate == row.u32BitRate && v.u32Quality == row.u32Quality &&
               v.u32FrameInter == row.u32FrameInter && v.u32Field0 == 0 && v.u32Field2 == row.u32Field2;
    }
    EXPECT_TRUE(isRow) << Show(v);
    EXPECT_GE(v.u32Frame, 4u);
  }
}

TEST_F(LoopTest, FourSecondLoopReadsStoredRowCounts) {
  SetCap(S(), 0x419F);
  S()->stStreamInfo.u32Width = 1280;
  S()->stStreamInfo.u32Height = 720;
  S()->s32NetType = 0;
  S()->stVideoInfo = VideoInfo{0, 1, 3, 25, 2000, 1, 100};
  ASSERT_EQ(InitStreamCtrlTable(S()), 0);
  ASSERT_EQ(S()->au32VideoTabRows[3], 17u);
  S()->au32VideoTabRows[3] = 3;
  Start(ThreadStreamCtrl_4S, false);
  RunWindow(45);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // LAN lowering from 2000 searches rows 2 to 0 only: 192/4/2 with a 4 x interval.
  EXPECT_TRUE(SameRecord(sent[0], VideoInfo{0, 1, 3, 4, 192, 2, 16})) << Show(sent[0]);
}

TEST_F(LoopTest, StopsOnRunWordSessionAndReconnect) {
  Start();
  S()->s32NeedReconnect = 1;
  ThreadJoin(thread);
  ThreadClose(thread);
  thread = 0;
  S()->s32NeedReconnect = 0;
  Start();
  S()->m_s32Handle = -1;
  ThreadJoin(thread);
  ThreadClose(thread);
  thread = 0;
  S()->m_s32Handle = dev->sessionId;
  EXPECT_TRUE(Sent().empty());
}

// A local clock set back restarts the open window instead of stretching it.
TEST_F(LoopTest, ClockSetBackRestartsTheWindow) {
  Start();
  OpenWindow();
  FillWindow(45, 2000);
  test_seams::AdvanceClock(-5000);
  WaitPasses(3);
  test_seams::AdvanceClock(1000);
  WaitPasses(3);
  EXPECT_TRUE(Sent().empty());
  test_seams::AdvanceClock(1000);
  WaitWindowEnd();
  EXPECT_EQ(Sent().size(), 1u);
}

// The shipped loop sleeps towards a window's end instead of polling: a window the
// clock closes is still judged, once.
TEST_F(LoopTest, SleepingTowardsTheWindowEndStillJudges) {
  test_seams::SetStreamCtrlWindowSleepMax(0);
  Start();
  OpenWindow();
  FillWindow(45, 2000);
  test_seams::AdvanceClock(1000);
  WaitPasses(2);
  EXPECT_TRUE(Sent().empty());
  test_seams::AdvanceClock(1000);
  WaitWindowEnd();
  EXPECT_EQ(Sent().size(), 1u);
}

}  // namespace
}  // namespace rdz
