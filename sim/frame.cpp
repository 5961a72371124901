/*
 * Converts command headers between their wire bytes and FrameHeader, one function for each
 * direction, and joins a header and its body into one contiguous frame. BuildFrame writes its
 * header through SerializeHeader, so a field moved there must move in ParseHeader too.
 */
#include "frame.h"

#include <cstring>

namespace rdz::sim {

FrameHeader ParseHeader(const uint8_t *b) {
  const wire::CmdHeader w = wire::LoadCmdHeader(b);
  FrameHeader h;
  h.headFlag = w.u32HeadFlag;
  h.len = w.len;
  h.cmdtype = w.cmdtype;
  h.result = static_cast<int32_t>(w.result);
  h.marker = w.u8Encrypt;
  h.checksum = wire::LoadU16(w.au8Checksum);
  h.reserved = w.u8Reserved;
  h.keyWord = w.u32KeyWord;
  return h;
}

std::array<uint8_t, wire::kCmdHeaderSize> SerializeHeader(const FrameHeader &h) {
  std::array<uint8_t, wire::kCmdHeaderSize> b{};
  wire::StoreU32(b.data(), h.headFlag);
  wire::StoreU32(b.data() + wire::kCmdOffLen, h.len);
  wire::StoreU32(b.data() + wire::kCmdOffType, h.cmdtype);
  wire::StoreU32(b.data() + wire::kCmdOffResult, static_cast<uint32_t>(h.result));
  b[wire::kCmdOffEncrypt] = h.marker;
  wire::StoreU16(b.data() + wire::kCmdOffChecksum, h.checksum);
  b[19] = h.reserved;
  wire::StoreU32(b.data() + wire::kCmdOffKeyWord, h.keyWord);
  return b;
}

std::vector<uint8_t> BuildFrame(FrameHeader header, const std::vector<uint8_t> &body) {
  // The header came by value, so the caller's copy keeps its own len. A 5-byte body gives len 5
  // and a 29-byte frame.
  header.len = static_cast<uint32_t>(body.size());
  const auto head = SerializeHeader(header);
  std::vector<uint8_t> out(head.size() + body.size());
  std::memcpy(out.data(), head.data(), head.size());
  // An empty vector's data() may be null, which memcpy must not be given.
  if (!body.empty()) std::memcpy(out.data() + head.size(), body.data(), body.size());
  return out;
}

}  // namespace rdz::sim
