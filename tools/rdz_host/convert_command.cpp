// convert, and the report of a conversion (also download's).
#include "convert_command.h"

#include <chrono>
#include <cstdio>

#include "commands.h"
#include "terminal.h"

namespace rdz::host {
namespace {

using Clock = std::chrono::steady_clock;

std::string Megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

bool ConvertTarget(const std::string &path, media::Container *out) {
  media::Container c = media::Container::kRaw;
  if (!media::ContainerFor(path, &c) || c == media::Container::kRaw) return false;
  *out = c;
  return true;
}

ConvertProgressView::ConvertProgressView(const std::string &mode)
    : line_(mode == "auto" && rdz_host::StderrIsTerminal()), json_(mode == "json") {}

void ConvertProgressView::Show(const avconvert::ConvertProgress &p, bool last) {
  if (json_) {
    std::fprintf(stderr, "{\"progress\":\"%s\",\"seconds\":%.2f,\"frames\":%llu,\"bytes\":%llu,\"total\":%llu}\n",
                 last ? "end" : "converting", p.ms / 1000.0, static_cast<unsigned long long>(p.videoFrames),
                 static_cast<unsigned long long>(p.bytesIn), static_cast<unsigned long long>(p.totalBytes));
  } else if (line_) {
    std::string text = "converting: " + Megabytes(p.bytesIn);
    if (p.totalBytes != 0) {
      char pct[32];
      std::snprintf(pct, sizeof pct, " of %s (%.0f %%)", Megabytes(p.totalBytes).c_str(),
                    100.0 * static_cast<double>(p.bytesIn) / static_cast<double>(p.totalBytes));
      text += pct;
    }
    std::fputs(progress_.Redraw(text).c_str(), stderr);
    drawn_ = true;
  }
  std::fflush(stderr);
}

void ConvertProgressView::End() {
  if (line_ && drawn_) std::fputs((progress_.Redraw("") + "\r").c_str(), stderr);
  std::fflush(stderr);
}

int ReportConversion(const avconvert::ConvertSummary &s, OutputFile *file, const std::string &what, bool json,
                     double seconds, const std::string &jsonExtra) {
  std::string error;
  const bool saved = s.written && file->Commit(&error);
  if (!s.written) file->Discard();
  const double rate = seconds > 0 ? static_cast<double>(s.bytesIn) / seconds / 1e6 : 0.0;
  if (json) {
    std::printf("{%s\"saved\":%s,\"video_frames\":%llu,\"audio_frames\":%llu,\"skipped_frames\":%llu,"
                "\"duration_ms\":%u,\"width\":%u,\"height\":%u,\"audio\":\"%s\",\"bytes_in\":%llu,\"seconds\":%.3f,"
                "\"clamped_stamps\":%llu,\"damaged\":%s",
                jsonExtra.c_str(), saved ? ("\"" + JsonEscape(file->path()) + "\"").c_str() : "null",
                static_cast<unsigned long long>(s.videoFrames), static_cast<unsigned long long>(s.audioFrames),
                static_cast<unsigned long long>(s.skippedFrames), s.durationMs, s.width, s.height,
                s.audio.c_str(), static_cast<unsigned long long>(s.bytesIn), seconds,
                static_cast<unsigned long long>(s.clampedStamps), s.damaged ? "true" : "false");
    if (s.damaged)
      std::printf(",\"stop_record\":%llu,\"stop_offset\":%llu", static_cast<unsigned long long>(s.stopRecord),
                  static_cast<unsigned long long>(s.stopOffset));
    if (!s.error.empty() || !error.empty()) std::printf(",\"error\":\"%s\"", JsonEscape(s.error + error).c_str());
    std::printf("}\n");
  } else if (saved) {
    std::printf("converted: %s, %llu video frames, %llu audio frames (%s), %.3f s, %ux%u, %s in %.3f s (%.1f MB/s)\n",
                file->path().c_str(), static_cast<unsigned long long>(s.videoFrames),
                static_cast<unsigned long long>(s.audioFrames), s.audio.c_str(), s.durationMs / 1000.0, s.width,
                s.height, Megabytes(s.bytesIn).c_str(), seconds, rate);
  }
  if (!error.empty()) return Fail(kExitFile, error);
  if (s.error.empty() && saved) return kExitOk;
  std::string outcome;
  if (saved) {
    outcome = "kept " + file->path() + " with the " + std::to_string(s.videoFrames) + " video frames before it";
  } else {
    outcome = "no output file";
  }
  return Fail(kExitFile, what + ": " + s.error + "; " + outcome);
}

int RunConvert(const ConvertCommandOptions &o) {
  avconvert::ConvertOptions options;
  if (!ConvertTarget(o.out, &options.container))
    return Fail(kExitUsage, "--out: " + o.out + ": the name must end in .mp4 or .mkv");
  if (!avconvert::ParseAudioChoice(o.audio, &options.audio)) return Fail(kExitUsage, "--audio: " + o.audio);
  if (!media::Available()) return Fail(kExitUsage, std::string("convert: ") + media::kNotAvailable);
  std::FILE *probe = std::fopen(o.in.c_str(), "rb");
  if (probe == nullptr) return Fail(kExitFile, "cannot read " + o.in);
  std::fclose(probe);
  OutputFile file(o.out);
  std::string error;
  if (!file.Create(&error)) return Fail(kExitFile, error);
  ConvertProgressView view(o.progress);
  options.progress = [&view](const avconvert::ConvertProgress &p) { view.Show(p, false); };
  const auto started = Clock::now();
  avconvert::ConvertProgress last;
  avconvert::ConvertSummary s = avconvert::ConvertAvFile(o.in, file.part(), options);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  last.bytesIn = s.bytesIn;
  last.totalBytes = s.bytesIn;
  last.videoFrames = s.videoFrames;
  last.ms = s.durationMs;
  if (o.progress == "json") view.Show(last, true);
  view.End();
  return ReportConversion(s, &file, o.in, o.json, seconds, "\"in\":\"" + JsonEscape(o.in) + "\",");
}

}  // namespace rdz::host
