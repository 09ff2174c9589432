#!/bin/bash
# ostrik_ui's GTK form on a virtual screen with a private D-Bus bus: the main window's shot is not
# blank and OCR reads "Ostrik" in it; after "--tray" nothing shows until a second start raises the
# main window. Usage: gtk_shell_xvfb.sh OSTRIK_UI SCREENSHOT_FOLDER. Exit 77: skipped.
set -u
ui=$1
shots=$2
if [ "${3:-}" != "--inner" ]; then
  if [ -n "${OSTRIK_UI_XVFB_SKIP:-}" ]; then
    echo "skipped: $OSTRIK_UI_XVFB_SKIP"
    exit 77
  fi
  for tool in xvfb-run dbus-run-session import tesseract; do
    if ! command -v "$tool" >/dev/null; then
      echo "skipped: $tool is not installed (scripts/install-deps installs it)"
      exit 77
    fi
  done
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" "$ui" "$shots" --inner
fi

# ImageMagick's own convert (a stand-in of that name may come first on the PATH).
convert=/usr/bin/convert
[ -x "$convert" ] || convert=convert
# WebKit's sandbox and compositing need what a container lacks: off for this run only.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
unset OSTRIK_UI_SHELL
mkdir -p "$shots"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do echo "--- $f"; cat "$f"; done
  exit 1
}

# The brightness spread of the whole screen: 0 while nothing is drawn on it.
spread() {
  import -window root "$1" && "$convert" "$1" -colorspace Gray -format '%[fx:standard_deviation]' info:
}

not_blank() {
  awk -v s="$1" 'BEGIN { exit !(s > 0.02) }'
}

# Waits up to 30 s for a drawn screen; the shot is left in $1.
wait_drawn() {
  for _ in $(seq 60); do
    s=$(spread "$1")
    if not_blank "$s" && [ "$(stat -c %s "$1")" -gt 0 ]; then
      sleep 2  # the page's first paint may still be coming
      spread "$1" >/dev/null
      return 0
    fi
    sleep 0.5
  done
  return 1
}

wait_line() {  # file, text
  for _ in $(seq 100); do
    grep -qF "$2" "$1" && return 0
    sleep 0.2
  done
  return 1
}

# 1. A normal start shows the main window with the product's name.
export OSTRIK_WIN_ROOT="$work/machine1"
mkdir -p "$OSTRIK_WIN_ROOT"
"$ui" >"$work/first.log" 2>&1 &
pid=$!
wait_drawn "$work/main.png" || fail "the main window never showed"
# The main window (880 x 600) is centred on the 1280 x 1024 screen; its title bar's small text
# needs the window scaled up and its contrast stretched. Without a service to answer, the page
# shows its workspace only after the first-run check gives up (10 s), so it is read again until
# the name shows or 30 s have passed.
found=0
for _ in $(seq 15); do
  "$convert" "$work/main.png" -crop 880x600+200+212 +repage -resize 300% -colorspace Gray -normalize "$work/main-big.png"
  tesseract "$work/main-big.png" "$work/ocr" >/dev/null 2>&1
  if grep -q "Ostrik" "$work/ocr.txt"; then found=1; break; fi
  sleep 2
  spread "$work/main.png" >/dev/null
done
cp "$work/main.png" "$shots/ostrik_ui-gtk-main.png"
[ "$found" -eq 1 ] || fail "OCR did not find \"Ostrik\": $(tr '\n' ' ' < "$work/ocr.txt")"
kill -TERM "$pid"
wait "$pid"
rc=$?
[ "$rc" -eq 0 ] || fail "the end of the session gave exit code $rc"

# 2. A start in tray mode shows nothing; a second start raises the main window.
export OSTRIK_WIN_ROOT="$work/machine2"
mkdir -p "$OSTRIK_WIN_ROOT"
"$ui" --tray >"$work/tray.log" 2>&1 &
pid=$!
wait_line "$work/tray.log" "op: tray-icon ostrik-tray: image normal" || fail "the tray start did not come up"
sleep 4
s=$(spread "$work/tray.png")
not_blank "$s" && fail "a window showed after --tray (spread $s)"
"$ui" >"$work/second.log" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "the second start exited with $rc"
wait_line "$work/tray.log" "op: main: show" || fail "the first instance did not raise its main window"
wait_drawn "$work/raised.png" || fail "the raised main window never showed"
cp "$work/raised.png" "$shots/ostrik_ui-gtk-raised.png"
kill -TERM "$pid"
wait "$pid"
echo "ok"
