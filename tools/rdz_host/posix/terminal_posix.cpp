/*
 * Reads a line from the terminal without echo and polls standard input for single keys. Both save
 * the terminal mode, change it and put it back: the first within one call, KeyReader between its
 * constructor and destructor. Poll and the destructor do nothing unless the mode was really
 * changed.
 */
#include <fcntl.h>
#include <poll.h>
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
  // Reaches the terminal even when standard input is redirected.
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
  // Input that ends before a line end is refused, and *out stays untouched.
  if (!ok) return false;
  *out = std::move(line);
  return true;
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

static_assert(sizeof(termios) <= 128, "KeyReader keeps the saved mode in place");

KeyReader::KeyReader() {
  if (isatty(STDIN_FILENO) != 1) return;
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
  std::memcpy(saved_, &saved, sizeof saved);
  termios keys = saved;
  // Without ICANON a key arrives without Enter; the zero VMIN and VTIME keep read from waiting.
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys.c_cc[VMIN] = 0;
  keys.c_cc[VTIME] = 0;
  active_ = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
}

KeyReader::~KeyReader() {
  if (!active_) return;
  termios saved{};
  std::memcpy(&saved, saved_, sizeof saved);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

int KeyReader::Poll() {
  if (!active_) return -1;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  // The zero timeout returns at once, so a polling loop is not held up.
  if (poll(&p, 1, 0) != 1) return -1;
  unsigned char c = 0;
  return read(STDIN_FILENO, &c, 1) == 1 ? c : -1;
}

}  // namespace rdz_host
