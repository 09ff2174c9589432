// ostrik-fake-ctl: stands in for the elevated control tool where the real one cannot give the
// case under test (its exit codes, its view of the policy file). Each run appends one JSON line
// to <prefix>/fake-ctl.log: {"args":[...],"cwd":"C:\\..."} and, for --file, "file" with the
// file's SHA-256 and the file's and its folder's modes and owner uids as read on disk. It then
// exits with the number in <prefix>/fake-ctl.exit (0 when absent), full 32 bits through
// ExitProcess. A test program: built with the tests, never installed.
#include <windows.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

namespace {

using keelstone::win32::ToUtf8;

void Text(rapidjson::Writer<rapidjson::StringBuffer>& w, const std::string& s) {
  w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
}

std::string Mode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

void DescribeFile(rapidjson::Writer<rapidjson::StringBuffer>& w, const std::wstring& windows_path) {
  const auto resolved = keelstone::win32::ResolvePath(windows_path);
  w.Key("file");
  w.StartObject();
  std::string bytes;
  if (resolved.kind == keelstone::win32::PathKind::kFile) {
    std::ifstream in(resolved.native, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
      char two[3];
      std::snprintf(two, sizeof(two), "%02x", digest[i]);
      hex += two;
    }
    w.Key("sha256");
    Text(w, hex);
    struct stat st;
    if (lstat(resolved.native.c_str(), &st) == 0) {
      w.Key("file_mode");
      Text(w, Mode(st.st_mode));
      w.Key("file_owner");
      w.Uint(st.st_uid);
    }
    const std::string folder = resolved.native.substr(0, resolved.native.find_last_of('/'));
    if (lstat(folder.c_str(), &st) == 0) {
      w.Key("dir_mode");
      Text(w, Mode(st.st_mode));
      w.Key("dir_owner");
      w.Uint(st.st_uid);
    }
  }
  w.EndObject();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::string root = keelstone::win32::MachineRoot();
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("args");
  w.StartArray();
  for (int i = 1; i < argc; ++i) Text(w, ToUtf8(argv[i]));
  w.EndArray();
  char cwd[4096];
  w.Key("cwd");
  Text(w, getcwd(cwd, sizeof(cwd)) != nullptr ? ToUtf8(keelstone::win32::WindowsPathFromNative(cwd)) : std::string());
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring(argv[i]) == L"--file") DescribeFile(w, argv[i + 1]);
  }
  w.EndObject();
  if (FILE* f = std::fopen((root + "/fake-ctl.log").c_str(), "a")) {
    std::fprintf(f, "%s\n", buf.GetString());
    std::fclose(f);
  }
  unsigned long code = 0;
  if (FILE* f = std::fopen((root + "/fake-ctl.exit").c_str(), "r")) {
    if (std::fscanf(f, "%lu", &code) != 1) code = 0;
    std::fclose(f);
  }
  ExitProcess(static_cast<UINT>(code));
}
