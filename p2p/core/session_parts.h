// The session's send batch and its receive sink: shared by the session's
// common, send and receive parts (session.cpp, session_send.cpp,
// session_recv.cpp). Internal to the core.
#pragma once

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/session.h"

namespace rdz::p2p {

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

}  // namespace rdz::p2p
