// rdz_p2p_server: the P2P server as a program, and small commands around it.
//
//   rdz_p2p_server [--listen A.B.C.D:PORT]... [--builtin] [--relay A.B.C.D:PORT | --no-relay]
//                  [--max-registrations N] [--max-links N] [--max-pending N] [--registration-ttl-ms MS]
//   rdz_p2p_server encode A.B.C.D:PORT [A.B.C.D:PORT...]
//   rdz_p2p_server decode TEXT
//   rdz_p2p_server status A.B.C.D:PORT
//   rdz_p2p_server fault A.B.C.D:PORT clear|drop|stall|refuse|relay PPCS|PPPP [UID]
//   rdz_p2p_server --help | --version
//
// The server prints its endpoints ("listen ...", "relay ...") and then "ready",
// and runs until SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/server_text.h"
#include "server/p2p_server.h"

#ifndef RDZ_PACKAGE_VERSION
#error "RDZ_PACKAGE_VERSION: the build defines the package version"
#endif

namespace {

using rdz::net::Endpoint;
using namespace rdz::p2p;

// Carries the stop request from the signal handler to the wait loop in Serve.
std::atomic<bool> g_stop{false};

// Storing a flag is about all a signal handler may do. The real shutdown takes locks and joins
// threads, so Serve does it on the main thread.
extern "C" void OnSignal(int) { g_stop.store(true); }

constexpr const char *kUsageText =
    "usage: rdz_p2p_server [--listen ADDR:PORT]... [--builtin] [--relay ADDR:PORT | --no-relay]\n"
    "                      [--max-registrations N] [--max-links N] [--max-pending N]\n"
    "                      [--registration-ttl-ms MS]\n"
    "       rdz_p2p_server encode ADDR:PORT...\n"
    "       rdz_p2p_server decode TEXT\n"
    "       rdz_p2p_server status ADDR:PORT\n"
    "       rdz_p2p_server fault ADDR:PORT clear|drop|stall|refuse|relay PPCS|PPPP [UID]\n"
    "       rdz_p2p_server --help | --version\n";

int Help() {
  std::printf(
      "rdz_p2p_server: the P2P server of the PPCS and PPPP networks (registration, link\n"
      "setup and relay), and small commands around it. The server prints its endpoints\n"
      "(\"listen ...\", \"relay ...\") and then \"ready\", and runs until SIGINT or SIGTERM.\n\n"
      "%s\n"
      "Options:\n"
      "  --listen ADDR:PORT          a UDP endpoint to serve on (repeatable)\n"
      "  --builtin                   serve on the endpoints of the built-in server text\n"
      "  --relay ADDR:PORT           the relay's endpoint\n"
      "  --no-relay                  no relay\n"
      "  --max-registrations N       bounds of the server's tables\n"
      "  --max-links N\n"
      "  --max-pending N\n"
      "  --registration-ttl-ms MS    a registration's lifetime without a refresh\n"
      "  --help                      print this help and exit\n"
      "  --version                   print the program's version and exit\n\n"
      "Commands:\n"
      "  encode ADDR:PORT...         print the server text of the endpoints\n"
      "  decode TEXT                 print the endpoints of a server text\n"
      "  status ADDR:PORT            print a running server's status\n"
      "  fault ADDR:PORT KIND NET    set or clear a fault of a running server\n\n"
      "Environment:\n"
      "  RDZ_TRACE                   stderr or a file: the trace lines of the P2P code\n\n"
      "Exit status:\n"
      "  0  stopped by a signal, or the command done\n"
      "  1  the server could not start, no answer, an invalid text, a fault not acknowledged\n"
      "  2  usage\n",
      kUsageText);
  return 0;
}

int Usage() {
  std::fputs(kUsageText, stderr);
  return 2;
}

// Prints the rejected text itself, so callers need only return.
bool Endpoint1(const char *text, Endpoint *out) {
  if (ParseEndpoint(text, out)) return true;
  std::fprintf(stderr, "rdz_p2p_server: not an ADDR:PORT: %s\n", text);
  return false;
}

// Accepts a whole decimal number from 1 to max and leaves *out alone otherwise. "12x" fails
// because parsing stops at the x. "-1" wraps to the largest unsigned value and an overflow is
// clamped to it, so both fail the upper limit.
bool Count(const char *text, uint64_t max, uint64_t *out) {
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*text != '\0' && *end == '\0' && v >= 1 && v <= max) {
    *out = v;
    return true;
  }
  std::fprintf(stderr, "rdz_p2p_server: not a number from 1 to %llu: %s\n", static_cast<unsigned long long>(max), text);
  return false;
}

int Encode(int argc, char **argv) {
  std::vector<Endpoint> eps;
  // Arguments start at 2 because argv[1] is the command word. One bad address ends the command
  // before anything reaches stdout.
  for (int i = 2; i < argc; ++i) {
    Endpoint e;
    if (!Endpoint1(argv[i], &e)) return 2;
    eps.push_back(e);
  }
  if (eps.empty()) return Usage();
  std::printf("%s\n", EncodeServerText(eps).c_str());
  return 0;
}

int Decode(int argc, char **argv) {
  if (argc != 3) return Usage();
  std::vector<Endpoint> eps;
  if (!DecodeServerText(argv[2], &eps)) {
    std::fprintf(stderr, "rdz_p2p_server: invalid server text\n");
    return 1;
  }
  for (const Endpoint &e : eps) std::printf("%s\n", FormatEndpoint(e).c_str());
  return 0;
}

int Status(int argc, char **argv) {
  Endpoint e;
  // The count is tested first, so argv[2] is not read when it is absent.
  if (argc != 3 || !Endpoint1(argv[2], &e)) return Usage();
  std::string text;
  if (!RequestStatus(e, &text)) {
    std::fprintf(stderr, "rdz_p2p_server: no answer from %s\n", argv[2]);
    return 1;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

int Fault(int argc, char **argv) {
  Endpoint e;
  // Five arguments are program, command, address, kind and network; the sixth is the optional UID.
  if (argc < 5 || argc > 6 || !Endpoint1(argv[2], &e)) return Usage();
  static const struct {
    const char *name;
    ServerFault fault;
  } kFaults[] = {{"clear", ServerFault::kClear},
                 {"drop", ServerFault::kDrop},
                 {"stall", ServerFault::kStall},
                 {"refuse", ServerFault::kRefuse},
                 {"relay", ServerFault::kForceRelay}};
  // Null marks an unknown word, since every enum value in the table is a real command. The table
  // is static, so the pointer stays valid.
  const ServerFault *fault = nullptr;
  for (const auto &f : kFaults)
    if (std::strcmp(argv[3], f.name) == 0) fault = &f.fault;
  // Zero means that neither network name matched.
  uint8_t network = 0;
  if (std::strcmp(argv[4], "PPCS") == 0) network = static_cast<uint8_t>(Network::kPpcs);
  if (std::strcmp(argv[4], "PPPP") == 0) network = static_cast<uint8_t>(Network::kPppp);
  if (fault == nullptr || network == 0) return Usage();
  // With no UID given, an empty one is sent, which the server takes as a rule for the whole
  // network.
  if (!RequestFault(e, *fault, network, argc == 6 ? argv[5] : "")) {
    std::fprintf(stderr, "rdz_p2p_server: fault not acknowledged\n");
    return 1;
  }
  return 0;
}

// Options are read left to right: listen addresses add up, while for the relay and the limits the
// last one given wins.
int Serve(int argc, char **argv) {
  ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A flag that lacks its value fails this test and falls through to Usage.
    if (arg == "--listen" && i + 1 < argc) {
      Endpoint e;
      if (!Endpoint1(argv[++i], &e)) return 2;
      options.listen.push_back(e);
    } else if (arg == "--builtin") {
      for (const Endpoint &e : BuiltinServerEndpoints()) options.listen.push_back(e);
    } else if (arg == "--relay" && i + 1 < argc) {
      if (!Endpoint1(argv[++i], &options.relay)) return 2;
    } else if (arg == "--no-relay") {
      // A zero address is what start() takes as "open no relay listener".
      options.relay = Endpoint{0, 0};
    } else if ((arg == "--max-registrations" || arg == "--max-links" || arg == "--max-pending") && i + 1 < argc) {
      uint64_t n = 0;
      // The limit is 16777216. The three flags share this parsing, and the conditional below picks
      // the field to assign.
      if (!Count(argv[++i], 1u << 24, &n)) return 2;
      (arg == "--max-registrations" ? options.maxRegistrations
       : arg == "--max-links"       ? options.maxLinks
                                    : options.maxPending) = static_cast<size_t>(n);
    } else if (arg == "--registration-ttl-ms" && i + 1 < argc) {
      uint64_t n = 0;
      // One day in milliseconds, which fits 32 bits, so the cast below loses nothing.
      if (!Count(argv[++i], 86400000, &n)) return 2;
      options.registrationTtlMs = static_cast<uint32_t>(n);
    } else {
      return Usage();
    }
  }
  if (options.listen.empty()) return Usage();
  P2pServer server;
  std::string error;
  // No handler is installed yet, so an interrupt during startup still ends the process in the
  // default way.
  if (!server.start(options, &error)) {
    std::fprintf(stderr, "rdz_p2p_server: %s\n", error.c_str());
    return 1;
  }
  // Installed before "ready" is printed, so that a parent process may signal as soon as it reads
  // that word.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Asks the server instead of the options: a request for port 0 is printed with the port the
  // system picked.
  for (const Endpoint &e : server.listenEndpoints()) std::printf("listen %s\n", FormatEndpoint(e).c_str());
  if (server.relayEndpoint().addr != 0) std::printf("relay %s\n", FormatEndpoint(server.relayEndpoint()).c_str());
  std::printf("ready\n");
  // Output to a pipe is buffered in blocks; without the flush a parent waiting for "ready" would
  // not see it.
  std::fflush(stdout);
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Reached within about 100 ms of the signal.
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return Help();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("rdz_p2p_server %s\n", RDZ_PACKAGE_VERSION);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "encode") == 0) return Encode(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "decode") == 0) return Decode(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "status") == 0) return Status(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "fault") == 0) return Fault(argc, argv);
  return Serve(argc, argv);
}
