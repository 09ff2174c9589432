// The AppList overhead in the eBPF test VM: a file-heavy job (creates, stats, opens, unlinks in
// a scratch tree) inside an agent's tree, programs attached under a realistic policy vs none
// attached (goal: <= 1.05).
// Runs only in the VM: scripts/bpf-vm boots it from this build.
#include "applist_vm_bench.h"

int main() { return RunAppListVmBench("tree-files"); }
