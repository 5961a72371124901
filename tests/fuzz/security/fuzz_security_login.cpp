// Outside data of the security module: Base64 text from the device and
// encrypted buffers of any length.
#include <cstddef>
#include <cstdint>
#include <vector>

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
  return 0;
}
