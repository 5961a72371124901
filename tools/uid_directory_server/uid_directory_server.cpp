// The UID directory server's logic.
#include "uid_directory_server.h"

#include <algorithm>

#include "proto/uid_directory.h"

namespace rdz::tools {
namespace {

using namespace rdz::uid_directory;

// Short waits, so that Stop() is seen promptly.
constexpr int kPollSliceMs = 50;
// A client that sends nothing for this long is dropped.
constexpr int kIdleLimitMs = 5000;
// The reply head carries the body length in two bytes.
constexpr size_t kHeadLengthMax = 0xFFFF;

struct FaultName {
  DirectoryFault fault;
  const char *name;
};
constexpr FaultName kFaultNames[] = {
    {DirectoryFault::kNone, "none"},
    {DirectoryFault::kNeverAnswer, "never-answer"},
    {DirectoryFault::kCloseAfterHead, "close-after-head"},
    {DirectoryFault::kShortBody, "short-body"},
    {DirectoryFault::kOversizeBody, "oversize-body"},
    {DirectoryFault::kDrip, "drip"},
};

}  // namespace

// Matches the whole name, case included; *out is unchanged when nothing matches.
bool ParseDirectoryFault(std::string_view text, DirectoryFault *out) {
  for (const FaultName &f : kFaultNames) {
    if (text == f.name) {
      *out = f.fault;
      return true;
    }
  }
  return false;
}

const char *DirectoryFaultName(DirectoryFault fault) {
  for (const FaultName &f : kFaultNames) {
    if (f.fault == fault) return f.name;
  }
  return "?";
}

UidDirectoryServer::~UidDirectoryServer() {
  Stop();
}

// Every failure goes through fail, which also drops the listener, so no half-opened socket
// remains. Call this before Run or StartThread.
int UidDirectoryServer::Open(const DirectoryServerOptions &options, std::string *error) {
  auto fail = [&](const char *why) {
    if (error != nullptr) *error = why;
    listener_.reset();
    return -1;
  };
  if (options.body.size() > kHeadLengthMax) return fail("list longer than the reply head can announce");
  net::Startup();
  uint32_t addr = 0;
  if (!net::ParseIpv4(options.addr.c_str(), &addr)) return fail("address is not a dotted IPv4 address");
  listener_.reset(net::TcpSocket());
  if (!listener_.valid()) return fail("socket failed");
  net::SetReuseAddr(listener_.get());
  if (net::Bind(listener_.get(), net::Endpoint{addr, options.port}) != 0) return fail("bind failed");
  if (net::Listen(listener_.get(), 16) != 0) return fail("listen failed");
  net::Endpoint local;
  if (!net::LocalEndpoint(listener_.get(), &local)) return fail("local address unknown");
  // Read back from the socket, since a requested port of 0 lets the system choose.
  port_ = local.port;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = options.body;
    fault_ = options.fault;
  }
  // At least 1 ms, because with 0 the wait loop in Drip would never run and a closed client would
  // not be noticed there.
  dripMs_ = std::max(options.dripMs, 1);
  // Clears an earlier Stop(); otherwise Run would return at once.
  stop_.store(false);
  return 0;
}

void UidDirectoryServer::StartThread() {
  thread_ = std::thread([this] { Run(); });
}

// Connections are served one after another on this thread, so a slow or dripping client delays
// those behind it. The wait is sliced so that stop_ is looked at even when nobody connects.
void UidDirectoryServer::Run() {
  while (!stop_.load()) {
    const int r = net::WaitReadable(listener_.get(), kPollSliceMs);
    if (r < 0) break;
    if (r == 0) continue;
    net::Socket conn(net::Accept(listener_.get(), nullptr));
    if (!conn.valid()) continue;
    connections_.fetch_add(1);
    Serve(std::move(conn));
  }
  held_.clear();
}

// The flag comes first and the join second, because the thread uses held_ and listener_ until it
// ends. A repeated call, as from the destructor, finds nothing left to join.
void UidDirectoryServer::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  held_.clear();
  listener_.reset();
}

// Idle time counts only consecutive empty waits: 100 slices of 50 ms reach the limit, and any
// received byte starts the count again. A close by the client before length bytes also gives
// false.
bool UidDirectoryServer::RecvAll(net::SocketFd fd, uint8_t *data, size_t length) {
  size_t got = 0;
  int idle = 0;
  while (got < length) {
    if (stop_.load() || idle >= kIdleLimitMs) return false;
    const int r = net::WaitReadable(fd, kPollSliceMs);
    if (r < 0) return false;
    if (r == 0) {
      idle += kPollSliceMs;
      continue;
    }
    const long n = net::Recv(fd, data + got, length - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
    idle = 0;
  }
  return true;
}

// Send may take only part of the data, so the loop resumes at sent until everything is out.
bool UidDirectoryServer::SendAll(net::SocketFd fd, const uint8_t *data, size_t length) {
  size_t sent = 0;
  int idle = 0;
  while (sent < length) {
    if (stop_.load() || idle >= kIdleLimitMs) return false;
    const int r = net::WaitWritable(fd, kPollSliceMs);
    if (r < 0) return false;
    if (r == 0) {
      idle += kPollSliceMs;
      continue;
    }
    const long n = net::Send(fd, data + sent, length - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
    idle = 0;
  }
  return true;
}

void UidDirectoryServer::Drip(net::SocketFd fd, const uint8_t *data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // A pause of 120 ms is waited as 50, 50 and 20, with stop_ checked before each slice.
    for (int waited = 0; waited < dripMs_; waited += kPollSliceMs) {
      if (stop_.load()) return;
      // A client that gave up closes: readable with nothing to read.
      if (net::WaitReadable(fd, std::min(kPollSliceMs, dripMs_ - waited)) == 1) {
        uint8_t probe;
        if (net::Recv(fd, &probe, 1) <= 0) return;
      }
    }
    if (!SendAll(fd, data + i, 1)) return;
  }
}

void UidDirectoryServer::Serve(net::Socket conn) {
  std::vector<uint8_t> request(kRequestSize);
  if (!RecvAll(conn.get(), request.data(), request.size())) return;
  // Only the two code bytes are compared; a wrong code closes the connection without a reply and
  // is not counted as a request.
  if (request[0] != kRequestCodeHi || request[1] != kRequestCodeLo) return;
  requests_.fetch_add(1);

  std::string body;
  DirectoryFault fault;
  {
    // Copies both under the lock and releases it before sending, so a slow client does not block
    // SetBody or SetFault, and a reply under way keeps its own body.
    std::lock_guard<std::mutex> lock(mutex_);
    body = body_;
    fault = fault_;
  }
  if (fault == DirectoryFault::kNeverAnswer) {
    // Moved to held_ because conn would otherwise close on return, and the client would see a
    // close instead of silence.
    held_.push_back(std::move(conn));
    return;
  }

  size_t announced = body.size();
  size_t sent = body.size();
  if (fault == DirectoryFault::kShortBody) {
    // A 10-byte body is announced as 10 and sent as 5. An empty one has nothing to halve, so 16 is
    // announced and nothing follows.
    if (announced == 0) announced = 16;
    sent = body.size() / 2;
  } else if (fault == DirectoryFault::kOversizeBody) {
    // One byte over kBodyMax is enough to exceed the limit; a shorter list is padded with 'x' so
    // that the announced length is really sent.
    announced = std::max(body.size(), kBodyMax + 1);
    body.resize(announced, 'x');
    sent = announced;
  }
  // The length goes high byte first: 300 is sent as 0x01, 0x2C.
  const uint8_t head[kReplyHeadSize] = {kRequestCodeHi, kRequestCodeLo, static_cast<uint8_t>(announced >> 8),
                                        static_cast<uint8_t>(announced & 0xFF)};
  if (fault == DirectoryFault::kDrip) {
    // Head and body are joined so that the head drips too.
    const std::string reply = std::string(reinterpret_cast<const char *>(head), sizeof head) + body;
    Drip(conn.get(), reinterpret_cast<const uint8_t *>(reply.data()), reply.size());
    return;
  }
  if (!SendAll(conn.get(), head, sizeof head)) return;
  if (fault == DirectoryFault::kCloseAfterHead) return;
  SendAll(conn.get(), reinterpret_cast<const uint8_t *>(body.data()), sent);
  // Closing here ends a short body early for the client.
}

}  // namespace rdz::tools
