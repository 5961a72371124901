/*
 * Turns the kernel's view of this process and malloc's own totals into one sample, and keeps
 * samples and failure counts for later reading. TakeSample touches no shared state; the log and
 * the counts each guard theirs with a mutex and hand out copies, so callers can read while others
 * add.
 */
#include "soak_stats.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RiDizIvo.h"

namespace rdz::soak {

bool TakeSample(Sample *out) {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return false;
  char line[256];
  bool rss = false;
  bool threads = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long v = 0;
    // The space in the format matches any run of blanks, including the tab and padding of the
    // status lines.
    if (std::sscanf(line, "VmRSS: %llu kB", &v) == 1) {
      out->rssKiB = v;
      rss = true;
    } else if (std::sscanf(line, "Threads: %llu", &v) == 1) {
      out->threads = static_cast<uint32_t>(v);
      threads = true;
    }
  }
  // Closed before the descriptors are listed, so this stream is not counted among them.
  std::fclose(f);
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return false;
  // Listing the directory needs a descriptor of its own, which would otherwise add one to each
  // sample.
  const int own = dirfd(d);
  uint32_t n = 0;
  out->sockets = 0;
  out->pipes = 0;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    ++n;
    char path[300];
    char target[128];
    std::snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    // readlink writes no terminator, hence the spare byte. A link that cannot be read still counts
    // in fds, as n has already grown.
    const ssize_t len = readlink(path, target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = '\0';
    if (std::strncmp(target, "socket:", 7) == 0) ++out->sockets;
    if (std::strncmp(target, "pipe:", 5) == 0) ++out->pipes;
  }
  closedir(d);
  out->fds = n;
  const struct mallinfo2 mi = mallinfo2();
  // Mapped chunks are in neither uordblks nor arena, so hblkhd is added to both sums.
  out->heapInUseKiB = (mi.uordblks + mi.hblkhd) / 1024;
  out->heapArenaKiB = (mi.arena + mi.hblkhd) / 1024;
  out->heapFreeKiB = mi.fordblks / 1024;
  return rss && threads;
}

void SampleLog::Add(const Sample &s) {
  std::lock_guard<std::mutex> lock(mu_);
  samples_.push_back(s);
}

std::vector<Sample> SampleLog::All() const {
  std::lock_guard<std::mutex> lock(mu_);
  return samples_;
}

Sample SampleLog::Peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  Sample p;
  for (const Sample &s : samples_) {
    // The maxima may come from different samples.
    p.rssKiB = std::max(p.rssKiB, s.rssKiB);
    p.threads = std::max(p.threads, s.threads);
    p.fds = std::max(p.fds, s.fds);
  }
  return p;
}

Sample SampleLog::Last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return samples_.empty() ? Sample{} : samples_.back();
}

void Counts::Add(const std::string &op, const std::string &reason, uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  counts_[op][reason] += n;
}

std::map<std::string, std::map<std::string, uint64_t>> Counts::All() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

uint64_t Counts::Total() const {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t n = 0;
  for (const auto &op : counts_) {
    for (const auto &r : op.second) n += r.second;
  }
  return n;
}

std::string CodeName(int32_t code) {
// Expands to one test per map entry; the first match returns.
#define RDZ_SOAK_CODE_NAME_(value, name, message) \
  if (code == (value)) return std::to_string(code) + " " #name;
  QVP2P_ERROR_MAP(RDZ_SOAK_CODE_NAME_)
#undef RDZ_SOAK_CODE_NAME_
  return std::to_string(code);
}

}  // namespace rdz::soak
