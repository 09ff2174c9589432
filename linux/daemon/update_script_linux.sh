# shellcheck shell=bash
# keelstone-update-helper-linux: replaces the installed Debian package "ostrik-agent" by a new one.
# The daemon runs this text with /bin/bash -c and exits; this helper stops and starts the
# ostrikd unit itself, keeps a verified snapshot of the installed package to fall back on, and
# decides success only by a health stamp that names the new artifact id and was written after the
# unit was started. Every outcome except a held lock ends in the result file.
#
# Arguments: 1 new .deb, 2 previous .deb (empty: snapshot with dpkg-repack), 3 unit name,
# 4 new sha256, 5 previous sha256, 6 expected signer fingerprint, 7 keyring path (deleted at the
# end), 8 target artifact id.
# Exit status: 0 success, 1 rolled back or nothing changed, 2 catastrophic, 99 lock held.
# shellcheck disable=SC2016  # format strings of dpkg-query are literal on purpose

set -u
set -o pipefail

NEW_DEB=${1:?new .deb path required}
PREV_DEB=${2:-}
UNIT=${3:?unit name required}
NEW_SHA=${4:?new sha256 required}
PREV_SHA=${5:-}
EXPECTED_FPR=${6:?expected fingerprint required}
KEYRING=${7:?keyring path required}
TARGET_ARTIFACT_ID=${8:?target_artifact_id required}

STATE_ROOT=${STATE_ROOT:-/var/lib/ostrik}
LOG=${LOG:-/var/log/ostrik-update.log}
DPKG=${DPKG:-/usr/bin/dpkg}
DPKG_QUERY=${DPKG_QUERY:-/usr/bin/dpkg-query}
DPKG_DEB=${DPKG_DEB:-/usr/bin/dpkg-deb}
DPKG_DIVERT=${DPKG_DIVERT:-/usr/bin/dpkg-divert}
DPKG_STATOVERRIDE=${DPKG_STATOVERRIDE:-/usr/bin/dpkg-statoverride}
DPKG_REPACK=${DPKG_REPACK:-/usr/bin/dpkg-repack}
SYSTEMCTL=${SYSTEMCTL:-/bin/systemctl}
GPGV=${GPGV:-/usr/bin/gpgv}
SHA256SUM=${SHA256SUM:-/usr/bin/sha256sum}
MKDIR=${MKDIR:-/bin/mkdir}
MV=${MV:-/bin/mv}
CP=${CP:-/bin/cp}
RM=${RM:-/bin/rm}
SLEEP=${SLEEP:-/bin/sleep}
DATE=${DATE:-/bin/date}
DPKG_LOCK_WAIT_SECS=${DPKG_LOCK_WAIT_SECS:-60}
STOP_TIMEOUT=${STOP_TIMEOUT:-30}
HEALTH_TIMEOUT=${HEALTH_TIMEOUT:-60}
# A lock folder without an owner record counts as stale after this many seconds.
STALE_LOCK_SECS=${STALE_LOCK_SECS:-3600}
TARGET_FAKE_EXIT_AT=${TARGET_FAKE_EXIT_AT:-}

LOCK_DIR="$STATE_ROOT/update.lock.d"
LOCK_OWNER="$LOCK_DIR/owner"
ROLLBACK_DIR="$STATE_ROOT/rollback"
RESULT_FILE="$STATE_ROOT/last_update_result.json"
INSTALLED_ARTIFACT_FILE="$STATE_ROOT/installed_artifact.txt"
INSTALLED_ARTIFACT_BAK="$ROLLBACK_DIR/installed_artifact.bak"
STAMP="$STATE_ROOT/daemon-healthy.stamp"
UPDATE_TMP="$STATE_ROOT/update-tmp"
SNAPSHOT="$ROLLBACK_DIR/snapshot.deb"
PACKAGE=ostrik-agent

# dpkg needs ldconfig and start-stop-daemon from the sbin folders, which the daemon's one-variable
# environment (PATH=/usr/bin:/bin) leaves out.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
umask 077
$MKDIR -p "$(dirname "$LOG")" "$STATE_ROOT" "$UPDATE_TMP" 2>/dev/null
exec >>"$LOG" 2>&1

log() { echo "[$($DATE -u +%Y-%m-%dT%H:%M:%SZ)] $*"; }

log "helper start pid=$$ stage=init new=$NEW_DEB target_id=$TARGET_ARTIFACT_ID"

STAGE=preflight
LOCK_ACQUIRED=0
ROLLBACK_DONE=0
ARTIFACT_ID_OLD=0
# Nanoseconds just before this helper last started the unit; a stamp counts only when it was
# written at or after it, so a stamp left from before cannot pass for the new daemon.
STARTED_AT_NS=0

# One JSON string: quote, backslash and control bytes escaped.
json_string() {
  local s=$1 out="" c i code
  local LC_ALL=C
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      '"') out+='\"' ;;
      "\\") out+="\\\\" ;;
      *)
        printf -v code '%d' "'$c"
        if ((code >= 0 && code < 32)); then
          printf -v c '\\u%04x' "$code"
        fi
        out+=$c
        ;;
    esac
  done
  printf '"%s"' "$out"
}

json_id() {
  if [[ -n ${1:-} && $1 =~ ^-?[0-9]+$ ]]; then printf '%s' "$1"; else printf 'null'; fi
}

# write_result status reason [version] [installed id] [previous id]: replaces the result file.
write_result() {
  local status=$1 reason=$2 version=${3:-unknown} installed=${4:-} previous=${5:-} at tmp
  at=$($DATE +%s)
  tmp="$RESULT_FILE.tmp.$$"
  {
    printf '{"status":%s,"reason":%s,"at":%s,"version":%s,"installed_artifact_id":%s,"previous_artifact_id":%s}\n' \
      "$(json_string "$status")" "$(json_string "$reason")" "$at" "$(json_string "$version")" \
      "$(json_id "$installed")" "$(json_id "$previous")"
  } >"$tmp" && $MV -f "$tmp" "$RESULT_FILE"
  $RM -f "$tmp" 2>/dev/null
}

fake_exit_at() {
  if [[ -n $TARGET_FAKE_EXIT_AT && $TARGET_FAKE_EXIT_AT == "$1" ]]; then
    log "fake exit at $1"
    STAGE=committed
    exit 0
  fi
}

now_ns() { $DATE +%s%N; }

# Reads the unit's state as systemctl is-active prints it.
unit_state() {
  local out rc
  out=$($SYSTEMCTL is-active "$UNIT" 2>/dev/null)
  rc=$?
  out=${out%%$'\n'*}
  if [[ -z $out && $rc -ne 0 ]]; then out=unknown; fi
  printf '%s' "$out"
}

# Stamp fields: STAMP_ID (digits before the last ":") and STAMP_NS (digits after the first ":").
# False when the stamp is missing or malformed.
read_stamp() {
  STAMP_ID="" STAMP_NS="" STAMP_CONTENT=""
  [[ -f $STAMP ]] || return 1
  IFS= read -r STAMP_CONTENT <"$STAMP" || [[ -n $STAMP_CONTENT ]] || return 1
  [[ $STAMP_CONTENT == *:* ]] || return 1
  STAMP_ID=${STAMP_CONTENT%:*}
  STAMP_NS=${STAMP_CONTENT#*:}
  [[ $STAMP_ID =~ ^[0-9]+$ && $STAMP_NS =~ ^[0-9]+$ ]] || return 1
  return 0
}

# True when the stamp was written at or after STARTED_AT_NS. Nanoseconds since the epoch have 19
# digits; a longer number is no time this machine wrote.
stamp_is_fresh() {
  ((${#STAMP_NS} <= 19)) || return 1
  ((10#$STAMP_NS >= 10#$STARTED_AT_NS))
}

# install_deb path: dpkg -i with the lock retries; sets INSTALL_RC (0 installed, 2 lock timeout,
# other dpkg's status).
install_deb() {
  local deb=$1 attempt=0 rc last
  INSTALL_RC=2
  while ((attempt < DPKG_LOCK_WAIT_SECS)); do
    attempt=$((attempt + 1))
    # OSTRIK_UPDATE_HELPER tells the package not to restart the unit: this helper starts it.
    DEBIAN_FRONTEND=noninteractive OSTRIK_UPDATE_HELPER=1 $DPKG -i --force-confdef --force-confold "$deb"
    rc=$?
    if ((rc == 0)); then INSTALL_RC=0; return 0; fi
    last=$(tail -n 1 "$LOG" 2>/dev/null)
    if ((rc == 2)) || [[ $last == *"could not get lock"* ]]; then
      $SLEEP 1
      continue
    fi
    INSTALL_RC=$rc
    return 1
  done
  INSTALL_RC=lock_timeout
  return 1
}

old_package_installed() {
  local status
  status=$($DPKG_QUERY -W -f='${db:Status-Status}' "$PACKAGE" 2>/dev/null)
  [[ $status == installed ]]
}

# rollback_path mode reason detail: recovery; never returns.
rollback_path() {
  local mode=$1 reason=$2 detail=$3 i
  log "[stage=$STAGE] rollback_path mode=$mode reason=$reason: $detail"
  ROLLBACK_DONE=1
  case $STAGE in
    preflight | locked | snapshot_validated)
      write_result rolled_back "$reason: $detail" unknown "" ""
      exit 1
      ;;
  esac
  if [[ $mode == relaunch ]]; then
    $SYSTEMCTL reset-failed "$UNIT"
    $SYSTEMCTL start "$UNIT"
    write_result rolled_back "$reason: $detail" unknown "" ""
    exit 1
  fi

  $SYSTEMCTL stop "$UNIT"
  if [[ ! -f $SNAPSHOT ]]; then
    write_result catastrophic "$reason: $detail (no snapshot.deb)" unknown "" ""
    exit 2
  fi
  install_deb "$SNAPSHOT"
  if [[ $INSTALL_RC == lock_timeout ]]; then
    write_result catastrophic "$reason: $detail (rollback dpkg_lock_timeout)" unknown "" ""
    exit 2
  elif [[ $INSTALL_RC != 0 ]]; then
    write_result catastrophic "$reason: $detail (rollback dpkg rc=$INSTALL_RC)" unknown "" ""
    exit 2
  fi
  if [[ -f $INSTALLED_ARTIFACT_BAK ]]; then
    $CP -p "$INSTALLED_ARTIFACT_BAK" "$INSTALLED_ARTIFACT_FILE" && chmod 0600 "$INSTALLED_ARTIFACT_FILE"
  else
    $RM -f "$INSTALLED_ARTIFACT_FILE"
  fi
  $SYSTEMCTL daemon-reload
  STARTED_AT_NS=$(now_ns)
  if ! $SYSTEMCTL start "$UNIT"; then
    write_result catastrophic "$reason: $detail (rollback start failed)" unknown "" ""
    exit 2
  fi
  for ((i = 0; i < HEALTH_TIMEOUT; i++)); do
    $SLEEP 1
    if read_stamp && [[ $STAMP_ID != "$TARGET_ARTIFACT_ID" ]] && stamp_is_fresh; then
      $RM -rf "$ROLLBACK_DIR"
      write_result rolled_back "$reason: $detail" unknown "$ARTIFACT_ID_OLD" "$TARGET_ARTIFACT_ID"
      exit 1
    fi
  done
  write_result catastrophic "$reason: $detail (rollback health timeout)" unknown "" ""
  exit 2
}

# shellcheck disable=SC2317  # run by the EXIT trap
on_exit() {
  local rc=$?
  trap - EXIT INT TERM HUP
  if ((ROLLBACK_DONE == 1)); then
    log "[exit] stage=$STAGE rc=$rc; rollback_path handled recovery"
  else
    case $STAGE in
      committed) ;;
      preflight | locked | snapshot_validated)
        log "[exit] stage=$STAGE rc=$rc; old daemon healthy"
        ;;
      stopped)
        log "[exit] stage=$STAGE rc=$rc; relaunching old"
        $SYSTEMCTL reset-failed "$UNIT"
        $SYSTEMCTL start "$UNIT"
        ;;
      installing)
        log "[exit] stage=installing rc=$rc; mid-dpkg interrupt — invoking snapshot rollback"
        # In a subshell, so that the lock and the keyring are still cleaned up below.
        (rollback_path rollback helper_crash "exit during STEP 6 dpkg -i (rc=$rc)")
        rc=$?
        ;;
      installed | artifact_id_written | started)
        log "[exit] stage=$STAGE rc=$rc; attempting recovery"
        $SYSTEMCTL daemon-reload
        $SYSTEMCTL start "$UNIT"
        ;;
    esac
  fi
  if ((LOCK_ACQUIRED == 1)) && [[ -d $LOCK_DIR ]]; then $RM -rf "$LOCK_DIR"; fi
  if [[ -f $KEYRING ]]; then $RM -f "$KEYRING"; fi
  exit "$rc"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

fake_exit_at preflight

# ---- Step 1: preflight (changes nothing) ----
pkg_status=$($DPKG_QUERY -W -f='${db:Status-Status}' "$PACKAGE" 2>/dev/null)
if [[ $pkg_status != installed ]]; then
  rollback_path "" package_state_unsafe "dpkg status=$pkg_status"
fi
sel=$($DPKG --get-selections "$PACKAGE" 2>/dev/null | awk '{print $2; exit}')
if [[ $sel != install ]]; then
  rollback_path "" held_by_operator "selection=$sel"
fi
# A tool that is missing or cannot list counts as overrides present: the update cannot prove
# there are none.
if [[ ! -x $DPKG_DIVERT ]] || ! div_out=$($DPKG_DIVERT --list "$PACKAGE*" 2>/dev/null); then
  rollback_path "" local_overrides_present "diversions=unknown (dpkg-divert --list failed)"
fi
div_count=$(printf '%s' "$div_out" | grep -c . || true)
if ((div_count > 0)); then
  rollback_path "" local_overrides_present "diversions=$div_count"
fi
sov_rc=0
if [[ -x $DPKG_STATOVERRIDE ]]; then
  sov_out=$($DPKG_STATOVERRIDE --list '*ostrik*' 2>/dev/null) || sov_rc=$?
else
  sov_rc=127
fi
# dpkg-statoverride --list exits 1 when nothing matches.
if ((sov_rc != 0 && sov_rc != 1)); then
  rollback_path "" local_overrides_present "statoverride=unknown (dpkg-statoverride --list rc=$sov_rc)"
fi
sov_count=0
if ((sov_rc == 0)); then sov_count=$(printf '%s' "$sov_out" | grep -c . || true); fi
if ((sov_count > 0)); then
  rollback_path "" local_overrides_present "statoverride=$sov_count"
fi
owner=$($DPKG_QUERY -S /usr/sbin/ostrikd 2>/dev/null | head -n 1)
owner=${owner%%:*}
if [[ $owner != "$PACKAGE" ]]; then
  rollback_path "" wrong_install_method "owner=$owner"
fi
fake_exit_at preflight_done

# ---- Step 2: lock ----
# The start time of a process (field 22 of /proc/PID/stat), empty when it does not run.
proc_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  # shellcheck disable=SC2086  # the fields are split on purpose
  set -- $stat
  printf '%s' "${20:-}"
}
take_lock() {
  if $MKDIR "$LOCK_DIR" 2>/dev/null; then
    # Written whole by rename, so another helper never reads a half-written record.
    printf '%s %s\n' "$$" "$(proc_start $$)" >"$LOCK_OWNER.tmp" && $MV -f "$LOCK_OWNER.tmp" "$LOCK_OWNER"
    return 0
  fi
  return 1
}
if ! take_lock; then
  stale=""
  if [[ -f $LOCK_OWNER ]]; then
    read -r holder_pid holder_start <"$LOCK_OWNER" || true
    if [[ -z ${holder_pid:-} || $(proc_start "$holder_pid") != "${holder_start:-}" ]]; then
      stale="holder pid=${holder_pid:-?} is gone"
    fi
  else
    lock_age=$(($($DATE +%s) - $(stat -c %Y "$LOCK_DIR" 2>/dev/null || $DATE +%s)))
    if ((lock_age > STALE_LOCK_SECS)); then stale="no owner record and ${lock_age}s old"; fi
  fi
  if [[ -n $stale ]]; then
    log "stale lock at $LOCK_DIR ($stale); removing it"
    $RM -rf "$LOCK_DIR"
  fi
  if [[ -z $stale ]] || ! take_lock; then
    log "lock_held — another helper is active (or stale: rmdir $LOCK_DIR to clear)"
    exit 99
  fi
fi
LOCK_ACQUIRED=1
STAGE=locked

# ---- Step 3: snapshot ----
$MKDIR -p "$ROLLBACK_DIR" 2>/dev/null
if [[ -n $PREV_DEB ]]; then
  [[ -f $PREV_DEB ]] || rollback_path "" snapshot_unavailable "previous .deb missing: $PREV_DEB"
  [[ -f $PREV_DEB.asc ]] || rollback_path "" signature_bad "previous .deb.asc missing"
  status_file="$UPDATE_TMP/gpgv-status.$$.txt"
  : >"$status_file"
  if ! $GPGV --keyring "$KEYRING" --status-fd 3 "$PREV_DEB.asc" "$PREV_DEB" 3>"$status_file"; then
    $RM -f "$status_file"
    rollback_path "" signature_bad "gpgv rejected previous .deb"
  fi
  actual_fpr=$(grep -m 1 '^\[GNUPG:\] VALIDSIG ' "$status_file" | awk '{print $3}')
  $RM -f "$status_file"
  if [[ $actual_fpr != "$EXPECTED_FPR" ]]; then
    rollback_path "" signature_bad "fingerprint $actual_fpr != expected $EXPECTED_FPR"
  fi
  if [[ -n $PREV_SHA ]]; then
    actual_sha=$($SHA256SUM "$PREV_DEB" | awk '{print $1}')
    if [[ $actual_sha != "$PREV_SHA" ]]; then
      rollback_path "" sha_mismatch "previous .deb sha $actual_sha != expected $PREV_SHA"
    fi
  fi
  $DPKG_DEB --info "$PREV_DEB" >/dev/null || rollback_path "" dpkg_deb_invalid "previous .deb --info parse failed"
  $DPKG_DEB --contents "$PREV_DEB" >/dev/null ||
    rollback_path "" dpkg_deb_invalid "previous .deb --contents listing failed"
  $CP -p "$PREV_DEB" "$SNAPSHOT" || rollback_path "" snapshot_cp "cp $PREV_DEB → snapshot.deb failed"
  if [[ -n $PREV_SHA ]]; then
    copy_sha=$($SHA256SUM "$SNAPSHOT" | awk '{print $1}')
    if [[ $copy_sha != "$PREV_SHA" ]]; then
      rollback_path "" snapshot_cp "snapshot.deb sha $copy_sha != $PREV_SHA"
    fi
  fi
else
  if [[ -z $DPKG_REPACK || ! -x $DPKG_REPACK ]]; then
    rollback_path "" snapshot_unavailable "no previous artifact and dpkg-repack missing"
  fi
  (cd "$ROLLBACK_DIR" && $DPKG_REPACK "$PACKAGE") || rollback_path "" snapshot_cp "dpkg-repack failed"
  repacked=""
  for f in "$ROLLBACK_DIR"/"$PACKAGE"_*.deb; do
    if [[ -f $f ]]; then repacked=$f; break; fi
  done
  [[ -n $repacked ]] || rollback_path "" snapshot_cp "dpkg-repack produced no output"
  $MV -f "$repacked" "$SNAPSHOT"
  $DPKG_DEB --info "$SNAPSHOT" >/dev/null || rollback_path "" dpkg_deb_invalid "repacked snapshot.deb invalid"
fi
STAGE=snapshot_validated
fake_exit_at snapshot_validated_done

# ---- Step 4: stop ----
$SYSTEMCTL stop --no-block "$UNIT" &
stop_pid=$!
stopped=0
final_state=""
for ((i = 0; i < STOP_TIMEOUT; i++)); do
  final_state=$(unit_state)
  if [[ $final_state == inactive || $final_state == failed || -z $final_state ]]; then
    stopped=1
    break
  fi
  $SLEEP 1
done
wait "$stop_pid"
if ((stopped == 0)); then
  final_state=$(unit_state)
  if [[ $final_state == inactive || $final_state == failed || -z $final_state ]]; then stopped=1; fi
fi
if ((stopped == 1)); then
  log "[STEP 4] service stopped (state=$final_state)"
else
  log "[STEP 4] service still $final_state after ${STOP_TIMEOUT}s; attempting relaunch"
  $SYSTEMCTL reset-failed "$UNIT"
  $SYSTEMCTL start "$UNIT"
  rollback_path relaunch systemd_stop_failed "service still $final_state after ${STOP_TIMEOUT}s stop attempt"
fi
STAGE=stopped
fake_exit_at stopped_done

# ---- Step 5: baseline ----
ARTIFACT_ID_OLD=0
if [[ -f $STAMP ]]; then
  IFS= read -r first_line <"$STAMP" || true
  if [[ ${first_line:-} == *:* ]]; then
    ARTIFACT_ID_OLD=${first_line%:*}
    [[ $ARTIFACT_ID_OLD =~ ^[0-9]+$ ]] || ARTIFACT_ID_OLD=0
  fi
fi
log "[STEP 5] baseline artifact_id_old=$ARTIFACT_ID_OLD"

# ---- Step 5b: integrity of the new package ----
new_actual_sha=$($SHA256SUM "$NEW_DEB" 2>/dev/null | awk '{print $1}')
if [[ $new_actual_sha != "$NEW_SHA" ]]; then
  rollback_path relaunch sha_mismatch "new .deb sha $new_actual_sha != expected $NEW_SHA"
fi
log "[STEP 5b] new .deb sha verified: $NEW_SHA"

# ---- Step 6: install ----
STAGE=installing
if install_deb "$NEW_DEB"; then
  $RM -f "$NEW_DEB"
elif [[ $INSTALL_RC == lock_timeout ]]; then
  # Relaunching is only right while the old package is still the installed one.
  if old_package_installed; then
    rollback_path relaunch dpkg_lock_timeout "dpkg lock held > ${DPKG_LOCK_WAIT_SECS}s"
  fi
  rollback_path rollback dpkg_lock_timeout "dpkg lock held > ${DPKG_LOCK_WAIT_SECS}s"
else
  rollback_path rollback installer_fail "dpkg rc=$INSTALL_RC"
fi
STAGE=installed
fake_exit_at installed_done

# ---- Step 6a: artifact id ----
if [[ -f $INSTALLED_ARTIFACT_FILE ]]; then
  $CP -p "$INSTALLED_ARTIFACT_FILE" "$INSTALLED_ARTIFACT_BAK"
fi
id_tmp=$(mktemp "$UPDATE_TMP/installed_artifact.XXXXXX")
printf '%s\n' "$TARGET_ARTIFACT_ID" >"$id_tmp"
$MV -f "$id_tmp" "$INSTALLED_ARTIFACT_FILE"
chmod 0600 "$INSTALLED_ARTIFACT_FILE"
STAGE=artifact_id_written
fake_exit_at artifact_id_written_done

# ---- Step 7: switch ----
$SYSTEMCTL daemon-reload
STARTED_AT_NS=$(now_ns)
start_out=$($SYSTEMCTL start "$UNIT" 2>&1)
start_rc=$?
printf '%s\n' "$start_out"
if ((start_rc != 0)); then
  status_out=$($SYSTEMCTL status "$UNIT" 2>&1)
  if [[ $start_out == *"Start request repeated too quickly"* || $status_out == *"Start request repeated too quickly"* ]]; then
    log "[STEP 7] start blocked by burst counter; clearing once"
    $SYSTEMCTL reset-failed "$UNIT"
    STARTED_AT_NS=$(now_ns)
    if ! $SYSTEMCTL start "$UNIT"; then
      rollback_path rollback bootstrap_fail "start failed after reset-failed"
    fi
  else
    rollback_path rollback bootstrap_fail "systemctl start rc=$start_rc"
  fi
fi
STAGE=started
fake_exit_at started_done

# ---- Step 8: health ----
healthy=0
content=""
for ((i = 0; i < HEALTH_TIMEOUT; i++)); do
  $SLEEP 1
  [[ -f $STAMP ]] || continue
  if read_stamp; then
    content=$STAMP_CONTENT
    if [[ $STAMP_ID == "$TARGET_ARTIFACT_ID" ]] && stamp_is_fresh; then
      healthy=1
      break
    fi
  else
    content=$STAMP_CONTENT
  fi
done
if ((healthy == 0)); then
  rollback_path rollback health_timeout \
    "stamp content '$content' does not match target=$TARGET_ARTIFACT_ID (old=$ARTIFACT_ID_OLD)"
fi

# ---- Step 9: commit ----
$RM -rf "$ROLLBACK_DIR"
[[ -n $PREV_DEB ]] && $RM -f "$PREV_DEB"
NEW_VERSION=$($DPKG_QUERY -W -f='${Version}' "$PACKAGE" 2>/dev/null)
NEW_VERSION=${NEW_VERSION:-unknown}
write_result success "" "$NEW_VERSION" "$TARGET_ARTIFACT_ID" "$ARTIFACT_ID_OLD"
STAGE=committed
log "[STEP 9] upgrade to $NEW_VERSION committed (artifact_id=$TARGET_ARTIFACT_ID)"
exit 0
