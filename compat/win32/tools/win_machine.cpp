// ostrik-win-machine: builds and edits machine prefixes for tests.
//
//   ostrik-win-machine build MANIFEST OUTDIR
//       Turns a JSON manifest into a prefix in OUTDIR (run as root: objects are chowned to the
//       uids of their owners). Relative "from" folders of "trees" are taken beside the manifest.
//   ostrik-win-machine reg add KEY [/v NAME | /ve] [/t REG_SZ|REG_EXPAND_SZ|REG_MULTI_SZ]
//                          [/d DATA] [/s SEPARATOR] [/f]
//   ostrik-win-machine reg query KEY [/v NAME | /ve]
//   ostrik-win-machine reg delete KEY [/v NAME | /ve] [/f]
//       Edits the registry of the prefix named by OSTRIK_WIN_ROOT, as reg.exe does (KEY starts
//       with HKLM, HKCU, HKU, HKCR or their long names; /s splits REG_MULTI_SZ data, "\0" by
//       default).
//
// Manifest members (all optional):
//   "drives":       {"D": {"type": 3, "fs": "FAT32", "device_type": 7, "characteristics": 0}}
//   "accounts":     [{"name": "alice", "sid": "S-1-5-21-...", "uid": 1001}]
//   "admin_group":  {"name": "Administratoren", "members": ["S-1-5-21-...-500"]}
//   "environment":  {"SystemDrive": "C:"}
//   "registry":     [{"key": "HKLM\\SOFTWARE\\...", "values": [{"name": "...", "type":
//                     "REG_EXPAND_SZ", "data": "..."}]}]   (REG_MULTI_SZ data: an array;
//                     REG_DWORD/REG_QWORD: a number; REG_BINARY: hexadecimal text)
//   "directories":  [{"path": "C:\\Users\\alice", "owner": "alice"}]
//   "files":        [{"path": "...", "text": "..." | "size": 1048577, "owner": "alice"}]
//   "trees":        [{"from": "fixtures/alice", "to": "C:\\Users\\alice", "owner": "alice"}]
//   "hard_links":   [{"path": "...", "target": "..."}]
//   "symlinks":     [{"path": "...", "target": "...", "junction": true}]
//   "path_facts":   [{"path": "...", "attributes": 4096, "tag": 0}]
// An owner is an account's name or "SYSTEM"; without one, objects belong to SYSTEM (root).
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "compat/win32/machine_facts.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {
namespace {

namespace fs = std::filesystem;

// Thrown by Fail and caught only in BuildCommand, which prints the message and returns 1. The
// build stops at the first failure, and everything written until then stays in the prefix.
struct BuildError {
  std::string message;
};

[[noreturn]] void Fail(const std::string& message) { throw BuildError{message}; }

// Only the bytes A to Z change, so multibyte UTF-8 letters keep their case: "ÄLICE" becomes
// "Älice". Account names are matched case-insensitively for ASCII only.
std::string AsciiLowerUtf8Text(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return text;
}

// A missing or non-text optional member comes back as an empty string, so OwnerUid treats absence
// and "" alike. The explicit length keeps embedded NUL characters.
std::string Text(const rapidjson::Value& object, const char* member, bool required = true) {
  const auto it = object.FindMember(member);
  if (it == object.MemberEnd() || !it->value.IsString()) {
    if (required) Fail(std::string("missing text member \"") + member + "\"");
    return std::string();
  }
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

uint64_t Number(const rapidjson::Value& object, const char* member, uint64_t fallback) {
  const auto it = object.FindMember(member);
  if (it == object.MemberEnd()) return fallback;
  if (!it->value.IsUint64()) Fail(std::string("member \"") + member + "\" is not a number");
  return it->value.GetUint64();
}

const rapidjson::Value* Member(const rapidjson::Value& object, const char* member) {
  const auto it = object.FindMember(member);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

std::string Native(const std::string& windows_path) {
  const ResolvedPath resolved = ResolvePath(ToWide(windows_path));
  // Only paths of the form "X:..." of file kind are accepted. "C:" alone (two characters) fails,
  // and "C:\" passes.
  if (resolved.kind != PathKind::kFile || windows_path.size() < 3 || windows_path[1] != ':') {
    Fail("not a drive path: " + windows_path);
  }
  return resolved.native_as_given;
}

void WriteFactsFile(const char* name, const std::string& content) {
  // Empty content writes nothing and does not even create the facts folder. Appending lets
  // repeated Fact calls collect many lines in one file; BuildCommand clears the folder first so a
  // rebuild starts empty.
  if (content.empty()) return;
  MakeDirectories(MachineFactsFolder());
  std::ofstream out(MachineFactsFile(name), std::ios::binary | std::ios::app);
  out << content;
  if (!out) Fail(std::string("cannot write ") + MachineFactsFile(name));
}

class Builder {
 public:
  explicit Builder(fs::path manifest_dir) : manifest_dir_(std::move(manifest_dir)) {}

  // The order matters. Accounts run before any step that names an owner, because OwnerUid finds
  // owners only in uids_ and fails otherwise. Hard links follow files and trees so their targets
  // exist. path_facts come last.
  void Build(const rapidjson::Document& manifest) {
    if (!manifest.IsObject()) Fail("the manifest is not a JSON object");
    if (const auto* drives = Member(manifest, "drives")) Drives(*drives);
    if (const auto* accounts = Member(manifest, "accounts")) Accounts(*accounts);
    if (const auto* group = Member(manifest, "admin_group")) AdminGroupFacts(*group);
    if (const auto* environment = Member(manifest, "environment")) Environment(*environment);
    if (const auto* registry = Member(manifest, "registry")) Registry(*registry);
    // The "c" drive folder is made even when the manifest lists no drives.
    MakeDirectories(MachineRoot() + "/c");
    ForEach(manifest, "directories", [&](const rapidjson::Value& d) {
      const std::string native = Native(Text(d, "path"));
      if (!MakeDirectories(native)) Fail("cannot create " + native);
      Own(native, d);
    });
    ForEach(manifest, "files", [&](const rapidjson::Value& f) { File(f); });
    ForEach(manifest, "trees", [&](const rapidjson::Value& t) { Tree(t); });
    ForEach(manifest, "hard_links", [&](const rapidjson::Value& l) {
      const std::string native = Native(Text(l, "path"));
      MakeDirectories(fs::path(native).parent_path().string());
      // The link target must already exist from an earlier "files" or "trees" entry. Hard links
      // get no owner of their own.
      if (link(Native(Text(l, "target")).c_str(), native.c_str()) != 0) Fail("cannot link " + native);
    });
    ForEach(manifest, "symlinks", [&](const rapidjson::Value& l) { Symlink(l); });
    ForEach(manifest, "path_facts", [&](const rapidjson::Value& f) {
      Fact(static_cast<DWORD>(Number(f, "attributes", 0)), static_cast<DWORD>(Number(f, "tag", 0)),
           Text(f, "path"));
    });
  }

 private:
  // An absent member is skipped. A member that is not an array, or an entry that is not an object,
  // fails the build before f runs for it.
  template <class F>
  void ForEach(const rapidjson::Value& manifest, const char* member, F&& f) {
    const auto* list = Member(manifest, member);
    if (list == nullptr) return;
    if (!list->IsArray()) Fail(std::string("\"") + member + "\" is not an array");
    for (const auto& item : list->GetArray()) {
      if (!item.IsObject()) Fail(std::string("an entry of \"") + member + "\" is not an object");
      f(item);
    }
  }

  // Writes one tab-separated line per drive: letter, type (default DRIVE_FIXED), file system
  // (default NTFS), device type (default 7), characteristics (default 0). Example: {"D": {"fs":
  // "FAT32"}} gives the line D, DRIVE_FIXED, FAT32, 7, 0. The letter keeps its case in the line,
  // but its folder under the root is lower case.
  void Drives(const rapidjson::Value& drives) {
    if (!drives.IsObject()) Fail("\"drives\" is not an object");
    std::string lines;
    for (const auto& d : drives.GetObject()) {
      const std::string letter(d.name.GetString(), d.name.GetStringLength());
      if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0])) || !d.value.IsObject()) {
        Fail("bad drive " + letter);
      }
      lines += letter + "\t" + std::to_string(Number(d.value, "type", DRIVE_FIXED)) + "\t" +
               (Member(d.value, "fs") ? Text(d.value, "fs") : std::string("NTFS")) + "\t" +
               std::to_string(Number(d.value, "device_type", 7)) + "\t" +
               std::to_string(Number(d.value, "characteristics", 0)) + "\n";
      // A DRIVE_NO_ROOT_DIR drive still gets its facts line but no folder.
      if (Number(d.value, "type", DRIVE_FIXED) != DRIVE_NO_ROOT_DIR) {
        MakeDirectories(MachineRoot() + "/" + std::string(1, static_cast<char>(std::tolower(letter[0]))));
      }
    }
    WriteFactsFile("drives", lines);
  }

  // uid must lie between 1 and UINT32_MAX, since 0 is the SYSTEM owner. The sid member is
  // required. Names that match case-insensitively keep the later uid in uids_, but both lines are
  // written.
  void Accounts(const rapidjson::Value& accounts) {
    if (!accounts.IsArray()) Fail("\"accounts\" is not an array");
    std::string lines;
    for (const auto& a : accounts.GetArray()) {
      const std::string name = Text(a, "name");
      const uint64_t uid = Number(a, "uid", 0);
      if (uid == 0 || uid > UINT32_MAX) Fail("account " + name + " needs a uid other than 0");
      uids_[AsciiLowerUtf8Text(name)] = static_cast<uint32_t>(uid);
      lines += std::to_string(uid) + "\t" + Text(a, "sid") + "\t" + name + "\n";
    }
    WriteFactsFile("accounts", lines);
  }

  void AdminGroupFacts(const rapidjson::Value& group) {
    // The first line is the group name, "Administrators" by default, followed by one member SID
    // per line. The file is written even with no members, because the name line is never empty.
    std::string lines = (Member(group, "name") ? Text(group, "name") : std::string("Administrators")) + "\n";
    if (const auto* members = Member(group, "members")) {
      if (!members->IsArray()) Fail("\"members\" is not an array");
      for (const auto& m : members->GetArray()) {
        if (!m.IsString()) Fail("a member is not a text");
        lines += std::string(m.GetString()) + "\n";
      }
    }
    WriteFactsFile("admin-group", lines);
  }

  void Environment(const rapidjson::Value& environment) {
    if (!environment.IsObject()) Fail("\"environment\" is not an object");
    std::string lines;
    for (const auto& e : environment.GetObject()) {
      if (!e.value.IsString()) Fail("an environment value is not a text");
      // Lines take the form NAME=value. GetString ends each text at its first NUL character.
      lines += std::string(e.name.GetString()) + "=" + e.value.GetString() + "\n";
    }
    WriteFactsFile("environment", lines);
  }

  void Registry(const rapidjson::Value& registry);

  void Fact(DWORD attributes, DWORD tag, const std::string& path) {
    char head[32];
    // Attributes and tag are written in hexadecimal, followed by the Windows path as given, not
    // its native form. Example: attributes 4096, tag 0 gives "1000", "0", path.
    std::snprintf(head, sizeof(head), "%x\t%x\t", attributes, tag);
    WriteFactsFile("path-facts", head + path + "\n");
  }

  uid_t OwnerUid(const rapidjson::Value& object) {
    const std::string owner = Text(object, "owner", false);
    // No owner, an empty owner or "SYSTEM" in any case maps to uid 0 (root).
    if (owner.empty() || AsciiLowerUtf8Text(owner) == "system") return 0;
    const auto it = uids_.find(AsciiLowerUtf8Text(owner));
    if (it == uids_.end()) Fail("unknown owner " + owner);
    return it->second;
  }

  void Own(const std::string& native, const rapidjson::Value& object) {
    // lchown changes a symbolic link itself rather than its target. The group is left as it is.
    if (lchown(native.c_str(), OwnerUid(object), static_cast<gid_t>(-1)) != 0) {
      Fail("cannot give " + native + " its owner: " + std::strerror(errno));
    }
  }

  void File(const rapidjson::Value& f) {
    const std::string native = Native(Text(f, "path"));
    MakeDirectories(fs::path(native).parent_path().string());
    std::ofstream out(native, std::ios::binary | std::ios::trunc);
    if (Member(f, "size") != nullptr) {
      // A generated file of that many bytes: lines of text, so that it reads as a document.
      const uint64_t size = Number(f, "size", 0);
      const std::string line = std::string(63, 'x') + "\n";
      for (uint64_t written = 0; written < size; written += line.size()) {
        out.write(line.data(), static_cast<std::streamsize>(std::min<uint64_t>(line.size(), size - written)));
      }
    } else {
      out << Text(f, "text");
    }
    out.close();
    // Checked after close, so a file that never opened is caught here too.
    if (!out) Fail("cannot write " + native);
    Own(native, f);
  }

  void Tree(const rapidjson::Value& t) {
    // An absolute "from" replaces manifest_dir_ under path operator/, so absolute folders work as
    // given.
    const fs::path from = manifest_dir_ / Text(t, "from");
    const std::string to = Native(Text(t, "to"));
    MakeDirectories(to);
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) Fail("cannot copy " + from.string() + ": " + ec.message());
    Own(to, t);
    // Every copied entry gets the owner, and so does any entry already present under "to".
    // Iterator failures throw std::filesystem errors, which BuildCommand catches as
    // std::exception.
    for (const auto& entry : fs::recursive_directory_iterator(to)) Own(entry.path().string(), t);
  }

  void Symlink(const rapidjson::Value& l) {
    const std::string path = Text(l, "path");
    const std::string native = Native(path);
    MakeDirectories(fs::path(native).parent_path().string());
    // The link holds the native form of the target. Symbolic links get no owner.
    if (symlink(Native(Text(l, "target")).c_str(), native.c_str()) != 0) {
      Fail("cannot make the link " + native + ": " + std::strerror(errno));
    }
    const auto* junction = Member(l, "junction");
    // A junction differs from a symlink only by its path-facts line with
    // IO_REPARSE_TAG_MOUNT_POINT and attributes 0. A non-boolean "junction" is ignored.
    if (junction != nullptr && junction->IsBool() && junction->GetBool()) {
      Fact(0, IO_REPARSE_TAG_MOUNT_POINT, path);
    }
  }

  fs::path manifest_dir_;
  // Lowercased account name to uid, filled by Accounts and read by OwnerUid.
  std::map<std::string, uint32_t> uids_;
};

// "HKLM\\a\\b" into the predefined key and "a\\b".
bool SplitKey(const std::wstring& text, HKEY* root, std::wstring* sub) {
  const size_t slash = text.find(L'\\');
  // The root name is matched case-insensitively. Without a backslash the sub-key is empty and the
  // predefined key itself is meant: "HKCU" gives HKEY_CURRENT_USER and "".
  const std::wstring head = AsciiLower(text.substr(0, slash));
  *sub = slash == std::wstring::npos ? std::wstring() : text.substr(slash + 1);
  if (head == L"hklm" || head == L"hkey_local_machine") {
    *root = HKEY_LOCAL_MACHINE;
  } else if (head == L"hkcu" || head == L"hkey_current_user") {
    *root = HKEY_CURRENT_USER;
  } else if (head == L"hku" || head == L"hkey_users") {
    *root = HKEY_USERS;
  } else if (head == L"hkcr" || head == L"hkey_classes_root") {
    *root = HKEY_CLASSES_ROOT;
  } else {
    return false;
  }
  return true;
}

DWORD TypeOfName(const std::string& name) {
  // Matching is case-sensitive, so "reg_sz" is unknown.
  static const std::map<std::string, DWORD> kTypes = {
      {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_MULTI_SZ", REG_MULTI_SZ},
      {"REG_DWORD", REG_DWORD}, {"REG_QWORD", REG_QWORD},         {"REG_BINARY", REG_BINARY},
      {"REG_NONE", REG_NONE}};
  const auto it = kTypes.find(name);
  // (DWORD)-1 for an unknown name doubles as SetValue's "create the key only" marker.
  return it == kTypes.end() ? static_cast<DWORD>(-1) : it->second;
}

std::string NameOfType(DWORD type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_DWORD: return "REG_DWORD";
    case REG_QWORD: return "REG_QWORD";
    case REG_BINARY: return "REG_BINARY";
    // Any type not listed, such as REG_LINK, prints as REG_NONE.
    default: return "REG_NONE";
  }
}

// Each string is NUL-terminated, and multi adds one more NUL. {"a","b"} with multi gives a\0b\0\0,
// five WCHARs. {"ab"} without it gives three. An empty list with multi gives a single NUL.
std::vector<BYTE> StringData(const std::vector<std::wstring>& strings, bool multi) {
  std::wstring all;
  for (const std::wstring& s : strings) {
    all += s;
    all += L'\0';
  }
  if (multi) all += L'\0';
  std::vector<BYTE> bytes(all.size() * sizeof(WCHAR));
  std::memcpy(bytes.data(), all.data(), bytes.size());
  return bytes;
}

LSTATUS SetValue(const std::wstring& key_text, const std::wstring& name, DWORD type, const std::vector<BYTE>& data) {
  HKEY root;
  std::wstring sub;
  if (!SplitKey(key_text, &root, &sub)) return ERROR_INVALID_PARAMETER;
  HKEY key;
  // The key is opened if present and created otherwise. An empty name sets the key's default
  // value.
  LSTATUS status = RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                                   &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  // With the (DWORD)-1 marker only the key is made, and the creation status is returned.
  if (type != static_cast<DWORD>(-1)) {
    status = RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, type, data.data(),
                            static_cast<DWORD>(data.size()));
  }
  RegCloseKey(key);
  return status;
}

void Builder::Registry(const rapidjson::Value& registry) {
  if (!registry.IsArray()) Fail("\"registry\" is not an array");
  for (const auto& k : registry.GetArray()) {
    if (!k.IsObject()) Fail("a registry entry is not an object");
    const std::wstring key = ToWide(Text(k, "key"));
    // The key is created first, so an entry with no "values" still leaves an empty key.
    if (SetValue(key, L"", static_cast<DWORD>(-1), {}) != ERROR_SUCCESS) Fail("cannot create " + Text(k, "key"));
    const auto* values = Member(k, "values");
    if (values == nullptr) continue;
    if (!values->IsArray()) Fail("\"values\" is not an array");
    for (const auto& v : values->GetArray()) {
      const std::string type_name = Text(v, "type");
      const DWORD type = TypeOfName(type_name);
      const auto* data = Member(v, "data");
      std::vector<BYTE> bytes;
      // REG_SZ and REG_EXPAND_SZ require text data; a missing one fails the build.
      if (type == REG_SZ || type == REG_EXPAND_SZ) {
        bytes = StringData({ToWide(Text(v, "data"))}, false);
      } else if (type == REG_MULTI_SZ) {
        std::vector<std::wstring> strings;
        if (data == nullptr || !data->IsArray()) Fail("REG_MULTI_SZ data is an array of texts");
        // Non-text array elements become empty strings rather than failing.
        for (const auto& s : data->GetArray()) strings.push_back(ToWide(s.IsString() ? s.GetString() : ""));
        bytes = StringData(strings, true);
      } else if (type == REG_DWORD || type == REG_QWORD) {
        const uint64_t n = Number(v, "data", 0);
        bytes.resize(type == REG_DWORD ? 4 : 8);
        // REG_DWORD keeps the first four bytes of the 64-bit number, which is the low half on a
        // little-endian host.
        std::memcpy(bytes.data(), &n, bytes.size());
      } else if (type == REG_BINARY) {
        const std::string hex = Text(v, "data");
        // Two hexadecimal digits make one byte, and an odd trailing digit is dropped: "0A1" gives
        // {0x0A}. A non-hex pair makes stoul throw, and BuildCommand reports it.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      } else {
        // REG_NONE is known to TypeOfName but still lands here, so manifests cannot set it.
        Fail("unknown value type " + type_name);
      }
      if (SetValue(key, ToWide(Text(v, "name", false)), type, bytes) != ERROR_SUCCESS) {
        Fail("cannot set a value of " + Text(k, "key"));
      }
    }
  }
}

int BuildCommand(const std::string& manifest_path, const std::string& out_dir) {
  std::ifstream in(manifest_path, std::ios::binary);
  if (!in) {
    std::cerr << "ostrik-win-machine: cannot read " << manifest_path << "\n";
    return 1;
  }
  std::stringstream content;
  content << in.rdbuf();
  rapidjson::Document manifest;
  manifest.Parse(content.str().c_str());
  if (manifest.HasParseError()) {
    std::cerr << "ostrik-win-machine: " << manifest_path << " is not JSON\n";
    return 1;
  }
  std::error_code ec;
  // Errors here are ignored; a directory that cannot be made shows up later as a build failure.
  fs::create_directories(out_dir, ec);
  const std::string root = fs::absolute(out_dir).lexically_normal().string();
  // The prefix is named by this variable, as the reg commands use it, so it is set before the
  // facts folder is cleared and before any Builder step runs.
  setenv("OSTRIK_WIN_ROOT", root.c_str(), 1);
  // Facts files are opened for appending, so without this removal a second build would duplicate
  // every line.
  fs::remove_all(MachineFactsFolder(), ec);  // a rebuild replaces the facts instead of adding to them
  try {
    Builder(fs::absolute(manifest_path).parent_path()).Build(manifest);
  } catch (const BuildError& e) {
    std::cerr << "ostrik-win-machine: " << e.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "ostrik-win-machine: " << e.what() << "\n";
    return 1;
  }
  // Build errors return 1; only usage errors in main return 2.
  return 0;
}

LSTATUS DeleteTree(HKEY root, const std::wstring& sub) {
  HKEY key;
  LSTATUS status = RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::wstring> children;
  // Child names are collected and the key is closed before any deletion, so deleting does not
  // shift the enumeration indexes. Enumeration stops at the first non-success, including a name
  // too long for 256 WCHARs.
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    children.emplace_back(name, length);
  }
  RegCloseKey(key);
  // Children go depth-first before their parent, and the first failure stops the whole deletion.
  for (const std::wstring& child : children) {
    status = DeleteTree(root, sub + L"\\" + child);
    if (status != ERROR_SUCCESS) return status;
  }
  return RegDeleteKeyExW(root, sub.c_str(), KEY_WOW64_64KEY, 0);
}

void PrintValue(const std::wstring& name, DWORD type, const std::vector<BYTE>& data) {
  std::string text;
  // Trailing NULs are dropped and inner ones are shown as the two characters \0: a\0b\0\0 prints
  // as a\0b.
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    std::wstring wide(data.size() / sizeof(WCHAR), L'\0');
    std::memcpy(wide.data(), data.data(), wide.size() * sizeof(WCHAR));
    while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
    for (wchar_t& c : wide) {
      if (c == L'\0') c = L'\n';  // reg.exe shows the separator as \0
    }
    text = ToUtf8(wide);
    size_t at = 0;
    while ((at = text.find('\n', at)) != std::string::npos) text.replace(at, 1, "\\0");
  } else if (type == REG_DWORD && data.size() == 4) {
    uint32_t v;
    std::memcpy(&v, data.data(), 4);
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%x", v);
    text = buffer;
  } else {
    // Each byte becomes two upper-case hexadecimal digits: {0x0A, 0xFF} prints as 0AFF. REG_QWORD
    // is dumped this way too.
    static const char kHex[] = "0123456789ABCDEF";
    for (BYTE b : data) {
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
  }
  std::cout << "    " << (name.empty() ? "(Default)" : ToUtf8(name)) << "    " << NameOfType(type) << "    "
            << text << "\n";
}

int RegCommand(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: ostrik-win-machine reg add|query|delete KEY [/v NAME|/ve] [/t TYPE] [/d DATA] [/s SEP] [/f]\n";
    return 1;
  }
  // Verb and options are matched case-insensitively; the key text is passed on as typed.
  const std::string verb = AsciiLowerUtf8Text(argv[2]);
  const std::wstring key_text = ToWide(argv[3]);
  std::wstring value_name;
  bool has_value = false;
  std::string type_name = "REG_SZ";
  std::string data;
  // The default separator is the two characters backslash and 0, not a NUL. Typing a\0b with /t
  // REG_MULTI_SZ yields "a" and "b".
  std::string separator = "\\0";
  for (int i = 4; i < argc; ++i) {
    const std::string option = AsciiLowerUtf8Text(argv[i]);
    // An option that needs an argument but comes last is reported as unknown. A later /v or /ve
    // replaces an earlier one.
    const bool has_arg = i + 1 < argc;
    if (option == "/v" && has_arg) {
      value_name = ToWide(argv[++i]);
      has_value = true;
    } else if (option == "/ve") {
      value_name.clear();
      has_value = true;
    } else if (option == "/t" && has_arg) {
      type_name = argv[++i];
    } else if (option == "/d" && has_arg) {
      data = argv[++i];
    } else if (option == "/s" && has_arg) {
      separator = argv[++i];
    } else if (option == "/f") {
      // reg.exe asks before overwriting without /f; this tool never asks.
    } else {
      std::cerr << "ostrik-win-machine: unknown option " << argv[i] << "\n";
      return 1;
    }
  }
  HKEY root;
  std::wstring sub;
  if (!SplitKey(key_text, &root, &sub)) {
    std::cerr << "ostrik-win-machine: invalid key name\n";
    return 1;
  }
  if (verb == "add") {
    // Without /v or /ve only the key is created, as with reg.exe add KEY.
    const DWORD type = has_value ? TypeOfName(type_name) : static_cast<DWORD>(-1);
    if (has_value && type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) {
      std::cerr << "ostrik-win-machine: only REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ values\n";
      return 1;
    }
    std::vector<std::wstring> strings;
    if (type == REG_MULTI_SZ) {
      size_t start = 0;
      // Empty data gives no strings at all. A trailing separator yields a final empty string:
      // "x\0" gives "x" and "", stored as x\0\0\0.
      while (!data.empty()) {
        const size_t at = data.find(separator, start);
        strings.push_back(ToWide(data.substr(start, at == std::string::npos ? std::string::npos : at - start)));
        if (at == std::string::npos) break;
        start = at + separator.size();
      }
    } else {
      strings.push_back(ToWide(data));
    }
    const LSTATUS status = SetValue(key_text, value_name, type, has_value ? StringData(strings, type == REG_MULTI_SZ)
                                                                         : std::vector<BYTE>());
    if (status != ERROR_SUCCESS) {
      std::cerr << "ostrik-win-machine: error " << status << "\n";
      return 1;
    }
    std::cout << "The operation completed successfully.\n";
    return 0;
  }
  if (verb == "delete") {
    LSTATUS status;
    // With a value name, only that value goes (an empty name means the default value). Without
    // one, the key and all its subkeys go through DeleteTree. Every failure prints the same
    // message.
    if (has_value) {
      HKEY key;
      status = RegOpenKeyExW(root, sub.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
      if (status == ERROR_SUCCESS) {
        status = RegDeleteValueW(key, value_name.empty() ? nullptr : value_name.c_str());
        RegCloseKey(key);
      }
    } else {
      status = DeleteTree(root, sub);
    }
    if (status != ERROR_SUCCESS) {
      std::cerr << "ERROR: The system was unable to find the specified registry key or value.\n";
      return 1;
    }
    std::cout << "The operation completed successfully.\n";
    return 0;
  }
  if (verb == "query") {
    HKEY key;
    if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
      std::cerr << "ERROR: The system was unable to find the specified registry key or value.\n";
      return 1;
    }
    std::cout << "\n" << ToUtf8(key_text) << "\n";
    int status = 0;
    // Only subkey names are listed when no value is named; the key's values are not printed.
    if (has_value) {
      DWORD type = 0, size = 0;
      const wchar_t* name = value_name.empty() ? nullptr : value_name.c_str();
      // The first call passes no buffer to learn the type and size, and the second fills a buffer
      // of exactly that size.
      if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<BYTE> bytes(size);
        RegQueryValueExW(key, name, nullptr, &type, bytes.data(), &size);
        PrintValue(value_name, type, bytes);
      } else {
        std::cerr << "ERROR: The system was unable to find the specified registry key or value.\n";
        status = 1;
      }
    } else {
      for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::cout << ToUtf8(key_text) << "\\" << ToUtf8(std::wstring(name, length)) << "\n";
      }
    }
    RegCloseKey(key);
    return status;
  }
  std::cerr << "ostrik-win-machine: unknown reg command " << argv[2] << "\n";
  return 1;
}

}  // namespace
}  // namespace keelstone::win32

int main(int argc, char** argv) {
  using namespace keelstone::win32;
  // build needs exactly two arguments. reg passes the full argv, and RegCommand checks that it has
  // at least four entries.
  if (argc == 4 && std::string(argv[1]) == "build") return BuildCommand(argv[2], argv[3]);
  if (argc >= 2 && std::string(argv[1]) == "reg") return RegCommand(argc, argv);
  std::cerr << "usage: ostrik-win-machine build MANIFEST OUTDIR\n"
               "       ostrik-win-machine reg add|query|delete KEY [options]\n";
  return 2;
}
