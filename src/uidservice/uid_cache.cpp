// The process-wide UID cache.
#include "uidservice/uid_cache.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/os.h"
#include "uidservice/uid_cache_store.h"
#include "uidservice/tunables.h"

namespace rdz {

UIDServeCache::UIDServeCache() {
  MutexInit(&csFile);
  MutexInit(&csMap);
}

UIDServeCache::~UIDServeCache() {
  {
    MutexGuard lock(&csMap);
    mapRecords.clear();
  }
  MutexDestroy(&csMap);
  MutexDestroy(&csFile);
}

UIDServeCache &TheUIDServeCache() {
  static UIDServeCache cache;
  return cache;
}

int32_t LookupUIDServe(const char *uid, UIDServeRecord *out) {
  if (uid == nullptr || out == nullptr) return -1;
  const size_t length = strnlen(uid, uidservice::kLookupUidMax + 1);
  if (length > uidservice::kLookupUidMax) return -1;
  std::string_view key(uid, length);
  key = key.substr(0, key.find('-'));

  UIDServeCache &cache = TheUIDServeCache();
  MutexGuard lock(&cache.csMap);
  const auto it = cache.mapRecords.find(key);
  if (it == cache.mapRecords.end()) return -1;
  std::memcpy(out, it->second.get(), sizeof *out);
  return 0;
}

int32_t ReplaceRecords(UIDServeList *list) {
  if (list == nullptr) return 0;
  // The new map is built before the lock is taken, so a failed allocation leaves the cache whole.
  UIDServeCache::RecordMap fresh;
  for (auto &rec : *list) {
    if (rec == nullptr) continue;
    std::string key(rec->szUidPrefix, strnlen(rec->szUidPrefix, sizeof rec->szUidPrefix));
    fresh.try_emplace(std::move(key), std::move(rec));
  }
  list->clear();
  UIDServeCache &cache = TheUIDServeCache();
  {
    MutexGuard lock(&cache.csMap);
    cache.mapRecords.swap(fresh);
  }
  // The old records are freed here, after the lock.
  return 0;
}

}  // namespace rdz
