// The two wrappers every export body runs in: no C++ exception crosses the C
// boundary, and a handle is used only while the library has it listed.
#pragma once

#include <cstdint>

#include "RiDizIvo.h"
#include "session/session_handle.h"
#include "session/session_registry.h"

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

// Runs body(session) for an export that takes a session handle. A handle the
// library did not hand out, or has released, is refused unread (-1001); a null
// handle reaches the body as a null session, whose own checks answer it. The
// session is held for the length of the body, so that a logout on another thread
// waits for it to end.
template <typename Body>
int32_t WithSession(QVP2P_HANDLE handle, Body &&body, int32_t onFailure = -1) noexcept {
  const SessionRef ref(handle);
  if (handle != nullptr && !ref) return QVP2P_ERROR_PARAM;
  return Guarded([&]() -> int32_t { return body(FromHandle(handle)); }, onFailure);
}

}  // namespace rdz
