/*
 * Reads a hidden line from the Windows console and polls for single keys through the C runtime.
 * The secret goes through the console's own handles, so it works with standard input or output
 * redirected, while key polling depends on standard input being a terminal.
 */
#include <windows.h>
#include <conio.h>
#include <io.h>

#include <cstdio>

#include <cstring>

#include "terminal.h"

namespace rdz_host {

bool ReadSecretFromTerminal(const char *prompt, std::string *out) {
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  HANDLE con = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE || con == INVALID_HANDLE_VALUE) {
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (con != INVALID_HANDLE_VALUE) CloseHandle(con);
    return false;
  }
  DWORD mode = 0;
  const bool restore = GetConsoleMode(in, &mode) != 0;
  if (restore) SetConsoleMode(in, (mode & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT);
  DWORD written = 0;
  WriteConsoleA(con, prompt, static_cast<DWORD>(std::strlen(prompt)), &written, nullptr);
  std::string line;
  bool ok = false;
  char c;
  DWORD got = 0;
  while (ReadFile(in, &c, 1, &got, nullptr) && got == 1) {
    // Only a line feed completes the secret; if input ends earlier, the result is false and *out
    // is untouched.
    if (c == '\n') {
      ok = true;
      break;
    }
    if (c != '\r') line.push_back(c);
  }
  if (restore) SetConsoleMode(in, mode);
  WriteConsoleA(con, "\r\n", 2, &written, nullptr);
  CloseHandle(in);
  CloseHandle(con);
  if (!ok) return false;
  *out = std::move(line);
  return true;
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

KeyReader::KeyReader() { active_ = _isatty(_fileno(stdin)) != 0; }

KeyReader::~KeyReader() = default;

int KeyReader::Poll() {
  // _getch would block with no key waiting, so _kbhit is asked first.
  if (!active_ || _kbhit() == 0) return -1;
  return _getch();
}

}  // namespace rdz_host
