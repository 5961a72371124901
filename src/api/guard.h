// Keeps C++ exceptions from crossing the C boundary.
#pragma once

#include <cstdint>
#include <new>

namespace rdz {

// Runs an export body; an allocation failure or any other exception becomes `onFailure`.
template <typename Body>
int32_t Guarded(Body &&body, int32_t onFailure = -1) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return onFailure;
  } catch (...) {
    return onFailure;
  }
}

}  // namespace rdz
