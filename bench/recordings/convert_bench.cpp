// Convert speed of SD-card recordings: a 60 s recording (.av, the simulator's
// encoders) converted to MP4 (H.264 copied, A-law to AAC) and to Matroska (both
// copied), in MB/s of .av in, beside a plain copy of the same file in the same run;
// and the seconds that 60 s of recording takes, which is to stay well under one.
//   build/bench/recordings/bench_convert [--seconds N] [--trials N] [--width W --height H --kbps K]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "av_convert.h"
#include "bench_report.h"
#include "sdcard/sdcard.h"

namespace {

namespace fs = std::filesystem;
namespace sim = rdz::sim;
namespace av = rdz::avconvert;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Bytes ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// One recording of about `seconds`: the simulator's sample clips (4 to 6 s, each
// from a key frame) one after the other, their stamps moved on so that time runs on.
bool MakeRecording(const std::string &folder, uint32_t seconds, const sim::SampleOptions &options,
                   const std::string &out) {
  sim::SampleOptions o = options;
  o.clips = std::max<uint32_t>(1, seconds / 5);
  std::string error;
  std::vector<sim::Recording> clips;
  if (sim::MakeSampleFolder(folder, o, &error) != 0 || sim::IndexFolder(folder, &clips, &error) != 0) {
    std::fprintf(stderr, "bench_convert: %s\n", error.c_str());
    return false;
  }
  Bytes all;
  uint32_t shift = 0;
  for (const sim::Recording &clip : clips) {
    Bytes b = ReadAll(clip.path);
    for (size_t at = 0; at + 16 <= b.size();) {
      uint32_t length = 0, stamp = 0;
      std::memcpy(&length, &b[at + 4], 4);
      std::memcpy(&stamp, &b[at + 8], 4);
      stamp += shift;
      std::memcpy(&b[at + 8], &stamp, 4);
      at += 16 + length;
    }
    all.insert(all.end(), b.begin(), b.end());
    shift += clip.durationMs;
  }
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(all.data()), static_cast<std::streamsize>(all.size()));
  return static_cast<bool>(f);
}

// A plain copy through the same kind of pieces the converter reads.
double CopySeconds(const std::string &in, const std::string &out) {
  const auto start = Clock::now();
  std::FILE *src = std::fopen(in.c_str(), "rb");
  std::FILE *dst = std::fopen(out.c_str(), "wb");
  if (src == nullptr || dst == nullptr) std::abort();
  std::vector<uint8_t> piece(1 << 20);
  for (size_t n; (n = std::fread(piece.data(), 1, piece.size(), src)) > 0;) {
    if (std::fwrite(piece.data(), 1, n, dst) != n) std::abort();
  }
  std::fclose(src);
  std::fclose(dst);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  uint32_t seconds = 60, trials = 5;
  sim::SampleOptions options;
  options.video = {1280, 720, 25, 2048, 50};
  for (int i = 1; i + 1 < argc; i += 2) {
    const auto value = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = value;
    if (std::strcmp(argv[i], "--trials") == 0) trials = value;
    if (std::strcmp(argv[i], "--width") == 0) options.video.width = value;
    if (std::strcmp(argv[i], "--height") == 0) options.video.height = value;
    if (std::strcmp(argv[i], "--kbps") == 0) options.video.kbps = value;
  }
  seconds = std::max<uint32_t>(seconds, 5);
  trials = std::max<uint32_t>(trials, 1);
  if (!rdz::host::media::Available()) {
    std::fprintf(stderr, "bench_convert: no FFmpeg in this build\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("rdz_bench_convert_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const std::string recording = (dir / "recording.av").string();
  if (!MakeRecording((dir / "clips").string(), seconds, options, recording)) return 1;
  const double megabytes = static_cast<double>(fs::file_size(recording)) / 1e6;

  rdz::bench::Report report("convert");
  std::vector<double> copy, mp4, mkv;
  uint32_t durationMs = 0;
  bool ok = true;
  for (uint32_t t = 0; t < trials && ok; ++t) {
    copy.push_back(CopySeconds(recording, (dir / "copy.av").string()));
    for (const auto container : {rdz::host::media::Container::kMp4, rdz::host::media::Container::kMkv}) {
      const bool isMp4 = container == rdz::host::media::Container::kMp4;
      av::ConvertOptions o;
      o.container = container;
      const auto start = Clock::now();
      const av::ConvertSummary s = av::ConvertAvFile(recording, (dir / (isMp4 ? "out.mp4" : "out.mkv")).string(), o);
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      if (!s.ok()) {
        std::fprintf(stderr, "bench_convert: %s\n", s.error.c_str());
        ok = false;
        break;
      }
      durationMs = s.durationMs;
      (isMp4 ? mp4 : mkv).push_back(took);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) return 1;
  const double copyRate = megabytes / Median(copy);
  const double recorded = durationMs / 1000.0;
  std::printf("recording: %.1f s, %ux%u at %u kbit/s, %.2f MB; median of %u trials\n", recorded, options.video.width,
              options.video.height, options.video.kbps, megabytes, trials);
  std::printf("copy %.4f s, mp4 %.4f s, mkv %.4f s\n", Median(copy), Median(mp4), Median(mkv));
  report.Add("convert to MP4 (MB/s of .av in; baseline: plain copy)", megabytes / Median(mp4), "MB/s", copyRate);
  report.Add("convert to Matroska (MB/s of .av in; baseline: plain copy)", megabytes / Median(mkv), "MB/s", copyRate);
  // The time of 60 s of recording, from this recording's rate.
  report.AddAtMost("60 s of recording to MP4", Median(mp4) * 60.0 / recorded, "s", 1.0, "< 1 s");
  report.AddAtMost("60 s of recording to Matroska", Median(mkv) * 60.0 / recorded, "s", 1.0, "< 1 s");
  report.Print();
  return 0;
}
