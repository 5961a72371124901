#include "console_downloads.h"

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "RiDizIvo.h"
#include "av_convert.h"
#include "http_server.h"
#include "media/media.h"
#include "recording_search.h"
#include "recordings.h"

namespace rdz::gateway {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

json DownloadState::Json() const {
  json j = {{"state", state}, {"bytes", bytes}, {"total", total}};
  if (!error.empty()) j["error"] = error;
  return j;
}

struct ConsoleDownloads::Waiter {
  SoupServerMessage *msg = nullptr;
  bool finished = false;
  gulong handler = 0;
  explicit Waiter(SoupServerMessage *m) : msg(SOUP_SERVER_MESSAGE(g_object_ref(m))) {
    handler = g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage *, gpointer self) {
                                 static_cast<Waiter *>(self)->finished = true;
                               }),
                               this);
    // A status now, so that libsoup takes the request as answered; the real one
    // replaces it.
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
    soup_server_message_pause(msg);
  }
  ~Waiter() {
    g_signal_handler_disconnect(msg, handler);
    g_object_unref(msg);
  }
  Waiter(const Waiter &) = delete;
  Waiter &operator=(const Waiter &) = delete;
};

struct ConsoleDownloads::Job {
  std::string key, rid, path;  // path: the cache file once ready
  CameraConfig camera;
  std::thread thread;
  std::atomic<bool> cancel{false};
  mutable std::mutex lock;
  DownloadState state;  // under lock
  bool done = false;    // the main loop took the end (main loop only)
  uint64_t used = 0;    // main loop only
  std::vector<std::unique_ptr<Waiter>> waiters;  // main loop only
  DownloadState Snapshot() const {
    std::lock_guard<std::mutex> g(lock);
    return state;
  }
  void Set(const std::string &what, int status = 0, const std::string &why = "") {
    std::lock_guard<std::mutex> g(lock);
    state.state = what;
    state.status = status;
    state.error = why;
  }
};

namespace {

// What the library's download callbacks fill, on its download thread.
struct Sink {
  std::mutex lock;
  avconvert::AvConverter *converter = nullptr;
  bool startSeen = false, complete = false, broken = false, convertStopped = false;
  uint64_t bytes = 0;
};

void QVP2P_CDECL OnData(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
  auto *sink = static_cast<Sink *>(user);
  std::lock_guard<std::mutex> g(sink->lock);
  if (type == QVP2P_DATA_DESCRIPTION) return;
  if (data == nullptr && length == 0) {
    sink->complete = true;
    return;
  }
  // The first delivery is the start record; the recording's bytes follow.
  if (!sink->startSeen) {
    sink->startSeen = true;
    return;
  }
  if (data == nullptr || sink->convertStopped) return;
  sink->bytes += length;
  if (!sink->converter->Feed(static_cast<const uint8_t *>(data), length)) sink->convertStopped = true;
}

void QVP2P_CDECL OnEvent(QVP2P_HANDLE, int32_t event, void *user) {
  auto *sink = static_cast<Sink *>(user);
  std::lock_guard<std::mutex> g(sink->lock);
  if (event == QVP2P_DOWNLOAD_EVENT_BROKEN || event == QVP2P_DOWNLOAD_EVENT_BAD_FRAME) sink->broken = true;
}

std::string FileNameOf(const std::string &camera, const std::string &rid) {
  std::string name = camera;
  name += '_';
  name += rid;
  std::string out;
  for (const char c : name) out += g_ascii_isalnum(c) || c == '-' || c == '_' ? c : '_';
  return out + ".mp4";
}

}  // namespace

ConsoleDownloads::ConsoleDownloads(DownloadLimits limits) : limits_(limits) {
  gchar *dir = g_dir_make_tmp("rdz_gateway_downloads_XXXXXX", nullptr);
  if (dir != nullptr) dir_ = dir;
  g_free(dir);
}

ConsoleDownloads::~ConsoleDownloads() {
  *alive_ = false;
  for (auto &[key, job] : jobs_) job->cancel = true;
  for (auto &[key, job] : jobs_) {
    if (job->thread.joinable()) job->thread.join();
    if (!job->path.empty()) (void)g_remove(job->path.c_str());
    (void)g_remove((job->path + ".part").c_str());
  }
  if (!dir_.empty()) (void)g_rmdir(dir_.c_str());
}

std::shared_ptr<ConsoleDownloads::Job> ConsoleDownloads::Ensure(const CameraConfig &camera, const std::string &rid,
                                                                DownloadState *refused) {
  const std::string key = camera.path + "/" + rid;
  auto it = jobs_.find(key);
  if (it != jobs_.end()) {
    const DownloadState s = it->second->Snapshot();
    if (s.state != "failed" || !it->second->done) {
      it->second->used = ++uses_;
      return it->second;
    }
    // A failed job is tried again.
    if (it->second->thread.joinable()) it->second->thread.join();
    jobs_.erase(it);
  }
  if (dir_.empty() || !host::media::Available()) {
    *refused = {"failed", 0, 0, SOUP_STATUS_SERVICE_UNAVAILABLE, "MP4 downloads are not available in this build"};
    return nullptr;
  }
  size_t running = 0;
  for (const auto &[k, j] : jobs_) running += j->done ? 0 : 1;
  if (running >= limits_.jobs) {
    *refused = {"failed", 0, 0, SOUP_STATUS_SERVICE_UNAVAILABLE, "too many downloads at once; try again"};
    return nullptr;
  }
  auto job = std::make_shared<Job>();
  job->key = key;
  job->rid = rid;
  job->camera = camera;
  job->path = dir_ + "/" + FileNameOf(camera.path, rid);
  job->used = ++uses_;
  job->state.state = "downloading";
  jobs_[key] = job;
  std::weak_ptr<bool> alive = alive_;
  const int stallMs = limits_.stallMs;
  job->thread = std::thread([this, job, alive, stallMs] {
    Run(job.get(), stallMs);
    // The end goes to the main loop, which answers the waiters.
    struct Note {
      ConsoleDownloads *self;
      std::shared_ptr<Job> job;
      std::weak_ptr<bool> alive;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto *n = static_cast<Note *>(data);
          const auto a = n->alive.lock();
          if (a && *a) n->self->Done(n->job);
          return G_SOURCE_REMOVE;
        },
        new Note{this, job, alive}, [](gpointer data) { delete static_cast<Note *>(data); });
  });
  return job;
}

void ConsoleDownloads::Run(Job *job, int stallMs) {
  const std::string part = job->path + ".part";
  const auto fail = [&](int status, const std::string &why) {
    (void)g_remove(part.c_str());
    job->Set("failed", status, why);
  };
  DeviceTime start;
  (void)ParseRecordingId(job->rid, &start);
  QVP2P_HANDLE h = nullptr;
  int32_t r = QVP2P_Login(&h, job->camera.uid.c_str(), job->camera.user.c_str(), job->camera.password.c_str());
  if (r != 0) return fail(SOUP_STATUS_BAD_GATEWAY, "the camera could not be reached (" + std::to_string(r) + ")");
  std::vector<RecordingMeta> list;
  r = SearchRange(h, start, start, &list);
  const RecordingMeta *meta = r == 0 ? FindStartingAt(list, start) : nullptr;
  if (r != 0) {
    QVP2P_Logout(h);
    return fail(SOUP_STATUS_BAD_GATEWAY, "the camera's recordings could not be searched (" + std::to_string(r) + ")");
  }
  if (meta == nullptr) {
    QVP2P_Logout(h);
    return fail(SOUP_STATUS_NOT_FOUND, "no recording starts at " + job->rid);
  }
  {
    std::lock_guard<std::mutex> g(job->lock);
    job->state.total = meta->size;
  }
  avconvert::ConvertOptions options;
  options.container = host::media::Container::kMp4;
  options.totalBytes = meta->size;
  avconvert::AvConverter converter(part, options);
  Sink sink;
  sink.converter = &converter;
  QVP2P_SetDownloadCallback(h, OnData, &sink);
  QVP2P_SetDownloadEventCallback(h, OnEvent, &sink);
  const std::vector<uint8_t> request = host::BuildDownloadRequest(meta->deviceId);
  r = QVP2P_StartDownload(h, 0, request.data(), static_cast<uint32_t>(request.size()));
  std::string failure;
  if (r != 0) failure = "the camera refused the download (" + std::to_string(r) + ")";
  auto lastGrowth = Clock::now();
  uint64_t lastBytes = 0;
  while (failure.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t bytes = 0;
    {
      std::lock_guard<std::mutex> g(sink.lock);
      if (sink.complete || sink.convertStopped) break;
      if (sink.broken) {
        failure = "the connection to the camera broke during the download";
        break;
      }
      bytes = sink.bytes;
    }
    if (job->cancel) {
      failure = "the gateway is stopping";
      break;
    }
    {
      std::lock_guard<std::mutex> g(job->lock);
      job->state.bytes = bytes;
    }
    if (bytes != lastBytes) {
      lastBytes = bytes;
      lastGrowth = Clock::now();
    } else if (Clock::now() - lastGrowth > std::chrono::milliseconds(stallMs)) {
      failure = "the download stalled";
    }
  }
  QVP2P_StopDownload(h);
  QVP2P_SetDownloadCallback(h, nullptr, nullptr);
  QVP2P_SetDownloadEventCallback(h, nullptr, nullptr);
  QVP2P_Logout(h);
  uint64_t bytes = 0;
  {
    std::lock_guard<std::mutex> g(sink.lock);
    bytes = sink.bytes;
    if (failure.empty() && !sink.convertStopped && bytes != meta->size)
      failure = "the download ended after " + std::to_string(bytes) + " of " + std::to_string(meta->size) + " bytes";
  }
  {
    std::lock_guard<std::mutex> g(job->lock);
    job->state.bytes = bytes;
    if (failure.empty()) job->state.state = "converting";
  }
  const avconvert::ConvertSummary summary = converter.Finish();
  if (!failure.empty()) return fail(SOUP_STATUS_BAD_GATEWAY, failure);
  if (!summary.ok()) return fail(SOUP_STATUS_BAD_GATEWAY, "the recording could not be converted: " + summary.error);
  if (g_rename(part.c_str(), job->path.c_str()) != 0) return fail(SOUP_STATUS_INTERNAL_SERVER_ERROR, "the cache failed");
  job->Set("ready");
}

void ConsoleDownloads::Done(const std::shared_ptr<Job> &job) {
  job->done = true;
  if (job->thread.joinable()) job->thread.join();
  for (auto &w : job->waiters) {
    if (w->finished) continue;
    Answer(w->msg, job);
    soup_server_message_unpause(w->msg);
  }
  job->waiters.clear();
  Evict(job.get());
}

void ConsoleDownloads::Evict(const Job *keep) {
  for (;;) {
    uint64_t bytes = 0;
    size_t files = 0;
    std::shared_ptr<Job> oldest;
    for (const auto &[k, j] : jobs_) {
      if (!j->done || j->Snapshot().state != "ready") continue;
      GStatBuf st;
      if (g_stat(j->path.c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_size);
      ++files;
      if (j.get() != keep && (!oldest || j->used < oldest->used)) oldest = j;
    }
    if ((bytes <= limits_.cacheBytes && files <= limits_.cacheFiles) || !oldest) return;
    (void)g_remove(oldest->path.c_str());
    jobs_.erase(oldest->key);
  }
}

void ConsoleDownloads::Answer(SoupServerMessage *msg, const std::shared_ptr<Job> &job) {
  const DownloadState s = job->Snapshot();
  if (s.state == "failed") return HttpServer::ReplyError(msg, s.status, s.error);
  GError *err = nullptr;
  GMappedFile *file = g_mapped_file_new(job->path.c_str(), FALSE, &err);
  g_clear_error(&err);
  if (file == nullptr) return HttpServer::ReplyError(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "the cache failed");
  GBytes *bytes = g_mapped_file_get_bytes(file);
  g_mapped_file_unref(file);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_content_type(headers, "video/mp4", nullptr);
  const std::string disposition = "attachment; filename=\"" + FileNameOf(job->camera.path, job->rid) + "\"";
  soup_message_headers_replace(headers, "Content-Disposition", disposition.c_str());
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
  g_bytes_unref(bytes);
}

void ConsoleDownloads::Start(SoupServerMessage *msg, const CameraConfig &camera, const std::string &rid) {
  DownloadState refused;
  const auto job = Ensure(camera, rid, &refused);
  if (!job) return HttpServer::ReplyError(msg, refused.status, refused.error);
  HttpServer::ReplyJson(msg, SOUP_STATUS_ACCEPTED, job->Snapshot().Json());
}

void ConsoleDownloads::Progress(SoupServerMessage *msg, const CameraConfig &camera, const std::string &rid) {
  const auto it = jobs_.find(camera.path + "/" + rid);
  if (it == jobs_.end()) return HttpServer::ReplyError(msg, SOUP_STATUS_NOT_FOUND, "no download of this recording");
  HttpServer::ReplyJson(msg, SOUP_STATUS_OK, it->second->Snapshot().Json());
}

void ConsoleDownloads::Serve(SoupServerMessage *msg, const CameraConfig &camera, const std::string &rid) {
  DownloadState refused;
  const auto job = Ensure(camera, rid, &refused);
  if (!job) return HttpServer::ReplyError(msg, refused.status, refused.error);
  if (job->done) {
    job->used = ++uses_;
    return Answer(msg, job);
  }
  job->waiters.push_back(std::make_unique<Waiter>(msg));
}

}  // namespace rdz::gateway
