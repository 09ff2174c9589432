/*
 * Holds the token and asset logic shared by the loopback front ends. NewPageToken makes the run's
 * token, and ListenAndAnnounce binds the server and prints the URL carrying it. ServePageAsset
 * returns index.html with a cookie holding that token, after which CarriesPageToken accepts any
 * request whose query or cookie matches.
 */
#include "ui/shell/linux/loopback_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ui/shell/assets.h"

namespace keelstone::ui {
namespace {

// An empty side never matches, so a request with neither a token parameter nor a cookie is
// refused. Only a length mismatch returns early.
bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Takes the value after the first ostrik_token= up to the next ';' or the end of the header.
std::string CookieToken(const std::string& cookies) {
  const std::string key = "ostrik_token=";
  size_t pos = cookies.find(key);
  if (pos == std::string::npos) return "";
  pos += key.size();
  const size_t end = cookies.find(';', pos);
  return cookies.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

}  // namespace

// Each of the 16 bytes becomes two lowercase hex digits, high nibble first, so 0xA7 gives "a7".
std::string NewPageToken() {
  unsigned char bytes[16] = {};
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t got = read(fd, bytes, sizeof(bytes));
    (void)got;
    close(fd);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool CarriesPageToken(const HttpRequest& request, const std::string& token) {
  return ConstantTimeEqual(request.Query("token"), token) ||
         ConstantTimeEqual(CookieToken(request.Header("cookie")), token);
}

int ListenAndAnnounce(LoopbackServer& server, const std::string& token, std::string* error) {
  int port = 0;
  // An empty variable is ignored. atoi of a non-number gives 0, which Listen treats as a request
  // for an ephemeral port.
  if (const char* env = std::getenv("OSTRIK_UI_PORT"); env != nullptr && *env != '\0') port = std::atoi(env);
  port = server.Listen(port, error);
  if (port <= 0) return 0;
  std::printf("ostrik_ui: serving http://127.0.0.1:%d/index.html?token=%s\n", port, token.c_str());
  std::fflush(stdout);
  return port;
}

HttpResponse ServePageAsset(const std::string& path, const std::string& token) {
  // "/" and an empty path both end up as index.html. Only flat names are served: a name with a
  // further '/' gets 404.
  std::string name = path.empty() ? std::string() : path.substr(1);
  if (name.empty()) name = "index.html";
  const Asset* asset = name.find('/') == std::string::npos ? FindAsset(name) : nullptr;
  if (asset == nullptr) return HttpResponse{404, "text/plain; charset=utf-8", {}, "not found"};
  HttpResponse res;
  res.content_type = std::string(MimeTypeOf(name));
  res.body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
  res.headers["Cache-Control"] = "no-store";
  if (name == "index.html") {
    res.headers["Content-Security-Policy"] = kContentSecurityPolicy;
    res.headers["Set-Cookie"] = "ostrik_token=" + token + "; Path=/; HttpOnly; SameSite=Strict";
  }
  return res;
}

}  // namespace keelstone::ui
