// A session's channel 1: a reader that takes in every byte the client writes there
// from the session's start to its end (so the client's talk sends never wait), and
// the talk sink those bytes go to. The talk rows 0x1011 / 0x1012 open and close it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "device_state.h"
#include "talk/talk_sink.h"

namespace rdz::sim {

class TalkChannel {
 public:
  TalkChannel() = default;
  // Stops the reader, takes in what is left and writes the session's WAV.
  ~TalkChannel();
  TalkChannel(const TalkChannel &) = delete;
  TalkChannel &operator=(const TalkChannel &) = delete;

  // Registers the session's sink with its device and starts the reader; once.
  void Start(SessionState *session);
  // Takes in what channel 1 holds now, so that a request sees the audio sent before it.
  void Drain();
  TalkSink &Sink() { return *sink_; }
  // Decodes the kept audio into the device's talkWavDir, when it names one.
  void WriteWav();

 private:
  void Run();
  // Reads once what is ready. False when the session is gone.
  bool ReadReady();

  SessionState *session_ = nullptr;
  std::shared_ptr<TalkSink> sink_ = std::make_shared<TalkSink>();
  size_t ordinal_ = 0;  // the session's place in its device's talk sessions, from 1
  std::mutex readMu_;   // one reader of the channel at a time
  std::mutex startMu_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// The session's channel, started on first use.
std::shared_ptr<TalkChannel> TalkChannelOf(SessionState *session);

}  // namespace rdz::sim
