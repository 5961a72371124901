// Talk: the start and stop requests, the PPCS chunk-per-frame path and the PPPP
// batching of five chunks, with the bounds of the batch buffer.
#include <gtest/gtest.h>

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

// The talk fields change only once the device has agreed. A refusal gives QVP2P_ERROR_RESULT and
// silence gives QVP2P_ERROR_TIMEOUT, and after either the session is as it was before the call.
TEST_F(PpppTalk, RefusedStartOrStopLeavesTheTalkFields) {
  dev->replies[0x1011] = {Reply{{}, -1}};
  EXPECT_EQ(QVP2P_StartVoice(handle, 9), QVP2P_ERROR_RESULT);
  EXPECT_EQ(S()->s32TalkOn.load(), 0);
  EXPECT_EQ(S()->u32TalkParam, 0u);
  dev->replies[0x1011] = {Reply{}};
  ASSERT_EQ(QVP2P_StartVoice(handle, 9), 0);
  // Puts one chunk in the batch, so the refused stop below has something it could wrongly throw
  // away.
  ASSERT_EQ(Send(Pattern(100, 1)), 0);
  dev->replies[0x1012] = {Reply{{}, -1}};
  EXPECT_EQ(QVP2P_StopVoice(handle), QVP2P_ERROR_RESULT);
  EXPECT_EQ(S()->s32TalkOn.load(), 1);
  EXPECT_EQ(S()->u32TalkLen, 100u);
  EXPECT_EQ(S()->u32TalkCount, 1u);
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

// Three chunks hold 900 bytes. Adding 300 makes 1200 and adding 124 makes 1024, and both are
// dropped with result 0 and without being counted. That is why the 100 bytes are the fourth chunk
// and the 23 bytes the fifth, at 1023 in total.
TEST_F(PpppTalk, ChunksThatDoNotFitBehindTheHeldOnesAreDropped) {
  Bytes a = Pattern(300, 1), b = Pattern(300, 2), c = Pattern(300, 3);
  for (const Bytes &x : {a, b, c}) EXPECT_EQ(Send(x), 0);
  EXPECT_EQ(Send(Pattern(300, 4)), 0);  // 1200 bytes would not fit
  EXPECT_EQ(Send(Pattern(124, 5)), 0);  // 1024 would not fit either: the sum must stay below
  EXPECT_EQ(S()->u32TalkCount, 3u);
  Bytes d = Pattern(100, 6), e = Pattern(23, 7);
  EXPECT_EQ(Send(d), 0);
  EXPECT_TRUE(dev->TalkFrames().empty());
  EXPECT_EQ(Send(e), 0);  // 1023 bytes, the fifth chunk
  auto sent = dev->TalkFrames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Joined({a, b, c, d, e}));
}

// Had the four held chunks survived the stop, the first fresh one would have completed their batch
// and a frame of 210 bytes would have gone out.
TEST_F(PpppTalk, StopDiscardsHeldChunks) {
  ASSERT_EQ(QVP2P_StartVoice(handle, 1), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Send(Pattern(50, 9)), 0);
  ASSERT_EQ(QVP2P_StopVoice(handle), 0);
  std::vector<Bytes> fresh;
  for (int i = 0; i < 5; ++i) fresh.push_back(Pattern(10, static_cast<uint8_t>(i)));
  // Sending does not depend on talk being on: these chunks are batched although the voice was
  // stopped.
  for (const Bytes &x : fresh) Send(x);
  auto sent = dev->TalkFrames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Joined({fresh[0], fresh[1], fresh[2], fresh[3], fresh[4]}));
}

// An empty buffer takes a chunk of up to 1024 bytes, but behind held data the sum must stay below
// 1024. With 10 bytes held, 1023 more would make 1033.
TEST_F(PpppTalk, BatchBufferBoundsWithAndWithoutHeldChunks) {
  struct Case {
    bool held;
    size_t length;
    int32_t result;
    uint32_t countAfter;
    uint32_t lenAfter;
  };
  const Case cases[] = {
      {false, 1023, 0, 1, 1023},
      {false, 1024, 0, 1, 1024},
      {false, 1025, QVP2P_ERROR_PARAM, 0, 0},  // no room at all: refused, nothing held
      {true, 1023, 0, 1, 10},                  // does not fit behind 10 bytes: dropped
      {true, 1024, 0, 1, 10},
      {true, 1025, QVP2P_ERROR_PARAM, 1, 10},  // larger than any frame: refused
  };
  for (const Case &c : cases) {
    // Emptied by hand, because a case can leave a chunk held and five of them across cases would
    // trigger a send.
    S()->u32TalkCount = 0;
    S()->u32TalkLen = 0;
    if (c.held) {
      ASSERT_EQ(Send(Pattern(10, 1)), 0);
    }
    EXPECT_EQ(Send(Pattern(c.length, 2)), c.result) << c.held << " " << c.length;
    EXPECT_EQ(S()->u32TalkCount, c.countAfter) << c.held << " " << c.length;
    EXPECT_EQ(S()->u32TalkLen, c.lenAfter) << c.held << " " << c.length;
  }
  EXPECT_TRUE(dev->TalkFrames().empty());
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

}  // namespace
}  // namespace rdz
