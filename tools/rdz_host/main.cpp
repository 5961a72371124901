// rdz_host: logs in to a camera through the client library and shows or changes
// its configuration, moves its PTZ head, or asks the UID directory.
//
//   rdz_host [--uid UID] [--user NAME] [--p2p A.B.C.D:PORT[,...]] [--enc KIND] COMMAND ...
//     info                               network type, firmware, chip type, capabilities
//     get --cmd CODE [--hex HEX | --file F] [--size N] [--out F]
//     set --cmd CODE (--hex HEX | --file F) [--reply-size N]
//     ptz [--cmd 0x8101|0x8103] (--hex HEX | --file F)
//     uid [--remote]                     the UID cache, or the UID directory service
//     live [--seconds N] [--stream 1|2] [--out FILE.h264]
//                                        receives the live stream, prints what arrived;
//                                        --out writes the video as raw Annex B
//
// The password comes from RDZ_PASSWORD or from a prompt on the terminal without
// echo; it is never taken from the command line and never printed.
// Exit codes: 0 ok, 1 usage, 2 a library call failed, 3 a file could not be read
// or written, 4 no password could be had.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "host_util.h"
#include "live_stats.h"
#include "terminal.h"
#include "rdz/settings.h"

namespace {

using namespace rdz::host;

constexpr uint32_t kCmdDeviceInfo = 0x4117;
constexpr uint32_t kCmdCapabilities = 0xF005;
constexpr uint32_t kCmdList = 0x417C;
constexpr uint32_t kDeviceInfoSize = 376;
constexpr uint32_t kFirmwareOffset = 72;
constexpr uint32_t kChipTypeOffset = 212;
constexpr uint32_t kCapsSize = 256;
constexpr uint32_t kListRecordSize = 68;
constexpr uint32_t kDefaultGetSize = 1024;
constexpr size_t kMaxPayload = 5120;

int LibraryError(const char *call, int32_t code) {
  std::fprintf(stderr, "rdz_host: %s: %d %s (%s)\n", call, code, ErrorName(code).c_str(), ErrorMessage(code).c_str());
  return kExitLibrary;
}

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

std::string TextAt(const std::vector<uint8_t> &buf, size_t offset, size_t max) {
  if (offset >= buf.size()) return {};
  const char *p = reinterpret_cast<const char *>(buf.data() + offset);
  return std::string(p, strnlen(p, std::min(max, buf.size() - offset)));
}

// The password from RDZ_PASSWORD, or typed on the terminal with echo off.
bool ReadPassword(std::string *out) {
  if (const char *env = std::getenv("RDZ_PASSWORD")) {
    *out = env;
    return true;
  }
  return rdz_host::ReadSecretFromTerminal("Password: ", out);
}

struct PayloadOptions {
  std::string hex;
  std::string file;
};

// 0 with the payload read, else an exit code.
int LoadPayload(const PayloadOptions &o, std::vector<uint8_t> *out) {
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
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (out->size() > kMaxPayload) {
    std::fprintf(stderr, "rdz_host: a payload holds at most %zu bytes\n", kMaxPayload);
    return kExitUsage;
  }
  return 0;
}

// The library for the process: started in the constructor, stopped at the end.
class Library {
 public:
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
  int32_t Open(const std::string &uid, const std::string &user, const std::string &password, bool enc, int kind) {
    return enc ? QVP2P_EncLogin(&h_, uid.c_str(), user.c_str(), password.c_str(), kind)
               : QVP2P_Login(&h_, uid.c_str(), user.c_str(), password.c_str());
  }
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

int RunInfo(QVP2P_HANDLE h, const std::string &uid) {
  int32_t type = QVP2P_GetNetworkType(h);
  if (type < 0) return LibraryError("QVP2P_GetNetworkType", type);
  std::vector<uint8_t> info(kDeviceInfoSize, 0);
  int32_t r = QVP2P_GetConfig(h, kCmdDeviceInfo, info.data(), kDeviceInfoSize);
  if (r < 0) return LibraryError("QVP2P_GetConfig(0x4117)", r);
  std::vector<uint8_t> caps(kCapsSize, 0);
  int32_t n = QVP2P_GetConfig(h, kCmdCapabilities, caps.data(), kCapsSize);
  if (n < 0) return LibraryError("QVP2P_GetConfig(0xF005)", n);
  size_t bits = 0;
  for (int32_t i = 0; i < n; ++i) bits += static_cast<size_t>(__builtin_popcount(caps[static_cast<size_t>(i)]));
  std::printf("uid: %s\n", uid.c_str());
  std::printf("network: %d (%s)\n", type, NetworkName(type));
  std::printf("firmware: %s\n", TextAt(info, kFirmwareOffset, kChipTypeOffset - kFirmwareOffset).c_str());
  std::printf("chip: %s\n", TextAt(info, kChipTypeOffset, kDeviceInfoSize - kChipTypeOffset).c_str());
  std::printf("capabilities: %zu set\n", bits);
  PrintHex("capability set", caps.data(), static_cast<size_t>(n));
  return kExitOk;
}

int RunGet(QVP2P_HANDLE h, uint32_t cmd, const std::vector<uint8_t> &payload, uint32_t size, const std::string &outFile) {
  if (size == 0) size = payload.empty() ? kDefaultGetSize : static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> buf(std::max<size_t>(size, payload.size()), 0);
  std::copy(payload.begin(), payload.end(), buf.begin());
  int32_t r = QVP2P_GetConfig(h, cmd, buf.data(), size);
  if (r < 0) return LibraryError("QVP2P_GetConfig", r);
  size_t length = static_cast<size_t>(r);
  if (cmd == kCmdList) {
    // The result counts the bytes sent; the buffer holds the count and the records.
    uint32_t count = buf.size() >= 4 ? static_cast<uint32_t>(buf[0] | buf[1] << 8 | buf[2] << 16 | buf[3] << 24) : 0;
    length = std::min<size_t>(buf.size(), 8 + static_cast<size_t>(count) * kListRecordSize);
    std::printf("records: %u\n", count);
  }
  PrintHex("reply", buf.data(), length);
  if (!outFile.empty()) {
    std::ofstream out(outFile, std::ios::binary);
    out.write(reinterpret_cast<const char *>(buf.data()), static_cast<std::streamsize>(length));
    if (!out) {
      std::fprintf(stderr, "rdz_host: cannot write %s\n", outFile.c_str());
      return kExitFile;
    }
  }
  return kExitOk;
}

int RunSet(QVP2P_HANDLE h, uint32_t cmd, const std::vector<uint8_t> &payload, uint32_t replySize) {
  if (replySize > 0) {
    std::vector<uint8_t> reply(replySize, 0);
    int32_t r = QVP2P_SetConfig_Ext(h, cmd, payload.data(), static_cast<int32_t>(payload.size()), reply.data(),
                                    replySize);
    if (r < 0) return LibraryError("QVP2P_SetConfig_Ext", r);
    if (static_cast<uint32_t>(r) > replySize) {
      std::printf("reply of %d bytes does not fit %u bytes\n", r, replySize);
      return kExitOk;
    }
    PrintHex("reply", reply.data(), static_cast<size_t>(r));
    return kExitOk;
  }
  int32_t r = QVP2P_SetConfig(h, static_cast<int32_t>(cmd), payload.data(), static_cast<int32_t>(payload.size()));
  if (r < 0) return LibraryError("QVP2P_SetConfig", r);
  std::printf("ok\n");
  return kExitOk;
}

int RunPtz(QVP2P_HANDLE h, uint32_t cmd, const std::vector<uint8_t> &payload) {
  int32_t r = QVP2P_PtzCtrl(h, static_cast<int32_t>(cmd), payload.data(), static_cast<int32_t>(payload.size()));
  if (r < 0) return LibraryError("QVP2P_PtzCtrl", r);
  std::printf("ok\n");
  return kExitOk;
}

volatile std::sig_atomic_t gInterrupted = 0;
void OnInterrupt(int) { gInterrupted = 1; }

// What the stream callback feeds: counted, and the video written out when asked.
struct LiveSink {
  std::mutex lock;
  LiveStats stats;
  std::FILE *out = nullptr;
  bool writeFailed = false;
};

void QVP2P_CDECL OnLiveFrame(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
  auto *sink = static_cast<LiveSink *>(user);
  const auto *bytes = static_cast<const uint8_t *>(data);
  std::lock_guard<std::mutex> guard(sink->lock);
  uint64_t before = sink->stats.videoFrames();
  if (!sink->stats.Add(type, bytes, length)) return;
  if (sink->out != nullptr && sink->stats.videoFrames() != before) {
    constexpr uint32_t kAvHeaderSize = 16;
    if (std::fwrite(bytes + kAvHeaderSize, 1, length - kAvHeaderSize, sink->out) != length - kAvHeaderSize)
      sink->writeFailed = true;
  }
}

int RunLive(QVP2P_HANDLE h, int32_t stream, uint32_t seconds, const std::string &outFile) {
  LiveSink sink;
  if (!outFile.empty()) {
    sink.out = std::fopen(outFile.c_str(), "wb");
    if (sink.out == nullptr) {
      std::fprintf(stderr, "rdz_host: cannot write %s\n", outFile.c_str());
      return kExitFile;
    }
  }
  QVP2P_SetStreamCallBack(h, OnLiveFrame, &sink);
  std::signal(SIGINT, OnInterrupt);
  auto started = std::chrono::steady_clock::now();
  int32_t r = QVP2P_StartStream(h, stream, 0);
  if (r != 0) {
    if (sink.out != nullptr) std::fclose(sink.out);
    if (!outFile.empty()) std::remove(outFile.c_str());
    return LibraryError("QVP2P_StartStream", r);
  }
  auto deadline = started + std::chrono::seconds(seconds);
  while (gInterrupted == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  QVP2P_StopStream(h);
  QVP2P_SetStreamCallBack(h, nullptr, nullptr);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::lock_guard<std::mutex> guard(sink.lock);
  const LiveStats &st = sink.stats;
  bool outFailed = sink.writeFailed;
  if (sink.out != nullptr && std::fclose(sink.out) != 0) outFailed = true;
  if (st.header().seen)
    std::printf("stream: %ux%u, %s, audio type %u\n", st.header().width, st.header().height,
                st.header().flag == 0x54565848 ? "HXVT" : "HXVS", st.header().audioType);
  std::printf("video frames: %llu (key frames %llu), %llu bytes\n", static_cast<unsigned long long>(st.videoFrames()),
              static_cast<unsigned long long>(st.keyFrames()), static_cast<unsigned long long>(st.videoBytes()));
  std::printf("audio frames: %llu, %llu bytes\n", static_cast<unsigned long long>(st.audioFrames()),
              static_cast<unsigned long long>(st.audioBytes()));
  std::printf("frame rate: %.2f fps by the camera's clock, %.2f fps received over %.1f s\n", st.CameraFrameRate(),
              wall > 0 ? static_cast<double>(st.videoFrames()) / wall : 0.0, wall);
  if (st.malformed() != 0) std::printf("malformed deliveries: %llu\n", static_cast<unsigned long long>(st.malformed()));
  if (outFailed) {
    std::fprintf(stderr, "rdz_host: writing %s failed\n", outFile.c_str());
    std::remove(outFile.c_str());
    return kExitFile;
  }
  if (st.keyFrames() == 0) {
    std::fprintf(stderr, "rdz_host: no key frame arrived\n");
    if (!outFile.empty()) std::remove(outFile.c_str());
    return kExitLibrary;
  }
  if (!outFile.empty()) std::printf("saved: %s\n", outFile.c_str());
  return kExitOk;
}

int RunUid(const std::string &uid, bool remote) {
  UIDServeRecord record;
  std::memset(&record, 0, sizeof(record));
  int32_t r = remote ? QVP2P_RemoteQueryUIDServe(uid.c_str(), &record)
                     : QVP2P_LocalQueryUIDServe(uid.c_str(), &record);
  if (r != 0) {
    std::printf("uid %s: not found (%d)\n", uid.c_str(), r);
    return kExitLibrary;
  }
  std::printf("prefix: %.16s\n", record.szUidPrefix);
  std::printf("platform: %d (%s)\n", record.s32Platform, record.s32Platform == 0 ? "PPCS_API" : "PPPP_API");
  std::printf("login: %s\n", record.s32Encrypt != 0 ? "encrypted" : "plain");
  std::printf("server: %.512s\n", record.szServer);
  return kExitOk;
}

int Run(int argc, char **argv) {
  CLI::App app{"Logs in to a camera by UID and reads or changes its configuration."};
  app.require_subcommand(1);
  std::string uid, user = "admin", p2p;
  int encKind = -1;
  app.add_option("--uid", uid, "device UID");
  app.add_option("--user", user, "user name")->capture_default_str();
  app.add_option("--p2p", p2p, "PPCS servers as A.B.C.D:PORT[,...] (default: the built-in host text)");
  auto *enc = app.add_option("--enc", encKind, "log in with QVP2P_EncLogin and this kind (1 encrypted, else plain)");

  std::string cmdText;
  PayloadOptions payloadOpts;
  uint32_t size = 0, replySize = 0;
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
  get->add_option("--size", size, "buffer size sent and filled (default: the payload's, or 1024)");
  get->add_option("--out", outFile, "also write the reply to a file");
  auto *set = app.add_subcommand("set", "send a command and wait for its acceptance (QVP2P_SetConfig)");
  set->add_option("--cmd", cmdText, "command code")->required();
  addPayload(set);
  set->add_option("--reply-size", replySize, "take a reply of up to N bytes (QVP2P_SetConfig_Ext)");
  auto *ptz = app.add_subcommand("ptz", "a pan-tilt-zoom command, 0x8101 or 0x8103 (QVP2P_PtzCtrl)");
  cmdText = "0x8101";
  ptz->add_option("--cmd", cmdText, "command code")->capture_default_str();
  addPayload(ptz);
  auto *uidCmd = app.add_subcommand("uid", "look the UID up in the cache, or ask the directory with --remote");
  uidCmd->add_flag("--remote", remote, "ask the UID directory service");
  int32_t stream = 1;
  uint32_t seconds = 5;
  std::string liveOut;
  auto *live = app.add_subcommand("live", "receive the live stream and print what arrived");
  live->add_option("--seconds", seconds, "how long to receive")->capture_default_str()->check(CLI::Range(1u, 86400u));
  live->add_option("--stream", stream, "1 main stream, 2 sub stream")->capture_default_str()->check(CLI::IsMember({1, 2}));
  live->add_option("--out", liveOut, "write the video as a raw H.264 Annex B file");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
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

  Library library;
  if (int32_t r = library.Start(ppcsText); r != 0) return LibraryError("QVP2P_Init", r);
  if (uidCmd->parsed()) return RunUid(uid, remote);

  std::string password;
  if (!ReadPassword(&password)) {
    std::fprintf(stderr, "rdz_host: no password: set RDZ_PASSWORD or run on a terminal\n");
    return kExitPassword;
  }
  Session session;
  int32_t r = session.Open(uid, user, password, enc->count() > 0, encKind);
  password.assign(password.size(), '\0');
  if (r != 0) return LibraryError(enc->count() > 0 ? "QVP2P_EncLogin" : "QVP2P_Login", r);

  if (info->parsed()) return RunInfo(session.get(), uid);
  if (get->parsed()) return RunGet(session.get(), cmd, payload, size, outFile);
  if (set->parsed()) return RunSet(session.get(), cmd, payload, replySize);
  if (ptz->parsed()) return RunPtz(session.get(), cmd, payload);
  if (live->parsed()) return RunLive(session.get(), stream, seconds, liveOut);
  return kExitUsage;
}

}  // namespace

// CLI11 and the standard library may throw (a bad option, no memory): the
// program ends with a message and a failure code, not with std::terminate.
int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "rdz_host: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "rdz_host: unexpected failure\n");
  }
  return kExitUsage;
}
