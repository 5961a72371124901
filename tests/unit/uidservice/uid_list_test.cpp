/*
 * Checks how the text of a server reply becomes a list of records, one for each valid line. A
 * table pairs bodies with the records expected from them, in order, and separate tests cover the
 * length limits, missing arguments and the parsing of a single line. Invalid lines are skipped and
 * parsing goes on, but an empty or one-character line ends it, as does a zero byte.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "uidservice/uid_list.h"

namespace rdz {
namespace {

struct Expected {
  std::string prefix;
  std::string server;
  int32_t platform;
  int32_t encrypt;
};

struct ListCase {
  const char *name;
  std::string body;
  std::vector<Expected> records;
};

const std::string kLine = "uid:ABCD:ser:XYZ:sdk:1:pwd:0:";

// Parses from a heap copy of exactly the body's size, so a read past it is caught by ASan.
UIDServeList Parse(const std::string &body) {
  std::vector<uint8_t> bytes(body.begin(), body.end());
  UIDServeList list;
  // An empty vector may return a null data pointer, which the parser refuses with -1, so an empty
  // body gets a valid pointer with length 0.
  const uint8_t *data = bytes.empty() ? reinterpret_cast<const uint8_t *>("") : bytes.data();
  EXPECT_EQ(ParseUIDServeList(data, static_cast<int32_t>(bytes.size()), &list), 0);
  return list;
}

std::string Line(const std::string &prefix, const std::string &server, const std::string &sdk, const std::string &pwd) {
  return "uid:" + prefix + ":ser:" + server + ":sdk:" + sdk + ":pwd:" + pwd + ":";
}

class UIDServeListTable : public ::testing::TestWithParam<ListCase> {};

TEST_P(UIDServeListTable, YieldsTheValidLinesInOrder) {
  const ListCase &c = GetParam();
  const UIDServeList list = Parse(c.body);
  // Fatal, because the loop below indexes the expected records by the list's size.
  ASSERT_EQ(list.size(), c.records.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const UIDServeRecord &r = *list[i];
    EXPECT_EQ(std::string(r.szUidPrefix), c.records[i].prefix) << i;
    EXPECT_EQ(std::string(r.szServer), c.records[i].server) << i;
    EXPECT_EQ(r.s32Platform, c.records[i].platform) << i;
    EXPECT_EQ(r.s32Encrypt, c.records[i].encrypt) << i;
    const uint8_t zero[8] = {};
    EXPECT_EQ(std::memcmp(r.au8Reserved, zero, sizeof zero), 0);
  }
}

const Expected kAbcd{"ABCD", "XYZ", 1, 0};

// A line counts only when a byte follows its line feed, hence the second line feed in the bodies.
// Platform and encrypt must read as 0 or 1 and have at most ten characters: 0000000001 is
// accepted, while the same value written with eleven is skipped. The prefix may have eight
// characters. Numbers are read leniently, so leading blanks, a plus sign and trailing letters
// pass, and a lone letter reads as 0. Duplicates stay in the list; choosing the first is left to
// the look-up.
INSTANTIATE_TEST_SUITE_P(
    Bodies, UIDServeListTable,
    ::testing::Values(
        ListCase{"LineFeedAsLastByte", kLine + "\n", {}}, ListCase{"SecondLineFeed", kLine + "\n\n", {kAbcd}},
        ListCase{"AnyByteAfterLineFeed", kLine + "\nz", {kAbcd}}, ListCase{"NoLineFeed", kLine, {}},
        ListCase{"FirstLineEmpty", "\n" + kLine + "\n" + kLine + "\n\n", {}},
        ListCase{"OneCharacterLineStops", kLine + "\nx\n" + kLine + "\n\n", {kAbcd}},
        ListCase{"CarriageReturnEnding", kLine + "\r\n\n", {kAbcd}},
        ListCase{"TextBeforeKeys", "# " + Line("AB", "S", "0", "1") + " tail\n\n", {{"AB", "S", 0, 1}}},
        ListCase{"PlatformTwoSkipped", Line("ABCD", "XYZ", "2", "0") + "\n" + kLine + "\n\n", {kAbcd}},
        ListCase{"PlatformNotANumberReadsZero", Line("ABCD", "XYZ", "x", "0") + "\n\n", {{"ABCD", "XYZ", 0, 0}}},
        ListCase{"PlatformBlanksSignAndTail", Line("ABCD", "XYZ", " +1z", "0") + "\n\n", {kAbcd}},
        ListCase{"EncryptMinusOneSkipped", Line("ABCD", "XYZ", "1", "-1") + "\n\n", {}},
        ListCase{"EncryptOne", Line("ABCD", "XYZ", "0", "1") + "\n\n", {{"ABCD", "XYZ", 0, 1}}},
        ListCase{"PrefixOfNineSkipped", Line("ABCDEFGHI", "S", "0", "0") + "\n\n", {}},
        ListCase{"PrefixOfEightAccepted", Line("ABCDEFGH", "S", "0", "0") + "\n\n", {{"ABCDEFGH", "S", 0, 0}}},
        ListCase{
            "NumberOfTenCharactersAccepted", Line("A", "S", "0000000001", "0000000001") + "\n\n", {{"A", "S", 1, 1}}},
        ListCase{"PlatformOfElevenCharactersSkipped", Line("A", "S", "00000000001", "0") + "\n\n", {}},
        ListCase{"EncryptOfElevenCharactersSkipped", Line("A", "S", "0", "00000000000") + "\n\n", {}},
        ListCase{"HugeNumberSkipped", Line("A", "S", "9999999999", "0") + "\n\n", {}},
        ListCase{"MissingUidKey", "ser:XYZ:sdk:1:pwd:0:\n\n", {}},
        ListCase{"MissingServerKey", "uid:ABCD:sdk:1:pwd:0:\n\n", {}},
        ListCase{"MissingPlatformKey", "uid:ABCD:ser:XYZ:pwd:0:\n\n", {}},
        ListCase{"MissingEncryptKey", "uid:ABCD:ser:XYZ:sdk:1:\n\n", {}},
        ListCase{"MissingFinalColon", "uid:ABCD:ser:XYZ:sdk:1:pwd:0\n\n", {}},
        ListCase{"KeysOutOfOrder", "ser:XYZ:uid:ABCD:sdk:1:pwd:0:\n\n", {}},
        ListCase{"ZeroByteEndsTheText", kLine + "\n" + std::string(1, '\0') + kLine + "\n\n", {kAbcd}},
        ListCase{"SeveralInOrder",
                 Line("BBBB", "S2", "0", "1") + "\njunk line\n" + Line("AAAA", "S1", "1", "0") + "\n\n",
                 {{"BBBB", "S2", 0, 1}, {"AAAA", "S1", 1, 0}}},
        ListCase{"DuplicatesBothListed",
                 kLine + "\n" + Line("ABCD", "OTHER", "0", "1") + "\n\n",
                 {kAbcd, {"ABCD", "OTHER", 0, 1}}}),
    [](const ::testing::TestParamInfo<ListCase> &info) { return std::string(info.param.name); });

TEST(UIDServeList, LineLongerThan1023CharactersIsSkippedAndParsingGoesOn) {
  const std::string valid = Line("LONG", "S", "1", "1");
  // Blanks before the keys are ignored, so they can pad the 27 characters of the valid line to
  // exactly 1023.
  const std::string at1023 = std::string(1023 - valid.size(), ' ') + valid;
  const std::string at1024 = " " + at1023;
  ASSERT_EQ(at1023.size(), 1023u);
  const UIDServeList list = Parse(at1024 + "\n" + at1023 + "\n" + kLine + "\n\n");
  // Had the 1024-character line been taken, LONG would appear twice and the size would be 3.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0]->szUidPrefix, "LONG");
  EXPECT_STREQ(list[1]->szUidPrefix, "ABCD");
}

TEST(UIDServeList, ServerTextOver511CharactersMakesTheLineInvalid) {
  const std::string s511(511, 'S');
  // Even with 512 characters of server text the whole line stays under 1023, so it is the server
  // limit that rejects it.
  const UIDServeList list = Parse(Line("BIG", s511 + "S", "0", "0") + "\n" + Line("FIT", s511, "0", "0") + "\n\n");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0]->szUidPrefix, "FIT");
  EXPECT_EQ(std::string(list[0]->szServer), s511);
}

TEST(UIDServeList, LengthBoundsTheTextNotTheZeroByte) {
  // Only the first line and its line feed lie inside the length; the rest must stay unread.
  const std::string text = kLine + "\n" + Line("NEXT", "S", "0", "0") + "\n\n";
  UIDServeList list;
  ASSERT_EQ(
      ParseUIDServeList(reinterpret_cast<const uint8_t *>(text.data()), static_cast<int32_t>(kLine.size() + 1), &list),
      0);
  // The length is 29 + 1 = 30: the line feed is the last byte in reach, so the line does not count
  // yet.
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(
      ParseUIDServeList(reinterpret_cast<const uint8_t *>(text.data()), static_cast<int32_t>(kLine.size() + 2), &list),
      0);
  // One byte more brings in the u of the next line, which completes the first; the next line
  // itself has no line feed in reach.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0]->szUidPrefix, "ABCD");
}

TEST(UIDServeList, MissingArgumentsAndEmptyBodies) {
  UIDServeList list;
  EXPECT_EQ(ParseUIDServeList(nullptr, 10, &list), -1);
  const uint8_t body[] = "x";
  EXPECT_EQ(ParseUIDServeList(body, 1, nullptr), -1);
  // Zero or negative length is an empty body and not an error, unlike a null pointer.
  EXPECT_EQ(ParseUIDServeList(body, 0, &list), 0);
  EXPECT_EQ(ParseUIDServeList(body, -5, &list), 0);
  EXPECT_TRUE(list.empty());
}

TEST(UIDServeLine, InvalidLineLeavesTheRecordUntouched) {
  UIDServeRecord r;
  // The pattern makes a write by the refused line visible: an untouched 32-bit field still reads
  // 0x5A5A5A5A.
  std::memset(&r, 0x5A, sizeof r);
  EXPECT_EQ(ParseUIDServeLine("uid:ABCD:ser:XYZ:sdk:3:pwd:0:", &r), -1);
  EXPECT_EQ(r.s32Platform, 0x5A5A5A5A);
  EXPECT_EQ(ParseUIDServeLine(kLine, nullptr), -1);
  ASSERT_EQ(ParseUIDServeLine(kLine, &r), 0);
  EXPECT_STREQ(r.szUidPrefix, "ABCD");
  // The prefix text ends at index 4, so a zero at index 15 shows that a successful parse also
  // overwrites the pattern behind the text.
  EXPECT_EQ(r.szUidPrefix[15], '\0');
  EXPECT_EQ(r.szServer[511], '\0');
}

}  // namespace
}  // namespace rdz
