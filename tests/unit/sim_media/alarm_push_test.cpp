// Alarm and HSR pushes byte for byte, and the schedule document.
#include <gtest/gtest.h>

#include "alarm_push.h"

namespace rdz::sim {
namespace {

// Pins down the bytes of alarm and HSR pushes and the parsing of the JSON schedule that times
// them. The frame cases build a record with AlarmPush or HsrPush, wrap it with PlainPushFrame and
// compare the result with hex text that Hex turns into bytes. The schedule cases hand a document
// to ParsePushSchedule and compare either the events, in order, or a fragment of the error
// message. Expected schedule bodies come from the same two builders, so a wrong layout shows up in
// the frame cases, not in the schedule ones.
std::vector<uint8_t> Hex(const std::string &text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  // Takes two digits at a time, so "2c00" gives 0x2C, 0x00. The bound i + 1 leaves out an unpaired
  // last digit, so expected texts need an even count of digits.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

struct FrameCase {
  const char *name;
  PushRecord push;
  std::string frameHex;
};

class PushFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(PushFrameTest, ExactBytes) {
  EXPECT_EQ(PlainPushFrame(GetParam().push), Hex(GetParam().frameHex));
}

// Header: 99999999, length, command, result 0, marker 0, checksum 0, 0, key word 0.
INSTANTIATE_TEST_SUITE_P(
    Records, PushFrameTest,
    ::testing::Values(
        FrameCase{"AlarmDefaults", AlarmPush({}),
                  "99999999 2c000000 04f00000 00000000 00000000 00000000"
                  "01000000 00000000 00000000 01000000" +
                      std::string(56, '0')},
        FrameCase{"AlarmFields", AlarmPush({0x0A, 2, 0x6553F100, 0}),
                  "99999999 2c000000 04f00000 00000000 00000000 00000000"
                  "0a000000 02000000 00f15365 00000000" +
                      std::string(56, '0')},
        FrameCase{"HsrFields", HsrPush({3, 0xFFFFFFFF, 7, 100, 200, 0x150, 0x10203}),
                  "99999999 1c000000 06f00000 00000000 00000000 00000000"
                  "03000000 ffffffff 07000000 64000000 c8000000 50010000 03020100"},
        FrameCase{"EmptyBody", PushRecord{kCmdAlarmPush, {}}, "99999999 00000000 04f00000 00000000 00000000 00000000"}),
    [](const auto &info) { return std::string(info.param.name); });

// An alarm body is four 32-bit words and 28 zero bytes, 16 + 28 = 44; an HSR body is seven words,
// 7 * 4 = 28. These are the 2c and 1c in the length words above.
TEST(PushRecordTest, SizesAreThoseTheClientExpects) {
  EXPECT_EQ(AlarmPush({}).body.size(), 44u);
  EXPECT_EQ(AlarmPush({}).command, 0xF004u);
  EXPECT_EQ(HsrPush({}).body.size(), 28u);
  EXPECT_EQ(HsrPush({}).command, 0xF006u);
}

struct Expected {
  uint32_t atMs;
  uint32_t command;
  std::vector<uint8_t> body;
};

struct ScheduleCase {
  const char *name;
  std::string json;
  std::vector<Expected> events;  // empty with an error
  std::string error;             // a part of the message
};

class ScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(ScheduleTest, Parses) {
  const ScheduleCase &c = GetParam();
  // Starts with one stale event, so the case with the document [] passes only if the parser drops
  // the old contents.
  std::vector<PushEvent> events{PushEvent{}};
  std::string error;
  const bool ok = ParsePushSchedule(c.json, &events, &error);
  // Only a fragment of the message is searched for, so the rest of its wording may change. What
  // the vector holds after a failure is not checked.
  if (!c.error.empty()) {
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(ok) << error;
  // Fatal, because the loop below indexes both vectors by the same i.
  ASSERT_EQ(events.size(), c.events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].atMs, c.events[i].atMs) << "event " << i;
    EXPECT_EQ(events[i].record.command, c.events[i].command) << "event " << i;
    EXPECT_EQ(events[i].record.body, c.events[i].body) << "event " << i;
  }
}

// The interleaved case gives only the time, so this body also fixes what omitted fields become:
// type 1, channel 0, status 1.
const std::vector<uint8_t> kAlarm1 = AlarmPush({1, 0, 1700000000, 1}).body;
const std::vector<uint8_t> kHsr = HsrPush({1, 0, 2, 100, 200, 50, 80}).body;

// The order by time has to be stable: HSR pushes from 100 at steps of 50 fall at 100, 150 and 200,
// and the alarm at 150 follows the HSR push of the same time because its entry comes later in the
// document. Times must fit 32 bits after repeats too: 4294967000 + 1000 is 4294968000, past
// 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Documents, ScheduleTest,
    ::testing::Values(
        ScheduleCase{"Empty", "[]", {}, ""},
        ScheduleCase{"AlarmAndHsrSortedByTime",
                     R"([{"at_ms": 800, "kind": "hsr", "area": 2, "x": 100, "y": 200, "width": 50, "height": 80},
                         {"at_ms": 500, "kind": "alarm", "type": 1, "channel": 0, "time": 1700000000, "status": 1}])",
                     {{500, kCmdAlarmPush, kAlarm1}, {800, kCmdHsrPush, kHsr}},
                     ""},
        ScheduleCase{"NumbersAsTexts", R"([{"at_ms": "0x10", "kind": "alarm", "type": "0x0A", "status": "0"}])",
                     {{16, kCmdAlarmPush, AlarmPush({10, 0, 0, 0}).body}},
                     ""},
        ScheduleCase{"HexBodyOfAnyLength", R"([{"at_ms": 1, "kind": "alarm", "hex": "0102 0304"}])",
                     {{1, kCmdAlarmPush, {1, 2, 3, 4}}},
                     ""},
        ScheduleCase{"RepeatedAndInterleavedInDocumentOrder",
                     R"([{"at_ms": 100, "kind": "hsr", "count": 3, "every_ms": 50, "area": 2, "x": 100, "y": 200, "width": 50, "height": 80},
                         {"at_ms": 150, "kind": "alarm", "time": 1700000000}])",
                     {{100, kCmdHsrPush, kHsr}, {150, kCmdHsrPush, kHsr}, {150, kCmdAlarmPush, kAlarm1},
                      {200, kCmdHsrPush, kHsr}},
                     ""},
        ScheduleCase{"NotAnArray", R"({"at_ms": 1})", {}, "expected an array"},
        ScheduleCase{"NotJson", "[{", {}, "parse"},
        ScheduleCase{"UnknownKind", R"([{"at_ms": 1, "kind": "fire"}])", {}, "kind must be alarm or hsr"},
        ScheduleCase{"MissingTime", R"([{"kind": "alarm"}])", {}, "at_ms is missing"},
        ScheduleCase{"UnknownField", R"([{"at_ms": 1, "kind": "alarm", "x": 3}])", {}, "unknown field \"x\""},
        ScheduleCase{"NegativeNumber", R"([{"at_ms": -1, "kind": "alarm"}])", {}, "push 0.at_ms"},
        ScheduleCase{"NumberTooLarge", R"([{"at_ms": 4294967296, "kind": "alarm"}])", {}, "push 0.at_ms"},
        ScheduleCase{"BadHex", R"([{"at_ms": 1, "kind": "alarm", "hex": "0g"}])", {}, "bad hex digit"},
        ScheduleCase{"OddHex", R"([{"at_ms": 1, "kind": "alarm", "hex": "012"}])", {}, "odd count"},
        ScheduleCase{"ZeroCount", R"([{"at_ms": 1, "kind": "alarm", "count": 0}])", {}, "count must be at least 1"},
        ScheduleCase{"TooManyEvents", R"([{"at_ms": 1, "kind": "alarm", "count": 100001}])", {}, "more than 100000"},
        ScheduleCase{"RepeatPastTheClock", R"([{"at_ms": 4294967000, "kind": "alarm", "count": 2, "every_ms": 1000}])",
                     {},
                     "beyond"}),
    [](const auto &info) { return std::string(info.param.name); });

// Two digits make a byte, so 2 * 65537 digits are 65537 bytes, one over the limit, and their even
// count rules out the odd-count error.
TEST(ScheduleTest, ALongHexBodyIsRefused) {
  std::vector<PushEvent> events;
  std::string error;
  const std::string doc = R"([{"at_ms": 1, "kind": "hsr", "hex": ")" + std::string(2 * 65537, 'a') + "\"}]";
  EXPECT_FALSE(ParsePushSchedule(doc, &events, &error));
  EXPECT_NE(error.find("more than 65536"), std::string::npos) << error;
}

}  // namespace
}  // namespace rdz::sim
