#pragma once

// What both loopback front ends (the headless shell and the Windows shell's loopback pages) do the
// same way: the run's token and its checks, the announced listen, and serving the front end's files.

#include <string>

#include "ui/shell/linux/headless/loopback_server.h"

namespace keelstone::ui {

// A fresh token for this run: 32 hex digits from /dev/urandom.
std::string NewPageToken();

// The request carries `token` in its query (?token=) or its cookie (ostrik_token=); compared in
// constant time so the answer's timing tells nothing of the token.
bool CarriesPageToken(const HttpRequest& request, const std::string& token);

// Listens on 127.0.0.1 (OSTRIK_UI_PORT, else an ephemeral port) and prints
//   ostrik_ui: serving http://127.0.0.1:PORT/index.html?token=T
// The bound port, or 0 with *error.
int ListenAndAnnounce(LoopbackServer& server, const std::string& token, std::string* error);

// A GET of one of the front end's files by its path ("/" is index.html); index.html carries the
// content security policy and sets the token's cookie.
HttpResponse ServePageAsset(const std::string& path, const std::string& token);

}  // namespace keelstone::ui
