// The AppList overhead benchmarks: each boots the eBPF test VM once and runs bpf_applist_bench
// there in one mode; the VM's "bench: " lines are passed on and its "bench-ratio: X" becomes this
// program's last line, "ratio: X". Exits 77 when the VM cannot run here.
#pragma once

#include <cstdio>
#include <string>

#include "bpf_vm_script.h"

inline int RunAppListVmBench(const std::string& mode) {
  const std::string tests = (BenchBuildDir() / "linux/bpf/tests").string();
  const std::string bpf = (BenchBuildDir() / "linux/bpf").string();
  const std::string script = tests + "/bpf_applist_bench " + mode + " " + bpf + "/keelstone_proc.bpf.o " + bpf +
                             "/keelstone_file.bpf.o " + tests + "/empty_lsm.bpf.o\n";
  double ratio = -1;
  const VmScriptRun run = RunVmScript("ostrik_applist_" + mode + "_bench", script, 900, [&](const std::string& line) {
    if (sscanf(line.c_str(), "bench-ratio: %lf", &ratio) == 1) return;
    if (line.rfind("bench: ", 0) == 0) fputs(line.c_str(), stdout);
  });
  if (run.status == 77) {
    printf("skipped: %s", run.skipped.c_str());
    return 77;
  }
  if (ratio < 0) {
    printf("the VM run gave no result\n");
    return 1;
  }
  printf("ratio: %.3f\n", ratio);
  return 0;
}
