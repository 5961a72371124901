// Parser of the directory service's UID list.
#include "uidservice/uid_list.h"

#include <cstring>
#include <new>

#include "uidservice/tunables.h"

namespace rdz {
namespace {

using namespace uidservice;

// Finds `key` at or after *pos; its value runs to the next colon. Moves *pos past that colon.
bool TakeValue(std::string_view line, std::string_view key, size_t *pos, std::string_view *value) {
  const size_t at = line.find(key, *pos);
  if (at == std::string_view::npos) return false;
  const size_t start = at + key.size();
  const size_t colon = line.find(':', start);
  if (colon == std::string_view::npos) return false;
  *value = line.substr(start, colon - start);
  *pos = colon + 1;
  return true;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// Decimal reading with leading blanks and a sign; stops at the first non-digit, no digits give 0.
// At most kNumberMax characters reach it, so the value always fits.
int64_t ReadDecimal(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && IsBlank(v[i]))
    ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  int64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i)
    n = n * 10 + (v[i] - '0');
  return negative ? -n : n;
}

// A flag value: at most kNumberMax characters, reading as 0 or 1.
bool TakeFlag(std::string_view line, std::string_view key, size_t *pos, int32_t *out) {
  std::string_view value;
  if (!TakeValue(line, key, pos, &value) || value.size() > kNumberMax) return false;
  const int64_t n = ReadDecimal(value);
  if (n != 0 && n != 1) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

}  // namespace

int32_t ParseUIDServeLine(std::string_view line, UIDServeRecord *out) {
  if (out == nullptr || line.size() > kLineMax) return -1;
  UIDServeRecord rec;
  std::memset(&rec, 0, sizeof rec);
  size_t pos = 0;
  std::string_view prefix;
  std::string_view server;
  if (!TakeValue(line, kKeyUid, &pos, &prefix) || prefix.size() > kPrefixMax) return -1;
  if (!TakeValue(line, kKeyServer, &pos, &server) || server.size() > kServerMax) return -1;
  if (!TakeFlag(line, kKeyPlatform, &pos, &rec.s32Platform)) return -1;
  if (!TakeFlag(line, kKeyEncrypt, &pos, &rec.s32Encrypt)) return -1;
  static_assert(kPrefixMax < sizeof rec.szUidPrefix && kServerMax < sizeof rec.szServer);
  std::memcpy(rec.szUidPrefix, prefix.data(), prefix.size());
  std::memcpy(rec.szServer, server.data(), server.size());
  *out = rec;
  return 0;
}

int32_t ParseUIDServeList(const uint8_t *body, int32_t length, UIDServeList *list) {
  if (body == nullptr || list == nullptr) return -1;
  if (length <= 0) return 0;
  const auto *text = reinterpret_cast<const char *>(body);
  const auto n = static_cast<size_t>(length);
  size_t cursor = 0;
  while (cursor < n) {
    // The line feed is searched up to the first zero byte.
    size_t lf = cursor;
    while (lf < n && text[lf] != '\n' && text[lf] != '\0')
      ++lf;
    if (lf >= n || text[lf] != '\n') break;
    if (lf - cursor <= 1) break;
    // A line counts only when at least one byte follows its line feed.
    if (lf == n - 1) break;
    auto rec = std::unique_ptr<UIDServeRecord>(new (std::nothrow) UIDServeRecord);
    if (rec != nullptr && ParseUIDServeLine(std::string_view(text + cursor, lf - cursor), rec.get()) == 0) {
      try {
        list->push_back(std::move(rec));
      } catch (const std::bad_alloc &) {
        // The record is dropped, as when its own allocation fails.
      }
    }
    cursor = lf + 1;
  }
  return 0;
}

}  // namespace rdz
