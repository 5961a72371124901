// Random bytes into the session frame decoder, in random piece sizes (the first
// byte picks them), with the window check a session applies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/wire.h"

namespace {

class CheckingSink : public rdz::p2p::FrameDecoder::Sink {
 public:
  bool onDataStart(uint8_t channel, uint32_t length) override {
    if (channel >= rdz::p2p::kChannels || length == 0 || length > rdz::p2p::kMaxDataPayload) std::abort();
    // A payload may arrive over several onData calls, so the announced length is kept and the
    // running count restarts here for each payload.
    expected_ = length;
    got_ = 0;
    // buffered_ counts the bytes of all channels together and carries over from payload to
    // payload, so a start is refused once the new length would take the total past four full
    // payloads.
    return buffered_ + length <= 4 * rdz::p2p::kMaxDataPayload;
  }
  void onData(uint8_t channel, const uint8_t *data, size_t n) override {
    got_ += n;
    if (got_ > expected_ || channel >= rdz::p2p::kChannels) std::abort();
    buffered_ += n;
    if (data == nullptr && n > 0) std::abort();
  }
  bool onControl(const rdz::p2p::FrameHeader &h, const uint8_t *payload) override {
    if (h.length > rdz::p2p::MaxPayload(h.type)) std::abort();
    if (h.length > 0 && payload == nullptr) std::abort();
    // A credit frame on whichever channel empties the whole count, which lets later payloads start
    // again.
    if (h.type == rdz::p2p::FrameType::kCredit) buffered_ = 0;
    return true;
  }

 private:
  uint32_t expected_ = 0;
  uint64_t got_ = 0;
  uint64_t buffered_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // Gives 1 to 64, never 0, so the loop below advances; a first byte of 200 gives 9.
  const size_t piece = 1 + data[0] % 64;
  rdz::p2p::FrameDecoder decoder;
  CheckingSink sink;
  for (size_t at = 1; at < size; at += piece) {
    // The last piece may be short: size 10 with piece 4 feeds 4, 4 and 1 bytes.
    const size_t n = size - at < piece ? size - at : piece;
    size_t boundary = 0;
    if (!decoder.feed(data + at, n, &sink, &boundary)) break;
    if (boundary > n) std::abort();
  }
  return 0;
}
