// A recording file (.av) of any bytes through the record reader, fed in pieces of a
// size the input chooses, and every key frame through the parameter-set reader. The
// records handed out must tile the input from its start: each begins where the one
// before ended, its body lies inside the input and is its bytes, and the reader's
// stop point is the end of the last record it took.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "av_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t piece = in.ConsumeIntegralInRange<size_t>(1, 4096);
  const std::vector<uint8_t> file = in.ConsumeRemainingBytes<uint8_t>();
  using rdz::avconvert::AvFrame;
  uint64_t next = 0;
  uint64_t records = 0;
  rdz::avconvert::AvReader reader([&](const AvFrame &f) {
    if (f.offset != next || f.record != records + 1) std::abort();
    if (f.offset + rdz::avconvert::kAvHeaderSize + f.length > file.size()) std::abort();
    if (f.length > 0 && std::memcmp(f.body, file.data() + f.offset + rdz::avconvert::kAvHeaderSize, f.length) != 0)
      std::abort();
    if (f.key) {
      uint32_t w = 0, h = 0;
      if (rdz::avconvert::H264PictureSize(f.body, f.length, &w, &h) && (w == 0 || h == 0)) std::abort();
    }
    next = f.offset + rdz::avconvert::kAvHeaderSize + f.length;
    ++records;
    return true;
  });
  bool going = true;
  for (size_t at = 0; at < file.size() && going; at += piece)
    going = reader.Feed(file.data() + at, std::min(piece, file.size() - at));
  const bool whole = going && reader.End();
  if (reader.Records() != records) std::abort();
  if (whole) {
    if (next != file.size() || reader.Stopped() != rdz::avconvert::AvStop::kNone) std::abort();
  } else {
    if (reader.Stopped() == rdz::avconvert::AvStop::kNone || reader.StopOffset() != next ||
        reader.StopRecord() != records + 1 || reader.Error().empty())
      std::abort();
    if (reader.Feed(file.data(), file.size())) std::abort();  // stays stopped
  }
  return 0;
}
