// The console's recordings against the camera simulator's SD card through our P2P
// libraries and the P2P server program: searches by day and range list what the
// card holds (and what rdz_host lists), one recording's metadata, MP4 downloads
// (ffprobe reads them; one camera download per recording however many ask; a
// camera that vanishes leaves no file), playback over a WebSocket with seek and
// pause (ffprobe reads its fragments), and bad input.
// HTTP is spoken over plain sockets, so that malformed requests can be sent too.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/process.h"
#include "camera_sim.h"
#include "gateway_harness.h"
#include "host_util.h"

namespace rdz {
namespace {

using nlohmann::json;

constexpr const char *kUidCam = "AAAA-760001-BCDEF";     // the sample clips on its card
constexpr const char *kUidBare = "AAAA-760002-BCDEF";    // a card without files
constexpr const char *kUidPaced = "AAAA-760003-BCDEF";   // sends its downloads slowly
constexpr const char *kUidVanish = "AAAA-760004-BCDEF";  // its session closes in a download
constexpr const char *kCameraPassword = "cam-pass-7";
constexpr const char *kViewerPassword = "viewer pass 7";
constexpr const char *kOperatorPassword = "op pass 7";
// The sample clips: 4, 5 and 6 seconds, ten minutes apart.
const std::vector<std::string> kClips = {"20240101T100000", "20240101T101000", "20240101T102000"};

std::string Tmp(const std::string &name) {
  return ::testing::TempDir() + "console_rec_" + std::to_string(::getpid()) + "_" + name;
}

using gwtest::Slurp;

int Connect(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval limit{60, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool SendAll(int fd, const std::string &bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

struct Reply {
  int status = 0;
  std::string head, body;
  std::string Header(const std::string &name) const {
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      const size_t colon = line.find(':');
      if (colon == name.size() && g_ascii_strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
        return line.substr(colon + 1 + (line.size() > colon + 1 && line[colon + 1] == ' ' ? 1 : 0));
      at = end;
    }
    return "";
  }
  json Json() const { return json::parse(body, nullptr, false); }
};

// One request; the connection closes after the answer.
Reply Http(uint16_t port, const std::string &method, const std::string &path, const std::string &cookie = "",
           const std::string &body = "") {
  std::string req =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: rdz_session=" + cookie + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  Reply r;
  const int fd = Connect(port);
  if (fd < 0) return r;
  (void)SendAll(fd, req + "\r\n" + body);
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(all.c_str() + 9);
  r.head = all.substr(0, end + 2);
  r.body = all.substr(end + 4);
  return r;
}

std::string TokenOf(const Reply &r) {
  const std::string c = r.Header("Set-Cookie");
  const std::string key = "rdz_session=";
  if (c.rfind(key, 0) != 0) return "";
  return c.substr(key.size(), c.find(';') - key.size());
}

// A WebSocket client of the smallest kind: masked frames out, whole frames in.
class WebSocket {
 public:
  // The handshake's status: 101 when upgraded.
  int Open(uint16_t port, const std::string &path, const std::string &cookie) {
    fd_ = Connect(port);
    if (fd_ < 0) return 0;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: rdz_session=" +
                      cookie + "\r\n\r\n";
    if (!SendAll(fd_, req)) return 0;
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!Fill()) return 0;
    const size_t end = buf_.find("\r\n\r\n");
    const int status = buf_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(buf_.c_str() + 9) : 0;
    buf_.erase(0, end + 4);
    return status;
  }
  ~WebSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Send(int opcode, const std::string &payload) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    const size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i)
      f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return SendAll(fd_, f);
  }
  bool SendText(const std::string &text) { return Send(1, text); }
  // The next frame that is not a ping or pong; false when none came.
  bool Read(int *opcode, std::string *payload) {
    for (;;) {
      while (buf_.size() < 2)
        if (!Fill()) return false;
      const auto b = [&](size_t i) { return static_cast<uint8_t>(buf_[i]); };
      size_t len = b(1) & 0x7f, at = 2;
      if (len == 126) {
        while (buf_.size() < 4)
          if (!Fill()) return false;
        len = static_cast<size_t>(b(2)) << 8 | b(3);
        at = 4;
      } else if (len == 127) {
        while (buf_.size() < 10)
          if (!Fill()) return false;
        len = 0;
        for (int i = 0; i < 8; ++i)
          len = len << 8 | b(2 + static_cast<size_t>(i));
        at = 10;
      }
      while (buf_.size() < at + len)
        if (!Fill()) return false;
      const int op = b(0) & 0x0f;
      std::string p = buf_.substr(at, len);
      buf_.erase(0, at + len);
      if (op == 9 || op == 10) continue;
      *opcode = op;
      *payload = p;
      return true;
    }
  }
  // The next text message as JSON, binary messages before it kept in *binaries
  // (when given); null at a close (its code in *closeCode) or the end.
  json NextText(std::vector<std::string> *binaries = nullptr, int *closeCode = nullptr, std::string *reason = nullptr) {
    int op = 0;
    std::string p;
    while (Read(&op, &p)) {
      if (op == 2) {
        if (binaries != nullptr) binaries->push_back(p);
        continue;
      }
      if (op == 1) return json::parse(p, nullptr, false);
      if (op == 8) {
        if (closeCode != nullptr)
          *closeCode = p.size() >= 2 ? (static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1])) : 1005;
        if (reason != nullptr && p.size() > 2) *reason = p.substr(2);
        (void)Send(8, p.substr(0, 2));
        return nullptr;
      }
    }
    return nullptr;
  }
  // The close code the server sent, skipping what comes before it.
  int WaitClose(std::string *reason = nullptr) {
    int code = 0;
    for (;;) {
      const json j = NextText(nullptr, &code, reason);
      if (j.is_null()) return code;
    }
  }

 private:
  bool Fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// The decode time (ms) of a fragment's tfdt box, or -1.
int64_t DecodeTimeOf(const std::string &fragment) {
  const size_t at = fragment.find("tfdt");
  if (at == std::string::npos || at + 16 > fragment.size()) return -1;
  uint64_t v = 0;
  const size_t from = at + 8, n = fragment[at + 4] == 1 ? 8 : 4;
  for (size_t i = 0; i < n; ++i)
    v = v << 8 | static_cast<uint8_t>(fragment[from + i]);
  return static_cast<int64_t>(v);
}

constexpr int kLineWaitMs = 20000;

struct ToolResult {
  int rc = -1;
  std::string out;
};

ToolResult RunTool(const std::vector<std::string> &argv, const std::vector<std::pair<std::string, std::string>> &env,
                   const std::string &tag) {
  ToolResult r;
  proc::ChildProcess p;
  proc::ProcessOptions o;
  o.argv = argv;
  o.env = env;
  o.stdoutTo = proc::Output::kFile;
  o.stdoutFile = Tmp(tag + ".out");
  o.stderrTo = proc::Output::kFile;
  o.stderrFile = Tmp(tag + ".err");
  if (!p.Start(o)) return r;
  const proc::WaitResult w = p.Wait(120000);
  if (!w.exited) {
    p.Kill();
    (void)p.Wait(10000);
    return r;
  }
  r.rc = w.exitCode;
  r.out = Slurp(o.stdoutFile);
  return r;
}

class ConsoleRecordingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    p2pPort_ = net::FreeLoopbackPort();
    std::string text, error;
    ASSERT_TRUE(host::EncodeServerText("127.0.0.1:" + std::to_string(p2pPort_), &text, &error)) << error;
    server_ = new proc::ChildProcess;
    proc::ProcessOptions so;
    so.argv = {RDZ_P2P_SERVER_PATH, "--listen", "127.0.0.1:" + std::to_string(p2pPort_), "--relay", "127.2.0.1:0"};
    so.stdoutTo = proc::Output::kPipe;
    ASSERT_TRUE(server_->Start(so));
    ASSERT_TRUE(gwtest::WaitLine(server_, "ready", kLineWaitMs));

    const auto device = [](const char *uid, const std::string &folder) {
      sim::DeviceConfig d;
      d.uid = uid;
      d.network = sim::Network::kPpcs;
      d.password = kCameraPassword;
      d.videoSource = sim::VideoSource::kH264;
      d.streamInfo.u32Width = 320;
      d.streamInfo.u32Height = 240;
      d.streamInfo.u32AudioType = 0;
      d.recordingsFolder = folder;
      d.makeSampleRecordings = !folder.empty();
      return d;
    };
    for (const char *card : {"card", "card_paced", "card_vanish", "gwtmp"})
      (void)std::system(("rm -rf '" + Tmp(card) + "'").c_str());
    sim::DeviceConfig paced = device(kUidPaced, Tmp("card_paced"));
    paced.sdcard.download.bytesPerSecond = 100000;
    paced.sdcard.download.chunkBytes = 8192;
    sim::DeviceConfig vanish = device(kUidVanish, Tmp("card_vanish"));
    vanish.sdcard.download.chunkBytes = 4096;
    vanish.sdcard.download.closeAfterRecords = 6;
    vanish.sdcard.playback.closeAfterFrames = 40;
    sim_ = new sim::Simulator;
    sim::Options opt;
    opt.ppcsInitText = text;
    ASSERT_EQ(sim_->Start({device(kUidCam, Tmp("card")), device(kUidBare, ""), paced, vanish}, opt), 0);

    gateway_ = new proc::ChildProcess;
    httpPort_ = StartGateway(gateway_, false, "suite");
    ASSERT_NE(httpPort_, 0) << Slurp(Tmp("suite.err"));
    view_ = Login(httpPort_, "view", kViewerPassword);
    op_ = Login(httpPort_, "op", kOperatorPassword);
    ASSERT_FALSE(view_.empty());
    ASSERT_FALSE(op_.empty());
    // A second gateway that allows downloads, its cache under a folder of ours.
    ASSERT_EQ(::mkdir(Tmp("gwtmp").c_str(), 0700), 0);
    downloads_ = new proc::ChildProcess;
    dlPort_ = StartGateway(downloads_, true, "downloads");
    ASSERT_NE(dlPort_, 0) << Slurp(Tmp("downloads.err"));
    dlView_ = Login(dlPort_, "view", kViewerPassword);
    ASSERT_FALSE(dlView_.empty());
  }

  static void TearDownTestSuite() {
    if (sim_ != nullptr) sim_->Stop();
    for (proc::ChildProcess **gw : {&gateway_, &downloads_}) {
      if (*gw == nullptr) continue;
      (*gw)->Terminate();
      const proc::WaitResult w = (*gw)->Wait(30000);
      EXPECT_TRUE(w.exited && w.exitCode == 0) << "gateway exit " << w.exitCode;
      delete *gw;
      *gw = nullptr;
    }
    // The gateway removes its download cache when it stops.
    EXPECT_TRUE(CacheFiles().empty());
    delete sim_;
    sim_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  static std::string HashOf(const std::string &password) {
    proc::ChildProcess p;
    proc::ProcessOptions o;
    o.argv = {RDZ_GATEWAY_PATH, "hash-password", "--iterations", "10000"};
    o.stdinFrom = proc::Input::kPipe;
    o.stdoutTo = proc::Output::kPipe;
    if (!p.Start(o)) return "";
    p.WriteInput(password + "\n");
    p.CloseInput();
    std::string line;
    if (p.ReadLine(&line, 10000) != proc::LineResult::kLine) line.clear();
    const proc::WaitResult w = p.Wait(10000);
    return w.exited && w.exitCode == 0 ? line : "";
  }

  // A gateway with its console on a port of its own; the port or 0.
  static uint16_t StartGateway(proc::ChildProcess *gw, bool downloads, const std::string &tag) {
    const std::string p2p = "127.0.0.1:" + std::to_string(p2pPort_);
    const json cfg = {{"linger_ms", 500},
                      {"start_timeout_ms", 8000},
                      {"cameras",
                       {{{"path", "cam"}, {"uid", kUidCam}, {"p2p", p2p}},
                        {{"path", "bare"}, {"uid", kUidBare}},
                        {{"path", "paced"}, {"uid", kUidPaced}},
                        {{"path", "vanish"}, {"uid", kUidVanish}}}},
                      {"console",
                       {{"allow_downloads", downloads},
                        {"users",
                         {{{"name", "op"}, {"role", "operator"}, {"hash", HashOf(kOperatorPassword)}},
                          {{"name", "view"}, {"role", "viewer"}, {"hash", HashOf(kViewerPassword)}}}}}}};
    const std::string file = Tmp(tag + ".json");
    std::ofstream(file) << cfg.dump(2);
    proc::ProcessOptions o;
    o.argv = {RDZ_GATEWAY_PATH, "--config", file, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"};
    const std::string suppressions = Tmp("lsan.supp");
    std::ofstream(suppressions) << "leak:_dl_init\n";
    o.env = {{"RDZ_GATEWAY_PASSWORD_CAM", kCameraPassword},
             {"RDZ_GATEWAY_PASSWORD_BARE", kCameraPassword},
             {"RDZ_GATEWAY_PASSWORD_PACED", kCameraPassword},
             {"RDZ_GATEWAY_PASSWORD_VANISH", kCameraPassword},
             {"TMPDIR", Tmp("gwtmp")},
             {"LSAN_OPTIONS", "suppressions=" + suppressions + ":fast_unwind_on_malloc=0"}};
    o.stdoutTo = proc::Output::kPipe;
    o.stderrTo = proc::Output::kFile;
    o.stderrFile = Tmp(tag + ".err");
    if (!gw->Start(o)) return 0;
    std::string line;
    if (!gwtest::WaitLine(gw, "console ", kLineWaitMs, &line)) return 0;
    const size_t colon = line.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
  }

  static std::string Login(uint16_t port, const std::string &user, const std::string &password) {
    return TokenOf(Http(port, "POST", "/api/login", "", json{{"user", user}, {"password", password}}.dump()));
  }

  // The IDs of a search's answer, in its order.
  static std::vector<std::string> Ids(const json &answer) {
    std::vector<std::string> out;
    if (!answer.is_object() || !answer.contains("recordings")) return out;
    for (const auto &r : answer.at("recordings"))
      out.push_back(r.value("id", ""));
    return out;
  }

  // The names of the files in the download gateway's cache folders.
  static std::vector<std::string> CacheFiles() {
    std::vector<std::string> out;
    DIR *top = ::opendir(Tmp("gwtmp").c_str());
    if (top == nullptr) return out;
    while (const dirent *e = ::readdir(top)) {
      const std::string name = e->d_name;
      if (name.rfind("rdz_gateway_downloads_", 0) != 0) continue;
      DIR *d = ::opendir((Tmp("gwtmp") + "/" + name).c_str());
      if (d == nullptr) continue;
      while (const dirent *f = ::readdir(d))
        if (f->d_name[0] != '.') out.emplace_back(f->d_name);
      ::closedir(d);
    }
    ::closedir(top);
    return out;
  }

  static size_t DownloadStarts(const std::string &uid) {
    size_t n = 0;
    for (const sim::RequestRecord &r : sim_->Requests(uid))
      n += r.command == sim::kCmdDownloadStart || r.command == sim::kCmdDownloadStartEx ? 1 : 0;
    return n;
  }

  // The video frames of a recording file on a card, counted from its headers.
  static size_t FramesOnCard(const std::string &card, const std::string &name) {
    const std::string d = Slurp(Tmp(card) + "/" + name);
    size_t at = 0, n = 0;
    const auto u32 = [&](size_t i) {
      return static_cast<uint32_t>(static_cast<uint8_t>(d[i])) |
             static_cast<uint32_t>(static_cast<uint8_t>(d[i + 1])) << 8 |
             static_cast<uint32_t>(static_cast<uint8_t>(d[i + 2])) << 16 |
             static_cast<uint32_t>(static_cast<uint8_t>(d[i + 3])) << 24;
    };
    while (at + 16 <= d.size()) {
      n += u32(at) == 0x46565848u ? 1 : 0;
      at += 16 + u32(at + 4);
    }
    return n;
  }

  // ffprobe's count of a file's video packets; -1 when it cannot read the file.
  static long ProbeFrames(const std::string &file, const std::string &tag) {
    const ToolResult r = RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                                  "stream=nb_read_packets,codec_name", "-of", "default=nw=1", file},
                                 {}, tag);
    if (r.rc != 0 || r.out.find("codec_name=h264") == std::string::npos) return -1;
    const size_t at = r.out.find("nb_read_packets=");
    return at == std::string::npos ? -1 : std::atol(r.out.c_str() + at + 16);
  }

  static bool HaveFfprobe() { return RunTool({"ffprobe", "-version"}, {}, "ffprobe_version").rc == 0; }

  static inline proc::ChildProcess *server_ = nullptr;
  static inline proc::ChildProcess *gateway_ = nullptr;
  static inline proc::ChildProcess *downloads_ = nullptr;
  static inline uint16_t dlPort_ = 0;
  static inline std::string dlView_;
  static inline sim::Simulator *sim_ = nullptr;
  static inline uint16_t p2pPort_ = 0, httpPort_ = 0;
  static inline std::string view_, op_;
};

// What a day, a range and rdz_host list are the card's clips, with their metadata.
TEST_F(ConsoleRecordingsTest, SearchesListWhatTheCardHolds) {
  const Reply day = Http(httpPort_, "GET", "/api/cameras/cam/recordings?day=2024-01-01", view_);
  ASSERT_EQ(day.status, 200) << day.body;
  EXPECT_EQ(day.Header("Content-Type").rfind("application/json", 0), 0u);
  const json d = day.Json();
  EXPECT_EQ(Ids(d), kClips);
  EXPECT_EQ(d.value("camera", ""), "cam");
  const std::vector<uint32_t> durations = {4000, 5000, 6000};
  ASSERT_EQ(d.at("recordings").size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const json &r = d.at("recordings").at(i);
    EXPECT_EQ(r.value("duration_ms", 0u), durations[i]) << r.dump();
    EXPECT_GT(r.value("size", 0u), 1000u) << r.dump();
    EXPECT_EQ(r.value("kind", ""), "recording");
    EXPECT_TRUE(r.value("playable", false));
  }
  EXPECT_EQ(d.at("recordings").at(1).value("start", ""), "2024-01-01T10:10:00");
  EXPECT_EQ(d.at("recordings").at(1).value("end", ""), "2024-01-01T10:10:05");

  // The operator sees the same; other days and ranges take their part.
  EXPECT_EQ(Ids(Http(httpPort_, "GET", "/api/cameras/cam/recordings?day=2024-01-01", op_).Json()), kClips);
  const struct {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"day=2024-01-02", {}},
      {"day=2023-12-31", {}},
      {"from=20240101T100500&to=20240101T101002", {kClips[1]}},
      {"from=20240101T100003&to=20240101T102000", kClips},  // the first clip still runs at 10:00:03
      {"from=20240101T102007&to=20240105T000000", {}},
  };
  for (const auto &c : cases) {
    const Reply r = Http(httpPort_, "GET", "/api/cameras/cam/recordings?" + c.query, view_);
    EXPECT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(Ids(r.Json()), c.ids) << c.query;
  }
  const Reply bare = Http(httpPort_, "GET", "/api/cameras/bare/recordings?day=2024-01-01", view_);
  EXPECT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(Ids(bare.Json()), std::vector<std::string>{});

  // rdz_host's search of the same card: the same starts, durations and sizes.
  const ToolResult host = RunTool({RDZ_HOST_PATH, "--uid", kUidCam, "--p2p", "127.0.0.1:" + std::to_string(p2pPort_),
                                   "search", "--from", "2024-01-01T00:00:00", "--to", "2024-01-01T23:59:59", "--json"},
                                  {{"RDZ_PASSWORD", kCameraPassword}}, "host_search");
  ASSERT_EQ(host.rc, 0) << host.out << Slurp(Tmp("host_search.err"));
  const json h = json::parse(host.out, nullptr, false);
  ASSERT_TRUE(h.is_object()) << host.out;
  std::vector<std::string> hostStarts, ours;
  for (const auto &r : h.at("records"))
    hostStarts.push_back(r.value("start", "") + " " + std::to_string(r.value("duration_ms", 0u)) + " " +
                         std::to_string(r.value("size", 0u)));
  for (const auto &r : d.at("recordings"))
    ours.push_back(r.value("start", "") + " " + std::to_string(r.value("duration_ms", 0u)) + " " +
                   std::to_string(r.value("size", 0u)));
  EXPECT_EQ(ours, hostStarts);
}

TEST_F(ConsoleRecordingsTest, OneRecordingsMetadata) {
  const Reply r = Http(httpPort_, "GET", "/api/cameras/cam/recordings/" + kClips[2], view_);
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = r.Json();
  EXPECT_EQ(j.value("id", ""), kClips[2]);
  EXPECT_EQ(j.value("start", ""), "2024-01-01T10:20:00");
  EXPECT_EQ(j.value("duration_ms", 0u), 6000u);
  EXPECT_EQ(j.value("kind", ""), "recording");
}

// Bad dates are 400, unknown cameras and recordings 404, no session 401, and the
// gateway answers every one.
TEST_F(ConsoleRecordingsTest, BadInputIsRefused) {
  const struct {
    std::string method, path;
    int status;
    bool session;
  } cases[] = {
      {"GET", "/api/cameras/cam/recordings", 400, true},
      {"GET", "/api/cameras/cam/recordings?day=2024-13-01", 400, true},
      {"GET", "/api/cameras/cam/recordings?day=2024-02-30", 400, true},
      {"GET", "/api/cameras/cam/recordings?day=yesterday", 400, true},
      {"GET", "/api/cameras/cam/recordings?day=2024-01-01&from=20240101T000000&to=20240101T010000", 400, true},
      {"GET", "/api/cameras/cam/recordings?from=20240101T100000", 400, true},
      {"GET", "/api/cameras/cam/recordings?from=20240102T000000&to=20240101T000000", 400, true},
      {"GET", "/api/cameras/cam/recordings?from=20240101T000000&to=20250101T000000", 400, true},
      {"GET", "/api/cameras/cam/recordings?from=2024&to=20240101T000000", 400, true},
      {"GET", "/api/cameras/cam/recordings?day=%00%ff", 400, true},
      {"GET", "/api/cameras/cam/recordings/2024", 400, true},
      {"GET", "/api/cameras/cam/recordings/20240101T100001", 404, true},
      {"GET", "/api/cameras/cam/recordings/20240101T100000/nothing/here", 404, true},
      {"GET", "/api/cameras/nosuch/recordings?day=2024-01-01", 404, true},
      {"POST", "/api/cameras/cam/recordings?day=2024-01-01", 405, true},
      {"GET", "/api/cameras/cam/recordings?day=2024-01-01", 401, false},
  };
  for (const auto &c : cases) {
    const Reply r = Http(httpPort_, c.method, c.path, c.session ? view_ : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_TRUE(r.Json().is_object()) << c.path << ": " << r.body;
  }
  EXPECT_EQ(Ids(Http(httpPort_, "GET", "/api/cameras/cam/recordings?day=2024-01-01", view_).Json()), kClips);
}

// A console that forbids downloads refuses them to every role, before it asks
// the camera for anything.
TEST_F(ConsoleRecordingsTest, DownloadsCanBeTurnedOff) {
  const size_t before = DownloadStarts(kUidCam);
  for (const std::string &token : {view_, op_}) {
    for (const auto &[method, tail] :
         {std::pair<std::string, std::string>{"GET", "/download.mp4"}, {"POST", "/download"}, {"GET", "/download"}}) {
      const Reply r = Http(httpPort_, method, "/api/cameras/cam/recordings/" + kClips[0] + tail, token);
      EXPECT_EQ(r.status, 403) << method << " " << tail << ": " << r.body;
      EXPECT_TRUE(r.Json().contains("error"));
    }
  }
  EXPECT_EQ(DownloadStarts(kUidCam), before);
}

// The MP4 a browser saves: its length announced, a file name, every frame of the
// recording; and one download from the camera however many ask.
TEST_F(ConsoleRecordingsTest, DownloadIsOneMp4PerRecordingSharedByItsRequests) {
  if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe is not installed";
  const std::string base = "/api/cameras/paced/recordings/" + kClips[1];
  const json meta = Http(dlPort_, "GET", base, dlView_).Json();
  ASSERT_TRUE(meta.is_object());
  const size_t before = DownloadStarts(kUidPaced);

  const Reply started = Http(dlPort_, "POST", base + "/download", dlView_);
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.Json().value("state", ""), "downloading");
  Reply a, b;
  std::thread first([&] { a = Http(dlPort_, "GET", base + "/download.mp4", dlView_); });
  std::thread second([&] { b = Http(dlPort_, "GET", base + "/download.mp4", dlView_); });
  first.join();
  second.join();
  for (const Reply *r : {&a, &b}) {
    ASSERT_EQ(r->status, 200) << r->body.substr(0, 200);
    EXPECT_EQ(r->Header("Content-Type"), "video/mp4");
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_EQ(r->Header("Content-Disposition"), "attachment; filename=\"paced_" + kClips[1] + ".mp4\"");
  }
  EXPECT_EQ(a.body, b.body);
  // Faststart: the index comes before the media.
  EXPECT_LT(a.body.find("moov"), a.body.find("mdat"));
  const Reply again = Http(dlPort_, "GET", base + "/download.mp4", dlView_);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, a.body);
  EXPECT_EQ(DownloadStarts(kUidPaced), before + 1) << "the camera sent the recording once";

  const json state = Http(dlPort_, "GET", base + "/download", dlView_).Json();
  EXPECT_EQ(state.value("state", ""), "ready") << state.dump();
  EXPECT_EQ(state.value("bytes", 0u), meta.value("size", 1u)) << state.dump();
  EXPECT_EQ(state.value("total", 0u), meta.value("size", 1u)) << state.dump();

  const std::string file = Tmp("paced.mp4");
  std::ofstream(file, std::ios::binary) << a.body;
  EXPECT_EQ(ProbeFrames(file, "probe_paced"), static_cast<long>(FramesOnCard("card_paced", meta.value("name", ""))));
  EXPECT_GT(ProbeFrames(file, "probe_paced2"), 0);
}

// A camera whose session closes in the middle of a download: the request gets a
// clear error, the cache keeps nothing of it, and the gateway serves the others.
TEST_F(ConsoleRecordingsTest, CameraVanishingMidDownloadLeavesNoFile) {
  if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe is not installed";
  const std::string base = "/api/cameras/vanish/recordings/" + kClips[2];
  const Reply r = Http(dlPort_, "GET", base + "/download.mp4", dlView_);
  EXPECT_EQ(r.status, 502) << r.body.substr(0, 200);
  EXPECT_FALSE(r.Json().value("error", "").empty()) << r.body.substr(0, 200);
  EXPECT_EQ(r.Header("Content-Type").rfind("application/json", 0), 0u);
  const json state = Http(dlPort_, "GET", base + "/download", dlView_).Json();
  EXPECT_EQ(state.value("state", ""), "failed") << state.dump();
  EXPECT_LT(state.value("bytes", 0u), state.value("total", 0u)) << state.dump();
  for (const std::string &name : CacheFiles())
    EXPECT_EQ(name.find("vanish"), std::string::npos) << name;

  const Reply other = Http(dlPort_, "GET", "/api/cameras/cam/recordings/" + kClips[0] + "/download.mp4", dlView_);
  ASSERT_EQ(other.status, 200) << other.body.substr(0, 200);
  const std::string file = Tmp("cam.mp4");
  std::ofstream(file, std::ios::binary) << other.body;
  const json meta = Http(dlPort_, "GET", "/api/cameras/cam/recordings/" + kClips[0], dlView_).Json();
  EXPECT_EQ(ProbeFrames(file, "probe_cam"), static_cast<long>(FramesOnCard("card", meta.value("name", ""))));
}

// The page's playback: fragments that carry the recording's time, a seek to 60 %
// that lands within one key-frame interval (1 s in the sample clips), pause and
// resume on the camera, bad commands answered without ending the playback, and
// the recording's end closing the socket.
TEST_F(ConsoleRecordingsTest, PlaybackSocketSeeksPausesAndEnds) {
  if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe is not installed";
  WebSocket ws;
  ASSERT_EQ(ws.Open(httpPort_, "/api/cameras/cam/recordings/" + kClips[2] + "/play?pos=0", view_), 101);
  std::vector<std::string> bin;
  const json hello = ws.NextText(&bin);
  ASSERT_TRUE(hello.is_object()) << hello.dump();
  EXPECT_EQ(hello.value("mime", "").rfind("video/mp4; codecs=\"avc1.", 0), 0u) << hello.dump();
  EXPECT_EQ(hello.value("recording", ""), kClips[2]);
  EXPECT_DOUBLE_EQ(hello.value("duration", 0.0), 6.0);
  EXPECT_TRUE(bin.empty());
  // The init segment, then fragments from the recording's start on.
  int op = 0;
  std::string init, p;
  ASSERT_TRUE(ws.Read(&op, &init));
  ASSERT_EQ(op, 2);
  EXPECT_NE(init.find("moov"), std::string::npos);
  std::vector<int64_t> stamps;
  while (stamps.size() < 5 && ws.Read(&op, &p))
    if (op == 2) stamps.push_back(DecodeTimeOf(p));
  ASSERT_EQ(stamps.size(), 5u);
  EXPECT_LT(stamps[0], 1000);
  for (size_t i = 1; i < stamps.size(); ++i)
    EXPECT_GT(stamps[i], stamps[i - 1]);

  // Bad commands: each answered with an error, the playback goes on.
  for (const std::string &bad :
       {std::string("not json"), std::string("{\"op\": \"fly\"}"), std::string("[1,2]"),
        std::string("{\"op\": \"seek\"}"), std::string("{\"op\": \"seek\", \"pos\": -1}"),
        std::string("{\"op\": \"seek\", \"pos\": 1e300}"), std::string("{\"op\": \"seek\", \"pos\": \"3\"}"),
        std::string("{\"op\": \"speed\", \"scale\": -2}"), std::string("{\"op\": \"speed\", \"scale\": 1000}")}) {
    ASSERT_TRUE(ws.SendText(bad));
    const json r = ws.NextText();
    EXPECT_TRUE(r.is_object() && r.contains("error")) << bad << " -> " << r.dump();
  }

  // Pause and resume reach the camera.
  const auto controls = [] {
    size_t n = 0;
    for (const sim::RequestRecord &r : sim_->Requests(kUidCam))
      n += r.command == sim::kCmdPlayControl ? 1 : 0;
    return n;
  };
  const size_t before = controls();
  ASSERT_TRUE(ws.SendText(R"({"op": "pause"})"));
  EXPECT_EQ(ws.NextText().value("ok", ""), "pause");
  ASSERT_TRUE(ws.SendText(R"({"op": "resume"})"));
  EXPECT_EQ(ws.NextText().value("ok", ""), "resume");
  EXPECT_EQ(controls(), before + 2) << "the camera itself was paused and resumed";

  // A speed the camera plays: the playback goes on from where it was.
  ASSERT_TRUE(ws.SendText(R"({"op": "speed", "scale": 2})"));
  json sped;
  for (int i = 0; i < 4 && !(sped.is_object() && sped.value("seek", false)); ++i) {
    const json t = ws.NextText();
    if (t.is_object() && t.contains("ok")) {
      EXPECT_EQ(t.value("ok", ""), "speed");
    }
    sped = t;
  }
  ASSERT_TRUE(sped.is_object() && sped.value("seek", false)) << sped.dump();
  EXPECT_NEAR(sped.value("position", 0.0), stamps.back() / 1000.0, 1.5) << sped.dump();

  // A seek to 60 %: the first fragment at the new position starts within one
  // key-frame interval of it, and ffprobe reads the fragments from there.
  ASSERT_TRUE(ws.SendText(R"({"op": "seek", "pos": 3.6})"));
  json seeked;
  for (int i = 0; i < 4 && !(seeked.is_object() && seeked.value("seek", false)); ++i)
    seeked = ws.NextText();
  ASSERT_TRUE(seeked.is_object() && seeked.value("seek", false)) << seeked.dump();
  std::string after = init;
  std::vector<int64_t> seekStamps;
  while (seekStamps.size() < 5 && ws.Read(&op, &p)) {
    if (op != 2) continue;
    seekStamps.push_back(DecodeTimeOf(p));
    after += p;
  }
  ASSERT_EQ(seekStamps.size(), 5u);
  EXPECT_NEAR(seekStamps[0] / 1000.0, 3.6, 1.0);
  EXPECT_NEAR(seeked.value("position", 0.0), seekStamps[0] / 1000.0, 0.001);
  const std::string file = Tmp("seek.mp4");
  std::ofstream(file, std::ios::binary) << after;
  const ToolResult probe = RunTool(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0", file},
      {}, "probe_seek");
  ASSERT_EQ(probe.rc, 0) << Slurp(Tmp("probe_seek.err"));
  ASSERT_FALSE(probe.out.empty());
  EXPECT_NEAR(std::atof(probe.out.c_str()), 3.6, 1.0) << probe.out;
  EXPECT_NEAR(std::atof(probe.out.c_str()), seekStamps[0] / 1000.0, 0.001) << probe.out;

  // The rest plays to the recording's end, which closes the socket.
  std::string reason;
  EXPECT_EQ(ws.WaitClose(&reason), 1000) << reason;
}

TEST_F(ConsoleRecordingsTest, PlaybackSocketRefusesBadStartsAndEndsWithTheCamera) {
  const struct {
    std::string path;
    int close;
  } cases[] = {
      {"/api/cameras/cam/recordings/20240101T100001/play", 1008},
      {"/api/cameras/cam/recordings/" + kClips[0] + "/play?pos=99", 1008},
      {"/api/cameras/cam/recordings/" + kClips[0] + "/play?pos=abc", 1008},
      {"/api/cameras/cam/recordings/" + kClips[0] + "/play?pos=-3", 1008},
      {"/api/cameras/cam/recordings/" + kClips[0] + "/play?pos=nan", 1008},
      {"/api/cameras/cam/recordings/2024/play", 1008},
  };
  for (const auto &c : cases) {
    WebSocket ws;
    ASSERT_EQ(ws.Open(httpPort_, c.path, view_), 101) << c.path;
    std::string reason;
    EXPECT_EQ(ws.WaitClose(&reason), c.close) << c.path;
    EXPECT_FALSE(reason.empty()) << c.path;
  }
  EXPECT_EQ(Http(httpPort_, "GET", "/api/cameras/cam/recordings/" + kClips[0] + "/play", view_).status, 400);
  {
    WebSocket ws;
    EXPECT_NE(ws.Open(httpPort_, "/api/cameras/nosuch/recordings/" + kClips[0] + "/play", view_), 101);
  }
  {
    // The session's end (a logout) ends its playback.
    const std::string token = Login(httpPort_, "view", kViewerPassword);
    ASSERT_FALSE(token.empty());
    WebSocket ws;
    ASSERT_EQ(ws.Open(httpPort_, "/api/cameras/cam/recordings/" + kClips[2] + "/play", token), 101);
    ASSERT_TRUE(ws.NextText().contains("mime"));
    EXPECT_EQ(Http(httpPort_, "POST", "/api/logout", token).status, 204);
    std::string reason;
    EXPECT_EQ(ws.WaitClose(&reason), 1008) << reason;
  }
  // A camera whose playback session breaks after 40 frames: a clear end.
  WebSocket ws;
  ASSERT_EQ(ws.Open(httpPort_, "/api/cameras/vanish/recordings/" + kClips[2] + "/play", view_), 101);
  std::string reason;
  EXPECT_EQ(ws.WaitClose(&reason), 1011) << reason;
  EXPECT_FALSE(reason.empty());
  // The gateway still serves the others.
  EXPECT_EQ(Ids(Http(httpPort_, "GET", "/api/cameras/cam/recordings?day=2024-01-01", view_).Json()), kClips);
}

TEST_F(ConsoleRecordingsTest, BadDownloadRequestsAreRefused) {
  const struct {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/api/cameras/cam/recordings/20240101T100001/download.mp4", 404},
      {"GET", "/api/cameras/bare/recordings/20240101T100000/download.mp4", 404},
      {"GET", "/api/cameras/cam/recordings/2024/download.mp4", 400},
      {"GET", "/api/cameras/cam/recordings/20241301T100000/download.mp4", 400},
      {"GET", "/api/cameras/cam/recordings/20240101T100000/download.avi", 404},
      {"POST", "/api/cameras/cam/recordings/20240101T100000/download.mp4", 405},
      {"DELETE", "/api/cameras/cam/recordings/20240101T100000/download", 405},
      {"GET", "/api/cameras/cam/recordings/20240101T101000/download", 404},  // no job yet
      {"GET", "/api/cameras/nosuch/recordings/20240101T100000/download.mp4", 404},
  };
  for (const auto &c : cases) {
    const Reply r = Http(dlPort_, c.method, c.path, dlView_);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body.substr(0, 200);
  }
}

}  // namespace
}  // namespace rdz
