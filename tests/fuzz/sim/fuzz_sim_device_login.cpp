// Login bodies and headers as a device receives them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "device/device_login.h"

namespace {

constexpr char kUid[] = "XXXX-123456-ABCDE";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t header[rdz::sim::kLoginHeaderSize] = {};
  uint8_t body[rdz::sim::kLoginBodySize] = {};
  // The input fills the header first and the body with what follows; whatever it does not reach
  // stays zero, and bytes beyond both are ignored.
  const size_t headerPart = size < sizeof header ? size : sizeof header;
  std::memcpy(header, data, headerPart);
  const size_t bodyPart = size - headerPart < sizeof body ? size - headerPart : sizeof body;
  std::memcpy(body, data + headerPart, bodyPart);
  rdz::sim::DeviceLoginResult result;
  rdz::sim::DeviceOpenOldLogin(body, kUid, "admin", "pw", &result);
  // Overwrites the input's own byte, so that every run offers the new login its marker.
  header[16] = rdz::sim::kNewLoginMarker;
  rdz::sim::DeviceOpenNewLogin(header, body, kUid, "admin", "pw", &result);
  // One result passes through both openers before this test.
  if (result.bodyOk) {
    rdz::CP2PCrypto crypto;
    rdz::sim::DeviceMakeSessionCrypto(&crypto, 1, kUid, "admin", "pw", &result);
  }
  return 0;
}
