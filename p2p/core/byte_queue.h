// A FIFO of bytes in fixed blocks, for one producer and one consumer whose
// bookkeeping calls are serialised by the owner's lock. The bytes themselves
// may be copied in and out without the lock: the producer writes only past the
// committed end, the consumer reads only committed bytes, and a block is freed
// only after the consumer has passed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "core/tunables.h"

namespace rdz::p2p {

struct Span {
  uint8_t *data = nullptr;
  size_t size = 0;
};

class ByteQueue {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Producer: contiguous free space at the end (a new block when the last is full).
  Span writable();
  void commit(size_t n);
  // Producer convenience: copies in (under the owner's lock).
  void append(const uint8_t *data, size_t n);

  // Consumer: up to maxSpans pieces covering up to maxBytes, starting skip bytes
  // past the front. The count of pieces.
  size_t peek(Span *out, size_t maxSpans, size_t maxBytes, size_t skip = 0) const;
  void consume(size_t n);
  // Drops everything; only when no producer or consumer works outside the lock.
  void clear();

 private:
  std::deque<std::unique_ptr<uint8_t[]>> blocks_;
  // Passed blocks kept for reuse: a stream cycling through the queue neither
  // allocates nor faults in fresh pages for every block.
  std::unique_ptr<uint8_t[]> spares_[kQueueSpareBlocks];
  size_t spareCount_ = 0;
  size_t head_ = 0;  // offset in the front block
  size_t tail_ = 0;  // used bytes of the back block
  size_t size_ = 0;
};

}  // namespace rdz::p2p
