// Stream control end to end: a 1280x720 H.264 stream from the simulator's encoder
// at 15 fps and 1024 kbit/s on a P2P session logged in with QVP2P_Login. A link
// throttle below the stream's rate makes the library lower the encoder with 0xF002,
// the device's encoder follows each record at once (a key frame with the new frame
// spacing and key interval) and the frames then arrive at the lowered rate on the
// same stream; lifting the throttle makes the library raise it again toward its cap.
// Windows of stream control are two seconds of real time, so this test runs in
// real time (about half a minute) and prints what happened window by window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "session/session_handle.h"
#include "base/os.h"
#include "base/process.h"
#include "camera_sim.h"
#include "media/encoder.h"
#include "sim_login_env.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kStartFps = 15;
constexpr uint32_t kStartKbps = 1024;
// About 384 kbit/s for video and audio together: well below the stream's rate.
constexpr uint32_t kThrottleBytesPerSecond = 48000;
constexpr auto kWindow = std::chrono::seconds(2);
// Bounds in windows: the first lowering, the settling at the lowered rate, the raises.
constexpr int kLowerWithin = 3;
constexpr int kSettleWithin = 10;
constexpr int kRaiseWindows = 8;
constexpr int kRaisesWanted = 3;

struct VideoFrame {
  Clock::time_point at;
  uint32_t stamp = 0;
  bool key = false;
  uint32_t bytes = 0;
  int64_t number = -1;  // the device's frame number, from its frame-stamp SEI
};

struct Received {
  std::mutex mu;
  std::vector<VideoFrame> video;
  std::vector<uint8_t> h264;  // the video payloads back to back
  uint64_t audio = 0;
};

void OnStream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
  if (type != QVP2P_DATA_FRAME || length < wire::kAvHeaderSize) return;
  auto *r = static_cast<Received *>(user);
  const auto *b = static_cast<const uint8_t *>(data);
  std::lock_guard<std::mutex> lock(r->mu);
  if (wire::LoadU32(b) != wire::kFlagVideo) {
    ++r->audio;
    return;
  }
  uint32_t number = 0;
  uint64_t sentNs = 0;
  const bool stamped = sim::ReadFrameStamp(b + wire::kAvHeaderSize, length - wire::kAvHeaderSize, &number, &sentNs);
  r->video.push_back({Clock::now(), wire::LoadU32(b + 8), wire::LoadU32(b + 12) == wire::kFrameTypeKey,
                      length - wire::kAvHeaderSize, stamped ? static_cast<int64_t>(number) : -1});
  r->h264.insert(r->h264.end(), b + wire::kAvHeaderSize, b + length);
}

// One window of the test's own clock.
struct WindowRow {
  int index = 0;
  const char *phase = "";
  uint32_t frames = 0;
  uint32_t keys = 0;
  uint32_t kbit = 0;
  std::vector<sim::EncoderChange> changes;  // 0xF002 that arrived in the window
  sim::VideoInfo encoder{};                 // the device's encoder at its end
};

void PrintTable(const std::vector<WindowRow> &rows) {
  std::printf("\n win phase     frames/2s  fps  keys  kbit/s | encoder at end fps/kbps/q/inter | 0xF002 in window\n");
  for (const WindowRow &w : rows) {
    std::string changes;
    for (const auto &c : w.changes) {
      char one[64];
      std::snprintf(one, sizeof one, " %u/%u/%u/%u", c.record.u32Frame, c.record.u32BitRate, c.record.u32Quality,
                    c.record.u32FrameInter);
      changes += one;
    }
    std::printf(" %3d %-9s %9u %4.1f %5u %7u | %8u/%u/%u/%u %*s |%s\n", w.index, w.phase, w.frames, w.frames / 2.0,
                w.keys, w.kbit, w.encoder.u32Frame, w.encoder.u32BitRate, w.encoder.u32Quality,
                w.encoder.u32FrameInter, 12, "", changes.empty() ? " -" : changes.c_str());
  }
  std::fflush(stdout);
}

bool Lowers(const sim::VideoInfo &v, const sim::VideoInfo &from) {
  return v.u32Frame < from.u32Frame || v.u32BitRate < from.u32BitRate;
}

// The frame spacing in ms of an encoder frame rate, as the device stamps it.
bool SpacedFor(uint32_t gap, uint32_t fps) {
  const uint32_t ideal = 1000 / fps;
  return gap >= ideal && gap <= ideal + 1;
}

class StreamCtrlE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::media::Available()) GTEST_SKIP() << "this build has no media libraries: no H.264 source";
    dev_.uid = "XXXX-712001-SCTLA";
    dev_.network = sim::Network::kPppp;
    dev_.logins = sim::kLoginPlain;
    dev_.videoSource = sim::VideoSource::kH264;
    // Every frame carries its number, so that each 0xF002 is matched to the very key
    // frame with which the encoder took it, however many frames were queued before it.
    dev_.frameStamps = true;
    dev_.streamInfo = sim::StreamInfo{4, kWidth, kHeight, 0};
    // The device answers the stop and streams on until the logout: a camera's own
    // stop would leave the library's receive thread in its 15 s frame read.
    dev_.commands[0x1002] = sim::CommandRule{};
    ASSERT_EQ(sim_.Start({dev_}), 0);
    ASSERT_EQ(QVP2P_Login(&handle_, dev_.uid.c_str(), dev_.user.c_str(), dev_.password.c_str()), 0);
    auto *s = static_cast<SessionHandle *>(handle_);
    ASSERT_EQ(s->s32StreamCtrlEnable, 1) << "the device answered 0xF001";
    ASSERT_EQ(s->s32NetType, 1) << "a P2P session";
    ASSERT_EQ(QVP2P_SetStreamCallBack(handle_, OnStream, &received_), 0);
  }

  void TearDown() override {
    if (handle_ != nullptr) {
      QVP2P_StopStream(handle_);
      EXPECT_EQ(QVP2P_Logout(handle_), 0);
    }
    sim_.Stop();
  }

  // Waits one window and sums what came in it.
  WindowRow Window(int index, const char *phase, size_t *seenFrames, size_t *seenChanges) {
    std::this_thread::sleep_for(kWindow);
    WindowRow w;
    w.index = index;
    w.phase = phase;
    {
      std::lock_guard<std::mutex> lock(received_.mu);
      uint64_t bytes = 0;
      for (size_t i = *seenFrames; i < received_.video.size(); ++i) {
        ++w.frames;
        w.keys += received_.video[i].key ? 1 : 0;
        bytes += received_.video[i].bytes;
      }
      w.kbit = static_cast<uint32_t>(bytes * 8 / 1000 / 2);
      *seenFrames = received_.video.size();
    }
    const auto changes = sim_.EncoderChanges(dev_.uid);
    w.changes.assign(changes.begin() + static_cast<std::ptrdiff_t>(*seenChanges), changes.end());
    *seenChanges = changes.size();
    w.encoder = sim_.CurrentEncoder(dev_.uid);
    rows_.push_back(w);
    return w;
  }

  sim::Simulator sim_;
  sim::DeviceConfig dev_;
  QVP2P_HANDLE handle_ = nullptr;
  Received received_;
  std::vector<WindowRow> rows_;
};

// Every 0xF002 after the stream began shows in the received frames, in order: the
// device marks the frame with which its encoder took each record, and that frame is a
// key frame, the frames after it are spaced for the record's frame rate, and the next
// key frame comes its key interval later unless a later record restarted the encoder
// first. Records are matched to frames by the device's frame numbers, not by arrival
// time: under the throttle many frames are still queued when a record arrives.
// Records before `first` (the start's preset, taken before the host's own record)
// are not checked; a record replaced before the next frame never took effect.
void ExpectEncoderFollowedEachRecord(const std::vector<VideoFrame> &video, const std::vector<sim::EncoderChange> &all,
                                     size_t first, uint32_t stopTick) {
  std::map<int64_t, size_t> at;  // frame number -> index in `video`
  for (size_t i = 0; i < video.size(); ++i) {
    ASSERT_GE(video[i].number, 0) << "frame " << i << " has no frame stamp";
    if (i > 0) {
      ASSERT_EQ(video[i].number, video[i - 1].number + 1) << "a frame was lost or reordered";
    }
    at[video[i].number] = i;
  }
  size_t checked = 0;
  for (size_t c = first; c < all.size(); ++c) {
    const sim::VideoInfo &r = all[c].record;
    // A record that stood for a second had frames of its own: the encoder took it.
    const uint32_t until = c + 1 == all.size() ? stopTick : all[c + 1].tickMs;
    if (static_cast<int32_t>(until - all[c].tickMs) >= 1000) {
      EXPECT_GE(all[c].appliedAtFrame, 0) << "record " << c << " (" << r.u32Frame << " fps) never took effect";
    }
    if (all[c].appliedAtFrame < 0) continue;
    const auto found = at.find(all[c].appliedAtFrame);
    if (found == at.end()) continue;  // taken before the first delivered key frame, or after the stop
    const size_t k = found->second;
    ASSERT_TRUE(video[k].key) << "record " << c << ": frame " << video[k].number << " is not a key frame";
    // The next record that took effect, as a frame number; the key interval holds until then.
    int64_t nextApplied = std::numeric_limits<int64_t>::max();
    for (size_t d = c + 1; d < all.size(); ++d) {
      if (all[d].appliedAtFrame >= 0) {
        nextApplied = all[d].appliedAtFrame;
        break;
      }
    }
    for (size_t j = k + 1; j <= k + 3 && j < video.size() && video[j].number < nextApplied; ++j) {
      EXPECT_TRUE(SpacedFor(video[j].stamp - video[j - 1].stamp, r.u32Frame))
          << "record " << c << " (" << r.u32Frame << " fps): frame " << video[j].number << " is "
          << video[j].stamp - video[j - 1].stamp << " ms after the one before";
    }
    size_t next = k + 1;
    while (next < video.size() && !video[next].key) ++next;
    if (next < video.size() && video[next].number < nextApplied) {
      EXPECT_EQ(next - k, r.u32FrameInter) << "record " << c << ": the key interval";
    }
    ++checked;
  }
  EXPECT_GT(checked, 0u) << "no record of the stream control was seen in the frames";
}

// ffprobe decodes the received video: every frame, at the stream's picture size.
void ExpectDecodes(const std::vector<uint8_t> &h264, size_t frames) {
  if (!std::filesystem::exists(RDZ_FFPROBE)) {
    std::printf("ffprobe not found: the received video is not decoded\n");
    return;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("rdz-sctl-e2e-" + std::to_string(GetTickCount32()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "received.h264";
  {
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char *>(h264.data()), static_cast<std::streamsize>(h264.size()));
  }
  proc::ProcessOptions o;
  o.argv = {RDZ_FFPROBE, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
            "stream=width,height,nb_read_frames", "-of", "csv=p=0", file.string()};
  o.stdoutTo = proc::Output::kFile;
  o.stdoutFile = (dir / "out.txt").string();
  o.stderrTo = proc::Output::kFile;
  o.stderrFile = (dir / "err.txt").string();
  proc::ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start(o, &error)) << error;
  const proc::WaitResult w = child.Wait(60000);
  std::ifstream out(o.stdoutFile), err(o.stderrFile);
  const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  const std::string errors((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(w.exited);
  EXPECT_EQ(w.exitCode, 0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(text, std::to_string(kWidth) + "," + std::to_string(kHeight) + "," + std::to_string(frames) + "\n");
}

TEST_F(StreamCtrlE2e, ThrottleLowersTheEncoderAndLiftingItRaisesItAgain) {
  ASSERT_EQ(QVP2P_StartStream(handle_, 1, 0), 0);
  // The start's preset is the P2P main stream's; the host sets the stream's own record.
  const sim::VideoInfo start{0, 1, 0, kStartFps, kStartKbps, 1, 2 * kStartFps};
  const uint32_t words[7] = {start.u32Field0,  start.u32MainSub, start.u32Field2,   start.u32Frame,
                             start.u32BitRate, start.u32Quality, start.u32FrameInter};
  uint8_t record[28];
  for (int i = 0; i < 7; ++i) wire::StoreU32(record + 4 * i, words[i]);
  ASSERT_EQ(QVP2P_SetConfig(handle_, 0x3102, record, sizeof record), 0);
  size_t seenFrames = 0;
  // The start's own preset came before the host's record (the same channel, in order);
  // the records from here on are the stream control's. A count, not a time: the whole
  // start can pass within one millisecond.
  size_t seenChanges = sim_.EncoderChanges(dev_.uid).size();
  const size_t firstControlChange = seenChanges;
  ASSERT_EQ(sim_.SetLinkThrottle(dev_.uid, kThrottleBytesPerSecond), 1);

  // Throttled: the library lowers within a few windows, the encoder follows, and
  // after the queued frames are through the frames come at the lowered rate.
  int window = 0;
  int firstLowering = -1;
  bool settled = false;
  sim::VideoInfo lowest = start;
  sim::VideoInfo before = start;
  for (; window < kSettleWithin && !settled; ++window) {
    const WindowRow w = Window(window, "throttled", &seenFrames, &seenChanges);
    ASSERT_GT(w.frames, 0u) << "window " << window << ": the stream stalled";
    for (const auto &c : w.changes) {
      if (Lowers(c.record, start) && firstLowering < 0) firstLowering = window;
      if (c.record.u32BitRate < lowest.u32BitRate) lowest = c.record;
    }
    // Settled: a window whose frame count is that of the lowered encoder's rate (the
    // one at its start or at its end, when a step came within it).
    const uint32_t fLow = std::min(w.encoder.u32Frame, before.u32Frame);
    const uint32_t fHigh = std::max(w.encoder.u32Frame, before.u32Frame);
    settled = firstLowering >= 0 && fHigh < kStartFps && w.frames + 2 >= 2 * fLow && w.frames <= 2 * fHigh + 2;
    before = w.encoder;
  }
  const int throttledWindows = window;
  ASSERT_GE(firstLowering, 0) << "no lowering 0xF002 under the throttle";
  EXPECT_LT(firstLowering, kLowerWithin);
  EXPECT_TRUE(settled) << "the frames never came at the lowered rate";
  EXPECT_LT(lowest.u32Frame, kStartFps);
  EXPECT_LT(lowest.u32BitRate, kStartKbps);

  // Lifted: the library raises again, step by step toward the cap.
  ASSERT_EQ(sim_.SetLinkThrottle(dev_.uid, 0), 1);
  const sim::VideoInfo beforeRaise = sim_.CurrentEncoder(dev_.uid);
  int raises = 0;
  uint32_t lastRate = beforeRaise.u32BitRate;
  for (int i = 0; i < kRaiseWindows && raises < kRaisesWanted; ++i, ++window) {
    const WindowRow w = Window(window, "lifted", &seenFrames, &seenChanges);
    ASSERT_GT(w.frames, 0u) << "window " << window << ": the stream stalled";
    for (const auto &c : w.changes) {
      if (c.record.u32BitRate > lastRate) ++raises;
      lastRate = c.record.u32BitRate;
    }
  }
  PrintTable(rows_);
  std::printf("throttled for %d windows, first lowering in window %d, lowest %u fps %u kbit/s\n", throttledWindows,
              firstLowering, lowest.u32Frame, lowest.u32BitRate);
  EXPECT_GE(raises, kRaisesWanted) << "the library did not raise again after the throttle was lifted";

  // The device took every record as sent, and the one stream never broke. After the
  // stop no step can come any more; the device's record is its last 0xF002.
  const uint32_t stopTick = GetTickCount32();
  ASSERT_EQ(QVP2P_StopStream(handle_), 0);
  const sim::VideoInfo last = sim_.CurrentEncoder(dev_.uid);
  EXPECT_GT(last.u32BitRate, beforeRaise.u32BitRate);
  EXPECT_LE(last.u32BitRate, 2048u) << "the P2P cap of this picture size";
  const auto changes = sim_.EncoderChanges(dev_.uid);
  ASSERT_FALSE(changes.empty());
  const sim::VideoInfo &sent = changes.back().record;
  EXPECT_EQ(last.u32Frame, sent.u32Frame);
  EXPECT_EQ(last.u32BitRate, sent.u32BitRate);
  EXPECT_EQ(last.u32Quality, sent.u32Quality);
  EXPECT_EQ(last.u32FrameInter, sent.u32FrameInter);
  const sim::StreamStats stats = sim_.Streams(dev_.uid);
  ASSERT_EQ(stats.sessions.size(), 1u);
  EXPECT_EQ(stats.sessions.begin()->second.starts, 1u);
  EXPECT_EQ(stats.startRequests, 1u);
  EXPECT_EQ(static_cast<SessionHandle *>(handle_)->s32NeedReconnect.load(), 0);

  std::lock_guard<std::mutex> lock(received_.mu);
  ExpectEncoderFollowedEachRecord(received_.video, changes, firstControlChange, stopTick);
  ExpectDecodes(received_.h264, received_.video.size());
}

}  // namespace
}  // namespace rdz
