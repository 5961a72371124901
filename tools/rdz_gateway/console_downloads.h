// Downloads of a camera's recordings as MP4 for the console. MP4 needs its size
// (and, faststart, its index) before the first byte goes out, so each recording
// is downloaded from the camera and converted on the way into a cache file
// first, then served whole with its Content-Length. One job per recording: a
// second request, also while the first still converts, waits for the same job,
// so the camera sends the file once. A job that fails (the camera vanishes, the
// download breaks, stalls or comes short) answers its waiters with an error and
// leaves nothing in the cache. The cache is bounded in bytes and in files; the
// least recently used files go first, also while they are being sent (a sent
// file is mapped, so its bytes outlive the name).
#pragma once

#include <libsoup/soup.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config.h"

namespace rdz::gateway {

struct DownloadLimits {
  uint64_t cacheBytes = uint64_t{1} << 30;  // ready files together
  size_t cacheFiles = 8;
  size_t jobs = 4;         // downloads from cameras at once; more get 503
  int stallMs = 20000;     // a download without data this long fails
};

// What the console says about a job.
struct DownloadState {
  std::string state;  // downloading, converting, ready, failed
  uint64_t bytes = 0, total = 0;
  int status = 0;     // the HTTP status of a failure
  std::string error;
  nlohmann::json Json() const;
};

class ConsoleDownloads {
 public:
  explicit ConsoleDownloads(DownloadLimits limits = {});
  // Stops every job (their camera sessions close) and removes the cache.
  ~ConsoleDownloads();
  ConsoleDownloads(const ConsoleDownloads &) = delete;
  ConsoleDownloads &operator=(const ConsoleDownloads &) = delete;

  // POST: starts or joins the job, 202 with its state.
  void Start(SoupServerMessage *msg, const CameraConfig &camera, const std::string &rid);
  // GET: the job's state, 404 when none is known.
  void Progress(SoupServerMessage *msg, const CameraConfig &camera, const std::string &rid);
  // GET .mp4: the file once the job is ready (starting or joining it).
  void Serve(SoupServerMessage *msg, const CameraConfig &camera, const std::string &rid);

  const std::string &dir() const { return dir_; }

 private:
  struct Job;
  struct Waiter;
  std::shared_ptr<Job> Ensure(const CameraConfig &camera, const std::string &rid, DownloadState *refused);
  static void Run(Job *job, int stallMs);
  void Done(const std::shared_ptr<Job> &job);
  void Answer(SoupServerMessage *msg, const std::shared_ptr<Job> &job);
  void Evict(const Job *keep);

  DownloadLimits limits_;
  std::string dir_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;  // by camera path and recording ID
  uint64_t uses_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rdz::gateway
