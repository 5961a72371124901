// Talk: the start and stop requests, the PPCS chunk-per-frame path and the PPPP
// batching of five chunks, with the bounds of the batch buffer.
#include <gtest/gtest.h>

#include <vector>

#include "media_session.h"

namespace rdz {
namespace {

using testing::Bytes;
using testing::MediaSession;
using testing::Pattern;
using testing::Reply;

// Runs the session on the platform whose voice chunks are gathered in a batch buffer. A chunk that
// is only held returns 0; the fifth one sends the whole batch as one frame.
class PpppTalk : public MediaSession {
 protected:
  PpppTalk() : MediaSession(kPlatformPppp) {}
  int32_t Send(const Bytes &chunk) {
    return QVP2P_SendVoiceData(handle, chunk.data(), static_cast<uint32_t>(chunk.size()), 0, 0);
  }
  Bytes Joined(std::initializer_list<Bytes> chunks) {
    Bytes all;
    for (const Bytes &c : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
};

// Both bodies are two 32-bit values. The first is 1 in each; the second carries the caller's
// parameter on start and stays 0 on stop.
TEST_F(PpppTalk, StartAndStopSendTheirRequests) {
  ASSERT_EQ(QVP2P_StartVoice(handle, 0x55), 0);
  EXPECT_EQ(S()->s32TalkOn.load(), 1);
  EXPECT_EQ(S()->u32TalkParam, 0x55u);
  ASSERT_EQ(QVP2P_StopVoice(handle), 0);
  EXPECT_EQ(S()->s32TalkOn.load(), 0);
  auto reqs = dev->Requests();
  ASSERT_GE(reqs.size(), 2u);
  Bytes start(8, 0), stop(8, 0);
  wire::StoreU32(start.data(), 1);
  wire::StoreU32(start.data() + 4, 0x55);
  wire::StoreU32(stop.data(), 1);
  // Addressed from the end, so that requests made while the session was set up do not matter.
  EXPECT_EQ(reqs[reqs.size() - 2].command, 0x1011u);
  EXPECT_EQ(reqs[reqs.size() - 2].body, start);
  EXPECT_EQ(reqs.back().command, 0x1012u);
  EXPECT_EQ(reqs.back().body, stop);
}

TEST_F(PpppTalk, RefusedStartOrStopLeavesTheTalkFields) {
  dev->replies[0x1011] = {Reply{{}, -1}};
  EXPECT_EQ(QVP2P_StartVoice(handle, 9), QVP2P_ERROR_RESULT);
  EXPECT_EQ(S()->s32TalkOn.load(), 0);
  EXPECT_EQ(S()->u32TalkParam, 0u);
  dev->replies[0x1011] = {Reply{}};
  ASSERT_EQ(QVP2P_StartVoice(handle, 9), 0);
  ASSERT_EQ(Send(Pattern(100, 1)), 0);
  dev->replies[0x1012] = {Reply{{}, -1}};
  EXPECT_EQ(QVP2P_StopVoice(handle), QVP2P_ERROR_RESULT);
  EXPECT_EQ(S()->s32TalkOn.load(), 1);
  // The held chunk went out ahead of the stop request, refused or not.
  ASSERT_EQ(dev->TalkFrames().size(), 1u);
  EXPECT_EQ(dev->TalkFrames()[0], Pattern(100, 1));
  EXPECT_EQ(S()->u32TalkLen, 0u);
  EXPECT_EQ(S()->u32TalkCount, 0u);
  dev->replies.erase(0x1012);  // no answer at all
  EXPECT_EQ(QVP2P_StopVoice(handle), QVP2P_ERROR_TIMEOUT);
  EXPECT_EQ(S()->s32TalkOn.load(), 1);
}

TEST_F(PpppTalk, NullHandleAndBadChunksAreRefused) {
  size_t before = dev->Requests().size();
  EXPECT_EQ(QVP2P_StartVoice(nullptr, 1), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_StopVoice(nullptr), QVP2P_ERROR_PARAM);
  EXPECT_EQ(dev->Requests().size(), before);
  Bytes chunk = Pattern(10, 1);
  EXPECT_EQ(QVP2P_SendVoiceData(nullptr, chunk.data(), 10, 0, 0), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SendVoiceData(handle, nullptr, 10, 0, 0), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SendVoiceData(handle, chunk.data(), 0, 0, 0), QVP2P_ERROR_PARAM);
  // A lost device session has an error code of its own, apart from the bad arguments above.
  S()->m_s32Handle = -1;
  EXPECT_EQ(QVP2P_SendVoiceData(handle, chunk.data(), 10, 0, 0), QVP2P_ERROR_HANDLE);
  // The real id goes back, so the session can be used and ended as usual.
  S()->m_s32Handle = dev->sessionId;
  EXPECT_EQ(S()->u32TalkCount, 0u);
  EXPECT_TRUE(dev->TalkFrames().empty());
}

TEST_F(PpppTalk, FiveChunksOf164GoAsOneFrameWithTheSendsResult) {
  // An error on purpose: the first four calls return 0 because nothing is sent yet, and only the
  // fifth can pass this value on.
  dev->talkResult = QVP2P_ERROR_BUF;
  std::vector<Bytes> chunks;
  for (int i = 0; i < 5; ++i) chunks.push_back(Pattern(164, static_cast<uint8_t>(i)));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Send(chunks[i]), 0);
  EXPECT_TRUE(dev->TalkFrames().empty());
  EXPECT_EQ(Send(chunks[4]), QVP2P_ERROR_BUF);
  auto sent = dev->TalkFrames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Joined({chunks[0], chunks[1], chunks[2], chunks[3], chunks[4]}));
  // The batch of 820 bytes is emptied even though the send failed, so these chunks are not tried
  // again.
  EXPECT_EQ(S()->u32TalkLen, 0u);
  EXPECT_EQ(S()->u32TalkCount, 0u);
}

TEST_F(PpppTalk, AChunkThatDoesNotFitSendsTheHeldOnesFirst) {
  dev->talkResult = QVP2P_ERROR_BUF;
  Bytes a = Pattern(300, 1), b = Pattern(300, 2), c = Pattern(300, 3), d = Pattern(300, 4);
  for (const Bytes &x : {a, b, c}) EXPECT_EQ(Send(x), 0);
  EXPECT_TRUE(dev->TalkFrames().empty());
  // 1200 bytes would not fit one frame: the three held chunks go on their own, and
  // the call reports that send.
  EXPECT_EQ(Send(d), QVP2P_ERROR_BUF);
  auto sent = dev->TalkFrames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Joined({a, b, c}));
  EXPECT_EQ(S()->u32TalkCount, 1u);
  EXPECT_EQ(S()->u32TalkLen, 300u);
  // Exactly 1024 bytes fit.
  Bytes e = Pattern(724, 5);
  EXPECT_EQ(Send(e), 0);
  EXPECT_EQ(dev->TalkFrames().size(), 1u);
  EXPECT_EQ(S()->u32TalkLen, 1024u);
}

TEST_F(PpppTalk, StopSendsTheHeldChunksBeforeItsRequest) {
  ASSERT_EQ(QVP2P_StartVoice(handle, 1), 0);
  std::vector<Bytes> held;
  for (int i = 0; i < 4; ++i) held.push_back(Pattern(50, static_cast<uint8_t>(9 + i)));
  for (const Bytes &x : held) ASSERT_EQ(Send(x), 0);
  const size_t requestsBefore = dev->Requests().size();
  ASSERT_EQ(QVP2P_StopVoice(handle), 0);
  auto sent = dev->TalkFrames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Joined({held[0], held[1], held[2], held[3]}));
  // The frame went out before the stop request reached the device.
  EXPECT_EQ(dev->TalkAfterRequests()[0], requestsBefore);
  EXPECT_EQ(dev->Requests().back().command, 0x1012u);
  // The next talk starts on an empty batch.
  std::vector<Bytes> fresh;
  for (int i = 0; i < 5; ++i) fresh.push_back(Pattern(10, static_cast<uint8_t>(i)));
  for (const Bytes &x : fresh) Send(x);
  sent = dev->TalkFrames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], Joined({fresh[0], fresh[1], fresh[2], fresh[3], fresh[4]}));
  // Nothing held: a stop sends no frame.
  ASSERT_EQ(QVP2P_StopVoice(handle), 0);
  EXPECT_EQ(dev->TalkFrames().size(), 2u);
}

TEST_F(PpppTalk, BatchBufferBoundsWithAndWithoutHeldChunks) {
  struct Case {
    bool held;
    size_t length;
    int32_t result;
    uint32_t countAfter;
    uint32_t lenAfter;
    size_t framesSent;  // the 10 held bytes went out on their own
  };
  const Case cases[] = {
      {false, 1023, 0, 1, 1023, 0},
      {false, 1024, 0, 1, 1024, 0},
      {false, 1025, QVP2P_ERROR_PARAM, 0, 0, 0},  // no room at all: refused, nothing held
      {true, 1014, 0, 2, 1024, 0},                 // fits behind 10 bytes exactly
      {true, 1015, QVP2P_ERROR_BUF, 1, 1015, 1},   // does not fit: the 10 go first
      {true, 1024, QVP2P_ERROR_BUF, 1, 1024, 1},
      {true, 1025, QVP2P_ERROR_PARAM, 1, 10, 0},   // larger than any frame: refused
  };
  dev->talkResult = QVP2P_ERROR_BUF;
  for (const Case &c : cases) {
    S()->u32TalkCount = 0;
    S()->u32TalkLen = 0;
    const size_t before = dev->TalkFrames().size();
    if (c.held) {
      ASSERT_EQ(Send(Pattern(10, 1)), 0);
    }
    EXPECT_EQ(Send(Pattern(c.length, 2)), c.result) << c.held << " " << c.length;
    EXPECT_EQ(S()->u32TalkCount, c.countAfter) << c.held << " " << c.length;
    EXPECT_EQ(S()->u32TalkLen, c.lenAfter) << c.held << " " << c.length;
    auto sent = dev->TalkFrames();
    ASSERT_EQ(sent.size(), before + c.framesSent) << c.held << " " << c.length;
    if (c.framesSent != 0) {
      EXPECT_EQ(sent.back(), Pattern(10, 1));
    }
  }
}

// Runs the session on the platform that does no batching: a chunk goes out within its own call, so
// that call returns the send's result.
class PpcsTalkSession : public MediaSession {
 protected:
  PpcsTalkSession() : MediaSession(kPlatformPpcs) {}
};

TEST_F(PpcsTalkSession, EveryChunkIsOneFrameAtOnce) {
  dev->talkResult = 0;
  // 2000 bytes is more than the other platform's batch buffer could take; here that bound does not
  // apply.
  for (size_t n : {1u, 164u, 2000u}) {
    Bytes chunk = Pattern(n, static_cast<uint8_t>(n));
    EXPECT_EQ(QVP2P_SendVoiceData(handle, chunk.data(), static_cast<uint32_t>(n), 3, 4), 0);
    ASSERT_FALSE(dev->TalkFrames().empty());
    EXPECT_EQ(dev->TalkFrames().back(), chunk);
  }
  EXPECT_EQ(dev->TalkFrames().size(), 3u);
  dev->talkResult = QVP2P_ERROR_BUF;
  Bytes one = Pattern(8, 1);
  EXPECT_EQ(QVP2P_SendVoiceData(handle, one.data(), 8, 0, 0), QVP2P_ERROR_BUF);
  // A chunk whose frame can never fit the 4 MiB send buffer is refused at the door.
  EXPECT_EQ(QVP2P_SendVoiceData(handle, one.data(), 4194304 - 15, 0, 0), QVP2P_ERROR_PARAM);
  // Close to the 32-bit limit, where adding even 16 wraps round to 8 and would look like a small
  // frame. The buffer has just 8 bytes, so the refusal must come before any are read.
  EXPECT_EQ(QVP2P_SendVoiceData(handle, one.data(), 0xFFFFFFF8u, 0, 0), QVP2P_ERROR_PARAM);
  // Three good sends and the one that returned an error; the two refused lengths never reached the
  // device.
  EXPECT_EQ(dev->TalkFrames().size(), 4u);
}

// Talk asks the tunnel's rules, never its platform: a PPCS tunnel whose rules batch
// talk holds the chunks as PPPP does, and a PPPP tunnel whose rules do not sends
// each chunk at once.
class RulesTalk : public MediaSession, public ::testing::WithParamInterface<int32_t> {
 protected:
  RulesTalk() : MediaSession(GetParam()) {
    swapped = GetParam() == kPlatformPpcs ? kPpcsSessionRules : kPpppSessionRules;
    swapped.talkBatches = !swapped.talkBatches;
    dev->rules = &swapped;
  }
  SessionRules swapped{};
};

TEST_P(RulesTalk, BatchingFollowsTheTunnelsRules) {
  const Bytes chunk = Pattern(164, 7);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(QVP2P_SendVoiceData(handle, chunk.data(), 164, 0, 0), 0);
  }
  if (swapped.talkBatches) {
    EXPECT_TRUE(dev->TalkFrames().empty());
    ASSERT_EQ(QVP2P_SendVoiceData(handle, chunk.data(), 164, 0, 0), 0);
    ASSERT_EQ(dev->TalkFrames().size(), 1u);
    EXPECT_EQ(dev->TalkFrames()[0].size(), 5u * 164u);
  } else {
    EXPECT_EQ(dev->TalkFrames().size(), 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothPlatforms, RulesTalk, ::testing::Values(kPlatformPpcs, kPlatformPppp));

}  // namespace
}  // namespace rdz
