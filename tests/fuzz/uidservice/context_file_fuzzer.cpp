// The context file's load path, from memory: strict Base64 check, decode, list parse,
// and the cache replacement and look-up that follow it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uidservice/uid_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  rdz::UIDServeList list;
  if (rdz::ParseContextText(text.data(), text.size(), &list) != 0) std::abort();
  if (list.empty()) return 0;
  // The first record of a prefix wins, so the first record is always found by its prefix
  // (unless the prefix holds a hyphen, which ends a lookup key).
  const UIDServeRecord expected = *list.front();
  rdz::ReplaceRecords(&list);
  if (!list.empty()) std::abort();
  UIDServeRecord found{};
  if (std::strchr(expected.szUidPrefix, '-') == nullptr) {
    if (rdz::LookupUIDServe(expected.szUidPrefix, &found) != 0) std::abort();
    if (std::memcmp(&found, &expected, sizeof found) != 0) std::abort();
  }
  return 0;
}
