#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "terminal.h"

namespace rdz_host {

namespace {

// The prompt and the closing newline are a courtesy: a terminal that refuses
// them still gives the line.
void WriteQuietly(int fd, const char *text) {
  if (write(fd, text, std::strlen(text)) < 0) return;
}

}  // namespace

bool ReadSecretFromTerminal(const char *prompt, std::string *out) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  termios saved{};
  const bool restore = tcgetattr(fd, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  WriteQuietly(fd, prompt);
  std::string line;
  char c;
  bool ok = false;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n' || c == '\r') {
      ok = true;
      break;
    }
    line.push_back(c);
  }
  if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
  WriteQuietly(fd, "\n");
  close(fd);
  if (!ok) return false;
  *out = std::move(line);
  return true;
}

}  // namespace rdz_host
