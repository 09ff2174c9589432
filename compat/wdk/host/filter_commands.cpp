// Host commands of the Filter Manager stand-in:
//   volume add nt=<NT name> [dos=<X:>] [guid=<\??\Volume{...}>] fs=<NTFS|FAT32|...> root=<folder>
//   volume remove nt=<name> | volume detach nt=<name> [filter=<driver>]
//   instances
//   file <open|rename|link|delete|setinfo> pid=<n> path=<path> [access= disposition= options= to=
//        class= kernel=1 paging=1 nosecurity=1 namefail= destfail= tunnel= unsafe=1 draining=1]
// answering "status 0x%08x" for file requests.
#include <cstdio>
#include <map>
#include <sstream>

#include "compat/wdk/filter_manager_sim.h"
#include "compat/wdk/host/host_commands.h"
#include "compat/wdk/kernel_internal.h"

namespace keelstone::wdk {
namespace {

// Prints the status as its 32-bit pattern in eight zero-padded hex digits, so an error code shows
// as 0xC0000034 rather than as a negative number.
std::string Hex(NTSTATUS status) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%08x", static_cast<unsigned>(status));
  return buffer;
}

// Base 0 lets "0x20" give 32, "010" give 8 and "10" give 10. The whole text must be consumed, so
// "12ab" fails, and the exceptions std::stoull throws on empty or out-of-range text become false.
bool Number(const std::string& text, uint64_t* value) {
  try {
    size_t used = 0;
    *value = std::stoull(text, &used, 0);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

// "key=value" words; a value in double quotes may hold spaces.
std::map<std::string, std::string> Options(std::istringstream& in) {
  std::map<std::string, std::string> options;
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string value = word.substr(eq + 1);
    if (!value.empty() && value.front() == '"') {
      value.erase(0, 1);
      // For `root="/srv/My Files"` the word read is `root="/srv/My`. Characters, spaces included,
      // are then appended one at a time until the value ends in a quote, which gives `/srv/My
      // Files` once the quote is dropped. An unclosed quote takes the rest of the line.
      while (value.empty() || value.back() != '"') {
        int c = in.get();
        if (c == EOF) break;
        value += static_cast<char>(c);
      }
      if (!value.empty() && value.back() == '"') value.pop_back();
    }
    options[word.substr(0, eq)] = value;
  }
  return options;
}

std::string VolumeCommand(std::istringstream& in) {
  std::string verb;
  in >> verb;
  auto options = Options(in);
  // This check comes before the verb is looked at, so every verb, even a misspelt one, first needs
  // nt=.
  if (!options.count("nt")) return "error nt= is required";
  std::u16string nt = Utf8ToUtf16(options["nt"]);
  if (verb == "add") {
    if (!options.count("root")) return "error root= is required";
    VolumeSpec spec;
    spec.nt_name = nt;
    spec.dos_name = Utf8ToUtf16(options["dos"]);
    spec.guid_path = Utf8ToUtf16(options["guid"]);
    spec.fs_type = Utf8ToUtf16(options.count("fs") ? options["fs"] : "NTFS");
    spec.native_root = options["root"];
    // The outcome of the mount is not inspected: add answers "ok" whenever nt= and root= are
    // present.
    MountVolume(spec);
    return "ok";
  }
  if (verb == "remove") {
    NTSTATUS status = DismountVolume(nt);
    return NT_SUCCESS(status) ? "ok" : "error " + Hex(status);
  }
  if (verb == "detach") {
    // Without filter= the detach names a fixed default filter. A failure answers "refused" rather
    // than "error", which keeps a declined detach apart from a failed dismount.
    std::string filter = options.count("filter") ? options["filter"] : "ostrikfs";
    NTSTATUS status = DetachFilterInstance(filter, nt);
    return NT_SUCCESS(status) ? "ok" : "refused " + Hex(status);
  }
  return "error usage: volume add|remove|detach nt=<name> ...";
}

std::string InstancesCommand() {
  std::string out;
  // One line per instance, giving the filter name, the volume and the file-system type separated
  // by spaces; the answer is "none" when the list is empty.
  for (const FilterInstanceInfo& i : FilterInstances()) {
    out += i.filter + " " + Utf16ToUtf8(i.volume.data(), i.volume.size()) + " " +
           Utf16ToUtf8(i.fs_type.data(), i.fs_type.size()) + "\n";
  }
  return out.empty() ? "none" : out;
}

std::string FileCommand(std::istringstream& in) {
  std::string verb;
  in >> verb;
  static const std::map<std::string, FileOperation::Kind> kinds = {
      {"open", FileOperation::Kind::kOpen},     {"rename", FileOperation::Kind::kRename},
      {"link", FileOperation::Kind::kLink},     {"delete", FileOperation::Kind::kDelete},
      {"setinfo", FileOperation::Kind::kSetInfo}};
  auto kind = kinds.find(verb);
  if (kind == kinds.end()) return "error usage: file open|rename|link|delete|setinfo pid=<n> path=<path> ...";
  auto options = Options(in);
  FileOperation op;
  op.kind = kind->second;
  uint64_t number = 0;
  // pid= must parse in full, so "pid=abc" gets the same answer as a missing pid=.
  if (!options.count("pid") || !Number(options["pid"], &op.pid)) return "error pid= is required";
  if (!options.count("path")) return "error path= is required";
  op.path = Utf8ToUtf16(options["path"]);
  // Returns true when the key is absent, leaving *out untouched, or when its value parses; it is
  // false only for a value that is present but malformed.
  auto number_of = [&](const char* key, uint64_t* out) {
    return !options.count(key) || Number(options[key], out);
  };
  // number is preloaded with the field's current value, so an absent option writes that same value
  // back and the FileOperation default stays. Without the preload, the previous option's number
  // would carry over into this field.
  number = op.access;
  if (!number_of("access", &number)) return "error access= expects a number";
  op.access = static_cast<ACCESS_MASK>(number);
  number = op.disposition;
  if (!number_of("disposition", &number)) return "error disposition= expects a number";
  op.disposition = static_cast<ULONG>(number);
  number = op.options;
  if (!number_of("options", &number)) return "error options= expects a number";
  op.options = static_cast<ULONG>(number);
  if (options.count("class")) {
    if (!Number(options["class"], &number)) return "error class= expects a number";
    op.info_class = static_cast<ULONG>(number);
  }
  // Both keys share one parse, and the conditional picks the field that receives it:
  // namefail=0xC0000034 sets name_failure, while destfail= sets dest_failure.
  for (const char* key : {"namefail", "destfail"}) {
    if (!options.count(key)) continue;
    if (!Number(options[key], &number)) return std::string("error ") + key + "= expects a status";
    (std::string(key) == "namefail" ? op.name_failure : op.dest_failure) = static_cast<NTSTATUS>(number);
  }
  op.to = Utf8ToUtf16(options["to"]);
  op.tunnel = Utf8ToUtf16(options["tunnel"]);
  // A flag counts only when written exactly as "1"; "true" or "yes" leave it false.
  op.kernel = options["kernel"] == "1";
  op.paging = options["paging"] == "1";
  op.no_security = options["nosecurity"] == "1";
  op.unsafe = options["unsafe"] == "1";
  op.draining = options["draining"] == "1";
  NTSTATUS status = RunFileOperation(op);
  // The reply is built only after WaitFilterWorkItems returns, so the status line comes back after
  // that wait.
  WaitFilterWorkItems();
  return "status " + Hex(status);
}

// Runs during static initialization, so these three words are registered before any command line
// reaches RunHostCommand; the bool itself is never read.
const bool g_registered = [] {
  RegisterHostCommand("volume", [](std::istringstream& in) { return VolumeCommand(in); });
  RegisterHostCommand("instances", [](std::istringstream&) { return InstancesCommand(); });
  RegisterHostCommand("file", [](std::istringstream& in) { return FileCommand(in); });
  return true;
}();

}  // namespace
}  // namespace keelstone::wdk
