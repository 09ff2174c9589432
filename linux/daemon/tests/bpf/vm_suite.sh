# The eBPF backend in a VM whose kernel loads BPF LSM programs (scripts/bpf-vm runs this as root
# with busybox sh). BUILD is the build tree; every check prints "vm: ok ..." or "vm: FAILED ...".
BUILD=@BUILD@
PROC=$BUILD/linux/bpf/keelstone_proc.bpf.o
FILE=$BUILD/linux/bpf/keelstone_file.bpf.o
T=$BUILD/linux/bpf/tests
failures=0
ok() { echo "vm: ok $1"; }
bad() { echo "vm: FAILED $1"; failures=$((failures + 1)); }
expect() { if echo "$2" | grep -q -- "$3"; then ok "$1"; else bad "$1: no '$3' in: $2"; fi; }

# Organisation rules through the real daemon, run in a pid namespace of its own (as under WSL, the
# daemon's pids are not the kernel's): a cached policy denies /tmp/t/secret to bpf_org_probe, which
# waits for the daemon's "File ACL injected for PID n" line before it acts.
if [ "$1" = nested ]; then
  O=/tmp/org
  mkdir -p $O /tmp/t
  echo secret > /tmp/t/secret
  cat > $O/process_acl.json <<'ACL'
{"rules":[{"id":61,"enabled":true,"parent":{"path":"/opt/x/bpf_org_probe"},"allowed_children":[{"path":"/bin/busybox"}]}]}
ACL
  cat > $O/file_acl.json <<'ACL'
{"default_action":"allow","rules":[{"id":62,"process":{"path":"*/bpf_org_probe"},"denied_paths":[{"path":"/tmp/t/secret","access":"r"}]}]}
ACL
  "$T/bpf_org_vm_test" --seed $O/ostrik.db $O/process_acl.json $O/file_acl.json '{"working_mode":1}' ||
    bad "org: cached policy seeded"
  sed "s|/tmp/state|$O|g" /tmp/ostrikd.conf > $O/ostrikd.conf
  CTL="$BUILD/linux/ctl/keelstone-ctl --socket $O/ostrik.sock"
  "$BUILD/linux/daemon/ostrikd" --config $O/ostrikd.conf --offline > $O/daemon.err 2>&1 &
  daemon=$!
  for i in $(seq 1 120); do
    status=$($CTL status 2>/dev/null) && [ -n "$status" ] && break
    sleep 0.5
  done
  expect "org: daemon enforcing in a nested pid namespace" "$status" '"enforcement_active":true'
  "$T/bpf_org_probe" --wait-log $O/daemon.err read:/tmp/t/secret waitfile:$O/swept read:/tmp/t/secret \
    > $O/long.out 2>&1 &
  long=$!
  out=$("$T/bpf_org_probe" --wait-log $O/daemon.err read:/tmp/t/secret exec:/bin/true exec:$T/bpf_link_holder 2>&1)
  short=$(grep -o 'File ACL injected for PID [0-9]* ([^)]*bpf_org_probe)' $O/daemon.err | sed -n 's/.*PID \([0-9]*\) .*/\1/p' |
    grep -v "^$long$" | head -n 1)
  [ -n "$short" ] && ok "org: the daemon installed the probe's rules (pid $short)" || bad "org: no injection line for the probe"
  expect "org: a denied read fails with EPERM" "$out" 'read /tmp/t/secret -> EPERM'
  expect "org: a listed child runs" "$out" 'exec /bin/true -> ok'
  expect "org: an unlisted child is refused" "$out" "exec $T/bpf_link_holder -> EPERM"
  for i in $(seq 1 40); do
    events=$($CTL get-events --event-type file_denied --search /tmp/t/secret 2>&1)
    [ "$(echo "$events" | grep -o "\"pid\":$short," | wc -l)" -ge 1 ] && break
    sleep 0.5
  done
  sleep 1
  events=$($CTL get-events --event-type file_denied --search /tmp/t/secret 2>&1)
  n=$(echo "$events" | grep -o "\"pid\":$short," | wc -l)
  [ "$n" -eq 1 ] && ok "org: one file_denied event for the probe's read" || bad "org: $n file_denied events for pid $short: $events"
  expect "org: the event's source is org_deny" "$events" '"source":"org_deny"'
  expect "org: the event's access is r" "$events" '"access_mode":"r"'
  procs=$($CTL get-events --event-type process_denied 2>&1)
  expect "org: process_denied recorded with org_deny" "$procs" '"source":"org_deny"'
  # The short probe has exited: the next sweep removes its keys and none of the long one's.
  for i in $(seq 1 90); do grep -q "BPF: sweep cleaned=" $O/daemon.err && break; sleep 0.5; done
  grep -q "BPF: sweep cleaned=" $O/daemon.err && ok "org: a sweep ran" || bad "org: no sweep within 45 s"
  key() { printf '"key":\["0x%02x","0x%02x"' $(($1 & 255)) $(($1 >> 8 & 255)); }
  if bpftool -j map dump name pid_path_deny | grep -q "$(key "$short")"; then bad "org: the exited probe's keys outlive the sweep"; else ok "org: the sweep removed the exited probe's keys"; fi
  if bpftool -j map dump name pid_path_deny | grep -q "$(key "$long")"; then ok "org: the running probe's keys outlive the sweep"; else bad "org: the running probe's keys were swept"; fi
  touch $O/swept
  wait "$long"
  [ "$(grep -c 'read /tmp/t/secret -> EPERM' $O/long.out)" -eq 2 ] && ok "org: the deny outlives the sweep" ||
    bad "org: the deny did not outlive the sweep: $(cat $O/long.out)"
  kill -TERM "$daemon"
  wait "$daemon" 2>/dev/null
  [ "$failures" -eq 0 ] || cat $O/daemon.err
  exit "$failures"
fi

# The backend alone: bring-up, file hooks, tier by memory, program starts, clean stop.
if "$BUILD/linux/bpf/tests/bpf_vm_probe" "$PROC" "$FILE"; then ok "probe"; else bad "probe"; fi

# The organisation's rules, with the backend hosted by the test so each case sets its own rules.
if "$T/bpf_org_vm_test" "$PROC" "$FILE" "$T/bpf_org_probe" "$T/bpf_link_holder"; then ok "org rules"; else bad "org rules"; fi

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

# A fake agent (the probe named after the catalogue's "codex") runs while the daemon is killed
# outright and started again: the new daemon reseeds its tree from /proc and judges its execs.
# The first daemon starts in learning mode (no cached policy), where a deny row only logs; the
# second starts enforcing.
mkdir -p /tmp/rs
cp /bin/busybox /tmp/rs/true
cp "$T/bpf_org_probe" /tmp/rs/codex
cat > /tmp/state/policy3.json <<'POLICY'
{"version":2,"default_action":"allow","process_rules":[{"id":"9","app":"/tmp/rs/true","action":"deny"}],"file_rules":[]}
POLICY
set3=$($CTL set-local-policy --file /tmp/state/policy3.json --expected-version 2 2>&1)
expect "applist: third policy stored" "$set3" '"new_version":3'
for i in $(seq 1 60); do [ "$(grep -c 'applist: policy applied' /tmp/state/daemon1.err)" -ge 4 ] && break; sleep 0.5; done
/tmp/rs/codex --no-wait exec:/tmp/rs/true waitfile:/tmp/rs/go exec:/tmp/rs/true > /tmp/rs/agent.out 2>&1 &
agent=$!
for i in $(seq 1 60); do grep -q "exec /tmp/rs/true" /tmp/rs/agent.out && break; sleep 0.5; done
expect "applist: learning mode lets the agent's denied exec run" "$(cat /tmp/rs/agent.out)" "exec /tmp/rs/true -> ok"
for i in $(seq 1 40); do
  events=$($CTL get-events --event-type process_logged --search /tmp/rs/true 2>&1)
  echo "$events" | grep -q '"source":"local_default"' && break
  sleep 0.5
done
expect "applist: learning mode logs the deny row with source local_default" "$events" '"rule_id":9'

# A daemon killed outright leaves nothing that blocks the next one.
kill -9 "$daemon"
wait "$daemon" 2>/dev/null
rm -f /tmp/state/ostrik.sock
echo '{"rules":[]}' > /tmp/rs/process_acl.json
echo '{"default_action":"allow","rules":[]}' > /tmp/rs/file_acl.json
"$T/bpf_org_vm_test" --seed /tmp/state/ostrik.db /tmp/rs/process_acl.json /tmp/rs/file_acl.json '{"working_mode":1}' ||
  bad "applist: enforcing settings seeded"
start_daemon 2
expect "daemon after SIGKILL: no stale links block setup" "$status" '"setup_state":"ok"'
if grep -q "stale BPF link" /tmp/state/daemon2.err; then bad "daemon after SIGKILL: stale links reported"; else ok "daemon after SIGKILL: no stale links reported"; fi
for i in $(seq 1 60); do
  grep -q "applist: reseed seeded" /tmp/state/daemon2.err && grep -q "applist: policy applied" /tmp/state/daemon2.err && break
  sleep 0.5
done
expect "applist: the restarted daemon reseeds the running agent" "$(cat /tmp/state/daemon2.err)" "applist: reseed seeded [1-9]"
touch /tmp/rs/go
wait "$agent"
[ "$(sed -n '/^waitfile/,$p' /tmp/rs/agent.out | grep -c 'exec /tmp/rs/true -> EPERM')" -eq 1 ] &&
  ok "applist: the restarted daemon governs the reseeded tree" ||
  bad "applist: the reseeded tree is not governed: $(cat /tmp/rs/agent.out)"
for i in $(seq 1 40); do
  events=$($CTL get-events --event-type process_denied --search /tmp/rs/true 2>&1)
  echo "$events" | grep -q '"source":"local_deny"' && break
  sleep 0.5
done
expect "applist: the refusal is a process_denied event with source local_deny" "$events" '"source":"local_deny"'
expect "applist: the event carries the rule's id" "$events" '"rule_id":9'

# A member's file access through the real daemon: inside the fake agent's tree `cat` of a file
# under a deny row fails and one file_denied event is stored; outside it succeeds.
mkdir -p /tmp/bt/secret
echo secret > /tmp/bt/secret/a
cat > /tmp/state/policy4.json <<'POLICY'
{"version":3,"default_action":"allow","process_rules":[],"file_rules":[{"id":"14","path":"/tmp/bt/secret/**","operation":"any","action":"deny"}]}
POLICY
set4=$($CTL set-local-policy --file /tmp/state/policy4.json --expected-version 3 2>&1)
expect "applist: file policy stored" "$set4" '"new_version":4'
for i in $(seq 1 60); do [ "$(grep -c 'applist: policy applied' /tmp/state/daemon2.err)" -ge 2 ] && break; sleep 0.5; done
out=$(/tmp/rs/codex --no-wait "sh:cat /tmp/bt/secret/a" 2>&1)
expect "applist: cat inside the agent's tree is refused" "$out" "Operation not permitted"
for i in $(seq 1 40); do
  events=$($CTL get-events --event-type file_denied --search /tmp/bt/secret/a 2>&1)
  echo "$events" | grep -q '"source":"local_deny"' && break
  sleep 0.5
done
sleep 1
events=$($CTL get-events --event-type file_denied --search /tmp/bt/secret/a 2>&1)
n=$(echo "$events" | grep -o '"event_type":"file_denied"' | wc -l)
[ "$n" -eq 1 ] && ok "applist: one file_denied event for the refused cat" || bad "applist: $n file_denied events: $events"
expect "applist: the file event's source is local_deny" "$events" '"source":"local_deny"'
expect "applist: cat outside any tree reads the file" "$(cat /tmp/bt/secret/a 2>&1)" "secret"
kill -TERM "$daemon"
wait "$daemon" 2>/dev/null
left=$($PROBE --links)
[ "$left" -eq 0 ] && ok "daemon stopped: no links left" || bad "daemon stopped: $left links left"

# The organisation's rules through the real daemon in a nested pid namespace (above).
if unshare -p -f --mount-proc sh "$0" nested; then ok "org: nested daemon"; else bad "org: nested daemon"; fi

if [ "$failures" -ne 0 ]; then
  echo "--- daemon output"
  cat /tmp/state/daemon1.err /tmp/state/daemon2.err
fi
echo "vm: $failures failure(s)"
[ "$failures" -eq 0 ]
