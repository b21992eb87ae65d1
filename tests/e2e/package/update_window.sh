#!/usr/bin/env bash
# The update as a user meets it, on the installed package (root; scripts/test-package runs it):
# in the network lab, the installed program runs as the user on a virtual display, on a private
# system bus with the real polkitd, where the package's files start its helper. The stand-in
# service offers PACKAGE (signed as PACKAGE.sig with the key in KORVANE_UPDATE_KEY) over a slow
# line, and the test clicks what a user clicks:
#   1. offer, download with the progress seen, Cancel: nothing is left behind;
#   2. polkit denies the install: nothing is installed, the program says why in a box;
#   3. offer, download, Install: the program quits, the helper's job upgrades the package while
#      the helper is SIGKILLed, dpkg-query shows the new version, dpkg --audit is empty, and
#      the update launcher starts the program again as the same user on the same display.
# Pictures of each step go to SHOTS.
#
#   tests/e2e/package/update_window.sh PACKAGE VERSION SHOTS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
step_limit=60

if [ "${1:-}" = __inner ]; then
  # shellcheck source-path=SCRIPTDIR source=update_window_steps.sh
  source "$here/update_window_steps.sh"
  steps
  exit 0
fi

[ $# = 3 ] || { echo "usage: update_window.sh PACKAGE VERSION SHOTS" >&2; exit 2; }
package=$1 version=$2 shots=$3
[ -n "${KORVANE_UPDATE_KEY:-}" ] || { echo "update_window: KORVANE_UPDATE_KEY is not set" >&2; exit 2; }
mkdir -p "$shots"

work=$(mktemp -d -t korvane-update-window.XXXXXX)
chmod 0755 "$work"
lab="" xvfb="" logger=""
finish() {
  local status=$?
  # The lab goes down with every process in it: an install job there is let finish first, since
  # one cut short leaves dpkg's database half done.
  for _ in $(seq 600); do
    pgrep -f '^/usr/libexec/korvane/korvane-update-job' >/dev/null || break
    sleep 1
  done
  for pid in $xvfb $logger; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$lab" ]; then "$root/tools/lab/lab" down "$lab" >/dev/null 2>&1 || true; fi
  [ "$status" = 0 ] || { echo "update_window: the program's log:" >&2; cat "$work/log.txt" >&2 2>/dev/null || true; }
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

# The program's log (and the update launcher's), kept for the steps.
python3 -u - "$work/log" "$work/log.txt" <<'PY' &
import os, socket, sys
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
with open(sys.argv[2], "a") as kept:
    while True:
        kept.write(sock.recv(65536).decode(errors="replace").split(": ", 1)[-1] + "\n")
        kept.flush()
PY
logger=$!

lab="upd$$"
env_file=$("$root/tools/lab/lab" up --name "$lab" --owner $$)
# shellcheck disable=SC1090
source "$env_file"
mkdir -p "$KORVANE_LAB_STANDIN_DIR/downloads"
cp "$package" "$package.sig" "$KORVANE_LAB_STANDIN_DIR/downloads/"

# A virtual display in the lab's namespace; each number is named to the server, which locks it
# (see scripts/demo).
for number in $(seq 40 239); do
  "$root/tools/lab/lab" exec "$lab" Xvfb -nolisten tcp -screen 0 1024x768x24 ":$number" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 150); do
    kill -0 "$xvfb" 2>/dev/null || break
    if [ "$(cat "/tmp/.X$number-lock" 2>/dev/null | tr -d ' \n')" = "$xvfb" ] &&
      "$root/tools/lab/lab" exec "$lab" env DISPLAY=":$number" xdotool getdisplaygeometry >/dev/null 2>&1; then
      echo "$number" >"$work/display"
      break
    fi
    sleep 0.1
  done
  [ -s "$work/display" ] && break
  kill -TERM "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  xvfb=""
done
[ -s "$work/display" ] || { echo "update_window: Xvfb did not start" >&2; exit 1; }

"$root/tools/lab/lab" exec "$lab" "$root/tools/sysbus/sysbus" run --installed -- \
  env WORK="$work" SHOTS="$shots" PACKAGE_NAME="$(basename "$package")" RAISED="$version" \
  PACKAGE_SIZE="$(stat -c %s "$package")" DISPLAY=":$(cat "$work/display")" \
  STEP_LIMIT="$step_limit" ROOT="$root" STANDIN_DIR="$KORVANE_LAB_STANDIN_DIR" bash "$0" __inner
