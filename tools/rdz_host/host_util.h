// Helpers of the command-line host that need no library: hex payloads, the P2P
// server text of a host:port list, the names of the library's result codes, and
// the error reports and the Ctrl-C flag that all its subcommands share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rdz::host {

// Exit codes of rdz_host.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitLibrary = 2;
inline constexpr int kExitFile = 3;
inline constexpr int kExitPassword = 4;
// Ctrl-C ended the work early: 128 + SIGINT, the status a shell gives a process
// that SIGINT ends.
inline constexpr int kExitInterrupted = 130;

// Prints "rdz_host: CALL: CODE NAME (message)" and gives kExitLibrary.
int LibraryError(const char *call, int32_t code);
// Prints "rdz_host: TEXT" and gives the code.
int Fail(int code, const std::string &text);

// Set by the first SIGINT (Ctrl-C); the long-running subcommands end their work
// when it is. A second SIGINT ends the process at once with kExitInterrupted.
// Atomic: the signal may land on any thread, the library's included.
extern std::atomic<bool> gInterrupted;
void CatchInterrupt();

// The largest reply buffers the host asks the library to fill. One command reply
// body is at most kMaxReplyBody bytes (what the command channel carries); the list
// (0x417C) and packet (0x4116) commands gather several replies, and the host takes
// up to kMaxGatheredReply bytes of them.
inline constexpr uint32_t kMaxReplyBody = 5120;
inline constexpr uint32_t kMaxGatheredReply = 1u << 20;
// The bound of a get --size for the command.
uint32_t MaxReplySize(uint32_t command);

// Parses hex text ("0a1B", "0a 1b", "0a:1b"); false on a stray character or an odd
// digit count.
bool ParseHex(const std::string &text, std::vector<uint8_t> *out);
std::string ToHex(const uint8_t *data, size_t length);
// A command code in decimal or 0x-hex; false when it is not a 32-bit number.
bool ParseCode(const std::string &text, uint32_t *out);

// Encodes "A.B.C.D:PORT[,A.B.C.D:PORT...]" (at most 8 entries) as a P2P server text:
// per entry the four address bytes and the port big-endian, each byte as two letters
// A-P carrying its nibbles, high nibble first. False for a malformed list.
bool EncodeServerText(const std::string &list, std::string *out, std::string *error);

// "QVP2P_ERROR_TIMEOUT" and its message for a library code; other values get a
// generic name.
std::string ErrorName(int32_t code);
std::string ErrorMessage(int32_t code);

// A status line that redraws itself in place (a carriage return and the new text);
// blanks cover what a longer earlier text left, so that no old characters stay
// behind the new ones. Plain characters only: it works on every console.
class ProgressLine {
 public:
  // The characters that replace the line shown so far with the text.
  std::string Redraw(const std::string &text);
  // The line break that ends the line; empty when nothing was drawn.
  std::string End();

 private:
  size_t shown_ = 0;
  bool drawn_ = false;
};

// The download's progress line: bytes of total (0: not known yet), the rate over
// the seconds so far, the time left, and how to pause or resume.
std::string DownloadProgressText(uint64_t bytes, uint32_t total, double seconds, bool paused);

}  // namespace rdz::host
