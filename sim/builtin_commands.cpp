// The device's built-in records: information, probe, capabilities, video
// encoder records, picture size, password changes, the list and packet replies
// and PTZ.
#include <algorithm>
#include <cstring>

#include "RiDizIvo_device.h"
#include "command_table.h"
#include "records.h"
#include "session_io.h"
#include "tunables.h"

namespace rdz::sim {

namespace {

constexpr uint32_t kCmdDeviceInfo = QVP2P_CMD_DEVICE_INFO;
constexpr uint32_t kCmdProbe = QVP2P_CMD_STREAM_CTRL_PROBE;
constexpr uint32_t kCmdCapabilities = QVP2P_CMD_CAPABILITIES;
constexpr uint32_t kCmdGetVideo = QVP2P_CMD_VIDEO_GET;
constexpr uint32_t kCmdSetVideo = QVP2P_CMD_VIDEO_SET;
constexpr uint32_t kCmdStreamVideo = QVP2P_CMD_STREAM_CTRL_SET;
constexpr uint32_t kCmdPicture = QVP2P_CMD_VIDEO_PARAM;
constexpr uint32_t kCmdPassword = QVP2P_CMD_PASSWORD;
constexpr uint32_t kCmdPasswordExt = QVP2P_CMD_PASSWORD_EX;
constexpr uint32_t kCmdList = QVP2P_CMD_LIST;
constexpr uint32_t kCmdPackets = QVP2P_CMD_PACKETS;
constexpr uint32_t kCmdPtzMove = QVP2P_CMD_PTZ;
constexpr uint32_t kCmdPtzStop = QVP2P_CMD_PTZ2;

// Each text gets a fixed slot: the firmware version has the room up to the chip offset, the chip
// type the rest of the record.
bool DeviceInfo(CommandContext &ctx) {
  std::vector<uint8_t> info(kDeviceInfoSize, 0);
  ctx.WithConfig([&](const DeviceConfig &cfg) {
    PutText(info, kDeviceInfoFirmwareOffset, kDeviceInfoChipOffset - kDeviceInfoFirmwareOffset, cfg.firmwareVersion);
    PutText(info, kDeviceInfoChipOffset, kDeviceInfoSize - kDeviceInfoChipOffset, cfg.chipType);
  });
  return ctx.Reply(info);
}

// Staying silent returns true as well, since false is what a failed reply gives.
bool Probe(CommandContext &ctx) {
  const bool answer = ctx.WithConfig([](const DeviceConfig &cfg) { return cfg.answerProbe; });
  return answer ? ctx.Reply({}) : true;
}

// Its checksum covers the decrypted body.
bool Capabilities(CommandContext &ctx) {
  bool bad = false;
  std::vector<uint8_t> caps = ctx.WithConfig([&](const DeviceConfig &cfg) {
    bad = cfg.badCapabilityChecksum;
    // An empty configured set means the full default set, not a reply without capabilities.
    return cfg.capabilities.empty() ? AllCapabilities() : cfg.capabilities;
  });
  FrameHeader h{wire::kCmdHeadFlag, 0, ctx.command(), 0};
  // The sum is taken here, while the body is still plain, and keepChecksum is passed along with
  // it. Adding 1 before narrowing to 16 bits gives a wrong value in every case, even 0xFFFF, which
  // becomes 0.
  h.checksum = static_cast<uint16_t>(wire::BodyChecksum(caps.data(), caps.size()) + (bad ? 1 : 0));
  return ctx.Send(0, h, caps, /*encrypt=*/true, /*keepChecksum=*/true);
}

bool GetVideo(CommandContext &ctx) {
  // The request body only selects the stream: u32MainSub 1 picks the main record, any other value
  // the sub record. The reply is the stored record, not an echo of the request.
  const VideoInfo asked = VideoFromBytes(ctx.body());
  const VideoInfo v =
      ctx.WithConfig([&](const DeviceConfig &cfg) { return asked.u32MainSub == 1 ? cfg.mainVideo : cfg.subVideo; });
  return ctx.Reply(VideoBytes(v));
}

// 0x3102 is answered; 0xF002 only when the device is told to.
bool SetVideo(CommandContext &ctx) {
  const bool answer = ctx.WithConfig([&](DeviceConfig &cfg) {
    // A body too short for a whole record changes nothing, yet the answer is the same as for a
    // stored one. A full record replaces the old one entirely, also when 0xF002 then goes
    // unanswered.
    if (ctx.body().size() >= kVideoInfoSize) {
      const VideoInfo v = VideoFromBytes(ctx.body());
      (v.u32MainSub == 1 ? cfg.mainVideo : cfg.subVideo) = v;
    }
    return ctx.command() == kCmdSetVideo || cfg.replyF002;
  });
  return answer ? ctx.Reply({}) : true;
}

bool Picture(CommandContext &ctx) {
  std::vector<uint8_t> rec(kPictureRecordSize, 0);
  const uint32_t height = ctx.WithConfig([](const DeviceConfig &cfg) { return cfg.pictureHeight; });
  // The width follows from a 16:9 picture, with the fraction dropped: 1080 gives 1920 and 480
  // gives 853. Multiplying first matters, as 480 / 9 * 16 would give 848. The first 8 bytes stay
  // zero.
  wire::StoreU32(rec.data() + 8, height * 16 / 9);
  wire::StoreU32(rec.data() + 12, height);
  return ctx.Reply(rec);
}

// The new password is Base64 text at a fixed offset of the body.
bool Password(CommandContext &ctx) {
  // Both password commands share this handler and differ only in the body size they require and
  // the offset of the text.
  const bool plain = ctx.command() == kCmdPassword;
  const uint32_t need = plain ? kPasswordPayload7106 : kPasswordPayload4166;
  const uint32_t at = plain ? kPasswordOffset7106 : kPasswordOffset4166;
  // Checked before the text is read, so a short body is refused and the old password stays.
  if (ctx.body().size() < need) return ctx.Reply({}, kResultRefused);
  const std::string text = TextAt(ctx.body(), at);
  // Base64 yields at most three bytes for four characters, so a buffer longer than the text has
  // room for the result.
  std::vector<uint8_t> decoded(text.size() + 4, 0);
  const int32_t n = text.empty() ? 0 : Base64Decode(text.c_str(), static_cast<int32_t>(text.size()), decoded.data());
  ctx.WithConfig([&](DeviceConfig &cfg) {
    // A negative count would turn into a huge size_t, hence the lower bound of 0. The explicit
    // length also keeps zero bytes inside the password.
    cfg.password.assign(reinterpret_cast<const char *>(decoded.data()), static_cast<size_t>(std::max(n, 0)));
  });
  return ctx.Reply({});
}

// Records in replies of at most recordsPerResponse, the last one flagged.
bool List(CommandContext &ctx) {
  uint32_t per = 0;
  const std::vector<ListRecord> records = ctx.WithConfig([&](const DeviceConfig &cfg) {
    // At least 1, or the loop below would never advance; at most what fits in one command body
    // after the 8 bytes of count and last flag.
    per = std::clamp<uint32_t>(cfg.recordsPerResponse, 1, (wire::kMaxCmdBody - 8) / kListRecordSize);
    return cfg.listRecords;
  });
  size_t next = 0;
  // The body runs once even for an empty list, so the client still gets a reply with count 0 and
  // the last flag set. Five records at two per reply go out as counts 2, 2, 1 with flags 0, 0, 1.
  do {
    const size_t count = std::min<size_t>(per, records.size() - next);
    std::vector<uint8_t> out(8 + count * kListRecordSize, 0);
    wire::StoreU32(out.data(), static_cast<uint32_t>(count));
    wire::StoreU32(out.data() + 4, next + count >= records.size() ? 1 : 0);
    for (size_t i = 0; i < count; ++i)
      std::memcpy(out.data() + 8 + i * kListRecordSize, records[next + i].data(), kListRecordSize);
    next += count;
    // A failed send ends the sequence at once, and the remaining records are not tried.
    if (!ctx.Reply(out)) return false;
  } while (next < records.size());
  return true;
}

// The data in numbered packets of at most bytesPerPacket, the last one flagged.
bool Packets(CommandContext &ctx) {
  uint32_t per = 0;
  // The data is copied out, so a change of the configuration between packets cannot mix two
  // versions in one transfer.
  const std::vector<uint8_t> data = ctx.WithConfig([&](const DeviceConfig &cfg) {
    per = std::clamp<uint32_t>(cfg.bytesPerPacket, 1, wire::kMaxCmdBody - kPacketHeaderSize);
    return cfg.packetData;
  });
  size_t next = 0;
  uint32_t index = 0;
  // 2500 bytes at 1000 per packet give packets 0, 1 and 2 with 1000, 1000 and 500 bytes, only
  // packet 2 flagged. Empty data gives one flagged packet 0 without bytes.
  do {
    const size_t count = std::min<size_t>(per, data.size() - next);
    std::vector<uint8_t> out(kPacketHeaderSize + count, 0);
    wire::StoreU32(out.data(), index++);
    wire::StoreU32(out.data() + 4, static_cast<uint32_t>(count));
    wire::StoreU32(out.data() + 8, next + count >= data.size() ? 1 : 0);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count > 0) std::memcpy(out.data() + kPacketHeaderSize, data.data() + next, count);
    next += count;
    if (!ctx.Reply(out)) return false;
  } while (next < data.size());
  return true;
}

// The request body is not read, so a PTZ move or stop succeeds whatever it asks for and changes no
// device state.
bool Acknowledge(CommandContext &ctx) {
  return ctx.Reply({});
}

}  // namespace

// SetVideo and Password are each registered under two codes and tell them apart by ctx.command(),
// so another code for either needs a look at that test too.
void RegisterBuiltInCommands(CommandTable *table) {
  table->Register(kCmdDeviceInfo, DeviceInfo);
  table->Register(kCmdProbe, Probe);
  table->Register(kCmdCapabilities, Capabilities);
  table->Register(kCmdGetVideo, GetVideo);
  table->Register(kCmdSetVideo, SetVideo);
  table->Register(kCmdStreamVideo, SetVideo);
  table->Register(kCmdPicture, Picture);
  table->Register(kCmdPassword, Password);
  table->Register(kCmdPasswordExt, Password);
  table->Register(kCmdList, List);
  table->Register(kCmdPackets, Packets);
  table->Register(kCmdPtzMove, Acknowledge);
  table->Register(kCmdPtzStop, Acknowledge);
}

}  // namespace rdz::sim
