// A child for the process tests. Runs its arguments as a script, left to right:
//   print TEXT | eprint TEXT | partial TEXT   a line to stdout / a line to stderr / text without newline
//   sleep MS | tick MS                        pause / print 0, 1, 2, ... every MS until killed
//   exit CODE                                 end now with CODE
//   env NAME                                  print the variable's value, or <unset>
//   args ...                                  print every remaining argument as [arg]
//   echo-stdin                                print got:<line> for each input line until input ends
//   lock PATH MS                              take the file lock (held until exit): print locked,
//                                             or print busy and end with 3
// Ends with 0 after the last command; 100 on a malformed script.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/process.h"

namespace {

void Line(FILE *to, const std::string &text) {
  (void)std::fprintf(to, "%s\n", text.c_str());
  (void)std::fflush(to);
}

void Pause(const char *ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
}

}  // namespace

int main(int argc, char **argv) {
  std::unique_ptr<rdz::proc::FileLock> lock;
  for (int i = 1; i < argc; ++i) {
    const std::string cmd = argv[i];
    const bool hasArg = i + 1 < argc;
    if (cmd == "args") {
      for (++i; i < argc; ++i)
        Line(stdout, std::string("[") + argv[i] + "]");
      break;
    }
    if (cmd == "echo-stdin") {
      char buf[1024];
      while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
        std::string text(buf);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
          text.pop_back();
        Line(stdout, "got:" + text);
      }
      continue;
    }
    if (!hasArg) return 100;
    const char *arg = argv[++i];
    if (cmd == "print") {
      Line(stdout, arg);
    } else if (cmd == "eprint") {
      Line(stderr, arg);
    } else if (cmd == "partial") {
      (void)std::fputs(arg, stdout);
      (void)std::fflush(stdout);
    } else if (cmd == "sleep") {
      Pause(arg);
    } else if (cmd == "tick") {
      for (int n = 0;; ++n) {
        Line(stdout, std::to_string(n));
        Pause(arg);
      }
    } else if (cmd == "exit") {
      return std::atoi(arg);
    } else if (cmd == "env") {
      const char *value = std::getenv(arg);
      Line(stdout, value != nullptr ? value : "<unset>");
    } else if (cmd == "lock") {
      if (i + 1 >= argc) return 100;
      lock = std::make_unique<rdz::proc::FileLock>(arg, std::atoi(argv[++i]));
      Line(stdout, lock->held() ? "locked" : "busy");
      if (!lock->held()) return 3;
    } else {
      return 100;
    }
  }
  return 0;
}
