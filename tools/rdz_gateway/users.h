// The console's users and their sessions: salted PBKDF2-HMAC-SHA256 password
// hashes from the configuration, two roles, and the random session tokens a
// login hands out, with an idle and an absolute lifetime.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace rdz::gateway {

enum class Role { kViewer, kOperator };
const char *RoleName(Role role);

struct ConsoleUser {
  std::string name;
  Role role = Role::kViewer;
  std::string hash;  // MakePasswordHash's text
};

struct ConsoleConfig {
  bool present = false;       // the configuration has a "console" object
  std::string http;           // HOST:PORT; empty: the default
  std::vector<ConsoleUser> users;
  int32_t sessionIdleS = 1800;   // a session unused this long ends
  int32_t sessionMaxS = 43200;   // and every session ends this long after its login
  bool allowDownloads = false;   // snapshots and recordings may be saved by viewers
};

// The "console" object of the gateway's configuration. Throws nothing; false with
// the reason (naming the key) in *error.
bool ParseConsoleConfig(const nlohmann::json &j, ConsoleConfig *out, std::string *error);

inline constexpr uint32_t kPasswordIterations = 200000;
inline constexpr size_t kMaxPasswordBytes = 1024;

// "pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and hash base64url, unpadded) of a
// password with a fresh 16-byte salt. Empty when the random source failed.
std::string MakePasswordHash(const std::string &password, uint32_t iterations = kPasswordIterations);
// Whether a text is a hash MakePasswordHash could have made.
bool ValidPasswordHash(const std::string &encoded);
// The password against a hash, compared in constant time; false for a malformed hash.
bool CheckPassword(const std::string &password, const std::string &encoded);

// base64url without padding.
std::string Base64Url(const uint8_t *data, size_t size);

struct ConsoleSession {
  std::string user;
  Role role = Role::kViewer;
  int64_t createdMs = 0, usedMs = 0;
};

// The live sessions. Not thread-safe: the console uses it on the main loop.
class SessionStore {
 public:
  using Clock = std::function<int64_t()>;  // monotonic milliseconds
  SessionStore(std::vector<ConsoleUser> users, int32_t idleS, int32_t maxS, Clock clock = {});

  // A new session's token for a right name and password, else empty. The hash
  // is computed for an unknown name as well, so that timing does not tell names.
  std::string Login(const std::string &user, const std::string &password, Role *role);
  // Login in two steps, for a check away from the caller's thread: the hash to
  // check a name's password against (a stand-in for an unknown name), then,
  // once it matched, a new session's token for the name (empty for an unknown one).
  std::string HashOf(const std::string &user) const;
  std::string Open(const std::string &user, Role *role);
  // The live session of a token (its idle time starts again), or null.
  const ConsoleSession *Find(const std::string &token);
  // Whether a token still names a live session, without touching it.
  bool Alive(const std::string &token);
  void Logout(const std::string &token);
  // Drops every expired session.
  void Expire();
  size_t size() const { return sessions_.size(); }

  static constexpr size_t kMaxSessions = 1024;

 private:
  bool Expired(const ConsoleSession &s, int64_t now) const;
  std::vector<ConsoleUser> users_;
  int64_t idleMs_, maxMs_;
  Clock clock_;
  std::string dummyHash_;
  std::map<std::string, ConsoleSession> sessions_;
};

}  // namespace rdz::gateway
