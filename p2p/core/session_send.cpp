// A P2P session's send path: Write (frames straight from the caller's buffer,
// else copies into the send queues), the gathered batches of the writer thread
// and of inline senders, credit grants and heartbeats.
#include "core/session.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/session_parts.h"
#include "p2p_api_common.h"

namespace rdz::p2p {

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

}  // namespace rdz::p2p
