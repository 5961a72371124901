/*
 * Checks how JSON text becomes the simulator's device configuration, without starting a simulator.
 * Most tests hand a document to ParseDevices and compare the resulting SimFile field by field,
 * while the last one goes through LoadDevicesFile with a file on disk. Both functions return a
 * bool and take an error string, which the tests print when a load fails unexpectedly. Together
 * the cases cover a device with many settings, one with nothing but a uid, the nested stream
 * section, and documents that must be refused with a message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_json.h"

namespace rdz::sim {
namespace {

// Most settings get a value of their own, so a key that is ignored or stored in the wrong field
// shows up as a mismatch. Command codes are written both in hex and in decimal to cover both
// forms.
TEST(SimConfigJson, FullDeviceIsRead) {
  const std::string doc = R"({
    "ppcs_init_text": "HPAAAAABHNHI",
    "devices": [{
      "uid": "TTTT-000001-AAAAB", "network": "ppcs", "user": "u", "password": "p",
      "logins": ["plain", "new"], "reported_uid": "TTTT-000009-ZZZZZ", "reject_result": 5,
      "refuse_connect": true, "relay_only": true, "reject_logins": true, "bad_uid_checksum": true,
      "fault": {"step": "command", "action": "stall", "command": "0x4117"},
      "firmware": "V1-20151127", "chip": "C9X", "answer_probe": false,
      "capabilities": "ff 01", "bad_capability_checksum": true,
      "main_video": [1, 1, 3, 4, 5, 6, 7], "reply_f002": true, "picture_height": 720,
      "list_records": 4, "records_per_response": 2, "packet_bytes": 10, "bytes_per_packet": 3,
      "commands": {"0x4105": {"reply": "0a0b", "result": 2, "delay_ms": 30},
                   "16641": {"refuse": true},
                   "0x4130": {"raw": "99999999", "close_after": true},
                   "0x4131": {"no_answer": true}}
    }]})";
  SimFile file;
  std::string error;
  ASSERT_TRUE(ParseDevices(doc, &file, &error)) << error;
  EXPECT_EQ(file.options.ppcsInitText, "HPAAAAABHNHI");
  ASSERT_EQ(file.devices.size(), 1u);
  const DeviceConfig &d = file.devices[0];
  EXPECT_EQ(d.network, Network::kPpcs);
  // The names in the list are combined into one bit mask. The old generation is left out of the
  // document, so its bit must not be set.
  EXPECT_EQ(d.logins, kLoginPlain | kLoginNewGen);
  EXPECT_EQ(d.reportedUid, "TTTT-000009-ZZZZZ");
  EXPECT_EQ(d.rejectResult, 5);
  EXPECT_TRUE(d.refuseConnect && d.relayOnly && d.rejectAllLogins && d.badUidChecksum);
  EXPECT_EQ(d.faultStep, Step::kCommand);
  EXPECT_EQ(d.faultAction, StepFault::kStall);
  EXPECT_EQ(d.faultCommand, 0x4117u);
  EXPECT_FALSE(d.answerProbe);
  // The hex text may have spaces between bytes: "ff 01" gives two bytes.
  EXPECT_EQ(d.capabilities, (std::vector<uint8_t>{0xff, 0x01}));
  // main_video is read by position. The third number lands in u32Field2 and the seventh in
  // u32FrameInter, so the order of the array has to follow the order of the struct.
  EXPECT_EQ(d.mainVideo.u32Field2, 3u);
  EXPECT_EQ(d.mainVideo.u32FrameInter, 7u);
  EXPECT_EQ(d.pictureHeight, 720u);
  // The document gives just a number here, and the parser creates that many records. packet_bytes
  // works the same way for the packet data.
  EXPECT_EQ(d.listRecords.size(), 4u);
  EXPECT_EQ(d.packetData.size(), 10u);
  // Four entries also show that no two keys fell on the same code, since the map would have merged
  // them.
  ASSERT_EQ(d.commands.size(), 4u);
  EXPECT_EQ(d.commands.at(0x4105).body, (std::vector<uint8_t>{0x0a, 0x0b}));
  EXPECT_EQ(d.commands.at(0x4105).result, 2);
  EXPECT_EQ(d.commands.at(0x4105).delayMs, 30u);
  // The decimal key 16641 is 0x4101, so it does not collide with 0x4105.
  EXPECT_EQ(d.commands.at(16641).kind, CommandRule::Kind::kRefuse);
  EXPECT_EQ(d.commands.at(0x4130).kind, CommandRule::Kind::kRaw);
  EXPECT_TRUE(d.commands.at(0x4130).closeAfter);
  EXPECT_EQ(d.commands.at(0x4131).kind, CommandRule::Kind::kNoAnswer);
}

TEST(SimConfigJson, DefaultsAreThoseOfTheStruct) {
  SimFile file;
  std::string error;
  ASSERT_TRUE(ParseDevices(R"({"devices": [{"uid": "XXXX-1-A"}]})", &file, &error)) << error;
  // Comparing user and password with a default-constructed struct keeps this test valid if those
  // defaults change. The network, login mask and fault step are spelled out, so changing one of
  // them has to be done here as well.
  const DeviceConfig defaults;
  const DeviceConfig &d = file.devices.at(0);
  EXPECT_EQ(d.network, Network::kPppp);
  EXPECT_EQ(d.logins, kLoginAll);
  EXPECT_EQ(d.user, defaults.user);
  EXPECT_EQ(d.password, defaults.password);
  EXPECT_EQ(d.faultStep, Step::kNone);
  EXPECT_TRUE(d.commands.empty());
}

// The stream keys sit in a nested object, and the faults one level deeper, but both end up in the
// same DeviceConfig as the other settings.
TEST(SimConfigJson, StreamSectionIsRead) {
  const char *doc = R"({"devices": [{"uid": "XXXX-1-A", "stream": {
      "codec": 5, "width": 640, "height": 360, "audio_type": 1, "source": "h264",
      "fps": 10, "frame_bytes": 500, "gop": 7, "audio": false, "audio_packets": false, "throttle_bps": 9000,
      "faults": {"silence_after": 1, "close_after": 2, "bad_marker_at": 3, "cut_frame_at": 4,
                 "leading_non_key": 5, "refuse_starts": 6}}}]})";
  SimFile file;
  std::string error;
  ASSERT_TRUE(ParseDevices(doc, &file, &error)) << error;
  const DeviceConfig &d = file.devices.at(0);
  EXPECT_EQ(d.streamInfo.u8Codec, 5);
  EXPECT_EQ(d.streamInfo.u32Width, 640u);
  EXPECT_EQ(d.streamInfo.u32Height, 360u);
  EXPECT_EQ(d.streamInfo.u32AudioType, 1u);
  EXPECT_EQ(d.videoSource, VideoSource::kH264);
  EXPECT_EQ(d.syntheticFps, 10u);
  EXPECT_EQ(d.syntheticFrameBytes, 500u);
  EXPECT_EQ(d.syntheticGop, 7u);
  EXPECT_FALSE(d.audio);
  EXPECT_FALSE(d.audioPackets);
  EXPECT_EQ(d.linkThrottleBps, 9000u);
  const StreamFaults &f = d.streamFaults;
  // The six faults are numbered 1 to 6 in the document, so one comparison catches any two that
  // were swapped.
  EXPECT_EQ((std::vector<uint32_t>{f.silenceAfterFrames, f.closeAfterFrames, f.badMarkerAtFrame, f.cutFrameAt,
                                   f.leadingNonKeyFrames, f.refuseStarts}),
            (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(SimConfigJson, BadDocumentsAreRefusedWithAMessage) {
  // The cases run from broken JSON through wrong types and a missing uid to unknown names and bad
  // values. Among the less obvious ones, "abc" has an odd number of hex digits, main_video has two
  // numbers instead of seven, and 0x100000000 is one more than 32 bits can hold.
  const char *cases[] = {
      "",
      "{",
      R"({"devices": {}})",
      R"({"nodevices": []})",
      R"({"devices": [{"network": "pppp"}]})",
      R"({"devices": [{"uid": "A-1-B", "network": "tcp"}]})",
      R"({"devices": [{"uid": "A-1-B", "logins": ["plain", "newest"]}]})",
      R"({"devices": [{"uid": "A-1-B", "fault": {"step": "later", "action": "drop"}}]})",
      R"({"devices": [{"uid": "A-1-B", "fault": {"step": "login", "action": "explode"}}]})",
      R"({"devices": [{"uid": "A-1-B", "capabilities": "abc"}]})",
      R"({"devices": [{"uid": "A-1-B", "capabilities": "zz"}]})",
      R"({"devices": [{"uid": "A-1-B", "main_video": [1, 2]}]})",
      R"({"devices": [{"uid": "A-1-B", "commands": {"0xZZ": {}}}]})",
      R"({"devices": [{"uid": "A-1-B", "commands": {"0x100000000": {}}}]})",
      R"({"devices": [{"uid": "A-1-B", "stream": {"source": "mjpeg"}}]})",
      R"({"devices": [{"uid": "A-1-B", "stream": []}]})",
  };
  for (const char *doc : cases) {
    // Both objects are new in each round, so a message left by an earlier document cannot satisfy
    // the check for a non-empty error.
    SimFile file;
    std::string error;
    EXPECT_FALSE(ParseDevices(doc, &file, &error)) << doc;
    EXPECT_FALSE(error.empty()) << doc;
  }
}

TEST(SimConfigJson, SampleFileLoads) {
  SimFile file;
  std::string error;
  // RDZ_SIM_SAMPLES must be defined by the build as a string literal, because it is joined to the
  // file name at compile time.
  ASSERT_TRUE(LoadDevicesFile(RDZ_SIM_SAMPLES "/devices.json", &file, &error)) << error;
  // A lower bound, so devices can be added to the sample without touching this test.
  EXPECT_GE(file.devices.size(), 3u);
  EXPECT_FALSE(LoadDevicesFile(RDZ_SIM_SAMPLES "/no-such-file.json", &file, &error));
}

}  // namespace
}  // namespace rdz::sim
