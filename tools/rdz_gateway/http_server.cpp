#include "http_server.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace rdz::gateway {
namespace {

// A refused connection is closed this long after its answer, so that the answer
// is read before unread request bytes turn the close into a reset.
constexpr guint kRefuseLingerMs = 1000;
constexpr int kHeaderFieldsTooLarge = 431;  // libsoup names no such status

std::string RealPath(const std::string &p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

const char *ReasonOf(int status) {
  const char *r = soup_status_get_phrase(static_cast<guint>(status));
  return r != nullptr ? r : "Error";
}

gboolean CloseStolen(gpointer stream) {
  g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
  g_object_unref(stream);
  return G_SOURCE_REMOVE;
}

}  // namespace

HttpServer::HttpServer(HttpOptions options) : options_(std::move(options)) {
  server_ = soup_server_new("server-header", "rdz_gateway", nullptr);
  g_signal_connect(server_, "request-started", G_CALLBACK(OnRequestStarted), this);
  soup_server_add_handler(server_, nullptr, OnStatic, this, nullptr);
  if (!options_.webRoot.empty()) webRoot_ = RealPath(options_.webRoot);
}

HttpServer::~HttpServer() {
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

bool HttpServer::Listen(const std::string &host, uint16_t port, std::string *error) {
  GError *err = nullptr;
  if (!options_.tlsCert.empty() || !options_.tlsKey.empty()) {
    if (options_.tlsCert.empty() || options_.tlsKey.empty()) {
      *error = "--tls-cert and --tls-key go together";
      return false;
    }
    GTlsCertificate *cert = g_tls_certificate_new_from_files(options_.tlsCert.c_str(), options_.tlsKey.c_str(), &err);
    if (cert == nullptr) {
      *error = std::string("TLS certificate: ") + (err != nullptr ? err->message : "?");
      g_clear_error(&err);
      return false;
    }
    soup_server_set_tls_certificate(server_, cert);
    g_object_unref(cert);
    tls_ = true;
  }
  GInetAddress *address = g_inet_address_new_from_string(host.c_str());
  if (address == nullptr) {
    *error = "not an IP address: " + host;
    return false;
  }
  GSocketAddress *sa = g_inet_socket_address_new(address, port);
  g_object_unref(address);
  const gboolean ok = soup_server_listen(server_, sa, tls_ ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0), &err);
  g_object_unref(sa);
  if (!ok) {
    *error = err != nullptr ? err->message : "?";
    g_clear_error(&err);
    return false;
  }
  GSList *uris = soup_server_get_uris(server_);
  if (uris != nullptr) port_ = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri *>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return true;
}

void HttpServer::Reply(SoupServerMessage *msg, int status, const std::string &type, const std::string &body) {
  SoupMessageHeaders *h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  if (body.empty() && type.empty()) {
    soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
    return;
  }
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
  soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
}

void HttpServer::ReplyJson(SoupServerMessage *msg, int status, const nlohmann::json &body) {
  Reply(msg, status, "application/json", body.dump());
}

void HttpServer::ReplyError(SoupServerMessage *msg, int status, const std::string &why) {
  ReplyJson(msg, status, {{"error", why}});
}

void HttpServer::OnRequestStarted(SoupServer *, SoupServerMessage *msg, gpointer self) {
  g_signal_connect(msg, "got-headers", G_CALLBACK(OnGotHeaders), self);
}

void HttpServer::OnGotHeaders(SoupServerMessage *msg, gpointer data) {
  auto *self = static_cast<HttpServer *>(data);
  if (soup_server_message_get_status(msg) != 0) return;
  SoupMessageHeaders *h = soup_server_message_get_request_headers(msg);
  size_t head = std::strlen(soup_server_message_get_method(msg)) + 16;
  const char *path = g_uri_get_path(soup_server_message_get_uri(msg));
  if (path != nullptr) head += std::strlen(path);
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, h);
  const char *name = nullptr, *value = nullptr;
  while (soup_message_headers_iter_next(&it, &name, &value)) head += std::strlen(name) + std::strlen(value) + 4;
  if (head > self->options_.maxHead) {
    self->Refuse(msg, kHeaderFieldsTooLarge);
    return;
  }
  const SoupEncoding enc = soup_message_headers_get_encoding(h);
  if (enc == SOUP_ENCODING_CHUNKED) {
    self->Refuse(msg, SOUP_STATUS_LENGTH_REQUIRED);
  } else if (enc == SOUP_ENCODING_CONTENT_LENGTH &&
             soup_message_headers_get_content_length(h) > static_cast<goffset>(self->options_.maxBody)) {
    self->Refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
  }
}

void HttpServer::Refuse(SoupServerMessage *msg, int status) {
  const std::string body = nlohmann::json{{"error", ReasonOf(status)}}.dump();
  char head[256];
  std::snprintf(head, sizeof head,
                "HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
                status, ReasonOf(status), body.size());
  const std::string reply = head + body;
  GIOStream *stream = soup_server_message_steal_connection(msg);
  if (stream == nullptr) return;
  GOutputStream *out = g_io_stream_get_output_stream(stream);
  if (G_IS_POLLABLE_OUTPUT_STREAM(out))
    (void)g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(out), reply.data(), reply.size(), nullptr,
                                                     nullptr);
  if (G_IS_SOCKET_CONNECTION(stream))
    g_socket_shutdown(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)), FALSE, TRUE, nullptr);
  g_timeout_add(kRefuseLingerMs, CloseStolen, stream);
}

const char *HttpServer::TypeOf(const std::string &file) {
  static const std::pair<const char *, const char *> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".ico", "image/x-icon"},
      {".json", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},           {".woff2", "font/woff2"}};
  for (const auto &[ending, type] : kTypes) {
    const size_t n = std::strlen(ending);
    if (file.size() >= n && file.compare(file.size() - n, n, ending) == 0) return type;
  }
  return "application/octet-stream";
}

std::string HttpServer::Resolve(const std::string &root, const std::string &requestPath) {
  if (root.empty() || requestPath.empty() || requestPath[0] != '/') return "";
  std::string rel = requestPath == "/" ? "/index.html" : requestPath;
  if (rel.back() == '/') rel += "index.html";
  // Every segment a plain name: no "..", ".", empty or hidden ones.
  size_t at = 1;
  while (at <= rel.size()) {
    size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    const std::string seg = rel.substr(at, end - at);
    if (seg.empty() || seg[0] == '.') return "";
    for (char c : seg)
      if (c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return "";
    at = end + 1;
  }
  std::string real = RealPath(root + rel);
  if (real.empty() || real.compare(0, root.size() + 1, root + "/") != 0) return "";
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return real;
}

void HttpServer::OnStatic(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer data) {
  auto *self = static_cast<HttpServer *>(data);
  const char *method = soup_server_message_get_method(msg);
  if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "GET, HEAD");
    ReplyError(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "only GET and HEAD");
    return;
  }
  const std::string file = Resolve(self->webRoot_, path != nullptr ? path : "");
  if (file.empty()) {
    ReplyError(msg, SOUP_STATUS_NOT_FOUND, "no such file");
    return;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  if (!in || body.size() > self->options_.maxFile) {
    ReplyError(msg, SOUP_STATUS_NOT_FOUND, "no such file");
    return;
  }
  SoupMessageHeaders *h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "X-Frame-Options", "DENY");
  soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
  Reply(msg, SOUP_STATUS_OK, TypeOf(file), body);
  soup_message_headers_replace(h, "Cache-Control", "no-cache");
}

}  // namespace rdz::gateway
