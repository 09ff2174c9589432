// ostrik-fake-wsl: the wsl.exe of the tests. Tests copy it to C:\Windows\System32\wsl.exe of a
// machine prefix; it answers as the real launcher does for what the desktop program uses:
//   -l -v | -l -q [--running]   listings in UTF-16LE without a mark (UTF-8 under WSL_UTF8=1), CRLF;
//                               <prefix>/wsl/listing-v or listing-running, when present, is written
//                               instead, byte for byte (an .exit file beside it sets the exit code)
//   --shutdown | --terminate NAME
//                               --shutdown also stops the VM: the next start reads the [wsl2]
//                               kernelCommandLine of %USERPROFILE%\.wslconfig again; its words join
//                               every distribution's /proc/cmdline and its lsm= list (of the
//                               modules the kernel facts have built in) the active LSM list
//   [-d NAME] [-u USER] -e PROG ARGS...
//                               runs PROG in the distribution, starting it first: an init per
//                               distribution holds its mount and pid namespaces (an overlay of the
//                               distribution's own layer over the shared test root file system,
//                               /proc, the kernel facts) and runs the [boot] command of its
//                               /etc/wsl.conf as root. PROG runs without a shell, as root or the
//                               distribution's DefaultUid, without CAP_BPF, CAP_PERFMON and
//                               CAP_SYS_ADMIN, so nothing in a test distribution reaches the host
//                               kernel. Standard streams are relayed by this process, so ending it
//                               ends the caller's pipes at once; PROG's exit code is passed on.
// Its own errors are UTF-16LE text on standard error and the exit code -1 (0xFFFFFFFF).
// OSTRIK_FAKE_WSL_ON_RUN, when set, runs (by /bin/sh, on the host) before PROG starts;
// OSTRIK_FAKE_WSL_ON_SHUTDOWN the same before --shutdown stops the distributions.
// Every call appends its arguments as a JSON array to <prefix>/wsl/argv.log.
// The shared root file system is OSTRIK_FAKE_WSL_ROOTFS, else the folder named in
// <prefix>/wsl/rootfs.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/fake_wsl/lxss.h"

namespace {

using keelstone::fake_wsl::Distro;
namespace fw = keelstone::fake_wsl;

constexpr int kCapSysAdmin = 21;
constexpr int kCapPerfmon = 38;
constexpr int kCapBpf = 39;

bool Utf8Output() {
  const char* v = std::getenv("WSL_UTF8");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Text in the launcher's own encoding, "\n" written as CRLF.
std::string Encode(const std::string& text, bool utf8) {
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  if (utf8) return crlf;
  std::string out;
  size_t i = 0;
  while (i < crlf.size()) {
    // Decode UTF-8 (the texts here are valid), write UTF-16LE.
    unsigned char c = static_cast<unsigned char>(crlf[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      n = 2;
    }
    for (size_t k = 1; k < n && i + k < crlf.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(crlf[i + k]) & 0x3F);
    i += n;
    auto unit = [&out](uint32_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

[[noreturn]] void Fail(const std::string& message) {
  WriteAll(2, Encode(message + "\n", false));
  std::exit(-1);
}

std::string ReadFile(const std::string& path, bool* exists = nullptr) {
  std::ifstream file(path, std::ios::binary);
  if (exists) *exists = file.good();
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteFileText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string JsonQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void RecordArgv(const std::vector<std::string>& args) {
  mkdir(fw::WslFolder().c_str(), 0755);
  std::string line = "[";
  for (size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + JsonQuote(args[i]);
  line += "]\n";
  const int fd = open((fw::WslFolder() + "/argv.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    WriteAll(fd, line);
    close(fd);
  }
}

// A listing override: written as it is, with the exit code beside it.
bool Override(const std::string& name) {
  bool exists = false;
  const std::string bytes = ReadFile(fw::WslFolder() + "/" + name, &exists);
  if (!exists) return false;
  WriteAll(1, bytes);
  bool has_code = false;
  const std::string code = ReadFile(fw::WslFolder() + "/" + name + ".exit", &has_code);
  std::exit(has_code ? static_cast<int>(std::strtoll(code.c_str(), nullptr, 10)) : 0);
}

int List(bool verbose, bool quiet, bool running_only) {
  if (verbose && Override("listing-v")) return 0;
  if (running_only && Override("listing-running")) return 0;
  std::vector<Distro> distros = fw::ListDistros();
  const std::string default_guid = fw::DefaultDistroGuid();
  if (distros.empty()) {
    Fail("Windows Subsystem for Linux has no installed distributions.");
  }
  std::string out;
  if (verbose) {
    size_t width = 4;
    for (const auto& d : distros) width = std::max(width, d.name.size());
    auto pad = [](std::string s, size_t w) {
      s.resize(std::max(s.size(), w), ' ');
      return s;
    };
    out += "  " + pad("NAME", width + 4) + pad("STATE", 16) + "VERSION\n";
    for (const auto& d : distros) {
      const bool running = fw::RunningInit(d) != 0;
      if (running_only && !running) continue;
      out += (d.guid == default_guid ? "* " : "  ") + pad(d.name, width + 4) + pad(running ? "Running" : "Stopped", 16) +
             std::to_string(d.version) + "\n";
    }
  } else {
    for (const auto& d : distros) {
      if (running_only && fw::RunningInit(d) == 0) continue;
      if (quiet) {
        out += d.name + "\n";
      } else {
        out += d.name + (d.guid == default_guid ? " (Default)" : "") + "\n";
      }
    }
  }
  WriteAll(1, Encode(out, Utf8Output()));
  return 0;
}

void StopDistro(const Distro& d) {
  const int pid = fw::RunningInit(d);
  if (pid == 0) return;
  kill(pid, SIGKILL);
  for (int i = 0; i < 500 && fw::RunningInit(d) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  unlink((fw::WslFolder() + "/run/" + d.guid + ".pid").c_str());
}

std::string RootFs() {
  if (const char* env = std::getenv("OSTRIK_FAKE_WSL_ROOTFS")) return env;
  std::string path = ReadFile(fw::WslFolder() + "/rootfs");
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  return path;
}

void MakeDirs(const std::string& path) {
  std::string partial;
  std::istringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += "/" + part;
    mkdir(partial.c_str(), 0755);
  }
}

std::string Fact(const std::string& kernel, const std::string& name, const std::string& fallback) {
  bool exists = false;
  std::string value = ReadFile(kernel + "/" + name, &exists);
  return exists ? value : fallback;
}

void DropDistroCaps() {
  for (int cap : {kCapSysAdmin, kCapPerfmon, kCapBpf}) (void)prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
}

// The [boot] command of /etc/wsl.conf (inside the distribution), or empty.
std::string BootCommand() {
  std::ifstream conf("/etc/wsl.conf");
  std::string line, section;
  while (std::getline(conf, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const size_t eq = line.find('=');
    if (section != "boot" || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    key.erase(key.find_last_not_of(" \t") + 1);
    if (key != "command") continue;
    std::string value = line.substr(eq + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

void NoteLine(int fd, const std::string& line) { WriteAll(fd, line + "\n"); }

void OnChild(int) {}

std::string Trimmed(const std::string& s) {
  const size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

bool SameAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, separator)) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// The VM's start: WSL reads [wsl2] kernelCommandLine of the caller's %USERPROFILE%\.wslconfig
// when the first distribution starts after a shutdown; the words hold until the next shutdown.
std::string VmFile() { return fw::WslFolder() + "/run/vm"; }

void StartVmIfDown() {
  if (access(VmFile().c_str(), F_OK) == 0) return;
  std::string words;
  if (const char* profile = std::getenv("USERPROFILE")) {
    const std::string path = fw::NativePath(std::string(profile) + "\\.wslconfig");
    std::string text = path.empty() ? std::string() : ReadFile(path);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::istringstream lines(text);
    std::string line;
    bool in_wsl2 = false;
    while (std::getline(lines, line)) {
      line = Trimmed(line);
      if (!line.empty() && line.front() == '[' && line.back() == ']') {
        in_wsl2 = SameAsciiCase(line, "[wsl2]");
        continue;
      }
      const size_t eq = line.find('=');
      if (!in_wsl2 || line.empty() || line[0] == '#' || line[0] == ';' || eq == std::string::npos) continue;
      if (!SameAsciiCase(Trimmed(line.substr(0, eq)), "kernelCommandLine")) continue;
      words = Trimmed(line.substr(eq + 1));
      break;
    }
  }
  WriteFileText(VmFile(), words);
}

// What a distribution of this VM sees: its kernel's command line with the VM's words behind it,
// and the active modules: the VM's lsm= list, of the modules this kernel has built in (its
// default list, and bpf when the BPF LSM is built), else the default list.
void KernelView(const std::string& kernel, std::string* cmdline, std::string* lsm) {
  const std::string words = ReadFile(VmFile());
  *cmdline = Trimmed(Fact(kernel, "cmdline", ""));
  if (!words.empty()) *cmdline += (cmdline->empty() ? "" : " ") + words;
  *cmdline += "\n";
  *lsm = Fact(kernel, "lsm", "");
  std::vector<std::string> built = Split(Trimmed(*lsm), ',');
  if (Fact(kernel, "bpf-lsm", "1").rfind("1", 0) == 0) built.push_back("bpf");
  std::string chosen;
  bool listed = false;
  for (const std::string& word : Split(words, ' ')) {
    if (word.rfind("lsm=", 0) != 0) continue;
    listed = true;
    chosen.clear();
    for (const std::string& name : Split(word.substr(4), ',')) {
      if (std::find(built.begin(), built.end(), name) != built.end()) chosen += (chosen.empty() ? "" : ",") + name;
    }
  }
  if (listed) *lsm = chosen;
}

// Pid 1 of a distribution: mounts what the distribution sees, runs the boot command, then reaps.
[[noreturn]] void InitMain(const std::string& root, const std::string& kernel, const std::string& view, int report) {
  prctl(PR_SET_NAME, fw::kInitName, 0, 0, 0);
  auto fail = [report](const std::string& what) {
    NoteLine(report, "E " + what + ": " + std::strerror(errno));
    _exit(1);
  };
  if (mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) fail("mount /proc");
  if (mount((view + ".cmdline").c_str(), (root + "/proc/cmdline").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    fail("bind /proc/cmdline");
  }
  if (mount("tmpfs", (root + "/sys").c_str(), "tmpfs", 0, "mode=755") != 0) fail("mount /sys");
  MakeDirs(root + "/sys/kernel/security");
  MakeDirs(root + "/sys/kernel/btf");
  WriteFileText(root + "/sys/kernel/security/lsm", ReadFile(view + ".lsm"));
  const bool btf = Fact(kernel, "btf", "1").rfind("1", 0) == 0;
  if (btf) {
    WriteFileText(root + "/sys/kernel/btf/vmlinux", "");
    (void)mount("/sys/kernel/btf/vmlinux", (root + "/sys/kernel/btf/vmlinux").c_str(), nullptr, MS_BIND, nullptr);
  }
  utsname uts{};
  uname(&uts);
  MakeDirs(root + "/boot");
  WriteFileText(root + "/boot/config-" + std::string(uts.release), ReadFile(view + ".config"));
  // The host's own build configuration must not show through /proc: the distribution's kernel
  // is the one the facts describe.
  if (access((root + "/proc/config.gz").c_str(), F_OK) == 0 &&
      mount((view + ".config.gz").c_str(), (root + "/proc/config.gz").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    fail("bind /proc/config.gz");
  }
  for (const char* dir : {"/run", "/tmp"}) {
    if (mount("tmpfs", (root + dir).c_str(), "tmpfs", 0, "mode=1777") != 0) fail(std::string("mount ") + dir);
  }
  if (chroot(root.c_str()) != 0 || chdir("/") != 0) fail("chroot");
  DropDistroCaps();
  struct sigaction action {};
  action.sa_handler = OnChild;
  sigaction(SIGCHLD, &action, nullptr);
  const std::string boot = BootCommand();
  if (!boot.empty()) {
    pid_t boot_pid = fork();
    if (boot_pid == 0) {
      setsid();
      const int log = open("/var/log/wsl-boot.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      close(report);
      clearenv();
      setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
      execl("/bin/sh", "sh", "-c", boot.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  NoteLine(report, "R");
  close(report);
  for (;;) {
    if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) pause();
  }
}

// Starts the distribution unless it runs; its init's pid.
int EnsureRunning(const Distro& d) {
  if (int pid = fw::RunningInit(d)) return pid;
  if (geteuid() != 0) Fail("fake wsl.exe: starting a distribution needs root");
  const std::string rootfs = RootFs();
  if (rootfs.empty()) Fail("fake wsl.exe: no shared root file system (OSTRIK_FAKE_WSL_ROOTFS)");
  const std::string folder = fw::DistroFolder(d);
  if (folder.empty()) Fail("fake wsl.exe: the distribution's BasePath is not a prefix path");
  for (const char* sub : {"/upper", "/work", "/root", "/kernel"}) MakeDirs(folder + sub);
  MakeDirs(fw::WslFolder() + "/run");
  const int lock = open((fw::WslFolder() + "/run/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  flock(lock, LOCK_EX);
  if (int pid = fw::RunningInit(d)) {
    close(lock);
    return pid;
  }
  StartVmIfDown();
  const std::string view = fw::WslFolder() + "/run/" + d.guid;
  {
    std::string cmdline, lsm;
    KernelView(folder + "/kernel", &cmdline, &lsm);
    WriteFileText(view + ".cmdline", cmdline);
    WriteFileText(view + ".lsm", lsm);
    const std::string kernel = folder + "/kernel";
    const bool btf = Fact(kernel, "btf", "1").rfind("1", 0) == 0;
    const bool bpf_lsm = Fact(kernel, "bpf-lsm", "1").rfind("1", 0) == 0;
    WriteFileText(view + ".config",
                  std::string(bpf_lsm ? "CONFIG_BPF_LSM=y\n" : "# CONFIG_BPF_LSM is not set\n") +
                      (btf ? "CONFIG_DEBUG_INFO_BTF=y\n" : "# CONFIG_DEBUG_INFO_BTF is not set\n") +
                      "CONFIG_BPF_SYSCALL=y\n");
    const std::string gzip = "gzip -cn < '" + view + ".config' > '" + view + ".config.gz'";
    if (std::system(gzip.c_str()) != 0) Fail("fake wsl.exe: cannot compress the kernel configuration");
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) Fail("fake wsl.exe: pipe failed");
  const pid_t holder = fork();
  if (holder == 0) {
    // Nothing of the caller's may stay open in the distribution: its pipes would never end.
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    const int keep = fcntl(report[1], F_DUPFD, 3);
    syscall(SYS_close_range, 3, keep - 1, 0);
    syscall(SYS_close_range, keep + 1, ~0U, 0);
    setsid();
    auto fail = [keep](const std::string& what) {
      NoteLine(keep, "E " + what + ": " + std::strerror(errno));
      _exit(1);
    };
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
    const std::string options = "lowerdir=" + rootfs + ",upperdir=" + folder + "/upper,workdir=" + folder + "/work";
    if (mount("overlay", (folder + "/root").c_str(), "overlay", 0, options.c_str()) != 0) fail("overlay");
    const pid_t init = fork();
    if (init == 0) InitMain(folder + "/root", folder + "/kernel", view, keep);
    if (init < 0) fail("fork");
    NoteLine(keep, "P " + std::to_string(init));
    _exit(0);
  }
  close(report[1]);
  waitpid(holder, nullptr, 0);
  std::string notes;
  char buffer[512];
  ssize_t n;
  while ((n = read(report[0], buffer, sizeof buffer)) > 0) notes.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  int pid = 0;
  std::istringstream lines(notes);
  std::string line;
  bool ready = false;
  while (std::getline(lines, line)) {
    if (line.rfind("P ", 0) == 0) pid = std::atoi(line.c_str() + 2);
    if (line == "R") ready = true;
    if (line.rfind("E ", 0) == 0) Fail("fake wsl.exe: the distribution did not start: " + line.substr(2));
  }
  if (pid == 0 || !ready) Fail("fake wsl.exe: the distribution did not start");
  WriteFileText(fw::WslFolder() + "/run/" + d.guid + ".pid", std::to_string(pid) + "\n");
  close(lock);
  return pid;
}

// Looks the user up in the distribution's /etc/passwd (we are inside it).
bool LookUpUser(const std::string& user, uid_t* uid, gid_t* gid, std::string* home) {
  std::ifstream passwd("/etc/passwd");
  std::string line;
  while (std::getline(passwd, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ':')) f.push_back(field);
    if (f.size() < 6) continue;
    if (f[0] == user || (user.find_first_not_of("0123456789") == std::string::npos && f[2] == user)) {
      *uid = static_cast<uid_t>(std::stoul(f[2]));
      *gid = static_cast<gid_t>(std::stoul(f[3]));
      *home = f[5];
      return true;
    }
  }
  if (!user.empty() && user.find_first_not_of("0123456789") == std::string::npos) {
    *uid = static_cast<uid_t>(std::stoul(user));
    *gid = static_cast<gid_t>(*uid);
    *home = "/";
    return true;
  }
  return false;
}

int Run(const Distro& d, int init, const std::string& user, const std::vector<std::string>& command) {
  const std::string root = fw::DistroFolder(d) + "/root";
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    Fail("fake wsl.exe: pipe failed");
  }
  const pid_t joiner = fork();
  if (joiner == 0) {
    // Only the program's own pipe ends stay here: the caller's streams must end with this
    // process, and the program must see the end of its input when we close ours.
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != null_fd && fd != in[0] && fd != out[1] && fd != err[1]) close(fd);
    }
    const int mnt = open(("/proc/" + std::to_string(init) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    const int pidns = open(("/proc/" + std::to_string(init) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (mnt < 0 || pidns < 0 || setns(mnt, CLONE_NEWNS) != 0 || setns(pidns, CLONE_NEWPID) != 0 ||
        chroot(root.c_str()) != 0 || chdir("/") != 0) {
      WriteAll(err[1], std::string("fake wsl.exe: cannot enter the distribution: ") + std::strerror(errno) + "\n");
      _exit(1);
    }
    const pid_t program = fork();
    if (program == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      uid_t uid = 0;
      gid_t gid = 0;
      std::string home = "/root";
      const std::string who = user.empty() ? std::to_string(d.default_uid) : user;
      if (!LookUpUser(who, &uid, &gid, &home)) {
        WriteAll(2, "fake wsl.exe: unknown user " + who + "\n");
        _exit(1);
      }
      DropDistroCaps();
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        WriteAll(2, std::string("fake wsl.exe: cannot take the user: ") + std::strerror(errno) + "\n");
        _exit(1);
      }
      clearenv();
      setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
      setenv("HOME", home.c_str(), 1);
      setenv("WSL_DISTRO_NAME", d.name.c_str(), 1);
      std::vector<char*> argv;
      std::vector<std::string> copy = command;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      WriteAll(2, "fake wsl.exe: execvpe(" + command[0] + ") failed: " + std::strerror(errno) + "\n");
      _exit(1);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    int status = 0;
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // Relay: our standard input to the program, its output and error to ours.
  signal(SIGPIPE, SIG_IGN);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::string pending;
  bool stdin_open = true, out_open = true, err_open = true;
  int to_program = in[1];
  while (out_open || err_open) {
    pollfd fds[4];
    nfds_t count = 0;
    int index_in = -1, index_to = -1, index_out = -1, index_err = -1;
    if (stdin_open && pending.empty() && to_program >= 0) {
      index_in = static_cast<int>(count);
      fds[count++] = {0, POLLIN, 0};
    }
    if (!pending.empty() && to_program >= 0) {
      index_to = static_cast<int>(count);
      fds[count++] = {to_program, POLLOUT, 0};
    }
    if (out_open) {
      index_out = static_cast<int>(count);
      fds[count++] = {out[0], POLLIN, 0};
    }
    if (err_open) {
      index_err = static_cast<int>(count);
      fds[count++] = {err[0], POLLIN, 0};
    }
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[65536];
    if (index_in >= 0 && fds[index_in].revents) {
      ssize_t n = read(0, buffer, sizeof buffer);
      if (n > 0) {
        pending.assign(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        stdin_open = false;
        close(to_program);
        to_program = -1;
      }
    }
    if (index_to >= 0 && fds[index_to].revents) {
      ssize_t n = write(to_program, pending.data(), pending.size());
      if (n > 0) {
        pending.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The program closed its input: ours is closed too, so the writer learns it.
        pending.clear();
        stdin_open = false;
        close(to_program);
        to_program = -1;
        close(0);
      }
    }
    for (auto [index, fd, open_flag, target] :
         {std::tuple{index_out, out[0], &out_open, 1}, std::tuple{index_err, err[0], &err_open, 2}}) {
      if (index < 0 || !fds[index].revents) continue;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        WriteAll(target, std::string(buffer, static_cast<size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        *open_flag = false;
      }
    }
  }
  int status = 0;
  while (waitpid(joiner, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  RecordArgv(args);
  if (args.empty()) Fail("Invalid command line argument: (none)");
  const std::string& first = args[0];
  if (first == "-l" || first == "--list") {
    bool verbose = false, quiet = false, running = false;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "-v" || args[i] == "--verbose") {
        verbose = true;
      } else if (args[i] == "-q" || args[i] == "--quiet") {
        quiet = true;
      } else if (args[i] == "--running") {
        running = true;
      } else {
        Fail("Invalid command line argument: " + args[i]);
      }
    }
    return List(verbose, quiet, running);
  }
  if (first == "--shutdown") {
    if (args.size() != 1) Fail("Invalid command line argument: " + args[1]);
    if (const char* hook = std::getenv("OSTRIK_FAKE_WSL_ON_SHUTDOWN")) {
      const std::string quiet = "exec </dev/null >/dev/null 2>&1; " + std::string(hook);
      if (std::system(quiet.c_str()) != 0) Fail("fake wsl.exe: OSTRIK_FAKE_WSL_ON_SHUTDOWN failed");
    }
    for (const auto& d : fw::ListDistros()) StopDistro(d);
    unlink(VmFile().c_str());
    return 0;
  }
  if (first == "--terminate" || first == "-t") {
    if (args.size() != 2) Fail("Invalid command line argument.");
    auto d = fw::FindByName(args[1]);
    if (!d) Fail("There is no distribution with the supplied name.");
    StopDistro(*d);
    return 0;
  }
  std::string distro, user;
  std::vector<std::string> command;
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-d" || args[i] == "--distribution") && i + 1 < args.size()) {
      distro = args[++i];
    } else if ((args[i] == "-u" || args[i] == "--user") && i + 1 < args.size()) {
      user = args[++i];
    } else if ((args[i] == "-e" || args[i] == "--exec") && i + 1 < args.size()) {
      command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else {
      Fail("Invalid command line argument: " + args[i]);
    }
  }
  if (command.empty()) Fail("Invalid command line argument: a command is needed after -e");
  std::optional<Distro> d = distro.empty() ? fw::FindByGuid(fw::DefaultDistroGuid()) : fw::FindByName(distro);
  if (!d) Fail("There is no distribution with the supplied name.");
  if (d->version != 2) Fail("fake wsl.exe: WSL 1 distributions do not run here");
  const int init = EnsureRunning(*d);
  if (const char* hook = std::getenv("OSTRIK_FAKE_WSL_ON_RUN")) {
    // The caller's streams stay out of the hook, so ending this process still ends them at once.
    const std::string quiet = "exec </dev/null >/dev/null 2>&1; " + std::string(hook);
    if (std::system(quiet.c_str()) != 0) Fail("fake wsl.exe: OSTRIK_FAKE_WSL_ON_RUN failed");
  }
  return Run(*d, init, user, command);
}
