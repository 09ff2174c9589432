/*
 * Turns one text command line into one text answer. RunHostCommand reads the first word and looks
 * it up in a registry that other files fill through RegisterHostCommand; if no handler is
 * registered for that word, it dispatches to the built-in commands, each of which reads its own
 * arguments from the same stream and calls into the simulated kernel. Registered handlers are
 * consulted first, so one can take over a built-in word. Two pieces of shared state each have
 * their own mutex: the handler registry and the per-filter instance counts that filter-instances
 * sets and reads.
 */
#include "compat/wdk/host/host_commands.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "compat/wdk/kernel_internal.h"

namespace keelstone::wdk {
namespace {

std::string Hex(NTSTATUS status) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08x", static_cast<unsigned>(status));
  return buffer;
}

// Signed base-0 parse: "-1", "0x10" (16) and "017" (15) are accepted, trailing text such as "5s"
// is rejected, and the exceptions std::stoll throws become false.
bool ParseNumber(const std::string& text, int64_t* value) {
  try {
    size_t used = 0;
    *value = std::stoll(text, &used, 0);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

// "key=value" words; a value in double quotes may hold spaces (no escapes: paths keep their
// backslashes), and the key "cmdline" takes the rest of the line.
std::map<std::string, std::string> Options(std::istringstream& in) {
  std::map<std::string, std::string> options;
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string key = word.substr(0, eq);
    std::string value = word.substr(eq + 1);
    // The value takes the rest of the line as it stands, because getline starts right after the
    // word. So `cmdline=a "b c"` gives `a "b c"` with its spaces and quotes kept, and any option
    // written after cmdline= becomes part of it.
    if (key == "cmdline") {
      std::string rest;
      std::getline(in, rest);
      value += rest;
    } else if (!value.empty() && value.front() == '"') {
      value.erase(0, 1);
      // For `image="C:\Program Files\x.exe"` the word read ends at `C:\Program`. Characters are
      // then appended until the value ends in a quote, which is dropped; an unclosed quote takes
      // the rest of the line. A repeated key keeps its last value.
      while (value.empty() || value.back() != '"') {
        int c = in.get();
        if (c == EOF) break;
        value += static_cast<char>(c);
      }
      if (!value.empty() && value.back() == '"') value.pop_back();
    }
    options[key] = value;
  }
  return options;
}

// UTF-16 units as four hex digits each, so that any command line (tabs, line feeds, unpaired
// surrogates) travels in one field unchanged.
std::string HexUnits(const std::u16string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 4);
  // Each unit becomes four hex digits, most significant first: u"A\t" (0x0041, 0x0009) becomes
  // "00410009".
  for (char16_t unit : text) {
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(unit >> shift) & 0xf]);
  }
  return out;
}

// One process a line, fields separated by tabs (image paths contain spaces): pid, parent,
// creator, creation FILETIME, exited (0/1), exit status, owner SID, NT image, Win32 image,
// held (0/1), command line (hex UTF-16 units).
std::string ProcessLine(const ProcessInfo& p) {
  // The exit status is printed as unsigned decimal, so 0xC0000005 appears as 3221225477.
  return std::to_string(p.pid) + "\t" + std::to_string(p.parent) + "\t" + std::to_string(p.creator) +
         "\t" + std::to_string(p.create_time) + "\t" + (p.exited ? "1" : "0") + "\t" +
         std::to_string(static_cast<uint32_t>(p.exit_status)) + "\t" + p.owner_sid + "\t" +
         Utf16ToUtf8(p.nt_image.data(), p.nt_image.size()) + "\t" +
         Utf16ToUtf8(p.win32_image.data(), p.win32_image.size()) + "\t" + (p.held ? "1" : "0") + "\t" +
         HexUnits(p.command_line) + "\n";
}

std::string ListProcessesText() {
  std::string out;
  for (const auto& p : ListProcesses()) out += ProcessLine(p);
  return out;
}

std::string ProcessCommand(std::istringstream& in) {
  std::string verb;
  in >> verb;
  if (verb == "create") {
    auto options = Options(in);
    ProcessSpec spec;
    int64_t number = 0;
    // A creator, parent or pid that is absent or fails to parse is ignored and keeps the
    // ProcessSpec default, whereas a missing image= refuses the command.
    if (options.count("creator") && ParseNumber(options["creator"], &number)) spec.creator = static_cast<uint64_t>(number);
    if (options.count("parent") && ParseNumber(options["parent"], &number)) spec.parent = static_cast<uint64_t>(number);
    if (options.count("pid") && ParseNumber(options["pid"], &number)) spec.pid = static_cast<uint64_t>(number);
    if (options.count("owner")) spec.owner_sid = options["owner"];
    if (!options.count("image")) return "error image= is required";
    spec.nt_image = Utf8ToUtf16(options["image"]);
    if (options.count("win32")) spec.win32_image = Utf8ToUtf16(options["win32"]);
    if (options.count("cmdline")) spec.command_line = Utf8ToUtf16(options["cmdline"]);
    // name_available is on unless given as "0", while subsystem is off unless given as "1".
    spec.file_open_name_available = options["name_available"] != "0";
    spec.subsystem_process = options["subsystem"] == "1";
    CreateProcessResult result = CreateProcess(spec);
    if (!NT_SUCCESS(result.status)) return "denied " + Hex(result.status);
    return "pid " + std::to_string(result.pid);
  }
  if (verb == "get") {
    int64_t pid = 0;
    std::string text;
    // The pid is one word; hex is accepted, and a negative number is cast to uint64_t.
    if (!(in >> text) || !ParseNumber(text, &pid)) return "error pid expected";
    auto record = FindProcessRecord(static_cast<uint64_t>(pid));
    return record ? ProcessLine(*record) : "none";
  }
  if (verb == "hold" || verb == "release") {
    int64_t pid = 0;
    std::string text;
    if (!(in >> text) || !ParseNumber(text, &pid)) return "error pid expected";
    NTSTATUS status = verb == "hold" ? HoldProcess(static_cast<uint64_t>(pid)) : ReleaseProcess(static_cast<uint64_t>(pid));
    return NT_SUCCESS(status) ? "ok" : "error " + Hex(status);
  }
  if (verb == "exit") {
    int64_t pid = 0;
    int64_t code = 0;
    std::string text;
    if (!(in >> text) || !ParseNumber(text, &pid)) return "error pid expected";
    // The exit code is optional and defaults to 0, but when given it must parse. Hex 0xC0000005
    // parses as 3221225477 and wraps to the negative NTSTATUS with that bit pattern when cast to
    // 32 bits.
    if (in >> text && !ParseNumber(text, &code)) return "error exit code expected";
    NTSTATUS status = ExitProcess(static_cast<uint64_t>(pid), static_cast<NTSTATUS>(code));
    return NT_SUCCESS(status) ? "ok" : "error " + Hex(status);
  }
  return "error unknown process command";
}

// Volume instances per filter name, as FilterInstanceFindFirst reports them, until a Filter
// Manager stand-in registers real ones: "filter-instances NAME" answers the count (0 for a name
// never set), "filter-instances NAME COUNT" sets it.
std::mutex g_filter_instances_mutex;
std::map<std::string, unsigned long> g_filter_instances;

std::string FilterInstancesCommand(std::istream& in) {
  std::string name;
  if (!(in >> name)) return "error usage: filter-instances <name> [count]";
  unsigned long count = 0;
  std::lock_guard<std::mutex> lock(g_filter_instances_mutex);
  // If the second word is missing or not a number, the command falls through to the query and
  // answers the stored count.
  if (in >> count) {
    g_filter_instances[name] = count;
    return "ok";
  }
  const auto found = g_filter_instances.find(name);
  return std::to_string(found == g_filter_instances.end() ? 0 : found->second);
}

ULONG TagFromText(const std::string& text) {
  ULONG tag = 0;
  // Packs up to four characters with the first in the highest byte: "Abcd" gives 0x41626364 and
  // "ab" gives 0x6162. Characters past the fourth are ignored.
  for (size_t i = 0; i < 4 && i < text.size(); ++i) tag = (tag << 8) | static_cast<uint8_t>(text[i]);
  return tag;
}

}  // namespace

namespace {
std::mutex g_commands_mutex;
// The map is created on first use and never destroyed. It therefore exists whenever another file's
// static initializer calls RegisterHostCommand, in whatever order files are initialized, and it
// stays usable during teardown.
std::map<std::string, HostCommandHandler>& Commands() {
  static auto* commands = new std::map<std::string, HostCommandHandler>();
  return *commands;
}
}  // namespace

void RegisterHostCommand(const std::string& word, HostCommandHandler handler) {
  std::lock_guard<std::mutex> lock(g_commands_mutex);
  // Registering the same word again replaces the earlier handler.
  Commands()[word] = std::move(handler);
}

std::string RunHostCommand(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  // The handler is copied out under the lock and run after the lock is released. A slow handler
  // then does not block other lookups, and a handler that itself calls RegisterHostCommand does
  // not deadlock on the non-recursive mutex.
  HostCommandHandler extension;
  {
    std::lock_guard<std::mutex> lock(g_commands_mutex);
    auto it = Commands().find(command);
    if (it != Commands().end()) extension = it->second;
  }
  if (extension) return extension(in);
  if (command == "ping") return "pong";
  if (command == "filter-instances") return FilterInstancesCommand(in);
  if (command == "remove-lock-waiters") return std::to_string(RemoveLockWaiters());
  if (command == "load") {
    std::string name;
    std::string path;
    if (!(in >> name >> path)) return "error usage: load <name> <driver.so>";
    std::string error;
    NTSTATUS status = LoadDriverFile(name, path, &error);
    if (!NT_SUCCESS(status)) return "error " + Hex(status) + (error.empty() ? "" : " " + error);
    return "ok";
  }
  if (command == "unload" || command == "unload-forced") {
    std::string name;
    if (!(in >> name)) return "error usage: " + command + " <name>";
    // A plain unload waits, as on Windows, until the driver's handles are closed and its
    // requests are done; the host says what it waits for.
    UnloadReport report =
        command == "unload"
            ? UnloadDriver(name, [](const std::string& what) {
                // Only the plain unload reports, on stderr, what it is waiting for; the forced
                // unload takes no callback.
                std::fprintf(stderr, "ostrik-kernel-host: %s\n", what.c_str());
              })
            : ForceUnloadDriver(name);
    // A driver that is not loaded is the only case with its own answer; every other outcome is the
    // report's own text.
    if (report.status == STATUS_OBJECT_NAME_NOT_FOUND) return "error not loaded";
    return report.Text();
  }
  if (command == "unload-mandatory") {
    // As at system shutdown: the driver cannot refuse; it waits as a plain unload does.
    std::string name;
    if (!(in >> name)) return "error usage: unload-mandatory <name>";
    UnloadReport report = ShutdownUnloadDriver(name, false);
    if (report.status == STATUS_OBJECT_NAME_NOT_FOUND) return "error not loaded";
    return report.Text();
  }
  if (command == "transfer") {
    // "transfer <driver> short|garbled [count]": the next completions with output reach their
    // issuer damaged (a driver's faulty transfer); "transfer armed": how many are still to come.
    std::string driver;
    std::string kind;
    int64_t count = 1;
    std::string text;
    if (!(in >> driver)) return "error usage: transfer <driver> short|garbled [count] | transfer armed";
    // "armed" is checked before the kind is read, so it works only as a query word and cannot name
    // a driver.
    if (driver == "armed") return std::to_string(ArmedTransferFaults());
    if (!(in >> kind) || (kind != "short" && kind != "garbled")) {
      return "error usage: transfer <driver> short|garbled [count]";
    }
    // The count is optional and defaults to 1. When given, it must be a whole number of at least
    // 1, so "0" and "-2" are refused.
    if (in >> text && (!ParseNumber(text, &count) || count < 1)) return "error count expected";
    InjectTransferFault(driver, kind == "short" ? TransferFault::kShort : TransferFault::kGarbled,
                        static_cast<int>(count));
    return "ok";
  }
  if (command == "completed") {
    // "completed [driver]": every completed request of that driver (all when none is named), one
    // "driver major control_code status information" line each, codes in hex; "completed clear".
    std::string driver;
    in >> driver;
    // "clear" is tested before any filtering, so a driver named clear cannot be listed on its own.
    // With no word at all the filter is empty and every driver's requests are listed.
    if (driver == "clear") {
      ClearCompletedRequests();
      return "ok";
    }
    std::string out;
    for (const auto& request : CompletedRequests()) {
      if (!driver.empty() && request.driver != driver) continue;
      char line[160];
      // The major function and the information print in decimal, and the control code and the
      // status print as eight hex digits.
      std::snprintf(line, sizeof line, "%s %u 0x%08x 0x%08x %llu\n", request.driver.c_str(),
                    static_cast<unsigned>(request.major_function), static_cast<unsigned>(request.control_code),
                    static_cast<unsigned>(request.status), static_cast<unsigned long long>(request.information));
      out += line;
    }
    return out.empty() ? "none" : out;
  }
  if (command == "unload-waiting") {
    std::string name;
    in >> name;
    return UnloadWaiting(name) ? "yes" : "no";
  }
  if (command == "drivers") {
    std::string out;
    for (const auto& name : LoadedDrivers()) out += name + "\n";
    return out;
  }
  if (command == "process") return ProcessCommand(in);
  if (command == "processes") return ListProcessesText();
  if (command == "log") {
    std::string verb;
    if (in >> verb && verb == "clear") {
      ClearDebugLines();
      return "ok";
    }
    std::string out;
    for (const auto& debug : DebugLines()) {
      out += std::to_string(debug.component) + " " + std::to_string(debug.level) + " " + debug.text;
      // A newline is added only when the text lacks one, so each entry ends with exactly one
      // newline.
      if (debug.text.empty() || debug.text.back() != '\n') out += "\n";
    }
    return out;
  }
  if (command == "pool") {
    std::string driver;
    in >> driver;
    std::string out;
    for (const auto& a : LivePoolAllocations(driver)) {
      // Each live allocation prints its tag in quotes, its byte count and " paged" when paged;
      // with no driver word, the empty name is passed on as it is.
      out += "'" + TagText(a.tag) + "' " + std::to_string(a.bytes) + (a.paged ? " paged\n" : "\n");
    }
    return out.empty() ? "empty" : out;
  }
  if (command == "work") {
    std::string verb;
    in >> verb;
    if (verb == "manual" || verb == "threaded") {
      SetWorkItemsManual(verb == "manual");
      return "ok";
    }
    if (verb == "run") {
      // -1 stands for no limit: with no count, or with any negative count, SIZE_MAX is passed,
      // whereas "work run 3" passes 3. The answer reports how many work items ran.
      int64_t count = -1;
      std::string text;
      if (in >> text && !ParseNumber(text, &count)) return "error count expected";
      size_t ran = RunWorkItems(count < 0 ? SIZE_MAX : static_cast<size_t>(count));
      return "ran " + std::to_string(ran);
    }
    if (verb == "pending") return std::to_string(PendingWorkItems());
    return "error usage: work manual|threaded|run [n]|pending";
  }
  if (command == "fault") {
    std::string point;
    in >> point;
    if (point == "clear") {
      ClearInjectedFailures();
      return "ok";
    }
    std::string first;
    int64_t skip = 0;
    int64_t count = 1;
    std::string text;
    // The point word is followed by a status or a pool tag, then by an optional skip (default 0)
    // and an optional count (default 1); each optional number must parse when it is present.
    if (!(in >> first)) return "error usage: fault <point> <status> [skip] [count] | fault pool <tag> [skip] [count]";
    if (in >> text && !ParseNumber(text, &skip)) return "error skip expected";
    if (in >> text && !ParseNumber(text, &count)) return "error count expected";
    if (point == "pool") {
      // The tag "any" becomes 0, and any other text is packed by TagFromText.
      InjectPoolFailure(first == "any" ? 0 : TagFromText(first), static_cast<int>(skip), static_cast<int>(count));
      return "ok";
    }
    int64_t status = 0;
    // For points other than pool, the second word must be a number, which may be hex, such as
    // 0xC000009A.
    if (!ParseNumber(first, &status)) return "error status expected";
    InjectFailure(point, static_cast<NTSTATUS>(status), static_cast<int>(skip), static_cast<int>(count));
    return "ok";
  }
  if (command == "threads") {
    std::string verb;
    std::string driver;
    // Both words are read before the verb is checked, so "threads held" without a driver gets the
    // usage text.
    if (!(in >> verb >> driver) || (verb != "hold" && verb != "release" && verb != "held")) {
      return "error usage: threads hold|release|held <driver>";
    }
    if (verb == "held") return std::to_string(HeldThreadsOf(driver));
    HoldDriverThreads(driver, verb == "hold");
    return "ok";
  }
  if (command == "clock") {
    std::string verb;
    // With no verb, the answer is the current FILETIME from NowFileTime.
    if (!(in >> verb)) return std::to_string(NowFileTime());
    int64_t value = 0;
    int64_t tick = 0;
    std::string text;
    if (verb == "real") {
      UseRealClock();
      return "ok";
    }
    // set and advance both need a number at this point. So an unknown verb with nothing after it
    // answers "error value expected" rather than the usage text.
    if (!(in >> text) || !ParseNumber(text, &value)) return "error value expected";
    if (verb == "set") {
      // The tick is optional and stays 0 when omitted.
      if (in >> text && !ParseNumber(text, &tick)) return "error tick expected";
      SetVirtualClock(value, tick);
      return "ok";
    }
    if (verb == "advance") {
      AdvanceClock(value);
      return "ok";
    }
    return "error usage: clock [set <filetime> [tick] | advance <100ns> | real]";
  }
  return "error unknown command";
}

}  // namespace keelstone::wdk
