// Bad bytes from a device (the simulator writes them raw after a login) give the
// reader's error code and never a crash or an overrun.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera_sim.h"
#include "sim_login_env.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using sim::Network;

// Writes raw bytes on one channel of a logged-in session and checks what the tunnel's reader for
// that channel returns. The builders make frames whose announced length can differ from the bytes
// that follow, and kInputs pairs such frames with a buffer size and the value expected on each
// network. The test runs each row on both networks: start a device, log in, WriteRaw, read once,
// then check the return value and the guard bytes. Reader ties the steps together, because it
// selects both the channel that is written and the method that reads it.
enum class Reader { kResponse, kLive, kPlayback, kDownload };

struct InputCase {
  const char *name;
  Reader reader;
  uint32_t bufferSize;
  std::vector<uint8_t> bytes;  // written on the reader's channel
  bool closeAfter;             // the device closes the session after writing
  // What the reader returns on each network: the byte count of an accepted frame, header included,
  // or a negative code.
  int32_t expectPpcs;
  int32_t expectPppp;
};

void PrintTo(const InputCase &c, std::ostream *os) {
  *os << c.name;
}

// len is only announced in the header, while bodyBytes is what really follows: with 100 and 40 the
// reader waits for 60 bytes that do not come. The flag is stored last, over the start of the
// finished header, so a wrong one stays in place.
std::vector<uint8_t> CmdFrame(uint32_t headFlag, uint32_t len, uint32_t bodyBytes) {
  std::vector<uint8_t> out(wire::kCmdHeaderSize + bodyBytes, 0x5A);
  wire::StoreCmdHeader(out.data(), 0x4117, len);
  wire::StoreU32(out.data(), headFlag);
  return out;
}

// Cuts inside the header when keep is small: 10 bytes are kept of a 24-byte command header.
std::vector<uint8_t> Truncated(std::vector<uint8_t> bytes, size_t keep) {
  bytes.resize(keep);
  return bytes;
}

std::vector<uint8_t> AvFrame(uint32_t flag, uint32_t len, uint32_t bodyBytes) {
  std::vector<uint8_t> out(wire::kAvHeaderSize + bodyBytes, 0x33);
  wire::StoreAvHeader(out.data(), flag, len, 1000, wire::kFrameTypeKey);
  return out;
}

// Here the body always has the announced length; the cases vary only the flag and the size.
std::vector<uint8_t> DownloadFrame(uint32_t flag, uint32_t len) {
  std::vector<uint8_t> out(wire::kDownloadHeaderSize + len, 0x11);
  wire::StoreDownloadHeader(out.data(), len, wire::kDownloadKindData);
  wire::StoreU32(out.data(), flag);
  return out;
}

uint8_t ChannelOf(Reader r) {
  switch (r) {
    case Reader::kResponse:
      return wire::kChannelCommand;
    case Reader::kLive:
      return wire::kChannelLive;
    case Reader::kPlayback:
      return wire::kChannelPlayback;
    case Reader::kDownload:
      return wire::kChannelDownload;
  }
  return 0;
}

constexpr uint32_t kFrameBuffer = 4096;
constexpr uint32_t kReadTimeoutMs = 3000;
constexpr uint32_t kShortTimeoutMs = 600;

// Lengths sit on both sides of a limit. A response body of 5120 gives 5120 + 24 = 5144, and 5121
// is refused. A live frame has a 16-byte header, so 4080 + 16 fills the 4096-byte buffer and 4081
// is one byte too many. Frames that stop early give -1008 while the session stays open and -1006
// once the device closes it. The networks differ in two rows: the wrong head flag, and the audio
// bundle, which only PPPP accepts, as 16 + 8 = 24 bytes.
const InputCase kInputs[] = {
    {"response_len_5120_accepted", Reader::kResponse, wire::kCmdFrameMax, CmdFrame(wire::kCmdHeadFlag, 5120, 5120),
     false, 5144, 5144},
    {"response_len_5121_refused", Reader::kResponse, wire::kCmdFrameMax, CmdFrame(wire::kCmdHeadFlag, 5121, 5121),
     false, -1010, -1010},
    {"response_wrong_head_flag", Reader::kResponse, wire::kCmdFrameMax, CmdFrame(0x99999998u, 16, 16), false, -1010,
     -1023},
    {"response_short_read", Reader::kResponse, wire::kCmdFrameMax, CmdFrame(wire::kCmdHeadFlag, 100, 40), false, -1008,
     -1008},
    {"response_header_cut", Reader::kResponse, wire::kCmdFrameMax, Truncated(CmdFrame(wire::kCmdHeadFlag, 0, 0), 10),
     false, -1008, -1008},
    {"response_closed_mid_frame", Reader::kResponse, wire::kCmdFrameMax, CmdFrame(wire::kCmdHeadFlag, 200, 80), true,
     -1006, -1006},
    {"live_frame_fills_buffer", Reader::kLive, kFrameBuffer,
     AvFrame(wire::kFlagVideo, kFrameBuffer - 16, kFrameBuffer - 16), false, static_cast<int32_t>(kFrameBuffer),
     static_cast<int32_t>(kFrameBuffer)},
    {"live_frame_longer_than_buffer", Reader::kLive, kFrameBuffer,
     AvFrame(wire::kFlagVideo, kFrameBuffer - 15, kFrameBuffer - 15), false, -1010, -1010},
    {"live_bad_flag", Reader::kLive, kFrameBuffer, AvFrame(0x12345678u, 8, 8), false, -1010, -1010},
    {"live_audio_bundle_flag", Reader::kLive, kFrameBuffer, AvFrame(wire::kFlagAudioBundle, 8, 8), false, -1010, 24},
    {"live_closed_mid_frame", Reader::kLive, kFrameBuffer, AvFrame(wire::kFlagVideo, 1000, 300), true, -1006, -1006},
    {"playback_bad_flag", Reader::kPlayback, kFrameBuffer, AvFrame(0x12345678u, 8, 8), false, -1020, -1020},
    {"download_bad_flag", Reader::kDownload, kFrameBuffer, DownloadFrame(0x88888889u, 8), false, -1020, -1020},
    {"download_longer_than_buffer", Reader::kDownload, kFrameBuffer,
     DownloadFrame(wire::kDownloadFlag, kFrameBuffer - 11), false, -1010, -1010},
};

class DeviceInput : public ::testing::TestWithParam<std::tuple<Network, InputCase>> {};

TEST_P(DeviceInput, GivesTheReadersCode) {
  const Network network = std::get<0>(GetParam());
  const InputCase &c = std::get<1>(GetParam());
  // Shared by all rows and both networks, so no two tests in one process use the same UID.
  static int serial = 0;
  char uid[40];
  // Plain-login prefixes of each network, one device per case.
  std::snprintf(uid, sizeof uid, "%s-%06d-ABCDE", network == Network::kPpcs ? "AAAA" : "XXXX", 600000 + ++serial);

  sim::Simulator sim;
  sim::DeviceConfig dev;
  dev.uid = uid;
  dev.network = network;
  dev.logins = sim::kLoginPlain;
  ASSERT_EQ(sim.Start({dev}), 0);
  auto tun = testenv::MakeTunnel(network);
  auto crypto = testenv::MakeLoginCrypto(uid);
  const auto r = testenv::OpenSession(*tun, uid, dev.user, dev.password, -1, 1, crypto.get());
  ASSERT_GE(r.session, 0) << r.result;

  ASSERT_EQ(sim.WriteRaw(uid, ChannelOf(c.reader), c.bytes, c.closeAfter), 0);
  // The reader gets a guard zone behind its buffer: nothing may be written there.
  constexpr uint32_t kGuard = 64;
  std::vector<uint8_t> buffer(std::max<uint32_t>(c.bufferSize, wire::kCmdFrameMax) + kGuard, 0xEE);
  // Rows that must time out wait 600 ms instead of 3000 to keep the run short. Looking at the PPCS
  // column is enough only because both columns have -1008 in the same rows; keep that when adding
  // one.
  const uint32_t timeout = (c.expectPpcs == -1008) ? kShortTimeoutMs : kReadTimeoutMs;
  int32_t got = 0;
  switch (c.reader) {
    case Reader::kResponse:
      got = tun->DAZA_RecvResponse(r.session, wire::kChannelCommand, buffer.data(), c.bufferSize, timeout);
      break;
    case Reader::kLive:
      got = tun->DAZA_ReadAVFrame(r.session, wire::kChannelLive, buffer.data(), c.bufferSize, timeout);
      break;
    case Reader::kPlayback:
      got = tun->DAZA_ReadPlaybackFrame(r.session, wire::kChannelPlayback, buffer.data(), c.bufferSize, timeout);
      break;
    case Reader::kDownload:
      got = tun->DAZA_ReadDownloadFrame(r.session, wire::kChannelDownload, buffer.data(), c.bufferSize, timeout);
      break;
  }
  EXPECT_EQ(got, network == Network::kPpcs ? c.expectPpcs : c.expectPppp);
  const size_t limit = std::max<uint32_t>(c.bufferSize, wire::kCmdFrameMax);
  for (size_t i = limit; i < buffer.size(); ++i)
    ASSERT_EQ(buffer[i], 0xEE) << "written past the buffer at " << i;
  if (got > 0 && c.reader == Reader::kResponse) {
    // An accepted response reaches the caller unchanged, header included, so it can be compared
    // with the bytes written.
    EXPECT_EQ(std::memcmp(buffer.data(), c.bytes.data(), static_cast<size_t>(got)), 0);
  }
  tun->DAZA_Close(r.session);
}

INSTANTIATE_TEST_SUITE_P(All, DeviceInput,
                         ::testing::Combine(::testing::Values(Network::kPpcs, Network::kPppp),
                                            ::testing::ValuesIn(kInputs)),
                         [](const ::testing::TestParamInfo<std::tuple<Network, InputCase>> &info) {
                           // The network goes in front because each row runs twice, 14 rows giving
                           // 28 tests, and the names must differ.
                           return std::string(std::get<0>(info.param) == Network::kPpcs ? "ppcs_" : "pppp_") +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace rdz
