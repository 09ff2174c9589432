# shellcheck shell=sh
# keelstone-update-helper: the other platform's update helper. Installs an installer package over
# the application bundle, switches the launchd daemon to it and waits for its health stamp; on
# failure it puts the snapshot of the old bundle back. The daemon of that platform runs this text
# with /bin/sh -c and exits.
#
# Arguments: 1 package path, 2 launchd label, 3 expected sha256 (may be empty).
# Exit status: 0 success, 1 rolled back or nothing changed, 2 catastrophic, 99 lock held.

set -u

PKG_PATH=${1:?PKG_PATH (arg 1) required}
LAUNCHD_LABEL=${2:?LAUNCHD_LABEL (arg 2) required}
EXPECTED_SHA256=${3:-}

BUNDLE_ROOT=${BUNDLE_ROOT:-/Applications/Ostrik.app}
STATE_ROOT=${STATE_ROOT:-"/Library/Application Support/Ostrik"}
LAUNCHD_PLIST=${LAUNCHD_PLIST:-/Library/LaunchDaemons/${LAUNCHD_LABEL}.plist}
INSTALLER=${INSTALLER:-/usr/sbin/installer}
LAUNCHCTL=${LAUNCHCTL:-/bin/launchctl}
SPCTL=${SPCTL:-/usr/sbin/spctl}
SHASUM=${SHASUM:-/usr/bin/shasum}
DEFAULTS=${DEFAULTS:-/usr/bin/defaults}
LOGGER=${LOGGER:-/usr/bin/logger}
STAT=${STAT:-/usr/bin/stat}
MKDIR=${MKDIR:-/bin/mkdir}
MV=${MV:-/bin/mv}
CP=${CP:-/bin/cp}
RM=${RM:-/bin/rm}
SLEEP=${SLEEP:-/bin/sleep}
DATE=${DATE:-/bin/date}
LOG=${LOG:-/var/log/keelstone-update.log}
HEALTH_TIMEOUT=${HEALTH_TIMEOUT:-60}
ROLLBACK_HEALTH_TIMEOUT=${ROLLBACK_HEALTH_TIMEOUT:-60}

if [ -z "$BUNDLE_ROOT" ] || [ -z "$STATE_ROOT" ]; then
  echo "BUNDLE_ROOT and STATE_ROOT must be set" >&2
  exit 1
fi

LOCK_DIR="$STATE_ROOT/update.lock.d"
ROLLBACK_DIR="$STATE_ROOT/rollback"
RESULT_FILE="$STATE_ROOT/last_update_result.json"
STAMP="$STATE_ROOT/daemon-healthy.stamp"

umask 077
exec >>"$LOG" 2>&1

say() { $LOGGER -t keelstone-update "$*" 2>/dev/null || echo "$*"; }

json_text() { printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')"; }

write_result() {
  _tmp="$RESULT_FILE.tmp.$$"
  printf '{"status":%s,"reason":%s,"at":%s,"version":%s}\n' "$(json_text "$1")" "$(json_text "$2")" \
    "$($DATE +%s)" "$(json_text "${3:-unknown}")" >"$_tmp" && $MV -f "$_tmp" "$RESULT_FILE"
}

bundle_version() {
  _v=$($DEFAULTS read "$BUNDLE_ROOT/Contents/Info" CFBundleVersion 2>/dev/null)
  printf '%s' "${_v:-unknown}"
}

stamp_mtime() { $STAT -f %m "$STAMP" 2>/dev/null || echo 0; }

# healthy TIMEOUT: the stamp changed after the baseline and not before the start time.
healthy() {
  _i=0
  while [ "$_i" -lt "$1" ]; do
    $SLEEP 1
    _m=$(stamp_mtime)
    if [ "$_m" -gt "$BASELINE_MTIME" ] && [ "$_m" -ge "$BASELINE_NOW" ]; then return 0; fi
    _i=$((_i + 1))
  done
  return 1
}

LOCKED=0
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  if [ "$LOCKED" -eq 1 ]; then $RM -rf "$LOCK_DIR"; fi
}
trap cleanup EXIT

# recover MODE CODE DETAIL: relaunch or roll back, then exit.
recover() {
  _mode=$1 _reason_code=$2 _detail=$3
  say "recover mode=$_mode reason=$_reason_code: $_detail"
  $LAUNCHCTL bootout "system/$LAUNCHD_LABEL" 2>/dev/null
  if [ "$_mode" = rollback ] && [ -d "$ROLLBACK_DIR/Ostrik.app" ]; then
    if ! { $RM -rf "$BUNDLE_ROOT" && $MV "$ROLLBACK_DIR/Ostrik.app" "$BUNDLE_ROOT"; }; then
      write_result catastrophic "mv rollback bundle failed" unknown
      exit 2
    fi
  fi
  if ! $LAUNCHCTL bootstrap system "$LAUNCHD_PLIST"; then
    write_result catastrophic "rollback bootstrap failed ($_reason_code)" unknown
    exit 2
  fi
  BASELINE_MTIME=$(stamp_mtime)
  BASELINE_NOW=$($DATE +%s)
  if healthy "$ROLLBACK_HEALTH_TIMEOUT"; then
    $RM -rf "$ROLLBACK_DIR"
    write_result rolled_back "$_reason_code: $_detail" unknown
    exit 1
  fi
  write_result catastrophic "rollback health check failed ($_reason_code)" unknown
  exit 2
}

# 1. lock
if ! $MKDIR "$LOCK_DIR" 2>/dev/null; then
  say "lock_held — another helper is active (or stale: rmdir $LOCK_DIR to clear)"
  exit 99
fi
LOCKED=1

# 2. intermediate result
write_result updating "" "$(bundle_version)"

# 3. baseline
BASELINE_MTIME=$(stamp_mtime)
BASELINE_NOW=$($DATE +%s)

# 4. snapshot
$RM -rf "$ROLLBACK_DIR"
$MKDIR -p "$ROLLBACK_DIR" || recover relaunch snapshot_mkdir "mkdir $ROLLBACK_DIR failed"
$CP -R "$BUNDLE_ROOT" "$ROLLBACK_DIR/Ostrik.app" || recover relaunch snapshot_cp "cp bundle failed"
bundle_version >"$ROLLBACK_DIR/version"
$DATE +%s >"$ROLLBACK_DIR/started_at"

# 5. re-check
if [ -n "$EXPECTED_SHA256" ]; then
  ACTUAL_SHA=$($SHASUM -a 256 "$PKG_PATH" | awk '{print $1}')
  if [ "$ACTUAL_SHA" != "$EXPECTED_SHA256" ]; then
    $RM -rf "$ROLLBACK_DIR"
    recover relaunch sha_mismatch "pre-check sha $ACTUAL_SHA vs expected $EXPECTED_SHA256"
  fi
fi
if ! $SPCTL -a -vvv --type install "$PKG_PATH"; then
  $RM -rf "$ROLLBACK_DIR"
  recover relaunch signature_bad "pre-check spctl rejected pkg"
fi

# 6. install
$INSTALLER -pkg "$PKG_PATH" -target /
install_rc=$?
$RM -f "$PKG_PATH"
[ "$install_rc" -eq 0 ] || recover rollback installer_fail "installer rc nonzero"

# 7. switch
$LAUNCHCTL bootout "system/$LAUNCHD_LABEL" 2>/dev/null
$LAUNCHCTL bootstrap system "$LAUNCHD_PLIST" || recover rollback bootstrap_fail "launchctl bootstrap rc nonzero"

# 8. health
healthy "$HEALTH_TIMEOUT" || recover rollback health_timeout "stamp mtime unchanged in ${HEALTH_TIMEOUT}s"

# 9. commit
$RM -rf "$ROLLBACK_DIR"
write_result success "" "$(bundle_version)"
exit 0
