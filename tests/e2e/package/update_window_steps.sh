# The steps of tests/e2e/package/update_window.sh, run by it in the lab's client namespace on the
# private system bus (tools/sysbus run --installed), as root; the program runs as the bus's users.
# From the outer part: WORK, SHOTS, PACKAGE_NAME, PACKAGE_SIZE, RAISED, DISPLAY, STEP_LIMIT, ROOT,
# STANDIN_DIR.
# shellcheck shell=bash

helper_folder=/var/lib/korvane/update
installed_before=$(dpkg-query -W -f='${Version}' korvane)
program_pid=""

fail() {
  echo "update_window: FAILED: $*" >&2
  picture "failed" || true
  [ -z "$program_pid" ] || kill -TERM "$program_pid" 2>/dev/null || true
  # An install that runs is never cut short: that would leave dpkg's database half done.
  wait_until 600 job_ended || echo "update_window: the install job still runs" >&2
  exit 1
}
say() { echo "update_window: $*"; }

# Whether the process has ended (a child of ours that ended is a zombie until it is waited for).
gone() { # PID
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 0
  [[ "$state" == Z* ]]
}

wait_until() { # SECONDS COMMAND...
  local limit=$(($1 * 10))
  shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# One object to the stand-in's control path.
control() { # JSON
  python3 - "$1" <<'PY'
import os, ssl, sys, urllib.request
context = ssl.create_default_context(cafile=os.environ["KORVANE_EXTRA_CA"])
request = urllib.request.Request(os.environ["KORVANE_API_URL"] + "/__control",
                                 data=sys.argv[1].encode())
urllib.request.urlopen(request, context=context, timeout=30).read()
PY
}

# The service's latest-version record: the raised package, or this very build (nothing newer).
offer_package() {
  local url="$KORVANE_API_URL/downloads/$PACKAGE_NAME" digits=${RAISED%%-*}
  control "$(python3 -c 'import json, sys
print(json.dumps({"override": [{"path": "/versions/windows/ru", "body": json.dumps({"data": {
    "version": sys.argv[1], "version_int": int(sys.argv[2].replace(".", "")), "url": sys.argv[3],
    "changelog": "Stand-in release notes for %s." % sys.argv[1]}})}]}))' "$RAISED" "$digits" "$url")"
}
offer_nothing() {
  control '{"override": [{"path": "/versions/windows/ru", "body": "{\"data\": {\"version\": \"1.2.3.10\", \"version_int\": 12310, \"url\": \"\", \"changelog\": \"\"}}"}]}'
}
# The package goes out in about SECONDS seconds, so its progress is seen and Cancel meets it.
slow_line() { # SECONDS
  control "{\"override\": [{\"path\": \"/downloads/$PACKAGE_NAME\", \"rate\": $((PACKAGE_SIZE / $1 + 1))}]}"
}

x() { xdotool "$@"; }
# The program's visible windows of KIND: "dialog" for its message boxes, "main" for the rest.
windows_of() { # KIND
  local w type
  for w in $(x search --onlyvisible --name '^KORVANE$' 2>/dev/null); do
    type=$(xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null) || continue
    if [[ "$type" == *_NET_WM_WINDOW_TYPE_DIALOG* ]]; then
      [ "$1" = dialog ] && echo "$w"
    else
      [ "$1" = main ] && echo "$w"
    fi
  done
  return 0
}
has_window() { [ -n "$(windows_of "$1")" ]; }
no_window() { [ -z "$(windows_of "$1")" ]; }
# The whole screen: the virtual display has no window manager, so every window is where it was
# put.
picture() { # NAME [WINDOW]
  local what=(-root)
  [ -z "${2:-}" ] || what=(-id "$2")
  xwd "${what[@]}" -silent | python3 "$ROOT/scripts/xwd_to_png.py" "$SHOTS/$1.png" &&
    say "saved $SHOTS/$1.png"
}
log_has() { grep -qF -- "$1" "$WORK/log.txt"; }
log_count() { grep -cF -- "$1" "$WORK/log.txt" || true; }

# The installed program as USER-ID in a home of its own (TAG); its pid in program_pid.
start_program() { # UID TAG
  local uid=$1 home=$WORK/$2
  control '{"clear_log": true}'
  mkdir -p "$home/config" "$home/data" "$home/runtime"
  cp "$KORVANE_EXTRA_CA" "$home/ca.pem"
  chown -R "$uid:$uid" "$home"
  chmod 0700 "$home/config" "$home/data" "$home/runtime"
  setpriv --reuid="$uid" --regid="$uid" --clear-groups -- env HOME="$home/runtime" \
    XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime" \
    TMPDIR="$home/runtime" KORVANE_EXTRA_CA="$home/ca.pem" KORVANE_LOG_SOCKET="$WORK/log" \
    QT_QPA_PLATFORM=xcb DISPLAY="$DISPLAY" /usr/bin/korvane 2>>"$WORK/program.err" &
  program_pid=$!
}
stop_program() {
  kill -TERM "$program_pid" 2>/dev/null || true
  wait_until 20 gone "$program_pid" || fail "the program did not quit"
  wait "$program_pid" 2>/dev/null || true
  program_pid=""
}
# What the program downloaded into the user's update folder (names and sizes), nothing when
# nothing is there.
downloaded() { # TAG
  find "$WORK/$1/runtime/.cache/korvane" -type f -printf '%f %s\n' 2>/dev/null || true
}
nothing_downloaded() { [ -z "$(downloaded "$1")" ]; } # TAG
# The service has been asked for the package (the program writes it into an unnamed file until
# it is whole, so the folder shows nothing meanwhile).
download_asked() { grep -qF "\"/downloads/$PACKAGE_NAME\"" "$STANDIN_DIR/requests.log"; }
# What the offer's window shows, as a checksum.
offer_look() { { xwd -id "$offer" -silent 2>/dev/null || true; } | md5sum; }

# The middle of the area of the window drawn in COLOUR (rrggbb): the offer's buttons are flat
# areas of their own colours (Install green, Cancel red), wherever the form puts them.
colour_at() { # WINDOW COLOUR
  xwd -id "$1" -silent | python3 "$ROOT/tests/support/colour_area.py" "$2"
}
install_colour=9ab856
cancel_colour=d14d40
# A message box's face (the style's window colour), once it is drawn.
box_colour=efefef
# Clicks the offer's button of COLOUR, once it shows.
press() { # COLOUR
  local at
  wait_until 10 colour_at "$offer" "$1" >/dev/null || fail "the offer shows no button of colour $1"
  at=$(colour_at "$offer" "$1")
  # shellcheck disable=SC2086 # "X Y"
  x mousemove --window "$offer" $at click 1
}

# The offer's window, once it shows, in `offer`.
wait_for_offer() {
  wait_until "$STEP_LIMIT" has_window main || fail "no update was offered"
  offer=$(windows_of main | head -1)
}

offer_gone() { ! windows_of main | grep -qx "$offer"; }

nothing_installed() {
  [ "$(dpkg-query -W -f='${Version}' korvane)" = "$installed_before" ] ||
    fail "the package is at $(dpkg-query -W -f='${Version}' korvane), not $installed_before"
  [ ! -e "$helper_folder/korvane-update.deb" ] || fail "the helper's copy is left"
}

# 1. Offer, progress, Cancel: nothing left behind.
cancel_during_download() {
  offer_package
  slow_line 30
  start_program "$KORVANE_TEST_ALLOWED_UID" cancel
  wait_for_offer
  picture offer
  press $install_colour
  # The progress is seen: the download runs, Cancel shows, and the window changes as it goes.
  wait_until 20 download_asked || fail "the download did not start"
  wait_until 10 colour_at "$offer" $cancel_colour >/dev/null || fail "no Cancel during the download"
  sleep 1
  picture progress
  local before
  before=$(offer_look)
  sleep 2
  [ "$(offer_look)" != "$before" ] || fail "the progress does not move on"
  press $cancel_colour
  wait_until 20 offer_gone || fail "Cancel did not close the offer"
  wait_until 10 nothing_downloaded cancel || fail "the cancelled download left $(downloaded cancel)"
  wait_until "$STEP_LIMIT" log_has "The login page is shown" || fail "the program did not go on after Cancel"
  picture cancelled
  stop_program
  nothing_installed
  say "Cancel during the download left nothing behind"
}

# 2. polkit denies the install (an administrator is asked and none answers): the program says
# why, and nothing is installed.
polkit_denies() {
  local rule=$KORVANE_SYSBUS_DIR/rules.d/05-korvane-deny-update.rules
  cat >"$rule" <<'RULES'
polkit.addRule(function(action, subject) {
    if (action.id == "com.korvane.helper.update")
        return polkit.Result.AUTH_ADMIN;
    return polkit.Result.NOT_HANDLED;
});
RULES
  chmod 0644 "$rule"
  sleep 1 # polkitd reads its rules again when the folder changes
  control "{\"clear_override\": [\"/downloads/$PACKAGE_NAME\"]}"
  start_program "$KORVANE_TEST_ALLOWED_UID" denied
  wait_for_offer
  press $install_colour
  wait_until "$STEP_LIMIT" has_window dialog || fail "no box told why the update was not installed"
  local box
  box=$(windows_of dialog | head -1)
  wait_until 10 colour_at "$box" "$box_colour" >/dev/null || fail "the box shows nothing"
  picture denied
  # The box by itself too: a screen dump may leave a window of another visual black.
  picture denied-box "$box"
  log_has "The update's install was not started" || fail "the log does not tell that the install was refused"
  say "the program logged: $(grep -F "The update's install was not started" "$WORK/log.txt" | tail -1)"
  x windowfocus --sync "$box" key --window "$box" Return 2>/dev/null || true
  wait_until 20 no_window dialog || fail "the box could not be answered"
  [ -z "$(downloaded denied)" ] || fail "the denied update left $(downloaded denied)"
  stop_program
  rm -f "$rule"
  sleep 1
  nothing_installed
  say "polkit denied: nothing installed, and the program said why"
}

# The pid of the program running as UID other than NOT, or nothing.
program_of() { # UID NOT
  local pid
  for pid in $(pgrep -u "$1" -x korvane); do
    [ "$pid" != "$2" ] && [ "$(readlink "/proc/$pid/exe")" = /usr/bin/korvane ] && echo "$pid"
  done
  return 0
}
came_back() { [ -n "$(program_of "$KORVANE_TEST_ALLOWED_UID" "$1")" ]; } # FIRST-PID
helper_pid() {
  dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:com.korvane.Helper1 2>/dev/null |
    awk '{ print $2 }'
}
job_runs() { pgrep -f '^/usr/libexec/korvane/korvane-update-job' >/dev/null; }
job_ended() { ! job_runs; }

# 3. Install: the program quits, the package is upgraded while the helper is SIGKILLed, and the
# program comes back at the new version, as the same user on the same display.
install_and_come_back() {
  local first relaunched helper
  slow_line 8
  start_program "$KORVANE_TEST_ALLOWED_UID" install
  first=$program_pid
  wait_for_offer
  press $install_colour
  wait_until 20 download_asked || fail "the download did not start"
  wait_until 10 colour_at "$offer" $cancel_colour >/dev/null || fail "no Cancel during the download"
  picture install-progress
  # The program hands the package over and quits; the record the service gives from now on is
  # the version the relaunched build knows itself as (the raised package carries this build).
  wait_until "$STEP_LIMIT" gone "$first" ||
    fail "the program did not quit after Install"
  wait "$first" 2>/dev/null || true
  program_pid=""
  offer_nothing
  log_has "Installing version $RAISED" || fail "the program did not hand over $RAISED"
  # The helper is killed while its job installs: the job outlives it, and the next helper the
  # bus starts reads how the install ended.
  wait_until "$STEP_LIMIT" job_runs || fail "the install job did not start"
  helper=$(helper_pid)
  [ -n "$helper" ] || fail "no helper on the bus during the install"
  kill -KILL "$helper"
  say "SIGKILLed the helper ($helper) during the install"
  wait_until 300 log_has "Install relay: starting /usr/bin/korvane" || fail "the update launcher did not start the program"
  # The helper the bus started after the killed one read the job's record and told it.
  log_has "Install relay: version $RAISED is installed" || fail "the update launcher did not see $RAISED installed"
  [ "$(dpkg-query -W -f='${Version}' korvane)" = "$RAISED" ] || fail "dpkg-query does not show $RAISED"
  [ -z "$(dpkg --audit)" ] || fail "dpkg --audit: $(dpkg --audit)"
  wait_until "$STEP_LIMIT" came_back "$first" || true
  relaunched=$(program_of "$KORVANE_TEST_ALLOWED_UID" "$first")
  [ -n "$relaunched" ] || fail "the program did not come back"
  program_pid=$relaunched
  tr '\0' '\n' <"/proc/$relaunched/environ" | grep -qxF "DISPLAY=$DISPLAY" ||
    fail "the program came back on another display"
  wait_until "$STEP_LIMIT" has_window main || fail "the program came back without a window"
  wait_until "$STEP_LIMIT" log_has "The login page is shown" || fail "the program came back without its login page"
  picture relaunched
  [ -z "$(downloaded install)" ] || fail "the update left $(downloaded install)"
  [ ! -e "$helper_folder/korvane-update.deb" ] || fail "the helper's copy is left"
  [ "$(helper_pid)" != "$helper" ] || fail "the killed helper still answers"
  say "the program came back as user $(stat -c %u "/proc/$relaunched") at $RAISED"
  kill -TERM "$relaunched"
  wait_until 20 gone "$relaunched" || fail "the relaunched program did not quit"
  program_pid=""
}

steps() {
  [ -z "${KORVANE_SYSBUS_UNAVAILABLE:-}" ] || fail "no private system bus: $KORVANE_SYSBUS_UNAVAILABLE"
  cancel_during_download
  polkit_denies
  install_and_come_back
}
