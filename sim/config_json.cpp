#include "config_json.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace rdz::sim {

namespace {

using nlohmann::json;

// Being noreturn, it lets functions such as Code and ParseStep end in a call to it without a
// return value.
[[noreturn]] void Fail(const std::string &what) {
  throw std::runtime_error(what);
}

// Takes a non-negative JSON number or a string, because JSON has no hex literals. Base 0 lets the
// prefix choose the radix: "0x4105" and "16645" both give 16645, and "010" gives 8. A negative
// JSON number is not unsigned and ends at the last Fail.
uint32_t Code(const json &v, const std::string &where) {
  if (v.is_number_unsigned()) return v.get<uint32_t>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    size_t used = 0;
    unsigned long value = 0;
    try {
      value = std::stoul(s, &used, 0);
    } catch (const std::exception &) {
      // std::stoul throws for text without digits or out of range, with a message that says
      // little; this replaces it with one naming the place and the text.
      Fail(where + ": bad number \"" + s + "\"");
    }
    // std::stoul stops quietly at the first character it can't use, so for "12x" used is 2 while
    // the size is 3. The range check is needed where unsigned long is wider than 32 bits.
    if (used != s.size() || value > 0xFFFFFFFFul) Fail(where + ": bad number \"" + s + "\"");
    return static_cast<uint32_t>(value);
  }
  Fail(where + ": expected a number");
}

std::vector<uint8_t> Hex(const json &v, const std::string &where) {
  std::vector<uint8_t> out;
  if (!v.is_string() || !ParseHex(v.get<std::string>(), &out)) Fail(where + ": expected hex bytes");
  return out;
}

// The seven values fill VideoInfo by position, so their order in the array has to match the order
// of its fields. Each goes through Code, which also allows hex strings.
VideoInfo Video(const json &v, const std::string &where) {
  if (!v.is_array() || v.size() != 7) Fail(where + ": expected seven numbers");
  uint32_t w[7];
  for (size_t i = 0; i < 7; ++i)
    w[i] = Code(v[i], where);
  return VideoInfo{w[0], w[1], w[2], w[3], w[4], w[5], w[6]};
}

Step ParseStep(const std::string &s) {
  if (s == "connect") return Step::kConnect;
  if (s == "login") return Step::kLogin;
  if (s == "uid_query") return Step::kUidQuery;
  if (s == "command") return Step::kCommand;
  Fail("fault.step: unknown step \"" + s + "\"");
}

// A missing key means pppp, whatever DeviceConfig starts with; the text fields read after it in
// ParseLoginSide keep their defaults instead.
Network ParseNetwork(const json &j, const std::string &where) {
  const std::string network = j.value("network", std::string("pppp"));
  if (network == "ppcs") return Network::kPpcs;
  if (network == "pppp") return Network::kPppp;
  Fail(where + ": network must be ppcs or pppp");
}

// Builds a bit mask, so order and repeats don't matter: ["new", "plain", "new"] gives kLoginPlain
// | kLoginNewGen. The caller assigns the result, so a list replaces the default kinds rather than
// adding to them, and an empty list leaves no kind set.
uint32_t ParseLogins(const json &list, const std::string &where) {
  uint32_t logins = 0;
  for (const auto &k : list) {
    const std::string kind = k.get<std::string>();
    if (kind == "plain") {
      logins |= kLoginPlain;
    } else if (kind == "old") {
      logins |= kLoginOldGen;
    } else if (kind == "new") {
      logins |= kLoginNewGen;
    } else {
      Fail(std::string(where).append(": unknown login kind \"").append(kind).append("\""));
    }
  }
  return logins;
}

// Identity, credentials and the login side.
void ParseLoginSide(const json &j, const std::string &where, DeviceConfig *d) {
  d->network = ParseNetwork(j, where);
  // value() returns its second argument when the key is missing, which keeps the default. A key
  // that is present with the wrong type, such as a number here, throws and fails the document.
  d->user = j.value("user", d->user);
  d->password = j.value("password", d->password);
  d->serverText = j.value("server_text", d->serverText);
  d->reportedUid = j.value("reported_uid", d->reportedUid);
  d->rejectResult = j.value("reject_result", d->rejectResult);
  if (j.contains("logins")) d->logins = ParseLogins(j.at("logins"), where);
}

// The connection and login faults.
void ParseSessionFaults(const json &j, const std::string &where, DeviceConfig *d) {
  d->refuseConnect = j.value("refuse_connect", false);
  d->relayOnly = j.value("relay_only", false);
  d->rejectAllLogins = j.value("reject_logins", false);
  d->badUidChecksum = j.value("bad_uid_checksum", false);
  if (!j.contains("fault")) return;
  const json &f = j.at("fault");
  // Once "fault" is present, step and action are both required: at() throws for a missing key.
  // Only the command code is optional.
  d->faultStep = ParseStep(f.at("step").get<std::string>());
  const std::string action = f.at("action").get<std::string>();
  if (action == "drop") {
    d->faultAction = StepFault::kDrop;
  } else if (action == "stall") {
    d->faultAction = StepFault::kStall;
  } else if (action == "silence") {
    d->faultAction = StepFault::kSilence;
  } else {
    Fail(where + ": fault.action must be drop, stall or silence");
  }
  if (f.contains("command")) d->faultCommand = Code(f.at("command"), where + " fault.command");
}

// The built-in records of the command side.
void ParseRecords(const json &j, const std::string &where, DeviceConfig *d) {
  d->firmwareVersion = j.value("firmware", d->firmwareVersion);
  d->chipType = j.value("chip", d->chipType);
  d->answerProbe = j.value("answer_probe", d->answerProbe);
  if (j.contains("capabilities")) d->capabilities = Hex(j.at("capabilities"), where + " capabilities");
  d->badCapabilityChecksum = j.value("bad_capability_checksum", false);
  if (j.contains("main_video")) d->mainVideo = Video(j.at("main_video"), where + " main_video");
  if (j.contains("sub_video")) d->subVideo = Video(j.at("sub_video"), where + " sub_video");
  d->replyF002 = j.value("reply_f002", d->replyF002);
  d->pictureHeight = j.value("picture_height", d->pictureHeight);
  const uint32_t records = j.value("list_records", 0u);
  for (uint32_t i = 0; i < records; ++i) {
    ListRecord r{};
    // Gives each record a predictable pattern: byte k of record i is i + k modulo 256, so record 2
    // begins 2, 3, 4 and can be told from its neighbours by its first byte.
    for (size_t k = 0; k < r.size(); ++k)
      r[k] = static_cast<uint8_t>(i + k);
    d->listRecords.push_back(r);
  }
  d->recordsPerResponse = j.value("records_per_response", d->recordsPerResponse);
  // Byte i is i * 7 modulo 256: byte 36 is 252 and byte 37 wraps to 3. The pattern repeats every
  // 256 bytes.
  const uint32_t packetBytes = j.value("packet_bytes", 0u);
  for (uint32_t i = 0; i < packetBytes; ++i)
    d->packetData.push_back(static_cast<uint8_t>(i * 7));
  d->bytesPerPacket = j.value("bytes_per_packet", d->bytesPerPacket);
}

// The kinds are tried in the order refuse, no_answer, raw, reply, and the first match wins, so a
// body given beside "refuse": true is ignored. A "refuse": false counts as absent and falls
// through to the next test.
CommandRule ParseRule(const json &r, const std::string &where) {
  CommandRule rule;
  if (r.value("refuse", false)) {
    rule.kind = CommandRule::Kind::kRefuse;
  } else if (r.value("no_answer", false)) {
    rule.kind = CommandRule::Kind::kNoAnswer;
  } else if (r.contains("raw")) {
    rule.kind = CommandRule::Kind::kRaw;
    rule.body = Hex(r.at("raw"), where + " raw");
  } else if (r.contains("reply")) {
    rule.body = Hex(r.at("reply"), where + " reply");
  }
  // Read for each kind, but ApplyRule sends the result only with kReply; the delay and closeAfter
  // act on all kinds.
  rule.result = r.value("result", 0);
  rule.delayMs = r.value("delay_ms", 0u);
  rule.closeAfter = r.value("close_after", false);
  return rule;
}

void ParseRules(const json &j, const std::string &where, DeviceConfig *d) {
  if (!j.contains("commands")) return;
  // Object keys are text, so each is wrapped as a JSON string to go through Code. "0x4105" and
  // "16645" therefore name the same command, and the one visited later replaces the other.
  for (const auto &[key, r] : j.at("commands").items())
    d->commands[Code(json(key), where + " commands")] = ParseRule(r, where);
}

// The stream: what 0x1001 reports, the sources and the stream faults.
void ParseStream(const json &j, const std::string &where, DeviceConfig *d) {
  if (!j.contains("stream")) return;
  const json &st = j.at("stream");
  // value() on a non-object would throw as well, but this message names the device and the
  // section.
  if (!st.is_object()) Fail(where + " stream: expected an object");
  d->streamInfo.u8Codec = static_cast<uint8_t>(st.value("codec", static_cast<uint32_t>(d->streamInfo.u8Codec)));
  d->streamInfo.u32Width = st.value("width", d->streamInfo.u32Width);
  d->streamInfo.u32Height = st.value("height", d->streamInfo.u32Height);
  d->streamInfo.u32AudioType = st.value("audio_type", d->streamInfo.u32AudioType);
  const std::string source = st.value("source", std::string("synthetic"));
  if (source == "synthetic") {
    d->videoSource = VideoSource::kSynthetic;
  } else if (source == "h264") {
    d->videoSource = VideoSource::kH264;
  } else {
    Fail(where + " stream.source must be synthetic or h264");
  }
  d->syntheticFps = st.value("fps", d->syntheticFps);
  d->syntheticFrameBytes = st.value("frame_bytes", d->syntheticFrameBytes);
  d->syntheticGop = st.value("gop", d->syntheticGop);
  d->frameStamps = st.value("frame_stamps", d->frameStamps);
  d->audio = st.value("audio", d->audio);
  d->audioPackets = st.value("audio_packets", d->audioPackets);
  d->linkThrottleBps = st.value("throttle_bps", d->linkThrottleBps);
  // Everything below belongs to the faults object, so a new key of the stream itself has to be
  // read above this return.
  if (!st.contains("faults")) return;
  const json &f = st.at("faults");
  StreamFaults &k = d->streamFaults;
  k.silenceAfterFrames = f.value("silence_after", k.silenceAfterFrames);
  k.closeAfterFrames = f.value("close_after", k.closeAfterFrames);
  k.badMarkerAtFrame = f.value("bad_marker_at", k.badMarkerAtFrame);
  k.cutFrameAt = f.value("cut_frame_at", k.cutFrameAt);
  k.leadingNonKeyFrames = f.value("leading_non_key", k.leadingNonKeyFrames);
  k.refuseStarts = f.value("refuse_starts", k.refuseStarts);
}

// The SD card: its folder, the listed-only entries and the card's behaviour.
void ParseSdCard(const json &j, const std::string &where, DeviceConfig *d) {
  if (!j.contains("sdcard")) return;
  const json &c = j.at("sdcard");
  if (!c.is_object()) Fail(where + " sdcard: expected an object");
  d->recordingsFolder = c.value("folder", d->recordingsFolder);
  d->makeSampleRecordings = c.value("make_samples", d->makeSampleRecordings);
  d->extraRecords = c.value("extra_records", d->extraRecords);
  SdCardBehaviour &b = d->sdcard;
  b.search.packetBytes = c.value("packet_bytes", b.search.packetBytes);
  b.search.refuse = c.value("refuse_search", b.search.refuse);
  b.search.silent = c.value("silent_search", b.search.silent);
  b.playback.speedPercent = c.value("speed_percent", b.playback.speedPercent);
  b.playback.closeAfterFrames = c.value("playback_close_after", b.playback.closeAfterFrames);
  b.playback.silenceAfterFrames = c.value("playback_silence_after", b.playback.silenceAfterFrames);
  b.download.bytesPerSecond = c.value("bytes_per_second", b.download.bytesPerSecond);
  b.download.chunkBytes = c.value("chunk_bytes", b.download.chunkBytes);
  b.download.closeAfterRecords = c.value("download_close_after", b.download.closeAfterRecords);
  b.download.silenceAfterRecords = c.value("download_silence_after", b.download.silenceAfterRecords);
  b.download.badMarkerAtRecord = c.value("download_bad_marker_at", b.download.badMarkerAtRecord);
  b.download.stallInRecord = c.value("download_stall_in", b.download.stallInRecord);
  b.refusePlayback = c.value("refuse_playback", b.refusePlayback);
  b.refuseDownload = c.value("refuse_download", b.refuseDownload);
}

// A missing key returns the fallback, which ParseTalk sets to the device's current answer, so
// start and stop can be given independently.
TalkAnswer ParseTalkAnswer(const json &t, const char *key, TalkAnswer fallback, const std::string &where) {
  if (!t.contains(key)) return fallback;
  const std::string answer = t.at(key).get<std::string>();
  if (answer == "accept") return TalkAnswer::kAccept;
  if (answer == "refuse") return TalkAnswer::kRefuse;
  if (answer == "silent") return TalkAnswer::kSilent;
  Fail(where + " talk." + key + " must be accept, refuse or silent");
}

// Talk: the answers to 0x1011 / 0x1012 and the folder of the received audio.
void ParseTalk(const json &j, const std::string &where, DeviceConfig *d) {
  if (!j.contains("talk")) return;
  const json &t = j.at("talk");
  if (!t.is_object()) Fail(where + " talk: expected an object");
  d->talkStart = ParseTalkAnswer(t, "start", d->talkStart, where);
  d->talkStop = ParseTalkAnswer(t, "stop", d->talkStop, where);
  d->talkWavDir = t.value("wav_dir", d->talkWavDir);
}

DeviceConfig ParseDevice(const json &j) {
  if (!j.is_object()) Fail("device: expected an object");
  DeviceConfig d;
  // Read first because the uid is required and becomes part of where, which the later error
  // messages use to name the device.
  d.uid = j.at("uid").get<std::string>();
  const std::string where = "device " + d.uid;
  ParseLoginSide(j, where, &d);
  ParseSessionFaults(j, where, &d);
  ParseRecords(j, where, &d);
  ParseRules(j, where, &d);
  ParseStream(j, where, &d);
  ParseSdCard(j, where, &d);
  ParseTalk(j, where, &d);
  if (j.contains("pushes")) {
    std::string error;
    // ParsePushSchedule takes text and reports failure through a string, so the subtree is
    // serialised again and a failure is turned into the exception used here.
    if (!ParsePushSchedule(j.at("pushes").dump(), &d.pushes, &error)) Fail(where + " " + error);
  }
  return d;
}

}  // namespace

// high holds the first digit of a pair, or -1 between pairs. For "0a1B", 0 waits, a completes 0 *
// 16 + 10 = 10, then 1 and B give 27. Separators are skipped even inside a pair. On failure *out
// may hold the bytes decoded before the problem.
bool ParseHex(const std::string &text, std::vector<uint8_t> *out) {
  out->clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    if (high < 0) {
      high = v;
    } else {
      out->push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // A digit still waiting means an odd count: "abc" yields the byte 0xAB, leaves 12 in high and
  // returns false.
  return high < 0;
}

bool ParseDevices(const std::string &text, SimFile *out, std::string *error) {
  try {
    const json doc = json::parse(text);
    SimFile file;
    file.options.ppcsInitText = doc.value("ppcs_init_text", std::string());
    const json &devices = doc.at("devices");
    // Iterating over a JSON object would visit its values, so without this check an object of
    // devices would be accepted too.
    if (!devices.is_array()) Fail("devices: expected an array");
    for (const auto &d : devices)
      file.devices.push_back(ParseDevice(d));
    *out = std::move(file);
    return true;
  } catch (const std::exception &e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
}

bool LoadDevicesFile(const std::string &path, SimFile *out, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseDevices(text.str(), out, error);
}

}  // namespace rdz::sim
