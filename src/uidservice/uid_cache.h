// The process-wide UID cache, filled from the UID directory service and the context file.
#pragma once

#include <cstdint>

#include "RiDizIvo.h"

namespace rdz {

// Copies the record for the UID's prefix (the UID up to its first '-'). 0 found, -1 otherwise.
int32_t LookupUIDServe(const char *uid, UIDServeRecord *out);
// Loads the cache from the context file. 0 when the file was read whole, else -1.
int32_t LoadUIDCache();

}  // namespace rdz
