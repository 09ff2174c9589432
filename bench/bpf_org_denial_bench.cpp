// Organisation file denials at full speed, in the eBPF test VM: a governed process opens a denied
// file as fast as it can for 10 s while the backend consumes the ring. Prints the denial rate
// (the VM is emulated, so the rate is the VM's, not this machine's), the records that reached the
// event sink, the failed ring reservations and, last, "ratio: X" = records reaching the sink /
// denials caused (goal 1.0: no record lost). Exits 77 when the VM cannot run here.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main() {
  const std::filesystem::path build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  const std::string tests = (build / "linux/bpf/tests").string();
  const std::string bpf = (build / "linux/bpf").string();
  const std::filesystem::path script = std::filesystem::temp_directory_path() / "ostrik_org_denial_bench.sh";
  std::ofstream(script) << tests << "/bpf_org_vm_test --bench " << bpf << "/keelstone_proc.bpf.o " << bpf
                        << "/keelstone_file.bpf.o " << tests << "/bpf_org_probe 10\n";
  const std::string command = std::string(OSTRIK_SOURCE_DIR) + "/scripts/bpf-vm --build " + build.string() +
                              " --timeout 300 --script " + script.string() + " 2>&1";
  FILE* vm = popen(command.c_str(), "r");
  if (vm == nullptr) return 1;
  long denials = -1;
  long events = -1;
  long drops = -1;
  double rate = 0;
  char line[4096];
  std::string skipped;
  while (fgets(line, sizeof line, vm) != nullptr) {
    if (sscanf(line, "bench: denials %ld rate %lf/s events %ld ring_drops %ld", &denials, &rate, &events, &drops) == 4) {
      continue;
    }
    if (std::string(line).rfind("bpf-vm: skipped", 0) == 0) skipped = line;
    if (std::string(line).rfind("bench: ", 0) == 0) fputs(line, stdout);
  }
  const int status = pclose(vm);
  std::filesystem::remove(script);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    printf("skipped: %s", skipped.c_str());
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
