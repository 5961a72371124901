// src/uidservice: the UID directory client (uid_server_query.h), the parsing of
// its list lines (uid_list.h), the process-wide UID cache with its context file
// and the session context save and restore. Sizes, time-outs and protocol texts
// are in tunables.h. Stands on base/ and the built-in settings; src/api calls in.
//
// The process-wide UID cache, filled from the UID directory service and the context file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RiDizIvo.h"
#include "uidservice/uid_list.h"

namespace rdz {

// Copies the record for the UID's prefix (the UID up to its first '-'). 0 found, -1 otherwise.
int32_t LookupUIDServe(const char *uid, UIDServeRecord *out);
// Loads the cache from the context file. 0 when the file was read whole, else -1.
int32_t LoadUIDCache();

// Replaces the whole cache with the list's records; the first record of a prefix wins.
// The list is left empty. 0.
int32_t ReplaceRecords(UIDServeList *list);

// The context file's path: the executable's directory, the separator and the file name.
// 0, or -1 when it does not fit `size` (then nothing is written to the file).
int32_t ContextFilePath(char *out, size_t size);
// Writes `length` bytes of text as the whole context file: into a file of its own in
// the same folder, flushed, then renamed over the context file, so that a failed or
// cut-off write leaves the earlier file whole. 0, or -1.
int32_t SaveContextFile(const char *text, int32_t length);
// Reads the context file and parses its records into the list. 0 when the file was read
// whole (whatever it held), -1 when it is missing, unreadable or too long.
int32_t LoadContextFile(UIDServeList *list);
// The context file's content to records: text that is not strict Base64 gives none. 0.
int32_t ParseContextText(const char *text, size_t length, UIDServeList *list);

// Test seams. Not exported from the shared library.
namespace test_seams {
// Makes each context file write fail once `bytes` have gone out, as a full disk
// does; SIZE_MAX restores real writes.
void SetContextWriteLimit(size_t bytes);
}  // namespace test_seams

}  // namespace rdz
