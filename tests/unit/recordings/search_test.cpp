// Recording search over the scripted device: packet joining, the drop-whole rule,
// the 400-response store of the extended form, refusal, silence and short packets,
// on plain and encrypted sessions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "recording_tunnel.h"

namespace rdz {
namespace {

using testing::Bytes;
using testing::Fill;
using testing::RecordingRig;
using testing::Reply;

constexpr uint32_t kSearch = 0x2001;
constexpr uint32_t kSearchEx = 0x4159;

// One search packet: a 12-byte header with the end flag at byte 8, then the data.
Bytes Packet(const Bytes &data, bool last, uint8_t junk = 0x5A) {
  Bytes b(12, junk);
  b[8] = last ? 1 : 0;
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

using SearchFn = decltype(&QVP2P_PBSearch);

class SearchTest : public ::testing::TestWithParam<bool> {
 protected:
  RecordingRig rig{GetParam()};
  const Bytes request = Fill(40, 1);
  const Bytes d1 = Fill(120, 10), d2 = Fill(120, 20), d3 = Fill(40, 30);

  void Answer(uint32_t command, std::vector<Reply> replies) { rig.dev->replies[command] = std::move(replies); }
  std::vector<Reply> ThreePackets() const {
    return {Reply{Packet(d1, false)}, Reply{Packet(d2, false)}, Reply{Packet(d3, true)}};
  }
  int32_t Run(SearchFn fn, Bytes &result) {
    return fn(rig.handle, request.data(), static_cast<uint32_t>(request.size()), result.data(),
              static_cast<uint32_t>(result.size()));
  }
  // The slot is empty once a search returned: nothing of it is left for the next command.
  void ExpectSlotEmpty() {
    MutexGuard guard(&rig.S()->csResponse);
    EXPECT_EQ(wire::LoadU32(rig.S()->au8RespSlot + wire::kCmdOffType), 0u);
  }
};

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, SearchTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Encrypted" : "Plain"; });

TEST_P(SearchTest, JoinsPacketsWithoutTheirHeaders) {
  ASSERT_TRUE(rig.loggedIn);
  for (auto [command, fn] : {std::pair<uint32_t, SearchFn>{kSearch, QVP2P_PBSearch}, {kSearchEx, QVP2P_PBSearchEx}}) {
    SCOPED_TRACE(command);
    Answer(command, ThreePackets());
    Bytes result(1000, 0xEE);
    ASSERT_EQ(Run(fn, result), 280);
    EXPECT_EQ(Bytes(result.begin(), result.begin() + 280), Concat({d1, d2, d3}));
    EXPECT_EQ(result[280], 0xEE);
    ExpectSlotEmpty();
  }
  auto sent = rig.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].command, kSearch);
  EXPECT_EQ(sent[1].command, kSearchEx);
  EXPECT_EQ(sent[0].body, request);
}

TEST_P(SearchTest, PacketThatDoesNotFitIsDroppedWholeOrEndsTheExtendedCopy) {
  ASSERT_TRUE(rig.loggedIn);
  // 0 + 132 fits 200; 120 + 132 does not and is dropped; 120 + 52 fits and ends.
  Answer(kSearch, ThreePackets());
  Bytes result(200, 0xEE);
  ASSERT_EQ(Run(QVP2P_PBSearch, result), 160);
  EXPECT_EQ(Bytes(result.begin(), result.begin() + 160), Concat({d1, d3}));
  EXPECT_EQ(result[160], 0xEE);
  ExpectSlotEmpty();

  // The extended form stops copying at the first packet that does not fit.
  Answer(kSearchEx, ThreePackets());
  Bytes ex(200, 0xEE);
  ASSERT_EQ(Run(QVP2P_PBSearchEx, ex), 120);
  EXPECT_EQ(Bytes(ex.begin(), ex.begin() + 120), d1);
  EXPECT_EQ(ex[120], 0xEE);
  ExpectSlotEmpty();
}

TEST_P(SearchTest, LastPacketThatDoesNotFitStillEndsTheSearch) {
  ASSERT_TRUE(rig.loggedIn);
  Answer(kSearch, {Reply{Packet(d1, false)}, Reply{Packet(d2, true)}});
  Bytes result(150, 0);
  ASSERT_EQ(Run(QVP2P_PBSearch, result), 120);
  // A later packet of the same code is the next search's, not a leftover.
  Answer(kSearch, {Reply{Packet(d3, true)}});
  ASSERT_EQ(Run(QVP2P_PBSearch, result), 40);
  EXPECT_EQ(Bytes(result.begin(), result.begin() + 40), d3);
}

TEST_P(SearchTest, ShortPacketsAreSkipped) {
  ASSERT_TRUE(rig.loggedIn);
  for (auto [command, fn] : {std::pair<uint32_t, SearchFn>{kSearch, QVP2P_PBSearch}, {kSearchEx, QVP2P_PBSearchEx}}) {
    SCOPED_TRACE(command);
    // Bodies of 5 and 11 bytes carry no whole header (one has a 1 where a flag would be).
    Bytes five(5, 0x01), eleven(11, 0x01);
    Answer(command, {Reply{five}, Reply{Packet(d1, false)}, Reply{eleven}, Reply{Packet(d3, true)}});
    Bytes result(1000, 0xEE);
    ASSERT_EQ(Run(fn, result), 160);
    EXPECT_EQ(Bytes(result.begin(), result.begin() + 160), Concat({d1, d3}));
    EXPECT_EQ(result[160], 0xEE);
    ExpectSlotEmpty();
  }
}

TEST_P(SearchTest, RefusalAndSilenceReturnWhatWasCollected) {
  ASSERT_TRUE(rig.loggedIn);
  for (auto [command, fn] : {std::pair<uint32_t, SearchFn>{kSearch, QVP2P_PBSearch}, {kSearchEx, QVP2P_PBSearchEx}}) {
    SCOPED_TRACE(command);
    Bytes result(1000, 0);
    Answer(command, {Reply{Packet(d1, false)}, Reply{{}, -1}});
    EXPECT_EQ(Run(fn, result), 120);
    EXPECT_EQ(Bytes(result.begin(), result.begin() + 120), d1);
    // A device that never sets the end flag: the packets so far after the time-out.
    test_seams::SetCommandTimeoutScale(10);
    Answer(command, {Reply{Packet(d2, false)}, Reply{Packet(d3, false)}});
    EXPECT_EQ(Run(fn, result), 160);
    EXPECT_EQ(Bytes(result.begin(), result.begin() + 160), Concat({d2, d3}));
    Answer(command, {});
    EXPECT_EQ(Run(fn, result), 0);
    test_seams::SetCommandTimeoutScale(50);
  }
}

// Four hundred packets take a few seconds of reader passes: on a plain session only;
// the encrypted form of the store is covered above.
class SearchExLargeTest : public SearchTest {};
INSTANTIATE_TEST_SUITE_P(Plain, SearchExLargeTest, ::testing::Values(false));

TEST_P(SearchExLargeTest, KeepsFourHundredAndReadsOnToTheEnd) {
  ASSERT_TRUE(rig.loggedIn);
  // Every packet takes a pass of the reader; the whole answer counts against one time-out.
  test_seams::SetCommandTimeoutScale(1000);
  std::vector<Reply> replies;
  Bytes expected;
  for (int i = 0; i < 410; ++i) {
    Bytes data = Fill(8, static_cast<uint8_t>(i));
    wire::StoreU32(data.data(), static_cast<uint32_t>(i));
    if (i < 400) expected.insert(expected.end(), data.begin(), data.end());
    replies.push_back(Reply{Packet(data, i == 409)});
  }
  Answer(kSearchEx, replies);
  Bytes result(8 * 410, 0xEE);
  ASSERT_EQ(Run(QVP2P_PBSearchEx, result), 8 * 400);
  EXPECT_EQ(Bytes(result.begin(), result.begin() + 8 * 400), expected);
  EXPECT_EQ(result[8 * 400], 0xEE);
  ExpectSlotEmpty();
  EXPECT_EQ(rig.dev->Pending(0), 0u);

  // The next search gets its own answer.
  test_seams::SetCommandTimeoutScale(50);
  Answer(kSearchEx, {Reply{Packet(d3, true)}});
  ASSERT_EQ(Run(QVP2P_PBSearchEx, result), 40);
  EXPECT_EQ(Bytes(result.begin(), result.begin() + 40), d3);
}

TEST_P(SearchTest, ArgumentsSessionAndSendFailures) {
  ASSERT_TRUE(rig.loggedIn);
  Bytes result(100, 0);
  for (SearchFn fn : {QVP2P_PBSearch, QVP2P_PBSearchEx}) {
    EXPECT_EQ(fn(nullptr, request.data(), 40, result.data(), 100), QVP2P_ERROR_PARAM);
    EXPECT_EQ(fn(rig.handle, nullptr, 40, result.data(), 100), QVP2P_ERROR_PARAM);
    EXPECT_EQ(fn(rig.handle, request.data(), 0, result.data(), 100), QVP2P_ERROR_PARAM);
    EXPECT_EQ(fn(rig.handle, request.data(), 40, nullptr, 100), QVP2P_ERROR_PARAM);
    EXPECT_EQ(fn(rig.handle, request.data(), 40, result.data(), 0), QVP2P_ERROR_PARAM);
  }
  EXPECT_TRUE(rig.Sent().empty());

  rig.dev->sendResult = QVP2P_ERROR_WRITE;
  EXPECT_EQ(Run(QVP2P_PBSearch, result), QVP2P_ERROR_WRITE);
  EXPECT_EQ(Run(QVP2P_PBSearchEx, result), QVP2P_ERROR_WRITE);
  rig.dev->sendResult = 0;

  // A device session found broken is closed and reopened first; a reopen that the
  // device refuses is the search's result, and nothing is sent.
  int logins = rig.dev->Count("Login");
  rig.channels->ScriptConnectCheck({-3});
  rig.dev->loginResults = {QVP2P_ERROR_PASSWORD};
  EXPECT_EQ(Run(QVP2P_PBSearch, result), QVP2P_ERROR_PASSWORD);
  ASSERT_FALSE(rig.dev->closedIds.empty());
  EXPECT_EQ(rig.dev->closedIds.front(), rig.dev->sessionId);
  EXPECT_EQ(rig.dev->Count("Login"), logins + 1);
  EXPECT_EQ(rig.S()->m_s32Handle.load(), -1);
  EXPECT_TRUE(rig.Sent().empty());

  // The next search reopens it and runs.
  Answer(kSearch, {Reply{Packet(d3, true)}});
  EXPECT_EQ(Run(QVP2P_PBSearch, result), 40);
  EXPECT_EQ(rig.dev->Count("Login"), logins + 2);
}

}  // namespace
}  // namespace rdz
