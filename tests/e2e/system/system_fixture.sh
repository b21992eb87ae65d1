# The installed package on a booted desktop system, ready for a person's session: the lab and
# the system up (both go when the sourcing script ends, however it ends), the package installed
# with apt, NetworkManager owning the uplink, a display with a window manager, and the helpers
# that drive the program as a person does. Sourced with `setup` (resolved | file) and `deb` set,
# by system_session.sh and bench/bench_nm_peer.sh.
# shellcheck shell=bash disable=SC2154 # setup, deb: the sourcing script's
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
system=$root/tools/system/system
lab_tool=$root/tools/lab/lab
started=$(date +%s)
step() { echo "system[$setup]: $* ($(($(date +%s) - started)) s)"; }
fail() {
  echo "system[$setup]: FAILED: $*" >&2
  if [ -n "${name:-}" ]; then
    "$system" exec "$name" journalctl -b --no-pager -q -n 40 -t KORVANE >&2
    "$system" exec "$name" journalctl -b --no-pager -q -n 40 -u korvane-helper >&2
  fi
  exit 1
}
user=korvane-user
email=demo@korvane.test
password=korvane-demo
limit=60

name="s${setup:0:3}$$"
lab="l${setup:0:3}$$"
finish() {
  "$system" down "$name" >/dev/null 2>&1 || true
  "$lab_tool" down "$lab" >/dev/null 2>&1 || true
}
trap finish EXIT
trap 'exit 130' INT TERM

env_file=$("$lab_tool" up --name "$lab" --owner $$ --ikev2) || fail "the lab did not come up"
set -a
# shellcheck disable=SC1090
source "$env_file"
set +a
"$system" up "$name" --lab "$lab" --setup "$setup" --deb "$deb" --owner $$ || fail "the system did not boot"
step "booted"

inside() { "$system" exec "$name" "$@"; }
as_user() { inside runuser -u "$user" -- "$@"; }
# Waits until the command succeeds, bounded in time: each try enters the system, which takes
# long on a busy machine.
wait_until() { # SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# ---------------------------------------------------------------- the machine as a user has it

# The lab's authorities (the service's and the VPN servers') into the system's store, as an
# administrator adds a company's authority.
"$system" copy-in "$name" "$KORVANE_EXTRA_CA" /usr/local/share/ca-certificates/korvane-lab-service.crt
"$system" copy-in "$name" "$KORVANE_LAB_VPN_CA" /usr/local/share/ca-certificates/korvane-lab-vpn.crt
inside update-ca-certificates >/dev/null || fail "update-ca-certificates"
# The README's install command.
"$system" copy-in "$name" "$deb" "/root/${deb##*/}"
inside sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./${deb##*/}" >/dev/null ||
  fail "apt-get install ./${deb##*/}"
step "installed with apt"

uplink_up() { inside ip -4 addr show dev uplink | grep -q "inet $KORVANE_LAB_CLIENT_ADDR/"; }
wait_until $limit uplink_up || fail "NetworkManager did not configure the uplink by DHCP"
case $setup in
resolved)
  uplink_dns() { inside resolvectl dns uplink | grep -q "$KORVANE_LAB_LOCAL_DNS_ADDR"; }
  wait_until $limit uplink_dns ||
    fail "NetworkManager did not hand the uplink's DNS to resolved"
  inside readlink /etc/resolv.conf | grep -q stub-resolv.conf || fail "/etc/resolv.conf is not resolved's stub"
  ;;
file)
  wait_until $limit inside grep -q "^nameserver $KORVANE_LAB_LOCAL_DNS_ADDR" /etc/resolv.conf ||
    fail "NetworkManager did not write /etc/resolv.conf"
  inside systemctl is-active -q systemd-resolved && fail "resolved runs in the file set-up"
  ;;
esac
domains=$(inside sh -c 'resolvectl domain uplink 2>/dev/null || grep ^search /etc/resolv.conf')
grep -q lan.test <<<"$domains" || fail "the uplink's search domain is missing: $domains"
step "NetworkManager owns the uplink, search domain lan.test"

# One object to the stand-in's control path, from the lab's internet.
control() { # JSON
  nsenter --net="/run/netns/$KORVANE_LAB_INTERNET_NS" python3 - "$1" <<'PY'
import os, ssl, sys, urllib.request
context = ssl.create_default_context(cafile=os.environ["KORVANE_EXTRA_CA"])
request = urllib.request.Request(os.environ["KORVANE_API_URL"] + "/__control", data=sys.argv[1].encode())
urllib.request.urlopen(request, context=context, timeout=30).read()
PY
}
# The service's latest-version record names this very build: nothing newer.
offer_nothing() {
  control '{"override": [{"path": "/versions/windows/ru", "body": "{\"data\": {\"version\": \"1.2.3.10\", \"version_int\": 12310, \"url\": \"\", \"changelog\": \"\"}}"}]}'
}
offer_nothing || fail "the stand-in's set-up"

# The display and the window manager, as a display manager starts them.
display_up() { inside env DISPLAY=:0 xdotool getdisplaygeometry >/dev/null 2>&1; }
# The screen is also a file (an X window dump), for pictures and for finding a button by its
# colour.
# shellcheck disable=SC2034 # read by system_update.sh
screen_dump=/run/xvfb/Xvfb_screen0
screen_picture() { # FOLDER NAME: the whole screen, as FOLDER/NAME.png
  mkdir -p "$1"
  inside cat "$screen_dump" | python3 "$root/scripts/xwd_to_png.py" "$1/$2.png" && step "picture $1/$2.png"
}
start_display() {
  inside systemd-run --quiet --unit=xvfb --property=RuntimeDirectory=xvfb \
    Xvfb :0 -nolisten tcp -fbdir /run/xvfb -screen 0 1024x768x24 ||
    fail "Xvfb did not start"
  wait_until 20 display_up || fail "Xvfb does not answer"
  inside systemd-run --quiet --unit=window-manager --uid="$user" --setenv=DISPLAY=:0 openbox ||
    fail "the window manager did not start"
}
start_display

# ---------------------------------------------------------------- the program in a session

config=/home/$user/.config/KORVANE/KORVANE.conf
settings() { # KEY=VALUE... into the user's settings, the program not running
  local kv
  as_user mkdir -p "${config%/*}"
  as_user touch "$config"
  for kv in "$@"; do
    as_user python3 - "$config" "${kv%%=*}" "${kv#*=}" <<'PY'
import re, sys
path, key, value = sys.argv[1:]
text = open(path).read()
if not re.search(r"^\[General\]$", text, re.M):
    text = "[General]\n" + text
if re.search(r"^%s=" % re.escape(key), text, re.M):
    text = re.sub(r"^%s=.*$" % re.escape(key), "%s=%s" % (key, value), text, flags=re.M)
else:
    text = text.replace("[General]\n", "[General]\n%s=%s\n" % (key, value), 1)
open(path, "w").write(text)
PY
  done
}

# A logind session of the user's on seat0, as a display manager opens one, running CMD.
open_session() { # CMD...
  inside systemctl reset-failed korvane-session >/dev/null 2>&1 || true
  inside systemd-run --quiet --unit=korvane-session --property=PAMName=login --uid="$user" \
    --property=WorkingDirectory="/home/$user" --setenv=XDG_SEAT=seat0 --setenv=XDG_SESSION_TYPE=x11 \
    --setenv=XDG_SESSION_CLASS=user --setenv=DISPLAY=:0 --setenv=KORVANE_API_URL="$KORVANE_API_URL" \
    --setenv=KORVANE_IP_URL="$KORVANE_IP_URL" --setenv=KORVANE_SITE_URL="$KORVANE_SITE_URL" \
    "$@" || fail "the session did not start"
}
# The program as the session itself.
start_program() {
  open_session /usr/bin/korvane
  wait_until $limit has_main || fail "the window did not show"
  window=$(windows_of main | head -1)
}
program_running() { inside systemctl is-active -q korvane-session; }
stop_program() {
  inside systemctl stop korvane-session 2>/dev/null || true # gone already after a reboot
  program_running && fail "the program did not end"
  return 0
}

x() { inside env DISPLAY=:0 xdotool "$@"; }
windows_of() { # KIND: "dialog" for message boxes, "main" for the rest
  local w type
  for w in $(x search --onlyvisible --name '^KORVANE' 2>/dev/null); do
    type=$(inside env DISPLAY=:0 xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null) || continue
    if [[ "$type" == *_NET_WM_WINDOW_TYPE_DIALOG* ]]; then
      [ "$1" = dialog ] && echo "$w"
    else
      [ "$1" = main ] && echo "$w"
    fi
  done
  return 0
}
has_main() { [ -n "$(windows_of main)" ]; }
title() { x getwindowname "$window" 2>/dev/null; }
title_ends() { [[ "$(title)" == *"$1" ]]; }
title_moved_on() { ! title_ends "- Disconnected"; }
# The status page's Connect / Disconnect button.
press_connect() {
  for _ in 1 2 3 4 5; do
    x mousemove --window "$window" 180 470 click 1
    wait_until 2 title_moved_on && return 0
  done
  return 1
}
press_disconnect() {
  for _ in 1 2 3 4 5; do
    x mousemove --window "$window" 180 470 click 1
    wait_until 5 title_ends "- Disconnected" && return 0
  done
  return 1
}
sign_in() {
  x mousemove --window "$window" 180 228 click 1 type --delay 20 "$email"
  x mousemove --window "$window" 180 305 click 1 type --delay 20 "$password"
  x key Return
  wait_until $limit title_ends "- Disconnected" || fail "the sign-in failed (title: $(title))"
}

# The public-IP service's answer, asked from the system through the system's trust store.
public_ip() { # [TIMEOUT]
  inside python3 - "$KORVANE_API_URL" "$KORVANE_IP_URL" "$email" "$password" "${1:-5}" <<'PY'
import json, sys, urllib.request
api, ip, email, password, timeout = sys.argv[1:]
def call(url, body=None, token=None):
    request = urllib.request.Request(url, data=body)
    if body is not None:
        request.add_header("Content-Type", "application/json")
    if token:
        request.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(request, timeout=float(timeout)) as reply:
        return reply.read().decode()
login = json.dumps({"email": email, "password": password}).encode()
token = json.loads(call(api + "/login", login))["data"]["token"]
print(call(ip, token=token))
PY
}
protected() {
  public_ip 10 | python3 -c 'import json, sys; sys.exit(0 if json.load(sys.stdin).get("protected") is True else 1)'
}
tunnel_links() { inside ip -o link show | awk -F': ' '$2 ~ /^(korvtun|tun|ipsec)/ {print $2}'; }
no_tunnel() { [ -z "$(tunnel_links)" ]; }

# What left the uplink since the counters' reset beyond the link's own upkeep.
beyond_upkeep() {
  "$lab_tool" wire "$lab" | awk -v gw6="$KORVANE_LAB_CLIENT_GW6" '
    $1 == "arp" { next }
    $1 == "udp" && ($3 == 67 || $3 == 547) { next }
    $1 == "ipv6-icmp" && ($2 ~ /^ff02:/ || $2 ~ /^fe80:/ || $2 == gw6) { next }
    { print }'
}
