/*
 * Reserves a part file, then either renames it to the final name or removes it; created_ tells
 * whether a part file is still owned, so a repeated Discard does nothing.
 */
#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rdz::host {

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Create(std::string *error) {
  std::FILE *f = std::fopen(part_.c_str(), "wb");
  if (f == nullptr) {
    *error = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // Closed at once, as the writers open the part file again by name.
  std::fclose(f);
  created_ = true;
  return true;
}

bool OutputFile::Commit(std::string *error) {
  if (std::rename(part_.c_str(), path_.c_str()) != 0) {
    *error = "cannot rename " + part_ + " to " + path_ + ": " + std::strerror(errno);
    Discard();
    return false;
  }
  created_ = false;
  return true;
}

void OutputFile::Discard() {
  if (created_) std::remove(part_.c_str());
  created_ = false;
}

}  // namespace rdz::host
