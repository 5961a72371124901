// Resource samples of this process (resident memory, threads, open descriptors)
// and the failure counts of the soak, by operation and code.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace rdz::soak {

struct Sample {
  int64_t atMs = 0;  // since the run's start
  uint64_t rssKiB = 0;
  uint32_t threads = 0;
  uint32_t fds = 0;
  uint32_t sockets = 0;  // of fds
  uint32_t pipes = 0;    // of fds
  // Bytes the allocator has handed out and not had back (mallinfo2), against the
  // resident size, which also counts freed memory the allocator keeps.
  uint64_t heapInUseKiB = 0;
  uint64_t heapArenaKiB = 0;  // obtained from the system by malloc, mapped chunks included
  uint64_t heapFreeKiB = 0;   // free in the arenas: kept by the allocator, resident or not
};

// Reads /proc/self; false when it cannot.
bool TakeSample(Sample *out);

// Samples taken every second by the caller, with the phase marks of the run.
class SampleLog {
 public:
  void Add(const Sample &s);
  std::vector<Sample> All() const;
  Sample Peak() const;  // each field's own maximum
  Sample Last() const;

 private:
  mutable std::mutex mu_;
  std::vector<Sample> samples_;
};

// Counts by (operation, reason), reason being a library code or a short word.
class Counts {
 public:
  void Add(const std::string &op, const std::string &reason, uint64_t n = 1);
  std::map<std::string, std::map<std::string, uint64_t>> All() const;
  uint64_t Total() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, uint64_t>> counts_;
};

// "-1006 SESSION" for a library code, the number alone for any other.
std::string CodeName(int32_t code);

}  // namespace rdz::soak
