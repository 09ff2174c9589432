#pragma once

#include <cstddef>
#include <string>

namespace keelstone::ctl_main {

// Nothing to do on Linux: every send passes MSG_NOSIGNAL.
int SuppressSigpipe(int fd);
// 0 all sent; 1 the daemon closed its side first; 2 any other error. `error` receives errno.
int SendRequest(int fd, const std::string& request, int* error);
// Reads to the end of the stream: 0 done; 1 over `cap`; 2 read error (errno in `error`).
int RecvResponse(int fd, std::string* out, size_t cap, int* error);

}  // namespace keelstone::ctl_main
