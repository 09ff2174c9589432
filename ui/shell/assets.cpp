/*
 * Finds an embedded front-end file by exact name with a linear scan, and picks the Content-Type a
 * file is served with from its name's extension.
 */
#include "ui/shell/assets.h"

namespace keelstone::ui {

// Null when no entry matches; the first matching entry wins.
const Asset* FindAsset(std::string_view name) {
  for (const Asset& asset : EmbeddedAssets()) {
    if (name == asset.name) return &asset;
  }
  return nullptr;
}

std::string_view MimeTypeOf(std::string_view name) {
  auto ends = [name](std::string_view s) { return name.size() >= s.size() && name.substr(name.size() - s.size()) == s; };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace keelstone::ui
