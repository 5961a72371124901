// rdz_host as a separate process against the simulator in this process: what the
// device receives when the host talks, and the events it prints while a device
// pushes alarms and HSR records.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/os.h"
#include "base/process.h"
#include "camera_sim.h"
#include "sim_login_env.h"

namespace rdz {
namespace {

// Limit for each single line of the host's output, not for the whole run.
constexpr int kLineMs = 20000;
// A stream stop waits out the library's frame read (15 s).
constexpr int kExitMs = 60000;
// Given both to the simulated device and to the host process, so the two must agree for the login.
constexpr char kPassword[] = "host-test-pass";

sim::DeviceConfig Device(const char *uid, sim::Network network) {
  sim::DeviceConfig d;
  d.uid = uid;
  d.network = network;
  d.password = kPassword;
  return d;
}

// Runs the host to its end and collects its standard output. If it cannot start, the test is
// marked as failed and a default result comes back, so callers check exited first.
proc::WaitResult RunHost(const std::vector<std::string> &args, std::string *output) {
  proc::ProcessOptions o;
  o.argv = {RDZ_HOST_PATH};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // The password goes through the environment and does not appear among the arguments.
  o.env = {{"RDZ_PASSWORD", kPassword}};
  o.stdoutTo = proc::Output::kPipe;
  proc::ChildProcess child;
  std::string error;
  if (!child.Start(o, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  // Output is read until it ends or a line takes too long, and only then is the exit awaited: a
  // child blocked on a full pipe would never exit.
  std::string line;
  while (child.ReadLine(&line, kLineMs) == proc::LineResult::kLine) *output += line + "\n";
  return child.Wait(kExitMs);
}

// A WAV file that is not in the talk format: 44.1 kHz stereo, 16 bit, 1 s.
std::string MakeWav() {
  const std::string path = ::testing::TempDir() + "rdz_host_talk_" + std::to_string(CurrentProcessId()) + ".wav";
  proc::ProcessOptions o;
  o.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ac", "2",
            "-ar", "44100", "-c:a", "pcm_s16le", path};
  proc::ChildProcess child;
  if (!child.Start(o)) return {};
  const proc::WaitResult r = child.Wait(kExitMs);
  return r.exited && r.exitCode == 0 ? path : std::string();
}

uint32_t U32(const std::vector<uint8_t> &b, size_t at) {
  // Low byte first. The top byte is cast before the shift because a value of 0x80 or more, shifted
  // by 24, does not fit a signed int. The caller makes sure that at + 3 is inside the vector.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

class HostProgram : public ::testing::TestWithParam<sim::Network> {};

// One second of audio becomes 50 chunks of 160 A-law bytes between the talk start
// and stop requests, on both tunnels (PPPP joins five chunks per frame).
TEST_P(HostProgram, TalkOpensSendsAndCloses) {
  const std::string wav = MakeWav();
  if (wav.empty()) GTEST_SKIP() << "ffmpeg cannot make the WAV file";
  const char *uid = GetParam() == sim::Network::kPpcs ? "TTTT-750001-ABCDE" : "XXXX-750002-ABCDE";
  sim::Simulator simulator;
  ASSERT_EQ(simulator.Start({Device(uid, GetParam())}), 0);
  std::string out;
  const proc::WaitResult r = RunHost({"--uid", uid, "talk", "--wav", wav, "--json"}, &out);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0) << out;
  EXPECT_NE(out.find("\"bytes\":8000,\"chunks\":50"), std::string::npos) << out;
  EXPECT_NE(out.find("\"codec\":\"alaw\""), std::string::npos) << out;

  std::vector<uint32_t> talk;
  for (const sim::RequestRecord &req : simulator.Requests(uid)) {
    if (req.command != 0x1011 && req.command != 0x1012) continue;
    talk.push_back(req.command);
    ASSERT_EQ(req.body.size(), 8u);
    EXPECT_EQ(U32(req.body, 0), 1u);
    EXPECT_EQ(U32(req.body, 4), 0u);
  }
  EXPECT_EQ(talk, (std::vector<uint32_t>{0x1011, 0x1012}));
  std::remove(wav.c_str());
}

// Decodes raw G.726-16 with ffmpeg into 8 kHz 16-bit samples; empty on a failure.
std::vector<int16_t> DecodeG726(const std::vector<uint8_t> &g726) {
  const std::string base = ::testing::TempDir() + "rdz_host_g726_" + std::to_string(CurrentProcessId());
  {
    FILE *f = std::fopen((base + ".g726").c_str(), "wb");
    if (f == nullptr) return {};
    std::fwrite(g726.data(), 1, g726.size(), f);
    std::fclose(f);
  }
  proc::ProcessOptions o;
  o.argv = {"ffmpeg", "-v", "error", "-y", "-f", "g726", "-code_size", "2", "-sample_rate", "8000",
            "-i", base + ".g726", "-f", "s16le", "-ac", "1", base + ".pcm"};
  proc::ChildProcess child;
  std::vector<int16_t> pcm;
  if (child.Start(o)) {
    const proc::WaitResult r = child.Wait(kExitMs);
    FILE *f = r.exited && r.exitCode == 0 ? std::fopen((base + ".pcm").c_str(), "rb") : nullptr;
    if (f != nullptr) {
      int16_t sample;
      while (std::fread(&sample, sizeof sample, 1, f) == 1) pcm.push_back(sample);
      std::fclose(f);
    }
  }
  std::remove((base + ".g726").c_str());
  std::remove((base + ".pcm").c_str());
  return pcm;
}

// A camera whose stream header says G.726 (audio type 1) gets the WAV as G.726-16:
// 50 chunks of 40 bytes for one second, which ffmpeg's G.726 decoder turns back
// into the 440 Hz tone (about 880 sign changes a second; A-law bytes or noise
// read as G.726 give no such tone).
TEST(HostTalk, G726CameraGetsG726) {
  const std::string wav = MakeWav();
  if (wav.empty()) GTEST_SKIP() << "ffmpeg cannot make the WAV file";
  const char *uid = "TTTT-750004-ABCDE";
  sim::DeviceConfig d = Device(uid, sim::Network::kPpcs);
  d.streamInfo.u32AudioType = 1;
  sim::Simulator simulator;
  ASSERT_EQ(simulator.Start({d}), 0);
  std::string out;
  const proc::WaitResult r = RunHost({"--uid", uid, "talk", "--wav", wav, "--json"}, &out);
  std::remove(wav.c_str());
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.exitCode, 0) << out;
  EXPECT_NE(out.find("\"bytes\":2000,\"chunks\":50"), std::string::npos) << out;
  EXPECT_NE(out.find("\"codec\":\"g726\""), std::string::npos) << out;

  std::vector<uint8_t> received;
  size_t frames = 0;
  for (const sim::SessionTalk &s : simulator.Talk(uid).sessions) {
    for (const sim::TalkFrame &f : s.frames) {
      EXPECT_EQ(f.payload.size(), 40u);
      received.insert(received.end(), f.payload.begin(), f.payload.end());
      ++frames;
    }
  }
  EXPECT_EQ(frames, 50u);
  ASSERT_EQ(received.size(), 2000u);
  const std::vector<int16_t> pcm = DecodeG726(received);
  ASSERT_EQ(pcm.size(), 8000u);
  // The middle half second, away from the codec's start and the padding.
  double energy = 0;
  int crossings = 0;
  for (size_t i = 2000; i < 6000; ++i) {
    energy += static_cast<double>(pcm[i]) * pcm[i];
    if ((pcm[i] >= 0) != (pcm[i - 1] >= 0)) ++crossings;
  }
  EXPECT_GT(energy / 4000, 1e5) << "the decoded audio is silent";
  EXPECT_NEAR(crossings, 440, 44) << "not the 440 Hz tone over half a second";
}

INSTANTIATE_TEST_SUITE_P(Tunnels, HostProgram, ::testing::Values(sim::Network::kPpcs, sim::Network::kPppp));

TEST(HostEvents, PrintsStreamAlarmAndHsrAsJsonLines) {
  const char *uid = "TTTT-750003-ABCDE";
  sim::Simulator simulator;
  sim::DeviceConfig d = Device(uid, sim::Network::kPpcs);
  d.syntheticFrameBytes = 200;
  ASSERT_EQ(simulator.Start({d}), 0);

  proc::ProcessOptions o;
  // Started here and not through RunHost, because the test has to push records while the host is
  // still running. The host ends by itself after the given seconds.
  o.argv = {RDZ_HOST_PATH, "--uid", uid, "events", "--seconds", "4"};
  o.env = {{"RDZ_PASSWORD", kPassword}};
  o.stdoutTo = proc::Output::kPipe;
  proc::ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start(o, &error)) << error;
  std::string line;
  // Waiting for this line first means that the pushes below are sent only after the host has
  // reported its stream as started.
  ASSERT_EQ(child.ReadLine(&line, kLineMs), proc::LineResult::kLine);
  EXPECT_NE(line.find("{\"event\":\"stream\","), std::string::npos) << line;
  EXPECT_NE(line.find("\"code\":1,\"name\":\"stream-started\"}"), std::string::npos) << line;

  std::vector<uint8_t> alarm(44, 0);
  // Only the first and last bytes are set, so a cut or shifted dump shows up: 44 bytes print as
  // 07, then 84 zeros for the 42 bytes between, then ab.
  alarm[0] = 7;
  alarm[43] = 0xAB;
  std::vector<uint8_t> hsr(28, 0);
  const uint32_t fields[7] = {1, 0, 2, 100, 200, 50, 80};
  // Each field is a 32-bit word with its low byte first. All values are below 256, so writing the
  // byte at 4 * i is enough.
  for (int i = 0; i < 7; ++i) hsr[4 * i] = static_cast<uint8_t>(fields[i]);
  ASSERT_EQ(simulator.SendFrame(uid, 4, 0xF004, alarm), 0);
  ASSERT_EQ(simulator.SendFrame(uid, 4, 0xF006, hsr), 0);
  std::vector<std::string> lines;
  while (lines.size() < 2 && child.ReadLine(&line, kLineMs) == proc::LineResult::kLine) lines.push_back(line);
  // The reading loop also stops on a timeout or at the end of output, so the count is checked
  // before the lines are used. They must come in the order of the pushes.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("{\"event\":\"alarm\","), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"length\":44,\"hex\":\"07" + std::string(84, '0') + "ab\"}"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"type\":1,\"area\":2,\"x\":100,\"y\":200,\"width\":50,\"height\":80}"), std::string::npos)
      << lines[1];
  const proc::WaitResult r = child.Wait(kExitMs);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
}  // namespace rdz
