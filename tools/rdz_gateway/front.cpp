#include "front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rdz::gateway {
namespace {

constexpr const char *kRealm = "rdz_gateway";
constexpr size_t kReadChunk = 16384;
// Server output waiting for a slow client; beyond it the server's side waits.
constexpr size_t kMaxToClient = 1u << 20;
constexpr size_t kMaxToInner = 256u << 10;
constexpr size_t kMaxNonces = 4096;
constexpr size_t kMaxPenalties = 4096;
constexpr int64_t kForgetFailuresUs = 60 * G_USEC_PER_SEC;
// A rejected connection keeps its answer on the way this long, unread, then goes.
constexpr int64_t kRejectLingerUs = G_USEC_PER_SEC;
constexpr int kMaxLingering = 256;
constexpr int32_t kStatusTimeoutMs = 5000;
constexpr size_t kStatusDrain = 16384;
// A session whose connection closed is kept from others until the server has
// surely timed it out (its default time-out is 60 s).
constexpr int64_t kSessionTombstoneUs = 180 * G_USEC_PER_SEC;

// What the server's own output may hold; it is parsed only to learn sessions.
RequestLimits ServerLimits() {
  RequestLimits l;
  l.maxLine = 65536;
  l.maxHeaders = 256;
  l.maxHead = 1u << 20;
  l.maxBody = 16u << 20;
  return l;
}


bool IEquals(const std::string &a, const char *b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string Trim(const std::string &s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string SessionIdOf(const std::string &header) {
  return Trim(header.substr(0, header.find(';')));
}

const char *Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 454: return "Session Not Found";
    case 503: return "Service Unavailable";
    case 505: return "RTSP Version Not Supported";
    default: return "Error";
  }
}

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // No entropy source: fall back to GLib's generator rather than fail.
      for (; got < bytes; ++got) raw[got] = static_cast<uint8_t>(g_random_int());
      break;
    }
    got += static_cast<size_t>(n);
  }
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string Md5(const std::string &text) {
  gchar *sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.data(), static_cast<gssize>(text.size()));
  std::string out(sum);
  g_free(sum);
  return out;
}

bool SameHex(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned>(std::tolower(static_cast<unsigned char>(a[i])) ^
                                  std::tolower(static_cast<unsigned char>(b[i])));
  return diff == 0;
}

// The parameters of a "Digest k=v, k="v"" header; false when malformed or a
// name comes twice.
bool DigestParams(const std::string &header, std::map<std::string, std::string> *out) {
  size_t i = 0;
  while (i < header.size() && header[i] == ' ') ++i;
  if (header.size() - i < 7 || !IEquals(header.substr(i, 6), "Digest") || header[i + 6] != ' ') return false;
  i += 7;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',' || header[i] == '\t')) ++i;
    if (i >= header.size()) break;
    const size_t eq = header.find('=', i);
    if (eq == std::string::npos) return false;
    std::string key = Trim(header.substr(i, eq - i));
    for (char &ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    i = eq + 1;
    while (i < header.size() && header[i] == ' ') ++i;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      bool closed = false;
      while (i < header.size()) {
        const char ch = header[i++];
        if (ch == '\\' && i < header.size()) {
          value += header[i++];
        } else if (ch == '"') {
          closed = true;
          break;
        } else {
          value += ch;
        }
      }
      if (!closed) return false;
    } else {
      const size_t end = header.find(',', i);
      value = Trim(header.substr(i, end == std::string::npos ? std::string::npos : end - i));
      i = end == std::string::npos ? header.size() : end;
    }
    if (key.empty() || !out->emplace(key, value).second) return false;
  }
  return true;
}

// The absolute path of a request target (rtsp://host[:port]/path?query or
// /path), without its query; false when it is neither.
bool AbsPath(const std::string &target, std::string *path, std::string *pathAndQuery) {
  size_t at = 0;
  if (target.rfind("rtsp://", 0) == 0 || target.rfind("rtspu://", 0) == 0 || target.rfind("rtsps://", 0) == 0) {
    at = target.find("://") + 3;
    at = target.find('/', at);
    if (at == std::string::npos) {
      *path = "/";
      *pathAndQuery = "/";
      return true;
    }
  } else if (target.empty() || target[0] != '/') {
    return false;
  }
  *pathAndQuery = target.substr(at);
  *path = pathAndQuery->substr(0, pathAndQuery->find_first_of("?#"));
  return true;
}

}  // namespace

// ---- Requests ---------------------------------------------------------------

const std::string *Request::Header(const std::string &name) const {
  for (const auto &h : headers)
    if (IEquals(h.first, name.c_str())) return &h.second;
  return nullptr;
}

void RequestReader::Reset() {
  scan_ = lineStart_ = lines_ = headEnd_ = body_ = 0;
  haveHead_ = parsed_ = false;
  request_ = Request{};
}

RequestReader::Result RequestReader::Scan(const std::string &buf, Request *out, int *status) {
  while (!haveHead_) {
    const size_t nl = buf.find('\n', scan_);
    if (nl == std::string::npos) {
      scan_ = buf.size();
      // The bound holds before the line ends: nothing more is read of it.
      if (buf.size() - lineStart_ > limits_.maxLine + 1 || buf.size() > limits_.maxHead) {
        *status = 431;
        return Result::kError;
      }
      return Result::kNeedMore;
    }
    scan_ = nl + 1;
    size_t len = nl - lineStart_;
    if (len > 0 && buf[nl - 1] == '\r') --len;
    if (len > limits_.maxLine || scan_ > limits_.maxHead) {
      *status = 431;
      return Result::kError;
    }
    if (len == 0) {
      if (lines_ == 0) {
        // Blank lines before a request are tolerated, and skipped.
        lineStart_ = scan_;
        continue;
      }
      headEnd_ = scan_;
      haveHead_ = true;
      break;
    }
    if (++lines_ > limits_.maxHeaders + 1) {
      *status = 431;
      return Result::kError;
    }
    lineStart_ = scan_;
  }
  if (!parsed_) {
    const Result r = Head(buf, &request_, status);
    if (r == Result::kError) return r;
    parsed_ = true;
  }
  if (buf.size() < headEnd_ + body_) return Result::kNeedMore;
  *out = request_;
  out->size = headEnd_ + body_;
  return Result::kDone;
}

// Splits the head once it is whole; body_ becomes the body length.
RequestReader::Result RequestReader::Head(const std::string &buf, Request *out, int *status) {
  *out = Request{};
  size_t at = 0;
  bool first = true;
  while (at < headEnd_) {
    size_t nl = buf.find('\n', at);
    std::string line = buf.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (first) continue;
      break;
    }
    if (first) {
      first = false;
      const size_t sp1 = line.find(' ');
      const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
      if (sp1 == 0 || sp1 == std::string::npos || sp2 == std::string::npos || sp2 == sp1 + 1 ||
          line.find(' ', sp2 + 1) != std::string::npos || sp2 + 1 >= line.size()) {
        // A status line has a reason phrase of its own words.
        if (line.rfind("RTSP/", 0) == 0 && sp1 != std::string::npos) {
          out->method = line.substr(0, sp1);
          out->target = line.substr(sp1 + 1);
          continue;
        }
        *status = 400;
        return Result::kError;
      }
      out->method = line.substr(0, sp1);
      out->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      out->version = line.substr(sp2 + 1);
      continue;
    }
    const size_t colon = line.find(':');
    if (line[0] == ' ' || line[0] == '\t') {
      // A folded header line continues the one before.
      if (out->headers.empty()) {
        *status = 400;
        return Result::kError;
      }
      out->headers.back().second += " " + Trim(line);
      continue;
    }
    if (colon == std::string::npos || colon == 0) {
      *status = 400;
      return Result::kError;
    }
    out->headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  size_t length = 0;
  if (const std::string *cl = out->Header("Content-Length")) {
    if (cl->empty() || cl->size() > 9 || cl->find_first_not_of("0123456789") != std::string::npos) {
      *status = !cl->empty() && cl->find_first_not_of("0123456789") == std::string::npos ? 413 : 400;
      return Result::kError;
    }
    length = std::stoul(*cl);
    if (length > limits_.maxBody) {
      *status = 413;
      return Result::kError;
    }
  }
  body_ = length;
  return Result::kDone;
}

// ---- Connections ------------------------------------------------------------

struct Front::Conn {
  enum class Kind { kRtsp, kStatus };
  Kind kind = Kind::kRtsp;
  int fd = -1;
  int inner = -1;  // our end of the loopback connection to the RTSP server
  std::string address;
  uint16_t peerPort = 0;
  GSource *source = nullptr;
  gpointer clientTag = nullptr, innerTag = nullptr;
  std::string in, toClient, toInner;
  RequestReader reader;
  // The server's output not yet whole: its answers are read for their sessions.
  std::string fromServer;
  RequestReader serverReader{ServerLimits()};
  bool serverRaw = false;  // output that is no RTSP passes on unread
  int64_t deadline = 0;   // the request being read must be whole by then (µs)
  int64_t heldUntil = 0;  // a throttled 401 goes out then
  std::string heldReply;
  int64_t closeAt = 0;
  bool rejected = false;  // nothing more is read; the answer goes, then the connection
  bool answered = false;  // status: the answer is out; the rest is drained and dropped
  bool counted = true;    // counts against the connection limits
  bool lingers = false;   // counts among the refused and rejected ones
  bool shut = false;      // our side of the client connection is shut
  size_t drained = 0;
  explicit Conn(RequestLimits limits) : reader(limits) {}
};

namespace {

struct ConnSource {
  GSource source;
  Front *front;
  Front::Conn *conn;
};

GSourceFuncs gConnFuncs = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

Front::Front(GstRTSPServer *server, FrontOptions options, std::function<std::string()> status)
    : server_(server), options_(std::move(options)), status_(std::move(status)) {
  gConnFuncs.dispatch = Dispatch;
}

Front::~Front() {
  while (!conns_.empty()) Close(conns_.begin()->first);
  if (listenSource_ != 0) g_source_remove(listenSource_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool Front::Listen(const std::string &host, uint16_t port, std::string *error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo *found = nullptr;
  const std::string service = std::to_string(port);
  if (int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); r != 0) {
    *error = host + ": " + gai_strerror(r);
    return false;
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    *error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(found);
    return false;
  }
  ::freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
  listenFd_ = fd;
  listenSource_ = g_unix_fd_add(fd, G_IO_IN, OnAccept, this);
  return true;
}

gboolean Front::OnAccept(gint fd, GIOCondition, gpointer self) {
  static_cast<Front *>(self)->Accept(fd);
  return G_SOURCE_CONTINUE;
}

void Front::Accept(int listenFd) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // EAGAIN, or a connection that went before we took it
    char ip[INET6_ADDRSTRLEN] = "?";
    uint16_t peerPort = 0;
    if (peer.ss_family == AF_INET6) {
      const auto *a = reinterpret_cast<sockaddr_in6 *>(&peer);
      ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
      peerPort = ntohs(a->sin6_port);
    } else {
      const auto *a = reinterpret_cast<sockaddr_in *>(&peer);
      ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
      peerPort = ntohs(a->sin_port);
    }
    int counted = 0;
    for (const auto &c : conns_) counted += c.second->counted ? 1 : 0;
    if (counted >= options_.maxConnections) {
      Refuse(fd, "too many connections");
      continue;
    }
    if (perAddress_[ip] >= options_.maxConnectionsPerAddress) {
      Refuse(fd, "too many connections from this address");
      continue;
    }
    NoDelay(fd);
    auto conn = std::make_unique<Conn>(options_.limits);
    Conn *c = conn.get();
    c->kind = server_ != nullptr ? Conn::Kind::kRtsp : Conn::Kind::kStatus;
    c->fd = fd;
    c->address = ip;
    c->peerPort = peerPort;
    c->deadline = g_get_monotonic_time() + TimeoutUs(c);
    auto *src = reinterpret_cast<ConnSource *>(g_source_new(&gConnFuncs, sizeof(ConnSource)));
    src->front = this;
    src->conn = c;
    c->source = &src->source;
    c->clientTag = g_source_add_unix_fd(c->source, fd, G_IO_IN);
    g_source_attach(c->source, nullptr);
    ++perAddress_[ip];
    conns_.emplace(c, std::move(conn));
    Update(c);
  }
}

// The RTSP server gets its side of the connection with the first request worth
// passing on, so that a connection rejected before costs it nothing. It is the
// other end of a loopback connection made on the address the client reached:
// the server sees that address as its own and the client's as its peer.
bool Front::ConnectInner(Conn *c) {
  if (c->inner >= 0) return true;
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  ::getsockname(c->fd, reinterpret_cast<sockaddr *>(&local), &llen);
  if (local.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port = 0;
  else
    reinterpret_cast<sockaddr_in *>(&local)->sin_port = 0;
  int l = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int ours = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int theirs = -1;
  sockaddr_storage at{};
  socklen_t alen = sizeof at;
  if (l >= 0 && ours >= 0 && ::bind(l, reinterpret_cast<sockaddr *>(&local), llen) == 0 && ::listen(l, 1) == 0 &&
      ::getsockname(l, reinterpret_cast<sockaddr *>(&at), &alen) == 0 &&
      ::connect(ours, reinterpret_cast<sockaddr *>(&at), alen) == 0)
    theirs = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  const int saved = errno;
  if (l >= 0) ::close(l);
  GSocket *socket = theirs >= 0 ? g_socket_new_from_fd(theirs, nullptr) : nullptr;
  if (socket == nullptr) {
    std::fprintf(stderr, "rdz_gateway: no loopback connection for %s: %s\n", c->address.c_str(), std::strerror(saved));
    if (theirs >= 0) ::close(theirs);
    if (ours >= 0) ::close(ours);
    return false;
  }
  NoDelay(ours);
  NoDelay(theirs);
  SetNonBlocking(ours);
  if (!gst_rtsp_server_transfer_connection(server_, socket, c->address.c_str(), c->peerPort, nullptr)) {
    ::close(ours);
    return false;
  }
  c->inner = ours;
  c->innerTag = g_source_add_unix_fd(c->source, ours, G_IO_IN);
  return true;
}

// Over a limit: one answer, then the connection goes; its request is not read.
void Front::Refuse(int fd, const char *why) {
  if (lingering_ >= kMaxLingering) {
    ::close(fd);
    return;
  }
  auto conn = std::make_unique<Conn>(options_.limits);
  Conn *c = conn.get();
  c->kind = server_ != nullptr ? Conn::Kind::kRtsp : Conn::Kind::kStatus;
  c->fd = fd;
  c->counted = false;
  c->lingers = true;
  ++lingering_;
  auto *src = reinterpret_cast<ConnSource *>(g_source_new(&gConnFuncs, sizeof(ConnSource)));
  src->front = this;
  src->conn = c;
  c->source = &src->source;
  c->clientTag = g_source_add_unix_fd(c->source, fd, static_cast<GIOCondition>(0));
  g_source_attach(c->source, nullptr);
  conns_.emplace(c, std::move(conn));
  Reply(c, 503, nullptr, "", std::string(why) + "\n");
  Reject(c, 0);
  if (Flush(c)) Update(c);
}

gboolean Front::Dispatch(GSource *source, GSourceFunc, gpointer) {
  auto *s = reinterpret_cast<ConnSource *>(source);
  return s->front->Handle(s->conn) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool Front::Handle(Conn *c) {
  const int64_t now = g_get_monotonic_time();
  const GIOCondition client = g_source_query_unix_fd(c->source, c->clientTag);
  const GIOCondition inner = c->innerTag != nullptr ? g_source_query_unix_fd(c->source, c->innerTag)
                                                    : static_cast<GIOCondition>(0);
  if (c->closeAt != 0 && now >= c->closeAt) {
    Close(c);
    return false;
  }
  if (c->heldUntil != 0 && now >= c->heldUntil) {
    c->toClient += c->heldReply;
    c->heldReply.clear();
    c->heldUntil = 0;
    Parse(c);  // what came while the answer was held
  }
  if (!c->rejected && c->deadline != 0 && now >= c->deadline) {
    Reject(c, 408);
  }
  // A hang-up is reported whatever was asked for: a connection that is not read
  // any more, or has nothing left to read, ends with it.
  if ((client & (G_IO_HUP | G_IO_ERR)) != 0 && ((client & G_IO_IN) == 0 || c->rejected || c->heldUntil != 0)) {
    Close(c);
    return false;
  }
  if ((client & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0 && !ReadClient(c)) return false;
  if ((inner & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0 && !ReadInner(c)) return false;
  if (!Flush(c)) return false;
  Update(c);
  return true;
}

bool Front::ReadClient(Conn *c) {
  if (c->answered) {
    // A status answer is out: what else comes is dropped, up to a bound.
    char buf[4096];
    const ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
        (c->drained += static_cast<size_t>(std::max<ssize_t>(n, 0))) > kStatusDrain) {
      Close(c);
      return false;
    }
    return true;
  }
  if (c->rejected || c->heldUntil != 0) return true;
  const size_t room = options_.limits.maxHead + options_.limits.maxBody + 4 - std::min(c->in.size(), options_.limits.maxHead + options_.limits.maxBody + 4);
  if (room == 0) return true;
  char buf[kReadChunk];
  const ssize_t n = ::recv(c->fd, buf, std::min(room, sizeof buf), 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    // The client went: the server's side closes with it.
    Close(c);
    return false;
  }
  if (n < 0) return true;
  const bool wasEmpty = c->in.empty();
  c->in.append(buf, static_cast<size_t>(n));
  if (wasEmpty && c->deadline == 0) c->deadline = g_get_monotonic_time() + TimeoutUs(c);
  Parse(c);
  return true;
}

void Front::Parse(Conn *c) {
  while (!c->in.empty() && !c->rejected && !c->answered && c->heldUntil == 0) {
    if (c->kind == Conn::Kind::kRtsp && c->in[0] == '$') {
      // Interleaved data: a channel byte and a 16-bit length.
      if (c->in.size() < 4) break;
      const size_t n = 4 + (static_cast<size_t>(static_cast<uint8_t>(c->in[2])) << 8 | static_cast<uint8_t>(c->in[3]));
      if (c->in.size() < n) break;
      if (!ConnectInner(c)) {
        Reject(c, 503);
        break;
      }
      c->toInner.append(c->in, 0, n);
      c->in.erase(0, n);
      c->reader.Reset();
      c->deadline = c->in.empty() ? 0 : g_get_monotonic_time() + TimeoutUs(c);
      continue;
    }
    Request r;
    int status = 0;
    const RequestReader::Result res = c->reader.Scan(c->in, &r, &status);
    if (res == RequestReader::Result::kNeedMore) break;
    if (res == RequestReader::Result::kError) {
      Reject(c, status);
      break;
    }
    if (c->kind == Conn::Kind::kRtsp)
      OnRtspRequest(c, r);
    else
      OnStatusRequest(c, r);
    if (c->rejected) break;
    c->in.erase(0, r.size);
    c->reader.Reset();
    // The next request has a deadline of its own.
    c->deadline = c->in.empty() || c->answered ? 0 : g_get_monotonic_time() + TimeoutUs(c);
  }
}

int64_t Front::TimeoutUs(const Conn *c) const {
  const int32_t ms = c->kind == Conn::Kind::kStatus ? std::min(options_.requestTimeoutMs, kStatusTimeoutMs)
                                                    : options_.requestTimeoutMs;
  return static_cast<int64_t>(ms) * 1000;
}

const FrontPath *Front::Protected(const std::string &absPath) const {
  // Any path that begins with a protected mount is protected: the server's own
  // matching of mount points never reaches a protected camera from outside it.
  for (const FrontPath &p : options_.paths) {
    if (p.auth == nullptr || !p.auth->enabled) continue;
    const std::string mount = "/" + p.path;
    if (absPath.rfind(mount, 0) == 0) return &p;
  }
  return nullptr;
}

void Front::OnRtspRequest(Conn *c, const Request &r) {
  const std::string raw = c->in.substr(0, r.size);
  if (r.method.rfind("RTSP/", 0) == 0) {
    // A client's answer to a request of the server.
    if (c->inner >= 0) c->toInner += raw;
    return;
  }
  // Only RTSP 1.0 is served: no HTTP tunnel carries requests past these checks.
  if (r.version != "RTSP/1.0") {
    Reply(c, r.version.rfind("RTSP/", 0) == 0 ? 505 : 400, &r, "");
    Reject(c, 0);
    return;
  }
  std::string path, pathAndQuery;
  if (r.target != "*") {
    if (!AbsPath(r.target, &path, &pathAndQuery) || path.find('%') != std::string::npos) {
      Reply(c, 400, &r, "");
      Reject(c, 0);
      return;
    }
  }
  const FrontPath *p = r.target == "*" ? nullptr : Protected(path);
  if (p != nullptr) {
    switch (CheckDigest(r, *p->auth)) {
      case Digest::kOk:
        penalties_.erase(c->address);
        break;
      case Digest::kMissing:
        Reply(c, 401, &r, Challenge(false));
        return;
      case Digest::kStale:
        Reply(c, 401, &r, Challenge(true));
        return;
      case Digest::kFailed: {
        // The answer waits, longer with each failure of the address; the
        // connection is not read meanwhile.
        const std::string before = c->toClient;
        c->toClient.clear();
        Reply(c, 401, &r, Challenge(false));
        c->heldReply = c->toClient;
        c->toClient = before;
        c->heldUntil = FailedFrom(c->address);
        return;
      }
    }
  }
  // A session answers the connection that made it alone.
  if (const std::string *session = r.Header("Session")) {
    const auto it = sessions_.find(SessionIdOf(*session));
    if (it != sessions_.end() && it->second.owner != c) {
      Reply(c, 454, &r, "");
      return;
    }
  }
  if (!ConnectInner(c)) {
    Reject(c, 503);
    return;
  }
  c->toInner += raw;
}

void Front::OnStatusRequest(Conn *c, const Request &r) {
  if (r.version.rfind("HTTP/1.", 0) != 0) {
    Reply(c, 400, nullptr, "");
  } else if (r.method != "GET") {
    Reply(c, 405, nullptr, "");
  } else if (r.target == "/status") {
    Reply(c, 200, nullptr, "Content-Type: application/json\r\n", status_());
  } else {
    Reply(c, 404, nullptr, "");
  }
  c->answered = true;
  c->deadline = 0;
  c->closeAt = g_get_monotonic_time() + kRejectLingerUs;
}

Front::Digest Front::CheckDigest(const Request &r, const PathAuth &auth) const {
  const std::string *header = r.Header("Authorization");
  if (header == nullptr) return Digest::kMissing;
  std::map<std::string, std::string> p;
  if (!DigestParams(*header, &p)) return Digest::kFailed;
  const auto get = [&p](const char *k) {
    const auto it = p.find(k);
    return it == p.end() ? std::string() : it->second;
  };
  const std::string user = get("username"), realm = get("realm"), nonce = get("nonce"), uri = get("uri"),
                    response = get("response"), algorithm = get("algorithm"), qop = get("qop");
  if (user.empty() || nonce.empty() || response.empty()) return Digest::kFailed;
  if (realm != kRealm) return Digest::kFailed;
  if (!algorithm.empty() && !IEquals(algorithm, "MD5")) return Digest::kFailed;
  // The digest covers the URI it names: it must be this request's.
  std::string path, pathAndQuery;
  if (uri != r.target && !(AbsPath(r.target, &path, &pathAndQuery) && uri == pathAndQuery)) return Digest::kFailed;
  if (user != auth.user) return Digest::kFailed;
  const std::string ha1 = Md5(user + ":" + realm + ":" + auth.password);
  const std::string ha2 = Md5(r.method + ":" + uri);
  std::string expect;
  if (qop.empty()) {
    expect = Md5(ha1 + ":" + nonce + ":" + ha2);
  } else if (qop == "auth") {
    expect = Md5(ha1 + ":" + nonce + ":" + get("nc") + ":" + get("cnonce") + ":" + qop + ":" + ha2);
  } else {
    return Digest::kFailed;
  }
  if (!SameHex(expect, response)) return Digest::kFailed;
  // The right password with a nonce we did not give, or gave too long ago.
  return FreshNonce(nonce) ? Digest::kOk : Digest::kStale;
}

bool Front::FreshNonce(const std::string &nonce) const {
  const auto it = nonces_.find(nonce);
  return it != nonces_.end() &&
         g_get_monotonic_time() - it->second < static_cast<int64_t>(options_.nonceLifetimeMs) * 1000;
}

std::string Front::Challenge(bool stale) {
  const int64_t now = g_get_monotonic_time();
  const int64_t life = static_cast<int64_t>(options_.nonceLifetimeMs) * 1000;
  while (!nonceOrder_.empty() && (now - nonceOrder_.front().first >= life || nonceOrder_.size() >= kMaxNonces)) {
    nonces_.erase(nonceOrder_.front().second);
    nonceOrder_.pop_front();
  }
  const std::string nonce = RandomHex(16);
  nonces_.emplace(nonce, now);
  nonceOrder_.emplace_back(now, nonce);
  return std::string("WWW-Authenticate: Digest realm=\"") + kRealm + "\", nonce=\"" + nonce + "\"" +
         (stale ? ", stale=true" : "") + "\r\n";
}

// A failed digest of the address: when its 401 may go out. The delay grows a
// step with each failure up to kMaxAuthFailSteps steps, and the failures of one
// address wait in turn whatever connections they come on.
int64_t Front::FailedFrom(const std::string &address) {
  const int64_t now = g_get_monotonic_time();
  if (penalties_.size() >= kMaxPenalties) {
    for (auto it = penalties_.begin(); it != penalties_.end();)
      it = now - it->second.last > kForgetFailuresUs && it->second.busyUntil < now ? penalties_.erase(it)
                                                                                    : std::next(it);
  }
  Penalty &p = penalties_[address];
  if (now - p.last > kForgetFailuresUs) p.fails = 0;
  p.fails = std::min(p.fails + 1, kMaxAuthFailSteps);
  p.last = now;
  const int64_t delay = static_cast<int64_t>(p.fails) * options_.authFailDelayMs * 1000;
  p.busyUntil = std::max(now, p.busyUntil) + delay;
  return p.busyUntil;
}

void Front::Reply(Conn *c, int status, const Request *r, const std::string &extra, const std::string &body) {
  std::string head = (c->kind == Conn::Kind::kRtsp ? "RTSP/1.0 " : "HTTP/1.0 ") + std::to_string(status) + " " +
                     Reason(status) + "\r\n";
  if (r != nullptr) {
    if (const std::string *cseq = r->Header("CSeq")) head += "CSeq: " + *cseq + "\r\n";
  }
  head += extra;
  if (c->kind == Conn::Kind::kStatus) {
    if (extra.empty()) head += "Content-Type: text/plain\r\n";
    head += "Connection: close\r\n";
  }
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  c->toClient += head + body;
}

// The connection is read no further: status (unless 0) is answered, the
// server's side goes at once and the client's once the answer is out.
void Front::Reject(Conn *c, int status) {
  if (status != 0) Reply(c, status, nullptr, "");
  c->rejected = true;
  c->deadline = 0;
  c->heldUntil = 0;
  c->in.clear();
  c->toInner.clear();
  if (c->innerTag != nullptr) {
    g_source_remove_unix_fd(c->source, c->innerTag);
    c->innerTag = nullptr;
  }
  if (c->inner >= 0) {
    ::close(c->inner);
    c->inner = -1;
  }
  if (c->counted) {
    c->counted = false;
    if (--perAddress_[c->address] <= 0) perAddress_.erase(c->address);
    c->lingers = true;
    ++lingering_;
  }
  c->closeAt = g_get_monotonic_time() + kRejectLingerUs;
}

bool Front::ReadInner(Conn *c) {
  if (c->inner < 0) return true;
  char buf[65536];
  const size_t room = kMaxToClient - std::min(c->toClient.size() + c->fromServer.size(), kMaxToClient);
  const GIOCondition revents = g_source_query_unix_fd(c->source, c->innerTag);
  if (room == 0 && (revents & (G_IO_HUP | G_IO_ERR)) == 0) return true;
  const ssize_t n = room == 0 ? -1 : ::recv(c->inner, buf, std::min(room, sizeof buf), 0);
  if (room == 0) errno = EPIPE;
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    // The server closed: its last words go to the client, then the connection.
    g_source_remove_unix_fd(c->source, c->innerTag);
    c->innerTag = nullptr;
    ::close(c->inner);
    c->inner = -1;
    if (c->toClient.empty()) {
      Close(c);
      return false;
    }
    c->rejected = true;
    c->closeAt = g_get_monotonic_time() + kRejectLingerUs;
    return true;
  }
  if (n > 0) {
    c->fromServer.append(buf, static_cast<size_t>(n));
    FromServer(c);
  }
  return true;
}

// Moves whole units of the server's output on to the client: interleaved data
// as it is, answers after noting the session they name as this connection's.
void Front::FromServer(Conn *c) {
  std::string &b = c->fromServer;
  size_t at = 0;
  while (at < b.size()) {
    if (c->serverRaw) {
      at = b.size();
      break;
    }
    if (b[at] == '$') {
      if (b.size() - at < 4) break;
      const size_t n = 4 + (static_cast<size_t>(static_cast<uint8_t>(b[at + 2])) << 8 | static_cast<uint8_t>(b[at + 3]));
      if (b.size() - at < n) break;
      at += n;
      continue;
    }
    // The reader works from the front of its buffer.
    if (at > 0) {
      c->toClient.append(b, 0, at);
      b.erase(0, at);
      at = 0;
    }
    Request m;
    int status = 0;
    const RequestReader::Result r = c->serverReader.Scan(b, &m, &status);
    if (r == RequestReader::Result::kNeedMore) break;
    if (r == RequestReader::Result::kError) {
      c->serverRaw = true;
      continue;
    }
    if (const std::string *session = m.Header("Session")) {
      Session &owned = sessions_[SessionIdOf(*session)];
      if (owned.owner == nullptr && owned.closedAt == 0) owned.owner = c;
    }
    c->serverReader.Reset();
    at = m.size;
  }
  c->toClient.append(b, 0, at);
  b.erase(0, at);
}

bool Front::Flush(Conn *c) {
  while (!c->toClient.empty()) {
    const ssize_t n = ::send(c->fd, c->toClient.data(), c->toClient.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      Close(c);
      return false;
    }
    c->toClient.erase(0, static_cast<size_t>(n));
  }
  // A status answer ends with our side shut; a rejected connection is not shut
  // but left unread until it goes, so that a client that connects again at
  // once cannot keep the front busy.
  if (c->toClient.empty() && c->answered && !c->shut) {
    ::shutdown(c->fd, SHUT_WR);
    c->shut = true;
  }
  while (c->inner >= 0 && !c->toInner.empty()) {
    const ssize_t n = ::send(c->inner, c->toInner.data(), c->toInner.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      Close(c);
      return false;
    }
    c->toInner.erase(0, static_cast<size_t>(n));
  }
  return true;
}

void Front::Update(Conn *c) {
  int client = 0;
  const bool reading = c->answered || (!c->rejected && c->heldUntil == 0 && c->toInner.size() < kMaxToInner);
  if (reading) client |= G_IO_IN;
  if (!c->toClient.empty()) client |= G_IO_OUT;
  g_source_modify_unix_fd(c->source, c->clientTag, static_cast<GIOCondition>(client));
  if (c->innerTag != nullptr) {
    int inner = 0;
    if (c->toClient.size() < kMaxToClient) inner |= G_IO_IN;
    if (!c->toInner.empty()) inner |= G_IO_OUT;
    g_source_modify_unix_fd(c->source, c->innerTag, static_cast<GIOCondition>(inner));
  }
  int64_t wake = -1;
  for (int64_t t : {c->deadline, c->heldUntil, c->closeAt})
    if (t != 0 && (wake < 0 || t < wake)) wake = t;
  g_source_set_ready_time(c->source, wake);
}

void Front::Close(Conn *c) {
  if (c->source != nullptr) {
    g_source_destroy(c->source);
    g_source_unref(c->source);
    c->source = nullptr;
  }
  if (c->inner >= 0) ::close(c->inner);
  if (c->fd >= 0) ::close(c->fd);
  if (c->counted && --perAddress_[c->address] <= 0) perAddress_.erase(c->address);
  if (c->lingers) --lingering_;
  const int64_t now = g_get_monotonic_time();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.owner == c) {
      it->second.owner = nullptr;
      it->second.closedAt = now;
    }
    it = it->second.owner == nullptr && now - it->second.closedAt > kSessionTombstoneUs ? sessions_.erase(it)
                                                                                         : std::next(it);
  }
  conns_.erase(c);
}

}  // namespace rdz::gateway
