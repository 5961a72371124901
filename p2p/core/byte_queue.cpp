/*
 * Moves bytes through a chain of fixed blocks: the producer fills the space from writable and
 * publishes it with commit, the consumer views bytes with peek and releases them with consume.
 * head_ and tail_ are offsets into the front and back block, and blocks between them are full.
 */
#include "core/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace rdz::p2p {

Span ByteQueue::writable() {
  if (blocks_.empty() || tail_ == kQueueBlock) {
    std::unique_ptr<uint8_t[]> block = spareCount_ > 0 ? std::move(spares_[--spareCount_])
                                                       : std::make_unique_for_overwrite<uint8_t[]>(kQueueBlock);
    blocks_.push_back(std::move(block));
    tail_ = 0;
  }
  return Span{blocks_.back().get() + tail_, kQueueBlock - tail_};
}

void ByteQueue::commit(size_t n) {
  tail_ += n;
  size_ += n;
}

void ByteQueue::append(const uint8_t *data, size_t n) {
  while (n > 0) {
    const Span s = writable();
    const size_t take = std::min(s.size, n);
    std::memcpy(s.data, data, take);
    commit(take);
    data += take;
    n -= take;
  }
}

size_t ByteQueue::peek(Span *out, size_t maxSpans, size_t maxBytes, size_t skip) const {
  size_t count = 0;
  if (skip >= size_) return 0;
  size_t left = std::min(maxBytes, size_ - skip);
  size_t offset = head_;
  for (size_t i = 0; i < blocks_.size() && count < maxSpans && left > 0; ++i) {
    const size_t end = (i + 1 == blocks_.size()) ? tail_ : kQueueBlock;
    // Passes over whole pieces while skip covers them. With 100 bytes left in the front block, a
    // skip of 130 drops that block and starts 30 bytes into the next.
    if (skip >= end - offset) {
      skip -= end - offset;
      offset = 0;
      continue;
    }
    offset += skip;
    skip = 0;
    const size_t take = std::min(end - offset, left);
    if (take > 0) out[count++] = Span{blocks_[i].get() + offset, take};
    left -= take;
    offset = 0;
  }
  return count;
}

void ByteQueue::consume(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    const size_t end = blocks_.size() == 1 ? tail_ : kQueueBlock;
    const size_t take = std::min(end - head_, n);
    head_ += take;
    n -= take;
    // A partly filled last block stays even when emptied, since the producer may still hold a span
    // into it.
    if (head_ == kQueueBlock) {
      // The block is passed; when it was the last one the producer starts a new block.
      if (spareCount_ < kQueueSpareBlocks) spares_[spareCount_++] = std::move(blocks_.front());
      blocks_.pop_front();
      head_ = 0;
      if (blocks_.empty()) tail_ = 0;
    }
  }
}

void ByteQueue::clear() {
  blocks_.clear();
  for (size_t i = 0; i < spareCount_; ++i) spares_[i].reset();
  spareCount_ = 0;
  head_ = tail_ = size_ = 0;
}

}  // namespace rdz::p2p
