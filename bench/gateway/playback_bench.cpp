// rdz_gateway's seek over RTSP: a client plays a recording of the simulated SD card
// (through our P2P libraries and the P2P server program) and sends PLAY with a
// Range again and again; each seek's latency runs from the request to the first
// video packet of the new position. The baseline, measured in the same run, is what
// a client without seek would do: a new connection at the position
// (PATH/recordings/at/TIME) up to its first video packet.
//   build/bench/gateway/gateway_playback_bench [--quick] [--seeks N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/process.h"
#include "bench_report.h"
#include "camera_sim.h"
#include "host_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char *kUid = "AAAA-790001-BCDEF";
constexpr const char *kPassword = "bench-pass-3";
// The sample clips start ten minutes apart from 10:00:00; the third is 6 s long.
constexpr const char *kClip = "20240101T102000";
constexpr int kClipStartSecond = 20 * 60;

// An RTSP client on one connection over TCP: requests and answers, and the RTP
// time stamps of the interleaved video (channel 0) that arrive meanwhile.
class Rtsp {
 public:
  struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string Header(const std::string &name) const {
      const auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
  };

  explicit Rtsp(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    timeval limit{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Rtsp() {
    if (fd_ >= 0) ::close(fd_);
  }
  Rtsp(const Rtsp &) = delete;
  Rtsp &operator=(const Rtsp &) = delete;
  bool ok() const { return fd_ >= 0; }

  Reply Ask(const std::string &method, const std::string &url, const std::string &headers = "") {
    std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
    if (!session_.empty()) req += "Session: " + session_ + "\r\n";
    req += headers + "\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
    Reply r = Read();
    const std::string s = r.Header("session");
    if (!s.empty()) session_ = s.substr(0, s.find(';'));
    return r;
  }

  // DESCRIBE and SETUP of both streams over TCP; the SDP.
  std::string Open(const std::string &url) {
    const Reply d = Ask("DESCRIBE", url, "Accept: application/sdp\r\n");
    if (d.status != 200) return "";
    for (int i = 0; i < 2; ++i) {
      const std::string ch = std::to_string(2 * i) + "-" + std::to_string(2 * i + 1);
      if (Ask("SETUP", url + "/stream=" + std::to_string(i), "Transport: RTP/AVP/TCP;unicast;interleaved=" + ch + "\r\n")
              .status != 200)
        return "";
    }
    return d.body;
  }

  // Reads interleaved data until pred holds for the video time stamps seen so far
  // or the connection's read time-out passes; false then.
  template <typename Pred>
  bool ReadUntil(Pred pred) {
    for (;;) {
      Drain();
      if (pred(video_)) return true;
      if (!Fill()) return false;
    }
  }
  // Reads whatever arrives within ms.
  void ReadFor(int ms) {
    timeval shortLimit{ms / 1000, (ms % 1000) * 1000}, limit{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &shortLimit, sizeof shortLimit);
    while (Fill()) Drain();
    Drain();
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  std::vector<uint32_t> &video() { return video_; }

 private:
  // Takes the whole interleaved packets at the front of the buffer.
  void Drain() {
    while (buf_.size() >= 4 && buf_[0] == '$') {
      const size_t n = 4 + (static_cast<size_t>(static_cast<uint8_t>(buf_[2])) << 8 | static_cast<uint8_t>(buf_[3]));
      if (buf_.size() < n) return;
      if (buf_[1] == 0 && n >= 16) {
        const auto *p = reinterpret_cast<const uint8_t *>(buf_.data() + 4);
        video_.push_back(static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                         static_cast<uint32_t>(p[6]) << 8 | p[7]);
      }
      buf_.erase(0, n);
    }
  }
  bool Fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  Reply Read() {
    Reply r;
    for (;;) {
      Drain();
      const size_t end = buf_.find("\r\n\r\n");
      if (!buf_.empty() && buf_[0] != '$' && end != std::string::npos) {
        std::istringstream head(buf_.substr(0, end));
        std::string line;
        std::getline(head, line);
        if (line.rfind("RTSP/1.0 ", 0) == 0) r.status = std::atoi(line.c_str() + 9);
        while (std::getline(head, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          const size_t colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string name = line.substr(0, colon);
          for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const size_t v = line.find_first_not_of(' ', colon + 1);
          r.headers[name] = v == std::string::npos ? "" : line.substr(v);
        }
        const size_t length = std::strtoul(r.Header("content-length").c_str(), nullptr, 10);
        if (buf_.size() >= end + 4 + length) {
          r.body = buf_.substr(end + 4, length);
          buf_.erase(0, end + 4 + length);
          return r;
        }
      }
      if (!Fill()) return Reply{};
    }
  }

  int fd_ = -1;
  int cseq_ = 0;
  std::string session_;
  std::string buf_;
  std::vector<uint32_t> video_;
};

double Ms(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1)))];
}

bool WaitLine(rdz::proc::ChildProcess *p, const std::string &prefix) {
  std::string line;
  while (p->ReadLine(&line, 10000) == rdz::proc::LineResult::kLine)
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

std::string Tmp(const std::string &name) {
  return "/tmp/rdz_pbbench_" + std::to_string(::getpid()) + "_" + name;
}

int Run(int argc, char **argv) {
  int seeks = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      seeks = 6;
    } else if (a == "--seeks" && i + 1 < argc) {
      seeks = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--seeks N]\n", argv[0]);
      return 1;
    }
  }
  const uint16_t p2pPort = rdz::net::FreeLoopbackPort();
  std::string text, error;
  if (!rdz::host::EncodeServerText("127.0.0.1:" + std::to_string(p2pPort), &text, &error))
    throw std::runtime_error(error);
  rdz::proc::ChildProcess server;
  rdz::proc::ProcessOptions so;
  so.argv = {RDZ_P2P_SERVER_PATH, "--listen", "127.0.0.1:" + std::to_string(p2pPort), "--relay", "127.2.0.1:0"};
  so.stdoutTo = rdz::proc::Output::kPipe;
  if (!server.Start(so) || !WaitLine(&server, "ready")) throw std::runtime_error("the P2P server did not start");

  rdz::sim::DeviceConfig d;
  d.uid = kUid;
  d.network = rdz::sim::Network::kPpcs;
  d.password = kPassword;
  d.videoSource = rdz::sim::VideoSource::kH264;
  d.recordingsFolder = Tmp("card");
  d.makeSampleRecordings = true;
  rdz::sim::Simulator sim;
  rdz::sim::Options opt;
  opt.ppcsInitText = text;
  if (sim.Start({d}, opt) != 0) throw std::runtime_error("the simulator did not start");

  const json cfg = {{"cameras",
                     {{{"path", "cam"},
                       {"uid", kUid},
                       {"p2p", "127.0.0.1:" + std::to_string(p2pPort)},
                       {"password_env", "RDZ_PBBENCH_PW"}}}}};
  const std::string configFile = Tmp("cameras.json");
  std::ofstream(configFile) << cfg.dump();
  const uint16_t port = rdz::net::FreeLoopbackPort();
  rdz::proc::ChildProcess gateway;
  rdz::proc::ProcessOptions go;
  go.argv = {RDZ_GATEWAY_PATH, "--config", configFile, "--listen", "127.0.0.1:" + std::to_string(port)};
  go.env = {{"RDZ_PBBENCH_PW", kPassword}};
  go.stdoutTo = rdz::proc::Output::kPipe;
  if (!gateway.Start(go) || !WaitLine(&gateway, "ready rtsp://")) throw std::runtime_error("the gateway did not start");

  const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam/recordings/";
  const std::string url = base + kClip;
  // Positions inside the 6 s clip, never the same twice in a row.
  const double positions[] = {4.0, 1.0, 3.0, 5.0, 2.0, 0.5};
  std::vector<double> seekMs, reopenMs;
  bool ok = true;
  {
    Rtsp c(port);
    if (c.Open(url).empty()) throw std::runtime_error("the recording did not open");
    if (c.Ask("PLAY", url, "Range: npt=0-\r\n").status != 200) throw std::runtime_error("PLAY failed");
    c.ReadUntil([](const std::vector<uint32_t> &v) { return v.size() >= 5; });
    for (int i = 0; i < seeks && ok; ++i) {
      const double at = positions[i % 6];
      char range[64];
      std::snprintf(range, sizeof range, "Range: npt=%.3f-\r\n", at);
      const auto t0 = Clock::now();
      const Rtsp::Reply r = c.Ask("PLAY", url, range);
      c.video().clear();
      if (r.status != 200 || !c.ReadUntil([](const std::vector<uint32_t> &v) { return !v.empty(); })) {
        std::fprintf(stderr, "seek %d to %.3f s: status %d, no frame\n", i, at, r.status);
        ok = false;
        break;
      }
      seekMs.push_back(Ms(t0));
      c.ReadUntil([](const std::vector<uint32_t> &v) { return v.size() >= 3; });
    }
  }
  for (int i = 0; i < std::max(3, seeks / 3) && ok; ++i) {
    const int second = static_cast<int>(positions[i % 6]);
    char at[32];
    std::snprintf(at, sizeof at, "at/20240101T10%02d%02d", (kClipStartSecond + second) / 60, (kClipStartSecond + second) % 60);
    const auto t0 = Clock::now();
    Rtsp c(port);
    if (c.Open(base + at).empty() || c.Ask("PLAY", base + at).status != 200 ||
        !c.ReadUntil([](const std::vector<uint32_t> &v) { return !v.empty(); })) {
      std::fprintf(stderr, "reopen at %s failed\n", at);
      ok = false;
      break;
    }
    reopenMs.push_back(Ms(t0));
  }
  gateway.Terminate();
  gateway.Wait(20000);
  sim.Stop();

  std::printf("rdz_gateway playback seek over RTSP/TCP, one client, %zu seeks inside a 6 s recording\n",
              seekMs.size());
  std::printf("seek: PLAY with Range to the first video packet of the new position\n");
  std::printf("reopen (baseline): a new connection at the position, DESCRIBE to the first video packet\n\n");
  std::printf("%-8s %9s %9s %9s\n", "", "p50 ms", "p90 ms", "max ms");
  std::printf("%-8s %9.1f %9.1f %9.1f\n", "seek", Percentile(seekMs, 0.5), Percentile(seekMs, 0.9),
              Percentile(seekMs, 1.0));
  std::printf("%-8s %9.1f %9.1f %9.1f\n", "reopen", Percentile(reopenMs, 0.5), Percentile(reopenMs, 0.9),
              Percentile(reopenMs, 1.0));
  // Targets: a seek answers within half a second and costs no more than starting over.
  rdz::bench::Report report("gateway_playback");
  report.AddAtMost("gateway_seek_latency_p50", Percentile(seekMs, 0.5), "ms", 500, "<= 500",
                   Percentile(reopenMs, 0.5));
  report.AddRatio("gateway_seek_vs_reopen_p50", Percentile(seekMs, 0.5), "ms", Percentile(reopenMs, 0.5),
                  rdz::bench::Report::Bound::kAtMost, 1.0);
  report.Print();
  return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "gateway_playback_bench: %s\n", e.what());
    return 2;
  }
}
