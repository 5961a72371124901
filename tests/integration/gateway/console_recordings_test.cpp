// The console's recordings against the camera simulator's SD card through our P2P
// libraries and the P2P server program: searches by day and range list what the
// card holds (and what rdz_host lists), one recording's metadata, MP4 downloads
// (ffprobe reads them; one camera download per recording however many ask; a
// camera that vanishes leaves no file), and bad input.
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
#include "host_util.h"

namespace rdz {
namespace {

using nlohmann::json;

constexpr const char *kUidCam = "AAAA-760001-BCDEF";  // the sample clips on its card
constexpr const char *kUidBare = "AAAA-760002-BCDEF";  // a card without files
constexpr const char *kUidPaced = "AAAA-760003-BCDEF";  // sends its downloads slowly
constexpr const char *kUidVanish = "AAAA-760004-BCDEF";  // its session closes in a download
constexpr const char *kCameraPassword = "cam-pass-7";
constexpr const char *kViewerPassword = "viewer pass 7";
constexpr const char *kOperatorPassword = "op pass 7";
// The sample clips: 4, 5 and 6 seconds, ten minutes apart.
const std::vector<std::string> kClips = {"20240101T100000", "20240101T101000", "20240101T102000"};

std::string Tmp(const std::string &name) {
  return ::testing::TempDir() + "console_rec_" + std::to_string(::getpid()) + "_" + name;
}

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: rdz_session=" + cookie + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  Reply r;
  const int fd = Connect(port);
  if (fd < 0) return r;
  (void)SendAll(fd, req + "\r\n" + body);
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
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

bool WaitLine(proc::ChildProcess *p, const std::string &prefix, std::string *line = nullptr) {
  std::string l;
  while (p->ReadLine(&l, 20000) == proc::LineResult::kLine)
    if (l.rfind(prefix, 0) == 0) {
      if (line != nullptr) *line = l;
      return true;
    }
  return false;
}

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
    ASSERT_TRUE(WaitLine(server_, "ready"));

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
    const json cfg = {
        {"linger_ms", 500},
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
    if (!WaitLine(gw, "console ", &line)) return 0;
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
    for (const auto &r : answer.at("recordings")) out.push_back(r.value("id", ""));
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
      return static_cast<uint32_t>(static_cast<uint8_t>(d[i])) | static_cast<uint32_t>(static_cast<uint8_t>(d[i + 1])) << 8 |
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

  static bool HaveFfprobe() {
    return RunTool({"ffprobe", "-version"}, {}, "ffprobe_version").rc == 0;
  }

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
    for (const auto &[method, tail] : {std::pair<std::string, std::string>{"GET", "/download.mp4"},
                                       {"POST", "/download"},
                                       {"GET", "/download"}}) {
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
  for (const std::string &name : CacheFiles()) EXPECT_EQ(name.find("vanish"), std::string::npos) << name;

  const Reply other = Http(dlPort_, "GET", "/api/cameras/cam/recordings/" + kClips[0] + "/download.mp4", dlView_);
  ASSERT_EQ(other.status, 200) << other.body.substr(0, 200);
  const std::string file = Tmp("cam.mp4");
  std::ofstream(file, std::ios::binary) << other.body;
  const json meta = Http(dlPort_, "GET", "/api/cameras/cam/recordings/" + kClips[0], dlView_).Json();
  EXPECT_EQ(ProbeFrames(file, "probe_cam"), static_cast<long>(FramesOnCard("card", meta.value("name", ""))));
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
