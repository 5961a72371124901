// Adaptive rate control: the ladder fill, the decision of the next encoder record,
// the judgement of a two-second window and the loop that runs it.
#include "media/stream_ctrl.h"

#include <algorithm>
#include <atomic>

#include "RiDizIvo.h"
#include "session/session.h"
#include "session/tunables.h"
#include "base/os.h"
#include "media/stream_ctrl_tables.h"
#include "proto/device_wire.h"
#include "session/command_channel.h"

namespace rdz {

using namespace stream_ctrl;

namespace {

// With the wait extension a pause of this thread ends when the stream stops.
bool StreamCtrlStopped(const void *p) {
  return static_cast<const SessionHandle *>(p)->s32StreamRun.load(std::memory_order_acquire) != 1;
}

std::atomic<uint64_t> g_passes{0};
// Upper limit of one sleep slice in Measure. It is shared by the loops of all sessions, and a
// change takes effect at the next slice.
std::atomic<uint32_t> g_windowSleepMaxMs{kWindowSleepMaxMs};

constexpr int32_t kNetLan = 0;
constexpr int32_t kNetP2p = 1;
constexpr int32_t kNetRelay = 2;

// Takes the smaller from the larger, because the unsigned a - b wraps to a huge distance when b is
// larger.
uint32_t AbsDiff(uint32_t a, uint32_t b) {
  return a > b ? a - b : b - a;
}

// The table of a picture size, or -1 for a width of 0.
int LadderOf(uint32_t width, uint32_t height) {
  // The order of the tests matters: 2304 and 1536 have to be caught before the 1920 and 1280
  // thresholds, which would put them in C and D. Height counts only here, so 2560x1080 falls
  // through to C.
  if (width >= 2560 && height >= 1440) return kLadderA;
  if (width == 2304 || width == 1536) return kLadderB;
  if (width >= 1920) return kLadderC;
  if (width >= 1280) return kLadderD;
  if (width >= 1) return kLadderE;
  return -1;
}

// The step grows with the rate: 480 becomes 512, 512 becomes 576, 1100 becomes 1228. A rate
// already above the cap comes back as the cap, so on a relay with ladder C a raise from 512 yields
// 256.
uint32_t RaiseTarget(uint32_t bitRate, int ladder, int32_t netType, int32_t fixP2p) {
  uint64_t step = bitRate < 512 ? 32 : bitRate < 1024 ? 64 : 128;
  uint32_t cap;
  if (netType == kNetRelay) {
    cap = ladder == kLadderA || ladder == kLadderB ? 384 : 256;
  } else if (netType == kNetP2p && fixP2p != 0) {
    cap = 256;
  } else {
    cap = ladder == kLadderC ? 2176 : ladder == kLadderE ? 1536 : 2048;
  }
  // 64 bits: a device's bit rate near 2^32 must not wrap below the cap.
  return static_cast<uint32_t>(std::min<uint64_t>(bitRate + step, cap));
}

// The count covers a two-second window, so half of it is the rate that really arrived: at 20
// frames per second a count of 24 gives 12. A count below half the encoder rate gives half the
// encoder rate instead, so 5 frames at a rate of 15 give 7.
uint32_t LowerFrameTarget(uint32_t frameRate, uint32_t frame) {
  uint32_t target;
  if (frameRate >= frame / 2) {
    target = frameRate / 2;
    if (target > frame) target = kMinFrame;
  } else {
    target = frame / 2;
  }
  return std::max(target, kMinFrame);
}

int32_t Decide(SessionHandle *s, uint32_t frameRate, int32_t direction, VideoInfo *out, bool fourSecond) {
  if (s == nullptr || out == nullptr || direction == 0) return -1;
  const int ladder = LadderOf(s->stStreamInfo.u32Width, s->stStreamInfo.u32Height);
  if (ladder < 0) return -1;
  // Never past the session's table, whatever a stored count says.
  const uint32_t n = std::min(fourSecond ? s->au32VideoTabRows[ladder] : kLadderRows[ladder], kLadderRows[ladder]);
  const VideoInfo *rows = s->astVideoTab[ladder];
  const uint32_t bitRate = s->stVideoInfo.u32BitRate;
  const uint32_t frame = s->stVideoInfo.u32Frame;

  VideoInfo pick;
  if (direction > 0) {
    // The row nearest to the target supplies frame rate, quality and interval, but the target
    // itself is sent as bit rate. On normal ladder C over LAN, 1100 aims at 1228, takes the 1280
    // row with 9 frames and sends 1228. A tie keeps the lower row.
    const uint32_t target = RaiseTarget(bitRate, ladder, s->s32NetType, s->s32FixP2P);
    uint32_t best = 0;
    uint32_t bestDistance = kNoRowDistance;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t d = AbsDiff(rows[i].u32BitRate, target);
      if (d < bestDistance) best = i, bestDistance = d;
    }
    pick = rows[best];
    pick.u32BitRate = target;
  } else if (s->s32NetType == kNetLan) {
    uint32_t best = 0;
    // Walks down to the highest row strictly below the current bit rate, or row 0 if there is
    // none: 1228 on normal ladder C gives 1024. The stored row count matters here, as the
    // four-second C9 ladder C fills 11 of 15 rows and the zeroed ones above would match at once.
    for (uint32_t i = n; i-- > 0;) {
      if (rows[i].u32BitRate < bitRate) {
        best = i;
        break;
      }
    }
    pick = rows[best];
  } else {
    const uint32_t target = LowerFrameTarget(frameRate, frame);
    uint32_t best = 0;
    uint32_t bestDistance = kNoRowDistance;
    // Off the LAN the frame rate leads and the bit rate follows from the row. Starting at the top
    // with a strict comparison gives ties to the higher bit rate: a target of 4 on normal ladder C
    // picks the 512 row, not 192.
    for (uint32_t i = n; i-- > 0;) {
      uint32_t d = AbsDiff(rows[i].u32Frame, target);
      if (d < bestDistance) best = i, bestDistance = d;
    }
    pick = rows[best];
    pick.u32Frame = target;
  }
  // Some rows hold 2 frames per second, so the floor is applied to the picked record too. The
  // row's frame interval stays as it is.
  pick.u32Frame = std::max(pick.u32Frame, kMinFrame);
  *out = pick;
  return 0;
}

// The field order has to match LoadVideo, which reads the same seven words back.
void StoreVideo(uint8_t *bytes, const VideoInfo &v) {
  const uint32_t words[7] = {v.u32Field0,  v.u32MainSub, v.u32Field2,    v.u32Frame,
                             v.u32BitRate, v.u32Quality, v.u32FrameInter};
  for (int i = 0; i < 7; ++i)
    wire::StoreU32(bytes + 4 * i, words[i]);
}

VideoInfo LoadVideo(const uint8_t *b) {
  return VideoInfo{wire::LoadU32(b),      wire::LoadU32(b + 4),  wire::LoadU32(b + 8), wire::LoadU32(b + 12),
                   wire::LoadU32(b + 16), wire::LoadU32(b + 20), wire::LoadU32(b + 24)};
}

// Reads the device's encoder record into the session. Only a whole record counts.
void ReadEncoder(SessionHandle *s) {
  VideoInfo request{};
  request.u32MainSub = s->stVideoInfo.u32MainSub;
  uint8_t bytes[sizeof(VideoInfo)];
  StoreVideo(bytes, request);
  int32_t r = GetConfig(s, session::kCmdVideoGet, bytes, sizeof(bytes));
  if (r >= static_cast<int32_t>(sizeof(VideoInfo))) {
    s->stVideoInfo = LoadVideo(bytes);
    RDZ_TRACE("ThreadStreamCtrl 获取帧率成功\n");
  } else {
    RDZ_TRACE("ThreadStreamCtrl 获取帧率失败\n");
  }
}

using DecideFn = int32_t (*)(SessionHandle *, uint32_t, int32_t, VideoInfo *);

// Sends the step; the session takes the record only when the device got it.
void Step(SessionHandle *s, const StreamCtrlJudgement &j, DecideFn decide, const char *name) {
  VideoInfo next{};
  if (decide(s, j.frameRate, j.direction, &next) != 0) return;
  next.u32MainSub = s->stVideoInfo.u32MainSub;
  uint8_t bytes[sizeof(VideoInfo)];
  StoreVideo(bytes, next);
  if (SendRequest(s, wire::kChannelCommand, static_cast<int32_t>(session::kCmdStreamCtrlSet), bytes,
                        sizeof(bytes)) < 0) {
    RDZ_TRACE("%s 设置帧率失败 u32Frame=%d BitRate=%d Quality=%d FrameInter=%d \n", name,
              static_cast<int>(next.u32Frame), static_cast<int>(next.u32BitRate), static_cast<int>(next.u32Quality),
              static_cast<int>(next.u32FrameInter));
    return;
  }
  s->stVideoInfo = next;
  WorkerPause(s, kStepPauseMs, StreamCtrlStopped);
}

bool Running(const SessionHandle *s) {
  return s->s32StreamRun.load() == 1 && s->m_s32Handle.load() >= 0 && s->s32NeedReconnect.load() == 0;
}

// The loop state of one thread.
struct Loop {
  // During a window this is the stamp at its start; between windows it is the last stamp seen, and
  // a different one means a new frame.
  uint32_t prevStamp = 0;
  bool measuring = false;
  bool stalled = false;
  LocalTime windowStart{};
  LocalTime lastWindowEnd{};
};

void BeginWindow(SessionHandle *s, Loop &l, bool stalled) {
  GetLocalTime(&l.windowStart);
  l.prevStamp = s->u32LastTimeStamp.load();
  l.measuring = true;
  l.stalled = stalled;
  if (stalled) {
    RDZ_TRACE("UID-[%s] 流控检测到超过1秒内没收到数据,s32FrameRate=%d pHandle->VideoInfo.u32Frame=%d\n", s->szDevUid,
              static_cast<int>(s->u32RecvFrames.load()), static_cast<int>(s->stVideoInfo.u32Frame));
  } else {
    // The receive thread counts a frame before it publishes the stamp, so the frame that opened
    // this window is already in the counter. Setting it to 1 keeps that frame and drops earlier
    // counts.
    s->u32RecvFrames.exchange(1);
  }
  WorkerPause(s, kPollMs, StreamCtrlStopped);
}

void Idle(SessionHandle *s, Loop &l) {
  l.stalled = false;
  if (s->u32LastTimeStamp.load() != l.prevStamp) return BeginWindow(s, l, false);
  LocalTime now;
  GetLocalTime(&now);
  // Without a new stamp for a second a window opens anyway. If it stays silent it is judged with a
  // count of 0, which at 15 frames per second leads to a lowering.
  if (SysTimeDiffMs(&l.lastWindowEnd, &now) >= static_cast<int32_t>(kStallMs)) return BeginWindow(s, l, true);
  WorkerPause(s, kIdlePollMs, StreamCtrlStopped);
}

void Measure(SessionHandle *s, Loop &l, DecideFn decide, const char *name) {
  const uint32_t frameRate = s->u32RecvFrames.load();
  const uint32_t stamp = s->u32LastTimeStamp.load();
  LocalTime now;
  GetLocalTime(&now);
  const int32_t elapsed = SysTimeDiffMs(&l.windowStart, &now);
  if (elapsed < 0) {
    // The local clock went back: the window starts again from now.
    l.windowStart = now;
    WorkerPause(s, kPollMs, StreamCtrlStopped);
    return;
  }
  if (elapsed < static_cast<int32_t>(kWindowMs)) {
    // Nothing but the clock ends a window, so sleep towards its end in slices that
    // keep a stop request and a moved clock noticed.
    uint32_t left = kWindowMs - static_cast<uint32_t>(elapsed);
    // With 300 ms elapsed the slice is 100, with 1950 it is 50. The inner max keeps the upper
    // bound of clamp from falling below the lower one, which clamp requires.
    WorkerPause(s, std::clamp(left, kPollMs, std::max(kPollMs, g_windowSleepMaxMs.load(std::memory_order_relaxed))),
                StreamCtrlStopped);
    return;
  }
  const uint32_t frame = s->stVideoInfo.u32Frame;
  // StreamCtrlJudge divides by the frame rate, so a window without a known one is dropped
  // unjudged.
  if (frame == 0) {
    l.measuring = false;
    l.prevStamp = stamp;
    return;
  }
  const StreamCtrlJudgement j = StreamCtrlJudge(frameRate, frame, elapsed, stamp - l.prevStamp);
  if (j.direction != 0) Step(s, j, decide, name);

  // This stamp was read before the step, so a frame that came during its pause opens the next
  // window on the next pass. The end time is taken after the pause, which keeps the pause out of
  // the stall time.
  l.prevStamp = stamp;
  l.measuring = false;
  s->u32RecvFrames.store(0);
  GetLocalTime(&l.lastWindowEnd);
  if (l.stalled) RDZ_TRACE("UID-[%s] 流控检测周期结束\n", s->szDevUid);
  WorkerPause(s, kPollMs, StreamCtrlStopped);
}

uint32_t RunStreamCtrl(void *session, DecideFn decide, const char *name) {
  auto *s = static_cast<SessionHandle *>(session);
  if (s == nullptr) return 0;
  Loop l;
  GetLocalTime(&l.lastWindowEnd);
  while (Running(s)) {
    if (s->stVideoInfo.u32Frame == 0) ReadEncoder(s);
    if (l.measuring) {
      Measure(s, l, decide, name);
    } else {
      Idle(s, l);
    }
    // Released, so that an observer that saw a pass end also sees what it wrote.
    g_passes.fetch_add(1, std::memory_order_release);
  }
  RDZ_TRACE("UID-[%s] 流控线程退出\n", s->szDevUid);
  return 0;
}

}  // namespace

StreamCtrlJudgement StreamCtrlJudge(uint32_t frameRate, uint32_t frame, int32_t elapsedMs, uint32_t stampDelta) {
  StreamCtrlJudgement j{};
  j.frameRate = frameRate;
  // 32-bit wrap: time stamps that went back read as a large drift, not a small one.
  const auto gap = static_cast<int32_t>(static_cast<uint32_t>(elapsedMs) - stampDelta);
  // Negating in unsigned arithmetic also holds for the lowest 32-bit value, whose signed negation
  // would overflow.
  j.drift = gap < 0 ? 0u - static_cast<uint32_t>(gap) : static_cast<uint32_t>(gap);
  if (frame < 8) {
    // Stamps advance by a whole frame interval, so slow streams need a wider tolerance: 4 frames
    // per second allow 250 and 312 ms.
    j.low = 1000 / frame;
    j.high = 1250 / frame;
  } else {
    j.low = j.high = 50;
  }
  // Above 2000 frames per second there is no frame spacing to compare with.
  const uint32_t spacing = 2000 / frame;
  if (spacing != 0) {
    // The spacing is twice the normal frame interval. At 10 frames per second it is 200 ms, so a
    // stamp advance of 2000 with 10 counted frames matches a stream running at half rate. The
    // count becomes 20 and the limits 100 and 25, where the plain count would have forced a
    // lowering.
    const uint32_t p1 = AbsDiff(stampDelta / spacing, frame);
    const uint32_t p2 = AbsDiff(frameRate, frame);
    if (p1 <= 1 && p2 <= 1) {
      j.halfRate = true;
      j.frameRate = frameRate * 2;
      j.high /= 2;
      j.low *= 2;
      RDZ_TRACE("p1=%d p2=%d s32FrameRate=%d\n", static_cast<int>(p1), static_cast<int>(p2),
                static_cast<int>(j.frameRate));
    }
  }
  const uint32_t twice = 2 * frame;
  // Two seconds should bring twice the frame rate. At 15, a count below 26 lowers at once, 26 to
  // 28 lower only with a drift above 50, 29 changes nothing, and 30 or more raise if the drift is
  // at most 50.
  if ((j.drift > j.high && j.frameRate <= twice - 2) || j.frameRate < twice - 4) {
    j.direction = -1;
  } else if (j.drift <= j.low && j.frameRate >= twice) {
    j.direction = 1;
  }
  return j;
}

int32_t InitStreamCtrlTable(SessionHandle *s) {
  if (s == nullptr) return -1;
  const bool fourSecond = HasCmdCap(s, QVP2P_CMD_CAP_FOUR_SECOND) != 0;
  const bool c9 = s->chiptype == 1;
  const LadderSet &set = fourSecond ? (c9 ? k4sC9Set : k4sSet) : (c9 ? kNormalC9Set : kNormalSet);
  for (int t = 0; t < kLadderCount; ++t) {
    for (uint32_t i = 0; i < kLadderRows[t]; ++i) {
      VideoInfo &v = s->astVideoTab[t][i];
      v = VideoInfo{};
      v.u32MainSub = s->stVideoInfo.u32MainSub;
      v.u32Field2 = s->stVideoInfo.u32Field2;
      if (i >= set.tables[t].size()) continue;
      const LadderRow &r = set.tables[t][i];
      v.u32BitRate = r.u32BitRate;
      v.u32Frame = r.u32Frame;
      v.u32Quality = r.u32Quality;
      v.u32FrameInter = r.u32FrameInter != 0 ? r.u32FrameInter : r.u32Frame * set.frameInterMultiple;
    }
    if (set.storesRowCounts) s->au32VideoTabRows[t] = static_cast<uint32_t>(set.tables[t].size());
  }
  return 0;
}

int32_t StreamCtrlDecide(SessionHandle *s, uint32_t frameRate, int32_t direction, VideoInfo *out) {
  return Decide(s, frameRate, direction, out, false);
}

// Differs from the normal decision only in honouring the row counts that InitStreamCtrlTable
// stored.
int32_t StreamCtrlDecide_4S(SessionHandle *s, uint32_t frameRate, int32_t direction, VideoInfo *out) {
  return Decide(s, frameRate, direction, out, true);
}

uint32_t ThreadStreamCtrl(void *session) {
  return RunStreamCtrl(session, StreamCtrlDecide, "ThreadStreamCtrl");
}

uint32_t ThreadStreamCtrl_4S(void *session) {
  return RunStreamCtrl(session, StreamCtrlDecide_4S, "ThreadStreamCtrl_4S");
}

namespace test_seams {
uint64_t StreamCtrlPasses() {
  return g_passes.load(std::memory_order_acquire);
}
void SetStreamCtrlWindowSleepMax(uint32_t ms) {
  g_windowSleepMaxMs.store(ms == 0 ? kWindowSleepMaxMs : ms, std::memory_order_relaxed);
}
}  // namespace test_seams

}  // namespace rdz
