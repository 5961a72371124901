// The console's password hashes, its configuration, its sessions on a clock the
// test turns, and which request paths map to files of the web root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "http_server.h"
#include "users.h"

namespace gw = rdz::gateway;
using nlohmann::json;

namespace {

constexpr uint32_t kFast = 10000;  // the fewest iterations a hash may have

TEST(ConsoleHashTest, RoundTripsAndRefusesWrongOrMalformed) {
  const std::string h = gw::MakePasswordHash("correct horse", kFast);
  ASSERT_TRUE(gw::ValidPasswordHash(h)) << h;
  EXPECT_TRUE(gw::CheckPassword("correct horse", h));
  EXPECT_FALSE(gw::CheckPassword("correct hors", h));
  EXPECT_FALSE(gw::CheckPassword("correct horse ", h));
  EXPECT_FALSE(gw::CheckPassword("", h));
  // Salted: the same password never hashes the same twice.
  EXPECT_NE(h, gw::MakePasswordHash("correct horse", kFast));
  const size_t lastDollar = h.rfind('$');
  std::string flipped = h;
  flipped[lastDollar + 1] = flipped[lastDollar + 1] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      "",
      "correct horse",
      "pbkdf2-sha1$10000$AAAAAAAAAAA$" + h.substr(lastDollar + 1),
      "pbkdf2-sha256$9999" + h.substr(h.find('$', 14)),        // too few iterations
      "pbkdf2-sha256$99999999999" + h.substr(h.find('$', 14)), // too many
      "pbkdf2-sha256$1x000" + h.substr(h.find('$', 14)),
      h.substr(0, lastDollar) + "$AAAA",                       // a short hash
      h + "$",
      h.substr(0, lastDollar) + "$" + std::string(43, '*'),    // not base64url
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(gw::ValidPasswordHash(c)) << c;
    EXPECT_FALSE(gw::CheckPassword("correct horse", c)) << c;
  }
  EXPECT_TRUE(gw::ValidPasswordHash(flipped));
  EXPECT_FALSE(gw::CheckPassword("correct horse", flipped));
  EXPECT_FALSE(gw::CheckPassword(std::string(gw::kMaxPasswordBytes + 1, 'a'), h));
}

TEST(ConsoleHashTest, Base64UrlHasNoPaddingAndNoUnsafeCharacters) {
  const uint8_t bytes[] = {0xfb, 0xff, 0xfe, 0x00, 0x10};
  EXPECT_EQ(gw::Base64Url(bytes, 0), "");
  EXPECT_EQ(gw::Base64Url(bytes, 1), "-w");
  EXPECT_EQ(gw::Base64Url(bytes, 3), "-__-");
  EXPECT_EQ(gw::Base64Url(bytes, 5), "-__-ABA");
}

TEST(ConsoleConfigTest, ParsesUsersAndNamesEveryMistake) {
  const std::string h = gw::MakePasswordHash("pw", kFast);
  gw::ConsoleConfig c;
  std::string error;
  ASSERT_TRUE(gw::ParseConsoleConfig(json::parse(R"({"users": [{"name": "ann", "role": "operator", "hash": ")" + h +
                                                 R"("}, {"name": "bob", "role": "viewer", "hash": ")" + h +
                                                 R"("}], "session_idle_s": 60, "session_max_s": 600,
                                                 "allow_downloads": true, "http": "127.0.0.1:0"})"),
                                     &c, &error))
      << error;
  EXPECT_TRUE(c.present);
  ASSERT_EQ(c.users.size(), 2u);
  EXPECT_EQ(c.users[0].role, gw::Role::kOperator);
  EXPECT_EQ(c.users[1].role, gw::Role::kViewer);
  EXPECT_EQ(c.sessionIdleS, 60);
  EXPECT_EQ(c.sessionMaxS, 600);
  EXPECT_TRUE(c.allowDownloads);
  EXPECT_EQ(c.http, "127.0.0.1:0");

  const auto user = [&](const std::string &fields) { return json::parse(R"({"users": [{)" + fields + "}]}"); };
  const struct {
    json doc;
    const char *mentions;
  } bad[] = {
      {json::array(), "expected an object"},
      {json::parse(R"({"user": []})"), "unknown key \"user\""},
      {json::parse(R"({"session_idle_s": 0})"), "session_idle_s"},
      {json::parse(R"({"session_max_s": 1.5})"), "session_max_s"},
      {json::parse(R"({"allow_downloads": "yes"})"), "allow_downloads"},
      {json::parse(R"({"users": {}})"), "users"},
      {user(R"("name": "a", "role": "admin", "hash": ")" + h + "\""), "role"},
      {user(R"("name": "a", "role": "viewer", "hash": "plain text")"), "hash"},
      {user(R"("name": "a", "role": "viewer", "password": "x", "hash": ")" + h + "\""), "unknown key \"password\""},
      {user(R"("name": "", "role": "viewer", "hash": ")" + h + "\""), "name"},
      {json::parse(R"({"users": [{"name": "a", "role": "viewer", "hash": ")" + h +
                   R"("}, {"name": "a", "role": "operator", "hash": ")" + h + R"("}]})"),
       "given twice"},
  };
  for (const auto &b : bad) {
    gw::ConsoleConfig out;
    error.clear();
    EXPECT_FALSE(gw::ParseConsoleConfig(b.doc, &out, &error)) << b.doc.dump();
    EXPECT_NE(error.find(b.mentions), std::string::npos) << error;
  }
}

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hash_ = gw::MakePasswordHash("secret", kFast);
    store_ = std::make_unique<gw::SessionStore>(
        std::vector<gw::ConsoleUser>{{"ann", gw::Role::kOperator, hash_}, {"bob", gw::Role::kViewer, hash_}},
        /*idleS=*/60, /*maxS=*/300, [this] { return now_; });
  }
  std::string hash_;
  int64_t now_ = 1000000;
  std::unique_ptr<gw::SessionStore> store_;
};

TEST_F(SessionStoreTest, LoginHandsOutDistinctTokensOnlyForRightPasswords) {
  gw::Role role = gw::Role::kViewer;
  EXPECT_EQ(store_->Login("ann", "wrong", &role), "");
  EXPECT_EQ(store_->Login("nobody", "secret", &role), "");
  EXPECT_EQ(store_->Login("", "", &role), "");
  EXPECT_EQ(store_->size(), 0u);
  const std::string a = store_->Login("ann", "secret", &role);
  EXPECT_EQ(role, gw::Role::kOperator);
  const std::string b = store_->Login("bob", "secret", &role);
  EXPECT_EQ(role, gw::Role::kViewer);
  ASSERT_EQ(a.size(), 43u);  // 256 bits
  EXPECT_NE(a, b);
  ASSERT_NE(store_->Find(a), nullptr);
  EXPECT_EQ(store_->Find(a)->user, "ann");
  EXPECT_EQ(store_->Find(b)->role, gw::Role::kViewer);
  EXPECT_EQ(store_->Find(a.substr(0, 42)), nullptr);
  EXPECT_EQ(store_->Find(""), nullptr);
  store_->Logout(a);
  EXPECT_EQ(store_->Find(a), nullptr);
  EXPECT_NE(store_->Find(b), nullptr);
}

TEST_F(SessionStoreTest, SessionsEndWhenIdleAndAtTheirAbsoluteLimit) {
  const std::string t = store_->Login("ann", "secret", nullptr);
  // Used every 50 s, the session outlives its idle limit ...
  for (int i = 0; i < 5; ++i) {
    now_ += 50000;
    ASSERT_NE(store_->Find(t), nullptr) << i;
  }
  // ... but not its absolute one (300 s after the login).
  now_ += 49999;
  EXPECT_TRUE(store_->Alive(t));
  now_ += 1;
  EXPECT_FALSE(store_->Alive(t));
  EXPECT_EQ(store_->Find(t), nullptr);

  const std::string idle = store_->Login("bob", "secret", nullptr);
  now_ += 59999;
  EXPECT_TRUE(store_->Alive(idle));  // Alive does not refresh it
  now_ += 1;
  EXPECT_FALSE(store_->Alive(idle));
  store_->Expire();
  EXPECT_EQ(store_->size(), 0u);
}

TEST_F(SessionStoreTest, ManyLoginsKeepTheStoreBounded) {
  for (size_t i = 0; i < gw::SessionStore::kMaxSessions + 5; ++i) {
    ++now_;
    ASSERT_FALSE(store_->Login("bob", "secret", nullptr).empty());
  }
  EXPECT_EQ(store_->size(), gw::SessionStore::kMaxSessions);
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/console_root_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/web";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "/js").c_str(), 0700), 0);
    for (const std::string f : {"/index.html", "/js/app.js", "/.hidden"}) std::ofstream(root_ + f) << "x";
    std::ofstream(base_ + "/secret.txt") << "secret";
    ASSERT_EQ(::symlink((base_ + "/secret.txt").c_str(), (root_ + "/link.txt").c_str()), 0);
  }
  void TearDown() override { (void)std::system(("rm -rf " + base_).c_str()); }
  std::string base_, root_;
};

TEST_F(ResolveTest, ServesOnlyPlainFilesInsideTheRoot) {
  EXPECT_EQ(gw::HttpServer::Resolve(root_, "/"), root_ + "/index.html");
  EXPECT_EQ(gw::HttpServer::Resolve(root_, "/index.html"), root_ + "/index.html");
  EXPECT_EQ(gw::HttpServer::Resolve(root_, "/js/app.js"), root_ + "/js/app.js");
  const char *refused[] = {"",           "index.html",       "/..",         "/../secret.txt", "/js/../../secret.txt",
                           "/./index.html", "//index.html",  "/js//app.js", "/.hidden",       "/link.txt",
                           "/js",        "/missing.html",    "/js\\app.js", "/index.html/"};
  for (const char *p : refused) EXPECT_EQ(gw::HttpServer::Resolve(root_, p), "") << p;
  EXPECT_EQ(gw::HttpServer::Resolve(root_, std::string("/index.html\0x", 13)), "");
  EXPECT_EQ(gw::HttpServer::Resolve("", "/index.html"), "");
}

TEST(ContentTypeTest, NamesTheConsoleFileTypes) {
  EXPECT_STREQ(gw::HttpServer::TypeOf("a/index.html"), "text/html; charset=utf-8");
  EXPECT_STREQ(gw::HttpServer::TypeOf("app.js"), "text/javascript; charset=utf-8");
  EXPECT_STREQ(gw::HttpServer::TypeOf("grid.css"), "text/css; charset=utf-8");
  EXPECT_STREQ(gw::HttpServer::TypeOf("pad.svg"), "image/svg+xml");
  EXPECT_STREQ(gw::HttpServer::TypeOf("blob.bin"), "application/octet-stream");
}

}  // namespace
