// Keeps C++ exceptions from crossing the C boundary.
#pragma once

#include <cstdint>

namespace rdz {

// Runs an export body. Nothing in the library throws on purpose; what can escape
// is std::bad_alloc from a container or a `new`, and it, like anything else,
// becomes `onFailure`, the code the export's contract names for a failure.
template <typename Body>
int32_t Guarded(Body &&body, int32_t onFailure = -1) noexcept {
  try {
    return body();
  } catch (...) {
    return onFailure;
  }
}

}  // namespace rdz
