// What a client's request names and asks of a recording: the recordings URL of a
// camera, and the Range and Scale of a PLAY checked against what the camera can do.
#pragma once

#include <cstdint>
#include <string>

#include "recording_search.h"

namespace rdz::gateway {

struct PlaybackTarget {
  std::string camera;  // the camera's path
  bool at = false;     // TIME inside a recording rather than a recording's ID
  DeviceTime time;
  std::string mount;   // "/<camera>/recordings/..." without a stream's control suffix
};
// False for a path that does not name a recording in that form.
bool ParsePlaybackPath(const std::string &absPath, PlaybackTarget *out);

// The speeds, in percent of real time, that a camera is asked to play at.
inline constexpr uint8_t kPlaybackSpeeds[] = {25, 50, 100, 200};

// A PLAY's Scale header: 0 with the camera's speed in *percent; 400 for a value
// that is no number, or zero, which names no playback at all; 456 for a number
// this resource cannot play: backwards (negative) or a speed the camera lacks.
int CheckScale(const std::string &value, uint8_t *percent);
// A PLAY's Range header against the resource's duration: 0 (also for units other
// than npt, which the RTSP server itself reads); 400 for an npt range that does not
// parse; 457 for one that starts at or past the end, or ends before it starts.
int CheckRange(const std::string &value, uint32_t durationMs);

}  // namespace rdz::gateway
