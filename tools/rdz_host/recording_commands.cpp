// search and download: the camera's SD-card recordings.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "commands.h"
#include "convert_command.h"
#include "host_util.h"
#include "terminal.h"

namespace rdz::host {
namespace {

using Clock = std::chrono::steady_clock;
// Room for every packet a search can bring: 400 responses of up to 5120 bytes.
constexpr uint32_t kSearchResultSize = 400 * 5120;

}  // namespace

// Each time is parsed into its output in turn; the first bad one ends with a usage error that
// names its option.
int PrepareSearch(const SearchOptions &o, DeviceTime *from, DeviceTime *to) {
  if (!ParseDeviceTime(o.from, from)) return Fail(kExitUsage, "--from: not a time YYYY-MM-DDThh:mm:ss: " + o.from);
  if (!ParseDeviceTime(o.to, to)) return Fail(kExitUsage, "--to: not a time YYYY-MM-DDThh:mm:ss: " + o.to);
  return 0;
}

int RunSearch(QVP2P_HANDLE h, const SearchOptions &o, const DeviceTime &from, const DeviceTime &to) {
  const std::vector<uint8_t> request = BuildSearchRequest(from, to);
  std::vector<uint8_t> result(kSearchResultSize, 0);
  const uint32_t requestLength = static_cast<uint32_t>(request.size());
  int32_t n = o.ex ? QVP2P_PBSearchEx(h, request.data(), requestLength, result.data(), kSearchResultSize)
                   : QVP2P_PBSearch(h, request.data(), requestLength, result.data(), kSearchResultSize);
  // A negative result is an error. Otherwise n is the number of result bytes, and it is cut to the
  // buffer size before parsing so that the parser cannot be led past the end.
  if (n < 0) return LibraryError(o.ex ? "QVP2P_PBSearchEx" : "QVP2P_PBSearch", n);
  size_t trailing = 0;
  const std::vector<RecordingEntry> records =
      ParseSearchRecords(result.data(), std::min<size_t>(static_cast<size_t>(n), result.size()), &trailing);
  if (o.json) {
    std::printf("{\"records\":[");
    for (size_t i = 0; i < records.size(); ++i) {
      const RecordingEntry &e = records[i];
      std::printf("%s{\"id\":%u,\"start\":\"%s\",\"duration_ms\":%u,\"size\":%u,\"kind\":%u,\"name\":\"%s\"}",
                  i == 0 ? "" : ",", e.id, FormatDeviceTime(e.start).c_str(), e.durationMs, e.size, e.kind,
                  JsonEscape(e.name).c_str());
    }
    std::printf("],\"bytes\":%d,\"trailing\":%zu}\n", n, trailing);
    return kExitOk;
  }
  std::printf("records: %zu\n", records.size());
  for (const RecordingEntry &e : records)
    std::printf("%u %s %.3f s %u bytes%s %s\n", e.id, FormatDeviceTime(e.start).c_str(), e.durationMs / 1000.0, e.size,
                e.kind == 1 ? " (listed only)" : "", e.name.c_str());
  if (trailing != 0) std::printf("trailing bytes: %zu\n", trailing);
  return kExitOk;
}

// ---- download --------------------------------------------------------------------

namespace {

struct DownloadSink {
  std::mutex lock;
  std::FILE *out = nullptr;
  DownloadInfo info;
  bool haveInfo = false;
  bool startSeen = false;
  bool complete = false;
  bool writeFailed = false;
  int writeErrno = 0;
  bool broken = false;
  uint64_t bytes = 0;
  // Converting on the way: the recording's bytes go to the converter, and to `out`
  // (the .av) only when it is kept.
  avconvert::AvConverter *converter = nullptr;
  bool convertStopped = false;
};

void QVP2P_CDECL OnDownloadData(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
  auto *sink = static_cast<DownloadSink *>(user);
  std::lock_guard<std::mutex> guard(sink->lock);
  if (type == QVP2P_DATA_DESCRIPTION) {
    sink->haveInfo = ParseDownloadInfo(static_cast<const uint8_t *>(data), length, &sink->info);
    return;
  }
  if (data == nullptr && length == 0) {
    sink->complete = true;
    return;
  }
  // The first delivery is the start record; the recording's bytes follow.
  if (!sink->startSeen) {
    sink->startSeen = true;
    return;
  }
  if (sink->writeFailed || data == nullptr) return;
  if (sink->converter != nullptr && !sink->convertStopped &&
      !sink->converter->Feed(static_cast<const uint8_t *>(data), length))
    sink->convertStopped = true;
  if (sink->out == nullptr) {
    sink->bytes += length;
    return;
  }
  if (std::fwrite(data, 1, length, sink->out) != length) {
    sink->writeFailed = true;
    sink->writeErrno = errno;
    return;
  }
  sink->bytes += length;
}

void QVP2P_CDECL OnDownloadEvent(QVP2P_HANDLE, int32_t event, void *user) {
  auto *sink = static_cast<DownloadSink *>(user);
  std::lock_guard<std::mutex> guard(sink->lock);
  if (event == QVP2P_DOWNLOAD_EVENT_BROKEN) sink->broken = true;
}

}  // namespace

namespace {

// The name of the kept .av beside a converted download: the extension replaced.
std::string KeptAvName(const std::string &out) {
  const size_t dot = out.find_last_of('.');
  const size_t slash = out.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return out + ".av";
  return out.substr(0, dot) + ".av";
}

}  // namespace

int PrepareDownload(const DownloadOptions &o, std::unique_ptr<OutputFile> *file) {
  media::Container container = media::Container::kRaw;
  const bool convert = ConvertTarget(o.out, &container);
  avconvert::AudioChoice audio = avconvert::AudioChoice::kAuto;
  if (!avconvert::ParseAudioChoice(o.audio, &audio)) return Fail(kExitUsage, "--audio: " + o.audio);
  if (o.keepAv && !convert) return Fail(kExitUsage, "--keep-av: only with --out FILE.mp4 or FILE.mkv");
  if (o.audio != "auto" && !convert) return Fail(kExitUsage, "--audio: only with --out FILE.mp4 or FILE.mkv");
  if (convert && !media::Available()) return Fail(kExitUsage, std::string("download --out ") + o.out + ": " +
                                                                media::kNotAvailable);
  auto f = std::make_unique<OutputFile>(o.out);
  std::string error;
  if (!f->Create(&error)) return Fail(kExitFile, error);
  *file = std::move(f);
  return 0;
}

int RunDownload(QVP2P_HANDLE h, const DownloadOptions &o, OutputFile *file) {
  DownloadSink sink;
  avconvert::ConvertOptions convertOptions;
  const bool convert = ConvertTarget(o.out, &convertOptions.container);
  avconvert::ParseAudioChoice(o.audio, &convertOptions.audio);
  // What the download writes itself: the file asked for, or, when it converts,
  // the kept .av (or nothing).
  std::unique_ptr<OutputFile> keptAv;
  OutputFile *raw = file;
  if (convert) {
    raw = nullptr;
    if (o.keepAv) {
      keptAv = std::make_unique<OutputFile>(KeptAvName(o.out));
      std::string error;
      if (!keptAv->Create(&error)) return Fail(kExitFile, error);
      raw = keptAv.get();
    }
  }
  std::unique_ptr<avconvert::AvConverter> converter;
  if (convert) {
    converter = std::make_unique<avconvert::AvConverter>(file->part(), convertOptions);
    sink.converter = converter.get();
  }
  const std::string rawPath = raw != nullptr ? raw->path() : std::string();
  if (raw != nullptr) {
    sink.out = std::fopen(raw->part().c_str(), "wb");
    if (sink.out == nullptr) return Fail(kExitFile, "cannot write " + rawPath + ": " + std::strerror(errno));
  }
  QVP2P_SetDownloadCallback(h, OnDownloadData, &sink);
  QVP2P_SetDownloadEventCallback(h, OnDownloadEvent, &sink);
  auto finish = [&] {
    QVP2P_SetDownloadCallback(h, nullptr, nullptr);
    QVP2P_SetDownloadEventCallback(h, nullptr, nullptr);
  };
  CatchInterrupt();
  const std::vector<uint8_t> request = BuildDownloadRequest(o.id);
  int32_t r = QVP2P_StartDownload(h, 0, request.data(), static_cast<uint32_t>(request.size()));
  if (r != 0) {
    finish();
    if (sink.out != nullptr) std::fclose(sink.out);
    if (keptAv) keptAv->Discard();
    file->Discard();
    LibraryError("QVP2P_StartDownload", r);
    return Fail(kExitLibrary, "recording " + std::to_string(o.id) + " could not be downloaded");
  }

  const bool progress = rdz_host::StderrIsTerminal();
  ProgressLine line;
  rdz_host::KeyReader keys;
  const auto started = Clock::now();
  auto lastShown = started;
  auto lastGrowth = started;
  uint64_t lastBytes = 0;
  bool paused = false;
  bool interrupted = false;
  std::string failure;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t bytes;
    uint32_t total;
    {
      std::lock_guard<std::mutex> guard(sink.lock);
      if (sink.complete || sink.convertStopped) break;
      if (sink.writeFailed) {
        failure = "writing " + rawPath + " failed: " + std::strerror(sink.writeErrno);
        break;
      }
      if (sink.broken) {
        failure = "the connection to the camera broke";
        break;
      }
      bytes = sink.bytes;
      total = sink.haveInfo ? sink.info.size : 0;
    }
    if (gInterrupted != 0) {
      interrupted = true;
      break;
    }
    const int key = keys.Poll();
    if (key == 'p' || key == 'P') {
      r = QVP2P_DownloadPause(h);
      if (r != 0) {
        LibraryError("QVP2P_DownloadPause", r);
        failure = "pause or resume was refused";
        break;
      }
      paused = !paused;
      lastGrowth = Clock::now();
    }
    const auto now = Clock::now();
    if (bytes != lastBytes) {
      lastBytes = bytes;
      lastGrowth = now;
    } else if (!paused && now - lastGrowth > std::chrono::seconds(o.stallSeconds)) {
      failure = "the download stalled (" + std::to_string(o.stallSeconds) + " s without data)";
      break;
    }
    if (progress && now - lastShown >= std::chrono::milliseconds(250)) {
      lastShown = now;
      const double secs = std::chrono::duration<double>(now - started).count();
      std::fputs(line.Redraw(DownloadProgressText(bytes, total, secs, paused)).c_str(), stderr);
      std::fflush(stderr);
    }
  }
  std::fputs(line.End().c_str(), stderr);
  QVP2P_StopDownload(h);
  finish();
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  const bool closed = sink.out == nullptr || std::fclose(sink.out) == 0;
  if (failure.empty() && !closed) failure = "writing " + rawPath + " failed: " + std::strerror(errno);
  if (interrupted && failure.empty()) {
    // What arrived stays under the part name: the file is not complete, and a
    // later run may want its bytes. A conversion is finished there as a shorter
    // file of the frames that arrived.
    if (converter) {
      const avconvert::ConvertSummary partial = converter->Finish();
      if (partial.written) file->Keep();
    } else {
      file->Keep();
    }
    if (keptAv) keptAv->Keep();
    const std::string total = sink.haveInfo ? " of " + std::to_string(sink.info.size) : "";
    if (o.json)
      std::printf("{\"interrupted\":true,\"part\":\"%s\",\"id\":%u,\"bytes\":%llu,\"seconds\":%.2f}\n",
                  JsonEscape(file->part()).c_str(), o.id, static_cast<unsigned long long>(sink.bytes), secs);
    return Fail(kExitInterrupted, "interrupted after " + std::to_string(sink.bytes) + total + " bytes; kept " +
                                      file->part() + " (not complete)");
  }
  if (converter && failure.empty() && (sink.convertStopped || sink.complete)) {
    // The recording as far as it arrived whole and sound; a damaged one gives a
    // shorter file and an error that says where it stopped.
    const avconvert::ConvertSummary s = converter->Finish();
    std::string sizeError;
    if (!sink.convertStopped && sink.haveInfo && sink.info.size != 0 && sink.bytes != sink.info.size)
      sizeError = "the download ended after " + std::to_string(sink.bytes) + " of " + std::to_string(sink.info.size) +
                  " bytes";
    if (!sizeError.empty()) {
      file->Discard();
      if (keptAv) keptAv->Discard();
      return Fail(kExitLibrary, sizeError + "; nothing saved");
    }
    std::string error;
    if (keptAv && !keptAv->Commit(&error)) return Fail(kExitFile, error);
    char extra[160];
    std::snprintf(extra, sizeof extra, "\"id\":%u,\"bytes\":%llu,", o.id, static_cast<unsigned long long>(sink.bytes));
    std::string jsonExtra = extra;
    if (keptAv) jsonExtra += "\"kept_av\":\"" + JsonEscape(keptAv->path()) + "\",";
    if (!o.json) std::printf("downloaded: recording %u, %llu bytes in %.2f s\n", o.id,
                             static_cast<unsigned long long>(sink.bytes), secs);
    return ReportConversion(s, file, "recording " + std::to_string(o.id), o.json, secs, jsonExtra);
  }
  if (failure.empty() && sink.haveInfo && sink.info.size != 0 && sink.bytes != sink.info.size)
    failure = "the download ended after " + std::to_string(sink.bytes) + " of " + std::to_string(sink.info.size) +
              " bytes";
  if (!failure.empty()) {
    file->Discard();
    if (keptAv) keptAv->Discard();
    const bool fileError = sink.writeFailed || !closed;
    return Fail(fileError ? kExitFile : kExitLibrary, failure + "; nothing saved");
  }
  std::string error;
  if (!file->Commit(&error)) return Fail(kExitFile, error);
  const double rate = secs > 0 ? static_cast<double>(sink.bytes) / secs : 0.0;
  if (o.json) {
    std::printf("{\"saved\":\"%s\",\"id\":%u,\"bytes\":%llu,\"seconds\":%.2f,\"rate_bps\":%.0f}\n",
                JsonEscape(o.out).c_str(), o.id, static_cast<unsigned long long>(sink.bytes), secs, rate);
  } else {
    std::printf("downloaded: %s, %llu bytes in %.2f s (%.1f kB/s)\n", o.out.c_str(),
                static_cast<unsigned long long>(sink.bytes), secs, rate / 1000.0);
  }
  return kExitOk;
}

}  // namespace rdz::host
