// Resynchronisation of every framing over both library policies: garbage before
// a frame, lying lengths and a bad frame inside a flood cost the bad bytes and no
// more. Each row reads as the callers do: after an error the channel's clear
// where the caller clears, else just the next read.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "fake_p2p.h"
#include "transport/tunnel_engine.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using testing::FakeP2P;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kH = FakeP2P::kSession;
constexpr uint32_t kAvBuffer = 4096;  // live and playback readers' buffer
constexpr uint32_t kDlBuffer = 4096;  // download reader's buffer
constexpr uint32_t kReadTimeoutMs = 2000;

enum class Framing { kLive, kPlayback, kDownload, kCommand, kPush };

struct FramingInfo {
  const char *name;
  int32_t channel;
  uint32_t headerSize;
  uint32_t bound;          // largest body
  bool emptyBodyIsValid;   // a length of 0 is a frame of its own
};

FramingInfo Info(Framing f) {
  switch (f) {
    case Framing::kLive:
      return {"live", wire::kChannelLive, wire::kAvHeaderSize, kAvBuffer - wire::kAvHeaderSize, false};
    case Framing::kPlayback:
      return {"playback", wire::kChannelPlayback, wire::kAvHeaderSize, kAvBuffer - wire::kAvHeaderSize, false};
    case Framing::kDownload:
      return {"download", wire::kChannelDownload, wire::kDownloadHeaderSize, kDlBuffer - wire::kDownloadHeaderSize,
              true};
    case Framing::kCommand:
      return {"command", wire::kChannelCommand, wire::kCmdHeaderSize, wire::kMaxCmdBody, true};
    case Framing::kPush:
      return {"push", wire::kChannelPush, wire::kCmdHeaderSize, wire::kMaxCmdBody, true};
  }
  return {};
}

// A well-formed frame of the framing, numbered by its first body byte.
Bytes Frame(Framing f, uint8_t number, uint32_t bodySize, uint32_t lengthField) {
  const FramingInfo info = Info(f);
  Bytes out(info.headerSize + bodySize);
  if (f == Framing::kCommand || f == Framing::kPush) {
    wire::StoreCmdHeader(out.data(), 0x4100u + number, lengthField);
  } else if (f == Framing::kDownload) {
    wire::StoreU32(out.data(), wire::kDownloadFlag);
    wire::StoreU32(out.data() + 4, lengthField);
    wire::StoreU32(out.data() + 8, 1);
  } else {
    wire::StoreAvHeader(out.data(), number % 3 == 0 ? wire::kFlagAudio : wire::kFlagVideo, lengthField, number, 0);
  }
  for (uint32_t i = 0; i < bodySize; ++i) out[info.headerSize + i] = static_cast<uint8_t>(number + i * 5);
  return out;
}
Bytes Good(Framing f, uint8_t number) { return Frame(f, number, 20u + number % 7u, 20u + number % 7u); }

enum class Fault { kGarbage, kLength, kFloodBadFlag };

struct Row {
  const char *name;
  Fault fault;
  uint32_t value;  // garbage bytes, or the length field (kBoundPlusOne: the bound + 1)
};
constexpr uint32_t kBoundPlusOne = 1;  // stands for bound + 1 in a kLength row
const Row kRows[] = {
    {"garbage_1", Fault::kGarbage, 1},
    {"garbage_7", Fault::kGarbage, 7},
    {"garbage_100", Fault::kGarbage, 100},
    {"garbage_5000", Fault::kGarbage, 5000},
    {"length_0", Fault::kLength, 0},
    {"length_bound_plus_1", Fault::kLength, kBoundPlusOne},
    {"length_7fffffff", Fault::kLength, 0x7FFFFFFFu},
    {"length_ffffffff", Fault::kLength, 0xFFFFFFFFu},
    {"flood_with_a_bad_frame", Fault::kFloodBadFlag, 0},
};

struct Param {
  P2PLibrary lib;
  Framing framing;
  Row row;
};

std::string NameOf(const Param &p) {
  return std::string(p.lib == P2PLibrary::kPpcs ? "ppcs_" : "pppp_") + Info(p.framing).name + "_" + p.row.name;
}

class Resync : public ::testing::TestWithParam<Param> {
 protected:
  const TunnelPolicy &Policy() const { return GetParam().lib == P2PLibrary::kPpcs ? kPpcsPolicy : kPpppPolicy; }

  // One read as the framing's reader does it: the frame, or the error.
  int32_t ReadOne(Bytes *frame) {
    const Framing f = GetParam().framing;
    const FramingInfo info = Info(f);
    Bytes buf(f == Framing::kCommand || f == Framing::kPush ? wire::kCmdFrameMax : kAvBuffer);
    int32_t r = 0;
    switch (f) {
      case Framing::kLive:
        r = engine.DAZA_ReadAVFrame(kH, info.channel, buf.data(), kAvBuffer, kReadTimeoutMs);
        break;
      case Framing::kPlayback:
        r = engine.DAZA_ReadPlaybackFrame(kH, info.channel, buf.data(), kAvBuffer, kReadTimeoutMs);
        break;
      case Framing::kDownload:
        r = engine.DAZA_ReadDownloadFrame(kH, info.channel, buf.data(), kDlBuffer, kReadTimeoutMs);
        break;
      case Framing::kCommand:
      case Framing::kPush:
        r = engine.DAZA_RecvResponse(kH, info.channel, buf.data(), wire::kCmdFrameMax, kReadTimeoutMs);
        break;
    }
    if (r > 0) frame->assign(buf.begin(), buf.begin() + r);
    return r;
  }

  // What the caller of the framing does after a read error.
  void React(int32_t r) {
    const Framing f = GetParam().framing;
    const int32_t ch = Info(f).channel;
    const bool pppp = GetParam().lib == P2PLibrary::kPppp;
    if (f == Framing::kLive && !pppp && r == QVP2P_ERROR_READ) engine.DAZA_ClearBuffered(kH, ch);
    if ((f == Framing::kPlayback || f == Framing::kDownload) && (r == QVP2P_ERROR_READ || r == QVP2P_ERROR_FRAME)) {
      engine.DAZA_ClearResidual(kH, ch);
    }
    if ((f == Framing::kCommand || f == Framing::kPush) && r == QVP2P_ERROR_HEAD) engine.DAZA_ClearBuffered(kH, ch);
    // PPPP live: the receive loop ends and the restarted stream reads again.
  }

  FakeP2P fake{GetParam().lib};
  TunnelEngine engine{Policy()};
};

TEST_P(Resync, TheFramesAfterTheBadOneAllArriveWholeAndInOrder) {
  const Param &p = GetParam();
  const FramingInfo info = Info(p.framing);
  std::vector<Bytes> before, after;
  const int kBefore = p.row.fault == Fault::kFloodBadFlag ? 40 : 3;
  const int kAfter = p.row.fault == Fault::kFloodBadFlag ? 40 : 5;
  for (int i = 0; i < kBefore; ++i) before.push_back(Good(p.framing, static_cast<uint8_t>(i + 1)));
  for (int i = 0; i < kAfter; ++i) after.push_back(Good(p.framing, static_cast<uint8_t>(100 + i)));

  Bytes bad;
  uint64_t badBytes = 0;  // what the resynchronisation should drop
  bool badIsAFrame = false;
  switch (p.row.fault) {
    case Fault::kGarbage: {
      std::mt19937 rng(p.row.value);
      bad.resize(p.row.value);
      for (auto &b : bad) b = static_cast<uint8_t>(rng());
      badBytes = bad.size();
      break;
    }
    case Fault::kLength: {
      const uint32_t length = p.row.value == kBoundPlusOne ? info.bound + 1 : p.row.value;
      // A lying header with no body behind it; the next frame follows at once.
      bad = Frame(p.framing, 77, 0, length);
      badIsAFrame = length == 0 && info.emptyBodyIsValid;
      badBytes = badIsAFrame ? 0 : bad.size();
      break;
    }
    case Fault::kFloodBadFlag: {
      bad = Good(p.framing, 77);
      wire::StoreU32(bad.data(), 0x12345678u);
      badBytes = bad.size();
      break;
    }
  }
  Bytes stream;
  for (const Bytes &f : before) stream.insert(stream.end(), f.begin(), f.end());
  stream.insert(stream.end(), bad.begin(), bad.end());
  for (const Bytes &f : after) stream.insert(stream.end(), f.begin(), f.end());
  fake.Deliver(static_cast<uint8_t>(info.channel), stream, 333);

  std::vector<Bytes> got;
  int errors = 0;
  // Bounded: every frame, the bad one and a few errors; each read has its time-out.
  for (int pass = 0; pass < kBefore + kAfter + 8 && got.size() < before.size() + after.size() + badIsAFrame; ++pass) {
    Bytes frame;
    const int32_t r = ReadOne(&frame);
    if (r < 0) {
      ASSERT_NE(r, QVP2P_ERROR_TIMEOUT) << "the stream stalled after " << got.size() << " frames";
      ++errors;
      React(r);
      continue;
    }
    got.push_back(frame);
  }
  std::vector<Bytes> expected = before;
  if (badIsAFrame) expected.push_back(bad);
  expected.insert(expected.end(), after.begin(), after.end());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "frame " << i;
  // One bad spot costs one error, and only its own bytes.
  EXPECT_EQ(errors, badBytes != 0 ? 1 : 0);
  EXPECT_EQ(engine.ResyncDropped(info.channel), badBytes);
  EXPECT_EQ(fake.Pending(static_cast<uint8_t>(info.channel)), 0u);
}

std::vector<Param> AllRows() {
  std::vector<Param> out;
  for (P2PLibrary lib : {P2PLibrary::kPpcs, P2PLibrary::kPppp}) {
    for (Framing f : {Framing::kLive, Framing::kPlayback, Framing::kDownload, Framing::kCommand, Framing::kPush}) {
      for (const Row &r : kRows) out.push_back({lib, f, r});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, Resync, ::testing::ValuesIn(AllRows()),
                         [](const auto &info) { return NameOf(info.param); });

// A clear that finds no header before its wait ends leaves the scan to the next
// read, which finishes it; a clear without a bad header drains as before.
TEST(ResyncClear, AScanWithoutAHeaderYetGoesOnAtTheNextRead) {
  FakeP2P fake(P2PLibrary::kPpcs);
  TunnelEngine engine(kPpcsPolicy);
  Bytes junk(300, 0x5A);
  fake.Deliver(wire::kChannelLive, junk);
  Bytes buf(kAvBuffer);
  EXPECT_EQ(engine.DAZA_ReadAVFrame(kH, 2, buf.data(), kAvBuffer, 500), QVP2P_ERROR_READ);
  EXPECT_EQ(engine.DAZA_ClearBuffered(kH, 2), 0);
  EXPECT_EQ(engine.ResyncDropped(2), 300u - (wire::kAvHeaderSize - 1));
  Bytes frame = Frame(Framing::kLive, 1, 30, 30);
  fake.Deliver(wire::kChannelLive, frame);
  EXPECT_EQ(engine.DAZA_ReadAVFrame(kH, 2, buf.data(), kAvBuffer, 500), static_cast<int32_t>(frame.size()));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buf.begin()));
  EXPECT_EQ(engine.ResyncDropped(2), 300u);

  // In step, the clear drains the whole channel as it always did.
  fake.Deliver(wire::kChannelLive, frame);
  EXPECT_EQ(engine.DAZA_ClearBuffered(kH, 2), 0);
  EXPECT_EQ(fake.Pending(wire::kChannelLive), 0u);
}

}  // namespace
}  // namespace rdz
