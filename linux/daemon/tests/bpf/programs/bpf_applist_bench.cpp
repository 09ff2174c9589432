// Run inside the test VM: the overhead of the AppList programs. The backend is hosted here with a
// realistic policy (a catalogue of agents, 100 process and 100 file rules, organisation rules);
// each round runs a job once with the programs attached and once with the backend closed (no
// program attached), in alternating order, and the medians are compared. Prints "bench: ..."
// lines and, last, "bench-ratio: X".
//
//   bpf_applist_bench MODE PROC_OBJECT FILE_OBJECT EMPTY_OBJECT
//     MODE untracked: fork+exec of a small program and open/read/close, outside every tree
//          tree-exec: fork+exec inside an agent's tree
//          tree-files: opens, stats, creates and unlinks in a scratch tree, inside an agent's tree
//          lsm-cost: per-call cost of each AppList LSM program for untracked tasks (bpf_stats),
//            against an empty program on the same hook; X is the largest of those quotients
//   bpf_applist_bench --work JOB  (the job itself: prints "work-ns: N")
#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/local_policy_store.h"
#include "linux/daemon/bpf_manager.h"

namespace {

// Scratch directory that main wipes and rebuilds on every run; the loops below hardcode paths
// under /tmp/bench, so changing this also means changing them.
constexpr const char* kDir = "/tmp/bench";
// Each round yields one attached and one detached sample, so each Median gets five values and
// takes the third smallest.
constexpr int kRounds = 5;

// steady_clock is monotonic, so a wall-clock change during a job cannot skew the measured span.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each iteration forks and execs the busybox copy that main's setup placed at /tmp/bench/true,
// then waits for it. A failed exec exits 127, and that status is ignored, so the failure still
// counts toward the time.
void ExecLoop(int n) {
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/tmp/bench/true", "true", static_cast<char*>(nullptr));
      _exit(127);
    }
    waitpid(pid, nullptr, 0);
  }
}

// Opens the file that main's setup writes; an open that fails is skipped, so it adds almost no
// time.
void OpenLoop(int n) {
  char buffer[64];
  for (int i = 0; i < n; ++i) {
    const int fd = open("/tmp/bench/data", O_RDONLY);
    if (fd < 0) continue;
    // The read's result is used only to satisfy the unused-result check; the buffer contents never
    // matter.
    if (read(fd, buffer, sizeof buffer) < 0) buffer[0] = 0;
    close(fd);
  }
}

// File names cycle through f0..f49 (i % 50). Only odd iterations unlink, so even-numbered files
// survive and are truncated on reuse. For example, i=0 leaves f0, and i=50 reopens it with
// O_TRUNC.
void FilesLoop(int n) {
  char name[64];
  char buffer[64];
  struct stat st{};
  for (int i = 0; i < n; ++i) {
    snprintf(name, sizeof name, "/tmp/bench/scratch/f%d", i % 50);
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      if (write(fd, "sixteen bytes...", 16) < 0) buffer[0] = 0;
      close(fd);
    }
    (void)stat(name, &st);
    fd = open(name, O_RDONLY);
    if (fd >= 0) {
      if (read(fd, buffer, sizeof buffer) < 0) buffer[0] = 0;
      close(fd);
    }
    // Example: i=1 creates, stats, reads and then removes f1, so the next iteration that uses f1
    // (i=51) goes through the create path again.
    if (i % 2 == 1) (void)unlink(name);
  }
}

// Every hook of the AppList programs, outside a tree: exec, open, unlink, rmdir, rename, link,
// truncate, mmap and mprotect.
void HooksLoop(int n) {
  for (int i = 0; i < n; ++i) {
    ExecLoop(1);
    OpenLoop(1);
    const int fd = open("/tmp/bench/scratch/h", O_RDWR | O_CREAT, 0644);
    if (fd >= 0) {
      if (ftruncate(fd, 4096) != 0) continue;
      // Maps read-only first, then asks for PROT_EXEC via mprotect, so the mprotect hook sees an
      // executable upgrade. The second mmap requests exec directly, for the mmap hook.
      void* at = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) {
        (void)mprotect(at, 4096, PROT_READ | PROT_EXEC);
        munmap(at, 4096);
      }
      void* x = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
      if (x != MAP_FAILED) munmap(x, 4096);
      close(fd);
    }
    (void)truncate("/tmp/bench/scratch/h", 0);
    (void)link("/tmp/bench/scratch/h", "/tmp/bench/scratch/l");
    (void)rename("/tmp/bench/scratch/l", "/tmp/bench/scratch/m");
    (void)unlink("/tmp/bench/scratch/m");
    (void)mkdir("/tmp/bench/scratch/d", 0755);
    (void)rmdir("/tmp/bench/scratch/d");
  }
}

// An unknown job returns 2 without printing a work-ns line, so RunJob reports -1 for it. The loop
// counts fix each job's size.
int Work(const std::string& job) {
  const int64_t start = NowNs();
  if (job == "untracked") {
    ExecLoop(100);
    OpenLoop(4000);
  } else if (job == "exec") {
    ExecLoop(150);
  } else if (job == "files") {
    FilesLoop(1500);
  } else if (job == "hooks") {
    HooksLoop(200);
  } else {
    return 2;
  }
  // RunJob parses exactly this line.
  printf("work-ns: %lld\n", static_cast<long long>(NowNs() - start));
  return 0;
}

// Runs PROGRAM --work JOB and returns its time in ns, -1 when it gave none.
int64_t RunJob(const std::string& program, const std::string& job) {
  // The program is a copy of this binary. Its file name decides which process execs: "worker" for
  // untracked runs, "ksagentvm" for the catalogue agent, so the job runs inside that agent's tree.
  const std::string command = program + " --work " + job;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  // Stays -1 unless some output line matches; when several lines match, the last one wins.
  long long ns = -1;
  char line[256];
  while (fgets(line, sizeof line, pipe) != nullptr) (void)sscanf(line, "work-ns: %lld", &ns);
  pclose(pipe);
  return ns;
}

struct Inputs {
  // The catalogue holds 21 entries: benchagent0..19 plus ksagentvm. The manager keeps pointers to
  // the catalogue and store, so an Inputs must outlive every manager attached with it.
  Inputs() : store("/tmp/bench/local_policy.json") {
    for (int i = 0; i < 20; ++i) {
      keelstone::applist::AppListEntry agent;
      agent.name = "benchagent" + std::to_string(i);
      catalogue.push_back(agent);
    }
    keelstone::applist::AppListEntry agent;
    agent.name = "ksagentvm";
    catalogue.push_back(agent);
  }
  std::vector<keelstone::applist::AppListEntry> catalogue;
  keelstone::applist::LocalPolicyStore store;
};

// Process rules get ids 1..100; every fourth is allow, the rest deny. For example, i=0 gives id
// "1" allowing /opt/tools0/bin/tool0, and i=1 gives id "2" denying tool1. File rules get ids
// 101..200, all deny: even i covers modify, odd i covers read.
std::string RealisticPolicy() {
  std::string text = R"({"version":0,"default_action":"allow","process_rules":[)";
  for (int i = 0; i < 100; ++i) {
    if (i) text += ",";
    text += R"({"id":")" + std::to_string(i + 1) + R"(","app":"/opt/tools)" + std::to_string(i) + "/bin/tool" +
            std::to_string(i) + R"(","action":")" + (i % 4 == 0 ? "allow" : "deny") + R"("})";
  }
  text += R"(],"file_rules":[)";
  for (int i = 0; i < 100; ++i) {
    if (i) text += ",";
    text += R"({"id":")" + std::to_string(i + 101) + R"(","path":"/home/user/project)" + std::to_string(i) +
            R"(/secrets/**","operation":")" + (i % 2 ? "read" : "modify") + R"(","action":"deny"})";
  }
  return text + "]}";
}

// The backend up with the realistic policy; null when it did not come up.
std::unique_ptr<BpfManager> Attach(const char* proc, const char* file, Inputs& inputs) {
  auto manager = std::make_unique<BpfManager>();
  EnforcementConfig config{proc, file, "warning"};
  // A manager whose Init fails, or that reports a nonzero enforcement state, is discarded as not
  // up.
  if (manager->Init(config) != 0 || manager->GetEnforcementState().state != 0) return nullptr;
  manager->SetEventSink([](const EnforcementEvent&) {});
  manager->SyncAgentSettings(1, false);
  (void)manager->SyncProcessACL(
      R"({"rules":[{"id":1,"enabled":true,"parent":{"path":"/opt/x/launcher"},"allowed_children":[{"path":"/bin/busybox"}]}]})");
  (void)manager->SyncFileACL(
      R"({"default_action":"allow","rules":[{"id":2,"process":{"path":"*/launcher"},"denied_paths":[{"path":"/etc/shadow","access":"r"}]}]})");
  if (manager->Start() != 0) return nullptr;
  // The AppList inputs are handed over only after Start succeeds; the policy below is then pushed
  // through ReapplyApplistPolicy.
  manager->SetAppListDependencies(&inputs.catalogue, nullptr, &inputs.store);
  keelstone::applist::LocalPolicy policy;
  std::string error;
  if (!keelstone::applist::LocalPolicyStore::Deserialize(RealisticPolicy(), policy, error)) return nullptr;
  (void)inputs.store.Apply(policy, inputs.store.GetSnapshot()->version);
  if (manager->ReapplyApplistPolicy() != 0) return nullptr;
  return manager;
}

// Stop, then Close, then release: after this, none of the backend's programs remain attached for
// the next detached run.
void Detach(std::unique_ptr<BpfManager>& manager) {
  manager->Stop();
  manager->Close();
  manager.reset();
}

// Takes a copy to sort. Any -1 from a failed job sorts first and can become the median.
int64_t Median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The job's median time with the programs attached (run by `program`) and detached.
int Compare(const char* proc, const char* file, const std::string& program, const std::string& job) {
  // One Inputs serves every attach, so its store file under /tmp/bench is reused across rounds.
  Inputs inputs;
  std::vector<int64_t> on;
  std::vector<int64_t> off;
  (void)RunJob(program, job);  // warm the caches once
  for (int round = 0; round < kRounds; ++round) {
    for (int half = 0; half < 2; ++half) {
      // Alternates which half goes first: round 0 runs attached then detached, round 1 detached
      // then attached, and so on, so drift over time hits both sides.
      const bool attached = (round + half) % 2 == 0;
      if (attached) {
        std::unique_ptr<BpfManager> manager = Attach(proc, file, inputs);
        if (manager == nullptr) {
          printf("bench: the backend did not come up\n");
          return 1;
        }
        on.push_back(RunJob(program, job));
        // The backend is torn down right after its sample, so no detached run ever has the
        // programs loaded.
        Detach(manager);
      } else {
        off.push_back(RunJob(program, job));
      }
    }
  }
  for (size_t i = 0; i < on.size(); ++i) {
    printf("bench: round %zu attached %.1f ms detached %.1f ms\n", i, on[i] / 1e6, off[i] / 1e6);
  }
  const int64_t a = Median(on);
  const int64_t d = Median(off);
  printf("bench: %s job by %s: median attached %.1f ms, detached %.1f ms\n", job.c_str(), program.c_str(), a / 1e6,
         d / 1e6);
  // Above 1 means overhead; for example, 110 ms attached against 100 ms detached prints 1.100.
  printf("bench-ratio: %.3f\n", static_cast<double>(a) / static_cast<double>(d));
  return 0;
}

// The full name of a loaded program (the kernel keeps 15 bytes of it; its BTF keeps all).
std::string ProgramName(int fd, const bpf_prog_info& brief) {
  // Without BTF function info, only the kernel's truncated name is available.
  if (brief.btf_id == 0 || brief.nr_func_info == 0) return brief.name;
  bpf_func_info func{};
  bpf_prog_info info{};
  // Asks for just the first func_info record, which describes the program's entry function.
  info.nr_func_info = 1;
  info.func_info_rec_size = sizeof func;
  info.func_info = reinterpret_cast<uint64_t>(&func);
  uint32_t size = sizeof info;
  if (bpf_obj_get_info_by_fd(fd, &info, &size) != 0) return brief.name;
  btf* types = btf__load_from_kernel_by_id(brief.btf_id);
  if (types == nullptr) return brief.name;
  const btf_type* type = btf__type_by_id(types, func.type_id);
  std::string name = type == nullptr ? brief.name : btf__name_by_offset(types, type->name_off);
  btf__free(types);
  return name;
}

struct Cost {
  uint64_t ns = 0;
  uint64_t count = 0;
};

// Walks every loaded program on the system, keeps only LSM ones, and sums run time and count per
// name, so same-named programs merge. The counters advance only while bpf_stats_enabled is 1.
std::map<std::string, Cost> ProgramCosts() {
  std::map<std::string, Cost> costs;
  uint32_t id = 0;
  while (bpf_prog_get_next_id(id, &id) == 0) {
    const int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    uint32_t size = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &size) == 0 && info.type == BPF_PROG_TYPE_LSM) {
      Cost& c = costs[ProgramName(fd, info)];
      c.ns += info.run_time_ns;
      c.count += info.run_cnt;
    }
    close(fd);
  }
  return costs;
}

int LsmCost(const char* proc, const char* file, const char* empty, const std::string& worker) {
  Inputs inputs;
  // Statistics are turned on before anything attaches, so every call of the run is counted.
  std::ofstream("/proc/sys/kernel/bpf_stats_enabled") << "1\n";
  std::unique_ptr<BpfManager> manager = Attach(proc, file, inputs);
  bpf_object* object = bpf_object__open_file(empty, nullptr);
  if (manager == nullptr || object == nullptr || bpf_object__load(object) != 0) {
    printf("bench: the backend or the empty programs did not come up\n");
    return 1;
  }
  std::vector<bpf_link*> links;
  bpf_program* program = nullptr;
  // A program that fails to attach is skipped, and its hook then has no empty baseline.
  bpf_object__for_each_program(program, object) {
    bpf_link* link = bpf_program__attach(program);
    if (link != nullptr) links.push_back(link);
  }
  (void)RunJob(worker, "hooks");
  // Costs must be read before the links are destroyed, because unloaded programs drop out of the
  // id walk.
  const std::map<std::string, Cost> costs = ProgramCosts();
  for (bpf_link* link : links) bpf_link__destroy(link);
  bpf_object__close(object);
  Detach(manager);
  double worst = 0;
  for (const auto& [name, cost] : costs) {
    // Pairs each ks_applist_X program with bench_empty_X by the shared suffix.
    if (name.rfind("ks_applist_", 0) != 0 || cost.count == 0) continue;
    const std::string hook = name.substr(strlen("ks_applist_"));
    const auto base = costs.find("bench_empty_" + hook);
    const double per_call = static_cast<double>(cost.ns) / static_cast<double>(cost.count);
    if (base == costs.end() || base->second.count == 0) {
      printf("bench: %s %.0f ns a call over %llu calls (no empty baseline)\n", name.c_str(), per_call,
             static_cast<unsigned long long>(cost.count));
      continue;
    }
    const double empty_call = static_cast<double>(base->second.ns) / static_cast<double>(base->second.count);
    const double ratio = per_call / empty_call;
    // Only hooks that have a baseline enter the worst ratio; with none, 0 is printed.
    worst = std::max(worst, ratio);
    printf("bench: %s %.0f ns a call over %llu calls, empty program %.0f ns: %.2fx\n", name.c_str(), per_call,
           static_cast<unsigned long long>(cost.count), empty_call, ratio);
  }
  // Organisation programs are reported for information only and do not affect the ratio.
  for (const auto& [name, cost] : costs) {
    if (name.rfind("keelstone_", 0) != 0 || cost.count == 0) continue;
    printf("bench: (organisation) %s %.0f ns a call over %llu calls\n", name.c_str(),
           static_cast<double>(cost.ns) / static_cast<double>(cost.count), static_cast<unsigned long long>(cost.count));
  }
  std::ofstream("/proc/sys/kernel/bpf_stats_enabled") << "0\n";
  printf("bench-ratio: %.3f\n", worst);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each line reach a pipe reader as soon as it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && std::string(argv[1]) == "--work") return Work(argv[2]);
  if (argc != 5) {
    fprintf(stderr, "usage: bpf_applist_bench MODE PROC_OBJECT FILE_OBJECT EMPTY_OBJECT\n");
    return 2;
  }
  const std::string self = argv[0];
  const std::string dir = kDir;
  // Rebuilds the scratch tree: a busybox "true", a small data file, and two copies of this binary
  // whose names place their runs outside or inside an agent's tree.
  const std::string setup = "rm -rf " + dir + " && mkdir -p " + dir + "/scratch && cp /bin/busybox " + dir +
                            "/true && echo data > " + dir + "/data && cp " + self + " " + dir + "/worker && cp " +
                            self + " " + dir + "/ksagentvm";
  if (system(setup.c_str()) != 0) return 1;
  const std::string mode = argv[1];
  const std::string worker = dir + "/worker";
  const std::string agent = dir + "/ksagentvm";
  if (mode == "untracked") return Compare(argv[2], argv[3], worker, "untracked");
  if (mode == "tree-exec") return Compare(argv[2], argv[3], agent, "exec");
  if (mode == "tree-files") return Compare(argv[2], argv[3], agent, "files");
  if (mode == "lsm-cost") return LsmCost(argv[2], argv[3], argv[4], worker);
  // An unknown mode returns 2 only after the setup has already run.
  return 2;
}
