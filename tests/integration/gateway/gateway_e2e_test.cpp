// rdz_gateway against the camera simulator through our P2P libraries and the P2P
// server program, with ffprobe and ffmpeg as the RTSP clients. Every piece runs on
// loopback on ports of its own, so the built-in P2P ports are not needed.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <atomic>
#include <poll.h>

#include "base/net.h"
#include "base/process.h"
#include "camera_sim.h"
#include "gateway_harness.h"
#include "host_util.h"

namespace rdz {
namespace {

using nlohmann::json;

constexpr const char *kUidFront = "AAAA-750001-BCDEF";  // H.264 640x360, G.711 A-law
constexpr const char *kUidBack = "AAAA-750002-BCDEF";   // H.264 320x240, G.726, digest auth
constexpr const char *kUidJunk = "AAAA-750003-BCDEF";   // a stream that is not H.264
constexpr const char *kCameraPassword = "cam-pass-9";
constexpr const char *kViewerPassword = "view-pass-9";
// Longest wait for one ffprobe or ffmpeg run, so every recording length asked for below has to
// stay under it.
constexpr int kToolMs = 30000;
constexpr int kPollMs = 15000;
// What the tools read of a stream before they start: enough for the parameters of
// both streams, far less than their default of five seconds.
constexpr const char *kAnalyzeUs = "1000000";

using gwtest::Slurp;
using gwtest::WaitLine;

// rc stays -1 both for a tool that did not start and for one that Wait does not report as exited,
// so a check against 0 or 1 fails in either case.
struct ToolResult {
  int rc = -1;
  std::string out, err;
};

// The process id keeps two test runs at the same time apart. Within one run the same name gives
// the same path, which is how Finish finds the files StartTool opened.
std::string Tmp(const std::string &name) {
  return ::testing::TempDir() + "rdz_gw_" + std::to_string(::getpid()) + "_" + name;
}

// Output goes to files and not to pipes: nobody reads while a tool runs, and a full pipe would
// block it. Tools that run at the same time need different tags, or they would share their output
// files.
bool StartTool(proc::ChildProcess *child, const std::vector<std::string> &argv, const std::string &tag) {
  proc::ProcessOptions o;
  o.argv = argv;
  o.stdoutTo = proc::Output::kFile;
  o.stdoutFile = Tmp(tag + ".out");
  o.stderrTo = proc::Output::kFile;
  o.stderrFile = Tmp(tag + ".err");
  return child->Start(o);
}

// Takes the tag given to StartTool. The output is read after the wait, so that it is complete for
// a tool that exited.
ToolResult Finish(proc::ChildProcess *child, const std::string &tag) {
  ToolResult r;
  const proc::WaitResult w = child->Wait(kToolMs);
  r.rc = w.exited ? w.exitCode : -1;
  r.out = Slurp(Tmp(tag + ".out"));
  r.err = Slurp(Tmp(tag + ".err"));
  return r;
}

ToolResult RunTool(const std::vector<std::string> &argv, const std::string &tag) {
  proc::ChildProcess child;
  if (!StartTool(&child, argv, tag)) return {};
  return Finish(&child, tag);
}

// "command -v" is built into the shell, hence the sh. The name goes into the command line
// unquoted, so it must be a plain word.
bool HaveTool(const std::string &name) {
  return RunTool({"sh", "-c", "command -v " + name}, "which").rc == 0;
}

// One HTTP GET on the status port: the status line and the body.
std::string HttpGet(uint16_t port, const std::string &request) {
  // The request goes out exactly as given, so callers also use this for other methods, broken
  // requests and the RTSP port.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string reply;
  timeval limit{3, 0};  // a request left unfinished gets no answer
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // A refused connection leaves the reply empty. Otherwise reading goes on until the peer closes
  // or one recv has waited 3 s; the limit is per recv, not for the whole reply.
  if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    (void)::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return reply;
}

int Connect(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

std::string Md5(const std::string &text) {
  gchar *sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.data(), static_cast<gssize>(text.size()));
  std::string out(sum);
  g_free(sum);
  return out;
}

// An RTSP client on one connection, written for the cases real clients never
// produce: it sends what it is told and reads answers, skipping interleaved data.
class RawRtsp {
 public:
  struct Reply : gwtest::RtspReply {
    // A parameter of the WWW-Authenticate challenge ("nonce", "stale").
    std::string Challenge(const std::string &key) const {
      const std::string h = Header("www-authenticate");
      const size_t at = h.find(key + "=");
      if (at == std::string::npos) return "";
      size_t b = at + key.size() + 1;
      if (b < h.size() && h[b] == '"') return h.substr(b + 1, h.find('"', b + 1) - b - 1);
      return h.substr(b, h.find(',', b) - b);
    }
  };

  explicit RawRtsp(uint16_t port, int timeoutS = 15) : fd_(Connect(port)) {
    timeval limit{timeoutS, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawRtsp() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawRtsp(const RawRtsp &) = delete;
  RawRtsp &operator=(const RawRtsp &) = delete;
  bool ok() const { return fd_ >= 0; }

  bool Send(const std::string &bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  Reply Ask(const std::string &method, const std::string &url, const std::string &headers = "") {
    Send(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers + "\r\n");
    return Read();
  }
  // The next answer; status 0 when none came in time or the connection closed.
  Reply Read() {
    Reply r;
    for (;;) {
      while (!buf_.empty() && buf_[0] == '$') {
        if (buf_.size() < 4) break;
        const size_t n = 4 + (static_cast<size_t>(static_cast<uint8_t>(buf_[2])) << 8 | static_cast<uint8_t>(buf_[3]));
        if (buf_.size() < n) break;
        buf_.erase(0, n);
      }
      if (gwtest::TakeRtspReply(&buf_, &r)) return r;
      char chunk[8192];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return Reply{};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  int cseq_ = 0;
  std::string buf_;
};

std::string DigestAuthorization(const std::string &user, const std::string &realm, const std::string &password,
                                const std::string &method, const std::string &uri, const std::string &nonce) {
  const std::string response =
      Md5(Md5(user + ":" + realm + ":" + password) + ":" + nonce + ":" + Md5(method + ":" + uri));
  return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", response=\"" + response + "\"\r\n";
}

// The CPU time a process has used so far, in seconds.
double CpuSeconds(int64_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What the P2P libraries need first, and what a camera runs on.
class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char *tool : {"ffprobe", "ffmpeg"})
      if (!HaveTool(tool)) skip_ = std::string(tool) + " is not installed";
    if (!skip_.empty()) return;
    std::string p2p, text, error;
    server_ = new proc::ChildProcess;
    ASSERT_TRUE(gwtest::StartP2pServer(server_, RDZ_P2P_SERVER_PATH, &p2p, &text, &error)) << error;

    sim_ = new sim::Simulator;
    auto device = [](const char *uid, sim::VideoSource src, uint32_t w, uint32_t h, uint32_t audio) {
      sim::DeviceConfig d;
      d.uid = uid;
      d.network = sim::Network::kPpcs;
      d.password = kCameraPassword;
      d.videoSource = src;
      d.streamInfo.u32Width = w;
      d.streamInfo.u32Height = h;
      d.streamInfo.u32AudioType = audio;
      d.mainVideo.u32Frame = 25;
      d.mainVideo.u32FrameInter = 25;
      d.mainVideo.u32BitRate = 512;
      return d;
    };
    sim::Options opt;
    opt.ppcsInitText = text;
    // The front camera's frames carry their number: a client's saved video shows
    // every gap.
    sim::DeviceConfig front = device(kUidFront, sim::VideoSource::kH264, 640, 360, 0);
    front.frameStamps = true;
    ASSERT_EQ(sim_->Start({front,
                           device(kUidBack, sim::VideoSource::kH264, 320, 240, 1),
                           device(kUidJunk, sim::VideoSource::kSynthetic, 640, 360, 0)},
                          opt),
              0);

    const std::string pwFile = Tmp("viewer.pw");
    {
      std::ofstream f(pwFile);
      f << kViewerPassword << "\n";
    }
    ::chmod(pwFile.c_str(), 0600);
    p2p_ = p2p;
    viewerPwFile_ = pwFile;
    json cfg = {{"linger_ms", 1500},
                {"start_timeout_ms", 5000},
                {"request_timeout_ms", 2000},
                {"cameras",
                 {{{"path", "front"}, {"uid", kUidFront}, {"p2p", p2p}, {"reconnect_ms", 1000}},
                  {{"path", "back"},
                   {"uid", kUidBack},
                   {"password_env", "GW_TEST_CAMERA_PW"},
                   {"restore_encoder", false},
                   {"auth", {{"user", "viewer"}, {"password_file", pwFile}}}},
                  {{"path", "junk"}, {"uid", kUidJunk}, {"password_env", "GW_TEST_CAMERA_PW"}}}}};
    configFile_ = Tmp("cameras.json");
    std::ofstream(configFile_) << cfg.dump(2);

    rtspPort_ = net::FreeLoopbackPort();
    statusPort_ = net::FreeLoopbackPort();
    gateway_ = new proc::ChildProcess;
    proc::ProcessOptions go;
    go.argv = {RDZ_GATEWAY_PATH, "--config", configFile_, "--listen", "127.0.0.1:" + std::to_string(rtspPort_),
               "--status", "127.0.0.1:" + std::to_string(statusPort_)};
    go.env = {{"RDZ_GATEWAY_PASSWORD_FRONT", kCameraPassword}, {"GW_TEST_CAMERA_PW", kCameraPassword}};
    go.stdoutTo = proc::Output::kPipe;
    go.stderrTo = proc::Output::kFile;
    go.stderrFile = Tmp("gateway.err");
    ASSERT_TRUE(gateway_->Start(go));
    ASSERT_TRUE(WaitLine(gateway_, "ready rtsp://")) << Slurp(go.stderrFile);
  }

  static void TearDownTestSuite() {
    // The cameras go first: a camera stream the gateway is still stopping ends with
    // its session rather than with the library's frame read time-out.
    if (sim_ != nullptr) sim_->Stop();
    if (gateway_ != nullptr) {
      const proc::WaitResult w = gwtest::StopAndFree(&gateway_, 20000);
      EXPECT_TRUE(w.exited && w.exitCode == 0) << "gateway exit " << w.exitCode;
    }
    if (sim_ != nullptr) {
      sim_->Stop();
      delete sim_;
      sim_ = nullptr;
    }
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // Null when the suite's setup gave up before it created the gateway; the test then fails here
    // instead of running against nothing.
    ASSERT_NE(gateway_, nullptr);
  }

  static std::string Url(const std::string &path, const std::string &cred = "") {
    return "rtsp://" + cred + "127.0.0.1:" + std::to_string(rtspPort_) + "/" + path;
  }
  static std::string BackUrl() { return Url("back", std::string("viewer:") + kViewerPassword + "@"); }

  // Gives the camera's entry of the status reply, or a null value when there is no reply, no JSON
  // or no such path. Calling at() or value() on null throws, so WaitStatus checks for it before it
  // calls pred.
  static json Camera(const std::string &path) {
    const std::string reply = HttpGet(statusPort_, "GET /status HTTP/1.0\r\n\r\n");
    const size_t body = reply.find("\r\n\r\n");
    if (body == std::string::npos) return {};
    // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
    // tests.
    const json j = json::parse(reply.substr(body + 4), nullptr, false);
    if (j.is_discarded()) return {};
    for (const auto &c : j.at("cameras"))
      if (c.at("path") == path) return c;
    return {};
  }

  // Polls the status until pred holds (bounded); the last status read.
  static json WaitStatus(const std::string &path, const std::function<bool(const json &)> &pred) {
    json c;
    // At most 15000 / 100 = 150 reads. Only the sleeps are counted, so slow replies make the real
    // wait longer. The caller is not told whether pred held and has to check the returned status
    // again.
    for (int waited = 0; waited < kPollMs; waited += 100) {
      c = Camera(path);
      if (!c.is_null() && pred(c)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return c;
  }

  // A failed run is recorded but does not stop the test; output that is not JSON comes back as a
  // discarded value, so callers should test for that before they look inside.
  static json Probe(const std::string &url, const std::string &transport, const std::string &tag) {
    const ToolResult r = RunTool({"ffprobe", "-v", "error", "-analyzeduration", kAnalyzeUs, "-rtsp_transport",
                                  transport, "-show_streams", "-of", "json", url},
                                 tag);
    EXPECT_EQ(r.rc, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  // Decodes a saved file: every error on stderr counts; the video's packets.
  struct Saved {
    std::string errors;
    int videoFrames = 0;
    // Stays -1 when the first ffprobe run gave no JSON, and is 0 when the first packet is no key
    // frame.
    double firstVideoKey = -1;  // 1 when the first video packet is a key frame
    double duration = 0;
  };
  static Saved Decode(const std::string &file, const std::string &tag) {
    Saved s;
    // Counting frames makes ffprobe decode both streams to the end, so damage anywhere in the file
    // shows up on stderr.
    ToolResult r = RunTool({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                            "stream=codec_type,nb_read_frames:format=duration", "-of", "json", file},
                           tag + "_dec");
    s.errors = r.err;
    const json j = json::parse(r.out, nullptr, false);
    if (j.is_discarded()) return s;
    // ffprobe writes the frame count and the duration as JSON strings, so both are converted by
    // hand.
    for (const auto &st : j.value("streams", json::array()))
      if (st.value("codec_type", "") == "video") s.videoFrames = std::stoi(st.value("nb_read_frames", "0"));
    const std::string duration = j.value("format", json::object()).value("duration", "0");
    s.duration = std::strtod(duration.c_str(), nullptr);
    // "%+#1" stops after the first packet. Its flags start with K for a key frame, which the
    // prefix test below looks for.
    r = RunTool({"ffprobe", "-v", "error", "-select_streams", "v", "-read_intervals", "%+#1", "-show_entries",
                 "packet=flags", "-of", "csv=p=0", file},
                tag + "_key");
    s.firstVideoKey = r.out.rfind('K', 0) == 0 ? 1 : 0;
    return s;
  }

  // The frame numbers of a raw H.264 file's frame stamps, in file order.
  static std::vector<uint32_t> StampsOf(const std::string &file) {
    const std::string bytes = Slurp(file);
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    // Finds the next 00 00 01 start code, or the end of the file. The bound is written as i + 3 so
    // that a file shorter than three bytes does not wrap around below zero.
    const auto nextStart = [&](size_t from) {
      for (size_t i = from; i + 3 <= bytes.size(); ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
      return bytes.size();
    };
    std::vector<uint32_t> out;
    for (size_t at = nextStart(0); at < bytes.size();) {
      // Searching from at + 3 steps over the piece's own start code. With start codes at 1 and 30
      // the first piece is bytes 1 to 29, and the last piece runs to the end of the file.
      const size_t end = nextStart(at + 3);
      uint32_t number = 0;
      // Units without a stamp, such as parameter sets, add nothing to the list.
      if (sim::ReadFrameStamp(p + at, end - at, &number, nullptr)) out.push_back(number);
      at = end;
    }
    return out;
  }

  // "-c copy" stores the packets as received, without encoding them again, so frame counts, key
  // flags and damage in the file are those of the stream. "-y" replaces a file left by an earlier
  // run.
  static std::vector<std::string> SaveArgs(const std::string &url, const std::string &transport, int seconds,
                                           const std::string &file) {
    return {"ffmpeg", "-v", "error", "-y", "-analyzeduration", kAnalyzeUs, "-rtsp_transport", transport, "-i", url,
            "-t", std::to_string(seconds), "-c", "copy", file};
  }

  static inline std::string skip_;
  static inline proc::ChildProcess *server_ = nullptr;
  static inline proc::ChildProcess *gateway_ = nullptr;
  static inline sim::Simulator *sim_ = nullptr;
  static inline std::string configFile_, p2p_, viewerPwFile_;
  static inline uint16_t rtspPort_ = 0, statusPort_ = 0;
};

TEST_F(GatewayTest, ProbeReportsCodecSizeAndFrameRate) {
  struct Case {
    std::string url, uid, video, audio;
    int width, height;
  };
  for (const Case &c : {Case{Url("front"), kUidFront, "h264", "pcm_alaw", 640, 360},
                        Case{BackUrl(), kUidBack, "h264", "adpcm_g726le", 320, 240}}) {
    const json j = Probe(c.url, "tcp", "probe");
    ASSERT_FALSE(j.is_discarded()) << c.url;
    const auto streams = j.value("streams", json::array());
    ASSERT_EQ(streams.size(), 2u) << j.dump();
    for (const auto &st : streams) {
      if (st.at("codec_type") == "video") {
        EXPECT_EQ(st.at("codec_name"), c.video);
        EXPECT_EQ(st.at("width"), c.width);
        EXPECT_EQ(st.at("height"), c.height);
        // The rate follows the library's stream control; the saved files check it.
        const std::string rate = st.at("r_frame_rate");
        // ffprobe gives the rate as a fraction; of "25/1" the part before the slash, 25, is
        // compared.
        EXPECT_GT(std::stod(rate.substr(0, rate.find('/'))), 0) << rate;
      } else {
        EXPECT_EQ(st.at("codec_name"), c.audio);
        EXPECT_EQ(st.at("sample_rate"), "8000");
      }
    }
  }
  const auto streams = sim_->Streams(kUidFront).sessions;
  ASSERT_FALSE(streams.empty());
  // This comes last, so the checks above have already run when the simulator had to fall back to
  // other video.
  if (!streams.begin()->second.fallback.empty()) GTEST_SKIP() << "no H.264 encoder in the simulator";
}

// The audio decodes to the simulator's 440 Hz tone: a wrong G.726 bit packing
// decodes to noise with many times the zero crossings.
TEST_F(GatewayTest, AudioDecodesToTheCameraTone) {
  for (const std::string &url : {Url("front"), BackUrl()}) {
    const std::string wav = Tmp("tone.wav");
    // "-f s16le" writes bare 16-bit samples without a header, whatever the file name says, so two
    // bytes make one sample.
    const ToolResult r = RunTool({"ffmpeg", "-v", "error", "-y", "-analyzeduration", kAnalyzeUs, "-rtsp_transport",
                                  "tcp", "-i", url, "-t", "2", "-map", "0:a", "-c:a", "pcm_s16le", "-f", "s16le", wav},
                                 "tone");
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string pcm = Slurp(wav);
    const size_t n = pcm.size() / 2;
    // Two seconds were asked for at 8000 samples a second; more than one second must have arrived.
    ASSERT_GT(n, 8000u) << url;
    size_t crossings = 0;
    int16_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
      // Low byte first. The casts to uint8_t stop a negative char from spreading its sign over the
      // other byte: FE FF becomes 0xFFFE, which is -2.
      const int16_t v = static_cast<int16_t>(static_cast<uint8_t>(pcm[2 * i]) | static_cast<uint8_t>(pcm[2 * i + 1]) << 8);
      if (i > 0 && (prev < 0) != (v < 0)) ++crossings;
      prev = v;
    }
    // A sine crosses zero twice per period, so 440 Hz gives 880 a second. For example, 1760
    // crossings in 16000 samples are 1760 * 8000 / 16000 = 880.
    const double perSecond = crossings * 8000.0 / n;
    EXPECT_NEAR(perSecond, 880.0, 150.0) << url;
    std::remove(wav.c_str());
  }
}

TEST_F(GatewayTest, SavesThreeSecondsThatDecodeOverTcpAndUdp) {
  for (const std::string transport : {"tcp", "udp"}) {
    const std::string file = Tmp("save_" + transport + ".mkv");
    const uint64_t framesBefore = Camera("front").value("video_frames", 0ull);
    const auto started = std::chrono::steady_clock::now();
    const ToolResult r = RunTool(SaveArgs(Url("front"), transport, 3, file), "save_" + transport);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The camera's real rate during the run, as the gateway counted it: 60 more frames in 4 s are
    // 15 fps, and the file may then lie between 10.5 and 19.5. The nominal 25 fps cannot be used,
    // as stream control may lower it.
    const double cameraFps = (Camera("front").value("video_frames", 0ull) - framesBefore) / wall;
    ASSERT_EQ(r.rc, 0) << transport << ": " << r.err;
    const Saved s = Decode(file, transport);
    // The file's frame rate is the camera's: nothing dropped, nothing doubled.
    EXPECT_NEAR(s.videoFrames / s.duration, cameraFps, 0.3 * cameraFps) << transport;
    EXPECT_EQ(s.errors, "") << transport;
    EXPECT_EQ(s.firstVideoKey, 1) << transport;
    EXPECT_GE(s.videoFrames, 12) << transport;  // 3 s at the lowest rate of the stream control, 4 fps
    EXPECT_NEAR(s.duration, 3.0, 0.5) << transport;
    std::remove(file.c_str());
  }
}

// Eight clients, TCP and UDP, half of them joining between two key frames: one
// camera stream serves them all, and each gets every frame the camera sent from
// its first key frame on, without a gap, until the camera stream stops after the
// linger.
TEST_F(GatewayTest, EightClientsShareOneCameraStreamWithoutGaps) {
  // Clients of an earlier test may still hold the stream through its linger. Only from idle does
  // the count of start requests below show what these eight clients caused.
  json st = WaitStatus("front", [](const json &c) { return c.at("state") == "idle"; });
  ASSERT_EQ(st.value("state", ""), "idle") << st.dump();
  const sim::StreamStats before = sim_->Streams(kUidFront);
  const uint64_t framesBefore = st.value("video_frames", 0ull);

  constexpr int kClients = 8;
  // Made at full size at once, so the addresses handed to StartTool stay valid.
  std::vector<proc::ChildProcess> clients(kClients);
  std::vector<std::string> files;
  // Must be called with i rising from 0, because files[i] is found by the order of the push_back
  // calls. Even clients use TCP and odd ones UDP, so each half of four has two of both.
  const auto start = [&](int i) {
    const std::string tag = "share" + std::to_string(i);
    files.push_back(Tmp(tag + ".h264"));
    return StartTool(&clients[i],
                     {"ffmpeg", "-v", "error", "-y", "-analyzeduration", kAnalyzeUs, "-rtsp_transport",
                      i % 2 == 0 ? "tcp" : "udp", "-i", Url("front"), "-t", "3", "-map", "0:v", "-c", "copy", "-f",
                      "h264", files.back()},
                     tag);
  };
  for (int i = 0; i < kClients / 2; ++i) ASSERT_TRUE(start(i));
  // Half a key-frame interval into the stream.
  st = WaitStatus("front", [&](const json &c) { return c.at("video_frames").get<uint64_t>() > framesBefore + 12; });
  for (int i = kClients / 2; i < kClients; ++i) ASSERT_TRUE(start(i));
  // All eight have to be connected at the same moment; one after the other would not show that
  // they share a stream.
  st = WaitStatus("front", [&](const json &c) { return c.at("clients") == kClients && c.at("state") == "streaming"; });
  EXPECT_EQ(st.value("clients", 0), kClients) << st.dump();
  EXPECT_EQ(st.value("state", ""), "streaming");
  EXPECT_GT(st.value("fps", 0.0), 1.0);  // stream control may hold the camera near its floor of 4 fps
  EXPECT_GT(st.value("kbps", 0.0), 10.0);

  for (int i = 0; i < kClients; ++i) {
    const std::string tag = "share" + std::to_string(i);
    const ToolResult r = Finish(&clients[i], tag);
    EXPECT_EQ(r.rc, 0) << tag << ": " << r.err;
    const std::vector<uint32_t> stamps = StampsOf(files[i]);
    ASSERT_GE(stamps.size(), 10u) << tag;  // 3 s at the floor of the stream control, 4 fps
    size_t gaps = 0;
    // Counts every step that is not exactly one up, so repeats and swaps count as well: 7, 8, 10
    // has one gap, and 7, 8, 8 has one too.
    for (size_t k = 1; k < stamps.size(); ++k) gaps += stamps[k] != stamps[k - 1] + 1;
    EXPECT_EQ(gaps, 0u) << tag << ": frames " << stamps.front() << ".." << stamps.back() << ", " << stamps.size()
                        << " received";
    const Saved s = Decode(files[i], tag);
    EXPECT_EQ(s.errors, "") << tag;
    EXPECT_EQ(s.firstVideoKey, 1) << tag;
    // Ties the two ways of counting together: each frame that decodes must also have carried a
    // stamp.
    EXPECT_EQ(s.videoFrames, static_cast<int>(stamps.size())) << tag;
    if (!HasFailure()) std::remove(files[i].c_str());
  }
  const sim::StreamStats during = sim_->Streams(kUidFront);
  // One start request for eight clients; a second one would mean a second camera stream or a
  // restart in between.
  EXPECT_EQ(during.startRequests, before.startRequests + 1);

  st = WaitStatus("front", [](const json &c) { return c.at("state") == "idle"; });
  EXPECT_EQ(st.value("clients", -1), 0);
  EXPECT_EQ(st.value("state", ""), "idle");
  // The stop request follows the state by a moment.
  for (int waited = 0; waited < kPollMs && sim_->Streams(kUidFront).stopRequests == before.stopRequests; waited += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sim_->Streams(kUidFront).stopRequests, before.stopRequests + 1);
}

TEST_F(GatewayTest, DigestAuthAndUnknownPath) {
  struct Case {
    std::string url, expect;
    int rc;
  };
  // In order: no credentials, wrong password, wrong user, unknown path, and the right login as the
  // counter-check.
  for (const Case &c : {Case{Url("back"), "401", 1}, Case{Url("back", "viewer:wrong@"), "401", 1},
                        Case{Url("back", "other:" + std::string(kViewerPassword) + "@"), "401", 1},
                        Case{Url("nosuch"), "404", 1}, Case{BackUrl(), "", 0}}) {
    const ToolResult r = RunTool(
        {"ffprobe", "-v", "error", "-analyzeduration", kAnalyzeUs, "-rtsp_transport", "tcp", "-show_streams", c.url},
        "auth");
    // Any failure counts as 1, even a run that timed out with -1; the status code looked for in
    // stderr tells the reasons apart.
    EXPECT_EQ(r.rc == 0 ? 0 : 1, c.rc) << c.url << ": " << r.err;
    if (!c.expect.empty()) {
      EXPECT_NE(r.err.find(c.expect), std::string::npos) << c.url << ": " << r.err;
    }
  }
}

TEST_F(GatewayTest, StatusAnswersOnlyItsOwnRequests) {
  EXPECT_EQ(HttpGet(statusPort_, "GET /other HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 404", 0), 0u);
  EXPECT_EQ(HttpGet(statusPort_, "POST /status HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 405", 0), 0u);
  // 8000 bytes without a line end: the request has to be refused for its size, as it never becomes
  // complete.
  EXPECT_EQ(HttpGet(statusPort_, std::string(8000, 'A')).rfind("HTTP/1.0 431", 0), 0u);
  const json c = Camera("back");
  EXPECT_EQ(c.value("audio", ""), "g726-16") << c.dump();
}

// Malformed requests, a client that never reads and a camera whose stream is not
// H.264: the gateway goes on serving the others.
TEST_F(GatewayTest, BadInputLeavesTheOthersServing) {
  // In order: no valid request line, a request whose closing blank line is missing, one of about
  // 70000 bytes, and a SETUP for a stream number that "front" does not offer. The second can hold
  // HttpGet for its full 3 s.
  for (const std::string &bad : {std::string("GARBAGE\r\n\r\n"), std::string("DESCRIBE rtsp://x RTSP/1.0\r\nCSeq: x\r\n"),
                                std::string(70000, 'Z') + "\r\n\r\n",
                                std::string("SETUP rtsp://127.0.0.1/front/stream=9 RTSP/1.0\r\nCSeq: 1\r\n\r\n")}) {
    HttpGet(rtspPort_, bad);  // any answer, or a closed connection
  }
  const ToolResult junk = RunTool({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams", Url("junk")},
                                  "junk");
  EXPECT_NE(junk.rc, 0);
  // A failed probe alone could have other causes, so the camera's rejected count must be above
  // zero as well.
  EXPECT_GT(Camera("junk").value("rejected", 0), 0);

  proc::ChildProcess stuck;
  ASSERT_TRUE(StartTool(&stuck, SaveArgs(Url("front"), "tcp", 30, Tmp("stuck.mkv")), "stuck"));
  WaitStatus("front", [](const json &c) { return c.at("video_frames") > 0 && c.at("clients") == 1; });
  // A suspended process keeps its TCP connection open but reads nothing, so data for it piles up.
  // This must wait until frames flow, or the client would stop before it is being served.
  ASSERT_TRUE(stuck.Suspend());
  const std::string file = Tmp("beside_stuck.mkv");
  const ToolResult r = RunTool(SaveArgs(Url("front"), "tcp", 3, file), "beside");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(Decode(file, "beside").errors, "");
  // The other camera, over the other transport, has to be unaffected too.
  const json back = Probe(BackUrl(), "udp", "probe_back");
  EXPECT_EQ(back.value("streams", json::array()).size(), 2u);
  stuck.Resume();
  stuck.Kill();
  // Waits for the process to be gone before its file is removed.
  stuck.Wait(kToolMs);
  std::remove(file.c_str());
  std::remove(Tmp("stuck.mkv").c_str());
}

// The camera's session breaks under a connected client: the library's supervisor
// brings the stream back and the client's RTSP session goes on receiving.
TEST_F(GatewayTest, ClientKeepsItsSessionWhileTheCameraReconnects) {
  proc::ChildProcess client;
  const std::string file = Tmp("reconnect.mkv");
  // Twelve seconds, so that the recording spans the time before the break, the gap and the resumed
  // stream.
  ASSERT_TRUE(StartTool(&client, SaveArgs(Url("front"), "tcp", 12, file), "reconnect"));
  const uint64_t framesBefore = Camera("front").value("video_frames", 0ull);
  json st = WaitStatus("front", [&](const json &c) {
    return c.at("clients") == 1 && c.at("video_frames").get<uint64_t>() > framesBefore + 25;
  });
  ASSERT_EQ(st.value("clients", 0), 1) << st.dump();
  const uint64_t framesAtBreak = st.value("video_frames", 0ull);
  // Read before the sessions are closed; read afterwards, it might already include the restart
  // that the wait below looks for.
  const uint32_t startsAtBreak = sim_->Streams(kUidFront).startRequests;
  ASSERT_GT(sim_->CloseSessions(kUidFront), 0);
  const auto broke = std::chrono::steady_clock::now();
  // Frames that were already on their way may still arrive; the resumed stream
  // is the one the library started again.
  st = WaitStatus("front", [&](const json &c) {
    return sim_->Streams(kUidFront).startRequests > startsAtBreak && c.at("video_frames") > framesAtBreak + 10;
  });
  // Printed for information and not checked. It includes the wait for more than ten new frames and
  // up to one 100 ms polling step.
  const double resumeMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - broke).count();
  std::printf("video resumed %.0f ms after the camera session broke\n", resumeMs);
  EXPECT_GT(sim_->Streams(kUidFront).startRequests, startsAtBreak);
  // Still exactly one client: it was neither dropped nor counted twice.
  EXPECT_EQ(st.value("clients", 0), 1);
  const ToolResult r = Finish(&client, "reconnect");
  EXPECT_EQ(r.rc, 0) << r.err;
  const Saved s = Decode(file, "reconnect");
  EXPECT_EQ(s.errors, "");
  EXPECT_GT(s.videoFrames, 35);  // frames from before and after the break
  std::remove(file.c_str());
}

TEST_F(GatewayTest, RefusesPasswordsInClearAndReadableFiles) {
  const std::string pw = Tmp("open.pw");
  std::ofstream(pw) << "x\n";
  ::chmod(pw.c_str(), 0644);
  struct Case {
    json camera;
    std::string expect;
  };
  // Each case has one fault in its password source and expects the message to name it: a password
  // written into the configuration, a file with mode 0644, and a variable this test does not set.
  for (const Case &c : {Case{{{"path", "a"}, {"uid", kUidJunk}, {"password", "x"}}, "in clear"},
                        Case{{{"path", "a"}, {"uid", kUidJunk}, {"password_file", pw}}, "group or others"},
                        Case{{{"path", "a"}, {"uid", kUidJunk}, {"password_env", "GW_TEST_UNSET_VAR"}}, "GW_TEST_UNSET_VAR"}}) {
    const std::string cfg = Tmp("bad.json");
    // The inner braces make an array of one camera, the outer ones an object with the key
    // "cameras".
    std::ofstream(cfg) << json{{"cameras", {c.camera}}}.dump();
    const ToolResult r = RunTool({RDZ_GATEWAY_PATH, "--config", cfg, "--listen", "127.0.0.1:0"}, "badcfg");
    // A gateway that accepted the configuration would keep running until the tool time-out and
    // give -1, not 1.
    EXPECT_EQ(r.rc, 1) << c.expect;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    std::remove(cfg.c_str());
  }
  std::remove(pw.c_str());
}

// Connections that send one header line without end, as fast as they can and
// connecting again whenever the gateway closes them: each gets its 431, the
// gateway reads no more of it, and its CPU time over the attack stays small
// (a gateway that went on reading such a line spent a whole core on each).
// Meanwhile eight clients get their DESCRIBE answered.
TEST_F(GatewayTest, EndlessHeaderLinesAreCutOffAndLeaveTheCpuIdle) {
  const std::string head = "DESCRIBE " + Url("front") + " RTSP/1.0\r\nCSeq: 1\r\nX-Filler: ";
  const std::string filler(65536, 'a');
  for (const int attackers : {1, 16}) {
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0}, connections{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < attackers; ++i) {
      threads.emplace_back([&] {
        while (!stop.load()) {
          const int fd = Connect(rtspPort_);
          if (fd < 0) break;
          ++connections;
          timeval limit{0, 100000};
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          bool sawRefusal = false;
          bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
          while (open && !stop.load()) {
            const ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) open = false;
            char buf[512];
            const ssize_t got = ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
            if (got > 0) {
              buf[got] = 0;
              if (!sawRefusal && std::strstr(buf, "RTSP/1.0 431") != nullptr) {
                sawRefusal = true;
                ++refused;
              }
            } else if (got == 0) {
              open = false;
            }
          }
          ::close(fd);
        }
      });
    }
    // The attack settles, then the gateway's CPU time is taken over a window.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpuBefore = CpuSeconds(gateway_->pid());
    const auto windowStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu = CpuSeconds(gateway_->pid()) - cpuBefore;
    const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStart).count();

    // Under the same attack, clients are still answered.
    constexpr int kClients = 8;
    std::vector<int> statuses(kClients, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] {
        RawRtsp c(rtspPort_);
        statuses[i] = c.Ask("DESCRIBE", Url("front"), "Accept: application/sdp\r\n").status;
      });
    for (auto &t : clients) t.join();
    stop.store(true);
    for (auto &t : threads) t.join();

    std::printf("%d endless header lines: gateway CPU %.3f s over %.2f s, %d connections, %d refused\n", attackers,
                cpu, window, connections.load(), refused.load());
    EXPECT_LT(cpu / window, 0.10) << attackers << " attackers";
    EXPECT_GE(refused.load(), attackers);
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(statuses[i], 200) << "client " << i << ", " << attackers << " attackers";
  }
}

// Requests past a bound get the RTSP answer for it, and the connection ends.
TEST_F(GatewayTest, OversizedAndUnfinishedRequestsGetTheirAnswer) {
  const std::string start = "OPTIONS " + Url("front") + " RTSP/1.0\r\nCSeq: 1\r\n";
  std::string manyHeaders = start;
  for (int i = 0; i < 100; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  std::string bigHead = start;
  for (int i = 0; i < 10; ++i) bigHead += "X-H" + std::to_string(i) + ": " + std::string(3000, 'b') + "\r\n";
  struct Case {
    std::string name, bytes;
    int status;
  };
  for (const Case &c : {Case{"long line", start + "X-Long: " + std::string(5000, 'x') + "\r\n\r\n", 431},
                        Case{"many headers", manyHeaders + "\r\n", 431}, Case{"big head", bigHead + "\r\n", 431},
                        Case{"big body", start + "Content-Length: 1000000\r\n\r\n", 413},
                        Case{"bad length", start + "Content-Length: -5\r\n\r\n", 400},
                        Case{"no version", "OPTIONS *\r\nCSeq: 1\r\n\r\n", 400},
                        Case{"http tunnel", "GET /front HTTP/1.0\r\nx-sessioncookie: abc\r\n\r\n", 400},
                        Case{"unfinished", start, 408}}) {
    RawRtsp r(rtspPort_);
    ASSERT_TRUE(r.ok());
    r.Send(c.bytes);
    EXPECT_EQ(r.Read().status, c.status) << c.name;
    EXPECT_EQ(r.Read().status, 0) << c.name << ": the connection stays open";
  }
  // A request that drips in slowly is cut off at its deadline too.
  RawRtsp drip(rtspPort_);
  const std::string slow = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  int status = 0;
  std::thread reader([&] { status = drip.Read().status; });
  for (char ch : slow) {
    if (status != 0 || !drip.Send(std::string(1, ch))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  reader.join();
  EXPECT_EQ(status, 408);
}

// An RTSP session answers only the connection that made it: another one naming
// its id gets 454, with or without credentials, and the owner plays on.
TEST_F(GatewayTest, ForeignSessionIdGets454) {
  struct Case {
    std::string path;
    bool auth;
  };
  for (const Case &c : {Case{"front", false}, Case{"back", true}}) {
    const std::string url = Url(c.path);
    const auto ask = [&](RawRtsp &conn, const std::string &method, const std::string &target,
                         const std::string &headers) {
      RawRtsp::Reply r = conn.Ask(method, target, headers);
      if (r.status == 401 && c.auth)
        r = conn.Ask(method, target,
                     headers + DigestAuthorization("viewer", "rdz_gateway", kViewerPassword, method, target,
                                                   r.Challenge("nonce")));
      return r;
    };
    RawRtsp owner(rtspPort_);
    const RawRtsp::Reply describe = ask(owner, "DESCRIBE", url, "Accept: application/sdp\r\n");
    ASSERT_EQ(describe.status, 200) << c.path;
    const std::string base = describe.Header("content-base").empty() ? url + "/" : describe.Header("content-base");
    const std::string control = describe.body.find("a=control:stream=0") != std::string::npos ? "stream=0" : "";
    ASSERT_FALSE(control.empty()) << describe.body;
    const RawRtsp::Reply setup =
        ask(owner, "SETUP", base + control, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    ASSERT_EQ(setup.status, 200) << c.path;
    const std::string session = setup.Header("session").substr(0, setup.Header("session").find(';'));
    ASSERT_FALSE(session.empty());
    ASSERT_EQ(ask(owner, "PLAY", url, "Session: " + session + "\r\n").status, 200) << c.path;

    for (const bool withCredentials : {false, true}) {
      if (withCredentials && !c.auth) continue;
      for (const std::string method : {"PLAY", "PAUSE", "GET_PARAMETER", "TEARDOWN"}) {
        RawRtsp other(rtspPort_);
        const RawRtsp::Reply r = withCredentials ? ask(other, method, url, "Session: " + session + "\r\n")
                                                 : other.Ask(method, url, "Session: " + session + "\r\n");
        // Without credentials a protected path answers 401 before any session is looked at.
        EXPECT_EQ(r.status, c.auth && !withCredentials ? 401 : 454) << c.path << " " << method;
      }
    }
    EXPECT_EQ(ask(owner, "GET_PARAMETER", url, "Session: " + session + "\r\n").status, 200) << c.path;
    EXPECT_EQ(ask(owner, "TEARDOWN", url, "Session: " + session + "\r\n").status, 200) << c.path;
  }
}

// Credentials sent to a path that asks for none are accepted, by a raw client
// that sends them unasked and by ffprobe.
TEST_F(GatewayTest, CredentialsOnAnOpenPathAreAccepted) {
  RawRtsp raw(rtspPort_);
  const std::string nonce = raw.Ask("DESCRIBE", Url("back")).Challenge("nonce");
  ASSERT_FALSE(nonce.empty());
  const RawRtsp::Reply r =
      raw.Ask("DESCRIBE", Url("front"),
              DigestAuthorization("viewer", "rdz_gateway", kViewerPassword, "DESCRIBE", Url("front"), nonce));
  EXPECT_EQ(r.status, 200);
  const json j = Probe(Url("front", std::string("viewer:") + kViewerPassword + "@"), "tcp", "probe_cred");
  EXPECT_EQ(j.value("streams", json::array()).size(), 2u) << j.dump();
}

// Four clients that send their status request a byte a second: the status port
// answers everyone else meanwhile, and cuts them off at their deadline.
TEST_F(GatewayTest, SlowStatusClientsBlockNobody) {
  constexpr int kDrips = 4;
  std::vector<std::string> replies(kDrips);
  std::vector<std::thread> drips;
  for (int i = 0; i < kDrips; ++i)
    drips.emplace_back([&, i] {
      const int fd = Connect(statusPort_);
      timeval limit{0, 50000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const std::string request = "GET /status HTTP/1.0\r\n\r\n";
      for (size_t k = 0; k < request.size() && replies[i].empty(); ++k) {
        if (::send(fd, &request[k], 1, MSG_NOSIGNAL) != 1) break;
        for (int w = 0; w < 20 && replies[i].empty(); ++w) {
          char buf[256];
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n > 0) replies[i].assign(buf, static_cast<size_t>(n));
          if (n == 0) break;
        }
      }
      ::close(fd);
    });
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(HttpGet(statusPort_, "GET /status HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200", 0), 0u) << k;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (auto &t : drips) t.join();
  for (int i = 0; i < kDrips; ++i) EXPECT_EQ(replies[i].rfind("HTTP/1.0 408", 0), 0u) << replies[i];
}

// After the last client leaves, the camera's encoder record reads as it did
// before the gateway took the camera; a camera configured not to restore it
// keeps what the stream start and the rate control left.
TEST_F(GatewayTest, EncoderRecordIsRestoredWhenTheGatewayLetsGo) {
  // The gateway logs each camera stream it has finished stopping, after the
  // record went back and the camera session was closed.
  const auto stopped = [](const std::string &path) {
    const std::string log = Slurp(Tmp("gateway.err"));
    const std::string line = " " + path + ": camera stream stopped";
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  struct Case {
    std::string path, uid, url;
    bool restore;
  };
  for (const Case &c : {Case{"front", kUidFront, Url("front"), true}, Case{"back", kUidBack, BackUrl(), false}}) {
    json st = WaitStatus(c.path, [](const json &j) { return j.at("state") == "idle"; });
    // Every camera stream begun so far has been stopped.
    for (int waited = 0; waited < kPollMs && stopped(c.path) < st.value("stream_starts", 0); waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int stopsBefore = stopped(c.path);
    ASSERT_EQ(stopsBefore, st.value("stream_starts", 0)) << c.path;
    const sim::VideoInfo before = sim_->CurrentEncoder(c.uid);
    if (c.restore) {
      // What the camera was configured with: earlier streams were restored too.
      EXPECT_EQ(before.u32Frame, 25u);
      EXPECT_EQ(before.u32BitRate, 512u);
    }
    proc::ChildProcess client;
    ASSERT_TRUE(StartTool(&client,
                          {"ffmpeg", "-v", "error", "-y", "-analyzeduration", kAnalyzeUs, "-rtsp_transport", "tcp", "-i",
                           c.url, "-t", "3", "-map", "0:v", "-c", "copy", Tmp("enc.mkv")},
                          "enc"));
    WaitStatus(c.path, [](const json &j) { return j.at("video_frames") > 0 && j.at("clients") == 1; });
    const sim::VideoInfo during = sim_->CurrentEncoder(c.uid);
    const ToolResult r = Finish(&client, "enc");
    EXPECT_EQ(r.rc, 0) << r.err;
    // The stream start lowered the record: the restore has something to undo.
    if (c.restore) {
      EXPECT_TRUE(during.u32Frame != before.u32Frame || during.u32BitRate != before.u32BitRate)
          << c.path << ": " << during.u32Frame << " fps " << during.u32BitRate << " kbit/s";
    }

    for (int waited = 0; waited < kPollMs && stopped(c.path) <= stopsBefore; waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(stopped(c.path), stopsBefore) << c.path << ": the camera stream was not stopped";
    const sim::VideoInfo after = sim_->CurrentEncoder(c.uid);
    if (c.restore) {
      EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0)
          << c.path << ": " << after.u32Frame << " fps " << after.u32BitRate << " kbit/s, quality " << after.u32Quality
          << ", key interval " << after.u32FrameInter;
    } else {
      EXPECT_NE(after.u32Frame, 25u) << c.path;
    }
    std::remove(Tmp("enc.mkv").c_str());
  }
}

// Starts a gateway of its own on the configuration cfg; its RTSP port, or 0.
uint16_t StartGateway(proc::ChildProcess *gw, const json &cfg, const std::string &tag) {
  const std::string file = Tmp(tag + ".json");
  std::ofstream(file) << cfg.dump(2);
  proc::ProcessOptions o;
  o.argv = {RDZ_GATEWAY_PATH, "--config", file, "--listen", "127.0.0.1:0"};
  o.env = {{"GW_TEST_CAMERA_PW", kCameraPassword}};
  o.stdoutTo = proc::Output::kPipe;
  o.stderrTo = proc::Output::kFile;
  o.stderrFile = Tmp(tag + ".err");
  if (!gw->Start(o)) return 0;
  std::string line;
  while (gw->ReadLine(&line, 10000) == proc::LineResult::kLine) {
    const std::string ready = "ready rtsp://127.0.0.1:";
    if (line.rfind(ready, 0) == 0) return static_cast<uint16_t>(std::atoi(line.c_str() + ready.size()));
  }
  return 0;
}

// With "rate_control": "off" the camera streams at its own encoder settings from
// the first frame: a client's first seconds come at the configured 25 fps (by the
// camera's time stamps), the library sends no 0xF002, and the camera's record reads
// back as it was. With the control on, the same seconds start at the P2P preset.
TEST_F(GatewayTest, RateControlOffStreamsAtTheCameraRateAndLeavesItsRecord) {
  struct Case {
    std::string rate;
    bool atCameraRate;
  };
  for (const Case &c : {Case{"off", true}, Case{"on", false}}) {
    SCOPED_TRACE("rate_control " + c.rate);
    WaitStatus("front", [](const json &j) { return j.at("state") == "idle"; });
    const json cfg = {{"linger_ms", 200},
                      {"cameras",
                       {{{"path", "still"},
                         {"uid", kUidFront},
                         {"p2p", p2p_},
                         {"password_env", "GW_TEST_CAMERA_PW"},
                         {"rate_control", c.rate}}}}};
    proc::ChildProcess gw;
    const std::string tag = "rate_" + c.rate;
    const uint16_t port = StartGateway(&gw, cfg, tag);
    ASSERT_NE(port, 0) << Slurp(Tmp(tag + ".err"));
    const sim::VideoInfo before = sim_->CurrentEncoder(kUidFront);
    const size_t changesBefore = sim_->EncoderChanges(kUidFront).size();
    const std::string file = Tmp(tag + ".mkv");
    const ToolResult rec = RunTool({"ffmpeg", "-v", "error", "-y", "-analyzeduration", kAnalyzeUs, "-rtsp_transport",
                                    "tcp", "-i", "rtsp://127.0.0.1:" + std::to_string(port) + "/still", "-t", "5",
                                    "-map", "0:v", "-c", "copy", file},
                                   tag + "_rec");
    ASSERT_EQ(rec.rc, 0) << rec.err;
    // Frames and the span of their time stamps, as the camera stamped them.
    const ToolResult probe = RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "packet=pts_time", "-of", "csv=p=0", file},
                                     tag + "_probe");
    ASSERT_EQ(probe.rc, 0) << probe.err;
    std::vector<double> pts;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) pts.push_back(std::stod(line));
    ASSERT_GE(pts.size(), 10u) << probe.out;
    std::sort(pts.begin(), pts.end());
    const double fps = static_cast<double>(pts.size() - 1) / (pts.back() - pts.front());
    if (c.atCameraRate) {
      EXPECT_NEAR(fps, 25.0, 1.0) << pts.size() << " frames over " << pts.back() - pts.front() << " s";
    } else {
      EXPECT_LT(fps, 20.0) << "the control's start preset was not applied";
    }
    // The gateway lets go of the camera after its linger time.
    const std::string stopped = " still: camera stream stopped";
    for (int waited = 0; waited < kPollMs && Slurp(Tmp(tag + ".err")).find(stopped) == std::string::npos;
         waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(Slurp(Tmp(tag + ".err")).find(stopped), std::string::npos) << Slurp(Tmp(tag + ".err"));
    gw.Terminate();
    gw.Wait(10000);
    if (c.atCameraRate) {
      EXPECT_EQ(sim_->EncoderChanges(kUidFront).size(), changesBefore) << "the library rewrote the encoder record";
    } else {
      EXPECT_GT(sim_->EncoderChanges(kUidFront).size(), changesBefore);
    }
    // Untouched with the control off; restored after it with the control on.
    const sim::VideoInfo after = sim_->CurrentEncoder(kUidFront);
    EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0) << after.u32Frame << " fps " << after.u32BitRate << " kbit/s";
    std::remove(file.c_str());
  }
}

// Digest answers that are wrong in one field each get 401; the right password
// with a nonce the gateway did not give or gave too long ago gets stale=true;
// a run of wrong passwords is slowed by the throttle's growing delay; the
// connection limit refuses with 503.
TEST_F(GatewayTest, DigestChecksEveryFieldAndSlowsRepeatedFailures) {
  constexpr int kFailDelayMs = 2;
  const json cfg = {{"nonce_lifetime_ms", 1000},
                    {"auth_fail_delay_ms", kFailDelayMs},
                    {"max_connections_per_address", 3},
                    {"cameras",
                     {{{"path", "back"},
                       {"uid", kUidBack},
                       {"p2p", p2p_},
                       {"password_env", "GW_TEST_CAMERA_PW"},
                       {"auth", {{"user", "viewer"}, {"password_file", viewerPwFile_}}}}}}};
  proc::ChildProcess gw;
  const uint16_t port = StartGateway(&gw, cfg, "digest_gw");
  ASSERT_NE(port, 0) << Slurp(Tmp("digest_gw.err"));
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/back";
  RawRtsp conn(port);
  const auto nonce = [&] { return conn.Ask("OPTIONS", url).Challenge("nonce"); };

  struct Case {
    std::string name, user, realm, password, uri, nonce;  // empty nonce: a fresh one
    int status;
    std::string stale;
  };
  for (const Case &c : {Case{"right", "viewer", "rdz_gateway", kViewerPassword, url, "", 200, ""},
                        Case{"other uri", "viewer", "rdz_gateway", kViewerPassword, url + "x", "", 401, ""},
                        Case{"other path", "viewer", "rdz_gateway", kViewerPassword, "/front", "", 401, ""},
                        Case{"other realm", "viewer", "elsewhere", kViewerPassword, url, "", 401, ""},
                        Case{"wrong password", "viewer", "rdz_gateway", "guess", url, "", 401, ""},
                        Case{"other user", "admin", "rdz_gateway", kViewerPassword, url, "", 401, ""},
                        Case{"made-up nonce", "viewer", "rdz_gateway", kViewerPassword, url,
                             "0123456789abcdef0123456789abcdef", 401, "true"}}) {
    const std::string n = c.nonce.empty() ? nonce() : c.nonce;
    ASSERT_FALSE(n.empty()) << c.name;
    const RawRtsp::Reply r =
        conn.Ask("OPTIONS", url, DigestAuthorization(c.user, c.realm, c.password, "OPTIONS", c.uri, n));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Challenge("stale"), c.stale) << c.name;
  }
  // A nonce outlives its lifetime: the right password gets stale=true, and the
  // fresh nonce of that answer works.
  const std::string old = nonce();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  RawRtsp::Reply r = conn.Ask("OPTIONS", url, DigestAuthorization("viewer", "rdz_gateway", kViewerPassword, "OPTIONS", url, old));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Challenge("stale"), "true");
  r = conn.Ask("OPTIONS", url,
               DigestAuthorization("viewer", "rdz_gateway", kViewerPassword, "OPTIONS", url, r.Challenge("nonce")));
  EXPECT_EQ(r.status, 200);

  // Three hundred wrong passwords: the k-th failure of the address waits
  // min(k, 10) steps, so the run takes at least the sum of those delays.
  constexpr int kTries = 300;
  int64_t minimumMs = 0;
  for (int k = 1; k <= kTries; ++k) minimumMs += std::min(k, 10) * kFailDelayMs;
  std::string n = nonce();
  int refused = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int k = 0; k < kTries; ++k) {
    r = conn.Ask("OPTIONS", url, DigestAuthorization("viewer", "rdz_gateway", "guess" + std::to_string(k), "OPTIONS", url, n));
    refused += r.status == 401 ? 1 : 0;
    n = r.Challenge("nonce");
  }
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d wrong passwords took %lld ms (throttle minimum %lld ms)\n", kTries, static_cast<long long>(tookMs),
              static_cast<long long>(minimumMs));
  EXPECT_EQ(refused, kTries);
  EXPECT_GE(tookMs, minimumMs);
  // The right password is let in at once, and the failures are forgotten.
  r = conn.Ask("OPTIONS", url, DigestAuthorization("viewer", "rdz_gateway", kViewerPassword, "OPTIONS", url, n));
  EXPECT_EQ(r.status, 200);

  // Three connections from one address are allowed here; the fourth is refused.
  RawRtsp second(port), third(port), fourth(port);
  EXPECT_EQ(second.Ask("OPTIONS", "*").status, 200);
  EXPECT_EQ(third.Ask("OPTIONS", "*").status, 200);
  EXPECT_EQ(fourth.Read().status, 503);

  gw.Terminate();
  const proc::WaitResult w = gw.Wait(20000);
  EXPECT_TRUE(w.exited && w.exitCode == 0) << Slurp(Tmp("digest_gw.err"));
}

// Each mistake in the configuration stops the gateway at start with a message
// that names the file, the camera and the key.
TEST_F(GatewayTest, BadConfigurationNamesFileCameraAndKey) {
  const json good = {{"path", "cam"}, {"uid", kUidJunk}, {"password_file", viewerPwFile_}};
  const auto with = [&](const char *key, const json &value) {
    json c = good;
    c[key] = value;
    return json{{"cameras", {c}}};
  };
  const auto top = [&](const char *key, const json &value) {
    json g = {{"cameras", {good}}};
    g[key] = value;
    return g;
  };
  json noUid = good;
  noUid.erase("uid");
  json authTypo = good;
  authTypo["auth"] = {{"user", "v"}, {"pasword_env", "X"}};
  json authNoUser = good;
  authNoUser["auth"] = json::object();
  struct Case {
    json config;
    std::vector<std::string> expect;
  };
  for (const Case &c : {
           Case{with("linger_ms", -1), {"camera \"cam\"", "linger_ms", "-1"}},
           Case{with("linger_ms", 1.5), {"camera \"cam\"", "linger_ms", "whole number", "1.5"}},
           Case{with("linger_ms", 4294967295u), {"camera \"cam\"", "linger_ms", "4294967295"}},
           Case{with("reconnect_ms", "1000"), {"camera \"cam\"", "reconnect_ms", "string"}},
           Case{with("reconnect_ms", -5), {"camera \"cam\"", "reconnect_ms"}},
           Case{with("pasword_file", "/x"), {"camera \"cam\"", "unknown key \"pasword_file\""}},
           Case{with("stream", "third"), {"camera \"cam\"", "stream"}},
           Case{with("restore_encoder", "yes"), {"camera \"cam\"", "restore_encoder"}},
           Case{with("rate_control", "slow"), {"camera \"cam\"", "rate_control", "\"on\" or \"off\""}},
           Case{with("user", 7), {"camera \"cam\"", "user", "string"}},
           Case{json{{"cameras", {authTypo}}}, {"camera \"cam\"", "auth.", "pasword_env"}},
           Case{json{{"cameras", {authNoUser}}}, {"camera \"cam\"", "auth.user"}},
           Case{json{{"cameras", {noUid}}}, {"camera \"cam\"", "uid"}},
           Case{json{{"cameras", {json{{"uid", kUidJunk}}}}}, {"cameras[0]", "path"}},
           Case{top("linger_ms", -1), {"linger_ms", "-1"}},
           Case{top("start_timeout_ms", 2.5), {"start_timeout_ms", "2.5"}},
           Case{top("request_timeout_ms", 0), {"request_timeout_ms"}},
           Case{top("listne", "127.0.0.1:1"), {"unknown key \"listne\""}},
           Case{json{{"cameras", json::array()}}, {"cameras"}},
       }) {
    const std::string cfg = Tmp("badcfg.json");
    std::ofstream(cfg) << c.config.dump();
    const ToolResult r = RunTool({RDZ_GATEWAY_PATH, "--config", cfg, "--listen", "127.0.0.1:0"}, "badcfg");
    EXPECT_EQ(r.rc, 1) << c.config.dump();
    EXPECT_NE(r.err.find(cfg), std::string::npos) << r.err;
    for (const std::string &e : c.expect) EXPECT_NE(r.err.find(e), std::string::npos) << e << " in " << r.err;
    std::remove(cfg.c_str());
  }
}

}  // namespace
}  // namespace rdz
