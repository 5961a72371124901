#include "console.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>

namespace rdz::gateway {
namespace {

std::string ExeDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

bool IsDir(const std::string &p) {
  return g_file_test(p.c_str(), G_FILE_TEST_IS_DIR);
}

HttpOptions HttpOptionsOf(const ConsoleOptions &o) {
  HttpOptions h;
  h.webRoot = o.webRoot;
  h.tlsCert = o.tlsCert;
  h.tlsKey = o.tlsKey;
  return h;
}

std::vector<Camera *> Raw(const std::vector<std::unique_ptr<Camera>> &cameras) {
  std::vector<Camera *> out;
  for (const auto &c : cameras) out.push_back(c.get());
  return out;
}

}  // namespace

void AddConsoleOptions(CLI::App *app, ConsoleOptions *o) {
  app->add_option("--http", o->http, "web console address HOST:PORT (default 127.0.0.1:8080 with a \"console\")");
  app->add_option("--web-root", o->webRoot, "the console's static files (default: web/ beside the program)");
  app->add_option("--tls-cert", o->tlsCert, "serve the console over https with this PEM certificate");
  app->add_option("--tls-key", o->tlsKey, "the certificate's PEM private key");
}

bool CheckConsoleOptions(const GatewayConfig &config, ConsoleOptions *o, std::string *error) {
  o->enabled = config.console.present || !o->http.empty();
  const std::string address = !o->http.empty() ? o->http : config.console.http;
  if (!address.empty() && !SplitHostPort(address, &o->host, &o->port)) {
    *error = "--http: not HOST:PORT: " + address;
    return false;
  }
  if (o->tlsCert.empty() != o->tlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  if (o->webRoot.empty()) {
    const std::string dir = ExeDir();
    for (const std::string &candidate : {dir + "/web", dir + "/../share/rdz_gateway/web"})
      if (IsDir(candidate)) {
        o->webRoot = candidate;
        break;
      }
  } else if (!IsDir(o->webRoot)) {
    *error = "--web-root: not a folder: " + o->webRoot;
    return false;
  }
  return true;
}

Console::Console(const ConsoleOptions &options, const ConsoleConfig &config, const std::vector<Camera *> &cameras,
                 int startTimeoutMs)
    : options_(options), http_(HttpOptionsOf(options)), api_(&http_, cameras, config, startTimeoutMs) {
  tick_ = g_timeout_add_seconds(1, OnTick, this);
}

Console::~Console() {
  g_source_remove(tick_);
}

gboolean Console::OnTick(gpointer self) {
  static_cast<Console *>(self)->api_.Tick();
  return G_SOURCE_CONTINUE;
}

bool Console::Listen(std::string *error) {
  return http_.Listen(options_.host, options_.port, error);
}

std::string Console::Url() const {
  return std::string(http_.tls() ? "https://" : "http://") + options_.host + ":" + std::to_string(http_.port()) + "/";
}

std::unique_ptr<Console> StartConsole(const ConsoleOptions &options, const ConsoleConfig &config,
                                      const std::vector<std::unique_ptr<Camera>> &cameras, int startTimeoutMs,
                                      std::string *error) {
  auto console = std::make_unique<Console>(options, config, Raw(cameras), startTimeoutMs);
  if (!console->Listen(error)) return nullptr;
  if (options.webRoot.empty()) std::fprintf(stderr, "rdz_gateway: console: no web root; only the API is served\n");
  if (config.users.empty()) std::fprintf(stderr, "rdz_gateway: console: no users configured; nobody can log in\n");
  return console;
}

int RunHashPassword(int argc, char **argv) {
  CLI::App app{"Prints the salted hash of a console password for the configuration's \"console\" users. "
               "The password is read from the first line of stdin, or from a file; never from the command line."};
  app.name("rdz_gateway hash-password");
  std::string file;
  uint32_t iterations = kPasswordIterations;
  app.add_option("--password-file", file, "read the password from this file (its first line)");
  app.add_option("--iterations", iterations, "PBKDF2 iterations")->check(CLI::Range(10000u, 10000000u))->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? 0 : 1;
  }
  std::string password;
  if (!file.empty()) {
    std::string error;
    if (!ReadSecretFile(file, &password, &error)) {
      std::fprintf(stderr, "rdz_gateway: %s\n", error.c_str());
      return 1;
    }
  } else if (!std::getline(std::cin, password)) {
    std::fprintf(stderr, "rdz_gateway: no password on stdin\n");
    return 1;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty() || password.size() > kMaxPasswordBytes) {
    std::fprintf(stderr, "rdz_gateway: the password must have 1 to %zu bytes\n", kMaxPasswordBytes);
    return 1;
  }
  const std::string hash = MakePasswordHash(password, iterations);
  if (hash.empty()) {
    std::fprintf(stderr, "rdz_gateway: no random salt\n");
    return 2;
  }
  std::printf("%s\n", hash.c_str());
  return 0;
}

}  // namespace rdz::gateway
