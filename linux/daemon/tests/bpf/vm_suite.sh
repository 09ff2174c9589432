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

# AppList publication: the start publishes slot 1, each stored policy flips the slot, the inner
# maps hold exactly the compiled rows (expected bytes: HashPath of the pattern, kind, allow,
# rule_index, rule_id) and break-glass sets the configuration's byte 5.
hexes() { printf '%s' "$*" | sed 's/\([0-9a-f][0-9a-f]\)/"0x\1"/g; s/ /,/g'; }
# The newest map of a name (the kernel keeps 15 bytes of it): the running daemon's.
map_id() { bpftool map show | sed -n "s/^\([0-9]*\): .* name $1 .*/\1/p" | tail -n 1; }
config_value() { bpftool -j map lookup id "$(map_id applist_config)" key 0 0 0 0 2>&1; }
# Entries of the inner map published at SLOT of the outer map named OUTER.
inner_dump() {
  id=$(bpftool -j map lookup id "$(map_id "$1")" key "$2" 0 0 0 2>/dev/null |
    sed -n 's/.*"value":\["0x\(..\)","0x\(..\)","0x\(..\)","0x\(..\)"\].*/\4\3\2\1/p')
  [ -n "$id" ] && bpftool -j map dump id "$((0x$id))" 2>&1
}
expect_rows() {  # LABEL OUTER SLOT COUNT [VALUE...]
  label=$1 outer=$2 slot=$3 count=$4
  shift 4
  dump=$(inner_dump "$outer" "$slot")
  [ -n "$dump" ] || { bad "$label: no inner map at slot $slot of $outer"; return; }
  got=$(echo "$dump" | grep -o '"key":\[' | wc -l)
  [ "$got" -eq "$count" ] && ok "$label: $count row(s)" || bad "$label: $got rows, wanted $count: $dump"
  for value in "$@"; do expect "$label: row $value" "$dump" "\"value\":\[$(hexes "$value")\]"; done
}
wait_log() {  # LABEL TEXT
  for i in $(seq 1 60); do grep -q "$2" /tmp/state/daemon1.err && break; sleep 0.5; done
  if grep -q "$2" /tmp/state/daemon1.err; then ok "$1"; else bad "$1: no '$2' in the daemon's log"; fi
}
wait_log "applist: start publishes slot 1" "applist: policy applied — active_slot=1"
expect "applist: start's entry is slot 1, default log" "$(config_value)" "\"value\":\[$(hexes "01 00 00 00 02 00 00 00")\]"
expect_rows "applist: start's exec rows" applist_exec_ta 1 0

cat > /tmp/state/policy1.json <<'POLICY'
{"version":0,"default_action":"deny","process_rules":[{"id":"7","app":"/usr/bin/curl","action":"deny"},
{"id":"x","app":"*.sh","action":"deny"}],"file_rules":[{"id":"12","path":"/etc/shadow","operation":"modify","action":"deny"}]}
POLICY
set1=$($CTL set-local-policy --file /tmp/state/policy1.json --expected-version 0 2>&1)
expect "applist: first policy stored with its rejection" "$set1" '"rejected_patterns":\["\*.sh"\]'
wait_log "applist: first policy flips to slot 0" "applist: policy applied — active_slot=0"
expect "applist: entry slot 0, default deny" "$(config_value)" "\"value\":\[$(hexes "00 00 00 00 00 00 00 00")\]"
expect_rows "applist: exec rows of slot 0" applist_exec_ta 0 1 "05 7a 39 61 01 00 00 00 07 00 00 00"
expect_rows "applist: file rows of slot 0" applist_file_ta 0 1 "75 7e b8 60 11 00 00 00 0c 00 00 00"

bg=$($CTL set-break-glass --justification vm-suite --ttl-seconds 600 2>&1)
expect "applist: break-glass engaged" "$bg" '"enabled":true'
expect "applist: break-glass byte set" "$(config_value)" "\"value\":\[$(hexes "00 00 00 00 00 01 00 00")\]"

cat > /tmp/state/policy2.json <<'POLICY'
{"version":1,"default_action":"allow","process_rules":[{"id":"8","app":"node","action":"allow"}],"file_rules":[]}
POLICY
set2=$($CTL set-local-policy --file /tmp/state/policy2.json --expected-version 1 2>&1)
expect "applist: second policy stored" "$set2" '"new_version":2'
for i in $(seq 1 60); do [ "$(grep -c 'applist: policy applied — active_slot=1' /tmp/state/daemon1.err)" -ge 2 ] && break; sleep 0.5; done
[ "$(grep -c 'applist: policy applied — active_slot=1' /tmp/state/daemon1.err)" -ge 2 ] &&
  ok "applist: second policy flips back to slot 1" || bad "applist: second policy did not flip to slot 1"
expect "applist: entry slot 1, default allow, break-glass kept" "$(config_value)" "\"value\":\[$(hexes "01 00 00 00 01 01 00 00")\]"
expect_rows "applist: exec rows of slot 1" applist_exec_ta 1 1 "0d 4e c1 b1 00 01 00 00 08 00 00 00"
expect_rows "applist: file rows of slot 1" applist_file_ta 1 0
bg=$($CTL set-break-glass --disable 2>&1)
expect "applist: break-glass byte cleared" "$(config_value)" "\"value\":\[$(hexes "01 00 00 00 01 00 00 00")\]"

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
