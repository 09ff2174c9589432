// RegisterEventSourceW / ReportEventW / DeregisterEventSource: the machine's Application log is
// the file <prefix>/eventlog/Application.jsonl, one JSON object {source, type, id, strings} a
// report, appended with one write so that reports of several processes never interleave.
#include <fcntl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "compat/win32/fault_injection.h"
#include "compat/win32/handle_table.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {
namespace {

// Holds one event source handle's name, converted to UTF-8 at registration so each report can copy
// it into its JSON line as is.
class EventSourceObject final : public HandleObject {
 public:
  explicit EventSourceObject(std::string source) : source_(std::move(source)) {}
  HandleKind Kind() const override { return HandleKind::kEventSource; }
  const std::string& source() const { return source_; }

 private:
  std::string source_;
};

// The log is read where the report is made, so a test that moves the machine prefix finds its
// reports in its own machine.
DWORD AppendToApplicationLog(const std::string& line) {
  // The eventlog folder under the current machine root is created on every call, so the first
  // report of a fresh prefix needs no setup.
  const std::string folder = MachineRoot() + "/eventlog";
  if (!MakeDirectories(folder)) return ERROR_PATH_NOT_FOUND;
  const std::string path = folder + "/Application.jsonl";
  // O_APPEND makes the kernel place each write at the file's current end, and a whole line goes in
  // one write below; O_CREAT with 0644 makes the log on first use.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Win32ErrorFromErrno(errno, path);
  const ssize_t written = ::write(fd, line.data(), line.size());
  // errno is saved before close, which may overwrite it, so the error reported is the write's.
  const int write_errno = errno;
  ::close(fd);
  if (written < 0) return Win32ErrorFromErrno(write_errno, path);
  // A short write leaves part of the line in the file and is reported as ERROR_WRITE_FAULT, not
  // retried.
  return written == static_cast<ssize_t>(line.size()) ? 0 : ERROR_WRITE_FAULT;
}

}  // namespace
}  // namespace keelstone::win32

using keelstone::win32::EventSourceObject;
using keelstone::win32::HandleKind;

// Checks run in this order: injected failure, remote server name, then source name; an empty
// server string counts as the local computer.
extern "C" HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
  if (keelstone::win32::FailInjected("RegisterEventSourceW")) return nullptr;
  if (lpUNCServerName != nullptr && lpUNCServerName[0] != L'\0') {
    // Only the local computer's log exists on the simulated machine.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (lpSourceName == nullptr || lpSourceName[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return keelstone::win32::InsertHandle(std::make_shared<EventSourceObject>(keelstone::win32::ToUtf8(lpSourceName)));
}

// The handle is looked up before the injected failure is checked. Category, user SID and raw data
// are ignored: source App, type 1, id 1000 and one string x give the line
// {"source":"App","type":1,"id":1000,"strings":["x"]} and a newline.
extern "C" BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD /*wCategory*/, DWORD dwEventID,
                                    PSID /*lpUserSid*/, WORD wNumStrings, DWORD /*dwDataSize*/,
                                    LPCWSTR* lpStrings, LPVOID /*lpRawData*/) {
  auto source = keelstone::win32::LookupHandleAs<EventSourceObject>(hEventLog, HandleKind::kEventSource);
  if (!source) return FALSE;
  if (keelstone::win32::FailInjected("ReportEventW")) return FALSE;
  // Zero strings with a null array is accepted and gives an empty strings array.
  if (wNumStrings > 0 && lpStrings == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
  json.StartObject();
  json.Key("source");
  json.String(source->source().c_str(), static_cast<rapidjson::SizeType>(source->source().size()));
  json.Key("type");
  json.Uint(wType);
  json.Key("id");
  json.Uint(dwEventID);
  json.Key("strings");
  json.StartArray();
  for (WORD i = 0; i < wNumStrings; ++i) {
    const std::string text = keelstone::win32::ToUtf8(lpStrings[i]);
    json.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  }
  json.EndArray();
  json.EndObject();
  // The newline is added before the single write, so a line and its terminator are never split
  // between reporters.
  std::string line(buffer.GetString(), buffer.GetSize());
  line.push_back('\n');
  const DWORD error = keelstone::win32::AppendToApplicationLog(line);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// The kind check keeps this from removing a handle of any other kind.
extern "C" BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) {
  if (!keelstone::win32::LookupHandleAs<EventSourceObject>(hEventLog, HandleKind::kEventSource)) return FALSE;
  keelstone::win32::RemoveHandle(hEventLog);
  return TRUE;
}
