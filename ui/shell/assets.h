#pragma once

// The front end embedded in the program: the page, its stylesheet and its script, by URL path.

#include <cstddef>
#include <span>
#include <string_view>

namespace keelstone::ui {

struct Asset {
  const char* name;  // "index.html", "app.css", "app.js"
  const unsigned char* data;
  size_t size;
};

std::span<const Asset> EmbeddedAssets();
const Asset* FindAsset(std::string_view name);
std::string_view MimeTypeOf(std::string_view name);

// The page's content security policy.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; base-uri 'self'; connect-src 'self' ws://127.0.0.1:* ipc: http://ipc.localhost; "
    "img-src 'self' data:; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "style-src-attr 'unsafe-inline'; style-src-elem 'self'";

}  // namespace keelstone::ui
