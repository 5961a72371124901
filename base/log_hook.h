// The host's log hook: a process-wide callback that receives the library's trace
// lines of a chosen level and below. Lines go into a bounded queue that one
// delivery thread drains; the callback runs only there, with no lock of the
// library held, so it may be slow and may call into the library again.
#pragma once

#include <cstdint>
#include <string>

namespace rdz {

enum TraceLevel : int32_t { kTraceError = 0, kTraceWarning = 1, kTraceInfo = 2, kTraceDebug = 3 };

// Called with the level and one line: no "Line-<n> " prefix, no trailing newline.
using LogHook = void (*)(int32_t level, const char *line, void *user);

// Lines the queue holds; a line arriving at a full queue pushes out the oldest,
// and the count of lines lost that way is delivered as a line of its own once the
// queue has been drained.
inline constexpr size_t kLogHookQueueMax = 1024;

// Sets (fn not null) or removes (fn null) the hook. 0; -1 for a level outside 0..3
// (nothing changes); -2 when the delivery thread could not be started (the hook
// stays unset). Replacing or removing a hook from any thread but the delivery
// thread waits until a call of the old one in progress has returned; from inside
// the callback it returns at once.
int32_t SetLogHook(LogHook fn, int32_t level, void *user);
// Removes the hook and ends the delivery thread after it delivered the lines
// queued so far. Called from the callback itself, it lets the thread end by
// itself once the callback returns.
void StopLogHook();
// The most verbose level the hook takes now, or -1 without a hook (a cheap test
// before formatting a line).
int32_t LogHookLevel();
// Queues one formatted line for the hook when its level is taken.
void LogHookPost(int32_t level, const char *line);
// The line as the hook receives it: the "Line-<n> " prefix and trailing CR/LF removed.
std::string LogHookText(const char *line);

}  // namespace rdz
