// The tools' log: the client library's trace lines (QVP2P_SetLogCallBack) and the
// media libraries' lines reach stderr as the program's own, "PROGRAM: library:
// LINE", at one level chosen on the command line: error (the default), warning,
// info or debug.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "RiDizIvo.h"

namespace rdz::tools {

inline constexpr const char *kLogLevelNames[] = {"error", "warning", "info", "debug"};
inline constexpr const char *kLogLevelHelp =
    "what the client library and the media libraries print on stderr: error (the default), warning, info or debug";

// The level of a name (or of its number 0..3); -1 for anything else.
inline int LogLevelOf(const std::string &text) {
  for (int i = 0; i < 4; ++i)
    if (text == kLogLevelNames[i] || text == std::to_string(i)) return i;
  return -1;
}

// The library's lines of the level and more severe on stderr, prefixed with the
// program's name. The program name must outlive the library (a literal).
inline void QVP2P_CDECL PrintLibraryLine(int32_t level, const char *line, void *user) {
  std::fprintf(stderr, "%s: library: %s: %s\n", static_cast<const char *>(user),
               kLogLevelNames[level >= 0 && level < 4 ? level : 3], line);
}
inline int32_t InstallLibraryLog(const char *program, int level) {
  return QVP2P_SetLogCallBack(PrintLibraryLine, level, const_cast<char *>(program));
}

}  // namespace rdz::tools
