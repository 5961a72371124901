// The pieces of the core that parse outside data, fed from memory: server
// texts, UIDs, the frame decoder, and the byte queue under the channels.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "core/byte_queue.h"
#include "core/server_text.h"
#include "core/sock_util.h"
#include "core/uid.h"
#include "core/wire.h"
#include "rdz/settings.h"

namespace rdz::p2p {
namespace {

// An empty want list doubles as the mark for an invalid text, so decoding must succeed exactly
// when at least one whole entry is found.
TEST(ServerTextTest, DecodesEntriesFillerAndTrailer) {
  struct Case {
    const char *text;
    std::vector<std::string> want;  // empty: invalid
  };
  // An entry takes twelve letters, not counting filler. Fourteen letters therefore give one entry
  // with two left over, while eleven give none and the text is invalid.
  const Case cases[] = {
      {"HPAAAAABHNGE", {"127.0.0.1:32100"}},
      {"QHPAAZAAABHNGEY-$$", {"127.0.0.1:32100"}},                 // filler anywhere, trailer dropped
      {"HPAAAAABHNGEAB", {"127.0.0.1:32100"}},                     // a partial entry is ignored
      {"HPAAAAABHNGEMAAAAAABHAAB", {"127.0.0.1:32100", "192.0.0.1:28673"}},
      {"HPAAAAABHNGEH", {"127.0.0.1:32100"}},                      // a dangling nibble too
      {"HPAAAAABHNG", {}},
      {"", {}},
      {"-$$", {}},
      {"HPAAAAABHNGE-$$-$$", {}},
      {"HPAAAAABHNGE ", {}},
      {"HPAAAAABHNGe", {}},
      {"HPAAAAABHNGE$", {}},
  };
  for (const Case &c : cases) {
    std::vector<net::Endpoint> eps;
    const bool ok = DecodeServerText(c.text, &eps);
    ASSERT_EQ(ok, !c.want.empty()) << c.text;
    // Rows that are meant to fail stop here; what the decoder left in eps is not checked.
    if (!ok) continue;
    std::vector<std::string> got;
    for (const auto &e : eps) got.push_back(FormatEndpoint(e));
    EXPECT_EQ(got, c.want) << c.text;
  }
  // A null text must be turned down before the output pointer is used, since that is null too.
  EXPECT_FALSE(DecodeServerText(nullptr, nullptr));
}

TEST(ServerTextTest, KeepsAtMostEightEntriesAndRoundTrips) {
  std::vector<net::Endpoint> ten;
  for (uint16_t i = 0; i < 10; ++i) ten.push_back(net::Endpoint{0x0A000001u + i, static_cast<uint16_t>(1000 + i)});
  const std::string text = EncodeServerText(ten);
  std::vector<net::Endpoint> eps;
  ASSERT_TRUE(DecodeServerText(text.c_str(), &eps));
  // The first eight survive in order and the last two are dropped. The test does not tell whether
  // the encoder or the decoder applies the limit.
  ASSERT_EQ(eps.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(eps[i].addr, ten[i].addr);
    EXPECT_EQ(eps[i].port, ten[i].port);
  }
  EXPECT_EQ(EncodeServerText({net::Endpoint{0x7F000001, 32100}}), "HPAAAAABHNGE");
}

TEST(ServerTextTest, BuiltInTextsNameTheirDocumentedPorts) {
  struct Case {
    const char *text;
    uint16_t port;
  };
  std::vector<Case> cases = {{settings::kPpppInitText, 32100},
                             {settings::kPpcsHostDefaultText, 32120},
                             {settings::kPpcsServerText, 32110}};
  // Matched by position with settings::kPpppServerTexts. The loop runs over the settings array, so
  // a text added there needs its port added here at the same index.
  const uint16_t ppppPorts[] = {32101, 32101, 32101, 32102, 32102, 32102, 32103, 32104,
                                32105, 32106, 32107, 32108, 32109, 32111, 32112, 32113};
  for (size_t i = 0; i < std::size(settings::kPpppServerTexts); ++i)
    cases.push_back({settings::kPpppServerTexts[i].text, ppppPorts[i]});
  for (const Case &c : cases) {
    std::vector<net::Endpoint> eps;
    ASSERT_TRUE(DecodeServerText(c.text, &eps)) << c.text;
    // Each built-in text names exactly one server, so reading eps[0] covers all of it.
    ASSERT_EQ(eps.size(), 1u);
    EXPECT_EQ(FormatEndpoint(eps[0]), "127.0.0.1:" + std::to_string(c.port)) << c.text;
  }
}

// The first two hyphens split the UID into three parts, none of them empty, and later hyphens
// belong to the third. So "A-1--" passes with "-" as its third part, while "A-1-" fails because
// that part is empty.
TEST(UidTest, WellFormedRule) {
  // 55 letters plus the 8 characters of "-12-ABCD" make 63, the longest allowed; the row that adds
  // "E" reaches 64 and must fail.
  const std::string longest = std::string(55, 'A') + "-12-ABCD";  // 63
  const struct {
    std::string uid;
    bool ok;
  } cases[] = {{"ABCD-123456-EFGHI", true}, {"A-1-B", true},     {"A-1-B-", true}, {"A-1--", true},
               {longest, true},            {longest + "E", false}, {"", false},     {"A-1", false},
               {"-1-B", false},            {"A--B", false},        {"A-1-", false}, {"AB", false}};
  for (const auto &c : cases) EXPECT_EQ(IsWellFormedUid(c.uid.c_str()), c.ok) << c.uid;
  EXPECT_FALSE(IsWellFormedUid(nullptr));
}

// One sink call in comparable form. The defaulted operator== compares every field, which lets
// whole event lists be checked with a single EXPECT_EQ.
struct Event {
  std::string kind;
  int channel;
  std::string bytes;
  bool operator==(const Event &) const = default;
};

// Turns the decoder's callbacks into a list of events. A data frame makes one event however many
// onData calls deliver it, so the list does not depend on how the input was cut.
class Recorder : public FrameDecoder::Sink {
 public:
  std::vector<Event> events;
  // When set, onDataStart returns false and records nothing, which lets a test play a sink that
  // will not take data.
  bool refuseData = false;
  bool onDataStart(uint8_t channel, uint32_t length) override {
    if (refuseData) return false;
    events.push_back({"data", channel, ""});
    return true;
  }
  // Appends to the newest event, so the decoder must call onDataStart first and must not report
  // another frame until this one is complete.
  void onData(uint8_t, const uint8_t *p, size_t n) override { events.back().bytes.append(reinterpret_cast<const char *>(p), n); }
  bool onControl(const FrameHeader &h, const uint8_t *payload) override {
    // The numeric frame type goes into the name, so a heartbeat, type 3, becomes "ctl3". A null
    // payload is stored as an empty string.
    events.push_back({"ctl" + std::to_string(static_cast<int>(h.type)), h.channel,
                      std::string(reinterpret_cast<const char *>(payload), payload ? h.length : 0)});
    return true;
  }
};

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Mixes data and control frames, with and without payload, and feeds the same stream in pieces of
// 1 to 24 bytes, so that cuts fall inside headers as well as payloads.
TEST(FrameDecoderTest, SameEventsWhateverThePieceSize) {
  const std::vector<uint8_t> stream = Concat({
      BuildFrame(FrameType::kData, 7, {'a', 'b', 'c'}),
      BuildFrame(FrameType::kHeartbeat, 0, {}),
      BuildFrame(FrameType::kCredit, 2, {1, 0, 0, 0}),
      BuildFrame(FrameType::kData, 0, std::vector<uint8_t>(1000, 'z')),
      BuildFrame(FrameType::kClose, 0, {}),
  });
  // The credit payload is given an explicit length of 4 because it contains zero bytes, which
  // would end a plain string literal early.
  const std::vector<Event> want = {{"data", 7, "abc"},
                                   {"ctl3", 0, ""},
                                   {"ctl2", 2, std::string("\1\0\0\0", 4)},
                                   {"data", 0, std::string(1000, 'z')},
                                   {"ctl4", 0, ""}};
  for (size_t piece = 1; piece <= 24; ++piece) {
    // A fresh decoder and recorder for each piece size, so no state carries over.
    FrameDecoder d;
    Recorder r;
    size_t lastBoundary = 0;
    for (size_t at = 0; at < stream.size(); at += piece) {
      const size_t n = std::min(piece, stream.size() - at);
      size_t boundary = 0;
      ASSERT_TRUE(d.feed(stream.data() + at, n, &r, &boundary));
      // The boundary counts from the start of the piece, so at is added to get a stream offset.
      // Zero means no frame ended in this piece, and the last known offset is kept.
      if (boundary > 0) lastBoundary = at + boundary;
    }
    EXPECT_EQ(r.events, want) << "piece " << piece;
    // With the whole stream fed, no partial frame may be pending, and the last boundary must fall
    // on the final byte.
    EXPECT_TRUE(d.atBoundary());
    EXPECT_EQ(lastBoundary, stream.size());
  }
}

TEST(FrameDecoderTest, RejectsBadHeadersBeforeAnyPayload) {
  // WriteHeader encodes the length, then the first four bytes are overwritten by hand, because a
  // FrameType argument could not express the invalid values.
  auto header = [](uint8_t magic, uint8_t type, uint8_t channel, uint8_t reserved, uint32_t length) {
    std::vector<uint8_t> h(kHeaderSize);
    WriteHeader(h.data(), FrameType::kData, 0, length);
    h[0] = magic;
    h[1] = type;
    h[2] = channel;
    h[3] = reserved;
    return h;
  };
  // Each row breaks one rule and keeps the rest valid: the heartbeat has its proper zero length,
  // so only its channel is wrong. No payload follows the headers, so the 4 GiB claim has to be
  // rejected from the header alone.
  const struct {
    const char *what;
    std::vector<uint8_t> bytes;
    DecodeError want;
  } cases[] = {
      {"magic", header(0x00, 1, 0, 0, 1), DecodeError::kBadMagic},
      {"type", header(kFrameMagic, 0x7E, 0, 0, 1), DecodeError::kBadType},
      {"data channel 8", header(kFrameMagic, 1, 8, 0, 1), DecodeError::kBadChannel},
      {"heartbeat on a channel", header(kFrameMagic, 3, 1, 0, 0), DecodeError::kBadChannel},
      {"reserved byte", header(kFrameMagic, 1, 0, 1, 1), DecodeError::kReserved},
      {"empty data", header(kFrameMagic, 1, 0, 0, 0), DecodeError::kBadLength},
      {"oversized data", header(kFrameMagic, 1, 0, 0, kMaxDataPayload + 1), DecodeError::kBadLength},
      {"4 GiB control", header(kFrameMagic, 0x29, 0, 0, 0xFFFFFFFFu), DecodeError::kBadLength},
      {"credit of 3 bytes", header(kFrameMagic, 2, 0, 0, 3), DecodeError::kBadLength},
      {"close with payload", header(kFrameMagic, 4, 0, 0, 1), DecodeError::kBadLength},
  };
  for (const auto &c : cases) {
    FrameDecoder d;
    Recorder r;
    EXPECT_FALSE(d.feed(c.bytes.data(), c.bytes.size(), &r)) << c.what;
    EXPECT_EQ(d.error(), c.want) << c.what;
    EXPECT_TRUE(r.events.empty()) << c.what;
    // A failed decoder stays failed.
    const std::vector<uint8_t> ok = BuildFrame(FrameType::kHeartbeat, 0, {});
    // Even a valid heartbeat is refused now. After an error the decoder cannot tell where the next
    // frame starts.
    EXPECT_FALSE(d.feed(ok.data(), ok.size(), &r)) << c.what;
  }
  FrameDecoder d;
  Recorder r;
  // The frame itself is valid, so feed fails only because the sink said no. sinkRefused lets a
  // caller tell this from malformed input.
  r.refuseData = true;
  const std::vector<uint8_t> data = BuildFrame(FrameType::kData, 1, {'x'});
  EXPECT_FALSE(d.feed(data.data(), data.size(), &r));
  EXPECT_TRUE(d.sinkRefused());
}

TEST(ByteQueueTest, BytesComeOutInOrderAcrossBlocks) {
  ByteQueue q;
  // More than three blocks, so the data cannot fit in one and both peek and consume have to cross
  // block edges.
  std::vector<uint8_t> in(3 * kQueueBlock + 123);
  // The values wrap from 255 to 0, so neighbouring bytes differ and a lost or repeated byte breaks
  // the comparison.
  std::iota(in.begin(), in.end(), uint8_t{0});
  q.append(in.data(), 1000);
  q.append(in.data() + 1000, in.size() - 1000);
  EXPECT_EQ(q.size(), in.size());
  Span spans[8];
  // Skipping into the second block.
  size_t n = q.peek(spans, 8, 10, kQueueBlock + 5);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(std::memcmp(spans[0].data, in.data() + kQueueBlock + 5, 10), 0);
  std::vector<uint8_t> out;
  while (!q.empty()) {
    // Takes at most two spans and 70000 bytes. Peeking removes nothing, so the loop consumes
    // exactly what the spans held, which may be less than it asked for.
    n = q.peek(spans, 2, 70000);
    size_t taken = 0;
    for (size_t i = 0; i < n; ++i) {
      out.insert(out.end(), spans[i].data, spans[i].data + spans[i].size);
      taken += spans[i].size;
    }
    // An empty peek on a queue that still has data would loop for ever; the assertion ends the
    // test instead.
    ASSERT_GT(taken, 0u);
    q.consume(taken);
  }
  EXPECT_EQ(out, in);
  // The queue starts over cleanly after draining.
  q.append(in.data(), 10);
  // Asks for 100 bytes when 10 are queued: the limit is a maximum, and the one span holds just
  // what is there.
  n = q.peek(spans, 8, 100);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(spans[0].size, 10u);
}

// A wait's last slice: less than a millisecond left must still sleep (poll with
// a time-out of 0 there spun until the deadline, up to a millisecond a wait).
TEST(SliceUntilTest, RoundsTheRestUpAndCapsItAtOneSlice) {
  using std::chrono::microseconds;
  // Read once and passed to SliceUntil, so the time the test itself takes cannot change a result.
  const Clock::time_point now = Clock::now();
  const struct {
    Clock::duration left;
    // Whole milliseconds, rounded up: 1001 us becomes 2. A deadline that is exactly now gives 0, a
    // passed one gives -1, and anything above kPollSliceMs is cut down to it.
    int want;
  } cases[] = {
      {microseconds(1), 1},     {microseconds(999), 1},
      {microseconds(1000), 1},  {microseconds(1001), 2},
      {microseconds(0), 0},     {microseconds(-1), -1},
      {std::chrono::milliseconds(kPollSliceMs) + microseconds(1), static_cast<int>(kPollSliceMs)},
      {std::chrono::seconds(30), static_cast<int>(kPollSliceMs)},
  };
  for (const auto &c : cases)
    EXPECT_EQ(SliceUntil(now + c.left, now), c.want)
        << std::chrono::duration_cast<microseconds>(c.left).count() << " us left";
}

}  // namespace
}  // namespace rdz::p2p
