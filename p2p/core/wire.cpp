#include "core/wire.h"

#include <algorithm>
#include <cstring>

namespace rdz::p2p {

const char *NetworkName(uint8_t network) {
  switch (network) {
    case static_cast<uint8_t>(Network::kPpcs):
      return "PPCS";
    case static_cast<uint8_t>(Network::kPppp):
      return "PPPP";
    default:
      return "?";
  }
}

uint32_t MaxPayload(FrameType type) {
  switch (type) {
    case FrameType::kData:
      return kMaxDataPayload;
    case FrameType::kCredit:
      return 4;
    case FrameType::kHeartbeat:
    case FrameType::kClose:
    case FrameType::kStatus:
      return 0;
    case FrameType::kHelloAck:
    case FrameType::kRegisterAck:
    case FrameType::kFaultAck:
      return 1;
    case FrameType::kLookupReply:
      return 14;
    case FrameType::kRelayAccept:
      return 4;
    case FrameType::kHello:
    case FrameType::kRegister:
    case FrameType::kUnregister:
    case FrameType::kLookup:
    case FrameType::kRelayRequest:
    case FrameType::kRelayConnect:
    case FrameType::kFault:
      // 16 bytes of fields plus a uid of up to 63 characters: 79 bytes at most.
      return 16 + static_cast<uint32_t>(kMaxUidLength);
    case FrameType::kStatusReply:
      return kMaxControlPayload;
  }
  return 0;
}

namespace {

// The enum has a fixed underlying type, so casting any byte to it is well defined and an unlisted
// value simply falls out of the switch.
bool KnownType(uint8_t t) {
  switch (static_cast<FrameType>(t)) {
    case FrameType::kData:
    case FrameType::kCredit:
    case FrameType::kHeartbeat:
    case FrameType::kClose:
    case FrameType::kHello:
    case FrameType::kHelloAck:
    case FrameType::kRegister:
    case FrameType::kRegisterAck:
    case FrameType::kUnregister:
    case FrameType::kLookup:
    case FrameType::kLookupReply:
    case FrameType::kRelayRequest:
    case FrameType::kRelayConnect:
    case FrameType::kRelayAccept:
    case FrameType::kStatus:
    case FrameType::kStatusReply:
    case FrameType::kFault:
    case FrameType::kFaultAck:
      return true;
  }
  return false;
}

// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t Le32(const uint8_t *p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

// Reads kHeaderSize bytes, so the caller must have them all. *out is written only when every check
// has passed.
DecodeError ParseHeader(const uint8_t *b, FrameHeader *out) {
  if (b[0] != kFrameMagic) return DecodeError::kBadMagic;
  if (!KnownType(b[1])) return DecodeError::kBadType;
  if (b[3] != 0) return DecodeError::kReserved;
  const auto type = static_cast<FrameType>(b[1]);
  const bool channelled = type == FrameType::kData || type == FrameType::kCredit;
  // Data and credit frames accept channels 0 to 7 and refuse 8; every other type must carry 0.
  if (channelled ? b[2] >= kChannels : b[2] != 0) return DecodeError::kBadChannel;
  const uint32_t length = Le32(b + 4);
  if (length > MaxPayload(type)) return DecodeError::kBadLength;
  // An empty data frame is refused because feed leaves State::kData only while handling further
  // bytes: with nothing left to take, it would not report the frame's end in time.
  if ((type == FrameType::kData && length == 0) || (type == FrameType::kCredit && length != 4))
    return DecodeError::kBadLength;
  out->type = type;
  out->channel = b[2];
  out->length = length;
  return DecodeError::kNone;
}

void WriteHeader(uint8_t *b, FrameType type, uint8_t channel, uint32_t length) {
  b[0] = kFrameMagic;
  b[1] = static_cast<uint8_t>(type);
  b[2] = channel;
  b[3] = 0;
  b[4] = static_cast<uint8_t>(length);
  b[5] = static_cast<uint8_t>(length >> 8);
  b[6] = static_cast<uint8_t>(length >> 16);
  b[7] = static_cast<uint8_t>(length >> 24);
}

// Example: 11 bytes holding a heartbeat (8 bytes, no payload) and the start of the next header set
// *boundary to 8 and leave headerFill_ at 3 for the next call.
bool FrameDecoder::feed(const uint8_t *data, size_t n, Sink *sink, size_t *boundary) {
  if (boundary != nullptr) *boundary = 0;
  size_t at = 0;
  while (at < n) {
    switch (state_) {
      case State::kFailed:
        return false;
      case State::kHeader: {
        // Takes only what the header still lacks: after 5 bytes in one call, the next call takes
        // 3.
        const size_t take = std::min(kHeaderSize - headerFill_, n - at);
        std::memcpy(headerBytes_ + headerFill_, data + at, take);
        headerFill_ += take;
        at += take;
        if (headerFill_ < kHeaderSize) break;
        headerFill_ = 0;
        error_ = ParseHeader(headerBytes_, &header_);
        if (error_ != DecodeError::kNone) {
          state_ = State::kFailed;
          return false;
        }
        remaining_ = header_.length;
        if (header_.type == FrameType::kData) {
          // The sink is asked once per frame, before any payload byte, so it can refuse on the
          // full length.
          if (sink != nullptr && !sink->onDataStart(header_.channel, header_.length)) {
            sinkRefused_ = true;
            state_ = State::kFailed;
            return false;
          }
          state_ = State::kData;
        } else if (remaining_ > 0) {
          control_.clear();
          // The length has passed ParseHeader by now, so this reservation stays within the type's
          // bound.
          control_.reserve(remaining_);
          state_ = State::kControl;
        } else {
          // A control frame without payload is complete with its header, and the sink gets a null
          // payload pointer.
          if (sink != nullptr && !sink->onControl(header_, nullptr)) {
            sinkRefused_ = true;
            state_ = State::kFailed;
            return false;
          }
          if (boundary != nullptr) *boundary = at;
        }
        break;
      }
      case State::kData: {
        const size_t take = std::min(remaining_, n - at);
        if (sink != nullptr) sink->onData(header_.channel, data + at, take);
        remaining_ -= take;
        at += take;
        if (remaining_ == 0) {
          state_ = State::kHeader;
          if (boundary != nullptr) *boundary = at;
        }
        break;
      }
      case State::kControl: {
        const size_t take = std::min(remaining_, n - at);
        control_.insert(control_.end(), data + at, data + at + take);
        remaining_ -= take;
        at += take;
        if (remaining_ == 0) {
          state_ = State::kHeader;
          // The pointer refers to control_, which the next control frame with a payload clears, so
          // a sink that needs the bytes later must copy them.
          if (sink != nullptr && !sink->onControl(header_, control_.data())) {
            sinkRefused_ = true;
            state_ = State::kFailed;
            return false;
          }
          if (boundary != nullptr) *boundary = at;
        }
        break;
      }
    }
  }
  // Also gives the answer for n == 0, where the loop does not run.
  return state_ != State::kFailed;
}

// Counts bytes that bypassed feed, without calling onData for them. The count is clamped, so
// remaining_ cannot wrap below zero: with 100 left, skipping 60 leaves 40, and skipping 100 or
// more ends the frame.
void FrameDecoder::skipData(size_t n) {
  if (state_ != State::kData) return;
  remaining_ -= std::min(n, remaining_);
  if (remaining_ == 0) state_ = State::kHeader;
}

PayloadWriter &PayloadWriter::u8(uint8_t v) {
  data_.push_back(v);
  return *this;
}
// Low byte first: 0x0102 is stored as 02 01.
PayloadWriter &PayloadWriter::u16(uint16_t v) {
  data_.push_back(static_cast<uint8_t>(v));
  data_.push_back(static_cast<uint8_t>(v >> 8));
  return *this;
}
PayloadWriter &PayloadWriter::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
PayloadWriter &PayloadWriter::bytes(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  data_.insert(data_.end(), b, b + n);
  return *this;
}

// Like the wider reads below, it fails without moving the position or touching *v when too few
// bytes are left.
bool PayloadReader::u8(uint8_t *v) {
  if (left() < 1) return false;
  *v = p_[at_++];
  return true;
}
bool PayloadReader::u16(uint16_t *v) {
  if (left() < 2) return false;
  *v = static_cast<uint16_t>(p_[at_] | (p_[at_ + 1] << 8));
  at_ += 2;
  return true;
}
bool PayloadReader::u32(uint32_t *v) {
  if (left() < 4) return false;
  *v = Le32(p_ + at_);
  at_ += 4;
  return true;
}
// The length is passed explicitly, so zero bytes stay in the text; afterwards left() is 0.
std::string PayloadReader::rest() {
  std::string s(reinterpret_cast<const char *>(p_ + at_), left());
  at_ = n_;
  return s;
}

std::vector<uint8_t> BuildFrame(FrameType type, uint8_t channel, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> out(kHeaderSize + payload.size());
  WriteHeader(out.data(), type, channel, static_cast<uint32_t>(payload.size()));
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

}  // namespace rdz::p2p
