// Organisation file denials at full speed, in the eBPF test VM: a governed process opens a denied
// file as fast as it can for 10 s while the backend consumes the ring. Prints the denial rate
// (the VM is emulated, so the rate is the VM's, not this machine's), the records that reached the
// event sink, the failed ring reservations and, last, "ratio: X" = records reaching the sink /
// denials caused (goal 1.0: no record lost). Exits 77 when the VM cannot run here.
#include <cstdio>
#include <string>

#include "bpf_vm_script.h"

int main() {
  const std::string tests = (BenchBuildDir() / "linux/bpf/tests").string();
  const std::string bpf = (BenchBuildDir() / "linux/bpf").string();
  const std::string script = tests + "/bpf_org_vm_test --bench " + bpf + "/keelstone_proc.bpf.o " + bpf +
                             "/keelstone_file.bpf.o " + tests + "/bpf_org_probe 10\n";
  long denials = -1;
  long events = -1;
  long drops = -1;
  double rate = 0;
  const VmScriptRun run = RunVmScript("ostrik_org_denial_bench", script, 300, [&](const std::string& line) {
    if (sscanf(line.c_str(), "bench: denials %ld rate %lf/s events %ld ring_drops %ld", &denials, &rate, &events,
               &drops) == 4) {
      return;
    }
    if (line.rfind("bench: ", 0) == 0) fputs(line.c_str(), stdout);
  });
  if (run.status == 77) {
    printf("skipped: %s", run.skipped.c_str());
    return 77;
  }
  if (denials <= 0 || events < 0) {
    printf("the VM run gave no result\n");
    return 1;
  }
  printf("denials caused: %ld in 10 s (%.0f a second)\n", denials, rate);
  printf("records reaching the sink: %ld\n", events);
  printf("failed ring reservations: %ld\n", drops);
  printf("ratio: %.3f\n", static_cast<double>(events) / static_cast<double>(denials));
  return 0;
}
