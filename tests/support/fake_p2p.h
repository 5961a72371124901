// tests/support: fakes and test environments shared by the tests and the
// benchmarks (CMakeLists.txt lists the two libraries): this scripted P2P
// library, a scripted device (scripted_device.h), a loopback TCP baseline
// (loopback_pair.h) and the simulator login environment (login_loop.h,
// p2p_test_server.h, sim_login_env.h).
//
// A scripted stand-in for PPCS_API or PPPP_API, installed through the binding seam.
//
//   rdz::testing::FakeP2P ppcs(rdz::P2PLibrary::kPpcs);   // installed until destroyed
//   ppcs.Script(P2POp::kCheckBuffer, {-3, -3, 0});          // results, one per call
//   ppcs.Deliver(2, bytes, size, 100);                       // arrives in 100-byte pieces
//   ... run the code under test ...
//   EXPECT_EQ(ppcs.CallsOf(P2POp::kRead)[0].timeoutMs, 333u);
//
// Results come from a queue per operation, then from the operation's default.
// Channel bytes arrive in pieces: the first piece of a Deliver is there at once,
// each Check_Buffer on that channel lets one more piece arrive, and so does a
// Read that finds nothing there.
// Every call is recorded with its arguments. All members are thread-safe; hooks
// run without the fake's lock, so they may call back into it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "transport/p2p_binding.h"

namespace rdz::testing {

enum class P2POp : int {
  kInitialize,
  kInitializeExt,
  kGetAPIVersion,
  kNetworkDetect,
  kDeInitialize,
  kConnect,
  kConnectByServer,
  kCheck,
  kCheckBuffer,
  kWrite,
  kRead,
  kForceClose,
  kCount
};

struct P2PCall {
  P2POp op = P2POp::kCount;
  int32_t session = 0;
  int32_t channel = -1;
  int32_t length = 0;          // Write: bytes passed; Read: bytes asked for
  uint32_t timeoutMs = 0;      // Read
  int32_t result = 0;
  int32_t delivered = 0;       // Read: the count handed back
  bool askedWaiting = false;   // Check_Buffer: the write-waiting pointer was given
  bool askedReadable = false;  // Check_Buffer: the read-ready pointer was given
  std::string text;            // Initialize(Ext): init text; Connect(ByServer): UID
  std::string serverText;      // ConnectByServer
  std::string vendorText;      // InitializeExt
  std::vector<int32_t> numbers;  // InitializeExt's four numbers
  std::vector<uint8_t> data;     // Write: the bytes passed
};

struct CheckBufferAnswer {
  int32_t result;
  uint32_t waiting;
  uint32_t readable;
};

struct ScriptedRead {
  int32_t result;
  int32_t count;  // bytes taken from the channel and reported; -1: as many as there are
};

using SessionRecord = std::array<uint8_t, 84>;

// An 84-byte session record with the given IPv4 addresses and mode byte.
SessionRecord MakeSessionRecord(std::array<uint8_t, 4> remote, std::array<uint8_t, 4> local, uint8_t mode);

// A command frame: 24-byte header and body.
std::vector<uint8_t> MakeCmdFrame(uint32_t cmdtype, uint32_t result, const std::vector<uint8_t> &body,
                                  uint8_t marker = 0, uint16_t checksum = 0, uint32_t keyWord = 0);
// A 16-byte AV header and body.
std::vector<uint8_t> MakeAvFrame(uint32_t flag, const std::vector<uint8_t> &body, uint32_t timeStamp = 0,
                                 uint32_t frameType = 0);

class FakeP2P {
 public:
  static constexpr int32_t kSession = 7;  // default result of Connect and ConnectByServer

  explicit FakeP2P(P2PLibrary library);
  ~FakeP2P();
  FakeP2P(const FakeP2P &) = delete;
  FakeP2P &operator=(const FakeP2P &) = delete;

  P2PLibrary library() const { return library_; }

  // Results for the next calls of an operation, in order. For Write a value >= 0
  // is the count accepted; for Read use ScriptRead.
  void Script(P2POp op, std::initializer_list<int32_t> results);
  void SetDefault(P2POp op, int32_t result);

  // The record that Check fills on success.
  void SetSessionRecord(const SessionRecord &record);

  // Bytes for a channel, in pieces of pieceSize (0: one piece).
  void Deliver(uint8_t channel, const void *data, size_t size, size_t pieceSize = 0);
  void Deliver(uint8_t channel, const std::vector<uint8_t> &bytes, size_t pieceSize = 0) {
    Deliver(channel, bytes.data(), bytes.size(), pieceSize);
  }
  // Bytes of a channel not yet read (arrived or not).
  size_t Pending(uint8_t channel) const;
  // True when every piece given to any channel has arrived.
  bool AllArrived() const;
  // Forgets channel bytes, scripted answers, recorded calls and written bytes;
  // defaults and hooks stay.
  void Reset();

  // Check_Buffer answers for the next calls, any channel; then the natural answer
  // (the default result, SetWaiting's count, the arrived bytes).
  void ScriptCheckBuffer(std::initializer_list<CheckBufferAnswer> answers);
  void SetWaiting(uint8_t channel, uint32_t waiting);
  // Read answers for the next calls, any channel; then the natural answer (0 with
  // all asked bytes, or -3 with those that have arrived).
  void ScriptRead(std::initializer_list<ScriptedRead> reads);
  // The most bytes one natural Write accepts (-1: all).
  void SetWriteLimit(int32_t maxPerCall);

  // Runs after each accepted Write: a scripted device answers here.
  using WriteHook = std::function<void(FakeP2P &fake, uint8_t channel, const std::vector<uint8_t> &data)>;
  void OnWrite(WriteHook hook);
  // Runs at the start of every call, e.g. to advance the clock.
  using CallHook = std::function<void(P2POp op)>;
  void OnCall(CallHook hook);

  std::vector<P2PCall> Calls() const;
  std::vector<P2PCall> CallsOf(P2POp op) const;
  size_t CountOf(P2POp op) const;
  // All bytes accepted by Write on a channel, in order.
  std::vector<uint8_t> Written(uint8_t channel) const;
  void ClearCalls();
  // At most this many calls are kept (counts go on); default 200000.
  void SetRecordLimit(size_t limit);

  // Entry points of the installed table.
  int32_t DoInitialize(const char *text);
  int32_t DoInitializeExt(const char *text, int32_t a, int32_t b, int32_t c, int32_t d, const char *vendor);
  uint32_t DoGetAPIVersion();
  int32_t DoNetworkDetect(void *info, uint16_t port);
  int32_t DoDeInitialize();
  int32_t DoConnect(const char *uid, const char *serverText, bool byServer);
  int32_t DoCheck(int32_t session, void *info);
  int32_t DoCheckBuffer(int32_t session, uint8_t channel, uint32_t *waiting, uint32_t *readable);
  int32_t DoWrite(int32_t session, uint8_t channel, const char *data, int32_t length);
  int32_t DoRead(int32_t session, uint8_t channel, char *buffer, int32_t *length, uint32_t timeoutMs);
  int32_t DoForceClose(int32_t session);

 private:
  struct Channel {
    std::deque<uint8_t> arrived;
    std::deque<std::vector<uint8_t>> coming;
    uint32_t waiting = 0;
  };
  static constexpr int kChannels = 8;

  int32_t NextResult(P2POp op);  // with mu_ held
  void Record(P2PCall call);     // with mu_ held
  void Arrive(Channel &ch);      // with mu_ held
  void RunCallHook(P2POp op);

  P2PLibrary library_;
  mutable std::mutex mu_;
  std::deque<int32_t> results_[static_cast<int>(P2POp::kCount)];
  int32_t defaults_[static_cast<int>(P2POp::kCount)];
  size_t counts_[static_cast<int>(P2POp::kCount)] = {};
  SessionRecord record_{};
  Channel channels_[kChannels];
  std::deque<CheckBufferAnswer> checkBufferScript_;
  std::deque<ScriptedRead> readScript_;
  int32_t writeLimit_ = -1;
  WriteHook writeHook_;
  CallHook callHook_;
  std::vector<P2PCall> calls_;
  std::vector<uint8_t> written_[kChannels];
  size_t recordLimit_ = 200000;
};

}  // namespace rdz::testing
