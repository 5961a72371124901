// TCP with time-outs and the UID directory query.
#include "uidservice/uid_server_query.h"

#include <cstring>
#include <mutex>

#include "base/os.h"
#include "rdz/settings.h"
#include "uidservice/tunables.h"

namespace rdz {
namespace {

using namespace uidservice;

// Asks directory endpoints over TCP for the UID list and hands the reply body to the list parser.
// A query copies its configuration once, then takes each endpoint through resolving, connecting,
// sending a fixed-size request, and reading a four-byte head and the body whose length that head
// gives. The first complete reply ends the query. The send and receive loops are shared: the
// public TCP calls limit each wait alone, while the query also passes a Deadline that bounds the
// whole exchange.
struct DirectoryConfig {
  std::vector<std::string> endpoints;
  uint16_t port = 0;
  int32_t waitMs = 0;
  int32_t exchangeMs = 0;
};

DirectoryConfig BuiltInDirectory() {
  DirectoryConfig c;
  for (const char *e : settings::kUidDirectoryEndpoints)
    c.endpoints.emplace_back(e);
  c.port = settings::kUidDirectoryPort;
  c.waitMs = kQueryWaitMs;
  c.exchangeMs = kQueryExchangeMs;
  return c;
}

// The mutex guards both fields; config counts only while active is true.
struct DirectoryOverride {
  std::mutex mutex;
  bool active = false;
  DirectoryConfig config;
};

DirectoryOverride &Override() {
  static DirectoryOverride o;
  return o;
}

// Returns a copy made under the lock, so a running query keeps one consistent configuration even
// if the override changes meanwhile.
DirectoryConfig CurrentDirectory() {
  DirectoryOverride &o = Override();
  std::lock_guard<std::mutex> lock(o.mutex);
  return o.active ? o.config : BuiltInDirectory();
}


// The end of an exchange on the tick count; each wait is cut to what is left.
class Deadline {
 public:
  explicit Deadline(int32_t limitMs) : start_(GetTickCount32()), limit_(limitMs < 0 ? 0u : static_cast<uint32_t>(limitMs)) {}
  // The wait to use now: at most waitMs, 0 once the exchange has used its time.
  int32_t Wait(int32_t waitMs) const {
    // Unsigned subtraction stays right when the tick count wraps: a start of 0xFFFFFFF0 and a
    // present count of 0x10 give 32 ms used.
    const uint32_t used = GetTickCount32() - start_;
    if (used >= limit_) return 0;
    const uint32_t left = limit_ - used;
    // A negative waitMs takes all the time left. With a limit of 15000, 12000 used and a waitMs of
    // 5000, the result is 3000.
    return waitMs < 0 || static_cast<uint32_t>(waitMs) > left ? static_cast<int32_t>(left) : waitMs;
  }

 private:
  uint32_t start_;
  uint32_t limit_;
};

int32_t SendAllBy(net::SocketFd fd, const void *data, size_t length, int32_t timeoutMs, const Deadline *deadline) {
  if (length == 0) return 0;
  if (data == nullptr) return -1;
  const auto *p = static_cast<const uint8_t *>(data);
  size_t sent = 0;
  while (sent < length) {
    const int32_t wait = deadline != nullptr ? deadline->Wait(timeoutMs) : timeoutMs;
    // Under a deadline a zero wait means the time is used up, so the loop ends here even if the
    // socket is ready.
    if (deadline != nullptr && wait == 0) return -1;
    if (net::WaitWritable(fd, wait) != 1) return -1;
    const long n = net::Send(fd, p + sent, length - sent);
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  return 0;
}

// On failure *count is left alone and the buffer may hold part of the data. A zero length succeeds
// without touching the socket, which lets an empty body count as a reply.
int32_t RecvExactBy(net::SocketFd fd, void *buffer, size_t length, size_t *count, int32_t timeoutMs,
                    const Deadline *deadline) {
  if (buffer == nullptr && length > 0) return -1;
  auto *p = static_cast<uint8_t *>(buffer);
  if (length > 0) std::memset(p, 0, length);
  size_t got = 0;
  while (got < length) {
    const int32_t wait = deadline != nullptr ? deadline->Wait(timeoutMs) : timeoutMs;
    if (deadline != nullptr && wait == 0) return -1;
    if (net::WaitReadable(fd, wait) != 1) return -1;
    const long n = net::Recv(fd, p + got, length - got);
    // Zero means the peer closed before all the bytes came, which is a failure because the length
    // is exact.
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  if (count != nullptr) *count = length;
  return 0;
}

}  // namespace

bool ParseDottedLenient(const char *text, uint32_t *addr) { return net::ParseIpv4Classic(text, addr); }

int32_t ResolveEndpoint(const char *endpoint, uint32_t *addr) {
  if (endpoint == nullptr || addr == nullptr || endpoint[0] == '\0') return -1;
  // A dotted address needs no name service.
  if (net::ParseIpv4(endpoint, addr)) return 0;
  if (net::ResolveHost(endpoint, addr)) return 0;
  uint32_t dotted = 0;
  if (!ParseDottedLenient(endpoint, &dotted)) return -1;
  std::string name;
  if (!net::ReverseLookup(dotted, &name)) return -1;
  *addr = dotted;
  return 0;
}

int32_t TcpConnectHost(const char *endpoint, uint16_t port, int32_t timeoutMs, net::SocketFd *out) {
  if (out == nullptr) return -1;
  uint32_t addr = 0;
  if (ResolveEndpoint(endpoint, &addr) != 0) return -1;
  net::Socket sock(net::TcpSocket());
  if (!sock.valid() || net::SetNonBlocking(sock.get(), true) != 0) return -1;
  // A negative result is a failure and 1 a connection still in progress; otherwise the socket is
  // already connected and needs no wait.
  const int started = net::Connect(sock.get(), net::Endpoint{addr, port});
  if (started < 0) return -1;
  if (started == 1) {
    if (net::WaitWritable(sock.get(), timeoutMs) != 1) return -1;
    // A refused connection also makes the socket writable, so the pending error decides whether
    // the attempt succeeded.
    if (net::PendingError(sock.get()) != 0) return -1;
  }
  if (net::SetNonBlocking(sock.get(), false) != 0) return -1;
  *out = sock.release();
  return 0;
}

int32_t TcpSendAll(net::SocketFd fd, const void *data, size_t length, int32_t timeoutMs) {
  return SendAllBy(fd, data, length, timeoutMs, nullptr);
}

int32_t TcpRecvExact(net::SocketFd fd, void *buffer, size_t length, size_t *count, int32_t timeoutMs) {
  return RecvExactBy(fd, buffer, length, count, timeoutMs, nullptr);
}

void TcpClose(net::SocketFd fd) {
  net::CloseSocket(fd);
}

// New records are appended to the list, while the body is emptied first. Since 0 is also returned
// when no endpoint replied, a non-empty body is what shows that data came.
int32_t QueryUIDServer(UIDServeList *list, std::vector<uint8_t> *body) {
  if (list == nullptr || body == nullptr) return -1;
  body->clear();
  // Once per process; the hosts do not start the socket layer themselves.
  net::Startup();
  const DirectoryConfig dir = CurrentDirectory();

  std::vector<uint8_t> request(kRequestSize, 0);
  request[0] = kRequestCodeHi;
  request[1] = kRequestCodeLo;
  // Room for the largest body and a zero byte after it.
  std::vector<uint8_t> buffer(kBodyMax + 1, 0);

  for (const std::string &endpoint : dir.endpoints) {
    // Each wait keeps its own limit, and the exchange as a whole has one too: a
    // server that trickles its reply in cannot hold the host's call.
    const Deadline deadline(dir.exchangeMs);
    net::SocketFd fd = net::kInvalidSocket;
    if (TcpConnectHost(endpoint.c_str(), dir.port, deadline.Wait(dir.waitMs), &fd) != 0) {
      RDZ_TRACE("connect server failure!\n");
      return -1;
    }
    // From here the loop owns fd, so each way out of the pass must close it.
    if (SendAllBy(fd, request.data(), request.size(), dir.waitMs, &deadline) != 0) {
      TcpClose(fd);
      RDZ_TRACE("send uid req failure!\n");
      continue;
    }
    uint8_t head[kReplyHeadSize];
    size_t count = 0;
    if (RecvExactBy(fd, head, sizeof head, &count, dir.waitMs, &deadline) != 0) {
      TcpClose(fd);
      RDZ_TRACE("recv uid head failure!\n");
      continue;
    }
    // Head bytes 0x01 0x2C give 300. Two bytes can express up to 65535, more than the buffer
    // holds, hence the check that follows.
    const size_t n = (static_cast<size_t>(head[2]) << 8) | head[3];
    // A body that does not fit the buffer is refused unread.
    if (n > kBodyMax) {
      TcpClose(fd);
      RDZ_TRACE("uid body too long: %u!\n", static_cast<unsigned>(n));
      continue;
    }
    if (RecvExactBy(fd, buffer.data(), n, &count, dir.waitMs, &deadline) != 0) {
      TcpClose(fd);
      RDZ_TRACE("recv uid body failure!\n");
      continue;
    }
    TcpClose(fd);
    // Only the first n bytes belong to this reply; later ones may remain from an earlier
    // endpoint's broken read, so both the copy and the parser are bounded by n.
    body->assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    ParseUIDServeList(buffer.data(), static_cast<int32_t>(n), list);
    return 0;
  }
  return 0;
}

namespace test_seams {

void SetUidDirectory(const std::vector<std::string> &endpoints, uint16_t port, int32_t waitMs, int32_t exchangeMs) {
  DirectoryOverride &o = Override();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.config.endpoints = endpoints;
  o.config.port = port;
  o.config.waitMs = waitMs;
  o.config.exchangeMs = exchangeMs;
  o.active = true;
}

// Queries already under way keep the copy they took; the next one uses the built-in values.
void ResetUidDirectory() {
  DirectoryOverride &o = Override();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.active = false;
  o.config = DirectoryConfig{};
}

}  // namespace test_seams
}  // namespace rdz
