// The terminal: a secret read with echo off, whether stderr is a terminal, and
// single key presses while a command runs. One implementation per platform.
#pragma once

#include <string>

namespace rdz_host {

// Prompts on the controlling terminal and reads one line without echo. False when
// there is no terminal or the input ended before a line break.
bool ReadSecretFromTerminal(const char *prompt, std::string *out);

bool StderrIsTerminal();

// Key presses on standard input when it is a terminal, without waiting for a line
// and without echo; the terminal's mode comes back when the reader ends.
class KeyReader {
 public:
  KeyReader();
  ~KeyReader();
  KeyReader(const KeyReader &) = delete;
  KeyReader &operator=(const KeyReader &) = delete;
  bool active() const { return active_; }
  // The next key pressed, or -1 when none is waiting.
  int Poll();

 private:
  bool active_ = false;
  unsigned char saved_[128] = {};
};

}  // namespace rdz_host
