// rdz_host: logs in to a camera through the client library and shows or changes
// its configuration, moves its PTZ head, asks the UID directory, records its
// stream, talks to it, and searches, plays and downloads its recordings.
//
//   rdz_host [--uid UID] [--user NAME] [--p2p A.B.C.D:PORT[,...]] [--enc KIND] COMMAND ...
//     info                               network type, firmware, chip type, capabilities
//     get --cmd CODE [--hex HEX | --file F] [--size N] [--out F]
//                                        N at most 5120 (one reply body), for the
//                                        list 0x417C and packets 0x4116 at most 1 MiB
//     set --cmd CODE (--hex HEX | --file F) [--reply-size N]   N at most 5120
//     ptz [--cmd 0x8101|0x8103] (--hex HEX | --file F)
//     uid [--remote]                     the UID cache, or the UID directory service
//     live [--seconds N] [--stream 1|2] [--out FILE.mp4|.mkv|.h264] [--key-timeout S]
//          [--progress auto|json|none]
//                                        receives the live stream, prints what arrived;
//                                        --out records N s by the camera's clock
//     snapshot --out FILE.jpg|.png       the first key frame as a picture
//     talk --wav FILE [--codec auto|alaw|g726]  sends a WAV file as talk audio in the
//                                        camera's audio type, in real time
//     events [--seconds N]               stream, alarm and HSR events as JSON lines
//     search --from TIME --to TIME [--ex]  the SD card's recordings in a time range
//     play --file ID --out FILE [--from TIME] [--seconds N] [--progress auto|json|none]
//     download --file ID --out FILE      the recording as the camera stores it; 'p'
//                                        pauses and resumes; FILE.mp4|.mkv converts
//                                        it on the way [--keep-av] [--audio A]
//     convert FILE.av --out FILE.mp4|.mkv [--audio auto|alaw|g726|none]
//                                        a downloaded recording, offline (no --uid)
//   --json on the subcommands that print data prints one JSON object instead.
//
// The password comes from RDZ_PASSWORD or from a prompt on the terminal without
// echo; it is never taken from the command line and never printed.
// Ctrl-C ends live, snapshot, talk, play and download early: a recording is
// finished as a shorter complete file under its name, a download keeps FILE.part.
// A second Ctrl-C ends the program at once. For events Ctrl-C is the normal end.
// Exit codes: 0 ok, 1 usage, 2 a library call failed, 3 a file could not be read
// or written, 4 no password could be had, 130 interrupted by Ctrl-C.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "commands.h"
#include "convert_command.h"
#include "host_util.h"
#include "media/media.h"
#include "terminal.h"
#include "tool_log.h"
#include "rdz/settings.h"


namespace {

using namespace rdz::host;

constexpr uint32_t kCmdDeviceInfo = QVP2P_CMD_DEVICE_INFO;
constexpr uint32_t kCmdCapabilities = QVP2P_CMD_CAPABILITIES;
constexpr uint32_t kCmdList = QVP2P_CMD_LIST;
constexpr uint32_t kDeviceInfoSize = QVP2P_DEVICE_INFO_SIZE;
constexpr uint32_t kFirmwareOffset = QVP2P_DEVICE_INFO_FIRMWARE_OFFSET;
constexpr uint32_t kChipTypeOffset = QVP2P_DEVICE_INFO_CHIP_OFFSET;
constexpr uint32_t kCapsSize = 256;
constexpr uint32_t kListRecordSize = 68;
constexpr uint32_t kDefaultGetSize = 1024;
constexpr size_t kMaxPayload = 5120;

const char *NetworkName(int32_t t) {
  switch (t) {
    case 0:
      return "LAN";
    case 1:
      return "P2P";
    case 2:
      return "relay";
    default:
      return "unknown";
  }
}

// Reads a text field that may fill its space without a terminator: strnlen stops at the first zero
// byte, at max, or at the buffer's end, whichever comes first. An offset past the end gives an
// empty string.
std::string TextAt(const std::vector<uint8_t> &buf, size_t offset, size_t max) {
  if (offset >= buf.size()) return {};
  const char *p = reinterpret_cast<const char *>(buf.data() + offset);
  return std::string(p, strnlen(p, std::min(max, buf.size() - offset)));
}

// The password from RDZ_PASSWORD, or typed on the terminal with echo off.
bool ReadPassword(std::string *out) {
  // A variable that is set but empty still counts as the password, so no prompt follows.
  if (const char *env = std::getenv("RDZ_PASSWORD")) {
    *out = env;
    return true;
  }
  return rdz_host::ReadSecretFromTerminal("Password: ", out);
}

// Both fields may be empty, but both cannot be given: the parser makes --hex and --file exclude
// each other.
struct PayloadOptions {
  std::string hex;
  std::string file;
};

// 0 with the payload read, else an exit code.
int LoadPayload(const PayloadOptions &o, std::vector<uint8_t> *out) {
  // With neither option the payload stays empty and the result is 0. That is right for get, which
  // may send nothing; Run refuses it for set and ptz.
  out->clear();
  if (!o.hex.empty()) {
    if (!ParseHex(o.hex, out)) {
      std::fprintf(stderr, "rdz_host: --hex: not a hex byte string\n");
      return kExitUsage;
    }
  } else if (!o.file.empty()) {
    std::ifstream in(o.file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "rdz_host: cannot read %s\n", o.file.c_str());
      return kExitFile;
    }
    // The file is taken as raw bytes, not as hex text.
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Applies to both sources and is inclusive: 5120 bytes pass, 5121 are a usage error.
  if (out->size() > kMaxPayload) {
    std::fprintf(stderr, "rdz_host: a payload holds at most %zu bytes\n", kMaxPayload);
    return kExitUsage;
  }
  return 0;
}

// The library for the process: started in the constructor, stopped at the end.
class Library {
 public:
  // The library is started here and not on construction, so that the caller gets the result code.
  // Only a result of 0 sets started_, and the destructor stops the library only then.
  int32_t Start(const std::string &ppcsText) {
    int32_t r = QVP2P_Init(QVP2P_INTERFACE_VERSION, ppcsText.c_str());
    started_ = r == 0;
    return r;
  }
  ~Library() {
    if (started_) QVP2P_DeInit();
  }

 private:
  bool started_ = false;
};

// One logged-in session, logged out at the end.
class Session {
 public:
  // The kind matters only when enc is true; a plain login ignores it. The login call receives the
  // address of h_, which starts as null.
  int32_t Open(const std::string &uid, const std::string &user, const std::string &password, bool enc, int kind) {
    return enc ? QVP2P_EncLogin(&h_, uid.c_str(), user.c_str(), password.c_str(), kind)
               : QVP2P_Login(&h_, uid.c_str(), user.c_str(), password.c_str());
  }
  // Goes by the handle and not by the login's result. A failed logout is printed but cannot change
  // the exit code, which has been chosen by then.
  ~Session() {
    if (h_ != nullptr) {
      int32_t r = QVP2P_Logout(h_);
      if (r != 0) LibraryError("QVP2P_Logout", r);
    }
  }
  QVP2P_HANDLE get() const { return h_; }

 private:
  QVP2P_HANDLE h_ = nullptr;
};

void PrintHex(const char *label, const uint8_t *data, size_t length) {
  std::printf("%s (%zu bytes): %s\n", label, length, ToHex(data, length).c_str());
}

// Adds the surrounding quotes itself, so the format strings use a bare %s for these values. Fixed
// names and hex text need no escaping and get their quotes in the format string.
std::string Quoted(const std::string &text) { return "\"" + JsonEscape(text) + "\""; }

// Makes all three library calls before printing, so a failure leaves no partial output on stdout.
int RunInfo(QVP2P_HANDLE h, const std::string &uid, bool json) {
  int32_t type = QVP2P_GetNetworkType(h);
  if (type < 0) return LibraryError("QVP2P_GetNetworkType", type);
  std::vector<uint8_t> info(kDeviceInfoSize, 0);
  int32_t r = QVP2P_GetConfig(h, kCmdDeviceInfo, info.data(), kDeviceInfoSize);
  if (r < 0) return LibraryError("QVP2P_GetConfig(0x4117)", r);
  std::vector<uint8_t> caps(kCapsSize, 0);
  int32_t n = QVP2P_GetConfig(h, kCmdCapabilities, caps.data(), kCapsSize);
  if (n < 0) return LibraryError("QVP2P_GetConfig(0xF005)", n);
  size_t bits = 0;
  // Counts set bits over the n bytes the call reported, not over the whole buffer: bytes 03 and 80
  // give 3. The same n limits the hex text.
  for (int32_t i = 0; i < n; ++i) bits += static_cast<size_t>(__builtin_popcount(caps[static_cast<size_t>(i)]));
  const std::string firmware = TextAt(info, kFirmwareOffset, kChipTypeOffset - kFirmwareOffset);
  const std::string chip = TextAt(info, kChipTypeOffset, kDeviceInfoSize - kChipTypeOffset);
  const std::string capsHex = ToHex(caps.data(), static_cast<size_t>(n));
  if (json) {
    std::printf("{\"uid\":%s,\"network\":%d,\"network_name\":\"%s\",\"firmware\":%s,\"chip\":%s,"
                "\"capabilities\":%zu,\"capability_set\":\"%s\"}\n",
                Quoted(uid).c_str(), type, NetworkName(type), Quoted(firmware).c_str(), Quoted(chip).c_str(), bits,
                capsHex.c_str());
    return kExitOk;
  }
  std::printf("uid: %s\n", uid.c_str());
  std::printf("network: %d (%s)\n", type, NetworkName(type));
  std::printf("firmware: %s\n", firmware.c_str());
  std::printf("chip: %s\n", chip.c_str());
  std::printf("capabilities: %zu set\n", bits);
  PrintHex("capability set", caps.data(), static_cast<size_t>(n));
  return kExitOk;
}

// One buffer carries the payload out and the reply back, so its size must suit both.
int RunGet(QVP2P_HANDLE h, uint32_t cmd, const std::vector<uint8_t> &payload, uint32_t size, const std::string &outFile,
           bool json) {
  // An explicit --size wins. Otherwise the payload's length is used, or 1024 without a payload, so
  // an 8-byte payload with no --size offers only 8 bytes for the reply.
  if (size == 0) size = payload.empty() ? kDefaultGetSize : static_cast<uint32_t>(payload.size());
  // The larger of the two sizes keeps the copy below within the buffer: with --size 4 and a
  // 16-byte payload it holds 16 bytes, though the call is told 4.
  std::vector<uint8_t> buf(std::max<size_t>(size, payload.size()), 0);
  std::copy(payload.begin(), payload.end(), buf.begin());
  int32_t r = QVP2P_GetConfig(h, cmd, buf.data(), size);
  if (r < 0) return LibraryError("QVP2P_GetConfig", r);
  size_t length = static_cast<size_t>(r);
  // Stays -1 for commands other than the list, so that a list with no records can still print a
  // count of 0.
  long long records = -1;
  if (cmd == kCmdList) {
    // The result counts the bytes sent; the buffer holds the count and the records.
    uint32_t count = buf.size() >= 4 ? static_cast<uint32_t>(buf[0] | buf[1] << 8 | buf[2] << 16 | buf[3] << 24) : 0;
    // Records start at byte 8 and take 68 bytes each, so 3 records give 8 + 3 * 68 = 212. The
    // count comes from the reply, hence the limit to the buffer's size.
    length = std::min<size_t>(buf.size(), 8 + static_cast<size_t>(count) * kListRecordSize);
    records = count;
  }
  if (!outFile.empty()) {
    // The file is finished before anything goes to stdout, so a write failure ends the command
    // without printing the reply.
    OutputFile out(outFile);
    std::string error;
    if (!out.Create(&error)) return Fail(kExitFile, error);
    std::ofstream f(out.part(), std::ios::binary);
    f.write(reinterpret_cast<const char *>(buf.data()), static_cast<std::streamsize>(length));
    // Closing flushes the stream, so the test below also catches errors that appear only then.
    // Commit must come after it, once the part file is complete.
    f.close();
    if (!f) return Fail(kExitFile, "cannot write " + outFile);
    if (!out.Commit(&error)) return Fail(kExitFile, error);
  }
  if (json) {
    std::printf("{\"command\":%u,\"length\":%zu,", cmd, length);
    if (records >= 0) std::printf("\"records\":%lld,", records);
    std::printf("\"reply\":\"%s\"}\n", ToHex(buf.data(), length).c_str());
    return kExitOk;
  }
  if (records >= 0) std::printf("records: %lld\n", records);
  PrintHex("reply", buf.data(), length);
  return kExitOk;
}

// The reply size picks the call: above 0 the extended one, which returns a reply, otherwise the
// plain one, which only reports acceptance.
int RunSet(QVP2P_HANDLE h, uint32_t cmd, const std::vector<uint8_t> &payload, uint32_t replySize, bool json) {
  if (replySize > 0) {
    std::vector<uint8_t> reply(replySize, 0);
    int32_t r = QVP2P_SetConfig_Ext(h, cmd, payload.data(), static_cast<int32_t>(payload.size()), reply.data(),
                                    replySize);
    if (r < 0) return LibraryError("QVP2P_SetConfig_Ext", r);
    // The result may be larger than the buffer, for example 40 with --reply-size 16. Then only the
    // length is printed, since ToHex would read past the end of reply. It still counts as success
    // because the call did not fail.
    if (static_cast<uint32_t>(r) > replySize) {
      if (json) {
        std::printf("{\"ok\":true,\"reply_length\":%d,\"fits\":false}\n", r);
      } else {
        std::printf("reply of %d bytes does not fit %u bytes\n", r, replySize);
      }
      return kExitOk;
    }
    if (json) {
      std::printf("{\"ok\":true,\"reply_length\":%d,\"reply\":\"%s\"}\n", r,
                  ToHex(reply.data(), static_cast<size_t>(r)).c_str());
    } else {
      PrintHex("reply", reply.data(), static_cast<size_t>(r));
    }
    return kExitOk;
  }
  int32_t r = QVP2P_SetConfig(h, static_cast<int32_t>(cmd), payload.data(), static_cast<int32_t>(payload.size()));
  if (r < 0) return LibraryError("QVP2P_SetConfig", r);
  std::printf(json ? "{\"ok\":true}\n" : "ok\n");
  return kExitOk;
}

// Run has already refused an empty payload, so there is at least one byte to send. Only a negative
// result is a failure.
int RunPtz(QVP2P_HANDLE h, uint32_t cmd, const std::vector<uint8_t> &payload, bool json) {
  int32_t r = QVP2P_PtzCtrl(h, static_cast<int32_t>(cmd), payload.data(), static_cast<int32_t>(payload.size()));
  if (r < 0) return LibraryError("QVP2P_PtzCtrl", r);
  std::printf(json ? "{\"ok\":true}\n" : "ok\n");
  return kExitOk;
}

// Needs a started library but no login. A lookup without a result prints its answer on stdout in
// the chosen format and still gives exit code 2, so scripts can use either.
int RunUid(const std::string &uid, bool remote, bool json) {
  UIDServeRecord record;
  std::memset(&record, 0, sizeof(record));
  int32_t r = remote ? QVP2P_RemoteQueryUIDServe(uid.c_str(), &record)
                     : QVP2P_LocalQueryUIDServe(uid.c_str(), &record);
  if (r != 0) {
    if (json) {
      std::printf("{\"uid\":%s,\"found\":false,\"result\":%d}\n", Quoted(uid).c_str(), r);
    } else {
      std::printf("uid %s: not found (%d)\n", uid.c_str(), r);
    }
    return kExitLibrary;
  }
  // The record's texts are fixed arrays, so the array size bounds the search for a terminator.
  const std::string prefix(record.szUidPrefix, strnlen(record.szUidPrefix, sizeof record.szUidPrefix));
  const std::string server(record.szServer, strnlen(record.szServer, sizeof record.szServer));
  // Only 0 selects the first name; every other value gets the second, and the number is printed
  // beside it.
  const char *platform = record.s32Platform == 0 ? "PPCS_API" : "PPPP_API";
  if (json) {
    std::printf("{\"uid\":%s,\"found\":true,\"prefix\":%s,\"platform\":%d,\"platform_name\":\"%s\","
                "\"encrypted\":%s,\"server\":%s}\n",
                Quoted(uid).c_str(), Quoted(prefix).c_str(), record.s32Platform, platform,
                record.s32Encrypt != 0 ? "true" : "false", Quoted(server).c_str());
    return kExitOk;
  }
  std::printf("prefix: %s\n", prefix.c_str());
  std::printf("platform: %d (%s)\n", record.s32Platform, platform);
  std::printf("login: %s\n", record.s32Encrypt != 0 ? "encrypted" : "plain");
  std::printf("server: %s\n", server.c_str());
  return kExitOk;
}

// An explicit login kind that the device refused. A device answers a login kind it
// does not speak as it answers a wrong password, so the library reports both as
// QVP2P_ERROR_PASSWORD; the message names the kind and both causes.
int LoginKindRefused(int kind) {
  const char *asked = kind == 1 ? "encrypted" : "plain";
  const char *other = kind == 1 ? "plain" : "encrypted";
  std::fprintf(stderr,
               "rdz_host: QVP2P_EncLogin: %d %s: the device refused the %s login (--enc %d). A device that does not "
               "speak that login kind refuses it just as it refuses a wrong user name or password; --enc %d asks for "
               "the %s login\n",
               QVP2P_ERROR_PASSWORD, ErrorName(QVP2P_ERROR_PASSWORD).c_str(), asked, kind, 1 - kind, other);
  return kExitLibrary;
}

constexpr const char *kHelpFooter = R"(
Environment:
  RDZ_PASSWORD         the camera's password; without it the password is asked
                       on the terminal with echo off (never taken from the
                       command line, never printed)
  RDZ_P2P_SERVER_ADDR  A.B.C.D:PORT of one P2P server that takes the place of
                       the servers of the host text (--p2p or the built-in one)
  RDZ_TRACE            stderr or a file: the client library writes every trace
                       line there as well (--log-level chooses what is printed
                       here)

Ctrl-C ends live, snapshot, talk, play and download early: a recording is
finished as a shorter complete file under its name, a download keeps FILE.part.
A second Ctrl-C ends the program at once. For events Ctrl-C is the normal end.

Exit status:
  0    ok
  1    usage: a bad option, argument or file name
  2    a library call failed (login, a command, the stream)
  3    a file could not be read or written
  4    no password could be had
  130  interrupted by Ctrl-C
)";

int Run(int argc, char **argv) {
  CLI::App app{"Logs in to a camera by UID and reads or changes its configuration."};
  app.require_subcommand(1);
  app.footer(kHelpFooter);
  app.set_version_flag("--version", std::string("rdz_host ") + QVP2P_GetLibraryVersionText(),
                       "print the program's version and exit");
  std::string logLevelText = "error";
  app.add_option("--log-level", logLevelText, rdz::tools::kLogLevelHelp)
      ->check(CLI::IsMember({"error", "warning", "info", "debug"}))
      ->capture_default_str();
  std::string uid, user = "admin", p2p;
  int encKind = -1;
  app.add_option("--uid", uid, "device UID");
  app.add_option("--user", user, "user name")->capture_default_str();
  app.add_option("--p2p", p2p, "PPCS servers as A.B.C.D:PORT[,...] (default: the built-in host text)");
  auto *enc = app.add_option("--enc", encKind, "log in with QVP2P_EncLogin and this kind: 1 encrypted, 0 plain")
                  ->check(CLI::IsMember({0, 1}));

  std::string cmdText;
  PayloadOptions payloadOpts;
  // Wider than the library's sizes, so that a huge value gets the bound's message.
  uint64_t size = 0, replySize = 0;
  std::string outFile;
  bool remote = false;
  auto addPayload = [&](CLI::App *sub) {
    auto *hex = sub->add_option("--hex", payloadOpts.hex, "payload as hex bytes");
    auto *file = sub->add_option("--file", payloadOpts.file, "payload from a file");
    hex->excludes(file);
  };

  auto *info = app.add_subcommand("info", "network type, firmware, chip type and capabilities");
  auto *get = app.add_subcommand("get", "send a command and print the reply (QVP2P_GetConfig)");
  get->add_option("--cmd", cmdText, "command code")->required();
  addPayload(get);
  get->add_option("--size", size,
                  "buffer size sent and filled (default: the payload's, or 1024); at most 5120, "
                  "for 0x417C and 0x4116 at most 1048576");
  get->add_option("--out", outFile, "also write the reply to a file");
  auto *set = app.add_subcommand("set", "send a command and wait for its acceptance (QVP2P_SetConfig)");
  set->add_option("--cmd", cmdText, "command code")->required();
  addPayload(set);
  set->add_option("--reply-size", replySize, "take a reply of up to N bytes (QVP2P_SetConfig_Ext), at most 5120");
  auto *ptz = app.add_subcommand("ptz", "a pan-tilt-zoom command, 0x8101 or 0x8103 (QVP2P_PtzCtrl)");
  cmdText = "0x8101";
  ptz->add_option("--cmd", cmdText, "command code")->capture_default_str();
  addPayload(ptz);
  auto *uidCmd = app.add_subcommand("uid", "look the UID up in the cache, or ask the directory with --remote");
  uidCmd->add_flag("--remote", remote, "ask the UID directory service");
  bool json = false;
  for (CLI::App *sub : {info, get, set, ptz, uidCmd})
    sub->add_flag("--json", json, "print one JSON object");

  LiveOptions liveOpts;
  auto *live = app.add_subcommand("live", "receive the live stream and print what arrived, or record it");
  live->add_option("--seconds", liveOpts.seconds, "how long to receive (with --out: by the camera's clock)")
      ->capture_default_str()
      ->check(CLI::Range(1u, 86400u));
  live->add_option("--stream", liveOpts.stream, "1 main stream, 2 sub stream")
      ->capture_default_str()
      ->check(CLI::IsMember({1, 2}));
  live->add_option("--out", liveOpts.out,
                   "record into FILE: .mp4 (H.264 + AAC), .mkv (H.264 + the camera's audio) or .h264 (raw Annex B)");
  live->add_option("--key-timeout", liveOpts.keyTimeout, "seconds to wait for the first key frame")
      ->capture_default_str()
      ->check(CLI::Range(1u, 3600u));
  live->add_flag("--json", liveOpts.json, "print one JSON object");
  live->add_option("--progress", liveOpts.progress,
                   "with --out: auto (a line on a terminal), json (JSON lines on stderr) or none")
      ->check(CLI::IsMember({"auto", "json", "none"}))
      ->capture_default_str();

  SnapshotOptions snapOpts;
  auto *snapshot = app.add_subcommand("snapshot", "write the first key frame of the live stream as a picture");
  snapshot->add_option("--out", snapOpts.out, "FILE.jpg or FILE.png")->required();
  snapshot->add_option("--stream", snapOpts.stream, "1 main stream, 2 sub stream")
      ->capture_default_str()
      ->check(CLI::IsMember({1, 2}));
  snapshot->add_option("--key-timeout", snapOpts.keyTimeout, "seconds to wait for the key frame")
      ->capture_default_str()
      ->check(CLI::Range(1u, 3600u));
  snapshot->add_flag("--json", snapOpts.json, "print one JSON object");

  TalkOptions talkOpts;
  auto *talk = app.add_subcommand(
      "talk", "send a WAV file to the camera's speaker in the camera's audio type (A-law or G.726-16, 8 kHz, real time)");
  talk->add_option("--wav", talkOpts.wav, "the WAV file")->required();
  talk->add_option("--codec", talkOpts.codec,
                   "auto (the camera's audio type, from its stream header), alaw or g726")
      ->check(CLI::IsMember({"auto", "alaw", "g726"}))
      ->capture_default_str();
  talk->add_flag("--json", talkOpts.json, "print one JSON object");

  EventsOptions eventsOpts;
  auto *events = app.add_subcommand("events", "print stream, alarm and HSR events as JSON lines until interrupted");
  events->add_option("--seconds", eventsOpts.seconds, "stop after N seconds (default: at Ctrl-C)")
      ->check(CLI::Range(1u, 86400u));
  events->add_option("--stream", eventsOpts.stream, "1 main stream, 2 sub stream")
      ->capture_default_str()
      ->check(CLI::IsMember({1, 2}));

  SearchOptions searchOpts;
  auto *search = app.add_subcommand("search", "list the SD card's recordings in a time range");
  search->add_option("--from", searchOpts.from, "YYYY-MM-DDThh:mm:ss")->required();
  search->add_option("--to", searchOpts.to, "YYYY-MM-DDThh:mm:ss")->required();
  search->add_flag("--ex", searchOpts.ex, "search with QVP2P_PBSearchEx");
  search->add_flag("--json", searchOpts.json, "print one JSON object");

  PlayOptions playOpts;
  auto *play = app.add_subcommand("play", "play a recording back into a file (.mp4, .mkv or .h264)");
  play->add_option("--file", playOpts.id, "recording id (from search)")->required();
  play->add_option("--out", playOpts.out, "the output file")->required();
  play->add_option("--from", playOpts.from, "start at YYYY-MM-DDThh:mm:ss (default: the recording's start)");
  play->add_option("--seconds", playOpts.seconds, "stop after N seconds of the recording")
      ->check(CLI::Range(1u, 86400u));
  play->add_option("--key-timeout", playOpts.keyTimeout, "seconds to wait for the first key frame")
      ->capture_default_str()
      ->check(CLI::Range(1u, 3600u));
  play->add_flag("--json", playOpts.json, "print one JSON object");
  play->add_option("--progress", playOpts.progress, "auto (a line on a terminal), json (JSON lines on stderr) or none")
      ->check(CLI::IsMember({"auto", "json", "none"}))
      ->capture_default_str();

  DownloadOptions downloadOpts;
  auto *download = app.add_subcommand("download", "download a recording as the camera stores it ('p' pauses)");
  download->add_option("--file", downloadOpts.id, "recording id (from search)")->required();
  download->add_option("--out", downloadOpts.out, "the output file")->required();
  download->add_option("--stall", downloadOpts.stallSeconds, "give up after N seconds without data")
      ->capture_default_str()
      ->check(CLI::Range(1u, 3600u));
  download->add_flag("--json", downloadOpts.json, "print one JSON object");
  download->add_flag("--keep-av", downloadOpts.keepAv, "with --out FILE.mp4|.mkv: keep the .av too, as FILE.av");
  download->add_option("--audio", downloadOpts.audio,
                       "with --out FILE.mp4|.mkv: the camera's audio, auto (told from the frames), alaw, g726 or none")
      ->check(CLI::IsMember({"auto", "alaw", "g726", "none"}))
      ->capture_default_str();

  ConvertCommandOptions convertOpts;
  auto *convert = app.add_subcommand("convert", "convert a downloaded recording (.av) to .mp4 or .mkv, offline");
  convert->add_option("file", convertOpts.in, "the .av file")->required();
  convert->add_option("--out", convertOpts.out,
                      "FILE.mp4 (H.264 + AAC, faststart) or FILE.mkv (H.264 + the camera's audio)")
      ->required();
  convert->add_option("--audio", convertOpts.audio,
                      "the camera's audio: auto (told from the frames), alaw, g726 or none")
      ->check(CLI::IsMember({"auto", "alaw", "g726", "none"}))
      ->capture_default_str();
  convert->add_flag("--json", convertOpts.json, "print one JSON object");
  convert->add_option("--progress", convertOpts.progress,
                      "auto (a line on a terminal), json (JSON lines on stderr) or none")
      ->check(CLI::IsMember({"auto", "json", "none"}))
      ->capture_default_str();

  const CLI::App *subcommands[] = {info, get, set, ptz, uidCmd, live, snapshot, talk, events, search, play, download, convert};
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // A word that names no subcommand leaves none parsed, which CLI11 reports as a
    // missing one: name the word instead.
    const std::vector<std::string> rest = app.remaining();
    if (dynamic_cast<const CLI::RequiredError *>(&e) != nullptr && app.get_subcommands().empty() && !rest.empty() &&
        rest.front().rfind('-', 0) != 0) {
      std::string names;
      for (const CLI::App *sub : subcommands) names += (names.empty() ? "" : ", ") + sub->get_name();
      std::fprintf(stderr, "rdz_host: unknown subcommand \"%s\"; the subcommands are %s\n", rest.front().c_str(),
                   names.c_str());
      return kExitUsage;
    }
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  // convert works on files alone: no library, no camera.
  if (convert->parsed()) {
    rdz::host::media::SetLogLevel(rdz::tools::LogLevelOf(logLevelText));
    return RunConvert(convertOpts);
  }
  if (uid.empty()) {
    std::fprintf(stderr, "rdz_host: --uid is required\n");
    return kExitUsage;
  }
  uint32_t cmd = 0;
  if ((get->parsed() || set->parsed() || ptz->parsed()) && !ParseCode(cmdText, &cmd)) {
    std::fprintf(stderr, "rdz_host: --cmd: not a command code: %s\n", cmdText.c_str());
    return kExitUsage;
  }
  // Buffer sizes are bounded before anything is allocated for them.
  if (get->parsed() && size > MaxReplySize(cmd)) {
    std::fprintf(stderr, "rdz_host: --size: at most %u bytes for command 0x%04X (%s)\n", MaxReplySize(cmd), cmd,
                 MaxReplySize(cmd) == kMaxReplyBody ? "one reply body; the list and packet commands 0x417C and 0x4116 "
                                                      "take up to 1048576"
                                                    : "the replies it gathers");
    return kExitUsage;
  }
  if (set->parsed() && replySize > kMaxReplyBody) {
    std::fprintf(stderr, "rdz_host: --reply-size: at most %u bytes (one reply body)\n", kMaxReplyBody);
    return kExitUsage;
  }
  std::vector<uint8_t> payload;
  if (int rc = LoadPayload(payloadOpts, &payload)) return rc;
  if ((set->parsed() || ptz->parsed()) && payload.empty()) {
    std::fprintf(stderr, "rdz_host: a payload is required (--hex or --file)\n");
    return kExitUsage;
  }

  std::string ppcsText = rdz::settings::kPpcsHostDefaultText;
  if (!p2p.empty()) {
    std::string error;
    if (!EncodeServerText(p2p, &ppcsText, &error)) {
      std::fprintf(stderr, "rdz_host: --p2p: %s\n", error.c_str());
      return kExitUsage;
    }
  }

  // Arguments and files first: a bad name or an unreadable file fails before any
  // network work. An output file is made under FILE.part and removed on failure.
  std::unique_ptr<OutputFile> outputFile;
  std::vector<int16_t> talkAudio;
  DeviceTime from, to;
  int prepared = 0;
  if (live->parsed()) prepared = PrepareLive(liveOpts, &outputFile);
  if (snapshot->parsed()) prepared = PrepareSnapshot(snapOpts, &outputFile);
  if (talk->parsed()) prepared = PrepareTalk(talkOpts, &talkAudio);
  if (search->parsed()) prepared = PrepareSearch(searchOpts, &from, &to);
  if (play->parsed()) prepared = PreparePlay(playOpts, &from, &outputFile);
  if (download->parsed()) prepared = PrepareDownload(downloadOpts, &outputFile);
  if (prepared != 0) return prepared;
  // The long-running subcommands end their work on Ctrl-C; one that comes during
  // the login ends the run after it, with the part file removed.
  const bool interruptible = live->parsed() || snapshot->parsed() || talk->parsed() || events->parsed() ||
                             play->parsed() || download->parsed();
  if (interruptible) CatchInterrupt();

  const int logLevel = rdz::tools::LogLevelOf(logLevelText);
  rdz::host::media::SetLogLevel(logLevel);
  Library library;
  if (int32_t r = library.Start(ppcsText); r != 0) return LibraryError("QVP2P_Init", r);
  if (int32_t r = rdz::tools::InstallLibraryLog("rdz_host", logLevel); r != 0)
    return LibraryError("QVP2P_SetLogCallBack", r);
  if (uidCmd->parsed()) return RunUid(uid, remote, json);

  std::string password;
  if (!ReadPassword(&password)) {
    std::fprintf(stderr, "rdz_host: no password: set RDZ_PASSWORD or run on a terminal\n");
    return kExitPassword;
  }
  Session session;
  int32_t r = session.Open(uid, user, password, enc->count() > 0, encKind);
  password.assign(password.size(), '\0');
  if (r != 0) {
    if (enc->count() > 0 && r == QVP2P_ERROR_PASSWORD) return LoginKindRefused(encKind);
    return LibraryError(enc->count() > 0 ? "QVP2P_EncLogin" : "QVP2P_Login", r);
  }
  if (interruptible && gInterrupted) return Fail(kExitInterrupted, "interrupted");

  QVP2P_HANDLE h = session.get();
  if (info->parsed()) return RunInfo(h, uid, json);
  if (get->parsed()) return RunGet(h, cmd, payload, static_cast<uint32_t>(size), outFile, json);
  if (set->parsed()) return RunSet(h, cmd, payload, static_cast<uint32_t>(replySize), json);
  if (ptz->parsed()) return RunPtz(h, cmd, payload, json);
  if (live->parsed()) return RunLive(h, liveOpts, outputFile.get());
  if (snapshot->parsed()) return RunSnapshot(h, snapOpts, outputFile.get());
  if (talk->parsed()) return RunTalk(h, talkOpts, talkAudio);
  if (events->parsed()) return RunEvents(h, eventsOpts);
  if (search->parsed()) return RunSearch(h, searchOpts, from, to);
  if (play->parsed()) return RunPlay(h, playOpts, from, outputFile.get());
  if (download->parsed()) return RunDownload(h, downloadOpts, outputFile.get());
  return kExitUsage;
}

}  // namespace

// CLI11 and the standard library may throw (a bad option, no memory): the
// program ends with a message and a failure code, not with std::terminate.
int main(int argc, char **argv) {
  // Catching here also makes sure the stack is unwound, so the session's logout and the library's
  // stop run before the message is printed.
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "rdz_host: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "rdz_host: unexpected failure\n");
  }
  // Reached only after an exception, which therefore shares its exit code with a usage error.
  return kExitUsage;
}
