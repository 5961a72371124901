// The smallest sound multiplexer of several byte streams over one blocking TCP
// connection: the reference for what many channels on one connection cost by
// themselves, without any protocol of ours.
//
// A write goes out as frames of an 8-byte header (stream, length) and its payload,
// in one gathered send under one lock. One demultiplexing thread reads the frames
// and receives each payload straight into the buffer of that stream's waiting
// reader, or else into the stream's bounded ring; while a ring is full the thread
// waits for its reader (that is the only flow control, so a reader that stops
// reading holds up every stream).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/net.h"

namespace rdz::bench {

class RawMux {
 public:
  // `sendFd` and `recvFd` are the two ends of one connection (blocking sockets);
  // the caller keeps them open for the mux's life. Starts the demultiplexing thread.
  RawMux(net::SocketFd sendFd, net::SocketFd recvFd, int streams, size_t ringBytes = 4 << 16);
  // Sends a close frame and joins the thread; frames still queued are discarded,
  // and readers still waiting get false.
  ~RawMux();
  RawMux(const RawMux &) = delete;
  RawMux &operator=(const RawMux &) = delete;

  // Whole writes and reads of one stream (a byte stream: a read need not match a
  // write). Any number of threads may send; one reader per stream at a time.
  // False when the connection failed or the mux is closing.
  bool Send(int stream, const void *data, size_t n);
  bool Recv(int stream, void *data, size_t n);

 private:
  struct Stream {
    std::mutex m;
    std::condition_variable readerCv, demuxCv;
    std::vector<char> ring;
    size_t head = 0, size = 0;
    // The waiting reader's buffer, filled by the demultiplexing thread while posted.
    char *want = nullptr;
    size_t wantLen = 0, got = 0;
    bool posted = false;
    bool filling = false;  // the thread is receiving into that buffer now, unlocked
    bool demuxWaiting = false;
    bool closing = false;  // the mux is ending: readers give up, payloads are dropped
    bool dead = false;     // the demultiplexing thread has ended
  };

  bool SendFrame(uint32_t stream, const void *data, uint32_t n);
  void Demux();
  // Receives `n` bytes into `dest`; when `tail`, also whatever of the next header
  // comes along in the same call (into header_ from headerHave_ on).
  bool Receive(char *dest, size_t n, bool tail);

  net::SocketFd sendFd_, recvFd_;
  std::mutex sendLock_;
  std::vector<std::unique_ptr<Stream>> streams_;
  char header_[8] = {};
  size_t headerHave_ = 0;
  std::vector<char> discard_;
  std::thread demux_;
};

}  // namespace rdz::bench
