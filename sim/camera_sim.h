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
// Layout: camera_sim.cpp (devices, listeners, this API), session_loop / session_io
// (a session's thread, its writes and faults), login_side, command_side with its
// CommandTable (command code -> handler; built-in records in builtin_commands.cpp;
// another module adds rows with CommandTable::Register and keeps per-session
// state with SessionState::Module<T>()), device/device_login (the login bodies).
//
// Threads: one listener per device and one thread per session. Every public method
// is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "p2p_ops.h"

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
struct VideoInfo {
  uint32_t u32Field0 = 0;
  uint32_t u32MainSub = 0;
  uint32_t u32Field2 = 0;
  uint32_t u32Frame = 0;
  uint32_t u32BitRate = 0;
  uint32_t u32Quality = 0;
  uint32_t u32FrameInter = 0;
};
static_assert(sizeof(VideoInfo) == 28);

using ListRecord = std::array<uint8_t, 68>;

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

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The default server text a client picks for a UID on a network.
std::string DefaultServerText(const std::string &uid, Network network, const std::string &ppcsInitText);
// The 0xF005 reply with every capability bit set.
std::vector<uint8_t> AllCapabilities();

}  // namespace rdz::sim
