// The gateway's configuration: the cameras of a JSON file, with their passwords
// resolved from the environment or from owner-only files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "users.h"

namespace rdz::gateway {

// RTSP digest credentials of one path.
struct PathAuth {
  bool enabled = false;
  std::string user;
  std::string password;
};

struct CameraConfig {
  std::string path;  // mount point without its leading '/'
  std::string uid;
  std::string user = "admin";
  std::string password;
  int32_t stream = 1;           // 1 main, 2 sub: the value QVP2P_StartStream takes
  int32_t reconnectMs = 10000;  // QVP2P_SetReconnect; 0 turns the supervisor off
  uint32_t lingerMs = 5000;     // the camera stream outlives its last client this long
  // The camera's video encoder record is read before each camera stream starts
  // and written back once the gateway lets go of the camera, undoing what the
  // library's rate control did to it.
  bool restoreEncoder = true;
  // The library's rate control (QVP2P_SetStreamControl): on, it starts the stream
  // at its P2P preset and steps the encoder each window; off, the camera streams
  // at its own encoder settings and its record is never rewritten.
  bool rateControl = true;
  PathAuth auth;
};

struct GatewayConfig {
  std::string ppcsText;  // empty: the built-in host text
  std::string listen = "127.0.0.1:8554";
  std::string status;    // empty: no status port
  // A client waits at most this long for the camera's first usable key frame.
  int32_t startTimeoutMs = 10000;
  // The RTSP and status front: an unfinished request is answered 408 after this
  // long; a digest nonce is fresh this long; each failed digest of a client
  // address delays its 401 by one more step, up to kMaxAuthFailSteps steps.
  int32_t requestTimeoutMs = 10000;
  int32_t nonceLifetimeMs = 300000;
  int32_t authFailDelayMs = 200;
  int32_t maxConnections = 128;
  int32_t maxConnectionsPerAddress = 64;
  std::vector<CameraConfig> cameras;
  // The web console's users and sessions ("console").
  ConsoleConfig console;
};

// The environment variable a path's camera password is read from by default:
// RDZ_GATEWAY_PASSWORD_ and the path in capitals, other characters as '_'.
std::string DefaultPasswordEnv(const std::string &prefix, const std::string &path);

// Reads a secret from a regular file that neither group nor others may read;
// the trailing newline is dropped. False with the reason in *error.
bool ReadSecretFile(const std::string &file, std::string *out, std::string *error);

inline constexpr int32_t kMaxAuthFailSteps = 10;

// Parses the configuration text. False with the reason in *error.
bool ParseConfig(const std::string &text, GatewayConfig *out, std::string *error);
bool LoadConfig(const std::string &file, GatewayConfig *out, std::string *error);

// Splits "HOST:PORT"; false when it is not one.
bool SplitHostPort(const std::string &text, std::string *host, uint16_t *port);

}  // namespace rdz::gateway
