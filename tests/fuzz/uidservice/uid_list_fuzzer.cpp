// The UID list parser on arbitrary reply bodies. The first byte picks how much of the
// rest the parser is told about, so bodies cut short of their text are covered too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uidservice/uid_list.h"

namespace {

void Check(const rdz::UIDServeList &list) {
  for (const auto &r : list) {
    if (r == nullptr) std::abort();
    if (std::memchr(r->szUidPrefix, 0, sizeof r->szUidPrefix) == nullptr) std::abort();
    if (std::strlen(r->szUidPrefix) > 8) std::abort();
    if (std::memchr(r->szServer, 0, sizeof r->szServer) == nullptr) std::abort();
    if ((r->s32Platform & ~1) != 0 || (r->s32Encrypt & ~1) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t cut = data[0];
  // An exact-size copy, so that any read past the body is caught.
  std::vector<uint8_t> body(data + 1, data + size);
  const size_t told = cut < 128 ? body.size() : body.size() * (cut - 128) / 128;
  rdz::UIDServeList list;
  const uint8_t *p = body.empty() ? data : body.data();
  if (rdz::ParseUIDServeList(p, static_cast<int32_t>(told), &list) != 0) std::abort();
  Check(list);
  return 0;
}
