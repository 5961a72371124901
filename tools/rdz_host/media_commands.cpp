// live, snapshot, play, talk and events.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "capture.h"
#include "commands.h"
#include "host_util.h"
#include "live_stats.h"
#include "media/media.h"
#include "terminal.h"

namespace rdz::host {
namespace {

using Clock = std::chrono::steady_clock;
// Upper bound on how late the waiting loops notice an interrupt, a deadline or a finished capture.
constexpr auto kPoll = std::chrono::milliseconds(20);
// A stream that stops sending ends the recording this long after the clock's limit.
constexpr uint32_t kStallGraceSeconds = 5;

// Lets a throwaway LiveStats parse the description, so the capture gets its header from the same
// code that feeds the statistics.
StreamHeader HeaderOf(const void *data, uint32_t length) {
  LiveStats parse;
  parse.Add(1, static_cast<const uint8_t *>(data), length);
  return parse.header();
}

// Everything a stream recording watches. The library's threads feed it.
struct LiveSink {
  explicit LiveSink(Capture::Factory factory, uint32_t limitMs, bool subHeader)
      : capture(std::move(factory), limitMs, subHeader) {}
  std::mutex lock;
  LiveStats stats;
  Capture capture;
  bool recording = false;
  std::atomic<uint64_t> frameBytes{0};  // the frame deliveries' bytes
};

void QVP2P_CDECL OnLiveData(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
  auto *sink = static_cast<LiveSink *>(user);
  const auto *bytes = static_cast<const uint8_t *>(data);
  {
    std::lock_guard<std::mutex> guard(sink->lock);
    sink->stats.Add(type, bytes, length);
  }
  if (!sink->recording) return;
  if (type == QVP2P_DATA_DESCRIPTION) {
    sink->capture.SetHeader(HeaderOf(data, length));
  } else if (type == QVP2P_DATA_FRAME) {
    sink->frameBytes.fetch_add(length, std::memory_order_relaxed);
    sink->capture.OnFrame(bytes, length);
  }
}

// A recorder that takes everything and writes nothing: the snapshot only needs
// the capture's first key frame.
class NullRecorder final : public media::Recorder {
 public:
  bool AddVideo(const uint8_t *, size_t, uint32_t, bool) override { return true; }
  bool AddAudio(const uint8_t *, size_t, uint32_t) override { return true; }
  bool Finish(uint32_t) override { return true; }
  std::string Error() const override { return {}; }
};

// The lambda holds copies of both arguments because it lives on inside the Capture after this call
// returns. The container has to travel along: the part name ends in .part, so ContainerFor could
// not derive it from there.
Capture::Factory RecorderFactory(const std::string &part, media::Container container) {
  return [part, container](const media::StreamParams &params, std::string *error) {
    return media::MakeRecorder(part, container, params, error);
  };
}

// The container of an output name; a usage error for other names, a media error
// where the build cannot write it.
int CheckRecordingName(const std::string &out, media::Container *container) {
  if (!media::ContainerFor(out, container))
    return Fail(kExitUsage, "--out: " + out + ": the name must end in .mp4, .mkv or .h264");
  if (*container != media::Container::kRaw && !media::Available())
    return Fail(kExitUsage, out + ": MP4 and Matroska are " + media::kNotAvailable);
  return 0;
}

// Hands the file over only once its part file exists. On failure *file is left as it was and the
// exit code is returned.
int CreateOutput(const std::string &out, std::unique_ptr<OutputFile> *file) {
  auto f = std::make_unique<OutputFile>(out);
  std::string error;
  if (!f->Create(&error)) return Fail(kExitFile, error);
  *file = std::move(f);
  return 0;
}

// Finishes the capture into the file: renamed on success, removed otherwise.
int CompleteRecording(Capture *capture, OutputFile *file) {
  std::string error;
  if (!capture->Finish()) {
    file->Discard();
    // A failed Finish has two readings: a capture that never started had no key frame to begin
    // with, which counts as a library failure, while one that did start broke while writing, which
    // counts as a file failure.
    const std::string why = capture->error();
    if (!capture->started()) return Fail(kExitLibrary, "no key frame arrived; nothing recorded");
    return Fail(kExitFile, "writing " + file->path() + " failed: " + why);
  }
  // Commit removes the part file itself when the rename fails, so no Discard is needed here.
  if (!file->Commit(&error)) return Fail(kExitFile, error);
  return 0;
}

void PrintLiveStats(const LiveStats &st, double wall, bool json, const std::string &saved, uint32_t recordedMs,
                    bool interrupted) {
  const double receivedFps = wall > 0 ? static_cast<double>(st.videoFrames()) / wall : 0.0;
  const char *flag = st.header().flag == 0x54565848 ? "HXVT" : "HXVS";
  if (json) {
    std::printf(
        "{\"width\":%u,\"height\":%u,\"flag\":\"%s\",\"audio_type\":%u,\"video_frames\":%llu,\"key_frames\":%llu,"
        "\"video_bytes\":%llu,\"audio_frames\":%llu,\"audio_bytes\":%llu,\"camera_fps\":%.2f,\"received_fps\":%.2f,"
        "\"seconds\":%.1f,\"malformed\":%llu",
        st.header().width, st.header().height, st.header().seen ? flag : "", st.header().audioType,
        static_cast<unsigned long long>(st.videoFrames()), static_cast<unsigned long long>(st.keyFrames()),
        static_cast<unsigned long long>(st.videoBytes()), static_cast<unsigned long long>(st.audioFrames()),
        static_cast<unsigned long long>(st.audioBytes()), st.CameraFrameRate(), receivedFps, wall,
        static_cast<unsigned long long>(st.malformed()));
    if (!saved.empty()) std::printf(",\"saved\":\"%s\",\"recorded_ms\":%u", JsonEscape(saved).c_str(), recordedMs);
    std::printf(",\"interrupted\":%s}\n", interrupted ? "true" : "false");
    return;
  }
  if (st.header().seen)
    std::printf("stream: %ux%u, %s, audio type %u\n", st.header().width, st.header().height, flag,
                st.header().audioType);
  std::printf("video frames: %llu (key frames %llu), %llu bytes\n", static_cast<unsigned long long>(st.videoFrames()),
              static_cast<unsigned long long>(st.keyFrames()), static_cast<unsigned long long>(st.videoBytes()));
  std::printf("audio frames: %llu, %llu bytes\n", static_cast<unsigned long long>(st.audioFrames()),
              static_cast<unsigned long long>(st.audioBytes()));
  std::printf("frame rate: %.2f fps by the camera's clock, %.2f fps received over %.1f s\n", st.CameraFrameRate(),
              receivedFps, wall);
  if (st.malformed() != 0) std::printf("malformed deliveries: %llu\n", static_cast<unsigned long long>(st.malformed()));
  if (!saved.empty())
    std::printf("saved: %s (%.2f s by the camera's clock%s)\n", saved.c_str(), recordedMs / 1000.0,
                interrupted ? ", interrupted: ends early" : "");
  else if (interrupted)
    std::printf("interrupted after %.1f s\n", wall);
}

// The progress of a recording: what it holds by the camera's clock, its video
// frames and the frame bytes that arrived.
class RecordProgress {
 public:
  RecordProgress(const std::string &mode, const Capture &capture, const std::atomic<uint64_t> &bytes)
      : line_(mode == "auto" && rdz_host::StderrIsTerminal()), json_(mode == "json"), capture_(capture),
        bytes_(bytes) {}
  // Shows the progress at most every interval.
  void Poll() {
    const auto now = Clock::now();
    if ((!line_ && !json_) || now - lastShown_ < (json_ ? kJsonEvery : kLineEvery)) return;
    lastShown_ = now;
    Show(false);
  }
  // The last JSON line, or the terminal line cleared.
  void End() {
    if (json_) Show(true);
    if (line_ && drawn_) std::fputs((progress_.Redraw("") + "\r").c_str(), stderr);
    std::fflush(stderr);
  }

 private:
  static constexpr auto kLineEvery = std::chrono::milliseconds(250);
  static constexpr auto kJsonEvery = std::chrono::milliseconds(500);
  void Show(bool last) {
    const double seconds = capture_.recordedMs() / 1000.0;
    const auto frames = static_cast<unsigned long long>(capture_.videoFrames());
    const auto bytes = static_cast<unsigned long long>(bytes_.load(std::memory_order_relaxed));
    if (json_) {
      std::fprintf(stderr, "{\"progress\":\"%s\",\"seconds\":%.2f,\"frames\":%llu,\"bytes\":%llu}\n",
                   last ? "end" : "recording", seconds, frames, bytes);
    } else {
      char text[128];
      if (bytes < 1000000) {
        std::snprintf(text, sizeof text, "recording: %.1f s, %llu frames, %.1f kB", seconds, frames, bytes / 1e3);
      } else {
        std::snprintf(text, sizeof text, "recording: %.1f s, %llu frames, %.1f MB", seconds, frames, bytes / 1e6);
      }
      std::fputs(progress_.Redraw(text).c_str(), stderr);
      drawn_ = true;
    }
    std::fflush(stderr);
  }
  const bool line_, json_;
  const Capture &capture_;
  const std::atomic<uint64_t> &bytes_;
  ProgressLine progress_;
  bool drawn_ = false;
  Clock::time_point lastShown_{};
};

// Waits while the capture records: until it is done or failed, the first key
// frame is late, the stream stalls, or the user interrupts.
enum class WaitEnd { kDone, kFailed, kNoKeyFrame, kStalled, kInterrupted };
WaitEnd WaitForCapture(const Capture &capture, uint32_t keyTimeout, uint32_t limitSeconds, RecordProgress *progress) {
  const auto started = Clock::now();
  Clock::time_point keyAt{};
  for (;;) {
    if (progress != nullptr) progress->Poll();
    if (capture.failed()) return WaitEnd::kFailed;
    if (capture.done()) return WaitEnd::kDone;
    if (gInterrupted != 0) return WaitEnd::kInterrupted;
    const auto now = Clock::now();
    if (!capture.started()) {
      if (now - started >= std::chrono::seconds(keyTimeout)) return WaitEnd::kNoKeyFrame;
    } else {
      if (keyAt == Clock::time_point{}) keyAt = now;
      if (limitSeconds != 0 && now - keyAt >= std::chrono::seconds(limitSeconds + kStallGraceSeconds))
        return WaitEnd::kStalled;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

// Without an output name *file stays empty, which tells RunLive to count only.
int PrepareLive(const LiveOptions &o, std::unique_ptr<OutputFile> *file) {
  if (o.out.empty()) return 0;
  media::Container container;
  // The name is checked before the file is created, so a wrong ending leaves no part file behind.
  if (int rc = CheckRecordingName(o.out, &container)) return rc;
  return CreateOutput(o.out, file);
}

int RunLive(QVP2P_HANDLE h, const LiveOptions &o, OutputFile *file) {
  media::Container container = media::Container::kRaw;
  if (file != nullptr) media::ContainerFor(o.out, &container);
  LiveSink sink(file != nullptr ? RecorderFactory(file->part(), container) : Capture::Factory{}, o.seconds * 1000,
                true);
  sink.recording = file != nullptr;
  QVP2P_SetStreamCallBack(h, OnLiveData, &sink);
  CatchInterrupt();
  const auto started = Clock::now();
  int32_t r = QVP2P_StartStream(h, o.stream, 0);
  if (r != 0) {
    QVP2P_StopStream(h);
    QVP2P_SetStreamCallBack(h, nullptr, nullptr);
    return LibraryError("QVP2P_StartStream", r);
  }
  WaitEnd end = WaitEnd::kDone;
  RecordProgress progress(file != nullptr ? o.progress : "none", sink.capture, sink.frameBytes);
  if (file != nullptr) {
    end = WaitForCapture(sink.capture, o.keyTimeout, o.seconds, &progress);
  } else {
    const auto deadline = started + std::chrono::seconds(o.seconds);
    while (gInterrupted == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(kPoll);
    if (gInterrupted != 0) end = WaitEnd::kInterrupted;
  }
  const bool interrupted = end == WaitEnd::kInterrupted;
  // An interrupted recording ends at the last frame taken, not at the last one
  // that arrives while the stream stops.
  if (interrupted) sink.capture.Stop();
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  QVP2P_StopStream(h);
  QVP2P_SetStreamCallBack(h, nullptr, nullptr);
  progress.End();

  if (file == nullptr) {
    PrintLiveStats(sink.stats, wall, o.json, "", 0, interrupted);
    if (interrupted) return kExitInterrupted;
    if (sink.stats.keyFrames() == 0) return Fail(kExitLibrary, "no key frame arrived");
    return kExitOk;
  }
  if (end == WaitEnd::kNoKeyFrame) {
    file->Discard();
    return Fail(kExitLibrary, "no key frame arrived within " + std::to_string(o.keyTimeout) + " s; nothing recorded");
  }
  if (interrupted && !sink.capture.started()) {
    file->Discard();
    return Fail(kExitInterrupted, "interrupted before a key frame arrived; nothing recorded");
  }
  if (end == WaitEnd::kStalled) std::fprintf(stderr, "rdz_host: the stream stalled; the recording ends early\n");
  if (int rc = CompleteRecording(&sink.capture, file)) return rc;
  PrintLiveStats(sink.stats, wall, o.json, o.out, sink.capture.recordedMs(), interrupted);
  return interrupted ? kExitInterrupted : kExitOk;
}

// Checks the build first, then the name, and creates the file last, so a refused request leaves
// nothing on disk.
int PrepareSnapshot(const SnapshotOptions &o, std::unique_ptr<OutputFile> *file) {
  if (!media::Available()) return Fail(kExitUsage, std::string("snapshot: ") + media::kNotAvailable);
  if (!media::IsPictureName(o.out))
    return Fail(kExitUsage, "--out: " + o.out + ": the name must end in .jpg, .jpeg or .png");
  return CreateOutput(o.out, file);
}

int RunSnapshot(QVP2P_HANDLE h, const SnapshotOptions &o, OutputFile *file) {
  LiveSink sink([](const media::StreamParams &, std::string *) { return std::make_unique<NullRecorder>(); }, 0, true);
  sink.capture.keepFirstKey();
  sink.recording = true;
  QVP2P_SetStreamCallBack(h, OnLiveData, &sink);
  CatchInterrupt();
  int32_t r = QVP2P_StartStream(h, o.stream, 0);
  if (r != 0) {
    QVP2P_StopStream(h);
    QVP2P_SetStreamCallBack(h, nullptr, nullptr);
    return LibraryError("QVP2P_StartStream", r);
  }
  const auto started = Clock::now();
  while (!sink.capture.started() && gInterrupted == 0 && Clock::now() - started < std::chrono::seconds(o.keyTimeout))
    std::this_thread::sleep_for(kPoll);
  QVP2P_StopStream(h);
  QVP2P_SetStreamCallBack(h, nullptr, nullptr);
  const std::vector<uint8_t> key = sink.capture.firstKey();
  if (key.empty()) {
    file->Discard();
    if (gInterrupted != 0) return Fail(kExitInterrupted, "interrupted before a key frame arrived; no picture");
    return Fail(kExitLibrary, "no key frame arrived within " + std::to_string(o.keyTimeout) + " s; no picture");
  }
  uint32_t width = 0, height = 0;
  std::string error;
  if (!media::WriteSnapshot(key.data(), key.size(), file->part(), media::IsPngName(o.out), &width, &height, &error)) {
    file->Discard();
    return Fail(kExitFile, error);
  }
  if (!file->Commit(&error)) return Fail(kExitFile, error);
  if (o.json) {
    std::printf("{\"saved\":\"%s\",\"width\":%u,\"height\":%u}\n", JsonEscape(o.out).c_str(), width, height);
  } else {
    std::printf("saved: %s (%ux%u)\n", o.out.c_str(), width, height);
  }
  return kExitOk;
}

// ---- play ------------------------------------------------------------------------

namespace {

struct PlaySink {
  PlaySink(Capture::Factory factory, uint32_t limitMs) : capture(std::move(factory), limitMs, false) {}
  Capture capture;
  std::mutex lock;
  PlaybackInfo info;
  bool haveInfo = false;
  bool broken = false;
  std::atomic<uint64_t> frameBytes{0};  // the frame deliveries' bytes
};

void QVP2P_CDECL OnPlayData(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
  auto *sink = static_cast<PlaySink *>(user);
  if (type == QVP2P_DATA_DESCRIPTION) {
    PlaybackInfo info;
    if (!ParsePlaybackInfo(static_cast<const uint8_t *>(data), length, &info)) return;
    StreamHeader header;
    header.seen = true;
    header.width = info.width;
    header.height = info.height;
    header.audioType = info.audioType;
    sink->capture.SetHeader(header);
    std::lock_guard<std::mutex> guard(sink->lock);
    sink->info = info;
    sink->haveInfo = true;
  } else if (type == QVP2P_DATA_FRAME) {
    sink->frameBytes.fetch_add(length, std::memory_order_relaxed);
    sink->capture.OnFrame(static_cast<const uint8_t *>(data), length);
  }
}

void QVP2P_CDECL OnPlayEvent(QVP2P_HANDLE, int32_t event, void *user) {
  auto *sink = static_cast<PlaySink *>(user);
  std::lock_guard<std::mutex> guard(sink->lock);
  if (event == QVP2P_REMOTE_EVENT_BROKEN) sink->broken = true;
}

}  // namespace

// *from keeps the caller's value when no start time was given. Both checks come before the file is
// created.
int PreparePlay(const PlayOptions &o, DeviceTime *from, std::unique_ptr<OutputFile> *file) {
  if (!o.from.empty() && !ParseDeviceTime(o.from, from))
    return Fail(kExitUsage, "--from: not a time YYYY-MM-DDThh:mm:ss: " + o.from);
  media::Container container;
  if (int rc = CheckRecordingName(o.out, &container)) return rc;
  return CreateOutput(o.out, file);
}

int RunPlay(QVP2P_HANDLE h, const PlayOptions &o, const DeviceTime &from, OutputFile *file) {
  media::Container container;
  media::ContainerFor(o.out, &container);
  PlaySink sink(RecorderFactory(file->part(), container), o.seconds * 1000);
  QVP2P_SetRemoteStreamCallBack(h, OnPlayData, &sink);
  QVP2P_SetRemoteEventCallBack(h, OnPlayEvent, &sink);
  CatchInterrupt();
  auto unregister = [h] {
    QVP2P_StopRPlay(h);
    QVP2P_SetRemoteStreamCallBack(h, nullptr, nullptr);
    QVP2P_SetRemoteEventCallBack(h, nullptr, nullptr);
  };
  int32_t r = QVP2P_StartRPlay(h);
  if (r != 0) {
    unregister();
    return LibraryError("QVP2P_StartRPlay", r);
  }
  const std::vector<uint8_t> start = BuildControlRecord(o.id, kPlayStart, from);
  r = QVP2P_PBControl(h, 0, start.data(), static_cast<uint32_t>(start.size()));
  if (r != 0) {
    unregister();
    file->Discard();
    LibraryError("QVP2P_PBControl", r);
    return Fail(kExitLibrary, "recording " + std::to_string(o.id) + " could not be played");
  }
  uint32_t limit = o.seconds;
  {
    std::lock_guard<std::mutex> guard(sink.lock);
    if (limit == 0 && sink.haveInfo) limit = (sink.info.durationMs + 999) / 1000;
  }
  RecordProgress progress(o.progress, sink.capture, sink.frameBytes);
  const WaitEnd end = WaitForCapture(sink.capture, o.keyTimeout, limit, &progress);
  const bool interrupted = end == WaitEnd::kInterrupted;
  if (interrupted) sink.capture.Stop();
  const std::vector<uint8_t> stop = BuildControlRecord(o.id, kPlayStop, from);
  QVP2P_PBControl(h, 0, stop.data(), static_cast<uint32_t>(stop.size()));
  unregister();
  progress.End();
  if (end == WaitEnd::kNoKeyFrame) {
    file->Discard();
    return Fail(kExitLibrary, "no key frame arrived within " + std::to_string(o.keyTimeout) + " s; nothing recorded");
  }
  if (interrupted && !sink.capture.started()) {
    file->Discard();
    return Fail(kExitInterrupted, "interrupted before a key frame arrived; nothing recorded");
  }
  if (end == WaitEnd::kStalled) std::fprintf(stderr, "rdz_host: the playback stalled; the file ends early\n");
  if (int rc = CompleteRecording(&sink.capture, file)) return rc;
  if (o.json) {
    std::printf(
        "{\"saved\":\"%s\",\"recorded_ms\":%u,\"video_frames\":%llu,\"audio_frames\":%llu,\"interrupted\":%s}\n",
        JsonEscape(o.out).c_str(), sink.capture.recordedMs(), static_cast<unsigned long long>(sink.capture.videoFrames()),
        static_cast<unsigned long long>(sink.capture.audioFrames()), interrupted ? "true" : "false");
  } else {
    std::printf("saved: %s (%.2f s, %llu video frames, %llu audio frames%s)\n", o.out.c_str(),
                sink.capture.recordedMs() / 1000.0, static_cast<unsigned long long>(sink.capture.videoFrames()),
                static_cast<unsigned long long>(sink.capture.audioFrames()), interrupted ? ", interrupted: ends early" : "");
  }
  return interrupted ? kExitInterrupted : kExitOk;
}

// ---- talk ------------------------------------------------------------------------

int PrepareTalk(const TalkOptions &o, std::vector<int16_t> *pcm) {
  if (!media::Available()) return Fail(kExitUsage, std::string("talk: ") + media::kNotAvailable);
  std::string error;
  if (!media::LoadTalkAudio(o.wav, pcm, &error)) return Fail(kExitFile, error);
  return 0;
}

namespace {

constexpr uint32_t kAudioTypeAlaw = 0;
constexpr uint32_t kAudioTypeG726 = 1;
constexpr auto kAudioTypeWait = std::chrono::seconds(10);

struct HeaderSink {
  std::mutex lock;
  bool seen = false;
  uint32_t audioType = 0;
};

void QVP2P_CDECL OnHeaderData(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
  if (type != QVP2P_DATA_DESCRIPTION) return;
  const StreamHeader header = HeaderOf(data, length);
  if (!header.seen) return;
  auto *sink = static_cast<HeaderSink *>(user);
  std::lock_guard<std::mutex> guard(sink->lock);
  sink->seen = true;
  sink->audioType = header.audioType;
}

// The camera's audio type from its live stream's header. 0 with *type, else an
// exit code.
int CameraAudioType(QVP2P_HANDLE h, uint32_t *type) {
  HeaderSink sink;
  QVP2P_SetStreamCallBack(h, OnHeaderData, &sink);
  int32_t r = QVP2P_StartStream(h, 1, 0);
  bool seen = false;
  if (r == 0) {
    const auto until = Clock::now() + kAudioTypeWait;
    while (!seen && gInterrupted == 0 && Clock::now() < until) {
      std::this_thread::sleep_for(kPoll);
      std::lock_guard<std::mutex> guard(sink.lock);
      seen = sink.seen;
      *type = sink.audioType;
    }
  }
  QVP2P_StopStream(h);
  QVP2P_SetStreamCallBack(h, nullptr, nullptr);
  if (r != 0) {
    LibraryError("QVP2P_StartStream", r);
    return Fail(kExitLibrary, "talk: the camera's audio type could not be read from its stream; give --codec alaw or "
                              "--codec g726");
  }
  if (gInterrupted != 0) return Fail(kExitInterrupted, "interrupted; nothing sent");
  if (!seen)
    return Fail(kExitLibrary, "talk: the camera sent no stream header within 10 s, so its audio type is not known; "
                              "give --codec alaw or --codec g726");
  return 0;
}

}  // namespace

int RunTalk(QVP2P_HANDLE h, const TalkOptions &o, const std::vector<int16_t> &pcm) {
  constexpr auto kChunkTime = std::chrono::milliseconds(20);
  CatchInterrupt();
  media::TalkCodec codec = o.codec == "g726" ? media::TalkCodec::kG726 : media::TalkCodec::kAlaw;
  if (o.codec == "auto") {
    uint32_t type = 0;
    if (int rc = CameraAudioType(h, &type)) return rc;
    if (type != kAudioTypeAlaw && type != kAudioTypeG726)
      return Fail(kExitLibrary, "talk: the camera's audio type is " + std::to_string(type) +
                                    ", neither G.711 A-law (0) nor G.726 (1); nothing sent");
    codec = type == kAudioTypeG726 ? media::TalkCodec::kG726 : media::TalkCodec::kAlaw;
  }
  std::vector<uint8_t> audio;
  std::string error;
  if (!media::EncodeTalkAudio(pcm, codec, &audio, &error)) {
    const char *type = codec == media::TalkCodec::kG726 ? "G.726 at 16 kbit/s (audio type 1)" : "G.711 A-law (audio type 0)";
    return Fail(kExitUsage, std::string("talk: the camera takes ") + type + ", and " + error + "; nothing sent");
  }
  const size_t chunkBytes = media::TalkChunkBytesOf(codec);
  int32_t r = QVP2P_StartVoice(h, 0);
  if (r != 0) return LibraryError("QVP2P_StartVoice", r);
  const auto started = Clock::now();
  size_t chunks = 0, sent = 0;
  int32_t failure = 0;
  for (size_t at = 0; at < audio.size() && gInterrupted == 0; at += chunkBytes) {
    // Real-time pace: chunk k leaves at k * 20 ms.
    std::this_thread::sleep_until(started + kChunkTime * chunks);
    r = QVP2P_SendVoiceData(h, audio.data() + at, static_cast<uint32_t>(chunkBytes), 0, 0);
    if (r < 0) {
      failure = r;
      break;
    }
    ++chunks;
    sent += chunkBytes;
  }
  // A Ctrl-C after the last chunk went out interrupted nothing.
  const bool interrupted = gInterrupted != 0 && sent < audio.size();
  const int32_t stopped = QVP2P_StopVoice(h);
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  if (failure != 0) return LibraryError("QVP2P_SendVoiceData", failure);
  if (stopped != 0) return LibraryError("QVP2P_StopVoice", stopped);
  const double audioSeconds = static_cast<double>(chunks) * 0.02;
  if (o.json) {
    std::printf("{\"bytes\":%zu,\"chunks\":%zu,\"audio_seconds\":%.2f,\"seconds\":%.2f,\"codec\":\"%s\",\"interrupted\":%s}\n",
                sent, chunks, audioSeconds, wall, media::TalkCodecName(codec), interrupted ? "true" : "false");
  } else {
    std::printf("talk: %zu bytes of %s in %zu chunks (%.2f s of audio) over %.2f s%s\n", sent,
                media::TalkCodecName(codec), chunks, audioSeconds, wall, interrupted ? ", interrupted" : "");
  }
  return interrupted ? kExitInterrupted : kExitOk;
}

// ---- events ----------------------------------------------------------------------

namespace {

struct EventPrinter {
  // The three callbacks share one printer. Each line is written and flushed under this lock, so
  // lines from different threads cannot mix.
  std::mutex lock;
  // Origin of the "ms" values: the printer is built before the stream starts, so they include the
  // time taken to start it.
  Clock::time_point started = Clock::now();
  long long Ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  }
  void Line(const std::string &text) {
    std::lock_guard<std::mutex> guard(lock);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    // Shows each event at once even when the output is a pipe, which would otherwise be buffered.
    std::fflush(stdout);
  }
};

const char *EventName(int32_t event) {
  switch (event) {
    case QVP2P_EVENT_RECONNECT_PENDING:
      return "reconnect-pending";
    case QVP2P_EVENT_STREAM_STARTED:
      return "stream-started";
    case QVP2P_EVENT_STREAM_FAILED:
      return "stream-failed";
    case QVP2P_EVENT_RECONNECT_BEGIN:
      return "reconnect-begin";
    case QVP2P_EVENT_LOGOUT:
      return "logout";
    default:
      return "unknown";
  }
}

// Puts a little-endian value together byte by byte, so neither alignment nor the host's byte order
// matters: 80 02 00 00 gives 640. The caller must make sure that four bytes are there.
uint32_t U32At(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void QVP2P_CDECL OnEvent(QVP2P_HANDLE, int32_t event, void *user) {
  auto *p = static_cast<EventPrinter *>(user);
  p->Line("{\"event\":\"stream\",\"ms\":" + std::to_string(p->Ms()) + ",\"code\":" + std::to_string(event) +
          ",\"name\":\"" + EventName(event) + "\"}");
}

void QVP2P_CDECL OnAlarm(QVP2P_HANDLE, const void *data, uint32_t length, void *user) {
  auto *p = static_cast<EventPrinter *>(user);
  const auto *bytes = static_cast<const uint8_t *>(data);
  // A null buffer gives an empty hex string, while the reported length is still printed.
  p->Line("{\"event\":\"alarm\",\"ms\":" + std::to_string(p->Ms()) + ",\"length\":" + std::to_string(length) +
          ",\"hex\":\"" + (bytes != nullptr ? ToHex(bytes, length) : std::string()) + "\"}");
}

void QVP2P_CDECL OnHsr(QVP2P_HANDLE, const void *data, uint32_t length, void *user) {
  auto *p = static_cast<EventPrinter *>(user);
  const auto *bytes = static_cast<const uint8_t *>(data);
  std::string line = "{\"event\":\"hsr\",\"ms\":" + std::to_string(p->Ms()) + ",\"length\":" + std::to_string(length);
  // Seven words of four bytes make 28. A shorter record is printed as hex instead, and bytes past
  // the 28th are not shown.
  if (bytes != nullptr && length >= 28) {
    // The position in this table gives the offset: entry i is read at 4 * i, so area is at 8 and
    // height at 24. The null entry keeps the place of the word at offset 4, which is skipped.
    static constexpr const char *kFields[] = {"type", nullptr, "area", "x", "y", "width", "height"};
    for (int i = 0; i < 7; ++i) {
      if (kFields[i] == nullptr) continue;
      line += ",\"" + std::string(kFields[i]) + "\":" + std::to_string(U32At(bytes + 4 * i));
    }
  } else if (bytes != nullptr) {
    line += ",\"hex\":\"" + ToHex(bytes, length) + "\"";
  }
  p->Line(line + "}");
}

}  // namespace

// Starts a stream without a stream callback and prints the events, alarms and HSR records that
// arrive meanwhile, one JSON object per line.
int RunEvents(QVP2P_HANDLE h, const EventsOptions &o) {
  EventPrinter printer;
  // Alarm and HSR pushes come while a live stream runs.
  QVP2P_SetEventCallBack(h, OnEvent, &printer);
  QVP2P_SetDataCallBack(h, OnAlarm, &printer);
  QVP2P_SetHSRCallBack(h, OnHsr, &printer);
  // Must run before the printer goes out of scope, because all three callbacks hold its address.
  auto unregister = [h] {
    QVP2P_SetEventCallBack(h, nullptr, nullptr);
    QVP2P_SetDataCallBack(h, nullptr, nullptr);
    QVP2P_SetHSRCallBack(h, nullptr, nullptr);
  };
  CatchInterrupt();
  int32_t r = QVP2P_StartStream(h, o.stream, 0);
  if (r != 0) {
    QVP2P_StopStream(h);
    unregister();
    return LibraryError("QVP2P_StartStream", r);
  }
  const auto started = Clock::now();
  // A limit of 0 runs until the user interrupts.
  while (gInterrupted == 0 && (o.seconds == 0 || Clock::now() - started < std::chrono::seconds(o.seconds)))
    std::this_thread::sleep_for(kPoll);
  QVP2P_StopStream(h);
  unregister();
  return kExitOk;
}

}  // namespace rdz::host
