// The channel workers over a fake wire: what reaches channels 3 and 5, the key-frame
// hook, the close fault, a wire that breaks, and the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "sdcard_test_util.h"
#include "sdcard/sdcard_worker.h"
#include "proto/device_wire.h"

namespace rdz::sim {
namespace {

// Collects what the workers write. Waits are bounded only so that a broken worker
// fails the test instead of hanging it.
class FakeWire {
 public:
  // The callbacks keep a pointer to this object, so it must outlive the workers. The tests declare
  // the wire before the workers, which are therefore destroyed first.
  SdCardIo Io() {
    SdCardIo io;
    io.write = [this](uint8_t channel, const std::vector<uint8_t> &bytes) {
      std::lock_guard<std::mutex> lock(mu_);
      // A broken wire fails before anything is stored, so a failed write leaves no bytes in the
      // channel.
      if (broken_) return -1;
      auto &out = channels_[channel];
      out.insert(out.end(), bytes.begin(), bytes.end());
      ++writes_;
      cv_.notify_all();
      return 0;
    };
    io.close = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      cv_.notify_all();
    };
    // Stands in for encryption with a change that is easy to predict. It flips 96 bytes after the
    // header and leaves the header alone, so the stream can still be split into frames.
    io.encryptKeyFrame = [this](std::vector<uint8_t> &frame) {
      std::lock_guard<std::mutex> lock(mu_);
      ++encrypted_;
      for (size_t i = wire::kAvHeaderSize; i < wire::kAvHeaderSize + 96; ++i)
        frame[i] ^= 0xFF;
    };
    return io;
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    // The predicate runs with the mutex held, so it must read the fields directly. Calling Channel
    // from it would lock the same mutex twice and deadlock. The result is false if 20 s pass
    // first.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(*this); });
  }
  std::vector<uint8_t> Channel(uint8_t c) {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so the caller can parse it while workers go on writing. A channel never
    // written gives an empty vector.
    return channels_[c];
  }
  void Break() {
    std::lock_guard<std::mutex> lock(mu_);
    broken_ = true;
  }

  // Public for the predicates, which read these under the lock. Tests also read them without it,
  // but only after the workers have been stopped or joined.
  std::map<uint8_t, std::vector<uint8_t>> channels_;
  uint32_t writes_ = 0;
  uint32_t encrypted_ = 0;
  bool closed_ = false;
  bool broken_ = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto card = std::make_shared<SdCard>();
    SdCardOptions o;
    o.folder = test::SampleFolder();
    std::string error;
    ASSERT_EQ(card->Open(o, &error), 0) << error;
    card_ = card;
  }
  std::shared_ptr<SdCardSession> Session(SdCardBehaviour b) {
    b.playback.speedPercent = 0;  // no pacing: the test never waits on real time
    return std::make_shared<SdCardSession>(card_, b);
  }
  std::shared_ptr<const SdCard> card_;
};

bool EndsWithEndMarker(const std::vector<uint8_t> &stream) {
  // The whole stream is split again at each check, and the marker counts only as the last frame.
  const auto frames = SplitAvStream(stream);
  return !frames.empty() && frames.back().flag == wire::kFlagEndOfStream;
}

bool EndsWithEndRecord(const std::vector<uint8_t> &stream) {
  const auto records = SplitDownloadStream(stream);
  return !records.empty() && records.back().kind == kDownloadKindEnd;
}

TEST_F(WorkerTest, PlaybackAndDownloadRunSideBySide) {
  auto session = Session({});
  FakeWire wire;
  SdCardWorkers workers(session, wire.Io());
  ControlRecord start;
  start.id = 1;
  start.code = kControlStart;
  const auto control = BuildControlRecord(start);
  ASSERT_EQ(session->Handle(kCmdPlayControl, control.data(), control.size()).result, 0);
  const auto request = BuildDownloadRequest({3, {}});
  ASSERT_EQ(session->Handle(kCmdDownloadStart, request.data(), request.size()).result, 0);
  // One kick comes after both starts and has to serve both channels.
  workers.Kick();
  ASSERT_TRUE(wire.WaitFor([](FakeWire &w) {
    return EndsWithEndMarker(w.channels_[wire::kChannelPlayback]) && EndsWithEndRecord(w.channels_[wire::kChannelDownload]);
  }));
  // After Stop no worker writes any more, so the plain reads of the wire's fields below do not
  // race.
  workers.Stop();

  // Channel 3: the stored stream (key frames through the hook), then the end marker.
  const auto stored = SplitAvStream(test::ReadFile(card_->Find(1)->path));
  const auto sent = SplitAvStream(wire.Channel(wire::kChannelPlayback));
  // The one additional frame is the end marker, which is sent but not stored in the file.
  ASSERT_EQ(sent.size(), stored.size() + 1);
  uint32_t keys = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    std::vector<uint8_t> want = stored[i].bytes;
    // Applies the hook's change to the stored key frames to get what the wire should have seen.
    // Other frames must arrive unchanged.
    if (stored[i].frameType == wire::kFrameTypeKey) {
      ++keys;
      for (size_t k = wire::kAvHeaderSize; k < wire::kAvHeaderSize + 96; ++k)
        want[k] ^= 0xFF;
    }
    ASSERT_EQ(sent[i].bytes, want) << "frame " << i;
  }
  // The byte comparison alone would miss a hook that ran three times on a frame, because two of
  // the flips cancel out. The count catches it.
  EXPECT_EQ(wire.encrypted_, keys);
  // Channel 5: the file, byte for byte.
  EXPECT_EQ(test::JoinData(SplitDownloadStream(wire.Channel(wire::kChannelDownload))),
            test::ReadFile(card_->Find(3)->path));
}

TEST_F(WorkerTest, CloseFaultClosesTheSession) {
  SdCardBehaviour b;
  // The fault is set to three records, so exactly three must be on the wire when the close
  // arrives, and none may follow.
  b.download.closeAfterRecords = 3;
  auto session = Session(b);
  FakeWire wire;
  SdCardWorkers workers(session, wire.Io());
  const auto request = BuildDownloadRequest({2, {}});
  ASSERT_EQ(session->Handle(kCmdDownloadStart, request.data(), request.size()).result, 0);
  workers.Kick();
  ASSERT_TRUE(wire.WaitFor([](FakeWire &w) { return w.closed_; }));
  workers.Stop();
  EXPECT_EQ(SplitDownloadStream(wire.Channel(wire::kChannelDownload)).size(), 3u);
}

TEST_F(WorkerTest, StopJoinsAPausedWorker) {
  // Built without the Session helper, which would turn pacing off. At real-time pace the 5 s clip
  // is still running when the pause arrives.
  auto session = std::make_shared<SdCardSession>(card_, SdCardBehaviour{});  // real-time pace
  FakeWire wire;
  auto workers = std::make_unique<SdCardWorkers>(session, wire.Io());
  workers->Kick();  // nothing started yet: no thread
  ControlRecord start;
  start.id = 2;
  start.code = kControlStart;
  const auto control = BuildControlRecord(start);
  ASSERT_EQ(session->Handle(kCmdPlayControl, control.data(), control.size()).result, 0);
  workers->Kick();
  ASSERT_TRUE(wire.WaitFor([](FakeWire &w) { return w.writes_ >= 2; }));  // V0 and A0 go at once
  ControlRecord pause = start;
  pause.code = kControlPause;
  const auto pauseBody = BuildControlRecord(pause);
  ASSERT_EQ(session->Handle(kCmdPlayControl, pauseBody.data(), pauseBody.size()).result, 0);
  // The paused worker has nothing to send and no resume is coming, so the destructor must wake it.
  // If it did not, the test would hang here, as no bounded wait covers this join.
  workers.reset();  // joins the paused worker
  const auto sent = SplitAvStream(wire.Channel(wire::kChannelPlayback));
  // A missing end marker shows that the worker was stopped partway and did not simply reach the
  // end of the clip.
  EXPECT_FALSE(EndsWithEndMarker(wire.Channel(wire::kChannelPlayback)));
  EXPECT_GE(sent.size(), 2u);
}

TEST_F(WorkerTest, BrokenWireEndsTheWorker) {
  auto session = Session({});
  FakeWire wire;
  // The wire breaks before the workers exist, so no write can succeed.
  wire.Break();
  SdCardWorkers workers(session, wire.Io());
  const auto request = BuildDownloadRequest({1, {}});
  ASSERT_EQ(session->Handle(kCmdDownloadStart, request.data(), request.size()).result, 0);
  workers.Kick();
  // Whether the worker meets the failed write or the stop first does not matter: the channel stays
  // empty either way.
  workers.Stop();
  EXPECT_TRUE(wire.Channel(wire::kChannelDownload).empty());
  // A failed write ends the worker without asking for the session to be closed, unlike the close
  // fault.
  EXPECT_FALSE(wire.closed_);
}

}  // namespace
}  // namespace rdz::sim
