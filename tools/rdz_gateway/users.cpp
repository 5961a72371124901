#include "users.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstring>
#include <set>

namespace rdz::gateway {
namespace {

using nlohmann::json;

constexpr const char *kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr uint32_t kMinIterations = 10000;
constexpr uint32_t kMaxIterations = 10000000;
constexpr size_t kTokenBytes = 32;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool FromBase64Url(const std::string &text, std::vector<uint8_t> *out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = Base64UrlValue(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be the zero padding of the last character.
  return bits < 6 && (acc & ((1u << bits) - 1)) == 0;
}

bool Derive(const std::string &password, const std::vector<uint8_t> &salt, uint32_t iterations,
            std::array<uint8_t, kHashBytes> *out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                           static_cast<int>(out->size()), out->data()) == 1;
}

struct ParsedHash {
  uint32_t iterations = 0;
  std::vector<uint8_t> salt, hash;
};

bool ParseHash(const std::string &encoded, ParsedHash *p) {
  const std::string prefix = std::string(kScheme) + "$";
  if (encoded.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t a = prefix.size();
  const size_t b = encoded.find('$', a);
  if (b == std::string::npos || b == a || b - a > 8) return false;
  const size_t c = encoded.find('$', b + 1);
  if (c == std::string::npos || encoded.find('$', c + 1) != std::string::npos) return false;
  uint64_t n = 0;
  for (size_t i = a; i < b; ++i) {
    if (encoded[i] < '0' || encoded[i] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(encoded[i] - '0');
  }
  if (n < kMinIterations || n > kMaxIterations) return false;
  p->iterations = static_cast<uint32_t>(n);
  return FromBase64Url(encoded.substr(b + 1, c - b - 1), &p->salt) && p->salt.size() >= 8 && p->salt.size() <= 64 &&
         FromBase64Url(encoded.substr(c + 1), &p->hash) && p->hash.size() == kHashBytes;
}

[[noreturn]] void Throw(const std::string &what) {
  throw std::runtime_error(what);
}

int64_t WholeKey(const json &j, const char *key, int64_t lo, int64_t hi, int64_t fallback) {
  if (!j.contains(key)) return fallback;
  const json &v = j.at(key);
  if (!v.is_number_integer() && !v.is_number_unsigned())
    Throw(std::string("console: ") + key + ": expected a whole number");
  const int64_t n = v.get<int64_t>();
  if (n < lo || n > hi)
    Throw(std::string("console: ") + key + ": " + std::to_string(n) + " is outside " + std::to_string(lo) + ".." +
          std::to_string(hi));
  return n;
}

std::string TextKey(const json &j, const char *key, const std::string &where) {
  if (!j.contains(key) || !j.at(key).is_string()) Throw(where + key + ": expected a string");
  return j.at(key).get<std::string>();
}

}  // namespace

const char *RoleName(Role role) {
  return role == Role::kOperator ? "operator" : "viewer";
}

std::string Base64Url(const uint8_t *data, size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < size; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

bool ParseConsoleConfig(const json &j, ConsoleConfig *out, std::string *error) {
  try {
    if (!j.is_object()) Throw("console: expected an object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      static const std::set<std::string> kKeys = {"http", "users", "session_idle_s", "session_max_s",
                                                  "allow_downloads"};
      if (kKeys.count(it.key()) == 0) Throw("console: unknown key \"" + it.key() + "\"");
    }
    ConsoleConfig c;
    c.present = true;
    if (j.contains("http")) c.http = TextKey(j, "http", "console: ");
    c.sessionIdleS = static_cast<int32_t>(WholeKey(j, "session_idle_s", 1, 30 * 86400, c.sessionIdleS));
    c.sessionMaxS = static_cast<int32_t>(WholeKey(j, "session_max_s", 1, 365 * 86400, c.sessionMaxS));
    if (j.contains("allow_downloads")) {
      if (!j.at("allow_downloads").is_boolean()) Throw("console: allow_downloads: expected true or false");
      c.allowDownloads = j.at("allow_downloads").get<bool>();
    }
    if (j.contains("users")) {
      const json &list = j.at("users");
      if (!list.is_array()) Throw("console: users: expected an array");
      std::set<std::string> names;
      for (size_t i = 0; i < list.size(); ++i) {
        const json &u = list[i];
        const std::string where = "console: users[" + std::to_string(i) + "]: ";
        if (!u.is_object()) Throw(where + "expected an object");
        for (auto it = u.begin(); it != u.end(); ++it)
          if (it.key() != "name" && it.key() != "role" && it.key() != "hash")
            Throw(where + "unknown key \"" + it.key() + "\"");
        ConsoleUser user;
        user.name = TextKey(u, "name", where);
        if (user.name.empty() || user.name.size() > 64) Throw(where + "name: 1 to 64 characters");
        const std::string role = TextKey(u, "role", where);
        if (role == "viewer")
          user.role = Role::kViewer;
        else if (role == "operator")
          user.role = Role::kOperator;
        else
          Throw(where + "role: \"viewer\" or \"operator\"");
        user.hash = TextKey(u, "hash", where);
        if (!ValidPasswordHash(user.hash))
          Throw(where + "hash: not a hash of `rdz_gateway hash-password`");
        if (!names.insert(user.name).second) Throw(where + "name: given twice");
        c.users.push_back(std::move(user));
      }
    }
    *out = std::move(c);
    return true;
  } catch (const std::exception &e) {
    *error = e.what();
  }
  return false;
}

std::string MakePasswordHash(const std::string &password, uint32_t iterations) {
  std::vector<uint8_t> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return "";
  std::array<uint8_t, kHashBytes> hash{};
  if (!Derive(password, salt, iterations, &hash)) return "";
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Base64Url(salt.data(), salt.size()) + "$" +
         Base64Url(hash.data(), hash.size());
}

bool ValidPasswordHash(const std::string &encoded) {
  ParsedHash p;
  return ParseHash(encoded, &p);
}

bool CheckPassword(const std::string &password, const std::string &encoded) {
  ParsedHash p;
  if (!ParseHash(encoded, &p) || password.size() > kMaxPasswordBytes) return false;
  std::array<uint8_t, kHashBytes> hash{};
  if (!Derive(password, p.salt, p.iterations, &hash)) return false;
  return CRYPTO_memcmp(hash.data(), p.hash.data(), kHashBytes) == 0;
}

SessionStore::SessionStore(std::vector<ConsoleUser> users, int32_t idleS, int32_t maxS, Clock clock)
    : users_(std::move(users)),
      idleMs_(int64_t{idleS} * 1000),
      maxMs_(int64_t{maxS} * 1000),
      clock_(clock ? std::move(clock) : Clock(SteadyMs)) {
  // An unknown name is checked against this, at the cost of the configured users.
  uint32_t iterations = kPasswordIterations;
  for (const auto &u : users_) {
    ParsedHash p;
    if (ParseHash(u.hash, &p)) iterations = p.iterations;
  }
  dummyHash_ = MakePasswordHash("", iterations);
}

bool SessionStore::Expired(const ConsoleSession &s, int64_t now) const {
  return now - s.usedMs >= idleMs_ || now - s.createdMs >= maxMs_;
}

std::string SessionStore::HashOf(const std::string &user) const {
  for (const auto &u : users_)
    if (u.name == user) return u.hash;
  return dummyHash_;
}

std::string SessionStore::Login(const std::string &user, const std::string &password, Role *role) {
  return CheckPassword(password, HashOf(user)) ? Open(user, role) : std::string();
}

std::string SessionStore::Open(const std::string &user, Role *role) {
  const ConsoleUser *found = nullptr;
  for (const auto &u : users_)
    if (u.name == user) found = &u;
  if (found == nullptr) return "";
  Expire();
  if (sessions_.size() >= kMaxSessions) {
    // The oldest session gives way.
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second.usedMs < oldest->second.usedMs) oldest = it;
    sessions_.erase(oldest);
  }
  std::array<uint8_t, kTokenBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return "";
  std::string token = Base64Url(raw.data(), raw.size());
  const int64_t now = clock_();
  sessions_[token] = ConsoleSession{found->name, found->role, now, now};
  if (role != nullptr) *role = found->role;
  return token;
}

const ConsoleSession *SessionStore::Find(const std::string &token) {
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  const int64_t now = clock_();
  if (Expired(it->second, now)) {
    sessions_.erase(it);
    return nullptr;
  }
  it->second.usedMs = now;
  return &it->second;
}

bool SessionStore::Alive(const std::string &token) {
  auto it = sessions_.find(token);
  return it != sessions_.end() && !Expired(it->second, clock_());
}

void SessionStore::Logout(const std::string &token) {
  sessions_.erase(token);
}

void SessionStore::Expire() {
  const int64_t now = clock_();
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = Expired(it->second, now) ? sessions_.erase(it) : std::next(it);
}

}  // namespace rdz::gateway
