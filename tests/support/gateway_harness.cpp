#include "gateway_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/net.h"
#include "host_util.h"

namespace rdz::gwtest {
namespace {

// A read time-out long enough for any answer, short enough that a test never hangs.
constexpr timeval kReadLimit{15, 0};

}  // namespace

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitLine(proc::ChildProcess *p, const std::string &prefix, int ms, std::string *line) {
  std::string l;
  while (p->ReadLine(&l, ms) == proc::LineResult::kLine)
    if (l.rfind(prefix, 0) == 0) {
      if (line != nullptr) *line = l;
      return true;
    }
  return false;
}

bool StartP2pServer(proc::ChildProcess *server, const std::string &program, std::string *address,
                    std::string *initText, std::string *error) {
  *address = "127.0.0.1:" + std::to_string(net::FreeLoopbackPort());
  if (!host::EncodeServerText(*address, initText, error)) return false;
  proc::ProcessOptions so;
  so.argv = {program, "--listen", *address, "--relay", "127.2.0.1:0"};
  so.stdoutTo = proc::Output::kPipe;
  if (!server->Start(so)) {
    *error = "the P2P server program " + program + " did not start";
    return false;
  }
  if (!WaitLine(server, "ready")) {
    *error = "the P2P server program did not say it was ready";
    return false;
  }
  return true;
}

proc::WaitResult StopAndFree(proc::ChildProcess **child, int ms) {
  (*child)->Terminate();
  const proc::WaitResult w = (*child)->Wait(ms);
  delete *child;
  *child = nullptr;
  return w;
}

std::string RtspReply::Header(const std::string &name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

bool TakeRtspReply(std::string *buf, RtspReply *r) {
  const size_t end = buf->find("\r\n\r\n");
  if (buf->empty() || (*buf)[0] == '$' || end == std::string::npos) return false;
  RtspReply reply;
  std::istringstream head(buf->substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.rfind("RTSP/1.0 ", 0) == 0) reply.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t v = line.find_first_not_of(' ', colon + 1);
    reply.headers[name] = v == std::string::npos ? "" : line.substr(v);
  }
  const size_t length = std::strtoul(reply.Header("content-length").c_str(), nullptr, 10);
  if (buf->size() < end + 4 + length) return false;
  reply.body = buf->substr(end + 4, length);
  buf->erase(0, end + 4 + length);
  *r = std::move(reply);
  return true;
}

RtspClient::RtspClient(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &kReadLimit, sizeof kReadLimit);
  if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RtspClient::~RtspClient() {
  if (fd_ >= 0) ::close(fd_);
}

RtspClient::Reply RtspClient::Ask(const std::string &method, const std::string &url, const std::string &headers) {
  std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
  if (!session_.empty()) req += "Session: " + session_ + "\r\n";
  req += headers + "\r\n";
  if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
  Reply r = Read();
  const std::string s = r.Header("session");
  if (!s.empty()) session_ = s.substr(0, s.find(';'));
  return r;
}

std::string RtspClient::Open(const std::string &url) {
  const Reply d = Ask("DESCRIBE", url, "Accept: application/sdp\r\n");
  if (d.status != 200) return "";
  for (int i = 0; i < 2; ++i) {
    const std::string ch = std::to_string(2 * i) + "-" + std::to_string(2 * i + 1);
    if (Ask("SETUP", url + "/stream=" + std::to_string(i), "Transport: RTP/AVP/TCP;unicast;interleaved=" + ch + "\r\n")
            .status != 200)
      return "";
  }
  return d.body;
}

void RtspClient::ReadFor(int ms) {
  const timeval shortLimit{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &shortLimit, sizeof shortLimit);
  while (Fill()) Drain();
  Drain();
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &kReadLimit, sizeof kReadLimit);
}

// Takes the whole interleaved packets at the front of the buffer.
void RtspClient::Drain() {
  while (buf_.size() >= 4 && buf_[0] == '$') {
    const size_t n = 4 + (static_cast<size_t>(static_cast<uint8_t>(buf_[2])) << 8 | static_cast<uint8_t>(buf_[3]));
    if (buf_.size() < n) return;
    if (buf_[1] == 0 && n >= 16) {
      const auto *p = reinterpret_cast<const uint8_t *>(buf_.data() + 4);
      video_.push_back(static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                       static_cast<uint32_t>(p[6]) << 8 | p[7]);
    }
    buf_.erase(0, n);
  }
}

bool RtspClient::Fill() {
  if (fd_ < 0) return false;
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

RtspClient::Reply RtspClient::Read() {
  Reply r;
  for (;;) {
    Drain();
    if (TakeRtspReply(&buf_, &r)) return r;
    if (!Fill()) return Reply{};
  }
}

}  // namespace rdz::gwtest
