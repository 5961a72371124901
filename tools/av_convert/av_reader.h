// The reader of a camera's recording file (.av, what a download delivers): a series
// of records, each a 16-byte AV frame header (u32 flag "HXVF" video or "HXAF"
// audio, u32 body length, u32 time stamp in ms, u32 frame type, 1 on a video key
// frame; all little-endian) followed by its body, and nothing else.
//
// The reader takes the bytes as they come (a file read in pieces, or a download as
// it arrives) and hands out each whole record. It stops at the first record that is
// not sound: a header without a frame flag, a length no frame may have, or input
// that ends inside a record. Everything before that point stands; the error names
// the record and its byte offset. No FFmpeg here: the reader is plain code that a
// fuzzer drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rdz::avconvert {

inline constexpr size_t kAvHeaderSize = 16;
// The largest body a record may have: the camera's frame buffer (4 MiB) less the
// header, as the client library reads frames.
inline constexpr uint32_t kMaxAvBody = 4194304 - kAvHeaderSize;

struct AvFrame {
  uint64_t record = 0;  // 1 for the file's first record
  uint64_t offset = 0;  // of its header in the input
  bool video = false;
  bool key = false;  // a video key frame
  uint32_t timeStampMs = 0;
  const uint8_t *body = nullptr;  // valid during the call only
  uint32_t length = 0;
};

enum class AvStop {
  kNone,        // every record so far is whole and sound
  kBadHeader,   // a header without a frame flag (garbage, or the record before it lied about its length)
  kTooLong,     // a length above kMaxAvBody
  kCut,         // the input ended inside a record
};

class AvReader {
 public:
  // Called for each whole record, in input order; false stops the reading (the
  // caller's own failure: Stopped() stays kNone).
  using FrameSink = std::function<bool(const AvFrame &)>;

  explicit AvReader(FrameSink sink) : sink_(std::move(sink)) {}

  // The next bytes of the input. False once the reading has stopped, by an
  // unsound record or by the sink; later calls do nothing.
  bool Feed(const uint8_t *data, size_t length);
  // The end of the input. False when it ends inside a record (kCut) or the reading
  // had stopped before.
  bool End();

  AvStop Stopped() const { return stop_; }
  bool SinkStopped() const { return sinkStopped_; }
  // Where and why it stopped, as text: "record N at byte X: ...". Empty while sound.
  const std::string &Error() const { return error_; }
  // The offset and number of the record it stopped at (the first that was not
  // taken); the bytes before the offset were read whole.
  uint64_t StopOffset() const { return stopOffset_; }
  uint64_t StopRecord() const { return stopRecord_; }
  uint64_t Records() const { return records_; }
  uint64_t BytesIn() const { return bytesIn_; }

 private:
  // Checks the header at p (kAvHeaderSize bytes); false with the stop set.
  bool CheckHeader(const uint8_t *p);
  bool Emit(const uint8_t *header, const uint8_t *body);
  void StopAt(AvStop why, const std::string &what);

  FrameSink sink_;
  std::vector<uint8_t> pending_;  // a record split across Feed calls
  uint64_t offset_ = 0;           // of the next record's header
  uint64_t bytesIn_ = 0;
  uint64_t records_ = 0;
  uint64_t previousOffset_ = 0;  // of the last whole record, for the message of a bad header
  AvStop stop_ = AvStop::kNone;
  bool sinkStopped_ = false;
  bool done_ = false;
  std::string error_;
  uint64_t stopOffset_ = 0;
  uint64_t stopRecord_ = 0;
};

// The picture size that the first sequence parameter set of an Annex B access unit
// gives (its cropping applied). False when it has none that can be read.
bool H264PictureSize(const uint8_t *annexB, size_t length, uint32_t *width, uint32_t *height);

}  // namespace rdz::avconvert
