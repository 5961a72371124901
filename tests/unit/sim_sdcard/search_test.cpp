// Search answers: which recordings a range finds, and how they are split into packets.
#include <gtest/gtest.h>

#include "sdcard/sdcard.h"
#include "sdcard_test_util.h"
#include "proto/device_wire.h"

namespace rdz::sim {
namespace {

struct Unpacked {
  std::vector<Recording> records;
  size_t packets = 0;
};

// Checks the packet headers (numbers, counts, the end flag on the last only) and
// returns the records.
Unpacked Unpack(const SearchReply &reply) {
  // The checks are EXPECTs because gtest's ASSERT macros need a function that returns void.
  Unpacked u;
  u.packets = reply.packets.size();
  for (size_t i = 0; i < reply.packets.size(); ++i) {
    const auto &p = reply.packets[i];
    EXPECT_GE(p.size(), kSearchPacketHeaderSize);
    EXPECT_LE(p.size(), wire::kMaxCmdBody);
    // Packets are numbered from 0 in the order they are sent.
    EXPECT_EQ(wire::LoadU32(p.data()), i);
    const uint32_t count = wire::LoadU32(p.data() + 4);
    // The size must match the count exactly, with no padding. With a 12-byte header and 64-byte
    // records, a packet of two records is 140 bytes.
    EXPECT_EQ(p.size(), kSearchPacketHeaderSize + count * kSearchRecordSize);
    // Byte 8 is the end flag. A single packet is also the last one, so it must carry it.
    EXPECT_EQ(p[8], i + 1 == reply.packets.size() ? 1 : 0) << "packet " << i;
    for (uint32_t k = 0; k < count; ++k)
      u.records.push_back(LoadSearchRecord(p.data() + kSearchPacketHeaderSize + k * kSearchRecordSize));
  }
  return u;
}

// Opens the shared sample folder anew for each test, so a test gets its own card object over the
// same files.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SdCardOptions o;
    o.folder = test::SampleFolder();
    std::string error;
    ASSERT_EQ(card_.Open(o, &error), 0) << error;
  }
  // Sends the range through its wire form, so parsing the request body is tested together with the
  // search itself.
  SearchReply Search(const char *from, const char *to, const SearchOptions &options = {}) {
    SearchRequest r;
    EXPECT_TRUE(ParseDateTime(from, &r.from));
    EXPECT_TRUE(ParseDateTime(to, &r.to));
    const auto body = BuildSearchRequest(r);
    return SearchPackets(card_, body.data(), body.size(), options);
  }
  SdCard card_;
};

TEST_F(SearchTest, RangesFindNoneOneOrAll) {
  struct Case {
    const char *from;
    const char *to;
    std::vector<uint32_t> ids;
  };
  // Both ends of a range are inclusive, and a clip matches when any part of it overlaps. Clip 2
  // runs from 10:10:00 to 10:10:05, so a range ending at 10:10:00 finds it, while one from
  // 10:00:05 to 10:09:59 falls between it and clip 1, which ends at 10:00:04.
  const Case cases[] = {
      {"2024-01-01T09:00:00", "2024-01-01T09:59:59", {}},
      {"2024-01-01T10:00:05", "2024-01-01T10:09:59", {}},  // between clips 1 and 2
      {"2024-01-01T10:10:04", "2024-01-01T10:10:04", {2}},  // inside clip 2
      {"2024-01-01T10:05:00", "2024-01-01T10:10:00", {2}},  // touches clip 2's start
      {"2024-01-01T10:20:06", "2024-01-01T12:00:00", {3}},  // touches clip 3's end
      {"2024-01-01T00:00:00", "2024-01-02T00:00:00", {1, 2, 3}},
  };
  for (const auto &c : cases) {
    const SearchReply reply = Search(c.from, c.to);
    ASSERT_TRUE(reply.answer);
    EXPECT_EQ(reply.result, 0);
    const Unpacked u = Unpack(reply);
    EXPECT_EQ(u.packets, 1u) << c.from;  // an empty answer still ends the search
    std::vector<uint32_t> ids;
    for (const auto &r : u.records)
      ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.from << " .. " << c.to;
  }
}

TEST_F(SearchTest, RecordsCarryNameStartDurationAndSize) {
  const Unpacked u = Unpack(Search("2024-01-01T00:00:00", "2024-01-02T00:00:00"));
  // Must be an ASSERT, since the loop below indexes three records.
  ASSERT_EQ(u.records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Recording &want = card_.Recordings()[i];
    EXPECT_EQ(u.records[i].fileName, want.fileName);
    EXPECT_EQ(u.records[i].start, want.start);
    EXPECT_EQ(u.records[i].durationMs, want.durationMs);
    EXPECT_EQ(u.records[i].size, want.size);
    EXPECT_EQ(u.records[i].kind, kRecordingKindFile);
  }
}

TEST(SearchSplit, PacketSizeDecidesRecordsPerPacket) {
  struct Case {
    uint32_t packetBytes;
    uint32_t extra;
    uint32_t perPacket;
    size_t packets;
  };
  // The count per packet is (packetBytes - 12) / 64 rounded down, then held between 1 and 79. For
  // 5120 that is 5108 / 64 = 79; for 100000 it would be 1562, so the upper bound applies; for 0
  // the lower bound does. The 63 spare bytes in the fourth case are one short of a third record.
  // The packet count covers the 3 clips plus the extra records, so 447 extra at one a packet give
  // 450.
  const Case cases[] = {
      {5120, 0, 79, 1},
      {5120, 157, 79, 3},       // 160 records: 79 + 79 + 2
      {12 + 2 * 64, 0, 2, 2},   // 3 records: 2 + 1
      {12 + 2 * 64 + 63, 0, 2, 2},
      {0, 0, 1, 3},             // too small for one: still one a packet
      {100000, 0, 79, 1},       // never past a response body
      {76, 447, 1, 450},        // more packets than the client's store of 400
  };
  for (const auto &c : cases) {
    SdCard card;
    SdCardOptions o;
    o.folder = test::SampleFolder();
    o.extraRecords = c.extra;
    std::string error;
    ASSERT_EQ(card.Open(o, &error), 0) << error;
    // Checks the arithmetic by itself first, so a wrong split can be told from a wrong packet
    // layout.
    EXPECT_EQ(RecordsPerPacket(c.packetBytes), c.perPacket);
    SearchOptions so;
    so.packetBytes = c.packetBytes;
    // The range has to take in the clips and all the extra records, because the total below counts
    // on none being left out.
    const auto body = BuildSearchRequest(SearchRequest{DateTime{2024, 1, 1, 0, 0, 0}, DateTime{2025, 1, 1, 0, 0, 0}});
    const SearchReply reply = SearchPackets(card, body.data(), body.size(), so);
    const Unpacked u = Unpack(reply);
    EXPECT_EQ(u.packets, c.packets) << c.packetBytes << "/" << c.extra;
    ASSERT_EQ(u.records.size(), 3u + c.extra);
    for (size_t i = 0; i < u.records.size(); ++i) {
      // Extra records continue the numbering of the clips: with 157 extra, ids run from 1 to 160
      // across the three packets.
      EXPECT_EQ(u.records[i].id, i + 1);  // in order, none lost or repeated
      EXPECT_EQ(u.records[i].kind, i < 3 ? kRecordingKindFile : kRecordingKindListed);
    }
  }
}

// A refusal is an answer with result -1 and no packets, while silence is no answer at all, so a
// caller must look at the answer flag before the result.
TEST_F(SearchTest, RefusalSilenceAndShortRequests) {
  SearchOptions refuse;
  refuse.refuse = true;
  SearchReply r = Search("2024-01-01T00:00:00", "2024-01-02T00:00:00", refuse);
  EXPECT_TRUE(r.answer);
  EXPECT_EQ(r.result, -1);
  EXPECT_TRUE(r.packets.empty());

  SearchOptions silent;
  silent.silent = true;
  r = Search("2024-01-01T00:00:00", "2024-01-02T00:00:00", silent);
  EXPECT_FALSE(r.answer);

  // One byte less than a full request is enough to be refused. The null body has length 0, so the
  // length has to be checked before anything is read.
  const auto body = BuildSearchRequest({});
  r = SearchPackets(card_, body.data(), body.size() - 1, {});
  EXPECT_EQ(r.result, -1);
  r = SearchPackets(card_, nullptr, 0, {});
  EXPECT_EQ(r.result, -1);
}

}  // namespace
}  // namespace rdz::sim
