// The stream-control ladders and the loop's timings, as data. Each ladder is one
// picture-size class of one set; rows are ordered by bit rate, lowest first. A row
// gives bit rate, frame rate and quality; its frame interval is the set's multiple
// of the frame rate unless the row names one.
#pragma once

#include <cstdint>
#include <span>

namespace rdz::stream_ctrl {

struct LadderRow {
  uint32_t u32BitRate;
  uint32_t u32Frame;
  uint32_t u32Quality;
  uint32_t u32FrameInter = 0;  // 0: the set's multiple of u32Frame
};

// Picture-size classes, in the order of the session's tables.
enum LadderClass : int { kLadderA = 0, kLadderB, kLadderC, kLadderD, kLadderE, kLadderCount };

// Rows of each table in the session record; the normal decision always uses these.
inline constexpr uint32_t kLadderRows[kLadderCount] = {13, 14, 15, 17, 18};

struct LadderSet {
  std::span<const LadderRow> tables[kLadderCount];
  uint32_t frameInterMultiple;
  bool storesRowCounts;  // the four-second fills store their counts in the session
};

// ---- Normal set, general variant (interval 2 x frame rate) ----
inline constexpr LadderRow kNormalA[] = {
    {256, 4, 3},  {384, 4, 3},   {512, 4, 3},   {640, 5, 3},   {768, 5, 2},   {896, 6, 2},   {1024, 8, 1},
    {1280, 9, 1}, {1536, 10, 1}, {1664, 11, 1}, {1792, 12, 1}, {1920, 13, 1}, {2048, 15, 1},
};
inline constexpr LadderRow kNormalB[] = {
    {192, 4, 3},  {256, 4, 3},  {384, 4, 3},   {512, 4, 2},   {640, 5, 2},   {768, 5, 2},   {896, 6, 1},
    {1024, 8, 1}, {1280, 9, 1}, {1536, 10, 1}, {1664, 11, 1}, {1792, 12, 1}, {1920, 13, 1}, {2048, 15, 1},
};
inline constexpr LadderRow kNormalC[] = {
    {150, 2, 2, 8}, {192, 4, 2},   {256, 4, 2},   {384, 4, 2},   {512, 4, 1},
    {640, 5, 1},    {768, 5, 1},   {896, 6, 1},   {1024, 8, 1},  {1280, 9, 1},
    {1536, 10, 1},  {1664, 11, 1}, {1792, 12, 1}, {1920, 13, 1}, {2048, 15, 1},
};
inline constexpr LadderRow kNormalD[] = {
    {96, 2, 2},    {128, 4, 2},   {192, 4, 2},   {256, 5, 2},   {320, 6, 2},   {384, 6, 2},
    {448, 7, 2},   {512, 8, 2},   {640, 9, 2},   {768, 10, 1},  {896, 12, 1},  {1024, 15, 1},
    {1152, 16, 1}, {1280, 17, 1}, {1408, 18, 1}, {1536, 20, 1}, {2048, 25, 1},
};
inline constexpr LadderRow kNormalE[] = {
    {64, 4, 2},   {96, 6, 2},   {128, 7, 2},  {160, 8, 2},  {192, 9, 1},   {224, 10, 1},
    {256, 11, 1}, {288, 12, 1}, {320, 13, 1}, {352, 14, 1}, {384, 15, 1},  {416, 16, 1},
    {448, 17, 1}, {480, 18, 1}, {512, 20, 1}, {768, 20, 1}, {1024, 25, 1}, {1536, 25, 1},
};

// ---- Normal set, C9 variant: A and B as in the general variant ----
inline constexpr LadderRow kNormalC9C[] = {
    {150, 2, 2},  {192, 4, 2},  {256, 4, 2},   {384, 4, 2},   {512, 4, 1},   {640, 5, 1},   {768, 5, 1},   {896, 6, 1},
    {1024, 6, 1}, {1280, 6, 1}, {1536, 10, 1}, {1664, 10, 1}, {1792, 12, 1}, {1920, 13, 1}, {2176, 14, 1},
};
inline constexpr LadderRow kNormalC9D[] = {
    {96, 2, 2},    {128, 4, 2},   {192, 4, 2},   {256, 5, 2},   {320, 6, 2},   {384, 6, 2},
    {448, 6, 2},   {512, 6, 2},   {640, 6, 2},   {768, 10, 1},  {896, 12, 1},  {1024, 15, 1},
    {1152, 15, 1}, {1280, 15, 1}, {1408, 15, 1}, {1536, 20, 1}, {2048, 20, 1},
};
inline constexpr LadderRow kNormalC9E[] = {
    {64, 2, 2},   {96, 4, 2},   {128, 6, 2},  {160, 6, 2},  {192, 6, 1},   {224, 10, 1},
    {256, 10, 1}, {288, 12, 1}, {320, 13, 1}, {352, 14, 1}, {384, 15, 1},  {416, 15, 1},
    {448, 15, 1}, {480, 15, 1}, {512, 20, 1}, {768, 20, 1}, {1024, 25, 1}, {1536, 25, 1},
};

// ---- Four-second set, general variant (interval 4 x frame rate) ----
inline constexpr LadderRow k4sA[] = {
    {256, 4, 2},  {384, 4, 2},   {512, 5, 2},   {640, 6, 2},   {768, 7, 2},   {896, 8, 2},   {1024, 8, 1},
    {1280, 9, 1}, {1536, 10, 1}, {1664, 11, 1}, {1792, 12, 1}, {1920, 13, 1}, {2048, 15, 1},
};
inline constexpr LadderRow k4sB[] = {
    {192, 4, 2},  {256, 4, 2},   {384, 5, 2},   {512, 6, 2},   {640, 7, 2},   {768, 8, 2},   {896, 8, 1},
    {1024, 9, 1}, {1280, 10, 1}, {1536, 11, 1}, {1664, 12, 1}, {1792, 13, 1}, {1920, 14, 1}, {2048, 15, 1},
};
// Rows 12 and 13 are the same setting; the device's ladder has it twice.
inline constexpr LadderRow k4sC[] = {
    {150, 4, 2},   {192, 4, 2},   {256, 4, 2},   {384, 5, 2},   {512, 6, 2},
    {640, 7, 2},   {768, 8, 2},   {896, 9, 1},   {1024, 10, 1}, {1280, 11, 1},
    {1536, 12, 1}, {1664, 13, 1}, {1792, 14, 1}, {1792, 14, 1}, {2048, 15, 1, 30},
};
inline constexpr LadderRow k4sD[] = {
    {96, 4, 2},    {128, 4, 2},   {192, 4, 2},   {256, 5, 2},   {320, 6, 2},   {384, 6, 2},
    {448, 7, 2},   {512, 8, 2},   {640, 9, 2},   {768, 10, 1},  {896, 12, 1},  {1024, 15, 1},
    {1152, 16, 1}, {1280, 17, 1}, {1408, 18, 1}, {1536, 20, 1}, {2048, 25, 1},
};
inline constexpr LadderRow k4sE[] = {
    {64, 4, 2},   {96, 6, 2},   {128, 7, 2},  {160, 8, 2},  {192, 9, 1},   {224, 10, 1},
    {256, 11, 1}, {288, 12, 1}, {320, 13, 1}, {352, 14, 1}, {384, 15, 1},  {416, 16, 1},
    {448, 17, 1}, {480, 18, 1}, {512, 20, 1}, {768, 22, 1}, {1024, 25, 1}, {1536, 25, 1, 50},
};

// ---- Four-second set, C9 variant: A and B have the normal general rows ----
inline constexpr LadderRow k4sC9C[] = {
    {150, 2, 2}, {192, 4, 2}, {256, 4, 2},   {384, 4, 2},   {512, 4, 1},   {640, 5, 1},
    {768, 6, 1}, {896, 8, 1}, {1024, 10, 1}, {1280, 11, 1}, {1536, 12, 1},
};
inline constexpr LadderRow k4sC9D[] = {
    {96, 2, 2},   {128, 4, 2},   {192, 4, 2},       {256, 5, 2},       {320, 6, 2},
    {384, 6, 2},  {448, 6, 2},   {512, 6, 2},       {640, 6, 2},       {768, 10, 1},
    {896, 12, 1}, {1024, 15, 1}, {1152, 16, 1, 60}, {1280, 18, 1, 60}, {1536, 20, 1},
};
inline constexpr LadderRow k4sC9E[] = {
    {64, 2, 2},   {96, 4, 2},   {128, 6, 2},  {160, 6, 2},  {192, 6, 1},  {224, 10, 1}, {256, 10, 1}, {288, 12, 1},
    {320, 13, 1}, {352, 14, 1}, {384, 15, 1}, {416, 15, 1}, {448, 15, 1}, {480, 15, 1}, {512, 20, 1}, {768, 20, 1},
};

inline constexpr LadderSet kNormalSet{{kNormalA, kNormalB, kNormalC, kNormalD, kNormalE}, 2, false};
inline constexpr LadderSet kNormalC9Set{{kNormalA, kNormalB, kNormalC9C, kNormalC9D, kNormalC9E}, 2, false};
inline constexpr LadderSet k4sSet{{k4sA, k4sB, k4sC, k4sD, k4sE}, 4, true};
inline constexpr LadderSet k4sC9Set{{kNormalA, kNormalB, k4sC9C, k4sC9D, k4sC9E}, 4, true};

// A set's tables never hold more rows than the session's tables.
constexpr bool FitsSessionTables(const LadderSet &set) {
  for (int i = 0; i < kLadderCount; ++i) {
    if (set.tables[i].size() > kLadderRows[i] || set.tables[i].empty()) return false;
  }
  return true;
}
static_assert(FitsSessionTables(kNormalSet) && FitsSessionTables(kNormalC9Set) && FitsSessionTables(k4sSet) &&
              FitsSessionTables(k4sC9Set));

// ---- Loop timings, in ms ----
inline constexpr uint32_t kWindowMs = 2000;         // one judged window
inline constexpr uint32_t kStallMs = 1000;          // no frame this long: judge a silent window
inline constexpr uint32_t kPollMs = 1;              // pause between passes while a window runs
inline constexpr uint32_t kIdlePollMs = 100;        // pause while the stream is silent
inline constexpr uint32_t kStepPauseMs = 200;       // after a sent step, before the window ends
inline constexpr uint32_t kWindowSleepMaxMs = 100;  // longest sleep towards a window's end

// ---- Decision constants ----
inline constexpr uint32_t kNoRowDistance = 2048;  // a row must be nearer than this to be picked
inline constexpr uint32_t kMinFrame = 4;          // lowest frame rate sent

}  // namespace rdz::stream_ctrl
