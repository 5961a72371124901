#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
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

// Every key an object may hold; anything else is a mistake worth naming.
void OnlyKeys(const json &j, const std::string &where, std::initializer_list<const char *> keys) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char *k : keys) known = known || it.key() == k;
    if (!known) Fail(where + "unknown key \"" + it.key() + "\"");
  }
}

const char *TypeName(const json &v) {
  if (v.is_number_float()) return "a fractional number";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "true or false";
  if (v.is_null()) return "null";
  if (v.is_array()) return "an array";
  return "an object";
}

// A whole number within [lo, hi]; fractions, strings and numbers out of range
// are refused with the key's name. where ends with ": " or is empty.
int64_t Whole(const json &j, const char *key, const std::string &where, int64_t lo, int64_t hi, int64_t def) {
  if (!j.contains(key)) return def;
  const json &v = j.at(key);
  const std::string range = "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
  if (!v.is_number_integer()) Fail(where + key + ": must be " + range + ", not " + TypeName(v) + " (" + v.dump() + ")");
  const bool inRange = v.is_number_unsigned()
                           ? v.get<uint64_t>() <= static_cast<uint64_t>(hi) && static_cast<int64_t>(v.get<uint64_t>()) >= lo
                           : v.get<int64_t>() >= lo && v.get<int64_t>() <= hi;
  if (!inRange)
    Fail(where + key + ": must be " + range + ", got " + v.dump());
  return v.get<int64_t>();
}

std::string Text(const json &j, const char *key, const std::string &where, const std::string &def) {
  if (!j.contains(key)) return def;
  const json &v = j.at(key);
  if (!v.is_string()) Fail(where + key + ": must be a string, not " + TypeName(v));
  return v.get<std::string>();
}

bool Flag(const json &j, const char *key, const std::string &where, bool def) {
  if (!j.contains(key)) return def;
  const json &v = j.at(key);
  if (!v.is_boolean()) Fail(where + key + ": must be true or false, not " + TypeName(v));
  return v.get<bool>();
}

// The bounds of the numbers, in milliseconds where the name says so.
constexpr int64_t kMaxLingerMs = 3600000;
constexpr int64_t kMaxReconnectMs = 600000;
constexpr int64_t kMaxStartTimeoutMs = 120000;

// One secret: "<key>_env" names a variable, "<key>_file" an owner-only file,
// else the default variable. A secret in clear in the file is refused.
std::string Secret(const json &j, const std::string &where, const std::string &defaultEnv) {
  if (j.contains("password")) Fail(where + "a password in clear is not accepted; use password_env or password_file");
  std::string value;
  if (j.contains("password_file")) {
    std::string error;
    if (!ReadSecretFile(Text(j, "password_file", where, ""), &value, &error)) Fail(where + error);
    return value;
  }
  const std::string env = Text(j, "password_env", where, defaultEnv);
  const char *v = std::getenv(env.c_str());
  if (v == nullptr) Fail(where + "no password: set " + env + " or give password_file");
  value = v;
  if (value.size() > kMaxSecret) Fail(where + "the password in " + env + " is too long");
  return value;
}

CameraConfig ParseCamera(const json &j, size_t index, std::string *ppcsText) {
  CameraConfig c;
  const std::string at = "cameras[" + std::to_string(index) + "]: ";
  if (!j.is_object()) Fail(at + "must be an object, not " + TypeName(j));
  if (!j.contains("path")) Fail(at + "path: missing");
  c.path = Text(j, "path", at, "");
  if (!c.path.empty() && c.path[0] == '/') c.path.erase(0, 1);
  if (!ValidPath(c.path)) Fail(at + "path \"" + c.path + "\": 1 to 64 letters, digits, '-', '_' and '.'");
  const std::string where = "camera \"" + c.path + "\": ";
  // restore_encoder sits with the other encoder settings; see CameraConfig.
  OnlyKeys(j, where,
           {"path", "uid", "user", "password", "password_env", "password_file", "stream", "reconnect_ms", "linger_ms",
            "p2p", "auth", "restore_encoder", "rate_control"});
  if (!j.contains("uid")) Fail(where + "uid: missing");
  c.uid = Text(j, "uid", where, "");
  if (c.uid.empty() || c.uid.size() > 63) Fail(where + "uid: must hold 1 to 63 characters");
  c.user = Text(j, "user", where, c.user);
  const std::string stream = Text(j, "stream", where, "main");
  if (stream == "main") {
    c.stream = 1;
  } else if (stream == "sub") {
    c.stream = 2;
  } else {
    Fail(where + "stream: must be \"main\" or \"sub\", got \"" + stream + "\"");
  }
  c.reconnectMs = static_cast<int32_t>(Whole(j, "reconnect_ms", where, 0, kMaxReconnectMs, c.reconnectMs));
  c.lingerMs = static_cast<uint32_t>(Whole(j, "linger_ms", where, 0, kMaxLingerMs, c.lingerMs));
  c.restoreEncoder = Flag(j, "restore_encoder", where, true);
  const std::string rate = Text(j, "rate_control", where, "on");
  if (rate == "on") {
    c.rateControl = true;
  } else if (rate == "off") {
    c.rateControl = false;
  } else {
    Fail(where + "rate_control: must be \"on\" or \"off\", got \"" + rate + "\"");
  }
  if (j.contains("p2p")) {
    std::string text = Text(j, "p2p", where, "");
    if (text.find(':') != std::string::npos) {
      std::string encoded, error;
      if (!host::EncodeServerText(text, &encoded, &error)) Fail(where + "p2p: " + error);
      text = encoded;
    }
    // The library takes one PPCS server text per process.
    if (!ppcsText->empty() && *ppcsText != text) Fail(where + "p2p: every camera must name the same p2p servers");
    *ppcsText = text;
  }
  if (j.contains("auth")) {
    const json &a = j.at("auth");
    const std::string aw = where + "auth.";
    if (!a.is_object()) Fail(where + "auth: must be an object, not " + TypeName(a));
    OnlyKeys(a, aw, {"user", "password", "password_env", "password_file"});
    c.auth.enabled = true;
    if (!a.contains("user")) Fail(aw + "user: missing");
    c.auth.user = Text(a, "user", aw, "");
    if (c.auth.user.empty() || c.auth.user.size() > 64 || c.auth.user.find_first_of(":\"\\\r\n") != std::string::npos)
      Fail(aw + "user: 1 to 64 characters without ':', '\"', '\\' or line breaks");
  }
  // The secrets last: every key is checked before the environment is.
  c.password = Secret(j, where, DefaultPasswordEnv("RDZ_GATEWAY_PASSWORD_", c.path));
  if (c.auth.enabled) c.auth.password = Secret(j.at("auth"), where + "auth.", DefaultPasswordEnv("RDZ_GATEWAY_AUTH_PASSWORD_", c.path));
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
    if (!j.is_object()) Fail("expected an object with a non-empty \"cameras\" array");
    OnlyKeys(j, "",
             {"listen", "status", "start_timeout_ms", "linger_ms", "reconnect_ms", "request_timeout_ms",
              "nonce_lifetime_ms", "auth_fail_delay_ms", "max_connections", "max_connections_per_address", "cameras", "console"});
    if (!j.contains("cameras") || !j.at("cameras").is_array() || j.at("cameras").empty())
      Fail("cameras: expected a non-empty array");
    GatewayConfig g;
    g.listen = Text(j, "listen", "", g.listen);
    g.status = Text(j, "status", "", g.status);
    g.startTimeoutMs = static_cast<int32_t>(Whole(j, "start_timeout_ms", "", 1000, kMaxStartTimeoutMs, g.startTimeoutMs));
    g.requestTimeoutMs = static_cast<int32_t>(Whole(j, "request_timeout_ms", "", 100, 600000, g.requestTimeoutMs));
    g.nonceLifetimeMs = static_cast<int32_t>(Whole(j, "nonce_lifetime_ms", "", 1000, 86400000, g.nonceLifetimeMs));
    g.authFailDelayMs = static_cast<int32_t>(Whole(j, "auth_fail_delay_ms", "", 1, 10000, g.authFailDelayMs));
    g.maxConnections = static_cast<int32_t>(Whole(j, "max_connections", "", 1, 4096, g.maxConnections));
    g.maxConnectionsPerAddress =
        static_cast<int32_t>(Whole(j, "max_connections_per_address", "", 1, 4096, g.maxConnectionsPerAddress));
    // The defaults every camera inherits.
    CameraConfig base;
    const int64_t linger = Whole(j, "linger_ms", "", 0, kMaxLingerMs, base.lingerMs);
    const int64_t reconnect = Whole(j, "reconnect_ms", "", 0, kMaxReconnectMs, base.reconnectMs);
    std::set<std::string> paths;
    const json &list = j.at("cameras");
    for (size_t i = 0; i < list.size(); ++i) {
      json c = list[i];
      if (c.is_object()) {
        if (!c.contains("linger_ms")) c["linger_ms"] = linger;
        if (!c.contains("reconnect_ms")) c["reconnect_ms"] = reconnect;
      }
      g.cameras.push_back(ParseCamera(c, i, &g.ppcsText));
      if (!paths.insert(g.cameras.back().path).second)
        Fail("camera \"" + g.cameras.back().path + "\": path: given twice");
    }
    if (j.contains("console")) {
      std::string why;
      if (!ParseConsoleConfig(j.at("console"), &g.console, &why)) Fail(why);
    }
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
