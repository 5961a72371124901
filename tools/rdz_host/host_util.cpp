#include "host_util.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "RiDizIvo.h"

namespace rdz::host {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes exactly four decimal parts of one to three digits, each at most 255. Leading zeros are
// still decimal here, so a part "010" is 10.
bool ParseIpv4(const std::string &text, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    unsigned value = 0;
    size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (++digits > 3 || value > 255) return false;
      ++i;
    }
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  // Text left over after the fourth part makes the whole address invalid.
  return i == text.size();
}

struct ErrorEntry {
  int32_t code;
  const char *name;
  const char *message;
};

// The macro turns each row of the library's map into an entry, so a code added there gets its name
// here without an edit.
#define RDZ_HOST_ERROR_ENTRY(code, name, message) {code, "QVP2P_ERROR_" #name, message},
constexpr ErrorEntry kErrors[] = {QVP2P_ERROR_MAP(RDZ_HOST_ERROR_ENTRY)};
#undef RDZ_HOST_ERROR_ENTRY

const ErrorEntry *FindError(int32_t code) {
  for (const ErrorEntry &e : kErrors) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace

// Pairs digits across separators: high holds the first digit of a byte, or -1 between bytes. For
// "0a 1b", 0 waits in high until a completes 0x0a. Empty text gives true and no bytes.
bool ParseHex(const std::string &text, std::vector<uint8_t> *out) {
  out->clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\n' || c == '\t' || c == '\r') continue;
    int d = HexDigit(c);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
    } else {
      out->push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  return high < 0;
}

std::string ToHex(const uint8_t *data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 15]);
  }
  return s;
}

bool ParseCode(const std::string &text, uint32_t *out) {
  // strtoull takes a sign and wraps negative numbers, so signs are refused first.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char *end = nullptr;
  // Base 0 lets the prefix choose: 0x8101 and 33025 give the same code.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool EncodeServerText(const std::string &list, std::string *out, std::string *error) {
  out->clear();
  size_t entries = 0;
  size_t start = 0;
  // The bound includes list.size(), so an empty list or a trailing comma yields an empty entry,
  // which is refused for having no colon.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t colon = item.rfind(':');
    uint8_t bytes[6];
    uint32_t port = 0;
    if (colon == std::string::npos || !ParseIpv4(item.substr(0, colon), bytes) ||
        !ParseCode(item.substr(colon + 1), &port) || port == 0 || port > 65535 ||
        item.substr(colon + 1).find_first_not_of("0123456789") != std::string::npos) {
      *error = "not an A.B.C.D:PORT entry: \"" + item + "\"";
      return false;
    }
    if (++entries > 8) {
      *error = "at most 8 servers";
      return false;
    }
    // Port 8080 is 0x1F90 and becomes the letters BPJA; a whole entry takes 12 letters.
    bytes[4] = static_cast<uint8_t>(port >> 8);
    bytes[5] = static_cast<uint8_t>(port);
    for (uint8_t b : bytes) {
      out->push_back(static_cast<char>('A' + (b >> 4)));
      out->push_back(static_cast<char>('A' + (b & 15)));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

std::string ErrorName(int32_t code) {
  const ErrorEntry *e = FindError(code);
  return e != nullptr ? e->name : "code " + std::to_string(code);
}

std::string ErrorMessage(int32_t code) {
  const ErrorEntry *e = FindError(code);
  return e != nullptr ? e->message : "failure";
}

uint32_t MaxReplySize(uint32_t command) {
  constexpr uint32_t kCmdPackets = 0x4116;
  constexpr uint32_t kCmdList = 0x417C;
  return command == kCmdList || command == kCmdPackets ? kMaxGatheredReply : kMaxReplyBody;
}

std::string ProgressLine::Redraw(const std::string &text) {
  std::string out = "\r" + text;
  if (text.size() < shown_) out.append(shown_ - text.size(), ' ');
  shown_ = text.size();
  drawn_ = true;
  return out;
}

std::string ProgressLine::End() {
  if (!drawn_) return {};
  drawn_ = false;
  shown_ = 0;
  return "\n";
}

namespace {

std::string Hms(double seconds) {
  if (seconds < 0) seconds = 0;
  const long s = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

}  // namespace

std::string DownloadProgressText(uint64_t bytes, uint32_t total, double seconds, bool paused) {
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
  std::string left = "--:--:--";
  if (total != 0 && rate > 0 && bytes <= total) left = Hms(static_cast<double>(total - bytes) / rate);
  char text[160];
  std::snprintf(text, sizeof text, "%llu / %u bytes  %.1f kB/s  %s left  %s", static_cast<unsigned long long>(bytes),
                total, rate / 1000.0, left.c_str(), paused ? "[paused, p resumes]" : "(p pauses)");
  return text;
}

int LibraryError(const char *call, int32_t code) {
  std::fprintf(stderr, "rdz_host: %s: %d %s (%s)\n", call, code, ErrorName(code).c_str(), ErrorMessage(code).c_str());
  return kExitLibrary;
}

int Fail(int code, const std::string &text) {
  std::fprintf(stderr, "rdz_host: %s\n", text.c_str());
  return code;
}

std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler may only touch a lock-free atomic");

namespace {
// Async-signal-safe: the first Ctrl-C only sets the flag that the work loops
// poll; a second one ends the process at once (std::_Exit runs nothing else).
extern "C" void OnInterrupt(int) {
  if (gInterrupted.exchange(true)) std::_Exit(kExitInterrupted);
#ifdef _WIN32
  std::signal(SIGINT, OnInterrupt);  // Windows resets the handler before calling it
#endif
}
}  // namespace

void CatchInterrupt() { std::signal(SIGINT, OnInterrupt); }

}  // namespace rdz::host
