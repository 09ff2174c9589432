// The AppList overhead in the eBPF test VM: fork+exec inside an agent's tree, programs attached
// under a realistic policy vs none attached (goal: <= 1.02).
// Runs only in the VM: scripts/bpf-vm boots it from this build.
#include "applist_vm_bench.h"

int main() { return RunAppListVmBench("tree-exec"); }
