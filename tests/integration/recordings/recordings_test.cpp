// SD-card recordings end to end: the client library's search, download and remote
// playback against the camera simulator's card, through the real P2P libraries and
// server, on both networks, in the clear and encrypted; and once against the
// simulator program with a JSON device file.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "session/session.h"
#include "session/session_handle.h"
#include "base/os.h"
#include "base/process.h"
#include "camera_sim.h"
#include "media/encoder.h"
#include "proto/device_wire.h"
#include "sdcard/sdcard.h"
#include "sim_login_env.h"

namespace rdz {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::DateTime;
using sim::Network;

// Bounds on waits for something the device is about to send; a healthy run never
// comes near them.
constexpr int kWaitLimitMs = 20000;
// Long enough for a frame or record already on its way to arrive.
constexpr int kSettleMs = 200;
// The read time-out of the playback and download threads, and a bit more.
constexpr int64_t kReadTimeoutPastMs = 8001;

// ---- The sample card, made once per run -----------------------------------------

// A name of its own for this run's files in the temporary folder.
std::string TempPath(const std::string &stem) {
  static const std::string run = std::to_string(std::random_device{}());
  return ::testing::TempDir() + "rdz_recordings_" + run + "_" + stem;
}

// The sample clips, made on first use and removed when the run ends.
struct SampleCard {
  std::string folder = TempPath("card");
  SampleCard() {
    std::string error;
    if (sim::MakeSampleFolder(folder, sim::SampleOptions{}, &error) != 0) ADD_FAILURE() << error;
  }
  ~SampleCard() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

const std::string &SampleFolder() {
  static const SampleCard card;
  return card.folder;
}

// The card as the device indexes it.
sim::SdCard Card(uint32_t extraRecords = 0) {
  sim::SdCardOptions o;
  o.folder = SampleFolder();
  o.extraRecords = extraRecords;
  sim::SdCard card;
  std::string error;
  EXPECT_EQ(card.Open(o, &error), 0) << error;
  return card;
}

Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Sha256(const Bytes &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr), 1);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

DateTime Plus(const DateTime &t, int64_t seconds) {
  return sim::FromSeconds(sim::ToSeconds(t) + seconds);
}

// The frames of a recording file from its first frame at or after index `from`.
struct FileFrames {
  std::vector<Bytes> video;  // payloads
  std::vector<Bytes> audio;
};

// The frames a playback from the key frame at or before positionMs sends, in file order.
FileFrames FramesFrom(const sim::Recording &r, uint32_t positionMs) {
  std::vector<sim::FrameEntry> frames;
  std::string error;
  EXPECT_EQ(sim::ScanFrames(r.path, &frames, &error), 0) << error;
  size_t first = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].flag == wire::kFlagVideo && frames[i].frameType == wire::kFrameTypeKey &&
        frames[i].timeStamp <= positionMs) {
      first = i;
    }
  }
  const Bytes file = ReadFile(r.path);
  FileFrames out;
  for (size_t i = first; i < frames.size(); ++i) {
    const auto *body = file.data() + frames[i].offset + wire::kAvHeaderSize;
    Bytes payload(body, body + frames[i].length);
    (frames[i].flag == wire::kFlagVideo ? out.video : out.audio).push_back(std::move(payload));
  }
  return out;
}

// ---- Callbacks --------------------------------------------------------------------

// Everything a session's recording callbacks received, in order.
class Sink {
 public:
  struct Call {
    int32_t type = 0;
    bool null = false;  // a null data pointer
    Bytes bytes;
  };

  static void QVP2P_CDECL OnData(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *user) {
    auto *self = static_cast<Sink *>(user);
    Call c;
    c.type = type;
    c.null = data == nullptr;
    if (data != nullptr)
      c.bytes.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + length);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->calls_.push_back(std::move(c));
    }
    self->cv_.notify_all();
  }

  static void QVP2P_CDECL OnEvent(QVP2P_HANDLE, int32_t event, void *user) {
    auto *self = static_cast<Sink *>(user);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->events_.push_back(event);
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
    events_.clear();
  }
  std::vector<int32_t> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Waits until pred holds for the calls so far (bounded by kWaitLimitMs).
  bool WaitFor(const std::function<bool(const std::vector<Call> &)> &pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs), [&] { return pred(calls_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<int32_t> events_;
};

// Download view: the data calls (type 0 with data) joined.
uint64_t DataBytes(const std::vector<Sink::Call> &calls) {
  uint64_t n = 0;
  for (const auto &c : calls) {
    if (c.type == 0 && !c.null) n += c.bytes.size();
  }
  return n;
}
Bytes JoinData(const std::vector<Sink::Call> &calls) {
  Bytes out;
  for (const auto &c : calls) {
    if (c.type == 0 && !c.null) out.insert(out.end(), c.bytes.begin(), c.bytes.end());
  }
  return out;
}
bool Ended(const std::vector<Sink::Call> &calls) {
  return !calls.empty() && calls.back().type == 0 && calls.back().null;
}

// Playback view: the frames (type 0) by marker.
uint32_t FlagOf(const Sink::Call &c) {
  return c.bytes.size() >= wire::kAvHeaderSize ? wire::LoadU32(c.bytes.data()) : 0;
}
size_t CountFlag(const std::vector<Sink::Call> &calls, uint32_t flag) {
  size_t n = 0;
  for (const auto &c : calls) {
    if (c.type == 0 && FlagOf(c) == flag) ++n;
  }
  return n;
}
Bytes PayloadOf(const Sink::Call &c) {
  return Bytes(c.bytes.begin() + wire::kAvHeaderSize, c.bytes.end());
}
// Payloads of one flag from call index `from` on.
std::vector<Bytes> Payloads(const std::vector<Sink::Call> &calls, uint32_t flag, size_t from = 0) {
  std::vector<Bytes> out;
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i].type == 0 && FlagOf(calls[i]) == flag) out.push_back(PayloadOf(calls[i]));
  }
  return out;
}

// ---- Waits on the session ---------------------------------------------------------

bool WaitState(const std::atomic<int32_t> &word, int32_t value) {
  for (int waited = 0; waited < kWaitLimitMs; waited += 5) {
    if (word.load() == value) return true;
    SleepMs(5);
  }
  return false;
}

// Runs a stop export that joins a worker thread. The worker may sit in a read that
// nothing will answer any more; once its run word is 0 the clock moves past the
// read's time-out, so that the join does not wait for it.
void StopJoiningWorker(const std::function<void()> &stop, const std::atomic<int32_t> &run) {
  std::thread t(stop);
  EXPECT_TRUE(WaitState(run, 0));
  SleepMs(20);
  test_seams::AdvanceClock(kReadTimeoutPastMs);
  t.join();
}

// ---- External tools ---------------------------------------------------------------

// Runs a program; its standard output, or "<failed>" when it could not run or failed.
std::string RunTool(const std::vector<std::string> &argv, const std::string &errFile) {
  proc::ChildProcess p;
  proc::ProcessOptions o;
  o.argv = argv;
  o.stdoutTo = proc::Output::kPipe;
  o.stderrTo = proc::Output::kFile;
  o.stderrFile = errFile;
  if (!p.Start(o)) return "<failed>";
  std::string out, line;
  while (p.ReadLine(&line, 30000) == proc::LineResult::kLine)
    out += line;
  const proc::WaitResult r = p.Wait(30000);
  return r.exited && r.exitCode == 0 ? out : "<failed>";
}

bool HaveTool(const char *name) {
  proc::ChildProcess p;
  proc::ProcessOptions o;
  o.argv = {name, "-version"};
  o.stdoutTo = proc::Output::kNull;
  o.stderrTo = proc::Output::kNull;
  if (!p.Start(o)) return false;
  const proc::WaitResult r = p.Wait(10000);
  return r.exited && r.exitCode == 0;
}

// Checks an Annex B H.264 file with ffprobe and ffmpeg: every frame decodes, and
// there are `frames` of them.
void ExpectDecodes(const Bytes &annexB, size_t frames) {
  if (!HaveTool("ffprobe") || !HaveTool("ffmpeg")) {
    GTEST_SKIP() << "ffprobe or ffmpeg not available";
  }
  const std::string base = TempPath("playback");
  const std::string path = base + ".h264";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(annexB.data()), static_cast<std::streamsize>(annexB.size()));
  }
  const std::string count = RunTool({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0",
                                     "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
                                    base + ".probe.err");
  EXPECT_EQ(count, std::to_string(frames));
  const std::string decoded =
      RunTool({"ffmpeg", "-v", "error", "-xerror", "-f", "h264", "-i", path, "-f", "null", "-"}, base + ".ffmpeg.err");
  EXPECT_NE(decoded, "<failed>");
  EXPECT_TRUE(ReadFile(base + ".ffmpeg.err").empty()) << "ffmpeg reported errors";
  std::remove(path.c_str());
  std::remove((base + ".probe.err").c_str());
  std::remove((base + ".ffmpeg.err").c_str());
}

// ---- Sessions ---------------------------------------------------------------------

struct Kind {
  const char *name;
  Network network;
  const char *prefix;
  uint32_t logins;
  bool encrypted;
};

void PrintTo(const Kind &k, std::ostream *os) {
  *os << k.name;
}

const Kind kKinds[] = {
    {"ppcs_plain", Network::kPpcs, "AAAA", sim::kLoginPlain, false},
    {"ppcs_gen0", Network::kPpcs, "TTTT", sim::kLoginOldGen, true},
    {"pppp_plain", Network::kPppp, "XXXX", sim::kLoginPlain, false},
    {"pppp_gen1", Network::kPppp, "SSSS", sim::kLoginNewGen, true},
};

class Recordings : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    static int serial = 0;
    char uid[40];
    std::snprintf(uid, sizeof uid, "%s-%06d-BCDEF", GetParam().prefix, 710000 + ++serial);
    dev_.uid = uid;
    dev_.network = GetParam().network;
    dev_.logins = GetParam().logins;
    dev_.recordingsFolder = SampleFolder();
    card_ = Card();
    ASSERT_EQ(card_.Recordings().size(), 3u);
  }

  void Login() {
    ASSERT_EQ(sim_.Start({dev_}), 0);
    ASSERT_EQ(QVP2P_Login(&handle_, dev_.uid.c_str(), dev_.user.c_str(), dev_.password.c_str()), 0);
    ASSERT_EQ(IsEncryptedSession(S()), GetParam().encrypted);
    QVP2P_SetDownloadCallback(handle_, Sink::OnData, &sink_);
    QVP2P_SetDownloadEventCallback(handle_, Sink::OnEvent, &sink_);
    QVP2P_SetRemoteStreamCallBack(handle_, Sink::OnData, &sink_);
    QVP2P_SetRemoteEventCallBack(handle_, Sink::OnEvent, &sink_);
  }

  void TearDown() override {
    if (handle_ != nullptr) {
      if (S()->hDownloadThread != 0) {
        StopJoiningWorker([this] { QVP2P_StopDownload(handle_); }, S()->s32DownloadRun);
      }
      if (S()->hPlaybackThread != 0) {
        StopJoiningWorker([this] { QVP2P_StopRPlay(handle_); }, S()->s32PlaybackRun);
      }
      EXPECT_EQ(QVP2P_Logout(handle_), 0);
    }
    sim_.Stop();
  }

  SessionHandle *S() { return FromHandle(handle_); }
  const sim::Recording &Rec(uint32_t id) { return *card_.Find(id); }

  // The records a search returns, by the export of the form asked.
  // A packet is taken only while its whole body, header included, fits what is left
  // of the buffer: room for `capacity` records needs the header's bytes on top.
  std::vector<sim::Recording> Search(bool ex, const DateTime &from, const DateTime &to, size_t capacity = 16) {
    const Bytes request = sim::BuildSearchRequest({from, to});
    Bytes result(capacity * sim::kSearchRecordSize + sim::kSearchPacketHeaderSize);
    auto fn = ex ? QVP2P_PBSearchEx : QVP2P_PBSearch;
    const int32_t n = fn(handle_, request.data(), static_cast<uint32_t>(request.size()), result.data(),
                         static_cast<uint32_t>(result.size()));
    EXPECT_GE(n, 0);
    EXPECT_EQ(n % sim::kSearchRecordSize, 0);
    std::vector<sim::Recording> found;
    for (int32_t at = 0; at + static_cast<int32_t>(sim::kSearchRecordSize) <= n; at += sim::kSearchRecordSize)
      found.push_back(sim::LoadSearchRecord(result.data() + at));
    return found;
  }

  // Starts a download of a recording by id with the form the kind uses.
  void StartDownload(uint32_t id) {
    const Bytes request = sim::BuildDownloadRequest({id, Rec(id).start});
    auto fn = GetParam().encrypted ? QVP2P_StartDownloadEx : QVP2P_StartDownload;
    ASSERT_EQ(fn(handle_, 0, request.data(), static_cast<uint32_t>(request.size())), 0);
    EXPECT_EQ(QVP2P_GetDownloadStatus(handle_), 1);
  }

  int32_t Control(uint32_t id, uint16_t code, const DateTime &at = {}) {
    const Bytes record = sim::BuildControlRecord({id, code, at, 0});
    auto fn = GetParam().encrypted ? QVP2P_PBControlEx : QVP2P_PBControl;
    return fn(handle_, 0, record.data(), static_cast<uint32_t>(record.size()));
  }

  // Waits until the frame count stops at what was received when the call began
  // (after anything already on its way), and reports whether it stayed there.
  bool StaysStill() {
    SleepMs(kSettleMs);
    const size_t before = sink_.Calls().size();
    SleepMs(300);
    return sink_.Calls().size() == before;
  }

  sim::DeviceConfig dev_;
  sim::Simulator sim_;
  sim::SdCard card_;
  Sink sink_;
  QVP2P_HANDLE handle_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Kinds, Recordings, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Search ---------------------------------------------------------------------------

void ExpectSameRecords(const std::vector<sim::Recording> &got, const std::vector<sim::Recording> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_TRUE(got[i].start == want[i].start) << i;
    EXPECT_EQ(got[i].durationMs, want[i].durationMs);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].fileName, want[i].fileName);
  }
}

TEST_P(Recordings, SearchReturnsTheIndexOfTheRange) {
  ASSERT_NO_FATAL_FAILURE(Login());
  const sim::Recording &second = Rec(2);
  struct Range {
    const char *name;
    DateTime from, to;
    size_t expected;
  };
  const Range ranges[] = {
      {"none", DateTime{2023, 6, 1, 0, 0, 0}, DateTime{2023, 6, 2, 0, 0, 0}, 0},
      {"one", Plus(second.start, 1), Plus(second.start, 2), 1},
      {"all", DateTime{2024, 1, 1, 0, 0, 0}, DateTime{2024, 1, 2, 0, 0, 0}, 3},
  };
  for (const Range &r : ranges) {
    const std::vector<sim::Recording> want = card_.Search(r.from, r.to);
    ASSERT_EQ(want.size(), r.expected) << r.name;
    for (bool ex : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (ex ? " ex" : ""));
      ExpectSameRecords(Search(ex, r.from, r.to), want);
    }
  }
  EXPECT_EQ(Search(false, ranges[1].from, ranges[1].to).at(0).id, 2u);
}

// One record per packet and more packets than the extended search keeps.
class ManyPackets : public Recordings {};
INSTANTIATE_TEST_SUITE_P(Kinds, ManyPackets, ::testing::Values(kKinds[0], kKinds[3]),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(ManyPackets, ExtendedSearchKeepsFourHundredPackets) {
  constexpr uint32_t kExtra = 410;
  dev_.extraRecords = kExtra;
  dev_.sdcard.search.packetBytes = sim::kSearchPacketHeaderSize + sim::kSearchRecordSize;
  ASSERT_NO_FATAL_FAILURE(Login());
  const sim::SdCard card = Card(kExtra);
  const DateTime from{2024, 1, 1, 0, 0, 0}, to{2030, 1, 1, 0, 0, 0};
  const std::vector<sim::Recording> all = card.Search(from, to);
  ASSERT_EQ(all.size(), 3u + kExtra);

  // The plain search joins every packet; the extended one the first 400.
  ExpectSameRecords(Search(false, from, to, all.size()), all);
  const std::vector<sim::Recording> kept(all.begin(), all.begin() + 400);
  ExpectSameRecords(Search(true, from, to, all.size()), kept);
  // The packets past the 400th were taken too: the next command gets its own answer.
  ExpectSameRecords(Search(false, Plus(Rec(2).start, 1), Plus(Rec(2).start, 2)), {Rec(2)});
}

// ---- Download -------------------------------------------------------------------------

TEST_P(Recordings, DownloadDeliversTheFile) {
  ASSERT_NO_FATAL_FAILURE(Login());
  const sim::Recording &r = Rec(1);
  const Bytes file = ReadFile(r.path);
  ASSERT_FALSE(file.empty());
  ASSERT_NO_FATAL_FAILURE(StartDownload(1));
  ASSERT_TRUE(sink_.WaitFor(Ended));
  const auto calls = sink_.Calls();

  // The start reply first (size, id, duration), then the file, then the end call.
  ASSERT_GE(calls.size(), 3u);
  ASSERT_EQ(calls[0].type, 1);
  ASSERT_EQ(calls[0].bytes.size(), 16u);
  EXPECT_EQ(wire::LoadU32(calls[0].bytes.data()), file.size());
  EXPECT_EQ(wire::LoadU32(calls[0].bytes.data() + 4), 1u);
  EXPECT_EQ(wire::LoadU32(calls[0].bytes.data() + 8), r.durationMs);
  EXPECT_EQ(Sha256(JoinData(calls)), Sha256(file));
  EXPECT_EQ(QVP2P_GetDownloadStatus(handle_), 2);
  EXPECT_TRUE(sink_.Events().empty());
}

TEST_P(Recordings, DownloadPausedTwiceStillDeliversTheFile) {
  const uint64_t size = Rec(3).size;
  // About two seconds of records at this pace, in many small records.
  dev_.sdcard.download.bytesPerSecond = static_cast<uint32_t>(size / 2);
  dev_.sdcard.download.chunkBytes = 4096;
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_NO_FATAL_FAILURE(StartDownload(3));

  for (uint64_t mark : {size / 4, size / 2}) {
    ASSERT_TRUE(sink_.WaitFor([&](const auto &c) { return DataBytes(c) >= mark; }));
    ASSERT_EQ(QVP2P_DownloadPause(handle_), 0);
    EXPECT_EQ(QVP2P_GetDownloadStatus(handle_), 3);
    EXPECT_TRUE(StaysStill()) << "records arrived while paused";
    EXPECT_LT(DataBytes(sink_.Calls()), size);
    ASSERT_EQ(QVP2P_DownloadPause(handle_), 0);
    EXPECT_EQ(QVP2P_GetDownloadStatus(handle_), 1);
  }
  ASSERT_TRUE(sink_.WaitFor(Ended));
  EXPECT_EQ(Sha256(JoinData(sink_.Calls())), Sha256(ReadFile(Rec(3).path)));
  EXPECT_EQ(QVP2P_GetDownloadStatus(handle_), 2);
}

TEST_P(Recordings, DownloadStoppedInTheMiddleCallsNoMore) {
  const uint64_t size = Rec(3).size;
  dev_.sdcard.download.bytesPerSecond = static_cast<uint32_t>(size / 2);
  dev_.sdcard.download.chunkBytes = 4096;
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_NO_FATAL_FAILURE(StartDownload(3));
  ASSERT_TRUE(sink_.WaitFor([&](const auto &c) { return DataBytes(c) >= size / 3; }));

  StopJoiningWorker([this] { EXPECT_EQ(QVP2P_StopDownload(handle_), 0); }, S()->s32DownloadRun);
  EXPECT_EQ(QVP2P_GetDownloadStatus(handle_), 2);
  const size_t calls = sink_.Calls().size();
  SleepMs(300);
  const auto after = sink_.Calls();
  EXPECT_EQ(after.size(), calls) << "a callback after the stop";
  EXPECT_FALSE(Ended(after));
  EXPECT_LT(DataBytes(after), size);

  // The device stopped too: a new download on the session starts from the beginning.
  sink_.Clear();
  ASSERT_NO_FATAL_FAILURE(StartDownload(1));
  ASSERT_TRUE(sink_.WaitFor(Ended));
  EXPECT_EQ(Sha256(JoinData(sink_.Calls())), Sha256(ReadFile(Rec(1).path)));
}

// ---- Playback -------------------------------------------------------------------------

// Video payloads joined: Annex B access units back to back.
Bytes AnnexB(const std::vector<Bytes> &video) {
  Bytes out;
  for (const auto &v : video)
    out.insert(out.end(), v.begin(), v.end());
  return out;
}

TEST_P(Recordings, PlaybackFromAnInstantDeliversTheRecordingToItsEnd) {
  dev_.sdcard.playback.speedPercent = 400;
  ASSERT_NO_FATAL_FAILURE(Login());
  const sim::Recording &r = Rec(2);
  const FileFrames want = FramesFrom(r, 2000);
  ASSERT_FALSE(want.video.empty());

  ASSERT_EQ(QVP2P_StartRPlay(handle_), 0);
  ASSERT_EQ(Control(2, sim::kControlStart, Plus(r.start, 2)), 0);
  EXPECT_EQ(QVP2P_GetRPlayStatus(handle_), 1);
  ASSERT_TRUE(WaitState(S()->s32PlaybackState, 3));
  std::vector<Sink::Call> calls;
  std::vector<Bytes> replies;
  for (auto &c : sink_.Calls()) {
    if (c.type == 1) {
      replies.push_back(c.bytes);
    } else {
      calls.push_back(std::move(c));
    }
  }

  // The start reply (on the host's thread, so in no fixed order with the frames):
  // picture size and, in the extended form, the command.
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].size(), GetParam().encrypted ? 24u : 16u);
  EXPECT_EQ(wire::LoadU32(replies[0].data()), 320u);
  EXPECT_EQ(wire::LoadU32(replies[0].data() + 4), 240u);
  if (GetParam().encrypted) {
    EXPECT_EQ(wire::LoadU32(replies[0].data() + 12), 0x415Du);
  }

  // Every frame from the key frame at the instant, decrypted, split from bundles
  // on PPPP, in file order; the end marker last.
  EXPECT_EQ(FlagOf(calls.back()), wire::kFlagEndOfStream);
  EXPECT_EQ(CountFlag(calls, wire::kFlagAudioBundle), 0u);
  const std::vector<Bytes> video = Payloads(calls, wire::kFlagVideo);
  EXPECT_EQ(video.size(), want.video.size());
  EXPECT_TRUE(video == want.video) << "video payloads differ from the file";
  EXPECT_TRUE(Payloads(calls, wire::kFlagAudio) == want.audio) << "audio payloads differ from the file";
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(FlagOf(calls[0]), wire::kFlagVideo);
  EXPECT_EQ(wire::LoadU32(calls[0].bytes.data() + 12), wire::kFrameTypeKey);

  ASSERT_EQ(Control(2, sim::kControlStop), 0);
  StopJoiningWorker([this] { QVP2P_StopRPlay(handle_); }, S()->s32PlaybackRun);
  EXPECT_EQ(QVP2P_GetRPlayStatus(handle_), 3);
  EXPECT_TRUE(sink_.Events().empty());

  if (!sim::media::Available()) GTEST_SKIP() << "synthetic clips: nothing to decode";
  ExpectDecodes(AnnexB(video), want.video.size());
}

TEST_P(Recordings, PlaybackPausesResumesAndSeeks) {
  dev_.sdcard.playback.speedPercent = 300;
  ASSERT_NO_FATAL_FAILURE(Login());
  const sim::Recording &r = Rec(3);
  ASSERT_EQ(QVP2P_StartRPlay(handle_), 0);
  ASSERT_EQ(Control(3, sim::kControlStart), 0);
  auto videoAtLeast = [](size_t n) {
    return [n](const std::vector<Sink::Call> &c) { return CountFlag(c, wire::kFlagVideo) >= n; };
  };
  ASSERT_TRUE(sink_.WaitFor(videoAtLeast(10)));

  // Pause: the frames stop; resume: they go on.
  ASSERT_EQ(Control(3, sim::kControlPause), 0);
  EXPECT_EQ(QVP2P_GetRPlayStatus(handle_), 2);
  EXPECT_TRUE(StaysStill()) << "frames arrived while paused";
  const size_t paused = CountFlag(sink_.Calls(), wire::kFlagVideo);
  ASSERT_EQ(Control(3, sim::kControlPause), 0);
  EXPECT_EQ(QVP2P_GetRPlayStatus(handle_), 1);
  ASSERT_TRUE(sink_.WaitFor(videoAtLeast(paused + 5)));

  // Seek back to one second: the marker, then the frames from the key frame there.
  const Bytes position = sim::BuildPositionRecord({3, 1000});
  ASSERT_EQ(QVP2P_PBSetPos(handle_, 0, position.data(), static_cast<uint32_t>(position.size())), 0);
  ASSERT_TRUE(WaitState(S()->s32PlaybackState, 3));
  const auto calls = sink_.Calls();
  size_t marker = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].type == 0 && FlagOf(calls[i]) == wire::kFlagSeekPos) marker = i;
  }
  ASSERT_LT(marker, calls.size()) << "no seek marker";
  EXPECT_EQ(wire::LoadU32(calls[marker].bytes.data() + 8), 1000u);
  EXPECT_EQ(CountFlag(calls, wire::kFlagSeekPos), 1u);
  const FileFrames want = FramesFrom(r, 1000);
  EXPECT_TRUE(Payloads(calls, wire::kFlagVideo, marker) == want.video) << "frames after the seek differ";
  EXPECT_EQ(FlagOf(calls.back()), wire::kFlagEndOfStream);

  ASSERT_EQ(Control(3, sim::kControlStop), 0);
  StopJoiningWorker([this] { QVP2P_StopRPlay(handle_); }, S()->s32PlaybackRun);
}

// ---- The simulator program ------------------------------------------------------------

TEST(RecordingsProgram, ServesItsCardFromAJsonDeviceFile) {
  const std::string base = TempPath("program");
  const std::string folder = base + "_card";
  const std::string devices = base + ".json";
  const char *uid = "XXXX-711001-BCDEF";
  {
    std::ofstream f(devices);
    f << R"({"devices": [{"uid": ")" << uid << R"(", "network": "pppp", "logins": ["plain"],
            "sdcard": {"folder": ")"
      << folder << R"(", "make_samples": true, "chunk_bytes": 8192}}]})";
  }
  proc::ChildProcess program;
  proc::ProcessOptions o;
  o.argv = {RDZ_CAMERA_SIM_PATH, "--devices", devices};
  o.stdinFrom = proc::Input::kPipe;
  o.stdoutTo = proc::Output::kPipe;
  ASSERT_TRUE(program.Start(o));
  std::string line;
  ASSERT_EQ(program.ReadLine(&line, 60000), proc::LineResult::kLine);
  ASSERT_EQ(line.rfind(std::string("listening PPPP ") + uid, 0), 0u) << line;

  // The card the program made for itself.
  std::vector<sim::Recording> index;
  std::string error;
  ASSERT_EQ(sim::IndexFolder(folder, &index, &error), 0) << error;
  ASSERT_EQ(index.size(), 3u);

  QVP2P_HANDLE h = nullptr;
  ASSERT_EQ(QVP2P_Login(&h, uid, "admin", "123456"), 0);
  const Bytes request = sim::BuildSearchRequest({DateTime{2024, 1, 1, 0, 0, 0}, DateTime{2024, 1, 2, 0, 0, 0}});
  Bytes result(8 * sim::kSearchRecordSize);
  ASSERT_EQ(QVP2P_PBSearch(h, request.data(), static_cast<uint32_t>(request.size()), result.data(),
                           static_cast<uint32_t>(result.size())),
            static_cast<int32_t>(3 * sim::kSearchRecordSize));
  const sim::Recording found = sim::LoadSearchRecord(result.data() + 2 * sim::kSearchRecordSize);
  EXPECT_EQ(found.id, index[2].id);
  EXPECT_EQ(found.size, index[2].size);

  Sink sink;
  QVP2P_SetDownloadCallback(h, Sink::OnData, &sink);
  const Bytes download = sim::BuildDownloadRequest({found.id, found.start});
  ASSERT_EQ(QVP2P_StartDownload(h, 0, download.data(), static_cast<uint32_t>(download.size())), 0);
  ASSERT_TRUE(sink.WaitFor(Ended));
  EXPECT_EQ(Sha256(JoinData(sink.Calls())), Sha256(ReadFile(index[2].path)));
  StopJoiningWorker([h] { QVP2P_StopDownload(h); }, FromHandle(h)->s32DownloadRun);
  EXPECT_EQ(QVP2P_Logout(h), 0);

  program.CloseInput();
  ASSERT_EQ(program.ReadLine(&line, 10000), proc::LineResult::kLine);
  EXPECT_EQ(line, "stopped");
  const proc::WaitResult r = program.Wait(10000);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::remove(devices.c_str());
}

}  // namespace
}  // namespace rdz
