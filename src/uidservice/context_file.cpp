// The context file: the Base64 text of the directory service's last reply body.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/os.h"
#include "security/p2p_crypto.h"
#include "uidservice/uid_cache.h"
#include "uidservice/uid_cache_store.h"
#include "uidservice/tunables.h"

namespace rdz {
namespace {

using namespace uidservice;

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whole groups of the standard alphabet, with "=" padding only at the end.
bool IsStrictBase64(const char *text, size_t length) {
  if (length % 4 != 0) return false;
  size_t padding = 0;
  while (padding < 2 && padding < length && text[length - 1 - padding] == '=')
    ++padding;
  for (size_t i = 0; i < length - padding; ++i) {
    if (!IsBase64Char(text[i])) return false;
  }
  return true;
}

std::atomic<size_t> g_writeLimit{SIZE_MAX};

// `name` in the executable's directory, within kContextPathMax characters.
int32_t PathInExecutableDir(const char *name, char *out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  const std::string dir = ExecutableDir();
  if (dir.empty()) return -1;
  const char sep = PathSeparator();
  // A directory given with its trailing separator does not get a second one.
  const bool hasSep = dir.back() == sep;
  const size_t room = size - 1 < kContextPathMax ? size - 1 : kContextPathMax;
  const size_t needed = dir.size() + (hasSep ? 0 : 1) + std::strlen(name);
  if (needed > room) return -1;
  if (hasSep) {
    std::snprintf(out, size, "%s%s", dir.c_str(), name);
  } else {
    std::snprintf(out, size, "%s%c%s", dir.c_str(), sep, name);
  }
  return 0;
}

// Writes the bytes, stopping where the write seam says the disk is full.
bool WriteAll(std::FILE *f, const char *text, size_t length) {
  const size_t limit = g_writeLimit.load(std::memory_order_relaxed);
  const size_t n = length < limit ? length : limit;
  return std::fwrite(text, 1, n, f) == n && n == length;
}

}  // namespace

int32_t ContextFilePath(char *out, size_t size) { return PathInExecutableDir(kContextFileName, out, size); }

int32_t SaveContextFile(const char *text, int32_t length) {
  if (text == nullptr || length < 1) return -1;
  char path[kContextPathMax + 1];
  if (ContextFilePath(path, sizeof path) != 0) return -1;
  // The temporary file's name is as long as the context file's, so that it fits
  // wherever the context file does, and names the process: processes saving at the
  // same time write files of their own, and csFile orders the saves of one process.
  char tempName[sizeof kContextFileName];
  std::snprintf(tempName, sizeof tempName, "~%08x", static_cast<unsigned>(CurrentProcessId()));
  static_assert(sizeof kContextFileName == 10, "the temporary name has the context file name's length");
  char tempPath[kContextPathMax + 1];
  if (PathInExecutableDir(tempName, tempPath, sizeof tempPath) != 0) return -1;

  UIDServeCache &cache = TheUIDServeCache();
  MutexGuard lock(&cache.csFile);
  std::FILE *f = std::fopen(tempPath, "wb");
  if (f == nullptr) return -1;
  bool ok = WriteAll(f, text, static_cast<size_t>(length));
  ok = FlushFileToDisk(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (ok && ReplaceFileAtomic(tempPath, path) == 0) return 0;
  std::remove(tempPath);
  return -1;
}

int32_t ParseContextText(const char *text, size_t length, UIDServeList *list) {
  if (text == nullptr || list == nullptr || length == 0 || length > kContextTextMax) return 0;
  if (!IsStrictBase64(text, length)) return 0;
  // Zero-filled, so the decoded text is followed by zero bytes.
  std::vector<uint8_t> decoded(2 * length, 0);
  const int32_t n = Base64Decode(text, static_cast<int32_t>(length), decoded.data());
  if (n <= 0 || static_cast<size_t>(n) > decoded.size()) return 0;
  ParseUIDServeList(decoded.data(), n, list);
  return 0;
}

int32_t LoadContextFile(UIDServeList *list) {
  if (list == nullptr) return -1;
  char path[kContextPathMax + 1];
  if (ContextFilePath(path, sizeof path) != 0) return -1;

  std::vector<char> text;
  bool whole = false;
  std::FILE *f = nullptr;
  {
    UIDServeCache &cache = TheUIDServeCache();
    MutexGuard lock(&cache.csFile);
    // Opened for updating too: a file that cannot be written is not read.
    f = OpenExistingShared(path);
    if (f != nullptr && std::fseek(f, 0, SEEK_END) == 0) {
      const long size = std::ftell(f);
      if (size >= 0 && static_cast<unsigned long>(size) <= kContextTextMax && std::fseek(f, 0, SEEK_SET) == 0) {
        text.resize(static_cast<size_t>(size));
        whole = std::fread(text.data(), 1, text.size(), f) == text.size();
      }
    }
  }
  if (f != nullptr) std::fclose(f);
  if (!whole) return -1;
  ParseContextText(text.data(), text.size(), list);
  return 0;
}

int32_t LoadUIDCache() {
  try {
    UIDServeList list;
    if (LoadContextFile(&list) != 0) return -1;
    if (!list.empty()) ReplaceRecords(&list);
    return 0;
  } catch (...) {
    // QVP2P_Init goes on whatever the file held.
    return -1;
  }
}

namespace test_seams {
void SetContextWriteLimit(size_t bytes) { g_writeLimit.store(bytes, std::memory_order_relaxed); }
}  // namespace test_seams

}  // namespace rdz
