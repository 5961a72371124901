// One P2P session: a TCP connection (direct, or through a relay) carrying
// channels 0-7. The API calls touch the channel queues under the session lock;
// sending and receiving each go by a token that one thread holds at a time.
//
//  - sending: a Write sends inline while the socket takes the bytes (straight
//    from the caller's buffer when the channel's queue is empty, so no copy);
//    otherwise the writer thread sends credit grants, heartbeats and data
//    frames in batches (one gathered send for up to kBatchFrames frames),
//    channels served round robin, each only as far as the peer granted credit;
//  - receiving: a Read that has to wait, when no other thread receives, takes
//    the receive token and reads the socket itself: payload of its own channel
//    straight into its buffer, frames of other channels into their queues (or
//    into the buffer that a waiting Read of that channel lends), credits
//    applied. When it returns, a Read waiting on another channel takes over;
//    if none, the reader thread does after kLeaderGraceMs (a Read that comes
//    back sooner, as in a stream, finds the token free). The reader thread
//    also receives whenever the session is closing or stalled or a Wait is
//    waiting, and it alone closes the socket. While a sender is busy on the
//    socket the reader thread leaves the token free, and the senders take it
//    between their sends to pick up what arrived (credit) without waiting. Whoever holds the token notices
//    a close, a lost connection (EOF without a close frame, a socket error, or
//    no byte for the heartbeat time-out) or a protocol violation.
//
// A holder waiting for the socket also watches a wake socket pair, so that
// ForceClose, a fault, Wait_Break or a Read wanting the reader thread's token
// reach it at once.
//
// Each channel's receive queue may hold kRecvWindow unread bytes: the sender
// starts with that much credit and gets back what the reader consumes, so a
// channel that nobody reads stops only its own sender. Memory per session is at
// most 8 x (kSendQueueCapacity + kRecvWindow), the spare blocks of the queues
// (tunables.h) and one staging buffer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/byte_queue.h"
#include "core/sock_util.h"
#include "core/tunables.h"
#include "core/wire.h"
#include "base/net.h"

namespace rdz::p2p {

enum class Role : uint8_t { kClient = 0, kDevice = 1 };
enum class PathMode : uint8_t { kDirect = 0, kRelayed = 1 };

class Session {
 public:
  Session(int32_t id, Role role, PathMode mode, const std::string &uid, net::Socket sock);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  void start();
  int32_t id() const { return id_; }

  // The results of the library operations (P2P_ERROR_* codes).
  int32_t check(uint8_t *info84);
  int32_t checkBuffer(uint8_t channel, uint32_t *writeWaiting, uint32_t *readReady);
  int32_t write(uint8_t channel, const uint8_t *data, size_t length);
  int32_t read(uint8_t channel, uint8_t *buffer, int32_t *length, uint32_t timeoutMs);
  int32_t fault(uint32_t kind, uint8_t channel, uint32_t value);
  // The mask of P2P_WAIT_* conditions that hold (CLOSED and BROKEN always
  // count), once one does or 0 after timeoutMs.
  uint32_t wait(uint8_t channel, uint32_t events, uint32_t timeoutMs);
  // Ends every Wait and blocked Read under way now (not later ones).
  void waitBreak();

  // From now on the core's beat thread sends this session's heartbeats (beat());
  // the writer thread keeps only a late backstop for them.
  void shareBeats();
  // Sends a heartbeat when one is due before the next beat tick and the socket is free.
  void beat(Clock::time_point now);

  // Ends the session from this side: blocked reads return -14, the peer gets a
  // close frame after the data it has credit for (within lingerMs).
  void closeLocal(uint32_t lingerMs);
  // closeLocal in two steps, for closing many sessions at once: first every session
  // is marked closed, then every session's threads are woken. A peer in the same
  // process then finds itself closed by the call before any close frame reaches it,
  // and its blocked reads end with -14, not with the peer's close.
  void markClosedLocally(uint32_t lingerMs);
  void wakeClosed();
  // Both threads have ended; join() then returns at once.
  bool finished() const { return finishedThreads_.load(std::memory_order_acquire) == 2; }
  void join();

 private:
  struct Channel {
    ByteQueue sendQ;
    ByteQueue recvQ;
    uint32_t credit = kRecvWindow;  // bytes the peer still accepts on this channel
    uint32_t ungranted = 0;         // bytes we consumed and have not granted back yet
    std::mutex readSerial;          // one Read per channel at a time
    std::mutex writeSerial;         // one Write per channel at a time
    std::condition_variable readCv;
    // A waiting Read lends the rest of its buffer: while the receive queue is
    // empty the reader thread places payload there directly (no second copy).
    // Those bytes count as consumed for the credit at once.
    uint8_t *lent = nullptr;
    size_t lentCap = 0;
    size_t lentGot = 0;
    bool lentBusy = false;       // the reader thread receives into it outside the lock
    bool lentWithdraw = false;   // the Read waits for that receive to end
    bool lentWoken = false;      // the Read was told to collect
    // Faults.
    Clock::time_point pausedUntil{};
    uint32_t throttleBytesPerSec = 0;
    double throttleTokens = 0;
    Clock::time_point throttleRefill{};
  };
  struct Batch;
  class ReaderSink;

  // The receive token and its holders.
  enum class Receiver : uint8_t { kNone, kReader, kRead, kSend };
  bool readMayLeadLocked() const {
    return !localClosed_ && remoteCode_ == 0 && !stalled_ && recvEnd_ == 0 && wakeRead_.valid();
  }
  // A Read holds the token and receives until its own buffer is full, bytes
  // are queued before it, the deadline passes or something else ends it. The
  // bytes placed in `to`.
  size_t leadLocked(std::unique_lock<std::mutex> &lk, Channel &c, uint8_t *to, size_t cap,
                    Clock::time_point deadline, uint64_t breakSeq);
  void releaseTokenLocked();
  void kickIfStarvedLocked();
  // A sender takes the free token between its sends and receives what the
  // socket holds without waiting (credit, mostly), so that no thread has to
  // wake for it while the sends go on.
  void drainIncomingLocked(std::unique_lock<std::mutex> &lk);
  // A sender holds the send token and would pick up incoming frames itself.
  bool senderDrainsLocked() const { return sending_ && readMayLeadLocked() && waiters_ == 0 && !kickReader_; }
  void passTokenLocked();
  // The reader thread may take the free token now (else *until: when to look again).
  bool readerMayTakeLocked(Clock::time_point now, Clock::time_point *until) const;
  enum class RecvStep { kProgress, kIdle, kEnd };
  // One receive without blocking, by the token holder; *endCode on kEnd.
  RecvStep receiveLocked(std::unique_lock<std::mutex> &lk, int32_t *endCode);
  // Waits for the socket or a wake: 1 readable, 0 not (time-out, woken), -1 failure.
  int pollSocketLocked(std::unique_lock<std::mutex> &lk, int timeoutMs);
  void wakeReceiverLocked();
  void notifyWaitersLocked() {
    if (waiters_ != 0) waitCv_.notify_all();
  }

  void readerLoop();
  // Receives the rest of a data payload straight into a lent buffer or the
  // queue (and the next header into the staging buffer when the rest fits).
  long recvPayloadDirectLocked(std::unique_lock<std::mutex> &lk, net::SocketFd fd, bool *badStream);
  // Receives into the staging buffer and decodes it; *badStream when the peer's
  // bytes are not frames (the session ends).
  long recvAndDecodeLocked(std::unique_lock<std::mutex> &lk, net::SocketFd fd, bool *badStream);
  // Decodes the first n bytes of the staging buffer and wakes whom they concern.
  void applyStagedLocked(std::unique_lock<std::mutex> &lk, size_t n, bool *badStream);
  void remoteClosedLocked();
  void finishReader(net::SocketFd fd, int32_t endCode);

  // Write's steps: frames straight from the caller's buffer while the socket is
  // free, then copies into the send queue.
  bool directSendPossibleLocked(const Channel &c) const;
  enum class DirectSend { kWhole, kPartial, kFailed };
  DirectSend sendDirectLocked(std::unique_lock<std::mutex> &lk, Channel &c, uint8_t channel, const uint8_t *data,
                              size_t n);
  void queueCopyLocked(std::unique_lock<std::mutex> &lk, Channel &c, const uint8_t *data, size_t length);

  void writerLoop();
  // Sends the credit grants due, inline when the socket is free.
  void grantLocked(std::unique_lock<std::mutex> &lk);
  // The socket is free for a small batch from this thread, and the session open.
  bool smallSendPossibleLocked() const;
  // Sends batch_ (grants, a heartbeat) from this thread; the socket is free. What
  // the socket does not take leaves with the writer thread's next batch.
  void sendSmallBatchLocked(std::unique_lock<std::mutex> &lk);
  // Frames wait for the writer: grants due, queued data, a close.
  bool sendWorkLocked() const;
  bool buildBatchLocked(Batch *b, Clock::time_point now, Clock::time_point *wake);
  void addCreditsLocked(Batch *b);
  // Data frames round-robin over the channels; true when any channel has data queued.
  bool addDataFramesLocked(Batch *b, Clock::time_point now, Clock::time_point *wake);
  // The bytes of `n` that the channel's throttle lets out now (0: *wake says when).
  size_t throttleLocked(Channel &c, size_t n, Clock::time_point now, Clock::time_point *wake);
  enum class SendResult { kDone, kWouldBlock, kFailed };
  SendResult sendBatch(net::SocketFd fd, Batch *b, bool mayBlock);
  // Sends while there is work; false when idle (*wake: when to look again).
  bool pumpLocked(std::unique_lock<std::mutex> &lk, bool mayBlock, Clock::time_point *wake);
  void endLocked(int32_t code);
  bool closeVisibleLocked(const Channel &c, Clock::time_point now) const;
  void notifyReadersLocked();
  // Received and not yet returned by a Read (queued, or placed in a lent buffer).
  static size_t unreadLocked(const Channel &c) { return c.recvQ.size() + c.lentGot; }
  // Where the reader thread puts the next bytes of channel ch: the lent buffer
  // while it has room and nothing is queued before it, else nullptr (the queue).
  static uint8_t *lentTargetLocked(Channel &c, size_t *room) {
    if (c.lent == nullptr || c.lentGot == c.lentCap || !c.recvQ.empty()) return nullptr;
    *room = c.lentCap - c.lentGot;
    return c.lent + c.lentGot;
  }
  static void lentFilledLocked(Channel &c, size_t n) {
    c.lentGot += n;
    c.ungranted += static_cast<uint32_t>(n);
  }
  // True once per lending when the Read must collect: its buffer is full, or
  // bytes were queued behind it.
  static bool readerMustWakeLocked(Channel &c) {
    if (c.lent == nullptr || c.lentWoken) return false;
    if (c.lentGot < c.lentCap && c.recvQ.empty()) return false;
    c.lentWoken = true;
    return true;
  }
  void threadEnded();

  const int32_t id_;
  const Role role_;
  const PathMode mode_;
  const std::string uid_;
  net::Socket sock_;
  net::Endpoint local_{};
  net::Endpoint remote_{};
  const Clock::time_point opened_;

  std::mutex mu_;
  std::condition_variable writeCv_;
  std::condition_variable doneCv_;
  std::condition_variable recvCv_;  // the reader thread, waiting for the receive token
  std::condition_variable waitCv_;  // Wait calls
  Channel chans_[kChannels];
  int32_t remoteCode_ = 0;  // -12 closed by the peer, -13 lost; 0 while open
  Clock::time_point remoteAt_{};
  bool localClosed_ = false;
  Clock::time_point lingerUntil_{};
  bool dropRequested_ = false;
  bool stalled_ = false;
  bool writerDone_ = false;
  bool closeSent_ = false;
  // One batch in flight, sent by whichever thread holds the sending token: a
  // Write sends inline while the socket takes it, the writer thread finishes.
  std::unique_ptr<Batch> batch_;
  bool batchActive_ = false;
  bool sending_ = false;
  bool writerWantsToken_ = false;  // the writer thread waits for an inline send to end
  Clock::time_point lastSend_;
  bool beatsShared_ = false;  // heartbeats come from the core's beat thread
  int rr_ = 0;

  // Receiving: the token, its holder's decoder and buffers, and the wake pair.
  Receiver recvOwner_ = Receiver::kNone;
  uint64_t recvTakes_ = 0;              // times a Read took the token
  Clock::time_point recvReleased_{};    // when a Read last gave it back
  Clock::time_point lastRecv_;          // the last byte from the peer
  int32_t recvEnd_ = 0;                 // the end a Read ran into; the reader thread finishes
  bool readerIdle_ = false;             // the reader thread waits for a release notice
  bool yieldWanted_ = false;            // a Read waits for the reader thread's token
  bool kickReader_ = false;             // someone looks at the queues: receive now
  bool inPoll_ = false;                 // the holder waits in Poll
  bool recvDrained_ = false;            // the last receive took all the socket held
  bool wakeSent_ = false;
  int nextFollower_ = 0;
  FrameDecoder decoder_;
  std::unique_ptr<ReaderSink> sink_;
  std::unique_ptr<uint8_t[]> staging_;
  net::Socket wakeRead_;
  net::Socket wakeWrite_;
  // Waits.
  uint64_t breakSeq_ = 0;
  int waiters_ = 0;

  std::atomic<bool> sockDead_{false};
  std::atomic<int32_t> infoFd_{-1};
  std::atomic<int> finishedThreads_{0};
  std::thread reader_;
  std::thread writer_;
};

}  // namespace rdz::p2p
