// rdz_fault_client: a host for the network fault matrix. It drives the client
// library through its public header, one operation per line read from standard
// input, and answers each with one JSON line on standard output, so a script can
// put faults between the steps and check what the host saw.
//
//   init TEXT                  QVP2P_Init with the PPCS server text
//   login UID USER PASS [enc]  QVP2P_Login (QVP2P_EncLogin with enc), timed; the network type
//   reconnect MS               QVP2P_SetReconnect
//   cmds N                     N numbered set/get pairs (0x3102 then 0x3101), timed
//   loop start | loop stop     numbered set/get pairs on a thread until stopped
//   start | stop               QVP2P_StartStream / QVP2P_StopStream
//   frames N SECONDS           waits for N more intact video frames
//   stream                     what the stream callback saw so far
//   events                     the event callback's codes so far, with times
//   net                        QVP2P_GetNetworkType
//   logout                     QVP2P_StopStream, QVP2P_Logout
//   quit                       ends the process at once, as a host that goes away
//
// The set/get pairs write a running number into the sub stream's bit rate and
// read it back: a reply that carries an older number than the last accepted one
// is stale (a lost or doubled answer); one without a number is crossed (it
// answered another request of the same code). Video frames of the simulator's synthetic
// source carry their number: within one stream run (from one "stream started"
// event to the next) a frame that skips numbers is a loss, one that repeats or
// goes back is a double report.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kCmdGetVideo = 0x3101;
constexpr uint32_t kCmdSetVideo = 0x3102;
constexpr uint32_t kVideoInfoSize = 28;
constexpr uint32_t kBitRateOffset = 16;
constexpr uint32_t kMainSubOffset = 4;
constexpr uint32_t kAvHeaderSize = 16;
constexpr uint32_t kFlagVideo = 0x46565848;  // "HXVF"
constexpr uint32_t kSyntheticHead = 16;

const Clock::time_point gStart = Clock::now();

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double Now() { return MsSince(gStart); }

uint32_t Load32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Store32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The simulator's synthetic video payload: "SIMV", number, length, byte sum, pattern.
bool SyntheticNumber(const uint8_t *payload, size_t length, uint32_t *number) {
  if (length < kSyntheticHead || std::memcmp(payload, "SIMV", 4) != 0) return false;
  if (Load32(payload + 8) != length) return false;
  const uint32_t n = Load32(payload + 4);
  uint32_t sum = 0;
  for (size_t i = kSyntheticHead; i < length; ++i) {
    if (payload[i] != static_cast<uint8_t>(n * 31u + i * 7u)) return false;
    sum += payload[i];
  }
  if (sum != Load32(payload + 12)) return false;
  *number = n;
  return true;
}

struct Events {
  std::mutex mu;
  std::vector<std::pair<double, int32_t>> log;
};

struct StreamWatch {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t runs = 0;       // "stream started" events seen
  uint64_t frames = 0;     // intact video frames
  uint64_t lost = 0;       // numbers skipped inside a run
  uint64_t doubled = 0;    // numbers repeated or going back inside a run
  uint64_t bad = 0;        // video that is not an intact synthetic frame
  uint64_t audio = 0;
  uint64_t descriptions = 0;
  int64_t last = -1;       // last number of the current run
  uint64_t runOfLast = 0;
  double lastAt = 0;       // time of the last intact frame
  double longestGap = 0;   // longest time between two intact frames, over all runs
};

Events gEvents;
StreamWatch gStream;

void QVP2P_CDECL OnEvent(QVP2P_HANDLE, int32_t event, void *) {
  {
    std::lock_guard<std::mutex> g(gEvents.mu);
    gEvents.log.emplace_back(Now(), event);
  }
  if (event == QVP2P_EVENT_STREAM_STARTED) {
    std::lock_guard<std::mutex> g(gStream.mu);
    ++gStream.runs;
  }
}

void QVP2P_CDECL OnStream(QVP2P_HANDLE, int32_t type, const void *data, uint32_t length, void *) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  std::lock_guard<std::mutex> g(gStream.mu);
  if (type == QVP2P_DATA_DESCRIPTION) {
    ++gStream.descriptions;
    return;
  }
  if (bytes == nullptr || length < kAvHeaderSize) {
    ++gStream.bad;
    return;
  }
  if (Load32(bytes) != kFlagVideo) {
    ++gStream.audio;
    return;
  }
  uint32_t n = 0;
  if (Load32(bytes + 4) != length - kAvHeaderSize || !SyntheticNumber(bytes + kAvHeaderSize, length - kAvHeaderSize, &n)) {
    ++gStream.bad;
    return;
  }
  const double now = Now();
  if (gStream.frames > 0) gStream.longestGap = std::max(gStream.longestGap, now - gStream.lastAt);
  if (gStream.runOfLast == gStream.runs && gStream.last >= 0) {
    if (n <= gStream.last) {
      ++gStream.doubled;
    } else {
      gStream.lost += n - static_cast<uint64_t>(gStream.last) - 1;
    }
  }
  gStream.last = std::max<int64_t>(gStream.runOfLast == gStream.runs ? gStream.last : -1, n);
  gStream.runOfLast = gStream.runs;
  gStream.lastAt = now;
  ++gStream.frames;
  gStream.cv.notify_all();
}

// Numbered set/get pairs and what they gave.
class Commands {
 public:
  explicit Commands(QVP2P_HANDLE h) : h_(h) {}

  void Pair() {
    const uint32_t value = ++next_;
    uint8_t info[kVideoInfoSize] = {};
    Store32(info + kMainSubOffset, 0);
    Store32(info + kBitRateOffset, value);
    auto t = Clock::now();
    const int32_t rs = QVP2P_SetConfig(h_, static_cast<int32_t>(kCmdSetVideo), info, kVideoInfoSize);
    Note(rs, MsSince(t), &setMs_);
    if (rs == 0) accepted_ = value;
    attempted_ = value;

    uint8_t reply[kVideoInfoSize] = {};
    Store32(reply + kMainSubOffset, 0);
    t = Clock::now();
    const int32_t rg = QVP2P_GetConfig(h_, kCmdGetVideo, reply, kVideoInfoSize);
    Note(rg < 0 ? rg : 0, MsSince(t), &getMs_);
    ++pairs_;
    if (rg < 0) return;
    // The device may have applied an unanswered set; an older number is stale. A
    // value outside the numbers is another request's record: the library's own
    // 0x3101 of a stream (re)start waits on the same command code.
    const uint32_t got = Load32(reply + kBitRateOffset);
    if (got < kFirstNumber) {
      ++crossed_;
    } else if (got < accepted_ || got > attempted_) {
      ++stale_;
      if (staleSeen_.size() < 4) staleSeen_.push_back({got, accepted_, attempted_, Now()});
    } else {
      ++good_;
    }
  }

  std::string Json(const char *op) const {
    std::ostringstream o;
    o << "{\"op\":\"" << op << "\",\"pairs\":" << pairs_ << ",\"good\":" << good_ << ",\"stale\":" << stale_
      << ",\"crossed\":" << crossed_
      << ",\"codes\":{";
    bool first = true;
    for (const auto &c : codes_) {
      o << (first ? "" : ",") << "\"" << c.first << "\":" << c.second;
      first = false;
    }
    o << "},\"set_ms_median\":" << Median(setMs_) << ",\"get_ms_median\":" << Median(getMs_)
      << ",\"get_ms_max\":" << Max(getMs_) << ",\"first_error_at\":" << firstErrorAt_
      << ",\"last_error_at\":" << lastErrorAt_ << ",\"ok_after_error\":" << (okAfterError_ ? "true" : "false") << ",\"stale_seen\":[";
    for (size_t i = 0; i < staleSeen_.size(); ++i) {
      const Stale &x = staleSeen_[i];
      o << (i ? "," : "") << "{\"got\":" << x.got << ",\"accepted\":" << x.accepted << ",\"attempted\":" << x.attempted
        << ",\"at_ms\":" << static_cast<int64_t>(x.at) << "}";
    }
    o << "]}";
    return o.str();
  }

 private:
  // Successful calls' times; every call's code; when the errors came and whether
  // a call succeeded after them.
  void Note(int32_t rc, double ms, std::vector<double> *times) {
    ++codes_[rc];
    if (rc == 0) {
      times->push_back(ms);
      if (lastErrorAt_ >= 0) okAfterError_ = true;
      return;
    }
    if (firstErrorAt_ < 0) firstErrorAt_ = Now();
    lastErrorAt_ = Now();
    okAfterError_ = false;
  }
  static double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  static double Max(const std::vector<double> &v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }

  struct Stale {
    uint32_t got, accepted, attempted;
    double at;
  };
  QVP2P_HANDLE h_;
  std::vector<Stale> staleSeen_;
  // Bit rates the device never reports on its own.
  static constexpr uint32_t kFirstNumber = 1000000;
  uint32_t next_ = kFirstNumber, accepted_ = kFirstNumber, attempted_ = kFirstNumber;
  uint64_t pairs_ = 0, good_ = 0, stale_ = 0, crossed_ = 0;
  std::map<int32_t, uint64_t> codes_;
  std::vector<double> setMs_, getMs_;
  double firstErrorAt_ = -1, lastErrorAt_ = -1;
  bool okAfterError_ = false;
};

class Client {
 public:

  std::string Do(const std::string &line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "init") {
      std::string text;
      in >> text;
      return Rc(op, QVP2P_Init(QVP2P_INTERFACE_VERSION, text.c_str()));
    }
    if (op == "login") {
      std::string uid, user, pass, kind;
      in >> uid >> user >> pass >> kind;
      const auto t = Clock::now();
      const int32_t r = kind == "enc" ? QVP2P_EncLogin(&h_, uid.c_str(), user.c_str(), pass.c_str(), 1)
                                      : QVP2P_Login(&h_, uid.c_str(), user.c_str(), pass.c_str());
      const double ms = MsSince(t);
      if (r != 0) h_ = nullptr;
      if (h_ != nullptr) {
        QVP2P_SetEventCallBack(h_, OnEvent, nullptr);
        QVP2P_SetStreamCallBack(h_, OnStream, nullptr);
      }
      std::ostringstream o;
      o << "{\"op\":\"login\",\"rc\":" << r << ",\"ms\":" << ms
        << ",\"net\":" << (h_ != nullptr ? QVP2P_GetNetworkType(h_) : -1) << "}";
      return o.str();
    }
    if (h_ == nullptr && op != "quit" && op != "events" && op != "stream") return Rc(op, QVP2P_ERROR_PARAM);
    if (op == "reconnect") {
      int32_t ms = 0;
      in >> ms;
      return Rc(op, QVP2P_SetReconnect(h_, ms));
    }
    if (op == "cmds") {
      int n = 0;
      in >> n;
      Commands c(h_);
      for (int i = 0; i < n; ++i) c.Pair();
      return c.Json("cmds");
    }
    if (op == "loop") {
      std::string what;
      in >> what;
      if (what == "start") {
        StopLoop();
        loopStop_ = false;
        loop_ = std::make_unique<Commands>(h_);
        loopThread_ = std::thread([this] {
          while (!loopStop_.load()) {
            loop_->Pair();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        });
        return Rc(op, 0);
      }
      StopLoop();
      return loop_ ? loop_->Json("loop") : Rc(op, -1);
    }
    if (op == "start") {
      const auto t = Clock::now();
      const int32_t r = QVP2P_StartStream(h_, 1, 0);
      std::ostringstream o;
      o << "{\"op\":\"start\",\"rc\":" << r << ",\"ms\":" << MsSince(t) << "}";
      return o.str();
    }
    if (op == "stop") return Rc(op, QVP2P_StopStream(h_));
    if (op == "frames") {
      uint64_t n = 0;
      double seconds = 0;
      in >> n >> seconds;
      const auto t = Clock::now();
      std::unique_lock<std::mutex> lk(gStream.mu);
      const uint64_t want = gStream.frames + n;
      const bool got = gStream.cv.wait_for(lk, std::chrono::duration<double>(seconds),
                                           [&] { return gStream.frames >= want; });
      std::ostringstream o;
      o << "{\"op\":\"frames\",\"got\":" << (got ? "true" : "false") << ",\"ms\":" << MsSince(t) << "}";
      return o.str();
    }
    if (op == "stream") {
      std::lock_guard<std::mutex> g(gStream.mu);
      std::ostringstream o;
      o << "{\"op\":\"stream\",\"runs\":" << gStream.runs << ",\"frames\":" << gStream.frames
        << ",\"lost\":" << gStream.lost << ",\"doubled\":" << gStream.doubled << ",\"bad\":" << gStream.bad
        << ",\"audio\":" << gStream.audio << ",\"descriptions\":" << gStream.descriptions
        << ",\"longest_gap_ms\":" << gStream.longestGap
        << ",\"last_frame_age_ms\":" << (gStream.frames > 0 ? Now() - gStream.lastAt : -1) << "}";
      return o.str();
    }
    if (op == "events") {
      std::lock_guard<std::mutex> g(gEvents.mu);
      std::ostringstream o;
      o << "{\"op\":\"events\",\"codes\":[";
      for (size_t i = 0; i < gEvents.log.size(); ++i) o << (i ? "," : "") << gEvents.log[i].second;
      o << "],\"at_ms\":[";
      for (size_t i = 0; i < gEvents.log.size(); ++i) o << (i ? "," : "") << static_cast<int64_t>(gEvents.log[i].first);
      o << "],\"now_ms\":" << static_cast<int64_t>(Now()) << "}";
      return o.str();
    }
    if (op == "net") return Rc(op, QVP2P_GetNetworkType(h_));
    if (op == "logout") {
      StopLoop();
      QVP2P_StopStream(h_);
      const int32_t r = QVP2P_Logout(h_);
      h_ = nullptr;
      return Rc(op, r);
    }
    return Rc(op.empty() ? "none" : op, QVP2P_ERROR_PARAM);
  }

 private:
  static std::string Rc(const std::string &op, int32_t r) {
    return "{\"op\":\"" + op + "\",\"rc\":" + std::to_string(r) + "}";
  }
  void StopLoop() {
    loopStop_ = true;
    if (loopThread_.joinable()) loopThread_.join();
  }

  QVP2P_HANDLE h_ = nullptr;
  std::unique_ptr<Commands> loop_;
  std::thread loopThread_;
  std::atomic<bool> loopStop_{false};
};

}  // namespace

// The end of input, or "quit", ends the process without a logout: a stopping
// stream can take as long as the receive thread's read time-out, and the checks
// are made by then.
int main() {
  static Client client;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    const std::string answer = client.Do(line);
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
