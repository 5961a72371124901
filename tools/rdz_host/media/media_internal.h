// Between the writer choice (recorder_raw.cpp) and the media backends.
#pragma once

#include <memory>
#include <string>

#include "media.h"

namespace rdz::host::media {

// MP4 or Matroska through the media libraries; null with *error.
std::unique_ptr<Recorder> MakeContainerRecorder(const std::string &path, Container container,
                                                const StreamParams &params, std::string *error);

}  // namespace rdz::host::media
