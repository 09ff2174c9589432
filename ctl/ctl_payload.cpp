// The two payload readers and the JSON object check of ostrikctl. Payloads come from files and
// pipes anyone may have written, so every read is bounded and the check builds no document.
#include <cstdio>
#include <cstring>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "ctl/ctl_args.h"
#include "ctl/ctl_text.h"

namespace keelstone::ctl {
namespace {

// Closes the handle on every path out.
class HandleOwner {
 public:
  explicit HandleOwner(HANDLE handle) : handle_(handle) {}
  ~HandleOwner() {
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
  }
  HandleOwner(const HandleOwner&) = delete;
  HandleOwner& operator=(const HandleOwner&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Notes only whether the first value of the text opens an object; the reader judges the rest.
struct RootKind : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RootKind> {
  bool seen = false;
  bool object = false;
  bool Default() {
    seen = true;
    return true;
  }
  bool StartObject() {
    if (!seen) object = true;
    seen = true;
    return true;
  }
};

// Iterative, so nesting costs no call stack; numbers stay text, so any number of the grammar is
// accepted whatever its size; the bytes must be UTF-8.
constexpr unsigned kCheckFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;

}  // namespace

bool ReadPayloadFile(const std::string& path, std::string* bytes, std::string* reason) {
  bytes->clear();
  if (path.empty()) {
    *reason = "file path empty";
    return false;
  }
  std::wstring wide;
  if (!Utf8ToWide(path, &wide)) {
    *reason = "file path not valid UTF-8";
    return false;
  }
  // A link is opened as itself so that it can be refused instead of followed.
  HandleOwner file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    const unsigned long error = GetLastError();
    char message[256];
    std::snprintf(message, sizeof message, "CreateFileW failed (err=%lu) for %s", error, path.c_str());
    *reason = message;
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(file.get(), &info)) {
    *reason = "GetFileInformationByHandle failed";
    return false;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *reason = "path is a reparse point (symlink/junction); refused";
    return false;
  }
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) {
    *reason = "GetFileSizeEx failed";
    return false;
  }
  if (size.QuadPart > kPayloadLimit) {
    char message[256];
    std::snprintf(message, sizeof message, "payload too large (%lld bytes > %lld limit)",
                  static_cast<long long>(size.QuadPart), kPayloadLimit);
    *reason = message;
    return false;
  }
  std::string data(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  const BOOL ok = ReadFile(file.get(), data.empty() ? nullptr : &data[0], static_cast<DWORD>(data.size()), &got,
                           nullptr);
  if (!ok || got != data.size()) {
    char message[256];
    std::snprintf(message, sizeof message, "ReadFile short / failed (got=%lu expected=%lld)",
                  static_cast<unsigned long>(got), static_cast<long long>(size.QuadPart));
    *reason = message;
    return false;
  }
  *bytes = std::move(data);
  return true;
}

bool ReadPayloadStdin(std::string* bytes, std::string* reason) {
  bytes->clear();
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string data;
  char chunk[4096];
  // A pipe hands over what its writer has written so far: a short read is not the end, only a
  // read of nothing or the writer's leaving is.
  for (;;) {
    DWORD got = 0;
    const BOOL ok = (in == nullptr || in == INVALID_HANDLE_VALUE) ? FALSE : ReadFile(in, chunk, sizeof chunk, &got, nullptr);
    if (!ok) {
      const DWORD error = (in == nullptr || in == INVALID_HANDLE_VALUE) ? ERROR_INVALID_HANDLE : GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
      *reason = "stream read failed (ferror)";
      return false;
    }
    if (got == 0) break;
    if (data.size() + got > static_cast<size_t>(kPayloadLimit)) {
      *reason = "stream exceeded 1 MiB payload cap";
      return false;
    }
    data.append(chunk, got);
  }
  *bytes = std::move(data);
  return true;
}

bool IsWellFormedJsonObject(const std::string& bytes) {
  if (bytes.empty()) return false;
  // The reader would take a NUL byte for the end of its input; it is never part of a JSON text.
  if (std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) return false;
  rapidjson::Reader reader;
  rapidjson::MemoryStream in(bytes.data(), bytes.size());
  RootKind kind;
  if (reader.Parse<kCheckFlags>(in, kind).IsError()) return false;
  return kind.object;
}

}  // namespace keelstone::ctl
