// A P2P session's receive path: Read with its lent buffer, the receive token
// shared by Reads, senders and the reader thread, and the reader thread's
// receives and decoding.
#include "core/session.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/session_parts.h"
#include "p2p_api_common.h"

namespace rdz::p2p {
namespace {

// A receive that found no bytes waiting, told apart from a failure (-1) right
// after the call.
constexpr long kRecvWouldBlock = -2;

}  // namespace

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
