// Reading a secret from the terminal with echo off; one implementation per platform.
#pragma once

#include <string>

namespace rdz_host {

// Prompts on the controlling terminal and reads one line without echo. False when
// there is no terminal or the input ended before a line break.
bool ReadSecretFromTerminal(const char *prompt, std::string *out);

}  // namespace rdz_host
