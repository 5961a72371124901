// The gateway's two listening fronts, both on the main loop and neither ever
// blocking it: the RTSP front reads every client's requests itself, within
// bounds and a deadline, checks digest credentials, and hands each well-formed
// request on to the RTSP server over a loopback connection of its own; the
// status front answers `GET /status`.
#pragma once

#include <glib.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config.h"

namespace rdz::gateway {

// What one request may hold.
struct RequestLimits {
  size_t maxLine = 4096;     // request line or one header line, without its line end
  size_t maxHeaders = 64;    // header lines
  size_t maxHead = 16384;    // request line, headers and the blank line
  size_t maxBody = 65536;    // Content-Length
};

struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t size = 0;  // head and body in the buffer
  // The first header of that name (case-insensitive), or null.
  const std::string *Header(const std::string &name) const;
};

// Reads one request from the front of a buffer that grows between calls; each
// call scans only the bytes it has not seen. On kError *status holds the answer
// (400 malformed, 413 body too large, 431 a line, the header count or the head
// too large), decided as soon as the bound is passed.
class RequestReader {
 public:
  enum class Result { kNeedMore, kDone, kError };
  explicit RequestReader(RequestLimits limits) : limits_(limits) {}
  Result Scan(const std::string &buf, Request *out, int *status);
  void Reset();

 private:
  Result Head(const std::string &buf, Request *out, int *status);
  RequestLimits limits_;
  size_t scan_ = 0, lineStart_ = 0, lines_ = 0, headEnd_ = 0, body_ = 0;
  bool haveHead_ = false, parsed_ = false;
  Request request_;
};

// The digest credentials of one mount path; null auth: an open path.
struct FrontPath {
  std::string path;  // without its leading '/'
  const PathAuth *auth = nullptr;
};

struct FrontOptions {
  RequestLimits limits;
  int32_t requestTimeoutMs = 10000;
  int32_t nonceLifetimeMs = 300000;
  int32_t authFailDelayMs = 200;
  int32_t maxConnections = 128;
  int32_t maxConnectionsPerAddress = 64;
  std::vector<FrontPath> paths;
};

class Front {
 public:
  // The RTSP front hands its connections to server; the status front (server
  // null) answers with status().
  Front(GstRTSPServer *server, FrontOptions options, std::function<std::string()> status);
  ~Front();
  Front(const Front &) = delete;
  Front &operator=(const Front &) = delete;

  // Binds HOST:PORT (port 0: any) on the default main context. False with the
  // reason in *error.
  bool Listen(const std::string &host, uint16_t port, std::string *error);
  uint16_t port() const { return port_; }

  struct Conn;

 private:
  enum class Digest { kOk, kMissing, kStale, kFailed };
  static gboolean OnAccept(gint fd, GIOCondition, gpointer self);
  static gboolean Dispatch(GSource *source, GSourceFunc, gpointer);
  void Accept(int fd);
  void Refuse(int fd, const char *why);
  bool ConnectInner(Conn *c);
  bool Handle(Conn *c);  // false: the connection is gone
  bool ReadClient(Conn *c);
  bool ReadInner(Conn *c);
  void FromServer(Conn *c);
  bool Flush(Conn *c);
  void Parse(Conn *c);
  void OnRtspRequest(Conn *c, const Request &r);
  void OnStatusRequest(Conn *c, const Request &r);
  Digest CheckDigest(const Request &r, const PathAuth &auth) const;
  std::string Challenge(bool stale);
  bool FreshNonce(const std::string &nonce) const;
  int64_t FailedFrom(const std::string &address);
  void Reject(Conn *c, int status);
  void Reply(Conn *c, int status, const Request *r, const std::string &extra, const std::string &body = "");
  void Update(Conn *c);
  int64_t TimeoutUs(const Conn *c) const;
  void Close(Conn *c);
  const FrontPath *Protected(const std::string &absPath) const;

  GstRTSPServer *server_;
  FrontOptions options_;
  std::function<std::string()> status_;
  int listenFd_ = -1;
  guint listenSource_ = 0;
  uint16_t port_ = 0;
  std::map<Conn *, std::unique_ptr<Conn>> conns_;
  std::map<std::string, int> perAddress_;
  int lingering_ = 0;  // refused or rejected connections still held
  // Digest state: nonces by issue time, and the failures of each client address.
  std::map<std::string, int64_t> nonces_;
  std::deque<std::pair<int64_t, std::string>> nonceOrder_;
  struct Penalty {
    int fails = 0;
    int64_t last = 0;       // monotonic µs of the last failure
    int64_t busyUntil = 0;  // the last 401 of this address goes out then
  };
  std::map<std::string, Penalty> penalties_;
  // Every RTSP session the server made, by id, and the connection it answers.
  struct Session {
    Conn *owner = nullptr;
    int64_t closedAt = 0;  // monotonic µs; the owner is gone
  };
  std::map<std::string, Session> sessions_;
};

}  // namespace rdz::gateway
