// The camera simulator: any number of scriptable devices in one process, each
// listening through our PPCS_API or PPPP_API and answering the client library's
// login handshakes and commands as a camera does.
//
// Use from a test (in-process):
//
//   QVP2P_Init(2, rdz::settings::kPpcsHostDefaultText);   // the client side first
//   rdz::sim::Simulator sim;
//   rdz::sim::DeviceConfig dev;
//   dev.uid = "XXXX-000001-ABCDE";
//   dev.network = rdz::sim::Network::kPppp;
//   dev.password = "secret";
//   ASSERT_EQ(sim.Start({dev}), 0);                        // returns once every device is registered
//   ... log in through the tunnels or QVP2P_Login ...
//   auto seen = sim.Requests(dev.uid);                     // what the device received, decrypted
//   sim.Stop();                                            // also done by the destructor
//
// Libraries: Start initialises PPCS_API (with Options::ppcsInitText) and PPPP_API
// (with the built-in text) unless they already are; a library that was already
// initialised (by QVP2P_Init in the same process) is shared and left running by
// Stop, one that Start initialised is stopped by Stop. A P2P server must be
// listening on the servers of the devices' server texts.
//
// Login side. A device answers the login requests of channel 0 as a camera does:
//   - plain (0x1000, body u32 0 + Base64 "user:password"): checks the text;
//   - old generation (688-byte body, marker 0): opens the body with key A of the UID;
//   - new generation (688-byte body, marker 10, key word at 20): opens it with the
//     key A of the key word and the device's credentials; on success both sides
//     derive the generation-1 session key.
// `logins` lists the kinds the device accepts. A refused encrypted login carries the
// marker that sends the client to the generation the device speaks: marker 10 when
// it accepts the new generation but got an old-generation request, no marker when
// it got a new-generation request it does not speak. A new-generation request with
// wrong credentials is refused with marker 10. After a plain, old or new login the
// device answers the UID query 0x413C with `reportedUid` (encrypted as the login
// requires; in the new generation with the checksum of the decrypted body at bytes
// 17-18). Each session keeps its crypto state (none, generation 0, generation 1) for
// the commands that follow.
//
// Command side. After a login, every request on channel 0 is answered from the
// device's store: a rule of `commands` for its code wins; otherwise the built-in
// records (0x4117 device information, 0xF001 probe, 0xF005 capabilities, 0x3101 /
// 0x3102 / 0xF002 / 0x9106 video, 0x7106 / 0x4166 password changes, 0x417C list,
// 0x4116 packets, PTZ 0x8101 / 0x8103); any other code gets result 0 and no body.
// Bodies of an encrypted session are decrypted on arrival and encrypted on the way
// out (marker 10, checksum of the encrypted body, except 0xF005 whose checksum is
// that of the decrypted body). Every request is recorded with its decrypted body.
//
// Streams. 0x1001 (body: the 20-byte stream request, u32MainSub first) is answered
// with the 16-byte StreamInfo of the device (codec byte, width, height, audio
// type) and starts the session's stream on channel 2; 0x1002 stops it (result 0).
// A stream is AV frames (16-byte header: flag, payload length, time stamp in ms,
// frame type), paced in real time from the stream's start (time stamps from 0):
//   - video "HXVF", frame type 1 on key frames, 0 otherwise. Source `synthetic`:
//     syntheticFps frames per second of syntheticFrameBytes bytes, a key frame
//     every syntheticGop frames, payload (all u32 little-endian):
//       0  "SIMV"            4  frame number (0 for the first frame of the stream)
//       8  payload length    12 sum of the bytes from 16 to the end (u32, wrapping)
//       16 byte i of the payload = (frame number * 31 + i * 7) & 0xFF
//     (VerifySyntheticVideo checks one). Source `h264`: the media encoder
//     (media/encoder.h) with the picture size of StreamInfo and the frame rate
//     (u32Frame), bit rate (u32BitRate, kbit/s), quality (u32Quality) and key-frame
//     interval (u32FrameInter) of the current encoder record (mainVideo when the request's
//     u32MainSub is 1, else subVideo); 0x3102 / 0xF002 change it while streaming
//     and the next frame is a key frame. Without an encoder in the build the stream
//     falls back to `synthetic` (trace, StreamStats::fallback). With frameStamps
//     each H.264 access unit has an SEI NAL before its first slice (user data
//     unregistered, UUID kFrameStampUuid) carrying the frame number within the
//     stream and the steady-clock time it was written at (ReadFrameStamp), so that
//     a receiver behind any relay can count gaps and measure latency.
//   - audio "HXAF" every 20 ms, time stamps on the video's clock: 160-byte G.711
//     A-law payloads for audio type 0, 40-byte G.726 ones for type 1: a tone from the
//     media encoder with the `h264` source, else (the `synthetic` source, or no
//     encoder in the build) synthetic bytes ((audio index * 13 + i) & 0xFF). On
//     PPPP (with audioPackets) every five payloads go out as one frame with flag
//     0x43215678, the time stamp of the first and the five payloads back to back.
//   - on an encrypted session the first 96 payload bytes of every key frame (of at
//     least 96 bytes) are encrypted with the session's crypto context.
// Stream faults (StreamFaults, also from JSON and SetStreamFaults while streaming)
// count video frames from 1 within one stream. The link throttle and delay are
// the P2P library's own faults on the device's side of channel 2 (SetLinkThrottle,
// SetLinkDelay, or linkThrottleBps applied when a stream starts).
// Pushes. While a session's stream runs (0x1001 to 0x1002), alarm and HSR records
// go out on channel 4 (stream/push_sender.h): the device's `pushes` schedule, times
// from the stream's start, and PushAlarm / PushHsr / PushRaw on demand.
//
// Recordings. Each device has an SD card (sdcard.h: the folder layout and every
// request and record layout), indexed once when the device starts: the recordings
// of recordingsFolder (made first from the sample clips when makeSampleRecordings
// is set and the folder holds none) and extraRecords listed-only entries. Search
// (0x2001 / 0x4159) answers packets of search records on channel 0; a playback start
// (0x2003 / 0x415D code 1) streams the recording's AV frames on channel 3 paced by
// `sdcard.playback.speedPercent` (or the control record's speed byte), with pause,
// stop, seek (0x4125, then the seek marker) and the end marker; a download start
// (0x4122 / 0x4131) sends the start record, the file in data records and the end
// record on channel 5, paced by `sdcard.download.bytesPerSecond`, with pause
// (0x4124) and stop (0x4123). On PPPP (with audioPackets) playback audio goes out in
// five-frame bundles; on an encrypted session the first 96 payload bytes of
// playback key frames are encrypted. Each session has its own playback and download
// (sdcard/sdcard_commands.cpp, with one writer thread per channel).
//
// Talk. Every session reads channel 1 from its start to its end, so a client's
// talk sends never wait for the device. 0x1011 (body u32 1, u32 parameter) opens the
// session's talk and 0x1012 (u32 1, u32 0) closes it, each answered with result 0 and
// no body, or refused / left unanswered as talkStart / talkStop say (a body that is
// not 8 bytes is refused). Audio frames ("HXAF" header, the host's bytes) that
// arrive while talk is open are kept with their arrival time, the others only
// counted (TalkSink); a request first takes in what channel 1 already holds. Talk()
// returns the requests and each session's audio; with talkWavDir the audio is also
// decoded into a WAV file per session.
//
// Layout: camera_sim.cpp (devices, listeners, this API), session_loop / session_io
// (a session's thread, its writes and faults), login_side, command_side with its
// CommandTable (command code -> handler; built-in records in builtin_commands.cpp;
// another module adds rows with CommandTable::Register and keeps per-session
// state with SessionState::Module<T>()), device/device_login (the login bodies),
// talk/talk_channel (channel 1 and the talk rows).
//
// Threads: one listener per device and one thread per session. Every public method
// is thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RiDizIvo_device.h"
#include "alarm_push.h"
#include "p2p_ops.h"
#include "sdcard/sdcard_service.h"
#include "talk/talk_records.h"

namespace rdz::sim {

// Login kinds a device accepts, a bit set.
inline constexpr uint32_t kLoginPlain = 1u << 0;
inline constexpr uint32_t kLoginOldGen = 1u << 1;
inline constexpr uint32_t kLoginNewGen = 1u << 2;
inline constexpr uint32_t kLoginAll = kLoginPlain | kLoginOldGen | kLoginNewGen;

// Points of a session where a fault strikes.
enum class Step : int32_t {
  kNone = 0,
  kConnect,   // right after the client connected, before anything is read
  kLogin,     // a login request was read, before it is answered
  kUidQuery,  // the UID query was read, before it is answered
  kCommand,   // a command was read (faultCommand, or any when 0), before it is answered
};

enum class StepFault : int32_t {
  kNone = 0,
  kDrop,     // ForceClose the session
  kStall,    // keep the session open, read and answer nothing more
  kSilence,  // as kStall, and the P2P layer stops sending, heartbeats included
};

// What the device does with one command code.
struct CommandRule {
  enum class Kind : int32_t {
    kReply,     // result `result`, body `body` (encrypted as the session requires)
    kRefuse,    // result -1, no body
    kNoAnswer,  // nothing is sent
    kRaw,       // `body` is written on channel 0 as it is (no header is added)
  };
  Kind kind = Kind::kReply;
  std::vector<uint8_t> body;
  int32_t result = 0;
  uint32_t delayMs = 0;     // waited before answering
  bool closeAfter = false;  // ForceClose the session after answering
};

// The seven-word video encoder record of 0x3101 / 0x3102 / 0xF002.
// The public record; declarations give it `{}` to start from zero.
using VideoInfo = QVP2P_VideoInfo;

using ListRecord = std::array<uint8_t, 68>;

// The 16-byte reply of 0x1001.
struct StreamInfo {
  uint8_t u8Codec = 4;  // 5: H.265 ("HXVT" at the client), else H.264
  uint32_t u32Width = 1280;
  uint32_t u32Height = 720;
  uint32_t u32AudioType = 0;  // 0: 160-byte A-law payloads, 1: 40-byte G.726 payloads
};

enum class VideoSource : int32_t { kSynthetic = 0, kH264 = 1 };

// Faults of a running stream; frame numbers count video frames from 1 per stream.
struct StreamFaults {
  uint32_t silenceAfterFrames = 0;   // then nothing more is sent; the session stays open (0: never)
  uint32_t closeAfterFrames = 0;     // then the session is ForceClosed (0: never)
  uint32_t badMarkerAtFrame = 0;     // this frame goes out with flag 0x12345678 (0: never)
  uint32_t cutFrameAt = 0;           // this frame's header announces its payload, half of it follows (0: never)
  uint32_t leadingNonKeyFrames = 0;  // non-key frames sent before the first key frame
  uint32_t refuseStarts = 0;         // the first this many 0x1001 of the device are refused (result -1)
};

// One 0xF002 as the device received it.
struct EncoderChange {
  int32_t session = -1;
  uint32_t tickMs = 0;  // GetTickCount32 at its arrival
  VideoInfo record{};
  // The video frame number (counted from 0 on the stream, as in the frame-stamp SEI)
  // of the key frame with which the H.264 encoder took this record; -1 while it has
  // not, and for good when a later record replaced it before the next frame.
  int64_t appliedAtFrame = -1;
};

// What one session's stream sent.
struct SessionStreamStats {
  bool running = false;
  uint32_t mainSub = 0;      // u32MainSub of the last stream request
  uint32_t starts = 0;       // streams started on the session
  uint64_t videoFrames = 0;  // of all its streams
  uint64_t keyFrames = 0;
  uint64_t audioFrames = 0;  // payloads (five per packet)
  uint64_t audioPackets = 0;
  VideoSource source = VideoSource::kSynthetic;  // of the last stream
  std::string fallback;                          // why the last stream did not use its configured source
};

struct StreamStats {
  uint32_t startRequests = 0;  // 0x1001 received
  uint32_t refusedStarts = 0;
  uint32_t stopRequests = 0;                       // 0x1002 received
  std::map<int32_t, SessionStreamStats> sessions;  // by session id
};

struct DeviceConfig {
  std::string uid;
  Network network = Network::kPppp;
  // The server text it registers through; empty: the text a client picks for the UID
  // (PPCS: kPpcsServerText for TTTT/UUUU/WWWW, else Options::ppcsInitText; PPPP: the
  // prefix's entry of kPpppServerTexts, else kPpppInitText).
  std::string serverText;
  std::string user = "admin";
  std::string password = "123456";
  uint32_t logins = kLoginAll;
  std::string reportedUid;   // the answer to 0x413C; empty: uid
  int32_t rejectResult = 1;  // result of a refused login

  // Faults.
  bool refuseConnect = false;    // Listen flag: every connect is refused
  bool relayOnly = false;        // Listen flag: reachable only through the relay
  bool rejectAllLogins = false;  // every credential check fails
  bool badUidChecksum = false;   // the new-generation UID reply has a wrong checksum
  Step faultStep = Step::kNone;
  StepFault faultAction = StepFault::kNone;
  uint32_t faultCommand = 0;  // Step::kCommand: the code that triggers it, 0 for any

  // Command side.
  std::string firmwareVersion = "V1.0.0-20200101";  // 0x4117, byte 72
  std::string chipType = "SIM01";                   // 0x4117, byte 212
  bool answerProbe = true;                          // 0xF001 answered
  std::vector<uint8_t> capabilities;                // 0xF005; empty: all 214 bits set
  bool badCapabilityChecksum = false;
  VideoInfo mainVideo{0, 1, 0, 25, 2048, 1, 50};
  VideoInfo subVideo{0, 0, 0, 15, 512, 2, 30};
  bool replyF002 = false;               // answer 0xF002 (the client drops it)
  uint32_t pictureHeight = 1080;        // 0x9106, fourth u32
  std::vector<ListRecord> listRecords;  // 0x417C
  uint32_t recordsPerResponse = 3;
  std::vector<uint8_t> packetData;  // 0x4116
  uint32_t bytesPerPacket = 1024;
  std::map<uint32_t, CommandRule> commands;  // overrides for any code

  // Streams.
  StreamInfo streamInfo;
  VideoSource videoSource = VideoSource::kSynthetic;
  uint32_t syntheticFps = 25;
  uint32_t syntheticFrameBytes = 4000;  // at least 16
  uint32_t syntheticGop = 25;
  bool frameStamps = false;  // H.264: the frame-stamp SEI in every access unit
  bool audio = true;
  bool audioPackets = true;  // PPPP: five payloads per frame
  StreamFaults streamFaults;
  uint32_t linkThrottleBps = 0;  // applied to channel 2 when a stream starts (0: none)

  // SD card (see "Recordings" above). Opened once when the device starts.
  std::string recordingsFolder;       // empty: a card without files
  bool makeSampleRecordings = false;  // an empty folder gets the sample clips first
  uint32_t extraRecords = 0;          // listed-only entries, for searches of many packets
  SdCardBehaviour sdcard;             // packet size, pace, speed, faults, refusals
  // Talk (0x1011 / 0x1012 and the audio of channel 1).
  TalkAnswer talkStart = TalkAnswer::kAccept;
  TalkAnswer talkStop = TalkAnswer::kAccept;
  // Non-empty: each session's received A-law is decoded into <talkWavDir>/<uid>-<n>.wav
  // (n counts the device's sessions from 1) at every accepted stop and at the session's end.
  std::string talkWavDir;
  // Pushes on channel 4 (alarm_push.h), times from each stream's start; JSON "pushes".
  std::vector<PushEvent> pushes;
};

// One request as the device saw it.
struct RequestRecord {
  int32_t session = -1;
  uint32_t command = 0;
  uint8_t marker = 0;      // header byte 16
  bool encrypted = false;  // the body was decrypted with the session's crypto state
  std::array<uint8_t, 24> header{};
  std::vector<uint8_t> body;  // decrypted when encrypted
};

enum class LoginKind : int32_t { kPlain = 0, kOldGen = 1, kNewGen = 2 };

// One login request and the device's answer.
struct LoginRecord {
  int32_t session = -1;
  LoginKind kind = LoginKind::kPlain;
  bool accepted = false;
  int32_t result = 0;
  uint8_t marker = 0;
};

struct Options {
  // Init text of PPCS_API when the simulator initialises it.
  std::string ppcsInitText;  // empty: kPpcsHostDefaultText
};

class Simulator {
 public:
  Simulator();
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // Initialises the libraries as needed and starts every device. 0, -1 for a bad
  // config (empty or duplicate UID, a new-generation login on no network), or the
  // library's code.
  int32_t Start(const std::vector<DeviceConfig> &devices, const Options &options = {});
  // Adds one device to a running simulator. 0 or as Start.
  int32_t AddDevice(const DeviceConfig &device);
  // Stops every device: listeners and sessions are closed and joined.
  void Stop();

  // The records of one device, oldest first.
  std::vector<RequestRecord> Requests(const std::string &uid) const;
  std::vector<LoginRecord> Logins(const std::string &uid) const;
  void ClearRecords(const std::string &uid);

  // The device's current state (passwords change through 0x7106 / 0x4166).
  std::string Password(const std::string &uid) const;
  VideoInfo Video(const std::string &uid, bool main) const;

  // Changes a running device's configuration; takes effect for the next request.
  int32_t Configure(const std::string &uid, const DeviceConfig &device);
  int32_t SetCommandRule(const std::string &uid, uint32_t command, const CommandRule &rule);

  // Open sessions of a device, oldest first.
  std::vector<int32_t> Sessions(const std::string &uid) const;
  // Writes raw bytes on a channel of the newest open session (closing it afterwards
  // when asked). 0, -1 without an open session, or the library's code.
  int32_t WriteRaw(const std::string &uid, uint8_t channel, const std::vector<uint8_t> &bytes, bool closeAfter = false);
  // Writes a command frame (24-byte header and body, encrypted as the session
  // requires) on a channel of the newest open session; channel 4 carries pushes.
  int32_t SendFrame(const std::string &uid, uint8_t channel, uint32_t command, const std::vector<uint8_t> &body,
                    int32_t result = 0);
  // ForceCloses every open session of the device. Number closed.
  int32_t CloseSessions(const std::string &uid);

  // The server text a device registers through.
  std::string ServerTextFor(const DeviceConfig &device) const;

  // Streams: counters, every 0xF002 received (oldest first), and the encoder
  // record the newest running stream follows (mainVideo when none runs).
  StreamStats Streams(const std::string &uid) const;
  std::vector<EncoderChange> EncoderChanges(const std::string &uid) const;
  VideoInfo CurrentEncoder(const std::string &uid) const;
  // Changes the stream faults of a device; a running stream sees them at its next frame.
  int32_t SetStreamFaults(const std::string &uid, const StreamFaults &faults);
  // Throttles channel 2 of every open session of the device to bytesPerSecond
  // (0 lifts it), through the P2P library's fault hook; also kept for later streams.
  // Number of sessions changed, or -1 for an unknown device.
  int32_t SetLinkThrottle(const std::string &uid, uint32_t bytesPerSecond);
  // Channel 2 of every open session sends nothing for the next ms. As SetLinkThrottle.
  int32_t SetLinkDelay(const std::string &uid, uint32_t ms);

  // Talk: every 0x1011 / 0x1012 of the device and each session's channel-1 audio.
  TalkReport Talk(const std::string &uid) const;
  // Pushes on channel 4 of every session of the device whose live stream runs
  // (from its 0x1001 to its 0x1002), encrypted as each session requires; PushRaw
  // takes any command and body (wrong sizes included). Sessions written, -1 for an
  // unknown device. PushesSent counts the pushes written, scheduled and on demand.
  int32_t PushAlarm(const std::string &uid, const AlarmRecord &alarm);
  int32_t PushHsr(const std::string &uid, const HsrRecord &hsr);
  int32_t PushRaw(const std::string &uid, const PushRecord &push);
  uint64_t PushesSent(const std::string &uid) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The default server text a client picks for a UID on a network.
std::string DefaultServerText(const std::string &uid, Network network, const std::string &ppcsInitText);
// The 0xF005 reply with every capability bit set.
std::vector<uint8_t> AllCapabilities();
// True when the bytes are a whole synthetic video payload (layout above); its
// frame number goes to *frameNumber when given.
bool VerifySyntheticVideo(const uint8_t *payload, size_t length, uint32_t *frameNumber = nullptr);
// The synthetic video payload of a frame number (at least 16 bytes).
std::vector<uint8_t> SyntheticVideo(uint32_t frameNumber, uint32_t length);
// The synthetic audio payload of an audio index.
std::vector<uint8_t> SyntheticAudio(uint32_t index, uint32_t length);

// The frame-stamp SEI NAL (start code included): user data unregistered, the 16
// bytes of kFrameStampUuid, then the frame number (8 nibbles) and the send time in
// steady-clock nanoseconds (16 nibbles), most significant first, each nibble as
// 0x40 | n so that the payload needs no emulation prevention.
inline constexpr char kFrameStampUuid[17] = "RDZ-FRAME-STAMP1";
std::vector<uint8_t> FrameStampNal(uint32_t frameNumber, uint64_t sentNs);
// Finds the frame-stamp SEI among the NAL units of Annex B bytes (an access unit
// or one NAL unit). False when there is none.
bool ReadFrameStamp(const uint8_t *bytes, size_t length, uint32_t *frameNumber, uint64_t *sentNs);

}  // namespace rdz::sim
