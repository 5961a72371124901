// The subcommands of rdz_host beyond configuration: each checks its arguments and
// files in Prepare (before any network work) and does its work on a logged-in
// session in Run. Both return an exit code (host_util.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "output_file.h"
#include "recordings.h"

namespace rdz::host {

// How live --out and play show their progress: "auto" a line redrawn on stderr
// when it is a terminal (cleared at the end), "json" JSON lines on stderr
// ({"progress":...,"seconds":...,"frames":...,"bytes":...}, the last one at the
// end), "none" nothing.
struct LiveOptions {
  int32_t stream = 1;
  std::string progress = "auto";
  uint32_t seconds = 5;
  uint32_t keyTimeout = 10;
  std::string out;
  bool json = false;
};
int PrepareLive(const LiveOptions &o, std::unique_ptr<OutputFile> *file);
int RunLive(QVP2P_HANDLE h, const LiveOptions &o, OutputFile *file);

struct SnapshotOptions {
  int32_t stream = 1;
  uint32_t keyTimeout = 10;
  std::string out;
  bool json = false;
};
int PrepareSnapshot(const SnapshotOptions &o, std::unique_ptr<OutputFile> *file);
int RunSnapshot(QVP2P_HANDLE h, const SnapshotOptions &o, OutputFile *file);

struct PlayOptions {
  uint32_t id = 0;
  std::string progress = "auto";
  std::string from;
  uint32_t seconds = 0;  // 0: the whole recording
  uint32_t keyTimeout = 10;
  std::string out;
  bool json = false;
};
int PreparePlay(const PlayOptions &o, DeviceTime *from, std::unique_ptr<OutputFile> *file);
int RunPlay(QVP2P_HANDLE h, const PlayOptions &o, const DeviceTime &from, OutputFile *file);

// Talk sends the WAV in the camera's audio type: "auto" reads it from the live
// stream's header (A-law for type 0, G.726-16 for type 1), "alaw" or "g726" say it.
struct TalkOptions {
  std::string wav;
  std::string codec = "auto";
  bool json = false;
};
int PrepareTalk(const TalkOptions &o, std::vector<int16_t> *pcm);
int RunTalk(QVP2P_HANDLE h, const TalkOptions &o, const std::vector<int16_t> &pcm);

struct EventsOptions {
  int32_t stream = 1;
  uint32_t seconds = 0;  // 0: until interrupted
};
int RunEvents(QVP2P_HANDLE h, const EventsOptions &o);

struct SearchOptions {
  std::string from, to;
  bool ex = false;
  bool json = false;
};
int PrepareSearch(const SearchOptions &o, DeviceTime *from, DeviceTime *to);
int RunSearch(QVP2P_HANDLE h, const SearchOptions &o, const DeviceTime &from, const DeviceTime &to);

// download --out FILE.mp4|.mkv converts the recording as it arrives (the camera's
// audio told as convert does, or --audio); the .av itself is kept beside it, as
// FILE with the extension .av, only with keepAv.
struct DownloadOptions {
  uint32_t id = 0;
  std::string out;
  uint32_t stallSeconds = 20;
  bool json = false;
  bool keepAv = false;
  std::string audio = "auto";
};
int PrepareDownload(const DownloadOptions &o, std::unique_ptr<OutputFile> *file);
int RunDownload(QVP2P_HANDLE h, const DownloadOptions &o, OutputFile *file);

}  // namespace rdz::host
