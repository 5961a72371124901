// Our framing on every TCP connection of the P2P network: sessions (data,
// credits, heartbeats, close, handshake) and the rendezvous and relay requests.
//
//   byte 0     magic 0xC7
//   byte 1     type (FrameType)
//   byte 2     channel (0-7; 0 for every type but data and credit)
//   byte 3     0
//   bytes 4-7  payload length, little-endian, bounded per type
//
// Every multi-byte payload field is little-endian. FrameDecoder checks each
// header before any payload byte is taken, so a peer cannot make us allocate or
// buffer more than the bound of its frame type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/tunables.h"

namespace rdz::p2p {

inline constexpr uint8_t kFrameMagic = 0xC7;
inline constexpr size_t kHeaderSize = 8;

enum class FrameType : uint8_t {
  kData = 0x01,
  kCredit = 0x02,
  kHeartbeat = 0x03,
  kClose = 0x04,
  kHello = 0x10,
  kHelloAck = 0x11,
  kRegister = 0x20,
  kRegisterAck = 0x21,
  kUnregister = 0x22,
  kLookup = 0x23,
  kLookupReply = 0x24,
  kRelayRequest = 0x25,
  kRelayConnect = 0x26,
  kRelayAccept = 0x27,
  kStatus = 0x28,
  kStatusReply = 0x29,
  kFault = 0x2A,
  kFaultAck = 0x2B,
};

enum class Network : uint8_t { kPpcs = 1, kPppp = 2 };
const char *NetworkName(uint8_t network);

// HelloAck status.
enum class HelloStatus : uint8_t { kOk = 0, kRefused = 1, kUnknownUid = 2, kWrongNetwork = 3, kBusy = 4 };
// LookupReply status and flags.
enum class LookupStatus : uint8_t { kFound = 0, kNotFound = 1, kRefused = 2 };
inline constexpr uint8_t kLookupRelayOnly = 0x1;

struct FrameHeader {
  FrameType type = FrameType::kData;
  uint8_t channel = 0;
  uint32_t length = 0;
};

enum class DecodeError { kNone, kBadMagic, kBadType, kBadChannel, kBadLength, kReserved };

// Checks one 8-byte header: type known, channel in range, length within the type's bound.
DecodeError ParseHeader(const uint8_t *bytes, FrameHeader *out);
void WriteHeader(uint8_t *bytes, FrameType type, uint8_t channel, uint32_t length);
uint32_t MaxPayload(FrameType type);

// Incremental decoder of a byte stream, fed from memory in pieces of any size.
// Data payloads go to the sink as they arrive (no frame buffering); control
// payloads, bounded by kMaxControlPayload, are gathered and passed whole.
class FrameDecoder {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // A data frame begins; false refuses it (the peer overran its window).
    virtual bool onDataStart(uint8_t channel, uint32_t length) = 0;
    virtual void onData(uint8_t channel, const uint8_t *data, size_t length) = 0;
    // A whole control frame; false ends the stream as a protocol violation.
    virtual bool onControl(const FrameHeader &header, const uint8_t *payload) = 0;
  };

  // Consumes all n bytes unless an error stops it. *boundary (optional) gets the
  // offset just past the last frame that ended within these bytes (0 if none).
  bool feed(const uint8_t *data, size_t n, Sink *sink, size_t *boundary = nullptr);

  bool inDataPayload() const { return state_ == State::kData; }
  uint8_t dataChannel() const { return header_.channel; }
  size_t dataRemaining() const { return state_ == State::kData ? remaining_ : 0; }
  // The caller placed n bytes of the current data payload itself.
  void skipData(size_t n);
  bool atBoundary() const { return state_ == State::kHeader && headerFill_ == 0; }
  DecodeError error() const { return error_; }
  bool sinkRefused() const { return sinkRefused_; }

 private:
  enum class State { kHeader, kData, kControl, kFailed };
  State state_ = State::kHeader;
  uint8_t headerBytes_[kHeaderSize] = {};
  size_t headerFill_ = 0;
  FrameHeader header_;
  size_t remaining_ = 0;
  std::vector<uint8_t> control_;
  DecodeError error_ = DecodeError::kNone;
  bool sinkRefused_ = false;
};

// Little-endian payload building and parsing for the control messages.
class PayloadWriter {
 public:
  PayloadWriter &u8(uint8_t v);
  PayloadWriter &u16(uint16_t v);
  PayloadWriter &u32(uint32_t v);
  PayloadWriter &bytes(const void *p, size_t n);
  PayloadWriter &text(const std::string &s) { return bytes(s.data(), s.size()); }
  const std::vector<uint8_t> &data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

class PayloadReader {
 public:
  PayloadReader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
  bool u8(uint8_t *v);
  bool u16(uint16_t *v);
  bool u32(uint32_t *v);
  // The rest of the payload as text.
  std::string rest();
  size_t left() const { return n_ - at_; }

 private:
  const uint8_t *p_;
  size_t n_;
  size_t at_ = 0;
};

// A whole control message read off a connection.
struct Message {
  FrameHeader header;
  std::vector<uint8_t> payload;
};

// Builds the bytes of one frame.
std::vector<uint8_t> BuildFrame(FrameType type, uint8_t channel, const std::vector<uint8_t> &payload);

}  // namespace rdz::p2p
