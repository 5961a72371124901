// The gateway's web console against the camera simulator through our P2P
// libraries and the P2P server program: users and sessions, the cross-site
// refusal, PTZ and talk reaching the camera, pushes reaching the events stream,
// and bad input. HTTP, server-sent events and WebSockets are spoken here over
// plain sockets, so that malformed and oversized requests can be sent as well.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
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

constexpr const char *kUidCam = "AAAA-760001-BCDEF";   // H.264 320x240, A-law
constexpr const char *kUidG726 = "AAAA-760002-BCDEF";  // H.264 320x240, G.726
constexpr const char *kCameraPassword = "cam-pass-7";
constexpr const char *kOperatorPassword = "op pass 7";
constexpr const char *kViewerPassword = "viewer pass 7";
constexpr int kWaitMs = 20000;
constexpr const char *kSecret = "the secret outside the web root";

std::string Tmp(const std::string &name) {
  return ::testing::TempDir() + "console_e2e_" + name;
}

using gwtest::Slurp;
using gwtest::WaitLine;

int Connect(uint16_t port, int timeoutMs = 20000) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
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
  // The first header of that name (case-insensitive), or empty.
  std::string Header(const std::string &name) const {
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos && g_ascii_strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
          colon == name.size())
        return line.substr(colon + 1 + (line.size() > colon + 1 && line[colon + 1] == ' ' ? 1 : 0));
      at = end;
    }
    return "";
  }
  json Json() const { return json::parse(body, nullptr, false); }
};

// One raw request; the connection closes after the answer.
Reply Raw(uint16_t port, const std::string &request) {
  Reply r;
  const int fd = Connect(port);
  if (fd < 0) return r;
  (void)SendAll(fd, request);
  std::string all;
  char buf[8192];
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

Reply Http(uint16_t port, const std::string &method, const std::string &path, const std::string &cookie = "",
           const std::string &body = "", const std::string &extra = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: rdz_session=" + cookie + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return Raw(port, req + extra + "\r\n" + body);
}

// The session token of a Set-Cookie header, or empty.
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
  int Open(uint16_t port, const std::string &path, const std::string &cookie, const std::string &origin = "") {
    fd_ = Connect(port);
    if (fd_ < 0) return 0;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!cookie.empty()) req += "Cookie: rdz_session=" + cookie + "\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    if (!SendAll(fd_, req + "\r\n")) return 0;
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
  bool Send(int opcode, const std::string &payload) { return SendFrame(opcode, payload.size(), &payload); }
  // A frame header that announces size bytes, and the payload when given.
  bool SendFrame(int opcode, size_t n, const std::string *payload) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    if (payload != nullptr)
      for (size_t i = 0; i < n; ++i) f += static_cast<char>((*payload)[i] ^ mask[i % 4]);
    return SendAll(fd_, f);
  }
  bool SendBinary(const std::string &p) { return Send(2, p); }
  bool SendClose(uint16_t code) { return Send(8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}); }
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
        for (int i = 0; i < 8; ++i) len = len << 8 | b(2 + static_cast<size_t>(i));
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
  // The close code the server sent (0 when the connection ended without one),
  // with its reason; other frames before it are skipped.
  int WaitClose(std::string *reason = nullptr) {
    int op = 0;
    std::string p;
    while (Read(&op, &p)) {
      if (op != 8) continue;
      if (reason != nullptr && p.size() > 2) *reason = p.substr(2);
      (void)Send(8, p.substr(0, 2));  // the answer a client owes
      return p.size() >= 2 ? (static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1])) : 1005;
    }
    return 0;
  }

 private:
  bool Fill() {
    char tmp[8192];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// An events stream: its data lines as JSON, read as they come.
class EventStream {
 public:
  int Open(uint16_t port, const std::string &cookie) {
    fd_ = Connect(port, 500);
    if (fd_ < 0) return 0;
    if (!SendAll(fd_, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nCookie: rdz_session=" + cookie + "\r\n\r\n"))
      return 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (buf_.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) Fill();
    head_ = buf_.substr(0, buf_.find("\r\n\r\n") + 2);
    buf_.erase(0, head_.size() + 2);
    return head_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head_.c_str() + 9) : 0;
  }
  ~EventStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string &head() const { return head_; }
  // The first event that pred accepts within kWaitMs, or null. Calls poke
  // between reads (e.g. to push again until the camera takes it).
  json WaitFor(const std::function<bool(const json &)> &pred, const std::function<void()> &poke = {}) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < until) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("data: ", 0) != 0) continue;
        json e = json::parse(line.substr(6), nullptr, false);
        if (!e.is_discarded() && pred(e)) return e;
      }
      if (poke) poke();
      if (!Fill()) {
        if (closed_) return nullptr;
      }
    }
    return nullptr;
  }
  bool closed() const { return closed_; }

 private:
  bool Fill() {
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) closed_ = true;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool closed_ = false;
  std::string buf_, head_;
};

std::string LoginBody(const std::string &user, const std::string &password) {
  return json{{"user", user}, {"password", password}}.dump();
}

class ConsoleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string p2p, text, error;
    server_ = new proc::ChildProcess;
    ASSERT_TRUE(gwtest::StartP2pServer(server_, RDZ_P2P_SERVER_PATH, &p2p, &text, &error)) << error;

    sim_ = new sim::Simulator;
    const auto device = [](const char *uid, uint32_t audio) {
      sim::DeviceConfig d;
      d.uid = uid;
      d.network = sim::Network::kPpcs;
      d.password = kCameraPassword;
      d.videoSource = sim::VideoSource::kH264;
      d.streamInfo.u32Width = 320;
      d.streamInfo.u32Height = 240;
      d.streamInfo.u32AudioType = audio;
      d.mainVideo.u32Frame = 10;
      d.mainVideo.u32FrameInter = 10;
      d.mainVideo.u32BitRate = 256;
      return d;
    };
    sim::Options opt;
    opt.ppcsInitText = text;
    ASSERT_EQ(sim_->Start({device(kUidCam, 0), device(kUidG726, 1)}, opt), 0);

    // The web root, and a file beside it that must never be served.
    const std::string base = Tmp("site");
    (void)std::system(("rm -rf '" + base + "'").c_str());
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    webRoot_ = base + "/web";
    ASSERT_EQ(::mkdir(webRoot_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((webRoot_ + "/css").c_str(), 0700), 0);
    std::ofstream(webRoot_ + "/index.html") << "<!doctype html><title>console</title>";
    std::ofstream(webRoot_ + "/app.js") << "export const x = 1;";
    std::ofstream(webRoot_ + "/css/grid.css") << "body{}";
    std::ofstream(webRoot_ + "/pad.svg") << "<svg xmlns='http://www.w3.org/2000/svg'/>";
    std::ofstream(base + "/secret.txt") << kSecret;

    json cfg = {{"linger_ms", 60000},
                {"start_timeout_ms", 8000},
                {"cameras",
                 {{{"path", "cam"}, {"uid", kUidCam}, {"p2p", p2p}},
                  {{"path", "g726"}, {"uid", kUidG726}}}},
                {"console",
                 {{"users",
                   {{{"name", "op"}, {"role", "operator"}, {"hash", HashOf(kOperatorPassword)}},
                    {{"name", "view"}, {"role", "viewer"}, {"hash", HashOf(kViewerPassword)}}}}}}};
    gateway_ = new proc::ChildProcess;
    httpPort_ = StartGateway(gateway_, cfg, "suite");
    ASSERT_NE(httpPort_, 0) << Slurp(Tmp("suite.err"));
    op_ = Login("op", kOperatorPassword);
    view_ = Login("view", kViewerPassword);
    ASSERT_FALSE(op_.empty());
    ASSERT_FALSE(view_.empty());
  }

  static void TearDownTestSuite() {
    if (sim_ != nullptr) sim_->Stop();
    if (gateway_ != nullptr) {
      const proc::WaitResult w = gwtest::StopAndFree(&gateway_, 20000);
      EXPECT_TRUE(w.exited && w.exitCode == 0) << "gateway exit " << w.exitCode;
    }
    delete sim_;
    sim_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  // A hash made by the gateway's own subcommand, the password on stdin.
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

  // Starts a gateway on cfg with its console on a port of its own; the port or 0.
  static uint16_t StartGateway(proc::ChildProcess *gw, const json &cfg, const std::string &tag,
                               const std::vector<std::string> &extra = {}) {
    const std::string file = Tmp(tag + ".json");
    std::ofstream(file) << cfg.dump(2);
    proc::ProcessOptions o;
    o.argv = {RDZ_GATEWAY_PATH, "--config", file, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
              "--web-root", webRoot_};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    // Under LeakSanitizer: GLib's constructor keeps a block of its quark table
    // that it never frees (when the table grows it leaves the old block to lock-free
    // readers); only what shared libraries allocate while they load is let pass,
    // which takes whole stacks (GLib has no frame pointers for the fast unwinder).
    const std::string suppressions = Tmp("lsan.supp");
    std::ofstream(suppressions) << "leak:_dl_init\n";
    o.env = {{"RDZ_GATEWAY_PASSWORD_CAM", kCameraPassword},
             {"RDZ_GATEWAY_PASSWORD_G726", kCameraPassword},
             {"LSAN_OPTIONS", "suppressions=" + suppressions + ":fast_unwind_on_malloc=0"}};
    o.stdoutTo = proc::Output::kPipe;
    o.stderrTo = proc::Output::kFile;
    o.stderrFile = Tmp(tag + ".err");
    if (!gw->Start(o)) return 0;
    std::string line;
    if (!WaitLine(gw, "console ", 10000, &line)) return 0;
    const size_t colon = line.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
  }

  static std::string Login(const std::string &user, const std::string &password, uint16_t port = 0) {
    return TokenOf(Http(port != 0 ? port : httpPort_, "POST", "/api/login", "", LoginBody(user, password)));
  }

  // The camera's entry of /api/cameras.
  static json CameraEntry(const std::string &id) {
    const json list = Http(httpPort_, "GET", "/api/cameras", view_).Json();
    if (!list.is_array()) return nullptr;
    for (const auto &c : list)
      if (c.value("id", "") == id) return c;
    return nullptr;
  }

  // Moves the camera (which starts its stream) and waits until it is live.
  static bool MakeLive(const std::string &id) {
    if (Http(httpPort_, "POST", "/api/cameras/" + id + "/ptz", op_, R"({"move": "stop"})").status != 204) return false;
    for (int waited = 0; waited < kWaitMs; waited += 100) {
      const json c = CameraEntry(id);
      if (!c.is_null() && c.value("state", "") == "live") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static std::vector<sim::RequestRecord> PtzRequests(const std::string &uid) {
    std::vector<sim::RequestRecord> out;
    for (auto &r : sim_->Requests(uid))
      if (r.command == 0x8101) out.push_back(r);
    return out;
  }

  static inline proc::ChildProcess *server_ = nullptr;
  static inline proc::ChildProcess *gateway_ = nullptr;
  static inline sim::Simulator *sim_ = nullptr;
  static inline uint16_t httpPort_ = 0;
  static inline std::string webRoot_, op_, view_;
};

TEST_F(ConsoleTest, LoginGivesAStrictHttpOnlyCookieAndTheRole) {
  const Reply r = Http(httpPort_, "POST", "/api/login", "", LoginBody("op", kOperatorPassword));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (json{{"user", "op"}, {"role", "operator"}}));
  const std::string cookie = r.Header("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;
  EXPECT_EQ(TokenOf(r).size(), 43u) << cookie;
  const json me = Http(httpPort_, "GET", "/api/me", TokenOf(r)).Json();
  EXPECT_EQ(me.value("user", ""), "op");
  EXPECT_EQ(me.value("role", ""), "operator");
  EXPECT_EQ(Http(httpPort_, "GET", "/api/me", view_).Json().value("role", ""), "viewer");
  // Nothing secret reaches the log.
  const std::string log = Slurp(Tmp("suite.err"));
  EXPECT_EQ(log.find(kOperatorPassword), std::string::npos);
  EXPECT_EQ(log.find(TokenOf(r)), std::string::npos);
}

TEST_F(ConsoleTest, RefusesWithoutASessionAndWithWrongOrEndedCredentials) {
  // Without a session (or with one that never was) every call but the login is 401.
  const std::string forged(43, 'A');
  for (const std::string &token : {std::string(), forged, op_.substr(0, 42)})
    for (const auto &[method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/me"}, {"GET", "/api/cameras"}, {"GET", "/api/events"},
             {"POST", "/api/cameras/cam/ptz"}, {"POST", "/api/logout"}, {"GET", "/api/cameras/cam/snapshot.jpg"},
             {"POST", "/api/cameras/cam/whep"}})
      EXPECT_EQ(Http(httpPort_, method, path, token, R"({"move": "up"})").status, 401) << method << " " << path;
  // Wrong names and passwords, and login bodies that are not what it takes.
  const struct {
    std::string body;
    int status;
  } logins[] = {{LoginBody("op", "wrong"), 401},
                {LoginBody("op", ""), 401},
                {LoginBody("nobody", kOperatorPassword), 401},
                {LoginBody("view", kOperatorPassword), 401},
                {"{\"user\": \"op\"", 400},
                {"not json", 400},
                {"[]", 400},
                {R"({"user": "op", "password": 7})", 400},
                {"", 400}};
  for (const auto &l : logins) {
    const Reply r = Http(httpPort_, "POST", "/api/login", "", l.body);
    EXPECT_EQ(r.status, l.status) << l.body;
    EXPECT_EQ(r.Header("Set-Cookie"), "") << l.body;
    EXPECT_TRUE(r.Json().contains("error")) << r.body;
  }
  EXPECT_EQ(Http(httpPort_, "GET", "/api/login").status, 405);
  // A logged-out cookie is dead, and the logout clears it in the browser.
  const std::string t = Login("view", kViewerPassword);
  ASSERT_EQ(Http(httpPort_, "GET", "/api/me", t).status, 200);
  const Reply out = Http(httpPort_, "POST", "/api/logout", t);
  EXPECT_EQ(out.status, 204);
  EXPECT_NE(out.Header("Set-Cookie").find("Max-Age=0"), std::string::npos) << out.head;
  EXPECT_EQ(Http(httpPort_, "GET", "/api/me", t).status, 401);
  EXPECT_EQ(Http(httpPort_, "GET", "/api/me", view_).status, 200) << "other sessions live on";
}

TEST_F(ConsoleTest, ExpiredSessionIsRefused) {
  // A gateway whose sessions last one second at most.
  json cfg = {{"cameras", {{{"path", "cam"}, {"uid", kUidCam}}}},
              {"console",
               {{"session_max_s", 1},
                {"users", {{{"name", "view"}, {"role", "viewer"}, {"hash", HashOf(kViewerPassword)}}}}}}};
  proc::ChildProcess gw;
  const uint16_t port = StartGateway(&gw, cfg, "expiry");
  ASSERT_NE(port, 0) << Slurp(Tmp("expiry.err"));
  const std::string t = Login("view", kViewerPassword, port);
  ASSERT_FALSE(t.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Http(port, "GET", "/api/me", t).status, 401);
  EXPECT_EQ(Http(port, "GET", "/api/cameras", t).status, 401);
  gw.Terminate();
  EXPECT_TRUE(gw.Wait(20000).exited);
}

TEST_F(ConsoleTest, CrossSiteStateChangesAreRefused) {
  const std::string own = "http://127.0.0.1:" + std::to_string(httpPort_);
  const struct {
    const char *headers;
    int status;
  } cases[] = {{"Sec-Fetch-Site: cross-site\r\n", 403},
               {"Origin: http://evil.example\r\n", 403},
               {"Origin: null\r\n", 403},
               {"Origin: http://127.0.0.1:1\r\n", 403},
               {"Sec-Fetch-Site: same-origin\r\n", 200},
               {"", 200}};
  for (const auto &c : cases) {
    EXPECT_EQ(Http(httpPort_, "POST", "/api/login", "", LoginBody("view", kViewerPassword), c.headers).status, c.status)
        << c.headers;
    const int ptz = Http(httpPort_, "POST", "/api/cameras/cam/ptz", op_, R"({"move": "stop"})", c.headers).status;
    EXPECT_EQ(ptz, c.status == 200 ? 204 : 403) << c.headers;
  }
  EXPECT_EQ(Http(httpPort_, "POST", "/api/login", "", LoginBody("view", kViewerPassword), "Origin: " + own + "\r\n").status,
            200);
  // A read is not a state change.
  EXPECT_EQ(Http(httpPort_, "GET", "/api/me", view_, "", "Origin: http://evil.example\r\n").status, 200);
  // Nor is a WebSocket from another origin allowed.
  WebSocket ws;
  EXPECT_EQ(ws.Open(httpPort_, "/api/cameras/cam/talk", op_, "http://evil.example"), 403);
}

TEST_F(ConsoleTest, ViewerMayWatchButNotMoveOrTalk) {
  EXPECT_EQ(Http(httpPort_, "POST", "/api/cameras/cam/ptz", view_, R"({"move": "up"})").status, 403);
  WebSocket ws;
  EXPECT_EQ(ws.Open(httpPort_, "/api/cameras/cam/talk", view_), 403);
  EXPECT_EQ(Http(httpPort_, "GET", "/api/cameras", view_).status, 200);
  EventStream events;
  EXPECT_EQ(events.Open(httpPort_, view_), 200);
  for (const auto &r : PtzRequests(kUidCam)) EXPECT_NE(r.body, std::vector<uint8_t>({1, 0, 0, 0, 4, 0, 0, 0}));
}

TEST_F(ConsoleTest, PtzPressAndReleaseReachTheCamera) {
  const size_t before = PtzRequests(kUidCam).size();
  ASSERT_EQ(Http(httpPort_, "POST", "/api/cameras/cam/ptz", op_, R"({"move": "left", "speed": 3})").status, 204);
  ASSERT_EQ(Http(httpPort_, "POST", "/api/cameras/cam/ptz", op_, R"({"move": "stop"})").status, 204);
  ASSERT_EQ(Http(httpPort_, "POST", "/api/cameras/cam/ptz", op_, R"({"move": "zoom_in", "speed": 8})").status, 204);
  const auto seen = PtzRequests(kUidCam);
  ASSERT_EQ(seen.size(), before + 3);
  EXPECT_EQ(seen[before].body, std::vector<uint8_t>({3, 0, 0, 0, 3, 0, 0, 0}));      // left, speed 3
  EXPECT_EQ(seen[before + 1].body, std::vector<uint8_t>({0, 0, 0, 0, 4, 0, 0, 0}));  // stop
  EXPECT_EQ(seen[before + 2].body, std::vector<uint8_t>({5, 0, 0, 0, 8, 0, 0, 0}));  // zoom in, speed 8

  const struct {
    std::string path, body;
    int status;
  } bad[] = {{"/api/cameras/cam/ptz", R"({"move": "sideways"})", 400},
             {"/api/cameras/cam/ptz", R"({"move": "up", "speed": 9})", 400},
             {"/api/cameras/cam/ptz", R"({"move": "up", "speed": 0})", 400},
             {"/api/cameras/cam/ptz", R"({"move": "up", "speed": "3"})", 400},
             {"/api/cameras/cam/ptz", R"({"move": "up")", 400},
             {"/api/cameras/cam/ptz", R"({})", 400},
             {"/api/cameras/nope/ptz", R"({"move": "up"})", 404},
             {"/api/cameras/cam/nothing", R"({"move": "up"})", 404}};
  for (const auto &b : bad) EXPECT_EQ(Http(httpPort_, "POST", b.path, op_, b.body).status, b.status) << b.body;
  EXPECT_EQ(Http(httpPort_, "GET", "/api/cameras/cam/ptz", op_).status, 405);
  EXPECT_EQ(PtzRequests(kUidCam).size(), before + 3) << "refused moves reach no camera";
}

TEST_F(ConsoleTest, CamerasReportStateSizeAndAudio) {
  ASSERT_TRUE(MakeLive("cam"));
  const json cam = CameraEntry("cam");
  EXPECT_EQ(cam.value("width", 0), 320);
  EXPECT_EQ(cam.value("height", 0), 240);
  EXPECT_EQ(cam.value("audio", ""), "pcma");
  EXPECT_GT(cam.value("fps", 0.0), 0.0);
  EXPECT_GT(cam.value("kbps", 0.0), 0.0);
  const json list = Http(httpPort_, "GET", "/api/cameras", view_).Json();
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  for (const auto &c : list)
    for (const char *key : {"id", "name", "state", "fps", "kbps", "width", "height", "audio"})
      EXPECT_TRUE(c.contains(key)) << key << " " << c.dump();
}

TEST_F(ConsoleTest, PushesAndStateReachTheEventStream) {
  EventStream events;
  ASSERT_EQ(events.Open(httpPort_, view_), 200);
  EXPECT_NE(events.head().find("text/event-stream"), std::string::npos) << events.head();
  // Every camera's state comes first.
  EXPECT_FALSE(events.WaitFor([](const json &e) { return e.value("kind", "") == "state" && e.value("camera", "") == "g726"; })
                   .is_null());
  ASSERT_TRUE(MakeLive("cam"));
  // Pushes go out while the camera stream runs; the camera takes them once it has.
  sim::AlarmRecord alarm;
  alarm.u32AlarmType = 7;
  alarm.u32Status = 1;
  const json a = events.WaitFor(
      [](const json &e) { return e.value("kind", "") == "alarm" && e.value("camera", "") == "cam"; },
      [&] { sim_->PushAlarm(kUidCam, alarm); });
  ASSERT_FALSE(a.is_null());
  EXPECT_EQ(a.value("code", 0), 7);
  EXPECT_NE(a.value("text", "").find("alarm type 7"), std::string::npos) << a.dump();
  const std::string time = a.value("time", "");
  EXPECT_EQ(time.size(), 24u) << time;  // 2027-01-03T08:00:00.123Z
  EXPECT_EQ(time.back(), 'Z');
  sim::HsrRecord hsr;
  hsr.u32Type = 2;
  hsr.u32X = 40;
  hsr.u32Y = 50;
  hsr.u32Width = 60;
  hsr.u32Height = 70;
  const json h = events.WaitFor([](const json &e) { return e.value("kind", "") == "human"; },
                                [&] { sim_->PushHsr(kUidCam, hsr); });
  ASSERT_FALSE(h.is_null());
  EXPECT_EQ(h.value("code", 0), 2);
  EXPECT_NE(h.value("text", "").find("40,50"), std::string::npos) << h.dump();
  // A logout ends the stream.
  const std::string t = Login("view", kViewerPassword);
  EventStream mine;
  ASSERT_EQ(mine.Open(httpPort_, t), 200);
  ASSERT_EQ(Http(httpPort_, "POST", "/api/logout", t).status, 204);
  mine.WaitFor([](const json &) { return false; });
  EXPECT_TRUE(mine.closed());
}

std::string Tone(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto &c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

TEST_F(ConsoleTest, TalkReachesTheCameraInChunksAndStopsWhenTheSocketCloses) {
  const size_t requestsBefore = sim_->Talk(kUidCam).requests.size();
  WebSocket ws;
  ASSERT_EQ(ws.Open(httpPort_, "/api/cameras/cam/talk", op_), 101);
  int op = 0;
  std::string text;
  ASSERT_TRUE(ws.Read(&op, &text));
  EXPECT_EQ(op, 1);
  EXPECT_EQ(json::parse(text, nullptr, false).value("talk", ""), "open") << text;
  // A second talk on the same camera waits its turn.
  WebSocket other;
  EXPECT_EQ(other.Open(httpPort_, "/api/cameras/cam/talk", op_), 409);
  // 4800 bytes (0.6 s) in messages that do not follow the 160-byte chunks.
  std::string sent;
  for (size_t n : {1000u, 3000u, 700u, 100u}) {
    const std::string part = Tone(n, static_cast<uint32_t>(n));
    ASSERT_TRUE(ws.SendBinary(part));
    sent += part;
  }
  ASSERT_TRUE(ws.SendClose(1000));
  EXPECT_EQ(ws.WaitClose(), 1000);

  // This talk's start, then its stop (a stop of an earlier talk may come first).
  sim::TalkReport report;
  const auto startedAndStopped = [&] {
    size_t start = report.requests.size();
    for (size_t i = requestsBefore; i < report.requests.size(); ++i)
      if (report.requests[i].command == 0x1011) start = i;
    for (size_t i = start + 1; i < report.requests.size(); ++i)
      if (report.requests[i].command == 0x1012) return true;
    return false;
  };
  for (int waited = 0; waited < kWaitMs; waited += 100) {
    report = sim_->Talk(kUidCam);
    if (startedAndStopped()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(startedAndStopped());
  ASSERT_FALSE(report.sessions.empty());
  // The newest session's frames since this talk opened: 160 bytes each, in order.
  std::string got;
  bool chunked = true;
  for (const auto &s : report.sessions)
    for (const auto &f : s.frames) {
      got.append(f.payload.begin(), f.payload.end());
      chunked = chunked && f.payload.size() == 160;
    }
  ASSERT_GE(got.size(), sent.size());
  EXPECT_EQ(got.substr(got.size() - sent.size()), sent);
  EXPECT_TRUE(chunked);
  EXPECT_FALSE(report.sessions.back().stats.open);
  // The camera is free to talk again.
  WebSocket again;
  EXPECT_EQ(again.Open(httpPort_, "/api/cameras/cam/talk", op_), 101);
}

// The end of the session ends its talk: the socket closes (1008) and the camera
// hears the talk stop.
TEST_F(ConsoleTest, TalkEndsWithItsSession) {
  const std::string t = Login("op", kOperatorPassword);
  ASSERT_FALSE(t.empty());
  WebSocket ws;
  ASSERT_EQ(ws.Open(httpPort_, "/api/cameras/cam/talk", t), 101);
  int op = 0;
  std::string text;
  ASSERT_TRUE(ws.Read(&op, &text));  // open
  const size_t before = sim_->Talk(kUidCam).requests.size();
  ASSERT_TRUE(ws.SendBinary(Tone(1600, 9)));
  ASSERT_EQ(Http(httpPort_, "POST", "/api/logout", t).status, 204);
  std::string reason;
  EXPECT_EQ(ws.WaitClose(&reason), 1008);
  EXPECT_NE(reason.find("session"), std::string::npos) << reason;
  bool stopped = false;
  for (int waited = 0; waited < kWaitMs && !stopped; waited += 100) {
    const auto requests = sim_->Talk(kUidCam).requests;
    for (size_t i = before; i < requests.size(); ++i) stopped = stopped || requests[i].command == 0x1012;
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stopped);
}

TEST_F(ConsoleTest, TalkIsRefusedWhereTheCameraDoesNotTakeALaw) {
  WebSocket ws;
  ASSERT_EQ(ws.Open(httpPort_, "/api/cameras/g726/talk", op_), 101);
  std::string reason;
  EXPECT_EQ(ws.WaitClose(&reason), 1011);
  EXPECT_NE(reason.find("A-law"), std::string::npos) << reason;
  for (const auto &r : sim_->Talk(kUidG726).requests) EXPECT_NE(r.command, 0x1011u);
}

TEST_F(ConsoleTest, BadTalkMessagesCloseTheSocket) {
  // An oversized message is refused from its header (its payload is not sent
  // here, so that no unread bytes turn the close into a reset). Each case's talk
  // is let go at once: the next case gets the camera's talk again.
  constexpr int kTooBig = 1009;
  const struct {
    int opcode;
    size_t size;
    bool payload;
    int close;
  } cases[] = {{2, 4097, false, kTooBig}, {2, 70000, false, kTooBig}, {2, size_t{1} << 40, false, kTooBig},
               {1, 10, true, 1003}, {2, 4097, false, kTooBig}};
  for (const auto &c : cases) {
    WebSocket ws;
    ASSERT_EQ(ws.Open(httpPort_, "/api/cameras/cam/talk", op_), 101);
    int op = 0;
    std::string text;
    ASSERT_TRUE(ws.Read(&op, &text));  // open
    // The largest message allowed is taken.
    ASSERT_TRUE(ws.SendBinary(std::string(4096, 'a')));
    const std::string bytes(c.payload ? c.size : 0, 'a');
    ASSERT_TRUE(ws.SendFrame(c.opcode, c.size, c.payload ? &bytes : nullptr));
    EXPECT_EQ(ws.WaitClose(), c.close) << c.size;
  }
  WebSocket plain;
  EXPECT_EQ(Http(httpPort_, "GET", "/api/cameras/cam/talk", op_).status, 400) << "a WebSocket only";
  EXPECT_EQ(plain.Open(httpPort_, "/api/cameras/nope/talk", op_), 404);
  EXPECT_EQ(Http(httpPort_, "GET", "/api/me", op_).status, 200);
}

TEST_F(ConsoleTest, OversizedRequestsAreRefusedAndOthersServed) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(httpPort_) + "\r\nConnection: close\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /api/me HTTP/1.1\r\n" + host + "X-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\n" + host + [] {
         std::string h;
         for (int i = 0; i < 400; ++i) h += "X-" + std::to_string(i) + ": " + std::string(60, 'b') + "\r\n";
         return h;
       }() + "\r\n",
       431},
      {"POST /api/login HTTP/1.1\r\n" + host + "Content-Length: 10000000\r\n\r\n", 413},
      {"POST /api/login HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
      {"POST /api/login HTTP/1.1\r\n" + host + "Content-Length: 4\r\n\r\n{\"us", 400},
  };
  for (const auto &c : cases) EXPECT_EQ(Raw(httpPort_, c.request).status, c.status) << c.request.substr(0, 60);
  EXPECT_EQ(Http(httpPort_, "GET", "/api/me", op_).status, 200);
}

TEST_F(ConsoleTest, StaticFilesAreTypedAndNeverLeaveTheWebRoot) {
  const struct {
    const char *path;
    const char *type;
  } files[] = {{"/", "text/html"}, {"/index.html", "text/html"}, {"/app.js", "text/javascript"},
               {"/css/grid.css", "text/css"}, {"/pad.svg", "image/svg+xml"}};
  for (const auto &f : files) {
    const Reply r = Http(httpPort_, "GET", f.path);
    EXPECT_EQ(r.status, 200) << f.path;
    EXPECT_EQ(r.Header("Content-Type").rfind(f.type, 0), 0u) << f.path << ": " << r.Header("Content-Type");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
  const char *escapes[] = {"/../secret.txt",      "/%2e%2e/secret.txt",        "/%2E%2E/secret.txt",
                           "/css/../../secret.txt", "/css/%2e%2e/%2e%2e/secret.txt", "/..%2fsecret.txt",
                           "/%2e%2e%2fsecret.txt", "//secret.txt",              "/css/..%5c..%5csecret.txt",
                           "/%00/../secret.txt",  "/.%2e/secret.txt",          "http://127.0.0.1/../secret.txt",
                           "/./../secret.txt"};
  for (const char *p : escapes) {
    const Reply r = Http(httpPort_, "GET", p);
    EXPECT_TRUE(r.status == 400 || r.status == 404) << p << ": " << r.status;
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << p;
  }
  // An absolute path of the file system is a path under the root, not that file.
  const std::string abs = webRoot_ + "/../secret.txt";
  EXPECT_EQ(Http(httpPort_, "GET", abs).body.find(kSecret), std::string::npos);
  EXPECT_EQ(Http(httpPort_, "GET", "/missing.js").status, 404);
  EXPECT_EQ(Http(httpPort_, "POST", "/index.html").status, 405);
  EXPECT_EQ(Http(httpPort_, "GET", "/api/nothing", op_).status, 404);
}

TEST_F(ConsoleTest, MediaRoutesCheckSessionTypeAndCamera) {
  const std::string sdp = "v=0\r\n";
  EXPECT_EQ(Http(httpPort_, "POST", "/api/cameras/cam/whep", "", sdp, "Content-Type: application/sdp\r\n").status, 401);
  EXPECT_EQ(Http(httpPort_, "POST", "/api/cameras/nope/whep", view_, sdp, "Content-Type: application/sdp\r\n").status,
            404);
  EXPECT_EQ(Http(httpPort_, "POST", "/api/cameras/cam/whep", view_, sdp, "Content-Type: text/plain\r\n").status, 415);
  EXPECT_EQ(Http(httpPort_, "POST", "/api/cameras/cam/whep", view_, sdp,
                 "Content-Type: application/sdp\r\nOrigin: http://evil.example\r\n")
                .status,
            403);
  EXPECT_EQ(Http(httpPort_, "GET", "/api/cameras/nope/snapshot.jpg", view_).status, 404);
  EXPECT_EQ(Http(httpPort_, "PATCH", "/api/whep/x", view_, "a=x", "Content-Type: text/plain\r\n").status, 415);
  WebSocket ws;
  EXPECT_EQ(ws.Open(httpPort_, "/api/cameras/cam/mse", ""), 401);
}

bool HaveTool(const std::string &name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// curl's output, or empty when it failed.
std::string Curl(const std::vector<std::string> &args) {
  proc::ChildProcess p;
  proc::ProcessOptions o;
  o.argv = {"curl", "-s", "--max-time", "20"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdoutTo = proc::Output::kPipe;
  o.stderrTo = proc::Output::kNull;
  if (!p.Start(o)) return "";
  std::string out, line;
  while (p.ReadLine(&line, 20000) == proc::LineResult::kLine) out += line + "\n";
  const proc::WaitResult w = p.Wait(20000);
  return w.exited && w.exitCode == 0 ? out : "";
}

// Over TLS (curl as the client, a certificate of openssl's), the session cookie
// is Secure as well, and plain HTTP gets no answer.
TEST_F(ConsoleTest, TlsConsoleGivesASecureCookie) {
  if (!HaveTool("curl") || !HaveTool("openssl")) GTEST_SKIP() << "curl or openssl is not installed";
  const std::string cert = Tmp("cert.pem"), key = Tmp("key.pem");
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                         "' -days 2 -subj /CN=127.0.0.1 >/dev/null 2>&1")
                            .c_str()),
            0);
  json cfg = {{"cameras", {{{"path", "cam"}, {"uid", kUidCam}}}},
              {"console", {{"users", {{{"name", "view"}, {"role", "viewer"}, {"hash", HashOf(kViewerPassword)}}}}}}};
  proc::ChildProcess gw;
  const uint16_t port = StartGateway(&gw, cfg, "tls", {"--tls-cert", cert, "--tls-key", key});
  ASSERT_NE(port, 0) << Slurp(Tmp("tls.err"));
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const std::string login = Curl({"-k", "-i", "-X", "POST", "-H", "Content-Type: application/json", "--data",
                                  LoginBody("view", kViewerPassword), base + "/api/login"});
  EXPECT_NE(login.find("HTTP/1.1 200"), std::string::npos) << login;
  const size_t at = login.find("Set-Cookie: ");
  const std::string cookie = at == std::string::npos ? "" : login.substr(at, login.find('\n', at) - at);
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(Curl({"-k", base + "/index.html"}).find("<title>console</title>"), std::string::npos);
  EXPECT_EQ(Http(port, "GET", "/index.html").status, 0) << "plain HTTP on the TLS port";
  gw.Terminate();
  EXPECT_TRUE(gw.Wait(20000).exited);
}

// Browser media through the console's routes: an MSE socket that names its
// type and sends the init segment, then fragments.
TEST_F(ConsoleTest, MseComesThroughTheConsole) {
  WebSocket ws;
  ASSERT_EQ(ws.Open(httpPort_, "/api/cameras/cam/mse", view_), 101);
  int op = 0;
  std::string msg;
  ASSERT_TRUE(ws.Read(&op, &msg));
  ASSERT_EQ(op, 1) << msg;
  EXPECT_EQ(json::parse(msg, nullptr, false).value("mime", "").rfind("video/mp4", 0), 0u) << msg;
  ASSERT_TRUE(ws.Read(&op, &msg));
  ASSERT_EQ(op, 2);
  EXPECT_EQ(msg.substr(4, 4), "ftyp");
  ASSERT_TRUE(ws.Read(&op, &msg));
  ASSERT_EQ(op, 2);
  EXPECT_NE(msg.find("moof"), std::string::npos);
  ASSERT_TRUE(ws.SendClose(1000));
  EXPECT_EQ(ws.WaitClose(), 1000);
  // A viewer's MSE socket is refused across sites like any other upgrade.
  WebSocket foreign;
  EXPECT_EQ(foreign.Open(httpPort_, "/api/cameras/cam/mse", view_, "http://evil.example"), 403);
}

TEST_F(ConsoleTest, HashPasswordTakesNoPasswordOnTheCommandLine) {
  proc::ChildProcess p;
  proc::ProcessOptions o;
  o.argv = {RDZ_GATEWAY_PATH, "hash-password", "my-password"};
  o.stdoutTo = proc::Output::kPipe;
  o.stderrTo = proc::Output::kNull;
  ASSERT_TRUE(p.Start(o));
  std::string line;
  EXPECT_NE(p.ReadLine(&line, 10000), proc::LineResult::kLine) << line;
  const proc::WaitResult w = p.Wait(10000);
  EXPECT_TRUE(w.exited);
  EXPECT_NE(w.exitCode, 0);
  const std::string h = HashOf("x");
  EXPECT_EQ(h.rfind("pbkdf2-sha256$10000$", 0), 0u) << h;
  EXPECT_NE(h, HashOf("x")) << "salted";
}

}  // namespace
}  // namespace rdz
