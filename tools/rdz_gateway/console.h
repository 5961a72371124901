// The web console as main() sees it: its command-line options, the HTTP server
// with the API on the main loop, and the hash-password subcommand.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera.h"
#include "config.h"
#include "console_api.h"
#include "http_server.h"

namespace rdz::gateway {

struct ConsoleOptions {
  std::string http;  // --http HOST:PORT
  std::string webRoot, tlsCert, tlsKey;
  // Set by CheckConsoleOptions.
  bool enabled = false;
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
};

void AddConsoleOptions(CLI::App *app, ConsoleOptions *options);
// The console runs when the configuration has a "console" object or --http is
// given; the address is --http, else the configuration's "http", else
// 127.0.0.1:8080. False with the reason in *error.
bool CheckConsoleOptions(const GatewayConfig &config, ConsoleOptions *options, std::string *error);

class Console {
 public:
  Console(const ConsoleOptions &options, const ConsoleConfig &config, const std::vector<Camera *> &cameras,
          int startTimeoutMs);
  ~Console();
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;
  bool Listen(std::string *error);
  std::string Url() const;

 private:
  static gboolean OnTick(gpointer self);
  ConsoleOptions options_;
  HttpServer http_;
  ConsoleApi api_;
  guint tick_ = 0;
};

// Makes the console; null with the reason in *error when it cannot listen.
std::unique_ptr<Console> StartConsole(const ConsoleOptions &options, const ConsoleConfig &config,
                                      const std::vector<std::unique_ptr<Camera>> &cameras, int startTimeoutMs,
                                      std::string *error);

// `rdz_gateway hash-password [--password-file FILE]`: prints the hash of a
// password read from the file or from the first line of stdin. An exit code.
int RunHashPassword(int argc, char **argv);

}  // namespace rdz::gateway
