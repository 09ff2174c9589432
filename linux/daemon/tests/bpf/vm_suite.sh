# The eBPF backend in a VM whose kernel loads BPF LSM programs (scripts/bpf-vm runs this as root
# with busybox sh). BUILD is the build tree; every check prints "vm: ok ..." or "vm: FAILED ...".
BUILD=@BUILD@
PROC=$BUILD/linux/bpf/keelstone_proc.bpf.o
FILE=$BUILD/linux/bpf/keelstone_file.bpf.o
failures=0
ok() { echo "vm: ok $1"; }
bad() { echo "vm: FAILED $1"; failures=$((failures + 1)); }
expect() { if echo "$2" | grep -q -- "$3"; then ok "$1"; else bad "$1: no '$3' in: $2"; fi; }

# The backend alone: bring-up, file hooks, tier by memory, program starts, clean stop.
if "$BUILD/linux/bpf/tests/bpf_vm_probe" "$PROC" "$FILE"; then ok "probe"; else bad "probe"; fi

# The real daemon with an explicit tier.
mkdir -p /tmp/state
cat > /tmp/ostrikd.conf <<CONF
offline_mode=1
db_path=/tmp/state/ostrik.db
token_path=/tmp/state/agent_token
socket_path=/tmp/state/ostrik.sock
state_dir=/tmp/state
log_level=info
log_file=/tmp/state/ostrikd.log
bpf_proc_path=$PROC
bpf_file_path=$FILE
announcements_check_enabled=0
usage_ping_enabled=0
CONF
CTL="$BUILD/linux/ctl/keelstone-ctl --socket /tmp/state/ostrik.sock"

start_daemon() {
  KEELSTONE_BPF_MAP_TIER=B-balanced "$BUILD/linux/daemon/ostrikd" --config /tmp/ostrikd.conf --offline \
    > "/tmp/state/daemon$1.err" 2>&1 &
  daemon=$!
  status=""
  for i in $(seq 1 120); do
    status=$($CTL status 2>/dev/null) && [ -n "$status" ] && break
    sleep 0.5
  done
}

start_daemon 1
expect "daemon: setup_state ok" "$status" '"setup_state":"ok"'
expect "daemon: enforcement active" "$status" '"enforcement_active":true'
expect "daemon: file hooks limited by a kernel without file_truncate" "$status" '"file_hooks":{"state":"enforcing_kernel_limited"'
expect "daemon: file_truncate unsupported" "$status" '"kernel_unsupported":\["keelstone_file_truncate"\],"mandatory_failed":\[\]'
expect "daemon: tier from KEELSTONE_BPF_MAP_TIER" "$status" '"bpf_map_tier":"B-balanced"'
expect "daemon: capacities" "$status" '"bpf_map_capacity":{"pid_monitored":65536,"pid_path_allow":262144,"pid_path_deny":262144,"pid_rename_guard":262144}'
PROBE=$BUILD/linux/bpf/tests/bpf_vm_probe
links=$($PROBE --links)
[ "$links" -gt 0 ] && ok "daemon: $links links attached" || bad "daemon: no links attached"

# A daemon killed outright leaves nothing that blocks the next one.
kill -9 "$daemon"
wait "$daemon" 2>/dev/null
rm -f /tmp/state/ostrik.sock
start_daemon 2
expect "daemon after SIGKILL: no stale links block setup" "$status" '"setup_state":"ok"'
if grep -q "stale BPF link" /tmp/state/daemon2.err; then bad "daemon after SIGKILL: stale links reported"; else ok "daemon after SIGKILL: no stale links reported"; fi
kill -TERM "$daemon"
wait "$daemon" 2>/dev/null
left=$($PROBE --links)
[ "$left" -eq 0 ] && ok "daemon stopped: no links left" || bad "daemon stopped: $left links left"

if [ "$failures" -ne 0 ]; then
  echo "--- daemon output"
  cat /tmp/state/daemon1.err /tmp/state/daemon2.err
fi
echo "vm: $failures failure(s)"
[ "$failures" -eq 0 ]
