/*
 * Checks the UID cache: reply text is parsed into a list, the list replaces all cached records,
 * and look-ups copy a record out by the part of the uid before its first hyphen. The cache is
 * shared by the tests, so the fixture empties it after each one. The last test runs look-ups on
 * several threads while the records are being replaced.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "uidservice/uid_cache.h"

namespace rdz {
namespace {

UIDServeList ListOf(const std::string &body) {
  UIDServeList list;
  EXPECT_EQ(ParseUIDServeList(reinterpret_cast<const uint8_t *>(body.data()), static_cast<int32_t>(body.size()), &list),
            0);
  return list;
}

void Fill(const std::string &body) {
  UIDServeList list = ListOf(body);
  ASSERT_EQ(ReplaceRecords(&list), 0);
  // The replacement takes the records over and leaves the caller's list empty.
  EXPECT_TRUE(list.empty());
}

class UIDServeCacheTest : public ::testing::Test {
 protected:
  void TearDown() override {
    UIDServeList none;
    ReplaceRecords(&none);
  }
};

TEST_F(UIDServeCacheTest, LookupKeyIsTheUidUpToItsFirstHyphen) {
  Fill("uid:ABCD:ser:SRV-A:sdk:1:pwd:1:\nuid:ABCDE:ser:SRV-E:sdk:0:pwd:0:\n\n");
  struct Case {
    const char *uid;
    int32_t result;
    const char *server;
  };
  const Case cases[] = {
      {"ABCD-123456-XYZWV", 0, "SRV-A"}, {"ABCD", 0, "SRV-A"}, {"ABCDE-1", 0, "SRV-E"}, {"ABC-1", -1, nullptr},
      {"ABCDF-1", -1, nullptr},          {"", -1, nullptr},    {"-ABCD", -1, nullptr},
  };
  for (const Case &c : cases) {
    UIDServeRecord out;
    // A non-zero pattern, so the zero found in the reserved bytes below can only come from the
    // copy.
    std::memset(&out, 0x77, sizeof out);
    EXPECT_EQ(LookupUIDServe(c.uid, &out), c.result) << c.uid;
    if (c.result == 0) {
      EXPECT_STREQ(out.szServer, c.server) << c.uid;
      EXPECT_EQ(out.au8Reserved[0], 0) << c.uid;  // the whole record is copied
    }
  }
}

TEST_F(UIDServeCacheTest, AbcdeDoesNotFindTheRecordOfAbcd) {
  Fill("uid:ABCD:ser:SRV-A:sdk:1:pwd:1:\n\n");
  UIDServeRecord out;
  EXPECT_EQ(LookupUIDServe("ABCDE-1", &out), -1);
}

TEST_F(UIDServeCacheTest, FirstRecordOfAPrefixWins) {
  Fill("uid:ABCD:ser:FIRST:sdk:0:pwd:0:\nuid:ABCD:ser:SECOND:sdk:1:pwd:1:\n\n");
  UIDServeRecord out;
  ASSERT_EQ(LookupUIDServe("ABCD-1", &out), 0);
  EXPECT_STREQ(out.szServer, "FIRST");
  EXPECT_EQ(out.s32Platform, 0);
}

TEST_F(UIDServeCacheTest, UidOver63CharactersIsNotLookedUp) {
  Fill("uid:ABCD:ser:SRV:sdk:0:pwd:0:\n\n");
  // Five characters plus 58 make 63, the longest uid accepted; one more is refused although the
  // prefix would match.
  const std::string at63 = "ABCD-" + std::string(58, '1');
  ASSERT_EQ(at63.size(), 63u);
  UIDServeRecord out;
  EXPECT_EQ(LookupUIDServe(at63.c_str(), &out), 0);
  EXPECT_EQ(LookupUIDServe((at63 + "1").c_str(), &out), -1);
  EXPECT_EQ(LookupUIDServe(nullptr, &out), -1);
  EXPECT_EQ(LookupUIDServe("ABCD", nullptr), -1);
}

TEST_F(UIDServeCacheTest, ReplaceDropsEveryEarlierRecord) {
  Fill("uid:OLD:ser:S:sdk:0:pwd:0:\n\n");
  Fill("uid:NEW:ser:S:sdk:0:pwd:0:\n\n");
  UIDServeRecord out;
  EXPECT_EQ(LookupUIDServe("OLD-1", &out), -1);
  EXPECT_EQ(LookupUIDServe("NEW-1", &out), 0);
  UIDServeList none;
  ReplaceRecords(&none);
  EXPECT_EQ(LookupUIDServe("NEW-1", &out), -1);
}

// Look-ups while the cache is replaced must always see one whole record of one generation.
TEST_F(UIDServeCacheTest, LookupsDuringReplacementSeeWholeRecords) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> found{0};
  auto body = [](int gen) {
    // Server, platform and encrypt all follow from the generation: 7 gives GEN7, 1 and 1. A mix of
    // an even and an odd generation therefore contradicts itself.
    const std::string g = std::to_string(gen);
    return "uid:ABCD:ser:GEN" + g + ":sdk:" + std::to_string(gen % 2) + ":pwd:" + std::to_string(gen % 2) + ":\n\n";
  };
  Fill(body(0));
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        UIDServeRecord out;
        if (LookupUIDServe("ABCD-1", &out) != 0) continue;
        found.fetch_add(1);
        const int gen = std::atoi(out.szServer + 3);
        if (std::strncmp(out.szServer, "GEN", 3) != 0 || out.s32Platform != gen % 2 || out.s32Encrypt != gen % 2)
          torn.fetch_add(1);
      }
    });
  }
  // Replace until the readers have seen many records, so the race is really exercised.
  for (int gen = 1; gen <= 300 || (found.load() < 2000 && gen < 1000000); ++gen) {
    // At least 300 replacements run; after that the loop ends at 2000 successful look-ups, or near
    // a million generations, so a cache that finds nothing fails the last check instead of looping
    // forever.
    UIDServeList list = ListOf(body(gen));
    ReplaceRecords(&list);
  }
  // The readers loop until this is set, so it must come before the joins.
  stop.store(true);
  for (auto &t : readers)
    t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(found.load(), 2000);
}

}  // namespace
}  // namespace rdz
