// What the gateway's test programs and benchmarks share: starting the P2P server
// program and waiting for a child's lines, reading files back, and a small RTSP
// client on one TCP connection that sees the interleaved video's time stamps.
// No GoogleTest here: the benchmarks use it too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/process.h"

namespace rdz::gwtest {

// The whole file; empty when it cannot be read.
std::string Slurp(const std::string &path);

// Reads p's standard output until a line starts with prefix (true, and the line
// into *line when given); false when the output ends or no line comes within ms.
bool WaitLine(proc::ChildProcess *p, const std::string &prefix, int ms = 10000, std::string *line = nullptr);

// Starts the P2P server program on a free loopback port, relaying on 127.2.0.1,
// and waits for its "ready". *address is its "127.0.0.1:PORT", *initText what the
// libraries and the simulator take to find it. False with *error when it fails.
bool StartP2pServer(proc::ChildProcess *server, const std::string &program, std::string *address,
                    std::string *initText, std::string *error);

// Asks *child to stop (SIGTERM), waits up to ms for it, frees it and sets *child
// to null; what the wait saw (not exited when it did not end in time).
proc::WaitResult StopAndFree(proc::ChildProcess **child, int ms);

// An RTSP answer as a client reads it.
struct RtspReply {
  int status = 0;  // 0 when no answer came in time or the connection closed
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string &name) const;
};

// Takes the whole answer (status line, headers, Content-Length body) at the front
// of buf into *r; false, buf untouched, while it is not all there or buf starts
// with interleaved data ('$').
bool TakeRtspReply(std::string *buf, RtspReply *r);

// An RTSP client on one connection over TCP: requests and answers, and the RTP
// time stamps of the interleaved video (channel 0) that arrive meanwhile. It
// keeps the session the server gives and sends it with every later request.
class RtspClient {
 public:
  using Reply = RtspReply;

  explicit RtspClient(uint16_t port);
  ~RtspClient();
  RtspClient(const RtspClient &) = delete;
  RtspClient &operator=(const RtspClient &) = delete;
  bool ok() const { return fd_ >= 0; }

  Reply Ask(const std::string &method, const std::string &url, const std::string &headers = "");

  // DESCRIBE and SETUP of both streams over TCP; the SDP, empty when any failed.
  std::string Open(const std::string &url);

  // Reads interleaved data until pred holds for the video time stamps seen so far
  // or the connection's read time-out passes; false then.
  template <typename Pred>
  bool ReadUntil(Pred pred) {
    for (;;) {
      Drain();
      if (pred(video_)) return true;
      if (!Fill()) return false;
    }
  }
  // Reads whatever arrives within ms.
  void ReadFor(int ms);
  std::vector<uint32_t> &video() { return video_; }

 private:
  void Drain();
  bool Fill();
  Reply Read();

  int fd_ = -1;
  int cseq_ = 0;
  std::string session_;
  std::string buf_;
  std::vector<uint32_t> video_;
};

}  // namespace rdz::gwtest
