// ostrik-pipe-serve --log FILE [--on VERB REPLY]... REPLY...: serves the control pipe \\.\pipe\ostrikctl of the
// machine prefix with scripted replies, for what the service never sends. Prints "ready" once the
// pipe listens. Connection k (one at a time, one instance, so further clients find it busy) has
// its request logged to FILE as one line (one JSON value, or up to a newline) and gets reply k,
// the last one repeating. `--on VERB REPLY` (repeatable) answers the requests whose "cmd" is VERB
// from a list of their own instead, in the same way, so a whole program can talk to one pipe:
//   file:PATH    the bytes of PATH, then close
//   close        close without writing
//   hang         write nothing and keep the connection until the client leaves
//   stream:PATH  the lines of PATH one write each, then close
// A test program: built with the tests, never installed.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "tests/support/wide_args.h"
namespace {

bool ReadFileBytes(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// True when `text` starts with one complete JSON value.
bool HoldsJsonValue(const std::string& text) {
  rapidjson::Reader reader;
  rapidjson::MemoryStream in(text.data(), text.size());
  rapidjson::BaseReaderHandler<> ignore;
  return !reader.Parse<rapidjson::kParseStopWhenDoneFlag>(in, ignore).IsError();
}

// Reads the request: up to a newline, or one complete JSON value. Empty when the client left
// before sending anything.
std::string ReadRequest(HANDLE pipe) {
  std::string request;
  char piece[4096];
  for (;;) {
    DWORD got = 0;
    const BOOL ok = ReadFile(pipe, piece, sizeof(piece), &got, nullptr);
    if (got > 0) request.append(piece, got);
    if (!ok && GetLastError() != ERROR_MORE_DATA) return request;
    const size_t newline = request.find('\n');
    if (newline != std::string::npos) return request.substr(0, newline);
    if (!request.empty() && HoldsJsonValue(request)) return request;
  }
}

bool WriteAll(HANDLE pipe, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
    if (!WriteFile(pipe, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

// The request's "cmd" member, or "" when it has none.
std::string VerbOf(const std::string& request) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseStopWhenDoneFlag>(request.data(), request.size());
  if (doc.HasParseError() || !doc.IsObject()) return "";
  auto it = doc.FindMember("cmd");
  return it != doc.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString(), it->value.GetStringLength())
                                                      : std::string();
}

void WaitForClientToLeave(HANDLE pipe) {
  char piece[256];
  DWORD got = 0;
  while (ReadFile(pipe, piece, sizeof(piece), &got, nullptr) || GetLastError() == ERROR_MORE_DATA) {
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string log_path;
  std::vector<std::string> replies;
  std::map<std::string, std::vector<std::string>> by_verb;
  std::map<std::string, size_t> seen_verb;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = keelstone::test::WideArgToUtf8(argv[i]);
    if (arg == "--log" && i + 1 < argc) {
      log_path = keelstone::test::WideArgToUtf8(argv[++i]);
    } else if (arg == "--on" && i + 2 < argc) {
      const std::string verb = keelstone::test::WideArgToUtf8(argv[++i]);
      by_verb[verb].push_back(keelstone::test::WideArgToUtf8(argv[++i]));
    } else {
      replies.push_back(arg);
    }
  }
  if (log_path.empty() || (replies.empty() && by_verb.empty())) {
    std::fprintf(stderr, "usage: ostrik-pipe-serve --log FILE [--on VERB REPLY]... REPLY...\n");
    return 2;
  }
  HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\ostrikctl", PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "ostrik-pipe-serve: CreateNamedPipeW failed (%lu)\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  size_t k = 0;
  for (;;) {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED && GetLastError() != ERROR_NO_DATA) {
      std::fprintf(stderr, "ostrik-pipe-serve: ConnectNamedPipe failed (%lu)\n", static_cast<unsigned long>(GetLastError()));
      return 1;
    }
    const std::string request = ReadRequest(pipe);
    if (!request.empty()) {
      std::FILE* log = std::fopen(log_path.c_str(), "ab");
      if (log != nullptr) {
        std::fprintf(log, "%s\n", request.c_str());
        std::fclose(log);
      }
    }
    std::string reply = "close";
    auto routed = by_verb.find(VerbOf(request));
    if (routed != by_verb.end()) {
      const size_t n = seen_verb[routed->first]++;
      reply = routed->second[std::min(n, routed->second.size() - 1)];
    } else if (!replies.empty()) {
      reply = replies[std::min(k++, replies.size() - 1)];
    }
    if (reply.rfind("file:", 0) == 0) {
      std::string bytes;
      if (ReadFileBytes(reply.substr(5), &bytes)) WriteAll(pipe, bytes);
    } else if (reply.rfind("stream:", 0) == 0) {
      std::string bytes;
      if (ReadFileBytes(reply.substr(7), &bytes)) {
        for (size_t start = 0; start < bytes.size();) {
          size_t end = bytes.find('\n', start);
          end = end == std::string::npos ? bytes.size() : end + 1;
          if (!WriteAll(pipe, bytes.substr(start, end - start))) break;
          start = end;
        }
      }
    } else if (reply == "hang") {
      WaitForClientToLeave(pipe);
    }
    // Everything written reaches the client before the instance is disconnected.
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
  }
}
