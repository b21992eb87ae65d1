#!/usr/bin/env bash
# The installed package on a booted desktop system, in one network set-up (resolved | file),
# as a person uses it: see scripts/test-system. Root only; everything it starts (the lab, the
# system) goes when it ends, however it ends.
set -euo pipefail
setup=$1
deb=${KORVANE_SYSTEM_DEB:?the package to install}
root=$(cd "$(dirname "$0")/../../.." && pwd)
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

# ---------------------------------------------------------------- DNS while connected

# Lookups as the user go to the tunnel's resolver only: the answers are the tunnel's, and no
# DNS query leaves the uplink outside the tunnel (counted on the wire).
check_dns() { # LABEL
  local label=$1 i answer dns probe slug
  slug=$(tr -cs 'A-Za-z0-9' '-' <<<"$label" | tr 'A-Z' 'a-z')
  local answers=()
  "$lab_tool" wire "$lab" --reset
  for i in 1 2 3 4 5; do
    answers+=("$( (as_user getent ahostsv4 "probe$i-$slug$setup.example.com" || true) | awk 'NR == 1 {print $1}')")
  done
  # What left first: nothing on port 53 beside the tunnel.
  dns=$("$lab_tool" wire "$lab" | awk '$3 == 53')
  [ -z "$dns" ] || fail "$label: DNS queries left the uplink outside the tunnel: $dns"
  for i in 1 2 3 4 5; do
    probe=probe$i-$slug$setup.example.com
    answer=${answers[$((i - 1))]}
    [ "$answer" = "$KORVANE_LAB_TUNNEL_DNS_ANSWER" ] ||
      fail "$label: nothing leaked, but $probe answered '$answer', not the tunnel's resolver"
    grep -q "$probe" "$KORVANE_LAB_TUNNEL_DNS_LOG" || fail "$label: the tunnel's resolver did not see $probe"
  done
  if [ "$setup" = resolved ]; then
    local link status
    link=$(tunnel_links | head -1)
    status=$(inside resolvectl status "$link")
    grep -q "$KORVANE_LAB_TUNNEL_DNS_ADDR" <<<"$status" || fail "$label: resolvectl: no tunnel server on $link: $status"
    grep -q -- "~\." <<<"$status" || fail "$label: resolvectl: no ~. on $link: $status"
  fi
}

# After the disconnect the uplink's resolver answers again.
check_dns_back() {
  local answer
  answer=$( (as_user getent ahostsv4 "after-$setup.example.com" || true) | awk 'NR == 1 {print $1}')
  [ "$answer" = "$KORVANE_LAB_LOCAL_DNS_ANSWER" ] || fail "after the disconnect lookups answered '$answer'"
}

connect_and_check() { # LABEL
  press_connect || fail "$1: no connection: $(inside journalctl -t KORVANE -q -n 3 --no-pager -o cat | tr '\n' ' ')"
  wait_until 120 title_ends "- Connected" || fail "$1: no connection (title: $(title))"
  protected || fail "$1: not protected"
  check_dns "$1"
  step "$1: connected, protected, lookups through the tunnel only"
}

# ---------------------------------------------------------------- the runs

# The session: a person's, on seat0, active, so polkit's allow_active lets them act.
settings protocol_type=4 is_kill_switch=false
start_program
session=$(inside loginctl list-sessions --no-legend | awk -v u="$user" '$3 == u {print $1; exit}')
[ -n "$session" ] || fail "no logind session of $user"
facts=$(inside loginctl show-session "$session" -p Seat -p Active -p Type -p Class)
grep -qx "Seat=seat0" <<<"$facts" && grep -qx "Active=yes" <<<"$facts" ||
  fail "the session is not the active one on seat0: $facts"
inside sh -c 'ls /etc/polkit-1/rules.d /usr/share/polkit-1/rules.d 2>/dev/null' | grep -qi korvane &&
  fail "a polkit rules file of ours is installed"
step "session $session: $(tr '\n' ' ' <<<"$facts")"

sign_in
step "signed in"

connect_and_check "OpenVPN UDP"
# Started by the bus through its unit, sandbox as shipped.
[ "$(inside systemctl show -p ActiveState --value korvane-helper)" = active ] || fail "the helper's unit is not active"
inside systemctl cat korvane-helper | grep -q '^ProtectSystem=strict' || fail "the helper's unit is not as shipped"
inside journalctl -b -u korvane-helper --no-pager | grep -q "Started" || fail "systemd did not start the helper"
[ -z "$(inside find /etc/systemd/system -name 'korvane-helper*')" ] || fail "the helper's unit is overridden"

# The helper restarted while connected: the program shows Disconnected, and connects again.
inside systemctl restart korvane-helper
wait_until 30 title_ends "- Disconnected" || fail "after the helper's restart the title is $(title)"
connect_and_check "OpenVPN UDP after the helper's restart"

press_disconnect || fail "the disconnect was not taken"
wait_until 10 no_tunnel || fail "the tunnel is left after the disconnect: $(tunnel_links)"
check_dns_back
step "disconnected"
stop_program

settings protocol_type=2
start_program
wait_until $limit title_ends "- Disconnected" || fail "the sign-in was not resumed (title: $(title))"
connect_and_check "OpenVPN TCP"
# The interface SIGKILLed: the tunnel goes within 2 s.
# Timed inside the system, where each look costs little.
gone_ms=$(inside bash -c 'systemctl kill --signal=KILL korvane-session
  killed=$(date +%s%N)
  while ip -o link show | grep -qE "^[0-9]+: (korvtun|tun|ipsec)"; do
    (( $(date +%s%N) - killed < 10000000000 )) || { echo never; exit; }
    sleep 0.02
  done
  echo $((($(date +%s%N) - killed) / 1000000))')
[[ $gone_ms =~ ^[0-9]+$ ]] || fail "the tunnel is left after the program's SIGKILL: $(tunnel_links)"
[ "$gone_ms" -le 2000 ] || fail "the tunnel went $gone_ms ms after the program's SIGKILL"
check_dns_back
step "the program SIGKILLed: the tunnel went within $gone_ms ms"

# The kill switch's episode: the servers go, the network is cut and the program says so; the
# system rebooted while cut comes back with its network.
settings protocol_type=4 is_kill_switch=true
start_program
wait_until $limit title_ends "- Disconnected" || fail "the sign-in was not resumed"
connect_and_check "OpenVPN UDP, kill switch on"
"$lab_tool" break "$lab" --drop
wait_until 60 title_ends "- Using Killswitch" || fail "no cut (title: $(title))"
inside nft list table inet korvane | grep -q "korvane state 4" || fail "the cut's table is missing"
public_ip 3 >/dev/null 2>&1 && fail "the public-IP service answered through the cut"
step "the kill switch cut the network"
"$system" reboot "$name"
"$lab_tool" restore "$lab"
leftover=$(inside nft list tables | grep korvane || true)
wait_until $limit uplink_up || fail "after the reboot the uplink has no address"
check_dns_back
public_ip 10 >/dev/null || fail "after the reboot the network is cut: $leftover"
step "rebooted while cut: the network is back${leftover:+ (tables: $leftover)}"

logged=$(inside journalctl -t KORVANE --no-pager -q | wc -l)
[ "$logged" -gt 0 ] || fail "the program's log is not in the journal"
step "the program's log is in the journal ($logged lines)"
stop_program
if [ "$setup" = file ]; then
  # A DHCP renewal while connected, kill switch armed, rewrites the resolver file; lookups still
  # reach only the tunnel's resolver.
  start_display # after the reboot
  settings protocol_type=2 is_kill_switch=true
  start_program
  wait_until $limit title_ends "- Disconnected" || fail "the sign-in was not resumed"
  connect_and_check "OpenVPN TCP before the renewal"
  before=$(inside stat -c %Y.%i /etc/resolv.conf)
  "$system" dhcp "$name" --dns "$KORVANE_LAB_LOCAL_DNS_ADDR,198.18.1.53"
  renewed() { [ "$(inside stat -c %Y.%i /etc/resolv.conf)" != "$before" ]; }
  wait_until 40 renewed || fail "NetworkManager did not rewrite /etc/resolv.conf at the renewal"
  step "the renewal rewrote /etc/resolv.conf: $(inside grep nameserver /etc/resolv.conf | tr '\n' ' ')"
  # The new file was renamed over the one the helper's sandbox made writable: the helper's
  # resolver unit writes the tunnel's servers into it at the next look.
  tunnel_file() { inside grep -qx "nameserver $KORVANE_LAB_TUNNEL_DNS_ADDR" /etc/resolv.conf; }
  wait_until 10 tunnel_file || fail "after the DHCP renewal the tunnel's resolvers did not come back"
  check_dns "after the DHCP renewal"
  step "after the DHCP renewal: the tunnel's resolvers are back, lookups through the tunnel only"
  press_disconnect || fail "the disconnect was not taken"
  wait_until 10 no_tunnel || fail "the tunnel is left after the disconnect"
  # What the renewal wrote is the file put back.
  inside grep -qx "nameserver 198.18.1.53" /etc/resolv.conf ||
    fail "the disconnect did not put back the renewal's file: $(inside cat /etc/resolv.conf)"
  check_dns_back
  stop_program
fi

# IKEv2, with the lab's authority in the system's store only.
[ "$setup" = file ] || start_display # after the reboot
settings protocol_type=1 is_kill_switch=false
start_program
wait_until $limit title_ends "- Disconnected" || fail "the sign-in was not resumed"
connect_and_check "IKEv2"
# The helper's charon runs in its own unit, and its units are as exposed as the package says.
inside systemctl is-active -q korvane-charon || fail "the helper's charon does not run in its unit"
for unit in korvane-helper:19 korvane-charon:20 korvane-resolv-conf:20; do
  inside systemd-analyze security --threshold="${unit#*:}" "${unit%:*}.service" >/dev/null ||
    fail "${unit%:*}: $(inside systemd-analyze security "${unit%:*}.service" | tail -1)"
  step "${unit%:*}: $(inside systemd-analyze security "${unit%:*}.service" | tail -1)"
done
press_disconnect || fail "the disconnect was not taken"
wait_until 10 no_tunnel || fail "the tunnel is left after the disconnect"
check_dns_back
if [ "$setup" = resolved ]; then
  stop_program
  # shellcheck source-path=SCRIPTDIR source=system_update.sh
  source "$root/tests/e2e/system/system_update.sh"
  update_and_come_back
else
  # Last, in the program as it is: it reboots, and its purge takes the package.
  # shellcheck source-path=SCRIPTDIR source=system_lockdown.sh
  source "$root/tests/e2e/system/system_lockdown.sh"
  lockdown_across_reboot
fi
step "passed"
