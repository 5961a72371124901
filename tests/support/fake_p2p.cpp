#include "fake_p2p.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "proto/device_wire.h"

namespace rdz::testing {
namespace {

// Returned by DoRead when fewer bytes have arrived than were asked for; the bytes that are there
// are still delivered.
constexpr int32_t kRetry = -3;
constexpr int32_t kInvalidArgument = -5;
constexpr uint32_t kFakeVersion = 0x01020304u;

// One slot per library, chosen by Index. The pointers do not own the fakes: the constructor fills
// a slot and the destructor empties it.
FakeP2P *g_fakes[2] = {nullptr, nullptr};

template <int I>
struct Trampolines {
  static FakeP2P &F() { return *g_fakes[I]; }
  static int32_t Initialize(const char *t) { return F().DoInitialize(t); }
  static int32_t InitializeExt(const char *t, int32_t a, int32_t b, int32_t c, int32_t d, const char *v) {
    return F().DoInitializeExt(t, a, b, c, d, v);
  }
  static uint32_t GetAPIVersion() { return F().DoGetAPIVersion(); }
  static int32_t NetworkDetect(void *info, uint16_t port) { return F().DoNetworkDetect(info, port); }
  static int32_t DeInitialize() { return F().DoDeInitialize(); }
  static int32_t Connect(const char *uid, char, uint16_t) { return F().DoConnect(uid, nullptr, false); }
  static int32_t ConnectByServer(const char *uid, char, uint16_t, const char *s) {
    return F().DoConnect(uid, s, true);
  }
  static int32_t Check(int32_t s, void *info) { return F().DoCheck(s, info); }
  static int32_t CheckBuffer(int32_t s, uint8_t ch, uint32_t *w, uint32_t *r) { return F().DoCheckBuffer(s, ch, w, r); }
  static int32_t Write(int32_t s, uint8_t ch, const char *d, int32_t n) { return F().DoWrite(s, ch, d, n); }
  static int32_t Read(int32_t s, uint8_t ch, char *b, int32_t *n, uint32_t t) { return F().DoRead(s, ch, b, n, t); }
  static int32_t ForceClose(int32_t s) { return F().DoForceClose(s); }

  // Static storage keeps the table valid for the whole program, so the installed pointer does not
  // depend on the life of a fake.
  static constexpr P2PBinding kTable = {Initialize, InitializeExt, GetAPIVersion, NetworkDetect,
                                        DeInitialize, Connect,     ConnectByServer, Check,
                                        CheckBuffer,  Write,       Read,            ForceClose};
};

int Index(P2PLibrary library) { return library == P2PLibrary::kPpcs ? 0 : 1; }
// The enumerator values index defaults_, results_ and counts_, so those arrays need a slot for
// each operation.
int OpIndex(P2POp op) { return static_cast<int>(op); }

}  // namespace

// Builds the bytes that DoCheck hands out. The remote address block starts at byte 4 and the local
// one at byte 20, each with the family first, the port two bytes in and the IPv4 address four
// bytes in. Bytes not set here stay zero.
SessionRecord MakeSessionRecord(std::array<uint8_t, 4> remote, std::array<uint8_t, 4> local, uint8_t mode) {
  SessionRecord r{};
  r[0] = r[1] = r[2] = r[3] = 0xFF;  // socket -1
  r[4] = 2;                          // AF_INET, little-endian
  r[6] = 0x7D;                       // port 32100, network order
  r[7] = 0x64;
  std::copy(remote.begin(), remote.end(), r.begin() + 8);
  r[20] = 2;
  // 0xC350 is port 50000, in network order like the remote port.
  r[22] = 0xC3;
  r[23] = 0x50;
  std::copy(local.begin(), local.end(), r.begin() + 24);
  r[81] = mode;
  return r;
}

// Joins a command header and a body. The length field counts the body alone: five body bytes give
// a frame of kCmdHeaderSize + 5 bytes with 5 in the field. The marker, checksum and key word are
// stored exactly as given and are not computed from the body, and they are written after
// StoreCmdHeader so that the given values are the ones that remain.
std::vector<uint8_t> MakeCmdFrame(uint32_t cmdtype, uint32_t result, const std::vector<uint8_t> &body, uint8_t marker,
                                  uint16_t checksum, uint32_t keyWord) {
  std::vector<uint8_t> f(wire::kCmdHeaderSize + body.size());
  wire::StoreCmdHeader(f.data(), cmdtype, static_cast<uint32_t>(body.size()), result);
  f[wire::kCmdOffEncrypt] = marker;
  wire::StoreU16(f.data() + wire::kCmdOffChecksum, checksum);
  wire::StoreU32(f.data() + wire::kCmdOffKeyWord, keyWord);
  std::copy(body.begin(), body.end(), f.begin() + wire::kCmdHeaderSize);
  return f;
}

std::vector<uint8_t> MakeAvFrame(uint32_t flag, const std::vector<uint8_t> &body, uint32_t timeStamp,
                                 uint32_t frameType) {
  std::vector<uint8_t> f(wire::kAvHeaderSize + body.size());
  wire::StoreAvHeader(f.data(), flag, static_cast<uint32_t>(body.size()), timeStamp, frameType);
  std::copy(body.begin(), body.end(), f.begin() + wire::kAvHeaderSize);
  return f;
}

FakeP2P::FakeP2P(P2PLibrary library) : library_(library) {
  for (int32_t &d : defaults_) d = 0;
  defaults_[OpIndex(P2POp::kConnect)] = kSession;
  defaults_[OpIndex(P2POp::kConnectByServer)] = kSession;
  defaults_[OpIndex(P2POp::kGetAPIVersion)] = static_cast<int32_t>(kFakeVersion);
  record_ = MakeSessionRecord({127, 1, 0, 1}, {127, 0, 0, 1}, 0);
  const int i = Index(library);
  // The check comes before anything is installed. A constructor that throws gets no destructor
  // call, so the fake that is already there keeps its slot and its binding.
  if (g_fakes[i] != nullptr) throw std::logic_error("a fake is already installed for this library");
  // The slot is filled before the table is installed, so a call that comes in through the table
  // finds an object.
  g_fakes[i] = this;
  const P2PBinding *table = i == 0 ? &Trampolines<0>::kTable : &Trampolines<1>::kTable;
  test_seams::InstallP2PBinding(library, table);
}

FakeP2P::~FakeP2P() {
  // The reverse of the constructor's order: the real binding returns first, and only then is the
  // slot emptied.
  test_seams::RestoreP2PBinding(library_);
  g_fakes[Index(library_)] = nullptr;
}

// Adds results behind those already queued. After Script(op, {-3, 5}) on an empty queue the next
// two draws give -3 and 5, and later ones give the default again.
void FakeP2P::Script(P2POp op, std::initializer_list<int32_t> results) {
  std::lock_guard<std::mutex> lock(mu_);
  auto &q = results_[OpIndex(op)];
  q.insert(q.end(), results.begin(), results.end());
}

void FakeP2P::SetDefault(P2POp op, int32_t result) {
  std::lock_guard<std::mutex> lock(mu_);
  defaults_[OpIndex(op)] = result;
}

void FakeP2P::SetSessionRecord(const SessionRecord &record) {
  std::lock_guard<std::mutex> lock(mu_);
  record_ = record;
}

// Queues bytes for reading in pieces that arrive one at a time. Ten bytes with a pieceSize of 4
// become pieces of 4, 4 and 2: the first is readable at once and the others wait in coming. A
// pieceSize of 0 means a single piece, and a size of 0 adds nothing.
void FakeP2P::Deliver(uint8_t channel, const void *data, size_t size, size_t pieceSize) {
  std::lock_guard<std::mutex> lock(mu_);
  Channel &ch = channels_[channel % kChannels];
  const auto *p = static_cast<const uint8_t *>(data);
  if (pieceSize == 0) pieceSize = size;
  // If earlier pieces are still on their way, the new data has to queue behind them, or it would
  // be read out of order.
  bool first = ch.coming.empty();
  for (size_t off = 0; off < size; off += pieceSize) {
    size_t n = std::min(pieceSize, size - off);
    if (first) {
      ch.arrived.insert(ch.arrived.end(), p + off, p + off + n);
      first = false;
    } else {
      ch.coming.emplace_back(p + off, p + off + n);
    }
  }
}

size_t FakeP2P::Pending(uint8_t channel) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Channel &ch = channels_[channel % kChannels];
  size_t n = ch.arrived.size();
  for (const auto &piece : ch.coming) n += piece.size();
  return n;
}

// True once no piece is still on its way. Bytes that have arrived but have not been read do not
// count against it.
bool FakeP2P::AllArrived() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Channel &ch : channels_) {
    if (!ch.coming.empty()) return false;
  }
  return true;
}

// Clears data, scripts, waiting values and recorded calls. The defaults, session record, write
// limit, record limit and both hooks keep their settings.
void FakeP2P::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  for (Channel &ch : channels_) ch = Channel{};
  for (auto &q : results_) q.clear();
  checkBufferScript_.clear();
  readScript_.clear();
  calls_.clear();
  for (auto &c : counts_) c = 0;
  for (auto &w : written_) w.clear();
}

void FakeP2P::ScriptCheckBuffer(std::initializer_list<CheckBufferAnswer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  checkBufferScript_.insert(checkBufferScript_.end(), answers.begin(), answers.end());
}

// Sets the number that DoCheckBuffer reports as waiting. Writes do not change it.
void FakeP2P::SetWaiting(uint8_t channel, uint32_t waiting) {
  std::lock_guard<std::mutex> lock(mu_);
  channels_[channel % kChannels].waiting = waiting;
}

void FakeP2P::ScriptRead(std::initializer_list<ScriptedRead> reads) {
  std::lock_guard<std::mutex> lock(mu_);
  readScript_.insert(readScript_.end(), reads.begin(), reads.end());
}

// A negative limit means no limit, while 0 makes unscripted writes accept nothing.
void FakeP2P::SetWriteLimit(int32_t maxPerCall) {
  std::lock_guard<std::mutex> lock(mu_);
  writeLimit_ = maxPerCall;
}

void FakeP2P::OnWrite(WriteHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  writeHook_ = std::move(hook);
}

void FakeP2P::OnCall(CallHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  callHook_ = std::move(hook);
}

std::vector<P2PCall> FakeP2P::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<P2PCall> FakeP2P::CallsOf(P2POp op) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<P2PCall> out;
  for (const auto &c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

// Counts every recorded call, including those beyond recordLimit_, so it can be larger than the
// size of CallsOf.
size_t FakeP2P::CountOf(P2POp op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_[OpIndex(op)];
}

std::vector<uint8_t> FakeP2P::Written(uint8_t channel) const {
  std::lock_guard<std::mutex> lock(mu_);
  return written_[channel % kChannels];
}

// Forgets what was called and written, but unlike Reset it keeps scripts and undelivered data.
void FakeP2P::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
  for (auto &c : counts_) c = 0;
  for (auto &w : written_) w.clear();
}

void FakeP2P::SetRecordLimit(size_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  recordLimit_ = limit;
}

// Takes the oldest scripted result, or the default once the queue is empty. The caller must
// already hold mu_, as it must for Record and Arrive.
int32_t FakeP2P::NextResult(P2POp op) {
  auto &q = results_[OpIndex(op)];
  if (q.empty()) return defaults_[OpIndex(op)];
  int32_t r = q.front();
  q.pop_front();
  return r;
}

void FakeP2P::Record(P2PCall call) {
  ++counts_[OpIndex(call.op)];
  // Beyond the limit only the count grows, which keeps the log from growing without end in long
  // runs.
  if (calls_.size() < recordLimit_) calls_.push_back(std::move(call));
}

void FakeP2P::Arrive(Channel &ch) {
  if (ch.coming.empty()) return;
  ch.arrived.insert(ch.arrived.end(), ch.coming.front().begin(), ch.coming.front().end());
  ch.coming.pop_front();
}

void FakeP2P::RunCallHook(P2POp op) {
  CallHook hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The hook is copied under the lock and called after it is released. mu_ is not recursive, so
    // a hook that called Script or Deliver with the lock held would deadlock. Because the hook
    // runs before the operation chooses its result, what it scripts can already affect this call.
    hook = callHook_;
  }
  if (hook) hook(op);
}

int32_t FakeP2P::DoInitialize(const char *text) {
  RunCallHook(P2POp::kInitialize);
  std::lock_guard<std::mutex> lock(mu_);
  P2PCall c;
  c.op = P2POp::kInitialize;
  c.text = text != nullptr ? text : "";
  c.result = NextResult(c.op);
  Record(c);
  return c.result;
}

int32_t FakeP2P::DoInitializeExt(const char *text, int32_t a, int32_t b, int32_t cc, int32_t d, const char *vendor) {
  RunCallHook(P2POp::kInitializeExt);
  std::lock_guard<std::mutex> lock(mu_);
  P2PCall c;
  c.op = P2POp::kInitializeExt;
  c.text = text != nullptr ? text : "";
  c.vendorText = vendor != nullptr ? vendor : "";
  c.numbers = {a, b, cc, d};
  c.result = NextResult(c.op);
  Record(c);
  return c.result;
}

uint32_t FakeP2P::DoGetAPIVersion() {
  RunCallHook(P2POp::kGetAPIVersion);
  std::lock_guard<std::mutex> lock(mu_);
  P2PCall c;
  c.op = P2POp::kGetAPIVersion;
  c.result = NextResult(c.op);
  Record(c);
  return static_cast<uint32_t>(c.result);
}

int32_t FakeP2P::DoNetworkDetect(void *info, uint16_t) {
  RunCallHook(P2POp::kNetworkDetect);
  std::lock_guard<std::mutex> lock(mu_);
  P2PCall c;
  c.op = P2POp::kNetworkDetect;
  c.result = NextResult(c.op);
  // Callers pass at least 16 bytes, as with the real libraries.
  if (info != nullptr) std::memset(info, 0xA5, 16);
  Record(c);
  return c.result;
}

int32_t FakeP2P::DoDeInitialize() {
  RunCallHook(P2POp::kDeInitialize);
  std::lock_guard<std::mutex> lock(mu_);
  P2PCall c;
  c.op = P2POp::kDeInitialize;
  c.result = NextResult(c.op);
  Record(c);
  return c.result;
}

int32_t FakeP2P::DoConnect(const char *uid, const char *serverText, bool byServer) {
  const P2POp op = byServer ? P2POp::kConnectByServer : P2POp::kConnect;
  RunCallHook(op);
  std::lock_guard<std::mutex> lock(mu_);
  P2PCall c;
  c.op = op;
  c.text = uid != nullptr ? uid : "";
  c.serverText = serverText != nullptr ? serverText : "";
  // A null uid is refused without using up a scripted result.
  c.result = uid == nullptr ? kInvalidArgument : NextResult(op);
  Record(c);
  return c.result;
}

int32_t FakeP2P::DoCheck(int32_t session, void *info) {
  RunCallHook(P2POp::kCheck);
  std::lock_guard<std::mutex> lock(mu_);
  P2PCall c;
  c.op = P2POp::kCheck;
  c.session = session;
  c.result = NextResult(c.op);
  // The record is written only on success, and info must have room for all of it.
  if (c.result >= 0 && info != nullptr) std::memcpy(info, record_.data(), record_.size());
  Record(c);
  return c.result;
}

int32_t FakeP2P::DoCheckBuffer(int32_t session, uint8_t channel, uint32_t *waiting, uint32_t *readable) {
  RunCallHook(P2POp::kCheckBuffer);
  std::lock_guard<std::mutex> lock(mu_);
  P2PCall c;
  c.op = P2POp::kCheckBuffer;
  c.session = session;
  c.channel = channel;
  c.askedWaiting = waiting != nullptr;
  c.askedReadable = readable != nullptr;
  Channel &ch = channels_[channel % kChannels];
  // Each check lets one more piece arrive, even when the answer is scripted. With pieces of 4, 4
  // and 2 delivered, the first check reports 8 readable bytes and the second 10.
  Arrive(ch);
  CheckBufferAnswer a{0, ch.waiting, static_cast<uint32_t>(ch.arrived.size())};
  if (!checkBufferScript_.empty()) {
    // A scripted answer replaces all three values and leaves the queue filled by Script untouched.
    a = checkBufferScript_.front();
    checkBufferScript_.pop_front();
  } else {
    a.result = NextResult(c.op);
  }
  // On a failure the caller's variables keep their old values.
  if (a.result >= 0) {
    if (waiting != nullptr) *waiting = a.waiting;
    if (readable != nullptr) *readable = a.readable;
  }
  c.result = a.result;
  Record(c);
  return c.result;
}

int32_t FakeP2P::DoWrite(int32_t session, uint8_t channel, const char *data, int32_t length) {
  RunCallHook(P2POp::kWrite);
  WriteHook hook;
  std::vector<uint8_t> accepted;
  int32_t result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    P2PCall c;
    c.op = P2POp::kWrite;
    c.session = session;
    c.channel = channel;
    c.length = length;
    if (data != nullptr && length > 0) c.data.assign(data, data + length);
    // NextResult is not used here because a default of 0 or more does not mean that number: it
    // means that the write accepts its full length, up to writeLimit_.
    auto &q = results_[OpIndex(c.op)];
    if (!q.empty()) {
      result = q.front();
      q.pop_front();
    } else if (defaults_[OpIndex(c.op)] < 0) {
      result = defaults_[OpIndex(c.op)];
    } else {
      result = length < 0 ? kInvalidArgument : length;
      // With a limit of 40, a write of 100 bytes accepts 40 and the caller has to send the rest
      // again.
      if (writeLimit_ >= 0 && result > writeLimit_) result = writeLimit_;
    }
    // A scripted result cannot claim more than the call offered: 50 for a write of 10 bytes
    // becomes 10.
    if (result > length) result = length;
    if (result > 0) {
      accepted.assign(c.data.begin(), c.data.begin() + result);
      auto &w = written_[channel % kChannels];
      w.insert(w.end(), accepted.begin(), accepted.end());
    }
    c.result = result;
    Record(std::move(c));
    hook = writeHook_;
  }
  // Called after mu_ is released, so the hook can answer the accepted bytes with Deliver on this
  // fake. Writes that fail or accept nothing do not reach it.
  if (hook && result > 0) hook(*this, channel, accepted);
  return result;
}

int32_t FakeP2P::DoRead(int32_t session, uint8_t channel, char *buffer, int32_t *length, uint32_t timeoutMs) {
  RunCallHook(P2POp::kRead);
  std::lock_guard<std::mutex> lock(mu_);
  P2PCall c;
  c.op = P2POp::kRead;
  c.session = session;
  c.channel = channel;
  c.timeoutMs = timeoutMs;
  // Bad arguments are refused before any script entry or data is used, and a length that can be
  // written is set to 0.
  if (length == nullptr || buffer == nullptr || *length < 0) {
    c.result = kInvalidArgument;
    if (length != nullptr) *length = 0;
    Record(c);
    return c.result;
  }
  c.length = *length;
  Channel &ch = channels_[channel % kChannels];
  // The next piece arrives only once the earlier bytes are used up, so a read does not join pieces
  // by itself.
  if (ch.arrived.empty()) Arrive(ch);
  const size_t asked = static_cast<size_t>(*length);
  size_t take = std::min(asked, ch.arrived.size());
  // Asking for 10 bytes when 4 have arrived delivers those 4 and returns kRetry, so the caller
  // must check the length as well as the result.
  int32_t result = take == asked ? 0 : kRetry;
  // Reads take scripted results from readScript_ alone, not from Script or SetDefault. The
  // scripted count can only lower the number of bytes delivered, and a negative count leaves it as
  // it was.
  if (!readScript_.empty()) {
    ScriptedRead s = readScript_.front();
    readScript_.pop_front();
    result = s.result;
    if (s.count >= 0) take = std::min(take, static_cast<size_t>(s.count));
  }
  std::copy(ch.arrived.begin(), ch.arrived.begin() + static_cast<std::ptrdiff_t>(take), buffer);
  // Only the delivered bytes are removed; the rest stay for the next read.
  ch.arrived.erase(ch.arrived.begin(), ch.arrived.begin() + static_cast<std::ptrdiff_t>(take));
  *length = static_cast<int32_t>(take);
  c.delivered = *length;
  c.result = result;
  Record(c);
  return result;
}

// Closing is only recorded. Data queued on the channels stays until Reset.
int32_t FakeP2P::DoForceClose(int32_t session) {
  RunCallHook(P2POp::kForceClose);
  std::lock_guard<std::mutex> lock(mu_);
  P2PCall c;
  c.op = P2POp::kForceClose;
  c.session = session;
  c.result = NextResult(c.op);
  Record(c);
  return c.result;
}

}  // namespace rdz::testing
