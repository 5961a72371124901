#pragma once

namespace rdz::p2p {

// At most 63 characters and at least two hyphens, with a non-empty group before
// the first, between the first two and after the second (which may hold more hyphens).
bool IsWellFormedUid(const char *uid);

}  // namespace rdz::p2p
