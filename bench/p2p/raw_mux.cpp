/*
 * Splits one connection into byte streams and rejoins them: Send cuts a write into frames, the
 * thread in Demux reads them back one after another, and Recv collects the payload. Each stream's
 * mutex guards its ring and its posted buffer, but socket reads run without it, with `filling`
 * marking a caller's buffer that is being written. After construction header_, headerHave_ and
 * discard_ are used by the thread alone. The destructor marks the streams as closing before it
 * sends the close frame, because a thread stuck on a full ring would not get to that frame.
 */
#include "raw_mux.h"

#include <algorithm>
#include <cstring>

namespace rdz::bench {

namespace {

constexpr uint32_t kCloseStream = 0xFFFFFFFF;
// Larger writes go out as several frames, so that a length fits the header.
constexpr size_t kMaxFrame = 1 << 20;

}  // namespace

RawMux::RawMux(net::SocketFd sendFd, net::SocketFd recvFd, int streams, size_t ringBytes)
    : sendFd_(sendFd), recvFd_(recvFd), discard_(64 << 10) {
  for (int i = 0; i < streams; ++i) {
    streams_.push_back(std::make_unique<Stream>());
    // Zero-filled here, so that no page fault falls into a measurement.
    streams_.back()->ring.assign(std::max<size_t>(ringBytes, 1), 0);
  }
  // Started last: the thread reads streams_ without a lock, so the vector must be complete and
  // stay unchanged from here on.
  demux_ = std::thread([this] { Demux(); });
}

RawMux::~RawMux() {
  for (auto &st : streams_) {
    std::lock_guard<std::mutex> lk(st->m);
    st->closing = true;
    st->demuxCv.notify_one();
    st->readerCv.notify_all();
  }
  // Without the close frame the thread would wait on the socket for ever.
  if (!SendFrame(kCloseStream, nullptr, 0)) net::ShutdownBoth(recvFd_);
  demux_.join();
}

bool RawMux::Send(int stream, const void *data, size_t n) {
  if (stream < 0 || static_cast<size_t>(stream) >= streams_.size()) return false;
  const char *p = static_cast<const char *>(data);
  // Runs once even for n = 0, which sends an empty frame. The send lock is taken per frame, so
  // frames of other writers may come between those of one large write.
  do {
    const size_t k = std::min(n, kMaxFrame);
    if (!SendFrame(static_cast<uint32_t>(stream), p, static_cast<uint32_t>(k))) return false;
    p += k;
    n -= k;
  } while (n > 0);
  return true;
}

bool RawMux::SendFrame(uint32_t stream, const void *data, uint32_t n) {
  char header[8];
  std::memcpy(header, &stream, 4);
  std::memcpy(header + 4, &n, 4);
  const size_t total = sizeof header + n;
  size_t sent = 0;
  std::lock_guard<std::mutex> lk(sendLock_);
  while (sent < total) {
    net::ConstBuffer parts[2];
    size_t count = 0;
    // Resumes after a short send: with sent = 5 the last 3 header bytes go out before the whole
    // payload, with sent = 12 only the payload from byte 4 on.
    if (sent < sizeof header) parts[count++] = {header + sent, sizeof header - sent};
    const size_t from = sent < sizeof header ? 0 : sent - sizeof header;
    if (n > from) parts[count++] = {static_cast<const char *>(data) + from, n - from};
    const long r = net::SendParts(sendFd_, parts, count);
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

bool RawMux::Recv(int stream, void *data, size_t n) {
  if (stream < 0 || static_cast<size_t>(stream) >= streams_.size()) return false;
  Stream &st = *streams_[static_cast<size_t>(stream)];
  char *p = static_cast<char *>(data);
  const size_t cap = st.ring.size();
  size_t done = 0;
  std::unique_lock<std::mutex> lk(st.m);
  for (;;) {
    if (st.size > 0) {
      const size_t k = std::min(st.size, n - done);
      // The span may wrap: with cap 8, head 6 and k 5, 2 bytes come from the end and 3 from the
      // start, and head becomes 3.
      const size_t first = std::min(k, cap - st.head);
      std::memcpy(p + done, st.ring.data() + st.head, first);
      std::memcpy(p + done + first, st.ring.data(), k - first);
      st.head = (st.head + k) % cap;
      st.size -= k;
      done += k;
      if (st.demuxWaiting) st.demuxCv.notify_one();
    }
    if (done == n) return true;
    // Checked after the ring was drained, so bytes already received are still delivered.
    if (st.closing || st.dead) return false;
    // The ring is empty: the thread receives straight into our buffer from here on.
    st.want = p + done;
    st.wantLen = n - done;
    st.got = 0;
    st.posted = true;
    if (st.demuxWaiting) st.demuxCv.notify_one();
    // Bytes that reach the ring while posted come after those received into the
    // buffer (the thread turns to the ring only while the buffer is not posted, or
    // the ring is not empty), so both are taken in order.
    st.readerCv.wait(lk, [&] { return !st.filling && (!st.posted || st.size > 0 || st.closing || st.dead); });
    // `filling` is false by now, so the thread no longer writes into the caller's buffer and `got`
    // is final.
    done += st.got;
    st.posted = false;
    st.got = 0;
  }
}

bool RawMux::Receive(char *dest, size_t n, bool tail) {
  size_t got = 0;
  while (got < n) {
    long r;
    if (tail) {
      net::MutableBuffer parts[2] = {{dest + got, n - got}, {header_ + headerHave_, sizeof header_ - headerHave_}};
      r = net::RecvParts(recvFd_, parts, 2);
    } else {
      r = net::Recv(recvFd_, dest + got, n - got);
    }
    if (r <= 0) return false;
    const size_t left = n - got;
    // A tail read can run past the payload: with left = 100 and r = 105, 5 header bytes are in
    // header_ already and Demux asks for the other 3.
    if (static_cast<size_t>(r) > left) {
      headerHave_ += static_cast<size_t>(r) - left;
      got = n;
    } else {
      got += static_cast<size_t>(r);
    }
  }
  return true;
}

void RawMux::Demux() {
  for (;;) {
    // Asks for 0 bytes, and so makes no socket call, when the last tail read brought the whole
    // header.
    if (!Receive(header_ + headerHave_, sizeof header_ - headerHave_, false)) break;
    headerHave_ = 0;
    uint32_t id;
    uint32_t len;
    std::memcpy(&id, header_, 4);
    std::memcpy(&len, header_ + 4, 4);
    // A stream we do not have leaves the connection out of step: end there.
    if (id == kCloseStream || id >= streams_.size()) break;
    Stream &st = *streams_[id];
    const size_t cap = st.ring.size();
    size_t left = len;
    bool ok = true;
    while (ok && left > 0) {
      enum { kDirect, kRing, kDrop } how;
      char *dest;
      size_t k;
      {
        std::unique_lock<std::mutex> lk(st.m);
        st.demuxWaiting = true;
        st.demuxCv.wait(lk, [&] { return st.closing || (st.posted && st.size == 0) || st.size < cap; });
        st.demuxWaiting = false;
        if (st.closing) {
          how = kDrop;
          dest = discard_.data();
          k = std::min(left, discard_.size());
        } else if (st.posted && st.size == 0) {
          how = kDirect;
          dest = st.want + st.got;
          k = std::min(left, st.wantLen - st.got);
          st.filling = true;
        } else {
          how = kRing;
          const size_t at = (st.head + st.size) % cap;
          // Stops at the ring's end: with cap 8, head 6, size 1 and left 5, one byte goes to index
          // 7 and the next round starts at 0. Recv moves head up and size down by the same amount,
          // so this place stays right while the lock is released.
          k = std::min({left, cap - st.size, cap - at});
          dest = st.ring.data() + at;
        }
      }
      ok = Receive(dest, k, k == left);
      if (ok) left -= k;
      if (how == kDrop) continue;
      bool wake;
      {
        std::lock_guard<std::mutex> lk(st.m);
        if (how == kDirect) {
          st.filling = false;
          if (ok) st.got += k;
          // A buffer filled in part stays posted, and the next frame of this stream continues at
          // want + got.
          if (st.got == st.wantLen) st.posted = false;
          wake = !st.posted || st.closing;
        } else {
          if (ok) st.size += k;
          wake = st.posted;
        }
      }
      if (wake) st.readerCv.notify_one();
    }
    if (!ok) break;
  }
  for (auto &st : streams_) {
    std::lock_guard<std::mutex> lk(st->m);
    st->dead = true;
    st->readerCv.notify_all();
  }
}

}  // namespace rdz::bench
