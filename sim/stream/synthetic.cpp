// The synthetic media payloads (layout in camera_sim.h).
#include <cstring>

#include "camera_sim.h"
#include "proto/device_wire.h"

namespace rdz::sim {

namespace {

constexpr uint8_t kVideoMagic[4] = {'S', 'I', 'M', 'V'};
constexpr uint32_t kVideoHead = 16;

// Wraps modulo 2^32, alike for the writer and the checker.
uint32_t Sum(const uint8_t *bytes, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i < count; ++i)
    sum += bytes[i];
  return sum;
}

}  // namespace

// A length under 16 is raised to 16, which gives a bare head with a sum of 0.
std::vector<uint8_t> SyntheticVideo(uint32_t frameNumber, uint32_t length) {
  if (length < kVideoHead) length = kVideoHead;
  std::vector<uint8_t> out(length);
  // The filler depends on both frame and position: frame 1 has 31 + 112 = 143 at byte 16, frame 2
  // has 174. It must be in place before the sum is taken.
  for (uint32_t i = kVideoHead; i < length; ++i)
    out[i] = static_cast<uint8_t>(frameNumber * 31u + i * 7u);
  std::memcpy(out.data(), kVideoMagic, sizeof kVideoMagic);
  wire::StoreU32(out.data() + 4, frameNumber);
  wire::StoreU32(out.data() + 8, length);
  wire::StoreU32(out.data() + 12, Sum(out.data() + kVideoHead, length - kVideoHead));
  return out;
}

bool VerifySyntheticVideo(const uint8_t *payload, size_t length, uint32_t *frameNumber) {
  if (payload == nullptr || length < kVideoHead) return false;
  if (std::memcmp(payload, kVideoMagic, sizeof kVideoMagic) != 0) return false;
  // A payload cut short or run together with another fails here.
  if (wire::LoadU32(payload + 8) != length) return false;
  if (wire::LoadU32(payload + 12) != Sum(payload + kVideoHead, length - kVideoHead)) return false;
  const uint32_t number = wire::LoadU32(payload + 4);
  // The sum would miss bytes that changed places; this compares each one with its position. The
  // index is wider than the writer's, but only the low byte counts.
  for (size_t i = kVideoHead; i < length; ++i) {
    if (payload[i] != static_cast<uint8_t>(number * 31u + i * 7u)) return false;
  }
  if (frameNumber != nullptr) *frameNumber = number;
  return true;
}

// Has no head: index 2 starts at 26 and counts up, wrapping after 255.
std::vector<uint8_t> SyntheticAudio(uint32_t index, uint32_t length) {
  std::vector<uint8_t> out(length);
  for (uint32_t i = 0; i < length; ++i)
    out[i] = static_cast<uint8_t>(index * 13u + i);
  return out;
}

namespace {

constexpr uint8_t kSeiNalType = 6;
constexpr uint8_t kSeiUserDataUnregistered = 5;
constexpr size_t kUuidBytes = 16;
constexpr size_t kStampNibbles = 8 + 16;
constexpr size_t kStampPayload = kUuidBytes + kStampNibbles;

// Writes the highest nibble first, one per byte: 0x2A with a count of 2 gives 0x42 0x4A. The 0x40
// keeps every byte nonzero, so no value can form a start code inside the NAL.
void PutNibbles(std::vector<uint8_t> *out, uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i)
    out->push_back(static_cast<uint8_t>(0x40 | ((value >> (4 * i)) & 0xF)));
}

bool GetNibbles(const uint8_t *p, int count, uint64_t *value) {
  uint64_t v = 0;
  for (int i = 0; i < count; ++i) {
    if ((p[i] & 0xF0) != 0x40) return false;
    v = v << 4 | (p[i] & 0xF);
  }
  *value = v;
  return true;
}

}  // namespace

std::vector<uint8_t> FrameStampNal(uint32_t frameNumber, uint64_t sentNs) {
  std::vector<uint8_t> out;
  // Start code 4, NAL header, type and size 3, payload 40, trailing byte 1: 48 in all.
  out.reserve(7 + kStampPayload + 1);
  for (uint8_t b : {uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{1}, kSeiNalType, kSeiUserDataUnregistered,
                    static_cast<uint8_t>(kStampPayload)})
    out.push_back(b);
  for (size_t i = 0; i < kUuidBytes; ++i)
    out.push_back(static_cast<uint8_t>(kFrameStampUuid[i]));
  PutNibbles(&out, frameNumber, 8);
  PutNibbles(&out, sentNs, 16);
  out.push_back(0x80);  // rbsp trailing bits
  return out;
}

bool ReadFrameStamp(const uint8_t *bytes, size_t length, uint32_t *frameNumber, uint64_t *sentNs) {
  if (bytes == nullptr) return false;
  // After a start code: NAL header, payload type, payload size, then the payload.
  constexpr size_t kNeed = 3 + kStampPayload;
  // Looks for the three-byte start code, so the four-byte one that FrameStampNal writes matches at
  // its second byte. The bound keeps all reads below inside the buffer: 46 bytes must remain from
  // i.
  for (size_t i = 0; i + 3 + kNeed <= length; ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    const uint8_t *n = bytes + i + 3;
    // The mask drops the top three bits of the header and leaves the NAL type.
    if ((n[0] & 0x1F) != kSeiNalType || n[1] != kSeiUserDataUnregistered || n[2] != kStampPayload) continue;
    if (std::memcmp(n + 3, kFrameStampUuid, kUuidBytes) != 0) continue;
    uint64_t number = 0, sent = 0;
    // A candidate that fails any test does not end the search, and the outputs stay untouched
    // until one passes them all.
    if (!GetNibbles(n + 3 + kUuidBytes, 8, &number) || !GetNibbles(n + 3 + kUuidBytes + 8, 16, &sent)) continue;
    if (frameNumber != nullptr) *frameNumber = static_cast<uint32_t>(number);
    if (sentNs != nullptr) *sentNs = sent;
    return true;
  }
  return false;
}

}  // namespace rdz::sim
