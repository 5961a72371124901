// The device header: the same record layouts in C99 and C++, the wire sizes and
// offsets the protocol fixes, and flags whose values are their wire bytes.
#include "RiDizIvo_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device_header_c99.h"
#include "proto/device_wire.h"

namespace {

struct Layout {
  const char *type;
  const char *field;
  size_t size;
  size_t offset;
};

#define RDZ_CPP_LAYOUT(type, field) {#type, #field, sizeof(type), offsetof(type, field)},
const Layout kCppLayouts[] = {RDZ_DEVICE_RECORDS(RDZ_CPP_LAYOUT)};

// The wire's own numbers, written out once more by hand.
const Layout kWire[] = {
    {"QVP2P_CmdHeader", "u8Encrypt", 24, 16},      {"QVP2P_CmdHeader", "u32KeyWord", 24, 20},
    {"QVP2P_AvFrameHeader", "u32FrameType", 16, 12}, {"QVP2P_DownloadHeader", "u32Kind", 12, 8},
    {"QVP2P_VideoInfo", "u32FrameInter", 28, 24},  {"QVP2P_StreamReq", "u32Reserved", 20, 16},
    {"QVP2P_StreamInfo", "u32Width", 16, 4},       {"QVP2P_StreamInfo", "u32AudioType", 16, 12},
    {"QVP2P_AlarmRecord", "au8Data", 44, 0},       {"QVP2P_HsrRecord", "u32Height", 28, 24},
    {"QVP2P_DeviceTime", "u8Reserved", 8, 7},      {"QVP2P_SearchReq", "stTo", 20, 12},
    {"QVP2P_SearchPacket", "au8Reserved", 12, 9},  {"QVP2P_SearchRecord", "u32Kind", 64, 20},
    {"QVP2P_SearchRecord", "szName", 64, 24},      {"QVP2P_PlayControl", "u8Month", 16, 8},
    {"QVP2P_PlayControl", "au8Reserved", 16, 14},  {"QVP2P_PlayPosition", "au8Reserved", 20, 8},
    {"QVP2P_PlayStartReplyEx", "u32Field5", 24, 20}, {"QVP2P_DownloadReq", "u8Reserved", 12, 11},
    {"QVP2P_DownloadControl", "u32Reserved", 8, 4},
};

TEST(DeviceHeader, RecordsHaveTheWireLayoutInCAndCpp) {
  size_t count = 0;
  const RdzCLayout *c = rdz_device_c_layouts(&count);
  ASSERT_EQ(count, std::size(kCppLayouts));
  ASSERT_EQ(count, std::size(kWire));
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(std::string(kWire[i].type) + "." + kWire[i].field);
    EXPECT_STREQ(c[i].type, kWire[i].type);
    EXPECT_STREQ(c[i].field, kWire[i].field);
    EXPECT_EQ(c[i].size, kWire[i].size) << "C";
    EXPECT_EQ(c[i].offset, kWire[i].offset) << "C";
    EXPECT_EQ(kCppLayouts[i].size, kWire[i].size) << "C++";
    EXPECT_EQ(kCppLayouts[i].offset, kWire[i].offset) << "C++";
  }
}

TEST(DeviceHeader, FlagsAreTheirWireBytes) {
  struct Flag {
    uint32_t value;
    const char bytes[5];
  };
  const Flag flags[] = {
      {QVP2P_AV_FLAG_VIDEO, "HXVF"},
      {QVP2P_AV_FLAG_AUDIO, "HXAF"},
      {QVP2P_STREAM_FLAG_H265, "HXVT"},
      {QVP2P_STREAM_FLAG_H264, "HXVS"},
      {QVP2P_AV_FLAG_END_OF_STREAM, {0, 0, 0, 0x46, 0}},
      {QVP2P_AV_FLAG_PLAYBACK, {1, 0, 0, 0x46, 0}},
      {QVP2P_AV_FLAG_SEEK_POS, {2, 0, 0, 0x46, 0}},
      {QVP2P_AV_FLAG_AUDIO_BUNDLE, {0x78, 0x56, 0x21, 0x43, 0}},
      {QVP2P_CMD_HEAD_FLAG, {'\x99', '\x99', '\x99', '\x99', 0}},
      {QVP2P_DOWNLOAD_HEAD_FLAG, {'\x88', '\x88', '\x88', '\x88', 0}},
  };
  for (const Flag &f : flags) {
    SCOPED_TRACE(f.value);
    EXPECT_EQ(rdz_device_c_flag(f.bytes), f.value);
    uint8_t head[QVP2P_AV_HEADER_SIZE];
    rdz::wire::StoreAvHeader(head, f.value, 0, 0, 0);
    EXPECT_EQ(std::memcmp(head, f.bytes, 4), 0);
  }
}

TEST(DeviceHeader, WireHelpersFillThePublicRecords) {
  // The helpers' records are the public ones, field for field.
  uint8_t bytes[QVP2P_CMD_HEADER_SIZE] = {};
  rdz::wire::StoreCmdHeader(bytes, QVP2P_CMD_VIDEO_GET, sizeof(QVP2P_VideoInfo), 7);
  bytes[16] = QVP2P_CMD_ENCRYPT_MARKER;
  const QVP2P_CmdHeader h = rdz::wire::LoadCmdHeader(bytes);
  EXPECT_EQ(h.u32HeadFlag, QVP2P_CMD_HEAD_FLAG);
  EXPECT_EQ(h.len, 28u);
  EXPECT_EQ(h.cmdtype, 0x3101u);
  EXPECT_EQ(h.result, 7u);
  EXPECT_EQ(h.u8Encrypt, 10);

  uint8_t av[QVP2P_AV_HEADER_SIZE];
  rdz::wire::StoreAvHeader(av, QVP2P_AV_FLAG_VIDEO, 1234, 40, QVP2P_FRAME_TYPE_KEY);
  const QVP2P_AvFrameHeader a = rdz::wire::LoadAvHeader(av);
  EXPECT_EQ(a.u32Flag, 0x46565848u);
  EXPECT_EQ(a.u32AVFrameLen, 1234u);
  EXPECT_EQ(a.u32TimeStamp, 40u);
  EXPECT_EQ(a.u32FrameType, 1u);

  uint8_t dl[QVP2P_DOWNLOAD_HEADER_SIZE];
  rdz::wire::StoreDownloadHeader(dl, 99, QVP2P_DOWNLOAD_KIND_START);
  const QVP2P_DownloadHeader d = rdz::wire::LoadDownloadHeader(dl);
  EXPECT_EQ(d.u32Flag, 0x88888888u);
  EXPECT_EQ(d.u32Length, 99u);
  EXPECT_EQ(d.u32Kind, 0x73u);
}

}  // namespace
