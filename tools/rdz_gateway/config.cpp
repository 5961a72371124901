/*
 * Turns the gateway's JSON into a GatewayConfig and resolves its secrets on the way. LoadConfig
 * reads the file and hands the text to ParseConfig, which runs ParseCamera once per array entry.
 * Helpers report a bad value by throwing through Fail, and ParseConfig turns that, or an exception
 * of the JSON library, into false and a message. The result is built in a local object and moved
 * to the caller last, so a failed parse leaves the caller's configuration as it was.
 */
#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "host_util.h"

namespace rdz::gateway {
namespace {

using nlohmann::json;

constexpr size_t kMaxSecret = 256;

// Not derived from std::exception, so ParseConfig needs a catch clause of its own for it.
struct ConfigError {
  std::string what;
};

[[noreturn]] void Fail(const std::string &what) {
  throw ConfigError{what};
}

// Expects the path without its leading '/'. A further '/' is refused too. The cast to unsigned
// char matters because isalnum is undefined for negative values, which a plain char can hold.
bool ValidPath(const std::string &p) {
  if (p.empty() || p.size() > 64) return false;
  for (char c : p)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// One secret: "<key>_env" names a variable, "<key>_file" an owner-only file,
// else the default variable. A secret in clear in the file is refused.
std::string Secret(const json &j, const std::string &where, const std::string &defaultEnv) {
  // Tested before the other sources, so a clear password fails even when password_file or
  // password_env stands beside it.
  if (j.contains("password")) Fail(where + ": a password in clear is not accepted; use password_env or password_file");
  std::string value;
  // The file wins: when password_file is given, no environment variable is looked at, and a file
  // that cannot be used is an error rather than a reason to try the variable.
  if (j.contains("password_file")) {
    std::string error;
    if (!ReadSecretFile(j.at("password_file").get<std::string>(), &value, &error)) Fail(where + ": " + error);
    return value;
  }
  const std::string env = j.value("password_env", defaultEnv);
  const char *v = std::getenv(env.c_str());
  if (v == nullptr) Fail(where + ": no password: set " + env + " or give password_file");
  value = v;
  if (value.size() > kMaxSecret) Fail(where + ": the password in " + env + " is too long");
  return value;
}

// ppcsText is shared by all calls of one parse: the first camera with a p2p entry fills it and
// later entries must match it. A camera without p2p is not compared.
CameraConfig ParseCamera(const json &j, const json &defaults, std::string *ppcsText) {
  CameraConfig c;
  if (!j.is_object()) Fail("cameras: expected objects");
  c.path = j.at("path").get<std::string>();
  // Drops one '/' only: "/door" becomes "door", while "//door" keeps a slash and fails ValidPath.
  if (!c.path.empty() && c.path[0] == '/') c.path.erase(0, 1);
  if (!ValidPath(c.path)) Fail("path \"" + c.path + "\": letters, digits, '-', '_' and '.' only");
  const std::string where = "camera " + c.path;
  c.uid = j.at("uid").get<std::string>();
  if (c.uid.empty() || c.uid.size() > 63) Fail(where + ": uid must hold 1 to 63 characters");
  c.user = j.value("user", c.user);
  const std::string stream = j.value("stream", std::string("main"));
  if (stream == "main") {
    c.stream = 1;
  } else if (stream == "sub") {
    c.stream = 2;
  } else {
    Fail(where + ": stream must be main or sub");
  }
  // The camera's own value comes first, then the top-level one, then the struct's default. With
  // 5000 at the top level and 0 in the camera, the result is 0.
  c.reconnectMs = j.value("reconnect_ms", defaults.value("reconnect_ms", c.reconnectMs));
  if (c.reconnectMs < 0) Fail(where + ": reconnect_ms must not be negative");
  c.lingerMs = j.value("linger_ms", defaults.value("linger_ms", c.lingerMs));
  if (j.contains("p2p")) {
    std::string text = j.at("p2p").get<std::string>();
    // A colon marks plain host text, which is encoded here; text without one is taken as already
    // encoded. Encoding comes before the comparison below, so both spellings of the same servers
    // can match.
    if (text.find(':') != std::string::npos) {
      std::string encoded, error;
      if (!host::EncodeServerText(text, &encoded, &error)) Fail(where + ": p2p: " + error);
      text = encoded;
    }
    // The library takes one PPCS server text per process.
    if (!ppcsText->empty() && *ppcsText != text) Fail(where + ": every camera must name the same p2p servers");
    *ppcsText = text;
  }
  c.password = Secret(j, where, DefaultPasswordEnv("RDZ_GATEWAY_PASSWORD_", c.path));
  if (j.contains("auth")) {
    const json &a = j.at("auth");
    if (!a.is_object()) Fail(where + ": auth: expected an object");
    c.auth.enabled = true;
    c.auth.user = a.at("user").get<std::string>();
    // Digest authentication hashes user, realm and password joined by colons, so a user name
    // cannot contain one.
    if (c.auth.user.empty() || c.auth.user.find(':') != std::string::npos) Fail(where + ": auth.user is not valid");
    // Secret runs on the auth object, so its password_env and password_file are separate from the
    // camera's.
    c.auth.password = Secret(a, where + " auth", DefaultPasswordEnv("RDZ_GATEWAY_AUTH_PASSWORD_", c.path));
  }
  return c;
}

}  // namespace

// Different paths can map to one name: "front-door" and "front.door" both end in FRONT_DOOR.
// Cameras like these share a variable unless password_env tells them apart.
std::string DefaultPasswordEnv(const std::string &prefix, const std::string &path) {
  std::string name = prefix;
  for (char c : path)
    name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '_';
  return name;
}

bool ReadSecretFile(const std::string &file, std::string *out, std::string *error) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    *error = "cannot read " + file + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = file + " is not a regular file";
    return false;
  }
  // Execute bits do not count: mode 0700 passes, 0640 fails on the group's read bit.
  if ((st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) != 0) {
    *error = file + " may be read or written by group or others; make it owner-only (chmod 600)";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *error = file + " belongs to another user";
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  std::string text;
  // Only the first line is the secret. An empty file fails here, as getline finds nothing to read,
  // but a file holding just a newline gives an empty secret.
  if (!in || !std::getline(in, text)) {
    *error = "cannot read " + file;
    return false;
  }
  // getline removes the '\n' alone, so a file with CRLF line ends would leave '\r' in the
  // password.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.size() > kMaxSecret) {
    *error = file + ": the secret is too long";
    return false;
  }
  *out = text;
  return true;
}

bool SplitHostPort(const std::string &text, std::string *host, uint16_t *port) {
  // The last colon separates the port, so "::1:8554" splits into "::1" and 8554.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  const std::string digits = text.substr(colon + 1);
  // Five digits at most keep strtoul far from overflow; 99999 still gets through and is caught by
  // the range check. Port 0 is accepted.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long v = std::strtoul(digits.c_str(), nullptr, 10);
  if (v > 65535) return false;
  *host = text.substr(0, colon);
  *port = static_cast<uint16_t>(v);
  return true;
}

bool ParseConfig(const std::string &text, GatewayConfig *out, std::string *error) {
  try {
    const json j = json::parse(text);
    if (!j.is_object() || !j.contains("cameras") || !j.at("cameras").is_array() || j.at("cameras").empty())
      Fail("expected an object with a non-empty \"cameras\" array");
    GatewayConfig g;
    g.listen = j.value("listen", g.listen);
    g.status = j.value("status", g.status);
    g.startTimeoutMs = j.value("start_timeout_ms", g.startTimeoutMs);
    if (g.startTimeoutMs < 1000) Fail("start_timeout_ms must be at least 1000");
    std::set<std::string> paths;
    for (const json &c : j.at("cameras")) {
      g.cameras.push_back(ParseCamera(c, j, &g.ppcsText));
      // Compared after ParseCamera has removed the slash, so "/door" and "door" count as the same
      // path.
      if (!paths.insert(g.cameras.back().path).second) Fail("path \"" + g.cameras.back().path + "\" given twice");
    }
    // One digest user table serves every path.
    for (const auto &a : g.cameras)
      for (const auto &b : g.cameras)
        if (a.auth.enabled && b.auth.enabled && a.auth.user == b.auth.user && a.auth.password != b.auth.password)
          Fail("auth user \"" + a.auth.user + "\" has two passwords");
    *out = std::move(g);
    return true;
  } catch (const ConfigError &e) {
    *error = e.what;
  } catch (const json::exception &e) {
    *error = e.what();
  }
  return false;
}

bool LoadConfig(const std::string &file, GatewayConfig *out, std::string *error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "cannot read " + file;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseConfig(text.str(), out, error);
}

}  // namespace rdz::gateway
