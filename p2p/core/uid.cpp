/*
 * Checks the shape of an id by finding its first two hyphens and requiring text around both.
 */
#include "core/uid.h"

#include <cstring>

#include "core/tunables.h"

namespace rdz::p2p {

bool IsWellFormedUid(const char *uid) {
  if (uid == nullptr) return false;
  // The scan stops one past the limit: 64 characters with no terminator yet are already too long.
  const size_t length = strnlen(uid, kMaxUidLength + 1);
  if (length == 0 || length > kMaxUidLength) return false;
  const char *first = static_cast<const char *>(std::memchr(uid, '-', length));
  if (first == nullptr || first == uid) return false;
  const char *second = static_cast<const char *>(std::memchr(first + 1, '-', length - (first + 1 - uid)));
  if (second == nullptr || second == first + 1) return false;
  return second + 1 < uid + length;
}

}  // namespace rdz::p2p
