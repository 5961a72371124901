// What a device reports of talk: how it answers 0x1011 / 0x1012, every such request
// it received, and the audio each session delivered on channel 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "talk/talk_sink.h"

namespace rdz::sim {

// How a device answers a talk start or stop.
enum class TalkAnswer : int32_t {
  kAccept = 0,  // result 0; the talk opens or closes
  kRefuse = 1,  // result -1; the talk stays as it was
  kSilent = 2,  // nothing is sent; the talk stays as it was
};

// One 0x1011 / 0x1012 as the device received it.
struct TalkRequestRecord {
  int32_t session = -1;
  uint32_t command = 0;    // kCmdTalkStart or kCmdTalkStop
  bool wellFormed = false;  // an 8-byte body (refused otherwise)
  TalkRequest request;      // its two words when well formed
  TalkAnswer answer = TalkAnswer::kAccept;
  uint32_t tickMs = 0;  // GetTickCount32 at its arrival
};

// One session's talk audio.
struct SessionTalk {
  int32_t session = -1;
  TalkStats stats;
  std::vector<TalkFrame> frames;  // kept frames, oldest first
  std::string wavPath;            // the WAV last written for the session; empty when none
};

struct TalkReport {
  std::vector<TalkRequestRecord> requests;  // oldest first, of every session
  std::vector<SessionTalk> sessions;        // every session the device accepted, oldest first
};

}  // namespace rdz::sim
