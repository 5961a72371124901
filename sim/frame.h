// Command frames as a device reads and writes them (24-byte header and body),
// over the wire layout of proto/device_wire.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/device_wire.h"

namespace rdz::sim {

struct FrameHeader {
  uint32_t headFlag = wire::kCmdHeadFlag;
  uint32_t len = 0;
  uint32_t cmdtype = 0;
  int32_t result = 0;
  uint8_t marker = 0;
  uint16_t checksum = 0;
  uint8_t reserved = 0;
  uint32_t keyWord = 0;
};

FrameHeader ParseHeader(const uint8_t *bytes24);
std::array<uint8_t, wire::kCmdHeaderSize> SerializeHeader(const FrameHeader &header);
// Header and body in one buffer; the header's len is set from the body.
std::vector<uint8_t> BuildFrame(FrameHeader header, const std::vector<uint8_t> &body);

}  // namespace rdz::sim
