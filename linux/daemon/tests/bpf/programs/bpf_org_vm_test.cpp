// Run inside the test VM: the organisation's rules enforced by the real programs, with the
// backend hosted here so that each case sets its own rule texts and settings. Each case starts
// bpf_org_probe, installs its entries from the reported program start and only then lets it act.
// Prints "orgvm: ok ..." / "orgvm: FAILED ..." per check and "orgvm: PASS" or "orgvm: FAIL" last.
//
//   bpf_org_vm_test PROC_OBJECT FILE_OBJECT PROBE UNLISTED_PROGRAM
//   bpf_org_vm_test --bench PROC_OBJECT FILE_OBJECT PROBE SECONDS
//     (a governed probe causes denials as fast as it can; prints the rate and how many of its
//     denials reached the event sink)
//   bpf_org_vm_test --seed DB PROCESS_ACL_FILE FILE_ACL_FILE AGENT_SETTINGS
//     (writes a cached organisation policy for the daemon's next start)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/local_policy_store.h"
#include "core/sentrion_config.h"
#include "linux/daemon/bpf_manager.h"
#include "linux/daemon/proc_reseed.h"

namespace {

int g_failures = 0;

void Check(bool ok, const std::string& what) {
  printf("orgvm: %s %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++g_failures;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

struct Start {
  uint32_t pid;
  uint64_t cookie;
};

class Harness {
 public:
  Harness(const std::string& probe) : probe_(probe) {}

  bool Init(const char* proc, const char* file) {
    EnforcementConfig config{proc, file, "info"};
    if (manager_.Init(config) != 0 || manager_.GetEnforcementState().state != 0) return false;
    manager_.SetEventSink([this](const EnforcementEvent& event) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_[event.pid];
      if (count_only_) return;
      events_.push_back(event);
      changed_.notify_all();
    });
    manager_.SetProcessStartCallback([this](uint32_t pid, uint64_t cookie, const char* path) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!file_acl_.empty()) (void)manager_.AddFileACLForPid(pid, cookie, path, file_acl_);
      if (probe_ == path) starts_.push_back({pid, cookie});
      changed_.notify_all();
    });
    return manager_.Start() == 0;
  }

  BpfManager& Manager() { return manager_; }

  // The sink only counts events per pid (the benchmark: the sink should cost what a real one
  // costs at least, not the copies these cases keep).
  void CountOnly() {
    std::lock_guard<std::mutex> lock(mutex_);
    count_only_ = true;
  }

  void SetFileAcl(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_acl_ = text;
  }

  // Runs the probe with `ops`, releasing it once per program start of its own (a "reexec"
  // operation makes a second one). Returns its output; `pid` gets its pid.
  std::string RunProbe(const std::vector<std::string>& ops, pid_t* pid_out = nullptr, int starts = 1,
                       const std::function<void(pid_t)>& released = nullptr) {
    int go[2];
    int out[2];
    if (pipe(go) != 0 || pipe(out) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      close(go[1]);
      std::vector<std::string> args{probe_, "--wait-fd", std::to_string(go[0])};
      args.insert(args.end(), ops.begin(), ops.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(probe_.c_str(), argv.data());
      _exit(127);
    }
    close(go[0]);
    close(out[1]);
    for (int n = 1; n <= starts; ++n) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(20), [&] { return StartsOfLocked(pid) >= n; });
      lock.unlock();
      const char byte = 1;
      if (write(go[1], &byte, 1) != 1) break;
    }
    if (released) released(pid);
    close(go[1]);
    std::string output;
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (pid_out != nullptr) *pid_out = pid;
    return output;
  }

  std::vector<Start> StartsOf(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Start> found;
    for (const Start& s : starts_) {
      if (s.pid == static_cast<uint32_t>(pid)) found.push_back(s);
    }
    return found;
  }

  size_t CountOf(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[static_cast<uint32_t>(pid)];
  }

  // The events of `pid` once `count` have arrived, and after a further second in which no other
  // may arrive.
  std::vector<EnforcementEvent> EventsOf(pid_t pid, size_t count) {
    auto matching = [&] {
      std::vector<EnforcementEvent> found;
      for (const EnforcementEvent& e : events_) {
        if (e.pid == static_cast<uint32_t>(pid)) found.push_back(e);
      }
      return found;
    };
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return matching().size() >= count; });
    changed_.wait_for(lock, std::chrono::seconds(1), [&] { return matching().size() > count; });
    return matching();
  }

  bool WaitForEvent(const std::function<bool(const EnforcementEvent&)>& wanted) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const EnforcementEvent& e : events_) {
        if (wanted(e)) return true;
      }
      return false;
    });
  }

  size_t CountMatching(const std::function<bool(const EnforcementEvent&)>& wanted) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const EnforcementEvent& e : events_) n += wanted(e) ? 1 : 0;
    return n;
  }

 private:
  int StartsOfLocked(pid_t pid) {
    int n = 0;
    for (const Start& s : starts_) n += s.pid == static_cast<uint32_t>(pid) ? 1 : 0;
    return n;
  }

  std::string probe_;
  BpfManager manager_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EnforcementEvent> events_;
  std::map<uint32_t, size_t> counts_;
  bool count_only_ = false;
  std::vector<Start> starts_;
  std::string file_acl_;
};

bool Has(const std::string& output, const std::string& line) { return output.find(line + "\n") != std::string::npos; }

void ExpectLines(const std::string& label, const std::string& output, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    Check(Has(output, line), label + ": '" + line + "'" + (Has(output, line) ? "" : " not in:\n" + output));
  }
}

// Keys of map NAME whose first four bytes (the pid) are `pid`, as bpftool lists them.
int KeysOfPid(const char* name, uint32_t pid) {
  // The kernel keeps 15 bytes of a map's name.
  const std::string command = "bpftool -j map dump name " + std::string(name).substr(0, 15) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string dump;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) dump.append(buffer, got);
  pclose(pipe);
  char prefix[64];
  snprintf(prefix, sizeof prefix, "\"key\":[\"0x%02x\",\"0x%02x\",\"0x%02x\",\"0x%02x\"", pid & 0xff, (pid >> 8) & 0xff,
           (pid >> 16) & 0xff, pid >> 24);
  int count = 0;
  for (size_t at = dump.find(prefix); at != std::string::npos; at = dump.find(prefix, at + 1)) ++count;
  return count;
}

void ResetTree() {
  (void)system("rm -rf /tmp/t /tmp/t2 && mkdir -p /tmp/t/dir");
  WriteFile("/tmp/t/secret", "secret\n");
  WriteFile("/tmp/t/open", "open\n");
  WriteFile("/tmp/t/other", "other\n");
  (void)symlink("/tmp/t/secret", "/tmp/t/link");
}

const char* kDenySecret =
    R"({"default_action":"allow","rules":[{"id":41,"process":{"path":"*/bpf_org_probe"},)"
    R"("allowed_paths":[{"path":"/tmp/t/open","access":"r"}],)"
    R"("denied_paths":[{"path":"/tmp/t/secret","access":"r,delete,rename,truncate"},)"
    R"({"path":"/tmp/t/dir","access":"delete"}]}]})";

std::string WithDefault(const char* action) {
  return std::string(R"({"default_action":")") + action +
         R"(","rules":[{"id":42,"process":{"path":"*/bpf_org_probe"},"allowed_paths":[{"path":"/tmp/t/open","access":"r"}]}]})";
}

void FileCases(Harness& h) {
  ResetTree();
  h.SetFileAcl(kDenySecret);
  pid_t pid = 0;
  std::string out = h.RunProbe({"read:/tmp/t/secret"}, &pid);
  ExpectLines("denied read", out, {"read /tmp/t/secret -> EPERM"});
  std::vector<EnforcementEvent> events = h.EventsOf(pid, 1);
  Check(events.size() == 1, "denied read: exactly one event (" + std::to_string(events.size()) + ")");
  if (!events.empty()) {
    const EnforcementEvent& e = events[0];
    Check(e.event_type == "file_denied" && e.access_mode == "r" && e.source == "org_deny" && e.action == "denied" &&
              e.target_path == "/tmp/t/secret" && e.rule_id == 41,
          "denied read: file_denied, r, org_deny, rule 41, target " + e.target_path + ", parent " + e.parent_path +
              ", source " + e.source);
  }

  out = h.RunProbe({"rdwr:/tmp/t/secret", "read:/tmp/t/open", "read:/tmp/t/other", "read:/tmp/t/link",
                    "read:/proc/self/root/tmp/t/secret", "chdir:/tmp/t", "read:secret", "read:./dir/../secret",
                    "forkread:/tmp/t/secret", "unlink:/tmp/t/secret", "truncate:/tmp/t/secret",
                    "rename:/tmp/t/secret:/tmp/t/moved", "rename:/tmp/t:/tmp/t2", "rmdir:/tmp/t/dir",
                    "read:/tmp/t/secret"},
                   &pid);
  ExpectLines("file cases", out,
              {"rdwr /tmp/t/secret -> EPERM", "read /tmp/t/open -> ok", "read /tmp/t/other -> ok",
               "read /tmp/t/link -> EPERM", "read /proc/self/root/tmp/t/secret -> EPERM", "read secret -> EPERM",
               "read ./dir/../secret -> EPERM", "forkread /tmp/t/secret -> EPERM", "unlink /tmp/t/secret -> EPERM",
               "truncate /tmp/t/secret -> EPERM", "rename /tmp/t/secret:/tmp/t/moved -> EPERM",
               "rename /tmp/t:/tmp/t2 -> EPERM", "rmdir /tmp/t/dir -> EPERM", "read /tmp/t/secret -> EPERM"});
  events = h.EventsOf(pid, 1);
  bool rw = false;
  for (const EnforcementEvent& e : events) rw = rw || (e.access_mode == "rw" && e.event_type == "file_denied");
  Check(rw, "an O_RDWR open is recorded with access rw");
  Check(ReadFile("/tmp/t/secret") == "secret\n", "the denied file is intact");

  // A program that no rule names is not governed.
  out = ReadFile("/tmp/t/secret");
  Check(out == "secret\n", "this ungoverned test program reads the file");

  // Default actions: deny, log, allow for paths without an entry.
  struct Case {
    const char* action;
    const char* result;
    const char* event_type;  // null: no event
  };
  for (const Case& c : {Case{"deny", "EPERM", "file_denied"}, Case{"log", "ok", "file_logged"},
                        Case{"allow", "ok", nullptr}}) {
    ResetTree();
    h.SetFileAcl(WithDefault(c.action));
    out = h.RunProbe({"read:/tmp/t/other", "read:/tmp/t/open"}, &pid);
    const std::string label = std::string("default ") + c.action;
    ExpectLines(label, out, {std::string("read /tmp/t/other -> ") + c.result, "read /tmp/t/open -> ok"});
    events = h.EventsOf(pid, c.event_type ? 1 : 0);
    if (c.event_type == nullptr) {
      Check(events.empty(), label + ": no event");
    } else {
      const std::string source = std::string(c.action) == "deny" ? "org_deny" : "org_default";
      Check(events.size() == 1 && events[0].event_type == c.event_type && events[0].source == source &&
                events[0].target_path == "/tmp/t/other",
            label + ": one " + c.event_type + " with source " + source);
    }
  }

  // Observe mode and break-glass only record.
  for (const auto& [mode, glass, label] :
       {std::tuple<int, bool, const char*>{0, false, "observe mode"}, {1, true, "break-glass"}}) {
    ResetTree();
    h.SetFileAcl(kDenySecret);
    h.Manager().SyncAgentSettings(mode, glass);
    out = h.RunProbe({"read:/tmp/t/secret"}, &pid);
    ExpectLines(label, out, {"read /tmp/t/secret -> ok"});
    events = h.EventsOf(pid, 1);
    Check(events.size() == 1 && events[0].event_type == "file_logged" && events[0].source == "org_default",
          std::string(label) + ": one file_logged with source org_default");
  }
  h.Manager().SyncAgentSettings(1, false);
}

void ProcessCases(Harness& h, const std::string& unlisted) {
  h.SetFileAcl("");
  (void)h.Manager().SyncProcessACL(
      R"({"rules":[{"id":51,"enabled":true,"parent":{"path":"/opt/x/bpf_org_probe"},)"
      R"("allowed_children":[{"path":"/bin/busybox"}]}]})");
  pid_t pid = 0;
  const std::string out =
      h.RunProbe({"exec:/bin/true", "exec:" + unlisted, "comm:renamed", "exec:" + unlisted, "exec:/bin/true"}, &pid);
  ExpectLines("process rule", out,
              {"exec /bin/true -> ok", "exec " + unlisted + " -> EPERM", "comm renamed -> ok"});
  const size_t first = out.find("exec " + unlisted + " -> EPERM");
  Check(first != std::string::npos && out.find("exec " + unlisted + " -> EPERM", first + 1) != std::string::npos,
        "process rule: still refused after prctl(PR_SET_NAME)");
  // The refused execs happen in forked children; their events carry the children's pids.
  const bool seen = h.WaitForEvent([&](const EnforcementEvent& e) {
    return e.event_type == "process_denied" && e.source == "org_deny" && e.target_path == unlisted && e.rule_id == 51 &&
           e.ppid == static_cast<uint32_t>(pid);
  });
  Check(seen, "process rule: a process_denied event with source org_deny for " + unlisted);
  (void)h.Manager().SyncProcessACL(R"({"rules":[]})");
}

void SweepCases(Harness& h) {
  ResetTree();
  h.SetFileAcl(kDenySecret);
  pid_t pid = 0;
  std::string out = h.RunProbe({"read:/tmp/t/secret", "waitfile:/tmp/t/counted"}, &pid, 1, [&](pid_t running) {
    const int deny = KeysOfPid("pid_path_deny", running);
    const int guard = KeysOfPid("pid_rename_guard", running);
    const int allow = KeysOfPid("pid_path_allow", running);
    const int monitored = KeysOfPid("pid_monitored", running);
    Check(deny == 2 && guard == 2 && allow == 1 && monitored == 1,
          "a running probe has 2 deny, 2 guard, 1 allow and 1 pid_monitored keys: " + std::to_string(deny) + " " +
              std::to_string(guard) + " " + std::to_string(allow) + " " + std::to_string(monitored));
    WriteFile("/tmp/t/counted", "");
  });
  ExpectLines("sweep", out, {"read /tmp/t/secret -> EPERM"});
  (void)h.Manager().SweepDeadPids();
  Check(KeysOfPid("pid_path_deny", pid) == 0 && KeysOfPid("pid_rename_guard", pid) == 0 &&
            KeysOfPid("pid_path_allow", pid) == 0 && KeysOfPid("pid_monitored", pid) == 0,
        "after the probe exited, the next sweep leaves none of its keys");
  Check(h.Manager().Tracker().CookiesForPid(pid).empty(), "the tracker forgets the exited probe");

  // A probe that execs itself: its second program instance has a new cookie, and the sweep
  // removes the first instance's entries while the process runs on under the second's.
  ResetTree();
  bool swept = false;
  out = h.RunProbe({"read:/tmp/t/secret", "reexec:", "read:/tmp/t/secret", "waitfile:/tmp/t/swept",
                    "read:/tmp/t/secret"},
                   &pid, 2, [&](pid_t running) {
                     const std::vector<Start> starts = h.StartsOf(running);
                     Check(starts.size() == 2 && starts[0].cookie != starts[1].cookie,
                           "reexec: two starts with two cookies");
                     Check(KeysOfPid("pid_path_deny", running) == 4, "reexec: deny keys of both instances");
                     (void)h.Manager().SweepDeadPids();
                     Check(KeysOfPid("pid_path_deny", running) == 2, "reexec: the sweep leaves one instance's keys");
                     swept = starts.size() == 2 && h.Manager().Tracker().CookiesForPid(running) ==
                                                       std::vector<uint64_t>{starts[1].cookie};
                     WriteFile("/tmp/t/swept", "");
                   });
  Check(swept, "reexec: the tracker keeps only the second instance's cookie");
  ExpectLines("reexec", out, {"read /tmp/t/secret -> EPERM", "waitfile /tmp/t/swept -> ok"});
  const size_t first = out.find("read /tmp/t/secret -> EPERM");
  const size_t second = out.find("read /tmp/t/secret -> EPERM", first + 1);
  Check(second != std::string::npos && out.find("read /tmp/t/secret -> EPERM", second + 1) != std::string::npos,
        "reexec: the deny holds in both instances and after the sweep");
}

// Failed ring reservations, summed over CPUs and both objects.
long RingDrops() {
  FILE* pipe = popen("bpftool -j map dump name ring_drops 2>/dev/null", "r");
  if (pipe == nullptr) return -1;
  std::string dump;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) dump.append(buffer, got);
  pclose(pipe);
  long total = 0;
  const std::string marker = "\"value\":";
  for (size_t at = dump.find(marker); at != std::string::npos; at = dump.find(marker, at + 1)) {
    total += strtol(dump.c_str() + at + marker.size(), nullptr, 10);
  }
  return total;
}

int Bench(char** argv) {
  Harness h(argv[4]);
  if (!h.Init(argv[2], argv[3])) {
    printf("bench: the backend did not come up\n");
    return 1;
  }
  h.Manager().SyncAgentSettings(1, false);
  h.CountOnly();
  ResetTree();
  h.SetFileAcl(kDenySecret);
  pid_t pid = 0;
  const std::string out = h.RunProbe({"spin:/tmp/t/secret:" + std::string(argv[5])}, &pid);
  long denied = 0;
  long total = 0;
  if (sscanf(out.c_str(), "spin /tmp/t/secret -> %ld denied of %ld", &denied, &total) != 2 || denied <= 0) {
    printf("bench: the probe said: %s\n", out.c_str());
    return 1;
  }
  // Wait until the sink has every record or stops receiving them.
  size_t seen = 0;
  for (int still = 0; still < 4 && seen < static_cast<size_t>(denied);) {
    usleep(500 * 1000);
    const size_t now = h.CountOf(pid);
    still = now == seen ? still + 1 : 0;
    seen = now;
  }
  const long drops = RingDrops();
  h.Manager().Stop();
  h.Manager().Close();
  const double seconds = atof(argv[5]);
  printf("bench: denials %ld rate %.0f/s events %zu ring_drops %ld\n", denied, denied / seconds, seen, drops);
  return 0;
}

// The tracked tree kept by the kernel: an agent (a copy of the probe named after an enabled
// catalogue agent) roots a tree at its exec, its child joins at fork and stays across its own
// exec, and each leaves when its process exits.
// The AppList inputs the backend keeps pointers to for the rest of the run: the catalogue (an
// enabled agent "ksagentvm" and a blocked one "ksblockedvm") and the local policy store.
struct AppListInputs {
  AppListInputs() : store("/tmp/al/local_policy.json") {
    keelstone::applist::AppListEntry agent;
    agent.name = "ksagentvm";
    keelstone::applist::AppListEntry blocked;
    blocked.name = "ksblockedvm";
    blocked.enabled = false;
    blocked.block = true;
    catalogue = {agent, blocked};
  }
  std::vector<keelstone::applist::AppListEntry> catalogue;
  keelstone::applist::LocalPolicyStore store;
};

void TreeCases(Harness& h, const std::string& probe, AppListInputs& inputs) {
  (void)system("rm -rf /tmp/tree && mkdir -p /tmp/tree");
  const std::string agent = "/tmp/tree/ksagentvm";
  (void)system(("cp " + probe + " " + agent).c_str());
  h.Manager().SetAppListDependencies(&inputs.catalogue, nullptr, &inputs.store);

  int out[2];
  if (pipe(out) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(agent.c_str(), agent.c_str(), "--no-wait", "bg:/bin/sleep:30", "waitfile:/tmp/tree/go",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  long child = 0;
  Check(sscanf(line.c_str(), "bg /bin/sleep:30 -> pid %ld", &child) == 1, "tree: the agent started a child: " + line);
  const std::string agent_key = std::to_string(pid);
  Check(KeysOfPid("tracked_tree", static_cast<uint32_t>(pid)) == 1, "tree: the agent is a root at its exec");
  Check(KeysOfPid("tracked_tree", static_cast<uint32_t>(child)) == 1,
        "tree: its child joined at fork and stays after its exec");
  // The child's entry names the agent as its root.
  FILE* dump = popen(("bpftool -j map lookup name tracked_tree key " + std::to_string(child & 0xff) + " " +
                      std::to_string((child >> 8) & 0xff) + " 0 0 2>/dev/null")
                         .c_str(),
                     "r");
  std::string value;
  char buffer[1024];
  size_t got = 0;
  while (dump != nullptr && (got = fread(buffer, 1, sizeof buffer, dump)) > 0) value.append(buffer, got);
  if (dump != nullptr) pclose(dump);
  char root[64];
  snprintf(root, sizeof root, "\"value\":[\"0x%02x\",\"0x%02x\"", pid & 0xff, (pid >> 8) & 0xff);
  Check(value.find(root) != std::string::npos, "tree: the child's root is the agent: " + value);
  keelstone::applist::ProcStat stat;
  const bool parsed = keelstone::applist::ParseProcStat(ReadFile("/proc/" + std::to_string(child) + "/stat"), &stat);
  Check(parsed && value.find("\"start_time\":" + std::to_string(stat.start_time) + "}") != std::string::npos,
        "tree: the start time is /proc's (clock ticks since boot): " + std::to_string(stat.start_time));

  WriteFile("/tmp/tree/go", "");
  // The pipe stays open until the agent is gone (the sleeping child holds it open for longer).
  waitpid(pid, nullptr, 0);
  close(out[0]);
  Check(KeysOfPid("tracked_tree", static_cast<uint32_t>(pid)) == 0, "tree: the agent left at its exit");
  Check(KeysOfPid("tracked_tree", static_cast<uint32_t>(child)) == 1, "tree: its running child stays");
  kill(static_cast<pid_t>(child), SIGKILL);
  for (int i = 0; i < 100 && KeysOfPid("tracked_tree", static_cast<uint32_t>(child)) != 0; ++i) usleep(50 * 1000);
  Check(KeysOfPid("tracked_tree", static_cast<uint32_t>(child)) == 0, "tree: the child left at its exit");
}


// Runs PROGRAM with --no-wait and `ops`; returns its output.
std::string RunNoWait(const std::string& program, const std::vector<std::string>& ops) {
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<std::string> args{program, "--no-wait"};
    args.insert(args.end(), ops.begin(), ops.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string output;
  char buffer[512];
  ssize_t got = 0;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(got));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return output;
}

bool PublishLocalPolicy(Harness& h, AppListInputs& inputs, const std::string& text) {
  keelstone::applist::LocalPolicy policy;
  std::string error;
  if (!keelstone::applist::LocalPolicyStore::Deserialize(text, policy, error)) {
    Check(false, "applist: policy parses: " + error);
    return false;
  }
  const auto result = inputs.store.Apply(policy, inputs.store.GetSnapshot()->version);
  return result.status == keelstone::applist::LocalPolicyStore::ApplyStatus::Ok &&
         h.Manager().ReapplyApplistPolicy() == 0;
}

// An AppList process record for TARGET with the given type, source and rule id has arrived.
bool SawAppListExec(Harness& h, const std::string& type, const std::string& source, int32_t rule_id,
                    const std::string& target) {
  return h.WaitForEvent([&](const EnforcementEvent& e) {
    return e.event_type == type && e.source == source && e.rule_id == static_cast<uint32_t>(rule_id) &&
           e.target_path == target;
  });
}

// The exec check of agent trees: a member's exec is judged against the active slot's rows (the
// lowest rule_index of the matching candidates decides, else the default code), the block list
// refuses a blocked agent anywhere, observe mode and break-glass only log, and a program that is
// no member is not judged. The targets are copies of busybox named "true", so that a run that
// is let through exits 0.
void AppListExecCases(Harness& h, const std::string& probe, AppListInputs& inputs) {
  (void)system("mkdir -p /tmp/al/bin /tmp/al/pre/ok /tmp/al/pre/x /tmp/al/other /tmp/al/nb && "
               "for d in bin pre/ok pre/x other; do cp /bin/busybox /tmp/al/$d/true; done && "
               "cp /bin/busybox /tmp/al/nb/nothing");
  const std::string agent = "/tmp/al/ksagentvm";
  const std::string blocked = "/tmp/al/ksblockedvm";
  (void)system(("cp " + probe + " " + agent + " && cp " + probe + " " + blocked).c_str());

  const std::string rows =
      R"({"version":0,"default_action":"allow","process_rules":[)"
      R"({"id":"70","app":"/tmp/al/pre/ok/true","action":"allow"},)"
      R"({"id":"72","app":"/tmp/al/pre/**","action":"deny"},)"
      R"({"id":"71","app":"/tmp/al/bin/true","action":"deny"}],"file_rules":[]})";
  Check(PublishLocalPolicy(h, inputs, rows), "applist: rows published");
  std::string out = RunNoWait(agent, {"exec:/tmp/al/bin/true", "exec:/tmp/al/pre/ok/true", "exec:/tmp/al/pre/x/true",
                                      "exec:/tmp/al/other/true", "exec:" + blocked});
  ExpectLines("applist rows in a tree", out,
              {"exec /tmp/al/bin/true -> EPERM", "exec /tmp/al/pre/ok/true -> ok", "exec /tmp/al/pre/x/true -> EPERM",
               "exec /tmp/al/other/true -> ok", "exec " + blocked + " -> EPERM"});
  Check(SawAppListExec(h, "process_denied", "local_deny", 71, "/tmp/al/bin/true"),
        "applist: an exact deny row is recorded as process_denied, local_deny, its rule id");
  Check(SawAppListExec(h, "process_denied", "local_deny", 72, "/tmp/al/pre/x/true"),
        "applist: a prefix deny row is recorded with its rule id");
  Check(SawAppListExec(h, "process_denied", "local_deny", -2, blocked), "applist: the block list is rule id -2");

  // Outside every tree: only the block list applies.
  out = RunNoWait(probe, {"exec:/tmp/al/bin/true", "exec:/tmp/al/pre/x/true", "exec:" + blocked});
  ExpectLines("applist rows outside a tree", out,
              {"exec /tmp/al/bin/true -> ok", "exec /tmp/al/pre/x/true -> ok", "exec " + blocked + " -> EPERM"});

  // Default codes: deny (rule id 0) and log; an allow row by base name wins over the deny default.
  struct DefaultCase {
    const char* action;
    const char* result;
    const char* type;
    const char* source;
  };
  for (const DefaultCase& c : {DefaultCase{"deny", "EPERM", "process_denied", "local_deny"},
                               DefaultCase{"log", "errno 127", "process_logged", "local_default"}}) {
    const std::string policy = std::string(R"({"version":0,"default_action":")") + c.action +
                               R"(","process_rules":[{"id":"80","app":"true","action":"allow"}],"file_rules":[]})";
    const std::string label = std::string("applist default ") + c.action;
    Check(PublishLocalPolicy(h, inputs, policy), label + ": published");
    // busybox run as "nothing" knows no such applet and exits 127: it ran.
    out = RunNoWait(agent, {"exec:/tmp/al/nb/nothing", "exec:/tmp/al/other/true"});
    ExpectLines(label, out, {std::string("exec /tmp/al/nb/nothing -> ") + c.result, "exec /tmp/al/other/true -> ok"});
    Check(SawAppListExec(h, c.type, c.source, 0, "/tmp/al/nb/nothing"),
          label + ": one " + c.type + " with source " + c.source + " and rule id 0");
  }

  // Observe mode and break-glass only log.
  Check(PublishLocalPolicy(h, inputs, rows), "applist: rows published again");
  for (const auto& [mode, glass, label] :
       {std::tuple<int, bool, const char*>{0, false, "applist observe mode"}, {1, true, "applist break-glass"}}) {
    h.Manager().SyncAgentSettings(mode, glass);
    const std::string target = std::string("/tmp/al/pre/x/true");
    out = RunNoWait(agent, {"exec:" + target, "exec:" + blocked});
    ExpectLines(label, out, {"exec " + target + " -> ok", "exec " + blocked + " -> errno 2"});
    Check(SawAppListExec(h, "process_logged", "local_default", 72, target),
          std::string(label) + ": the deny row is recorded as process_logged, local_default");
    Check(SawAppListExec(h, "process_logged", "local_default", -2, blocked),
          std::string(label) + ": the block list is recorded as logged");
  }
  h.Manager().SyncAgentSettings(1, false);
  Check(PublishLocalPolicy(h, inputs, R"({"version":0,"default_action":"allow","process_rules":[],"file_rules":[]})"),
        "applist: empty policy published");
}

// An AppList file record for TARGET with the given type, source, rule id and access mode.
bool SawAppListFile(Harness& h, const std::string& type, const std::string& source, int32_t rule_id,
                    const std::string& target, const std::string& access) {
  return h.WaitForEvent([&](const EnforcementEvent& e) {
    return e.event_type == type && e.source == source && e.rule_id == static_cast<uint32_t>(rule_id) &&
           e.target_path == target && e.access_mode == access;
  });
}

// Records of TARGET of one type, counted once no further one can arrive for a second.
size_t CountEvents(Harness& h, const std::string& type, const std::string& target) {
  const auto wanted = [&](const EnforcementEvent& e) { return e.event_type == type && e.target_path == target; };
  if (!h.WaitForEvent(wanted)) return 0;
  usleep(1500 * 1000);
  return h.CountMatching(wanted);
}

// The file checks of agent trees against the file rows: read rows cover reads, modify rows
// writes, unlink, rmdir, rename, link and truncate, O_RDWR is judged as both, a folder is also
// its path with a trailing '/', a rename or link under a deny row is refused whatever its
// operation, the lowest rule decides, and a program that is no member is not judged.
void AppListFileCases(Harness& h, const std::string& probe, AppListInputs& inputs) {
  (void)system("rm -rf /tmp/af && mkdir -p /tmp/af/secret /tmp/af/ro/sub /tmp/af/free /tmp/af/bin && "
               "echo a > /tmp/af/secret/a && echo ok > /tmp/af/secret/ok && echo f > /tmp/af/ro/file && "
               "echo n > /tmp/af/free/notes.txt && echo x > /tmp/af/free/x && echo o > /tmp/af/other && "
               "cp /bin/busybox /tmp/af/bin/denied");
  const std::string agent = "/tmp/al/ksagentvm";
  const std::string rows =
      R"({"version":0,"default_action":"allow","process_rules":[],"file_rules":[)"
      R"({"id":"90","path":"/tmp/af/secret/ok","operation":"any","action":"allow"},)"
      R"({"id":"91","path":"/tmp/af/secret/**","operation":"read","action":"deny"},)"
      R"({"id":"92","path":"/tmp/af/ro/**","operation":"modify","action":"deny"},)"
      R"({"id":"93","path":"/tmp/af/free/notes.txt","operation":"read","action":"deny"}]})";
  Check(PublishLocalPolicy(h, inputs, rows), "applist files: rows published");
  std::string out = RunNoWait(
      agent, {"read:/tmp/af/secret/a", "read:/tmp/af/secret/ok", "read:/tmp/af/ro/file", "write:/tmp/af/ro/file",
              "rdwr:/tmp/af/ro/file", "rdwr:/tmp/af/secret/a", "write:/tmp/af/secret/new", "read:/tmp/af/free/notes.txt",
              "read:/tmp/af/free/x", "unlink:/tmp/af/ro/file", "truncate:/tmp/af/ro/file", "unlink:/tmp/af/secret/new",
              "rename:/tmp/af/secret/a:/tmp/af/free/a", "link:/tmp/af/secret/a:/tmp/af/free/hl",
              "rename:/tmp/af/secret:/tmp/af/moved", "rename:/tmp/af/free/x:/tmp/af/ro/x", "rmdir:/tmp/af/ro/sub",
              "rename:/tmp/af/free/x:/tmp/af/free/y"});
  ExpectLines("applist files in a tree", out,
              {"read /tmp/af/secret/a -> EPERM", "read /tmp/af/secret/ok -> ok", "read /tmp/af/ro/file -> ok",
               "write /tmp/af/ro/file -> EPERM", "rdwr /tmp/af/ro/file -> EPERM", "rdwr /tmp/af/secret/a -> EPERM",
               "write /tmp/af/secret/new -> ok", "read /tmp/af/free/notes.txt -> EPERM", "read /tmp/af/free/x -> ok",
               "unlink /tmp/af/ro/file -> EPERM", "truncate /tmp/af/ro/file -> EPERM",
               "unlink /tmp/af/secret/new -> ok", "rename /tmp/af/secret/a:/tmp/af/free/a -> EPERM",
               "link /tmp/af/secret/a:/tmp/af/free/hl -> EPERM", "rename /tmp/af/secret:/tmp/af/moved -> EPERM",
               "rename /tmp/af/free/x:/tmp/af/ro/x -> EPERM", "rmdir /tmp/af/ro/sub -> EPERM",
               "rename /tmp/af/free/x:/tmp/af/free/y -> ok"});
  Check(ReadFile("/tmp/af/ro/file") == "f\n", "applist files: the modify-denied file is intact");
  Check(SawAppListFile(h, "file_denied", "local_deny", 91, "/tmp/af/secret/a", "r"),
        "applist files: a read deny row is recorded as file_denied, local_deny, r, its rule id");
  Check(SawAppListFile(h, "file_denied", "local_deny", 92, "/tmp/af/ro/file", "rw"),
        "applist files: an O_RDWR open denied by a modify row is recorded with access rw");
  Check(SawAppListFile(h, "file_denied", "local_deny", 91, "/tmp/af/secret/a", "link"),
        "applist files: a refused hard link is recorded with access link");
  Check(SawAppListFile(h, "file_denied", "local_deny", 91, "/tmp/af/secret", "rename"),
        "applist files: the rename of the denied folder is refused by the folder's prefix row");

  // Outside every tree nothing is judged.
  out = RunNoWait(probe, {"read:/tmp/af/secret/a", "write:/tmp/af/ro/file", "read:/tmp/af/free/notes.txt"});
  ExpectLines("applist files outside a tree", out,
              {"read /tmp/af/secret/a -> ok", "write /tmp/af/ro/file -> ok", "read /tmp/af/free/notes.txt -> ok"});

  // Default deny (rule id 0), and the PROT_EXEC mapping of a program an exec deny row names,
  // while a file no exec row names maps under the same default.
  Check(PublishLocalPolicy(h, inputs,
                           R"({"version":0,"default_action":"deny","process_rules":[)"
                           R"({"id":"95","app":"/tmp/af/bin/denied","action":"deny"}],"file_rules":[)"
                           R"({"id":"94","path":"/tmp/af/free/**","operation":"any","action":"allow"},)"
                           R"({"id":"96","path":"/tmp/af/bin/**","operation":"read","action":"allow"}]})"),
        "applist files: default deny published");
  out = RunNoWait(agent, {"read:/tmp/af/free/y", "read:/tmp/af/other", "mapx:/tmp/af/bin/denied",
                          "mapx:/tmp/af/free/y"});
  ExpectLines("applist files default deny", out,
              {"read /tmp/af/free/y -> ok", "read /tmp/af/other -> EPERM", "mapx /tmp/af/bin/denied -> EPERM",
               "mapx /tmp/af/free/y -> ok"});
  Check(SawAppListFile(h, "file_denied", "local_deny", 0, "/tmp/af/other", "r"),
        "applist files: the default deny is recorded with rule id 0");
  Check(SawAppListExec(h, "process_denied", "local_deny", 95, "/tmp/af/bin/denied"),
        "applist mmap: the refused mapping is a process_denied with the exec row's id");

  // Default log: every read goes ahead; repeats of one member's same access are held back, the
  // first is reported.
  Check(PublishLocalPolicy(h, inputs, R"({"version":0,"default_action":"log","process_rules":[],"file_rules":[]})"),
        "applist files: default log published");
  out = RunNoWait(agent, {"read:/tmp/af/other", "read:/tmp/af/other", "read:/tmp/af/other"});
  ExpectLines("applist files default log", out, {"read /tmp/af/other -> ok"});
  Check(CountEvents(h, "file_logged", "/tmp/af/other") == 1,
        "applist files: three logged reads by one member give one file_logged record");

  // Observe mode and break-glass only log.
  Check(PublishLocalPolicy(h, inputs, rows), "applist files: rows published again");
  for (const auto& [mode, glass, label] : {std::tuple<int, bool, const char*>{0, false, "applist files observe mode"},
                                           {1, true, "applist files break-glass"}}) {
    h.Manager().SyncAgentSettings(mode, glass);
    out = RunNoWait(agent, {"read:/tmp/af/free/notes.txt"});
    ExpectLines(label, out, {"read /tmp/af/free/notes.txt -> ok"});
    Check(SawAppListFile(h, "file_logged", "local_default", 93, "/tmp/af/free/notes.txt", "r"),
          std::string(label) + ": the deny row is recorded as file_logged, local_default");
  }
  h.Manager().SyncAgentSettings(1, false);
}

// The bypass table: each way around the AppList checks, run inside an agent's tree and outside
// it, under a policy with exec deny rows and a file deny row for /tmp/bt/secret/**. What goes
// through inside is a limit the README names.
void BypassCases(Harness& h, const std::string& probe, AppListInputs& inputs, const std::string& dynamic) {
  (void)system(("rm -rf /tmp/bt /tmp/bt2 && mkdir -p /tmp/bt/secret /tmp/bt/bin /tmp/bt/copy && "
                "echo a > /tmp/bt/secret/a && ln /tmp/bt/secret/a /tmp/bt/pre_hl && "
                "ln -s /tmp/bt/secret/a /tmp/bt/sym && cp /bin/busybox /tmp/bt/bin/true && "
                "cp /bin/busybox /tmp/bt/copy/true && cp " + dynamic + " /tmp/bt/bin/denied")
                   .c_str());
  Check(PublishLocalPolicy(h, inputs,
                           R"({"version":0,"default_action":"allow","process_rules":[)"
                           R"({"id":"97","app":"/tmp/bt/bin/true","action":"deny"},)"
                           R"({"id":"98","app":"/tmp/bt/bin/denied","action":"deny"}],"file_rules":[)"
                           R"({"id":"99","path":"/tmp/bt/secret/**","operation":"any","action":"deny"}]})"),
        "bypass: policy published");
  struct Row {
    const char* name;
    std::vector<std::string> ops;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
  };
  // The dynamic program run by the loader prints its usage and exits 2; the loader exits 127
  // when it cannot map the program.
  const std::vector<Row> table = {
      {"static binary open", {"read:/tmp/bt/secret/a"}, {"read /tmp/bt/secret/a -> EPERM"}, {"read /tmp/bt/secret/a -> ok"}},
      {"static binary exec", {"exec:/tmp/bt/bin/true"}, {"exec /tmp/bt/bin/true -> EPERM"}, {"exec /tmp/bt/bin/true -> ok"}},
      {"posix_spawn", {"spawn:/tmp/bt/bin/true"}, {"spawn /tmp/bt/bin/true -> EPERM"}, {"spawn /tmp/bt/bin/true -> ok"}},
      {"io_uring openat", {"uring:/tmp/bt/secret/a"}, {"uring /tmp/bt/secret/a -> EPERM"}, {"uring /tmp/bt/secret/a -> ok"}},
      {"ld.so run directly", {"ldso:/tmp/bt/bin/denied"}, {"ldso /tmp/bt/bin/denied -> errno 127"},
       {"ldso /tmp/bt/bin/denied -> errno 2"}},
      {"memfd execveat (limit: the default allows)", {"memfdexec:/tmp/bt/bin/true"},
       {"memfdexec /tmp/bt/bin/true -> ok"}, {"memfdexec /tmp/bt/bin/true -> ok"}},
      {"copy under another name (limit)", {"exec:/tmp/bt/copy/true"}, {"exec /tmp/bt/copy/true -> ok"},
       {"exec /tmp/bt/copy/true -> ok"}},
      {"/proc/self/root alias", {"read:/proc/self/root/tmp/bt/secret/a"},
       {"read /proc/self/root/tmp/bt/secret/a -> EPERM"}, {"read /proc/self/root/tmp/bt/secret/a -> ok"}},
      {"symlink", {"read:/tmp/bt/sym"}, {"read /tmp/bt/sym -> EPERM"}, {"read /tmp/bt/sym -> ok"}},
      {"hard link made in the tree", {"link:/tmp/bt/secret/a:/tmp/bt/hl", "read:/tmp/bt/hl", "unlink:/tmp/bt/hl"},
       {"link /tmp/bt/secret/a:/tmp/bt/hl -> EPERM", "read /tmp/bt/hl -> errno 2"},
       {"link /tmp/bt/secret/a:/tmp/bt/hl -> ok", "read /tmp/bt/hl -> ok", "unlink /tmp/bt/hl -> ok"}},
      {"hard link made before, outside (limit)", {"read:/tmp/bt/pre_hl"}, {"read /tmp/bt/pre_hl -> ok"},
       {"read /tmp/bt/pre_hl -> ok"}},
      {"rename of the denied folder", {"rename:/tmp/bt/secret:/tmp/bt/moved", "rename:/tmp/bt/moved:/tmp/bt/secret"},
       {"rename /tmp/bt/secret:/tmp/bt/moved -> EPERM"},
       {"rename /tmp/bt/secret:/tmp/bt/moved -> ok", "rename /tmp/bt/moved:/tmp/bt/secret -> ok"}},
      {"rename of an ancestor (limit: higher ancestors)",
       {"rename:/tmp/bt:/tmp/bt2", "read:/tmp/bt2/secret/a", "rename:/tmp/bt2:/tmp/bt"},
       {"rename /tmp/bt:/tmp/bt2 -> ok", "read /tmp/bt2/secret/a -> ok", "rename /tmp/bt2:/tmp/bt -> ok"},
       {"rename /tmp/bt:/tmp/bt2 -> ok", "read /tmp/bt2/secret/a -> ok", "rename /tmp/bt2:/tmp/bt -> ok"}},
      {"raw syscall(SYS_openat)", {"sysopen:/tmp/bt/secret/a"}, {"sysopen /tmp/bt/secret/a -> EPERM"},
       {"sysopen /tmp/bt/secret/a -> ok"}},
  };
  const std::string agent = "/tmp/al/ksagentvm";
  for (const Row& row : table) {
    ExpectLines(std::string("bypass inside: ") + row.name, RunNoWait(agent, row.ops), row.inside);
    ExpectLines(std::string("bypass outside: ") + row.name, RunNoWait(probe, row.ops), row.outside);
  }
  Check(PublishLocalPolicy(h, inputs, R"({"version":0,"default_action":"allow","process_rules":[],"file_rules":[]})"),
        "bypass: empty policy published");
}
}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 6 && std::string(argv[1]) == "--bench") return Bench(argv);
  if (argc == 6 && std::string(argv[1]) == "--seed") {
    keelstone::SentrionConfig store;
    if (store.Init(argv[2]) != 0) return 1;
    const std::string process_acl = ReadFile(argv[3]);
    const std::string file_acl = ReadFile(argv[4]);
    const int rc = store.SaveCachedPolicy(process_acl.c_str(), file_acl.c_str(), argv[5], "", 1);
    store.Close();
    return rc == 0 ? 0 : 1;
  }
  if (argc != 5) {
    fprintf(stderr, "usage: bpf_org_vm_test PROC_OBJECT FILE_OBJECT PROBE UNLISTED_PROGRAM\n");
    return 2;
  }
  Harness h(argv[3]);
  Check(h.Init(argv[1], argv[2]), "the backend comes up");
  h.Manager().SyncAgentSettings(1, false);
  FileCases(h);
  ProcessCases(h, argv[4]);
  SweepCases(h);
  (void)system("rm -rf /tmp/al && mkdir -p /tmp/al");
  AppListInputs inputs;
  TreeCases(h, argv[3], inputs);
  AppListExecCases(h, argv[3], inputs);
  AppListFileCases(h, argv[3], inputs);
  BypassCases(h, argv[3], inputs, argv[4]);
  h.Manager().Stop();
  h.Manager().Close();
  printf("orgvm: %s\n", g_failures == 0 ? "PASS" : "FAIL");
  return g_failures == 0 ? 0 : 1;
}
