// rdz_gateway against the camera simulator through our P2P libraries and the P2P
// server program, with ffprobe and ffmpeg as the RTSP clients. Every piece runs on
// loopback on ports of its own, so the built-in P2P ports are not needed.
#include <arpa/inet.h>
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
#include <nlohmann/json.hpp>
#include <sstream>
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

// A file that is missing or cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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

// What the P2P libraries need first, and what a camera runs on.
class GatewayTest : public ::testing::Test {
 protected:
  // The order matters: the P2P server has to be ready before the cameras start, and the cameras
  // run before the gateway does. A failed ASSERT returns from here at once and leaves the later
  // pointers null, which SetUp and TearDownTestSuite allow for.
  static void SetUpTestSuite() {
    for (const char *tool : {"ffprobe", "ffmpeg"})
      if (!HaveTool(tool)) skip_ = std::string(tool) + " is not installed";
    if (!skip_.empty()) return;
    // The port is chosen here and not by the server, because the same address also goes into the
    // cameras' init text and the gateway's configuration.
    const uint16_t p2pPort = net::FreeLoopbackPort();
    std::string text, error;
    ASSERT_TRUE(host::EncodeServerText("127.0.0.1:" + std::to_string(p2pPort), &text, &error)) << error;

    server_ = new proc::ChildProcess;
    proc::ProcessOptions so;
    so.argv = {RDZ_P2P_SERVER_PATH, "--listen", "127.0.0.1:" + std::to_string(p2pPort), "--relay", "127.2.0.1:0"};
    // Piped because WaitLine reads the "ready" line from it.
    so.stdoutTo = proc::Output::kPipe;
    ASSERT_TRUE(server_->Start(so));
    ASSERT_TRUE(WaitLine(server_, "ready"));

    sim_ = new sim::Simulator;
    // Audio type 0 is the G.711 A-law camera and 1 the G.726 one. A key frame comes every 25
    // frames, nominally once a second; the tests count their waits in frames from that.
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
      // The inner block closes the file, and so writes it out, before its mode changes and the
      // gateway reads it. Mode 0600 is needed since the gateway refuses a password file that group
      // or others can read.
      std::ofstream f(pwFile);
      f << kViewerPassword << "\n";
    }
    ::chmod(pwFile.c_str(), 0600);
    const std::string p2p = "127.0.0.1:" + std::to_string(p2pPort);
    // "front" names no password source and relies on the RDZ_GATEWAY_PASSWORD_FRONT variable set
    // below, while the other two name their variable, so both ways are covered. The linger of 1500
    // ms is how long a camera stream outlives its last client; tests that need an idle camera wait
    // it out.
    json cfg = {{"linger_ms", 1500},
                {"start_timeout_ms", 5000},
                {"cameras",
                 {{{"path", "front"}, {"uid", kUidFront}, {"p2p", p2p}, {"reconnect_ms", 1000}},
                  {{"path", "back"},
                   {"uid", kUidBack},
                   {"password_env", "GW_TEST_CAMERA_PW"},
                   {"auth", {{"user", "viewer"}, {"password_file", pwFile}}}},
                  {{"path", "junk"}, {"uid", kUidJunk}, {"password_env", "GW_TEST_CAMERA_PW"}}}}};
    configFile_ = Tmp("cameras.json");
    // The unnamed stream is destroyed at the end of this statement, so the file is complete before
    // the gateway starts.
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
    // Kept in a file so that a failed start can quote it.
    go.stderrFile = Tmp("gateway.err");
    ASSERT_TRUE(gateway_->Start(go));
    ASSERT_TRUE(WaitLine(gateway_, "ready rtsp://")) << Slurp(go.stderrFile);
  }

  // Also runs after a skipped or half-done setup, hence the null checks.
  static void TearDownTestSuite() {
    // The cameras go first: a camera stream the gateway is still stopping ends with
    // its session rather than with the library's frame read time-out.
    if (sim_ != nullptr) sim_->Stop();
    if (gateway_ != nullptr) {
      // The gateway's own shutdown is under test here too: after Terminate it has 20 s to end with
      // exit code 0.
      gateway_->Terminate();
      const proc::WaitResult w = gateway_->Wait(20000);
      EXPECT_TRUE(w.exited && w.exitCode == 0) << "gateway exit " << w.exitCode;
      delete gateway_;
      gateway_ = nullptr;
    }
    if (sim_ != nullptr) {
      sim_->Stop();
      delete sim_;
      sim_ = nullptr;
    }
    // Last, since the cameras and the gateway both work through this server. Deleting a null
    // pointer does nothing, so a skipped suite passes here as well.
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // Null when the suite's setup gave up before it created the gateway; the test then fails here
    // instead of running against nothing.
    ASSERT_NE(gateway_, nullptr);
  }

  // Lines with another start are read and dropped. The 10 s apply to each line, not to the whole
  // wait, and any result other than a line, such as a time-out, ends it with false.
  static bool WaitLine(proc::ChildProcess *p, const std::string &prefix) {
    std::string line;
    while (p->ReadLine(&line, 10000) == proc::LineResult::kLine)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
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

  // One set for the whole suite: every test talks to the same gateway and cameras. Counters such
  // as video_frames therefore carry over, and tests compare them with a value read beforehand.
  static inline std::string skip_;
  static inline proc::ChildProcess *server_ = nullptr;
  static inline proc::ChildProcess *gateway_ = nullptr;
  static inline sim::Simulator *sim_ = nullptr;
  static inline std::string configFile_;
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

}  // namespace
}  // namespace rdz
