// The AppList overhead in the eBPF test VM: the per-call cost of each AppList LSM program for a
// task outside every tree (bpf_stats' run_time_ns / run_cnt), against an empty LSM program on the
// same hook in the same VM run; X is the largest quotient (goal: <= 3; emulated absolute times
// are not trusted, only the quotient).
// Runs only in the VM: scripts/bpf-vm boots it from this build.
#include "applist_vm_bench.h"

int main() { return RunAppListVmBench("lsm-cost"); }
