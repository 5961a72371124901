// rdz_uid_directory_server --addr A --port P --list FILE [--fault MODE] [--drip-ms MS]
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "uid_directory_server.h"

namespace {

// Does the program's work and returns its exit code: 2 for an unknown fault name or an unreadable
// list, 1 when listening fails, 0 once serving ends. The list is read once, before the socket
// opens, so later edits to the file do not reach clients.
int Run(int argc, char **argv) {
  CLI::App app{"UID directory server: answers the directory request with a list file"};
  rdz::tools::DirectoryServerOptions options;
  std::string listFile;
  std::string faultName = "none";
  app.add_option("--addr", options.addr, "IPv4 address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "TCP port (0: ephemeral)")->capture_default_str();
  app.add_option("--list", listFile, "the UID list text sent as the reply body")->required();
  app.add_option("--fault", faultName, "never-answer, close-after-head, short-body, oversize-body or drip")
      ->capture_default_str();
  app.add_option("--drip-ms", options.dripMs, "drip: the pause before each byte of the reply")
      ->capture_default_str();
  // The macro returns from Run itself on a parse error or a help request, with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);

  if (!rdz::tools::ParseDirectoryFault(faultName, &options.fault)) {
    std::fprintf(stderr, "unknown fault mode: %s\n", faultName.c_str());
    return 2;
  }
  // Binary mode keeps line endings as stored, so the body is byte for byte the file.
  std::ifstream in(listFile, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", listFile.c_str());
    return 2;
  }
  options.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

  rdz::tools::UidDirectoryServer server;
  std::string error;
  if (server.Open(options, &error) != 0) {
    std::fprintf(stderr, "cannot listen on %s:%u: %s\n", options.addr.c_str(), options.port, error.c_str());
    return 1;
  }
  // Prints the port actually bound, which is the only way to learn it when --port is 0. The flush
  // matters because Run blocks next, and a piped stdout would hold the line back.
  std::printf("listening on %s:%u fault %s\n", options.addr.c_str(), server.port(),
              rdz::tools::DirectoryFaultName(options.fault));
  std::fflush(stdout);
  server.Run();
  return 0;
}

}  // namespace

// CLI11 and the standard library may throw (a bad option, no memory): the
// program ends with a message and a failure code, not with std::terminate.
int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "uid_directory_server: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "uid_directory_server: unexpected failure\n");
  }
  return 1;
}
