#pragma once

#include <functional>
#include <map>
#include <string>

namespace keelstone {

// One control request as the dispatcher sees it. The Linux socket fills `caller` with
// "uid:<n>"; the Windows pipe server with the caller's SID.
struct CtlRequest {
  std::string cmd;
  std::string raw;
  std::string caller;
  bool elevated = false;
};

// Verb name (exact bytes) to handler. Filled before the server runs and read-only afterwards,
// so concurrent dispatches need no lock.
class CtlDispatcher {
 public:
  using Handler = std::function<std::string(const CtlRequest&)>;

  void RegisterVerb(const std::string& verb, Handler handler);
  std::string Dispatch(const CtlRequest& request) const;

  // True when `text` is one JSON object with a string member "cmd"; the verb is stored in
  // `verb`, and the whole text in `copy` when asked.
  static bool ParseRequestLine(const std::string& text, std::string* verb, std::string* copy = nullptr);

 private:
  std::map<std::string, Handler> handlers_;
};

// How one request text reads as a control request. A "cmd" holding a NUL byte counts as missing,
// so that logging, stream routing and dispatch all see one and the same verb.
enum class CtlParse { kOk, kInvalidJson, kMissingCmd };
CtlParse ParseCtlVerb(const std::string& text, std::string* verb);

bool IsReadOnlyVerb(const char* verb);
bool IsWriteVerb(const char* verb);

}  // namespace keelstone
