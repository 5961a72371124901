// The synthetic media payloads (layout in camera_sim.h).
#include <cstring>

#include "camera_sim.h"
#include "proto/device_wire.h"

namespace rdz::sim {

namespace {

constexpr uint8_t kVideoMagic[4] = {'S', 'I', 'M', 'V'};
constexpr uint32_t kVideoHead = 16;

uint32_t Sum(const uint8_t *bytes, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i < count; ++i)
    sum += bytes[i];
  return sum;
}

}  // namespace

std::vector<uint8_t> SyntheticVideo(uint32_t frameNumber, uint32_t length) {
  if (length < kVideoHead) length = kVideoHead;
  std::vector<uint8_t> out(length);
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
  if (wire::LoadU32(payload + 8) != length) return false;
  if (wire::LoadU32(payload + 12) != Sum(payload + kVideoHead, length - kVideoHead)) return false;
  const uint32_t number = wire::LoadU32(payload + 4);
  for (size_t i = kVideoHead; i < length; ++i) {
    if (payload[i] != static_cast<uint8_t>(number * 31u + i * 7u)) return false;
  }
  if (frameNumber != nullptr) *frameNumber = number;
  return true;
}

std::vector<uint8_t> SyntheticAudio(uint32_t index, uint32_t length) {
  std::vector<uint8_t> out(length);
  for (uint32_t i = 0; i < length; ++i)
    out[i] = static_cast<uint8_t>(index * 13u + i);
  return out;
}

}  // namespace rdz::sim
