#include "core/session.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "p2p_api_common.h"

namespace rdz::p2p {
namespace {

// A receive that found no bytes waiting, told apart from a failure (-1) right
// after the call.
constexpr long kRecvWouldBlock = -2;

void PutSockaddr(uint8_t *at, const net::Endpoint &e) {
  at[0] = 2;  // AF_INET, little-endian u16
  at[1] = 0;
  at[2] = static_cast<uint8_t>(e.port >> 8);
  at[3] = static_cast<uint8_t>(e.port);
  at[4] = static_cast<uint8_t>(e.addr >> 24);
  at[5] = static_cast<uint8_t>(e.addr >> 16);
  at[6] = static_cast<uint8_t>(e.addr >> 8);
  at[7] = static_cast<uint8_t>(e.addr);
}

}  // namespace

// One gathered send: headers live here, payloads stay in the send queues until sent.
struct Session::Batch {
  static constexpr size_t kMaxHeaders = kBatchFrames + kChannels + 2;
  static constexpr size_t kMaxParts = kBatchFrames * 4 + kChannels * 2 + 2;
  uint8_t headers[kMaxHeaders][kHeaderSize];
  uint8_t creditPayload[kChannels][4];
  net::ConstBuffer parts[kMaxParts];
  size_t headerCount = 0;
  size_t partCount = 0;
  size_t bytes = 0;
  size_t consumed[kChannels] = {};
  size_t next = 0;  // first piece not fully sent
  int dataFrames = 0;
  bool hasClose = false;

  uint8_t *addHeader(FrameType type, uint8_t channel, uint32_t length) {
    uint8_t *h = headers[headerCount++];
    WriteHeader(h, type, channel, length);
    parts[partCount++] = net::ConstBuffer{h, kHeaderSize};
    bytes += kHeaderSize;
    return h;
  }
  void addPart(const void *p, size_t n) {
    parts[partCount++] = net::ConstBuffer{p, n};
    bytes += n;
  }
  bool empty() const { return partCount == 0; }
  void reset() {
    headerCount = partCount = bytes = next = 0;
    std::fill(std::begin(consumed), std::end(consumed), size_t{0});
    dataFrames = 0;
    hasClose = false;
  }
};

// Decoded frames of the peer, applied under the session lock.
class Session::ReaderSink : public FrameDecoder::Sink {
 public:
  explicit ReaderSink(Session *s) : s_(s) {}
  bool discard = false;
  bool sawClose = false;
  bool largeFrames = false;  // the last data frame was large: its successors likely too

  bool onDataStart(uint8_t channel, uint32_t length) override {
    largeFrames = length >= kDirectRecvMin;
    if (discard) return true;
    const Channel &c = s_->chans_[channel];
    return c.recvQ.size() + c.ungranted + length <= kRecvWindow;
  }
  void onData(uint8_t channel, const uint8_t *data, size_t length) override {
    if (discard) return;
    Channel &c = s_->chans_[channel];
    size_t room = 0;
    if (uint8_t *to = lentTargetLocked(c, &room)) {
      const size_t n = std::min(room, length);
      std::memcpy(to, data, n);
      lentFilledLocked(c, n);
      data += n;
      length -= n;
    }
    if (length > 0) c.recvQ.append(data, length);
    dataChannels |= 1u << channel;
  }
  bool onControl(const FrameHeader &h, const uint8_t *payload) override {
    switch (h.type) {
      case FrameType::kHeartbeat:
        return true;
      case FrameType::kCredit: {
        if (discard) return true;
        uint32_t grant = 0;
        PayloadReader(payload, 4).u32(&grant);
        Channel &c = s_->chans_[h.channel];
        if (grant > kRecvWindow - c.credit) return false;
        c.credit += grant;
        // Only queued bytes wait for credit; a Write finds it by itself.
        if (!c.sendQ.empty()) s_->writeCv_.notify_one();
        return true;
      }
      case FrameType::kClose:
        sawClose = true;
        discard = true;
        return true;
      default:
        return false;
    }
  }
  unsigned dataChannels = 0;

 private:
  Session *s_;
};

Session::Session(int32_t id, Role role, PathMode mode, const std::string &uid, net::Socket sock)
    : id_(id), role_(role), mode_(mode), uid_(uid), sock_(std::move(sock)), opened_(Clock::now()) {
  net::LocalEndpoint(sock_.get(), &local_);
  net::PeerEndpoint(sock_.get(), &remote_);
  infoFd_.store(static_cast<int32_t>(sock_.get()), std::memory_order_relaxed);
  lastSend_ = opened_;
  lastRecv_ = opened_;
  batch_ = std::make_unique<Batch>();
  sink_ = std::make_unique<ReaderSink>(this);
  staging_ = std::make_unique<uint8_t[]>(kStagingBytes);
  // Without a wake pair no Read may wait in the socket: the reader thread receives alone.
  if (!net::SocketPair(&wakeRead_, &wakeWrite_)) {
    wakeRead_.reset();
    wakeWrite_.reset();
  }
}

Session::~Session() { join(); }

void Session::start() {
  reader_ = std::thread([this] { readerLoop(); });
  writer_ = std::thread([this] { writerLoop(); });
}

void Session::join() {
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

void Session::threadEnded() { finishedThreads_.fetch_add(1, std::memory_order_acq_rel); }

bool Session::closeVisibleLocked(const Channel &c, Clock::time_point now) const {
  if (remoteCode_ == 0) return false;
  return unreadLocked(c) == 0 || MsBetween(remoteAt_, now) >= static_cast<int64_t>(kCloseGraceMs);
}

uint8_t *Session::lentTargetLocked(Channel &c, size_t *room) {
  if (c.lent == nullptr || c.lentGot == c.lentCap || !c.recvQ.empty()) return nullptr;
  *room = c.lentCap - c.lentGot;
  return c.lent + c.lentGot;
}

bool Session::readerMustWakeLocked(Channel &c) {
  if (c.lent == nullptr || c.lentWoken) return false;
  if (c.lentGot < c.lentCap && c.recvQ.empty()) return false;
  c.lentWoken = true;
  return true;
}

void Session::notifyReadersLocked() {
  for (Channel &c : chans_) c.readCv.notify_all();
}

void Session::endLocked(int32_t code) {
  if (remoteCode_ == 0 && !localClosed_) {
    remoteCode_ = code;
    remoteAt_ = Clock::now();
  }
  sockDead_.store(true, std::memory_order_release);
  notifyReadersLocked();
  notifyWaitersLocked();
  wakeReceiverLocked();
  recvCv_.notify_all();
  writeCv_.notify_all();
}

int32_t Session::check(uint8_t *info) {
  std::lock_guard<std::mutex> lk(mu_);
  const auto now = Clock::now();
  if (localClosed_) return P2P_ERROR_SESSION_CLOSED_CALLED;
  if (remoteCode_ != 0) {
    bool drained = true;
    for (const Channel &c : chans_) drained = drained && unreadLocked(c) == 0;
    if (drained || MsBetween(remoteAt_, now) >= static_cast<int64_t>(kCloseGraceMs)) return remoteCode_;
  }
  std::memset(info, 0, P2P_SESSION_INFO_SIZE);
  const int32_t fd = infoFd_.load(std::memory_order_relaxed);
  std::memcpy(info, &fd, 4);
  PutSockaddr(info + 4, remote_);
  PutSockaddr(info + 20, local_);
  const auto seconds = static_cast<uint32_t>(MsBetween(opened_, now) / 1000);
  std::memcpy(info + 36, &seconds, 4);
  const size_t n = std::min<size_t>(uid_.size(), 39);
  std::memcpy(info + 40, uid_.data(), n);
  info[80] = static_cast<uint8_t>(role_);
  info[81] = static_cast<uint8_t>(mode_);
  return P2P_SUCCESSFUL;
}

int32_t Session::checkBuffer(uint8_t channel, uint32_t *writeWaiting, uint32_t *readReady) {
  std::lock_guard<std::mutex> lk(mu_);
  if (localClosed_) return P2P_ERROR_SESSION_CLOSED_CALLED;
  const Channel &c = chans_[channel];
  if (closeVisibleLocked(c, Clock::now())) return remoteCode_;
  // Bytes may wait in the socket while no Read receives: the reader thread takes them now.
  if (recvOwner_ == Receiver::kNone && !kickReader_) {
    kickReader_ = true;
    recvCv_.notify_one();
  }
  if (writeWaiting != nullptr) *writeWaiting = static_cast<uint32_t>(c.sendQ.size());
  if (readReady != nullptr) *readReady = static_cast<uint32_t>(unreadLocked(c));
  return P2P_SUCCESSFUL;
}

int32_t Session::write(uint8_t channel, const uint8_t *data, size_t length) {
  Channel &c = chans_[channel];
  std::lock_guard<std::mutex> serial(c.writeSerial);
  std::unique_lock<std::mutex> lk(mu_);
  if (localClosed_) return P2P_ERROR_SESSION_CLOSED_CALLED;
  if (closeVisibleLocked(c, Clock::now())) return remoteCode_;
  if (length == 0) return 0;
  // Closed but not reported yet: nothing will be sent, the bytes are taken and dropped.
  if (remoteCode_ != 0) return static_cast<int32_t>(std::min<size_t>(length, 0x7fffffff));
  const size_t room = kSendQueueCapacity - std::min(kSendQueueCapacity, c.sendQ.size());
  if (room == 0) return P2P_ERROR_TIME_OUT;
  const size_t accepted = std::min(room, length);
  size_t done = 0;
  // Nothing queued and the socket free: frames go from the caller's buffer
  // straight to the socket, and only what it does not take is copied.
  while (done < accepted) {
    // A grant may be due: pick it up between the frames, before the socket is busy again.
    if (kRecvWindow - c.credit >= kCreditBatch) drainIncomingLocked(lk);
    if (!directSendPossibleLocked(c)) break;
    const size_t n = std::min<size_t>({accepted - done, c.credit, kMaxDataPayload});
    const DirectSend sent = sendDirectLocked(lk, c, channel, data + done, n);
    if (sent == DirectSend::kFailed) return static_cast<int32_t>(accepted);
    done += n;
    if (sent == DirectSend::kPartial) break;
  }
  queueCopyLocked(lk, c, data + done, accepted - done);
  if (c.credit == 0) kickIfStarvedLocked();
  return static_cast<int32_t>(accepted);
}

bool Session::directSendPossibleLocked(const Channel &c) const {
  return c.sendQ.empty() && !sending_ && !batchActive_ && !stalled_ && c.credit > 0 && c.throttleBytesPerSec == 0 &&
         c.pausedUntil <= Clock::now() && !sockDead_.load(std::memory_order_acquire);
}

// One frame of `n` payload bytes, sent outside the lock. A full socket gets a
// short wait for room (a peer that reads drains it at once), so that a stream's
// bytes go from the caller's buffer; what it still does not take is queued, and
// the batch that the next sender sends starts with it.
Session::DirectSend Session::sendDirectLocked(std::unique_lock<std::mutex> &lk, Channel &c, uint8_t channel,
                                              const uint8_t *data, size_t n) {
  uint8_t header[kHeaderSize];
  WriteHeader(header, FrameType::kData, channel, static_cast<uint32_t>(n));
  c.credit -= static_cast<uint32_t>(n);
  sending_ = true;
  const net::SocketFd fd = sock_.get();
  lk.unlock();
  net::ConstBuffer parts[2] = {{header, kHeaderSize}, {data, n}};
  size_t first = 0;
  size_t total = 0;
  bool failed = false;
  Clock::time_point giveUp{};
  while (total < kHeaderSize + n) {
    const long sent = net::SendParts(fd, parts + first, 2 - first);
    if (sent > 0) {
      total += static_cast<size_t>(sent);
      const size_t h = std::min(total, kHeaderSize);
      parts[0] = {header + h, kHeaderSize - h};
      parts[1] = {data + (total - h), n - (total - h)};
      first = h < kHeaderSize ? 0 : 1;
      continue;
    }
    if (sent < 0 && !net::WouldBlock()) {
      failed = true;
      break;
    }
    const auto now = Clock::now();
    if (giveUp == Clock::time_point{}) giveUp = now + std::chrono::milliseconds(kInlineSendWaitMs);
    if (now >= giveUp || sockDead_.load(std::memory_order_acquire)) break;
    lk.lock();
    drainIncomingLocked(lk);
    lk.unlock();
    if (net::WaitWritable(fd, static_cast<int>(kInlineSendWaitMs)) <= 0) break;
  }
  lk.lock();
  sending_ = false;
  doneCv_.notify_all();
  if (writerWantsToken_) writeCv_.notify_one();
  if (failed) {
    endLocked(P2P_ERROR_SESSION_CLOSED_TIMEOUT);
    return DirectSend::kFailed;
  }
  if (total == kHeaderSize + n) {
    lastSend_ = Clock::now();
    return DirectSend::kWhole;
  }
  // The rest of this frame leaves first, from the queue, by whoever sends next.
  const size_t headerSent = std::min(total, kHeaderSize);
  const size_t payloadSent = total - headerSent;
  c.sendQ.append(data + payloadSent, n - payloadSent);
  Batch *b = batch_.get();
  b->reset();
  if (headerSent < kHeaderSize) {
    std::memcpy(b->headers[0], header, kHeaderSize);
    b->headerCount = 1;
    b->addPart(b->headers[0] + headerSent, kHeaderSize - headerSent);
  }
  Span spans[4];
  const size_t count = c.sendQ.peek(spans, 4, n - payloadSent);
  for (size_t k = 0; k < count; ++k) b->addPart(spans[k].data, spans[k].size);
  b->consumed[channel] = n - payloadSent;
  b->dataFrames = 1;
  batchActive_ = true;
  writeCv_.notify_one();
  return DirectSend::kPartial;
}

// Copies into the send queue outside the lock; a free socket is pumped at once,
// else the sender in progress or the writer thread is told.
void Session::queueCopyLocked(std::unique_lock<std::mutex> &lk, Channel &c, const uint8_t *data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const Span span = c.sendQ.writable();
    const size_t take = std::min(span.size, length - done);
    lk.unlock();
    std::memcpy(span.data, data + done, take);
    lk.lock();
    c.sendQ.commit(take);
    done += take;
    if (sending_ || batchActive_) {
      writeCv_.notify_one();
    } else {
      Clock::time_point wake;
      pumpLocked(lk, false, &wake);
    }
  }
}

int32_t Session::read(uint8_t channel, uint8_t *buffer, int32_t *length, uint32_t timeoutMs) {
  const auto want = static_cast<size_t>(*length);
  Channel &c = chans_[channel];
  std::lock_guard<std::mutex> serial(c.readSerial);
  std::unique_lock<std::mutex> lk(mu_);
  const uint64_t breakSeq = breakSeq_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t got = 0;
  int32_t rc = P2P_SUCCESSFUL;
  bool drained = false;  // a Read out of time still takes what the socket holds, once
  for (;;) {
    if (localClosed_) {
      rc = P2P_ERROR_SESSION_CLOSED_CALLED;
      break;
    }
    if (got == want) break;
    const size_t avail = c.recvQ.size();
    if (avail > 0) {
      size_t take = std::min(avail, want - got);
      while (take > 0) {
        Span spans[16];
        const size_t count = c.recvQ.peek(spans, 16, take);
        size_t piece = 0;
        lk.unlock();
        for (size_t i = 0; i < count; ++i) {
          std::memcpy(buffer + got + piece, spans[i].data, spans[i].size);
          piece += spans[i].size;
        }
        lk.lock();
        c.recvQ.consume(piece);
        c.ungranted += static_cast<uint32_t>(piece);
        got += piece;
        take -= piece;
      }
      if (c.ungranted >= kCreditBatch) grantLocked(lk);
      continue;
    }
    if (remoteCode_ != 0) {
      rc = remoteCode_;
      break;
    }
    if (breakSeq_ != breakSeq) {
      rc = P2P_ERROR_TIME_OUT;
      break;
    }
    const bool expired = timeoutMs == 0 || Clock::now() >= deadline;
    if (recvOwner_ == Receiver::kNone && readMayLeadLocked() && !(expired && drained)) {
      got += leadLocked(lk, c, buffer + got, want - got, deadline, breakSeq);
      drained = true;
      continue;
    }
    if (expired) {
      rc = P2P_ERROR_TIME_OUT;
      break;
    }
    if (recvOwner_ == Receiver::kReader && readMayLeadLocked()) {
      yieldWanted_ = true;
      wakeReceiverLocked();
    }
    // The rest of the buffer is lent to the token holder, which fills it and
    // wakes this call once, when it is full (or bytes had to be queued behind
    // it); this call also wakes when the token comes free.
    c.lent = buffer + got;
    c.lentCap = want - got;
    c.lentGot = 0;
    c.lentWoken = false;
    c.readCv.wait_until(lk, deadline, [&] {
      return c.lentGot == c.lentCap || !c.recvQ.empty() || localClosed_ || remoteCode_ != 0 ||
             breakSeq_ != breakSeq || (recvOwner_ == Receiver::kNone && readMayLeadLocked());
    });
    // Taken back; a receive into it that is under way ends first (the socket never blocks).
    c.lentWithdraw = true;
    c.readCv.wait(lk, [&] { return !c.lentBusy; });
    got += c.lentGot;
    c.lent = nullptr;
    c.lentCap = c.lentGot = 0;
    c.lentWithdraw = false;
  }
  // A free token must not stay unnoticed by the other Reads and the reader thread.
  if (recvOwner_ == Receiver::kNone) passTokenLocked();
  *length = static_cast<int32_t>(got);
  return rc;
}

size_t Session::leadLocked(std::unique_lock<std::mutex> &lk, Channel &c, uint8_t *to, size_t cap,
                           Clock::time_point deadline, uint64_t breakSeq) {
  recvOwner_ = Receiver::kRead;
  ++recvTakes_;
  // The own buffer is lent like a follower's, so that decoded bytes land there too.
  c.lent = to;
  c.lentCap = cap;
  c.lentGot = 0;
  c.lentWoken = false;
  bool pollFirst = false;
  for (;;) {
    if (c.lentGot == c.lentCap || !c.recvQ.empty() || !readMayLeadLocked() || breakSeq_ != breakSeq) break;
    int32_t end = 0;
    if (!pollFirst) {
      const RecvStep step = receiveLocked(lk, &end);
      // A receive that drained the socket is followed by a wait, not by a receive that finds nothing.
      if (step == RecvStep::kProgress) {
        pollFirst = recvDrained_;
        continue;
      }
      if (step == RecvStep::kEnd) {
        recvEnd_ = end;
        break;
      }
    }
    pollFirst = false;
    const auto now = Clock::now();
    const auto beat = lastRecv_ + std::chrono::milliseconds(kHeartbeatTimeoutMs);
    if (MsBetween(lastRecv_, now) > static_cast<int64_t>(kHeartbeatTimeoutMs)) {
      recvEnd_ = P2P_ERROR_SESSION_CLOSED_TIMEOUT;
      break;
    }
    if (now >= deadline) break;
    const auto until = std::min(deadline, beat + std::chrono::milliseconds(1));
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    if (pollSocketLocked(lk, static_cast<int>(std::max<int64_t>(ms, 1))) < 0) {
      recvEnd_ = P2P_ERROR_SESSION_CLOSED_TIMEOUT;
      break;
    }
  }
  const size_t got = c.lentGot;
  c.lent = nullptr;
  c.lentCap = c.lentGot = 0;
  releaseTokenLocked();
  return got;
}

void Session::drainIncomingLocked(std::unique_lock<std::mutex> &lk) {
  if (recvOwner_ != Receiver::kNone || !readMayLeadLocked() || waiters_ != 0 || kickReader_) return;
  recvOwner_ = Receiver::kSend;
  ++recvTakes_;
  for (int i = 0; i < kDrainSteps && readMayLeadLocked(); ++i) {
    int32_t end = 0;
    const RecvStep step = receiveLocked(lk, &end);
    if (step == RecvStep::kEnd) {
      recvEnd_ = end;
      break;
    }
    if (step == RecvStep::kIdle || recvDrained_) break;
  }
  if (recvEnd_ == 0 && MsBetween(lastRecv_, Clock::now()) > static_cast<int64_t>(kHeartbeatTimeoutMs))
    recvEnd_ = P2P_ERROR_SESSION_CLOSED_TIMEOUT;
  releaseTokenLocked();
}

// Queued bytes wait for credit and no sender may come to pick it up: the
// reader thread receives now instead of after the grace time.
void Session::kickIfStarvedLocked() {
  if (recvOwner_ != Receiver::kNone || kickReader_) return;
  for (const Channel &c : chans_) {
    if (c.credit == 0 && !c.sendQ.empty()) {
      kickReader_ = true;
      recvCv_.notify_one();
      return;
    }
  }
}

void Session::releaseTokenLocked() {
  recvOwner_ = Receiver::kNone;
  recvReleased_ = Clock::now();
  passTokenLocked();
}

// The free token goes to one Read waiting on some channel (they take turns);
// with none, or when no Read may receive now, to the reader thread unless it
// is due to look after the grace time anyway.
void Session::passTokenLocked() {
  for (int i = 0; i < kChannels && readMayLeadLocked(); ++i) {
    Channel &ch = chans_[(nextFollower_ + i) % kChannels];
    if (ch.lent == nullptr) continue;
    nextFollower_ = (nextFollower_ + i + 1) % kChannels;
    ch.readCv.notify_one();
    return;
  }
  if (readerIdle_ || !readMayLeadLocked() || waiters_ != 0) recvCv_.notify_one();
}

bool Session::readerMayTakeLocked(Clock::time_point now, Clock::time_point *until) const {
  if (!readMayLeadLocked() || waiters_ != 0 || kickReader_) return true;
  *until = recvReleased_ + std::chrono::milliseconds(kLeaderGraceMs);
  return now >= *until;
}

void Session::wakeReceiverLocked() {
  if (!inPoll_ || wakeSent_) return;
  wakeSent_ = true;
  const uint8_t one = 1;
  net::Send(wakeWrite_.get(), &one, 1);
}

int Session::pollSocketLocked(std::unique_lock<std::mutex> &lk, int timeoutMs) {
  net::PollEntry entries[2] = {{sock_.get(), net::kPollIn, 0}, {wakeRead_.get(), net::kPollIn, 0}};
  const size_t count = wakeRead_.valid() ? 2 : 1;
  inPoll_ = true;
  lk.unlock();
  const int r = net::Poll(entries, count, timeoutMs);
  lk.lock();
  inPoll_ = false;
  if (wakeSent_) {
    uint8_t sink[16];
    while (net::Recv(wakeRead_.get(), sink, sizeof sink) > 0) {
    }
    wakeSent_ = false;
  }
  if (r < 0) return -1;
  return entries[0].revents != 0 ? 1 : 0;
}

uint32_t Session::wait(uint8_t channel, uint32_t events, uint32_t timeoutMs) {
  const Channel &c = chans_[channel];
  std::unique_lock<std::mutex> lk(mu_);
  const uint64_t breakSeq = breakSeq_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // While a Wait waits, the bytes must reach the queues without a Read's help.
  ++waiters_;
  if (recvOwner_ == Receiver::kNone) recvCv_.notify_one();
  uint32_t mask = 0;
  for (;;) {
    const auto now = Clock::now();
    if (breakSeq_ != breakSeq) mask |= P2P_WAIT_BROKEN;
    const bool closed = localClosed_ || closeVisibleLocked(c, now);
    if (closed) mask |= P2P_WAIT_CLOSED;
    if ((events & P2P_WAIT_READABLE) != 0 && !localClosed_ && unreadLocked(c) > 0) mask |= P2P_WAIT_READABLE;
    if ((events & P2P_WAIT_WRITABLE) != 0 && !closed && c.sendQ.empty()) mask |= P2P_WAIT_WRITABLE;
    if (mask != 0 || timeoutMs == 0 || now >= deadline) break;
    // A close with bytes still unread becomes visible after the grace time.
    auto until = deadline;
    if (remoteCode_ != 0 && !localClosed_) until = std::min(until, remoteAt_ + std::chrono::milliseconds(kCloseGraceMs));
    waitCv_.wait_until(lk, until);
  }
  --waiters_;
  return mask;
}

void Session::waitBreak() {
  std::lock_guard<std::mutex> lk(mu_);
  ++breakSeq_;
  notifyWaitersLocked();
  notifyReadersLocked();
  wakeReceiverLocked();
}

int32_t Session::fault(uint32_t kind, uint8_t channel, uint32_t value) {
  std::lock_guard<std::mutex> lk(mu_);
  const auto now = Clock::now();
  switch (kind) {
    case P2P_FAULT_CLEAR:
      stalled_ = false;
      for (Channel &c : chans_) {
        c.pausedUntil = {};
        c.throttleBytesPerSec = 0;
      }
      break;
    case P2P_FAULT_DROP:
      if (remoteCode_ == 0 && !localClosed_) {
        dropRequested_ = true;
        remoteCode_ = P2P_ERROR_SESSION_CLOSED_REMOTE;
        remoteAt_ = now - std::chrono::milliseconds(kCloseGraceMs);
        lingerUntil_ = now + std::chrono::milliseconds(kLingerMs);
        notifyReadersLocked();
      }
      break;
    case P2P_FAULT_STALL:
      stalled_ = true;
      break;
    case P2P_FAULT_DELAY:
      chans_[channel].pausedUntil = now + std::chrono::milliseconds(value);
      break;
    case P2P_FAULT_THROTTLE:
      chans_[channel].throttleBytesPerSec = value;
      chans_[channel].throttleTokens = 0;
      chans_[channel].throttleRefill = now;
      break;
    default:
      return P2P_ERROR_INVALID_PARAMETER;
  }
  // A stall or a drop ends a Read's receiving; a clear lets Reads receive again.
  notifyReadersLocked();
  notifyWaitersLocked();
  wakeReceiverLocked();
  recvCv_.notify_all();
  writeCv_.notify_all();
  return P2P_SUCCESSFUL;
}

void Session::closeLocal(uint32_t lingerMs) {
  markClosedLocally(lingerMs);
  wakeClosed();
}

void Session::markClosedLocally(uint32_t lingerMs) {
  std::lock_guard<std::mutex> lk(mu_);
  if (localClosed_) return;
  localClosed_ = true;
  lingerUntil_ = Clock::now() + std::chrono::milliseconds(lingerMs);
}

void Session::wakeClosed() {
  std::lock_guard<std::mutex> lk(mu_);
  notifyReadersLocked();
  notifyWaitersLocked();
  wakeReceiverLocked();
  recvCv_.notify_all();
  writeCv_.notify_all();
}

bool Session::buildBatchLocked(Batch *b, Clock::time_point now, Clock::time_point *wake) {
  *wake = lastSend_ + std::chrono::milliseconds(beatsShared_ ? kBeatBackstopMs : kHeartbeatIntervalMs);
  if (dropRequested_) {
    b->addHeader(FrameType::kClose, 0, 0);
    b->hasClose = true;
    return true;
  }
  const bool closing = localClosed_;
  const Clock::time_point dataDeadline = lingerUntil_ - std::chrono::milliseconds(kLingerMs / 2);
  const bool dataAllowed = !closing || now < dataDeadline;
  if (!closing) addCreditsLocked(b);
  bool pending = false;
  if (dataAllowed) {
    pending = addDataFramesLocked(b, now, wake);
  } else {
    for (const Channel &c : chans_) pending = pending || !c.sendQ.empty();
  }
  if (closing && (!pending || !dataAllowed) && b->dataFrames == 0) {
    b->addHeader(FrameType::kClose, 0, 0);
    b->hasClose = true;
  } else if (closing && pending && b->dataFrames == 0) {
    *wake = std::min(*wake, dataDeadline);
  }
  if (b->empty() && !closing && now >= lastSend_ + std::chrono::milliseconds(kHeartbeatIntervalMs))
    b->addHeader(FrameType::kHeartbeat, 0, 0);
  return !b->empty();
}

void Session::addCreditsLocked(Batch *b) {
  for (int ch = 0; ch < kChannels; ++ch) {
    Channel &c = chans_[ch];
    if (c.ungranted < kCreditBatch) continue;
    uint8_t *p = b->creditPayload[ch];
    const uint32_t g = c.ungranted;
    p[0] = static_cast<uint8_t>(g);
    p[1] = static_cast<uint8_t>(g >> 8);
    p[2] = static_cast<uint8_t>(g >> 16);
    p[3] = static_cast<uint8_t>(g >> 24);
    b->addHeader(FrameType::kCredit, static_cast<uint8_t>(ch), 4);
    b->addPart(p, 4);
    c.ungranted = 0;
  }
}

bool Session::addDataFramesLocked(Batch *b, Clock::time_point now, Clock::time_point *wake) {
  bool pending = false;
  const auto batchFull = [b] { return b->dataFrames >= kBatchFrames || b->bytes >= kBatchBytes; };
  bool progress = true;
  while (progress && !batchFull()) {
    progress = false;
    for (int i = 0; i < kChannels && !batchFull(); ++i) {
      const int ch = (rr_ + i) % kChannels;
      Channel &c = chans_[ch];
      const size_t avail = c.sendQ.size() - b->consumed[ch];
      if (avail == 0) continue;
      pending = true;
      if (c.credit == 0) continue;
      if (c.pausedUntil > now) {
        *wake = std::min(*wake, c.pausedUntil);
        continue;
      }
      size_t n = std::min<size_t>({avail, c.credit, kMaxDataPayload, kBatchBytes - b->bytes});
      if (c.throttleBytesPerSec > 0) {
        n = throttleLocked(c, n, now, wake);
        if (n == 0) continue;
      }
      Span spans[3];
      const size_t count = c.sendQ.peek(spans, 3, n, b->consumed[ch]);
      // A frame covers at most three blocks; what does not fit goes in the next frame.
      size_t total = 0;
      for (size_t k = 0; k < count; ++k) total += spans[k].size;
      if (total == 0) continue;
      b->addHeader(FrameType::kData, static_cast<uint8_t>(ch), static_cast<uint32_t>(total));
      for (size_t k = 0; k < count; ++k) b->addPart(spans[k].data, spans[k].size);
      b->consumed[ch] += total;
      c.credit -= static_cast<uint32_t>(total);
      ++b->dataFrames;
      progress = true;
    }
  }
  rr_ = (rr_ + 1) % kChannels;
  return pending;
}

size_t Session::throttleLocked(Channel &c, size_t n, Clock::time_point now, Clock::time_point *wake) {
  const double dt = std::chrono::duration<double>(now - c.throttleRefill).count();
  c.throttleRefill = now;
  c.throttleTokens = std::min<double>(c.throttleTokens + dt * c.throttleBytesPerSec,
                                      std::max<double>(c.throttleBytesPerSec / 10.0, 1.0));
  n = std::min(n, static_cast<size_t>(c.throttleTokens));
  if (n == 0) {
    *wake = std::min(*wake, now + std::chrono::milliseconds(10));
    return 0;
  }
  c.throttleTokens -= static_cast<double>(n);
  return n;
}

Session::SendResult Session::sendBatch(net::SocketFd fd, Batch *b, bool mayBlock) {
  auto lastProgress = Clock::now();
  while (b->next < b->partCount) {
    const long sent = net::SendParts(fd, b->parts + b->next, b->partCount - b->next);
    if (sent > 0) {
      // Pieces fully sent are passed; a partly sent one is trimmed in place.
      size_t left = static_cast<size_t>(sent);
      while (left > 0) {
        net::ConstBuffer &p = b->parts[b->next];
        if (left >= p.size) {
          left -= p.size;
          ++b->next;
        } else {
          p.data = static_cast<const uint8_t *>(p.data) + left;
          p.size -= left;
          left = 0;
        }
      }
      lastProgress = Clock::now();
      continue;
    }
    if (sent < 0 && !net::WouldBlock()) return SendResult::kFailed;
    if (!mayBlock) return SendResult::kWouldBlock;
    if (sockDead_.load(std::memory_order_acquire)) return SendResult::kFailed;
    if (MsBetween(lastProgress, Clock::now()) > static_cast<int64_t>(kHeartbeatTimeoutMs)) return SendResult::kFailed;
    if (net::WaitWritable(fd, static_cast<int>(kPollSliceMs)) < 0) return SendResult::kFailed;
  }
  return SendResult::kDone;
}

bool Session::pumpLocked(std::unique_lock<std::mutex> &lk, bool mayBlock, Clock::time_point *wake) {
  *wake = Clock::now() + std::chrono::milliseconds(kPollSliceMs);
  if (sending_) return true;
  bool worked = false;
  sending_ = true;
  const net::SocketFd fd = sock_.get();
  for (;;) {
    if (sockDead_.load(std::memory_order_acquire) || closeSent_) break;
    if (remoteCode_ != 0 && !dropRequested_) break;
    if (stalled_ && !localClosed_) break;
    if (!batchActive_) {
      drainIncomingLocked(lk);
      batch_->reset();
      if (!buildBatchLocked(batch_.get(), Clock::now(), wake)) break;
      batchActive_ = true;
    }
    lk.unlock();
    const SendResult r = sendBatch(fd, batch_.get(), mayBlock);
    lk.lock();
    worked = true;
    if (r == SendResult::kWouldBlock) break;
    batchActive_ = false;
    for (int ch = 0; ch < kChannels; ++ch) chans_[ch].sendQ.consume(batch_->consumed[ch]);
    // Only sent data changes what a Wait looks at; a heartbeat must not wake them.
    if (batch_->dataFrames != 0) notifyWaitersLocked();
    lastSend_ = Clock::now();
    if (r == SendResult::kFailed) {
      endLocked(P2P_ERROR_SESSION_CLOSED_TIMEOUT);
      break;
    }
    if (batch_->hasClose) {
      dropRequested_ = false;
      closeSent_ = true;
      break;
    }
  }
  sending_ = false;
  doneCv_.notify_all();
  kickIfStarvedLocked();
  // The writer thread takes over what an inline send left, and wakes for the next heartbeat.
  writeCv_.notify_one();
  return worked || batchActive_;
}

// Grants go out from the receiving thread while the socket is free (a small
// send that needs no other thread), else the writer thread sends them.
bool Session::smallSendPossibleLocked() const {
  return !sending_ && !batchActive_ && !stalled_ && !localClosed_ && remoteCode_ == 0 &&
         !sockDead_.load(std::memory_order_acquire);
}

void Session::grantLocked(std::unique_lock<std::mutex> &lk) {
  if (!smallSendPossibleLocked()) {
    writeCv_.notify_one();
    return;
  }
  Batch *b = batch_.get();
  b->reset();
  addCreditsLocked(b);
  if (!b->empty()) sendSmallBatchLocked(lk);
}

void Session::sendSmallBatchLocked(std::unique_lock<std::mutex> &lk) {
  Batch *b = batch_.get();
  batchActive_ = true;
  sending_ = true;
  const net::SocketFd fd = sock_.get();
  lk.unlock();
  const SendResult r = sendBatch(fd, b, false);
  lk.lock();
  sending_ = false;
  doneCv_.notify_all();
  if (r == SendResult::kWouldBlock) {
    // The rest leaves with the writer thread's next batch.
    writeCv_.notify_one();
    return;
  }
  batchActive_ = false;
  lastSend_ = Clock::now();
  if (r == SendResult::kFailed) endLocked(P2P_ERROR_SESSION_CLOSED_TIMEOUT);
  if (writerWantsToken_) writeCv_.notify_one();
}

void Session::shareBeats() {
  std::lock_guard<std::mutex> lk(mu_);
  beatsShared_ = true;
}

void Session::beat(Clock::time_point now) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!beatsShared_) return;
  if (now - lastSend_ < std::chrono::milliseconds(kHeartbeatIntervalMs - kBeatTickMs / 2)) return;
  // A send under way moves lastSend_ itself; a closing or stalled session sends no
  // heartbeat (its writer decides what goes out).
  if (!smallSendPossibleLocked() || dropRequested_ || closeSent_) return;
  Batch *b = batch_.get();
  b->reset();
  addCreditsLocked(b);
  b->addHeader(FrameType::kHeartbeat, 0, 0);
  sendSmallBatchLocked(lk);
}

bool Session::sendWorkLocked() const {
  if (localClosed_ || dropRequested_) return true;
  for (const Channel &c : chans_)
    if (c.ungranted >= kCreditBatch || !c.sendQ.empty()) return true;
  return false;
}

void Session::writerLoop() {
  const net::SocketFd fd = sock_.get();
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (sockDead_.load(std::memory_order_acquire) || closeSent_) break;
    if (remoteCode_ != 0 && !dropRequested_) break;
    if ((stalled_ && !localClosed_) || sending_) {
      writerWantsToken_ = sending_ && sendWorkLocked();
      writeCv_.wait_for(lk, std::chrono::milliseconds(kPollSliceMs));
      writerWantsToken_ = false;
      continue;
    }
    Clock::time_point wake;
    if (!pumpLocked(lk, true, &wake)) writeCv_.wait_until(lk, wake);
  }
  // The reader closes the socket only after this, so fd is still ours here.
  net::ShutdownWrite(fd);
  writerDone_ = true;
  doneCv_.notify_all();
  lk.unlock();
  threadEnded();
}

void Session::readerLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  // How long an idle poll of the reader may last. A Read that wants the token, a
  // close and a fault wake it through the wake pair, so only the heartbeat's
  // deadline needs the clock; without the pair, or while closing, it looks again
  // every slice.
  const auto readerPollMs = [this] {
    if (!wakeRead_.valid() || sink_->discard) return static_cast<int>(kPollSliceMs);
    const auto until = lastRecv_ + std::chrono::milliseconds(kHeartbeatTimeoutMs + 1);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 1, kHeartbeatTimeoutMs + 1));
  };
  int32_t endCode = P2P_ERROR_SESSION_CLOSED_TIMEOUT;
  uint64_t seenTakes = recvTakes_;
  for (;;) {
    if (recvOwner_ == Receiver::kRead || recvOwner_ == Receiver::kSend) {
      // A Read or a sender receives and watches the heartbeat. While Reads come and go, look
      // again after the grace time; a Read that stays sends a notice when it ends.
      if (recvTakes_ != seenTakes) {
        seenTakes = recvTakes_;
        recvCv_.wait_for(lk, std::chrono::milliseconds(kLeaderGraceMs));
      } else {
        readerIdle_ = true;
        recvCv_.wait_for(lk, std::chrono::milliseconds(kPollSliceMs));
        readerIdle_ = false;
      }
      continue;
    }
    auto now = Clock::now();
    if (recvOwner_ == Receiver::kNone) {
      if (recvEnd_ != 0) {
        endCode = recvEnd_;
        recvOwner_ = Receiver::kReader;
        break;
      }
      Clock::time_point until;
      if (!readerMayTakeLocked(now, &until)) {
        recvCv_.wait_until(lk, until);
        continue;
      }
      recvOwner_ = Receiver::kReader;
      kickReader_ = false;
    }
    if (yieldWanted_) {
      yieldWanted_ = false;
      if (readMayLeadLocked()) {
        recvOwner_ = Receiver::kNone;
        recvReleased_ = now;
        seenTakes = recvTakes_;
        notifyReadersLocked();
        continue;
      }
    }
    ReaderSink &sink = *sink_;
    sink.discard = sink.discard || localClosed_ || remoteCode_ != 0;
    if (sink.discard && (localClosed_ || dropRequested_ || remoteCode_ != 0) && lingerUntil_ != Clock::time_point{} &&
        now >= lingerUntil_)
      break;
    // A stalled session neither reads nor times out: it plays a frozen peer.
    if (stalled_ && !localClosed_) {
      recvCv_.wait_for(lk, std::chrono::milliseconds(kPollSliceMs / 4));
      lastRecv_ = Clock::now();
      continue;
    }
    if (!sink.discard && MsBetween(lastRecv_, now) > static_cast<int64_t>(kHeartbeatTimeoutMs)) break;
    // While a sender is busy on the socket, a receive here would wait for the
    // socket's lock and be woken by it; the sender picks up what arrives.
    if (senderDrainsLocked()) {
      recvOwner_ = Receiver::kNone;
      recvReleased_ = now;
      seenTakes = recvTakes_;
      continue;
    }
    int32_t end = 0;
    const RecvStep step = receiveLocked(lk, &end);
    if (step == RecvStep::kProgress && !recvDrained_) continue;
    if (step == RecvStep::kEnd) {
      endCode = end;
      break;
    }
    if (yieldWanted_) continue;
    if (pollSocketLocked(lk, readerPollMs()) < 0) break;
  }
  const net::SocketFd fd = sock_.get();
  lk.unlock();
  finishReader(fd, endCode);
}

Session::RecvStep Session::receiveLocked(std::unique_lock<std::mutex> &lk, int32_t *endCode) {
  ReaderSink &sink = *sink_;
  sink.discard = sink.discard || localClosed_ || remoteCode_ != 0;
  const net::SocketFd fd = sock_.get();
  long got;
  size_t room = 0;
  bool badStream = false;
  if (!sink.discard && decoder_.inDataPayload() &&
      (decoder_.dataRemaining() >= kDirectRecvMin || lentTargetLocked(chans_[decoder_.dataChannel()], &room)))
    got = recvPayloadDirectLocked(lk, fd, &badStream);
  else
    got = recvAndDecodeLocked(lk, fd, &badStream);
  if (badStream) {
    *endCode = P2P_ERROR_SESSION_CLOSED_REMOTE;
    return RecvStep::kEnd;
  }
  if (got > 0) {
    lastRecv_ = Clock::now();
    return RecvStep::kProgress;
  }
  if (got == kRecvWouldBlock) return RecvStep::kIdle;
  *endCode = P2P_ERROR_SESSION_CLOSED_TIMEOUT;  // EOF or a socket error
  return RecvStep::kEnd;
}

// The payload goes straight to a waiting Read's buffer, else to the queue. When
// its rest fits, the next frame's header comes in the same call.
long Session::recvPayloadDirectLocked(std::unique_lock<std::mutex> &lk, net::SocketFd fd, bool *badStream) {
  const uint8_t ch = decoder_.dataChannel();
  Channel &c = chans_[ch];
  size_t room = 0;
  uint8_t *to = lentTargetLocked(c, &room);
  const bool lent = to != nullptr;
  if (lent) {
    c.lentBusy = true;
  } else {
    const Span span = c.recvQ.writable();
    to = span.data;
    room = span.size;
  }
  const size_t want = std::min(room, decoder_.dataRemaining());
  const bool gather = want == decoder_.dataRemaining();
  const net::MutableBuffer parts[2] = {{to, want}, {staging_.get(), kHeaderSize}};
  lk.unlock();
  long got = net::RecvParts(fd, parts, gather ? 2 : 1);
  // Read at once: taking the lock may change the error state (it does on Windows).
  if (got < 0 && net::WouldBlock()) got = kRecvWouldBlock;
  lk.lock();
  const size_t payload = got > 0 ? std::min(static_cast<size_t>(got), want) : 0;
  recvDrained_ = got > 0 && static_cast<size_t>(got) < want + (gather ? kHeaderSize : 0);
  if (payload > 0) {
    if (lent)
      lentFilledLocked(c, payload);
    else
      c.recvQ.commit(payload);
    decoder_.skipData(payload);
    notifyWaitersLocked();
  }
  bool wakeReader = false;
  if (lent) {
    c.lentBusy = false;
    wakeReader = c.lentWithdraw;
  }
  wakeReader = readerMustWakeLocked(c) || wakeReader;
  // Woken outside the lock, so that the Read does not wake only to wait for it.
  if (wakeReader) {
    lk.unlock();
    c.readCv.notify_one();
    lk.lock();
  }
  if (c.ungranted >= kCreditBatch) grantLocked(lk);
  if (got > 0 && static_cast<size_t>(got) > want) applyStagedLocked(lk, static_cast<size_t>(got) - want, badStream);
  return got;
}

long Session::recvAndDecodeLocked(std::unique_lock<std::mutex> &lk, net::SocketFd fd, bool *badStream) {
  ReaderSink &sink = *sink_;
  // While large frames flow and a Read lends its buffer, a header comes alone,
  // so that the payload after it can go straight into that buffer.
  size_t want = kStagingBytes;
  if (!sink.discard && sink.largeFrames && decoder_.atBoundary()) {
    for (Channel &c : chans_) {
      size_t room = 0;
      if (lentTargetLocked(c, &room) != nullptr) {
        want = kHeaderSize;
        break;
      }
    }
  }
  lk.unlock();
  long got = net::Recv(fd, staging_.get(), want);
  if (got < 0 && net::WouldBlock()) got = kRecvWouldBlock;
  lk.lock();
  recvDrained_ = got > 0 && static_cast<size_t>(got) < want;
  if (got <= 0) return got;
  applyStagedLocked(lk, static_cast<size_t>(got), badStream);
  return got;
}

void Session::applyStagedLocked(std::unique_lock<std::mutex> &lk, size_t n, bool *badStream) {
  ReaderSink &sink = *sink_;
  sink.dataChannels = 0;
  const bool wasDiscarding = sink.discard;
  const bool ok = decoder_.feed(staging_.get(), n, &sink);
  bool grant = false;
  unsigned wake = 0;
  for (int ch = 0; ch < kChannels; ++ch) {
    if ((sink.dataChannels & (1u << ch)) == 0) continue;
    Channel &c = chans_[ch];
    if (readerMustWakeLocked(c)) wake |= 1u << ch;
    grant = grant || c.ungranted >= kCreditBatch;
  }
  if (sink.dataChannels != 0) notifyWaitersLocked();
  if (wake != 0) {
    lk.unlock();
    for (int ch = 0; ch < kChannels; ++ch)
      if ((wake & (1u << ch)) != 0) chans_[ch].readCv.notify_one();
    lk.lock();
  }
  if (grant) grantLocked(lk);
  if (!ok && !wasDiscarding) {
    *badStream = true;
    return;
  }
  if (sink.sawClose && remoteCode_ == 0 && !localClosed_) remoteClosedLocked();
}

void Session::remoteClosedLocked() {
  remoteCode_ = P2P_ERROR_SESSION_CLOSED_REMOTE;
  remoteAt_ = Clock::now();
  lingerUntil_ = remoteAt_ + std::chrono::milliseconds(kLingerMs);
  notifyReadersLocked();
  notifyWaitersLocked();
  wakeReceiverLocked();
  recvCv_.notify_all();
  writeCv_.notify_all();
}

void Session::finishReader(net::SocketFd fd, int32_t endCode) {
  std::unique_lock<std::mutex> lk(mu_);
  endLocked(endCode);
  lk.unlock();
  net::ShutdownBoth(fd);
  lk.lock();
  // No thread may still be sending on the socket when it closes.
  doneCv_.wait(lk, [this] { return writerDone_ && !sending_; });
  infoFd_.store(-1, std::memory_order_relaxed);
  sock_.reset();
  lk.unlock();
  threadEnded();
}

}  // namespace rdz::p2p
