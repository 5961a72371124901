// A UID directory server: answers the fixed directory request with a list file as the
// reply body, with scriptable faults. Runs on its own thread or in the foreground.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/net.h"

namespace rdz::tools {

enum class DirectoryFault {
  kNone,
  kNeverAnswer,     // accept, read the request, never answer
  kCloseAfterHead,  // send the reply head, then close
  kShortBody,       // announce more body bytes than are sent, then close
  kOversizeBody,    // announce (and send) a body over the client's limit
  kDrip,            // send the reply one byte every drip interval
};

bool ParseDirectoryFault(std::string_view text, DirectoryFault *out);
const char *DirectoryFaultName(DirectoryFault fault);

struct DirectoryServerOptions {
  std::string addr = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port
  std::string body;   // the list text sent as the reply body
  DirectoryFault fault = DirectoryFault::kNone;
  int dripMs = 1000;  // kDrip: the pause before each byte
};

class UidDirectoryServer {
 public:
  UidDirectoryServer() = default;
  ~UidDirectoryServer();
  UidDirectoryServer(const UidDirectoryServer &) = delete;
  UidDirectoryServer &operator=(const UidDirectoryServer &) = delete;

  // Binds and listens. 0, or -1 with the reason in *error.
  int Open(const DirectoryServerOptions &options, std::string *error);
  // Serves on a thread of its own until Stop().
  void StartThread();
  // Serves on the calling thread until Stop() is called from another one.
  void Run();
  // Stops serving, joins the thread and closes every socket.
  void Stop();

  uint16_t port() const { return port_; }
  // Connections accepted and complete requests received so far.
  uint32_t connections() const { return connections_.load(); }
  uint32_t requests() const { return requests_.load(); }

 private:
  void Serve(net::Socket conn);
  bool RecvAll(net::SocketFd fd, uint8_t *data, size_t length);
  bool SendAll(net::SocketFd fd, const uint8_t *data, size_t length);
  // One byte per drip interval, until all is sent, the client goes away or Stop().
  void Drip(net::SocketFd fd, const uint8_t *data, size_t length);

  net::Socket listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> connections_{0};
  std::atomic<uint32_t> requests_{0};
  std::mutex mutex_;  // guards body_, fault_
  std::string body_;
  DirectoryFault fault_ = DirectoryFault::kNone;
  int dripMs_ = 1000;
  std::vector<net::Socket> held_;  // connections that are never answered; serving thread only
};

}  // namespace rdz::tools
