// The cache object behind uid_cache.h; shared by the cache and the context file code.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "RiDizIvo.h"
#include "base/os.h"

namespace rdz {

// One object for the process. csMap guards mapRecords; csFile guards the context
// file; no code path holds both.
struct UIDServeCache {
  using RecordMap = std::map<std::string, std::unique_ptr<UIDServeRecord>, std::less<>>;

  UIDServeCache();
  ~UIDServeCache();
  UIDServeCache(const UIDServeCache &) = delete;
  UIDServeCache &operator=(const UIDServeCache &) = delete;

  Mutex csFile;
  Mutex csMap;
  // Keys in plain byte order (char_traits<char> compares as unsigned char).
  RecordMap mapRecords;
};

UIDServeCache &TheUIDServeCache();

}  // namespace rdz
