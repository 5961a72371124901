// The UID directory exports: a look-up in the cache, and a refresh from the service first.
#include <cstring>
#include <vector>

#include "RiDizIvo.h"
#include "api/guard.h"
#include "security/p2p_crypto.h"
#include "uidservice/uid_cache.h"
#include "uidservice/uid_server_query.h"

namespace {

int32_t RemoteQuery(const char *uid, UIDServeRecord *record) {
  if (uid == nullptr || record == nullptr) return -1;
  // The network exchange runs without any lock of the cache.
  rdz::UIDServeList list;
  std::vector<uint8_t> body;
  if (rdz::QueryUIDServer(&list, &body) != 0) return -1;
  // Only a reply with records replaces the file: the file holds what the cache
  // loads at the next start, and a reply without records does not change the cache.
  if (!body.empty() && !list.empty()) {
    std::vector<char> text((body.size() + 2) / 3 * 4 + 1, '\0');
    uint32_t textLength = 0;
    rdz::Base64Encode(body.data(), static_cast<int32_t>(body.size()), text.data(), &textLength);
    // A failed write leaves the file as it was; the cache is still replaced.
    rdz::SaveContextFile(text.data(), static_cast<int32_t>(strnlen(text.data(), text.size())));
  }
  // A reply without records keeps the cache as it was.
  if (!list.empty()) rdz::ReplaceRecords(&list);
  return rdz::LookupUIDServe(uid, record);
}

}  // namespace

extern "C" {

QVP2P_API_CDECL(int32_t) QVP2P_LocalQueryUIDServe(const char *uid, UIDServeRecord *record) {
  return rdz::Guarded([&] { return rdz::LookupUIDServe(uid, record); }, -1);
}

QVP2P_API_CDECL(int32_t) QVP2P_RemoteQueryUIDServe(const char *uid, UIDServeRecord *record) {
  return rdz::Guarded([&] { return RemoteQuery(uid, record); }, -1);
}

}  // extern "C"
