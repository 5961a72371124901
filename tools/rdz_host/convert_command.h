// convert: a camera's recording (.av) into MP4 or Matroska, offline; and the report
// of a conversion, shared with download --out FILE.mp4|.mkv, which converts on the way.
#pragma once

#include <string>

#include "av_convert.h"
#include "host_util.h"
#include "output_file.h"

namespace rdz::host {

struct ConvertCommandOptions {
  std::string in;
  std::string out;
  std::string audio = "auto";
  std::string progress = "auto";
  bool json = false;
};
int RunConvert(const ConvertCommandOptions &o);

// True when the name asks for a converted file (.mp4 or .mkv); its container to *out.
bool ConvertTarget(const std::string &path, media::Container *out);

// Shows the progress of a conversion as live --out does: a line on a terminal
// ("auto"), JSON lines on stderr ("json"), or nothing.
class ConvertProgressView {
 public:
  explicit ConvertProgressView(const std::string &mode);
  void Show(const avconvert::ConvertProgress &p, bool last);
  void End();

 private:
  bool line_ = false, json_ = false, drawn_ = false;
  ProgressLine progress_;
};

// Commits the output of a finished conversion (renamed from its part name) and
// prints its summary, or its error; the exit code: 0 when the whole input was
// converted, kExitFile when it was damaged (a shorter file is kept under the final
// name when one was written) or the output failed. `what` names the input in messages.
int ReportConversion(const avconvert::ConvertSummary &s, OutputFile *file, const std::string &what, bool json,
                     double seconds, const std::string &jsonExtra);

}  // namespace rdz::host
