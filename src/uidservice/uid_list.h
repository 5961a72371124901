// The UID list text of the directory service and its records.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "RiDizIvo.h"

namespace rdz {

// Parsed records in list order; each record is its own allocation.
using UIDServeList = std::vector<std::unique_ptr<UIDServeRecord>>;

// Appends one record per valid line of the first `length` bytes of `body`; reads
// nothing past them. 0, or -1 without a body or a list.
int32_t ParseUIDServeList(const uint8_t *body, int32_t length, UIDServeList *list);
// Parses one line without its line feed. 0 with `out` filled, -1 (out untouched)
// for an invalid line.
int32_t ParseUIDServeLine(std::string_view line, UIDServeRecord *out);

}  // namespace rdz
