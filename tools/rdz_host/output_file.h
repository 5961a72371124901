// An output file built under FILE.part and renamed to FILE only when complete, so
// that no half-written file carries the final name. The destructor removes the
// part file unless Commit succeeded or Keep was called.
#pragma once

#include <string>

namespace rdz::host {

class OutputFile {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)), part_(path_ + ".part") {}
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Creates the part file, so that a path that cannot be written fails before any
  // network work. False with *error.
  bool Create(std::string *error);
  const std::string &path() const { return path_; }
  const std::string &part() const { return part_; }
  // Renames the part file to the final name. False with *error.
  bool Commit(std::string *error);
  void Discard();
  // Leaves the part file where it is, under its part name (an interrupted
  // download keeps what arrived).
  void Keep() { created_ = false; }

 private:
  std::string path_, part_;
  bool created_ = false;
};

}  // namespace rdz::host
