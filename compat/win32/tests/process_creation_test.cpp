// Starting processes through the stand-in: standard handles, inheritance by the handle list,
// exit codes, termination, anonymous pipes, the null device, the command-line splitter and the
// process environment.
#include <shellapi.h>
#include <stdlib.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/text.h"

namespace {

using namespace std::chrono_literals;
using keelstone::win32::ToUtf8;
using keelstone::win32::ToWide;

// Holds the result of one CreateProcessW call. error is the GetLastError value read straight after
// the call and matters only when ok is FALSE. When ok, the caller closes info's handles with
// Close.
struct Started {
  BOOL ok = FALSE;
  DWORD error = 0;
  PROCESS_INFORMATION info{};
};

// Starts `line` with the given standard handles, inheriting `list` only (all inheritable handles
// when `use_list` is false).
Started Start(const std::wstring& program, const std::wstring& line, HANDLE in, HANDLE out, HANDLE err,
              const std::vector<HANDLE>& list, bool use_list = true) {
  SIZE_T size = 0;
  // Called with nullptr, this only reports the size needed for a list of one attribute. The second
  // call builds the list in storage of that size.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  EXPECT_TRUE(InitializeProcThreadAttributeList(attributes, 1, 0, &size));
  // The attribute list keeps a pointer to this vector's data, not a copy, so it must live until
  // DeleteProcThreadAttributeList.
  std::vector<HANDLE> handles = list;
  // With no list set, bInheritHandles TRUE hands the child every inheritable handle.
  if (use_list) {
    EXPECT_TRUE(UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                          handles.size() * sizeof(HANDLE), nullptr, nullptr));
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attributes;
  // CreateProcessW may write into the command-line buffer, so it gets a writable copy.
  std::wstring mutable_line = line;
  Started s;
  // program is the file to run. line is only the command line, so the child's argv[0] comes from
  // line.
  s.ok = CreateProcessW(program.c_str(), mutable_line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr, &startup.StartupInfo, &s.info);
  // Read before DeleteProcThreadAttributeList can overwrite it.
  s.error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  return s;
}

// Opens the NUL device for reading and writing, inheritable only when asked; the caller closes it.
HANDLE Null(bool inherit) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, inherit ? TRUE : FALSE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                     nullptr);
}

// Owns both ends and closes whichever is non-null when destroyed. An end closed by hand must be
// set to nullptr, as CloseWrite does, or it is closed twice.
struct Pipe {
  HANDLE read = nullptr, write = nullptr;
  explicit Pipe(bool inherit) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, inherit ? TRUE : FALSE};
    EXPECT_TRUE(CreatePipe(&read, &write, &sa, 0));
  }
  ~Pipe() {
    if (read) CloseHandle(read);
    if (write) CloseHandle(write);
  }
  void CloseWrite() {
    CloseHandle(write);
    write = nullptr;
  }
};

// Everything until the end of the pipe, and the error that ended it.
std::string ReadAll(HANDLE h, DWORD* end_error) {
  std::string out;
  char buffer[4096];
  // ReadFile fails only once every write end, ours and the child's, is closed. Callers therefore
  // close their own write end first, or this never returns.
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
      *end_error = GetLastError();
      return out;
    }
    out.append(buffer, got);
  }
}

// Waits at most 30 seconds. On a timeout the wait check fails, but the code is still read, and it
// would be STILL_ACTIVE.
DWORD ExitCode(HANDLE process) {
  EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  return code;
}

void Close(const PROCESS_INFORMATION& info) {
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

TEST(ProcessCreation, OutputExitCodesAndTheEndOfThePipe) {
  struct Case {
    const char* script;
    std::string output;
    DWORD code;
  };
  const Case cases[] = {
      {"printf hello; exit 3", "hello", 3},
      {"exit 0", "", 0},
      {"exit 255", "", 0xFFFFFFFFu},  // exit(-1)
      {"printf x; kill -SEGV $$", "x", 0xC0000005u},
      {"kill -TERM $$", "", 0xC000013Au},
      {"head -c 300000 /dev/zero", std::string(300000, '\0'), 0},
  };
  for (const Case& c : cases) {
    // The pipe starts non-inheritable and only its write end is marked inheritable, so the child
    // never gets a copy of our read end.
    Pipe out(false);
    ASSERT_TRUE(SetHandleInformation(out.write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    HANDLE in = Null(true), err = Null(true);
    // The script goes inside one pair of double quotes; none of the scripts holds a quote of its
    // own.
    Started s = Start(L"/bin/sh", L"sh -c \"" + ToWide(c.script) + L"\"", in, out.write, err, {in, out.write, err});
    ASSERT_TRUE(s.ok) << s.error;
    CloseHandle(in);
    CloseHandle(err);
    // Once our copy is closed, the child holds the only write end, so ReadAll ends when the child
    // exits.
    out.CloseWrite();
    DWORD end = 0;
    EXPECT_EQ(ReadAll(out.read, &end), c.output) << c.script;
    // The end of the pipe shows as ERROR_BROKEN_PIPE, not as a zero-byte read that succeeds.
    EXPECT_EQ(end, static_cast<DWORD>(ERROR_BROKEN_PIPE)) << c.script;
    EXPECT_EQ(ExitCode(s.info.hProcess), c.code) << c.script;
    Close(s.info);
  }
}

TEST(ProcessCreation, RunningTerminatedAndMissing) {
  HANDLE in = Null(true);
  Started s = Start(L"/bin/sleep", L"sleep 30", in, in, in, {in});
  ASSERT_TRUE(s.ok);
  DWORD code = 0;
  // A zero timeout only polls, and WAIT_TIMEOUT means the child is still running.
  EXPECT_EQ(WaitForSingleObject(s.info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(GetExitCodeProcess(s.info.hProcess, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_TRUE(TerminateProcess(s.info.hProcess, 77));
  EXPECT_EQ(ExitCode(s.info.hProcess), 77u);
  EXPECT_FALSE(TerminateProcess(s.info.hProcess, 1));  // it has ended
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  Close(s.info);

  Started missing = Start(L"/no/such/program", L"x", in, in, in, {in});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A drive-letter path to a missing program fails too; only the failure is checked, not the error
  // code.
  Started drive = Start(L"C:\\Windows\\System32\\none.exe", L"none", in, in, in, {in});
  EXPECT_FALSE(drive.ok);
  // A handle in the list must be inheritable.
  HANDLE private_null = Null(false);
  Started refused = Start(L"/bin/true", L"true", in, in, in, {in, private_null});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(private_null);
  CloseHandle(in);
}

// A pipe the child was not given ends as soon as we close our write end; one that leaked into the
// child stays open while the child runs.
TEST(ProcessCreation, OnlyListedHandlesReachTheChild) {
  for (bool use_list : {true, false}) {
    // other is inheritable but never listed. The child gets a copy of its write end only when
    // use_list is false.
    Pipe other(true);  // inheritable, as another run's pipe would be
    HANDLE in = Null(true);
    Started s = Start(L"/bin/sleep", L"sleep 30", in, in, in, {in}, use_list);
    ASSERT_TRUE(s.ok);
    other.CloseWrite();
    // The read runs on another thread because it blocks for as long as any write end stays open.
    auto reading = std::async(std::launch::async, [h = other.read] {
      char c;
      DWORD got = 0;
      return ReadFile(h, &c, 1, &got, nullptr) ? 0u : GetLastError();
    });
    // In list mode the read must end within 5 seconds. Otherwise the child's copy keeps the pipe
    // open until the child is killed.
    const bool ended = reading.wait_for(5s) == std::future_status::ready;
    EXPECT_EQ(ended, use_list) << (use_list ? "listed" : "all inheritable");
    // Killing the child drops its copy of the write end, so reading.get() returns in both modes.
    TerminateProcess(s.info.hProcess, 1);
    EXPECT_EQ(reading.get(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    ExitCode(s.info.hProcess);
    Close(s.info);
    CloseHandle(in);
  }
}

TEST(ProcessCreation, InputFromAPipeAndFromTheNullDevice) {
  // Both pipes start non-inheritable, and only the child's ends are marked. Our in.write therefore
  // cannot keep cat's input open from inside cat.
  Pipe in(false), out(false);
  SetHandleInformation(in.read, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SetHandleInformation(out.write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  HANDLE err = Null(true);
  Started s = Start(L"/bin/cat", L"cat", in.read, out.write, err, {in.read, out.write, err});
  ASSERT_TRUE(s.ok);
  CloseHandle(in.read);
  in.read = nullptr;
  // With our copies gone, cat holds the only write end of out, and ReadAll ends when cat exits.
  out.CloseWrite();
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(in.write, "abc", 3, &written, nullptr));
  EXPECT_EQ(written, 3u);
  // This was the last write end of cat's input, so cat reaches end of input and exits 0.
  in.CloseWrite();
  DWORD end = 0;
  EXPECT_EQ(ReadAll(out.read, &end), "abc");
  EXPECT_EQ(ExitCode(s.info.hProcess), 0u);
  Close(s.info);

  // The null device: reads end at once, writes vanish.
  char c;
  // got starts at 7, so reading 0 back shows the successful read returned nothing.
  DWORD got = 7;
  EXPECT_TRUE(ReadFile(err, &c, 1, &got, nullptr));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(WriteFile(err, "x", 1, &written, nullptr));
  CloseHandle(err);

  // Writing into a pipe nobody reads any more fails; it never raises SIGPIPE.
  Pipe lonely(false);
  CloseHandle(lonely.read);
  lonely.read = nullptr;
  EXPECT_FALSE(WriteFile(lonely.write, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
}

TEST(ProcessCreation, CommandLineSplitting) {
  struct Case {
    std::wstring line;
    std::vector<std::wstring> args;
  };
  // A quote can open quoting in the middle of an argument: a"b c" gives the single argument "ab
  // c".
  const std::vector<Case> cases = {
      {L"\"C:\\Program Files\\a.exe\" x y", {L"C:\\Program Files\\a.exe", L"x", L"y"}},
      {L"C:\\a\\\"b.exe x", {L"C:\\a\\\"b.exe", L"x"}},  // no escapes in the program name
      {L"p a\"b c\" d", {L"p", L"ab c", L"d"}},
      {L"p \\\\\\\"q", {L"p", L"\\\"q"}},               // 2n+1 backslashes before a quote
      {L"p \\\\\"a b\"", {L"p", L"\\a b"}},             // 2n backslashes, then quoting
      {L"p a\\\\b", {L"p", L"a\\\\b"}},                 // backslashes without a quote are literal
      {L"p \"\"", {L"p", L""}},
      {L"p \"a\"\"b\"", {L"p", L"a\"b"}},                // two quotes inside quotes
      {L"p \t  x\t", {L"p", L"x"}},
  };
  for (const Case& c : cases) {
    int count = 0;
    // argv is one block freed by a single LocalFree, and argv[count] is null.
    LPWSTR* argv = CommandLineToArgvW(c.line.c_str(), &count);
    ASSERT_NE(argv, nullptr);
    std::vector<std::wstring> got(argv, argv + count);
    EXPECT_EQ(got, c.args) << ToUtf8(c.line);
    EXPECT_EQ(argv[count], nullptr);
    LocalFree(argv);
  }
}

TEST(ProcessCreation, EnvironmentVariables) {
  // setenv changes the live process environment, which GetEnvironmentVariableW reads. The value is
  // 10 characters long.
  setenv("OSTRIK_TEST_VALUE", "C:\\Windows", 1);
  WCHAR small[4];
  EXPECT_EQ(GetEnvironmentVariableW(L"OSTRIK_TEST_VALUE", small, 4), 11u);  // size with the NUL
  WCHAR buffer[32];
  // With room to spare the count leaves out the NUL: 10 characters for "C:\Windows".
  EXPECT_EQ(GetEnvironmentVariableW(L"OSTRIK_TEST_VALUE", buffer, 32), 10u);
  EXPECT_EQ(std::wstring(buffer), L"C:\\Windows");
  unsetenv("OSTRIK_TEST_VALUE");
  EXPECT_EQ(GetEnvironmentVariableW(L"OSTRIK_TEST_VALUE", buffer, 32), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

}  // namespace
