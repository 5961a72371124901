// Outside data of the security module: Base64 text from the device, login
// bodies and headers as a device receives them, encrypted buffers of any length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "security/device_login.h"
#include "security/p2p_crypto.h"

namespace {

constexpr char kUid[] = "XXXX-123456-ABCDE";

struct Contexts {
  rdz::CP2PCrypto old, fresh;
  Contexts() {
    old.Init(kUid);
    fresh.InitV22(kUid, "admin", "pw", nullptr);
    fresh.InitExt(kUid, "admin", "pw");
    fresh.SetGeneration(1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Contexts contexts;
  const auto length = static_cast<int32_t>(size > 65536 ? 65536 : size);

  std::vector<uint8_t> decoded(3 * (static_cast<size_t>(length) / 4) + 1);
  rdz::Base64Decode(reinterpret_cast<const char *>(data), length, decoded.data());

  std::vector<uint8_t> buffer(data, data + length);
  contexts.old.Decrypt(buffer.data(), length);
  contexts.fresh.Decrypt(buffer.data(), length);

  uint8_t header[rdz::kLoginHeaderSize] = {};
  uint8_t body[rdz::kLoginBodySize] = {};
  const size_t headerPart = size < sizeof header ? size : sizeof header;
  std::memcpy(header, data, headerPart);
  const size_t bodyPart = size - headerPart < sizeof body ? size - headerPart : sizeof body;
  std::memcpy(body, data + headerPart, bodyPart);
  rdz::DeviceLoginResult result;
  rdz::DeviceOpenOldLogin(body, kUid, "admin", "pw", &result);
  header[16] = rdz::kNewLoginMarker;
  rdz::DeviceOpenNewLogin(header, body, kUid, "admin", "pw", &result);
  return 0;
}
