// The console's HTTP server: libsoup on the main loop, plain or TLS, with bounded
// requests and the console's static files. The API registers its own handlers on
// soup(); everything else under the server is a static file of the web root.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace rdz::gateway {

struct HttpOptions {
  size_t maxHead = 16384;   // request line and headers: more gets 431
  size_t maxBody = 65536;   // Content-Length: more gets 413; chunked bodies get 411
  size_t maxFile = 16u << 20;  // a static file larger than this is not served
  std::string webRoot;      // empty or missing: no static files (404)
  std::string tlsCert, tlsKey;  // both or neither (PEM files)
};

class HttpServer {
 public:
  explicit HttpServer(HttpOptions options);
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // Binds HOST:PORT (port 0: any). False with the reason in *error.
  bool Listen(const std::string &host, uint16_t port, std::string *error);
  uint16_t port() const { return port_; }
  bool tls() const { return tls_; }
  const std::string &webRoot() const { return webRoot_; }
  SoupServer *soup() const { return server_; }

  static void Reply(SoupServerMessage *msg, int status, const std::string &type, const std::string &body);
  static void ReplyJson(SoupServerMessage *msg, int status, const nlohmann::json &body);
  static void ReplyError(SoupServerMessage *msg, int status, const std::string &why);

  // The path of a static file under root for a request path, or empty when the
  // path is not one that may be served ("..", ".", empty or hidden segments, a
  // backslash or a NUL, anything that leaves root once links are resolved).
  static std::string Resolve(const std::string &root, const std::string &requestPath);
  // The content type of a file by its name's ending.
  static const char *TypeOf(const std::string &file);

 private:
  static void OnRequestStarted(SoupServer *, SoupServerMessage *msg, gpointer self);
  static void OnGotHeaders(SoupServerMessage *msg, gpointer self);
  static void OnStatic(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer self);
  // Answers status and ends the connection without reading the body.
  void Refuse(SoupServerMessage *msg, int status);

  HttpOptions options_;
  SoupServer *server_ = nullptr;
  std::string webRoot_;  // resolved
  uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace rdz::gateway
