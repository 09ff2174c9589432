// The AppList overhead in the eBPF test VM: fork+exec of a small program and open/read/close
// outside every agent tree, the AppList and organisation programs attached under a realistic
// policy vs none attached (goal: <= 1.01).
// Runs only in the VM: scripts/bpf-vm boots it from this build.
#include "applist_vm_bench.h"

int main() { return RunAppListVmBench("untracked"); }
