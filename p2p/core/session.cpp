// A P2P session: construction, the threads' lifetime, the info and buffer
// queries, waits, faults and the local close. The send path is in
// session_send.cpp, the receive path in session_recv.cpp.
#include "core/session.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/session_parts.h"
#include "p2p_api_common.h"

namespace rdz::p2p {
namespace {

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

}  // namespace rdz::p2p
