#!/usr/bin/env bash
# What a Linux user has without us, side by side with the program: on the booted desktop system
# (tools/system, resolved set-up), NetworkManager's OpenVPN plugin with the lab server's
# configuration imported, and the installed program driven as a person drives it. Root only;
# the lab and the system go when it ends, however it ends.
#
#   bench/bench_nm_peer.sh [ROUNDS [BREAK-ROUNDS]]     default 10 and 3
#
# Alternately, ROUNDS times each: `nmcli connection up` and the program's Connect, each timed
# until it reports connected and until the public-IP service answers protected, with the frames
# the system sent outside the tunnel meanwhile (the lab's wire counters at the uplink). Then
# BREAK-ROUNDS times each: the VPN server drops the tunnel's packets, timed until each notices.
# The network-manager-openvpn package is fetched on this machine with apt-get download and
# installed in the running system only; the cached root file system stays as CI has it.
# Uses build-deb/korvane_*.deb (scripts/package builds it) or KORVANE_SYSTEM_DEB.
set -euo pipefail
rounds=${1:-10}
break_rounds=${2:-3}
[[ $rounds =~ ^[1-9][0-9]*$ && $break_rounds =~ ^[0-9]+$ ]] || { echo "usage: $0 [ROUNDS [BREAK-ROUNDS]]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root: it boots a system and brings the lab up" >&2; exit 1; }
bench_root=$(cd "$(dirname "$0")/.." && pwd)
debs=("$bench_root"/build-deb/korvane_*.deb)
deb=${KORVANE_SYSTEM_DEB:-${debs[0]}}
[ -f "$deb" ] || { echo "no package: run scripts/package first" >&2; exit 1; }
setup=resolved
# shellcheck source-path=SCRIPTDIR source=../tests/e2e/system/system_fixture.sh
source "$bench_root/tests/e2e/system/system_fixture.sh"
work=$(mktemp -d -t korvane-bench-nm.XXXXXX)
trap 'finish; rm -rf "$work"' EXIT
# Noticing a break is bounded: with the imported configuration the peer may never notice.
break_bound=60

# ---------------------------------------------------------------- NetworkManager's plugin

# Its dependencies are all in the system already (NetworkManager, openvpn); the package alone
# comes from this machine's apt, as the system's own network reaches only the lab.
(cd "$work" && apt-get -q -o APT::Sandbox::User=root download network-manager-openvpn >/dev/null) ||
  fail "apt-get download network-manager-openvpn"
plugins=("$work"/network-manager-openvpn_*.deb)
plugin=${plugins[0]}
"$system" copy-in "$name" "$plugin" "/root/${plugin##*/}"
inside sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends ./${plugin##*/}" >/dev/null ||
  fail "apt-get install ${plugin##*/}"
# The same configuration the program dials, with the account's certificate and key inline.
"$lab_tool" client-config "$lab" udp >"$work/korvane-lab.ovpn"
"$system" copy-in "$name" "$work/korvane-lab.ovpn" /root/korvane-lab.ovpn
peer=korvane-lab
inside nmcli connection import type openvpn file /root/korvane-lab.ovpn >/dev/null ||
  fail "nmcli could not import the lab's configuration"
# The plugin turns the file's `cipher` into the only data cipher it offers, which an OpenVPN 2.6
# server with its default list refuses ("no shared cipher"); openvpn itself, given the same
# file, offers its default list first. A user would add them, as here.
inside nmcli connection modify "$peer" +vpn.data data-ciphers=AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305:AES-256-CBC ||
  fail "nmcli could not set the data ciphers"
step "NetworkManager's OpenVPN plugin installed, the lab's configuration imported as $peer"

# ---------------------------------------------------------------- the program

settings protocol_type=4 is_kill_switch=false
start_program
sign_in
step "the program signed in"

# A token of the demo account for the public-IP service, taken before any timing.
token=$(inside python3 - "$KORVANE_API_URL" "$email" "$password" <<'PY'
import json, sys, urllib.request
api, email, password = sys.argv[1:]
body = json.dumps({"email": email, "password": password}).encode()
request = urllib.request.Request(api + "/login", data=body, headers={"Content-Type": "application/json"})
with urllib.request.urlopen(request, timeout=10) as reply:
    print(json.load(reply)["data"]["token"])
PY
) || fail "no token for the public-IP service"

# One connect inside the system, where a look costs little: the trigger, then the connected
# report (nmcli's return, or the window's title), then the first protected public-IP answer.
# Prints "CONNECTED-MS PROTECTED-MS", or "miss" when the program's window did not take the click.
timed_connect() { # nm|korvane
  inside python3 - "$1" "$KORVANE_IP_URL" "$token" "$peer" "${window:-}" <<'PY'
import json, os, subprocess, sys, time, urllib.request
mode, ip_url, token, peer, window = sys.argv[1:]
env = dict(os.environ, DISPLAY=":0")
def title():
    return subprocess.run(["xdotool", "getwindowname", window], env=env, capture_output=True, text=True).stdout.strip()
def protected():
    request = urllib.request.Request(ip_url, headers={"Authorization": "Bearer " + token})
    try:
        with urllib.request.urlopen(request, timeout=2) as reply:
            return json.load(reply).get("protected") is True
    except (OSError, ValueError):
        return False
start = time.monotonic()
def ms():
    return round((time.monotonic() - start) * 1000)
if mode == "nm":
    if subprocess.run(["nmcli", "--wait", "60", "connection", "up", "id", peer], capture_output=True).returncode:
        sys.exit("nmcli connection up failed")
else:
    subprocess.run(["xdotool", "mousemove", "--window", window, "180", "470", "click", "1"], env=env, check=True)
    while not title().endswith("- Connected"):
        if ms() > 3000 and title().endswith("- Disconnected"):
            print("miss")
            sys.exit(0)
        if ms() > 60000:
            sys.exit("not connected within 60 s: " + title())
        time.sleep(0.02)
connected = ms()
while not protected():
    if ms() > 90000:
        sys.exit("no protected answer within 90 s")
    time.sleep(0.05)
print(connected, ms())
PY
}

# The IP frames the system sent since the last reset outside the tunnel (the VPN server's UDP
# port), apart from the uplink's own DHCP renewals (every 10 s, of neither client): "COUNT
# WHAT..." where WHAT is each destination as PROTO/ADDRESS/PORT:FRAMES, ARP's frames listed too.
outside_tunnel() {
  "$lab_tool" wire "$lab" | awk -v vpn="$KORVANE_LAB_VPN_ADDR" '
    $1 == "udp" && $2 == vpn && $3 == 1194 { next }
    $1 == "udp" && $3 == 67 { next }
    $1 != "arp" { n += $4 }
    { what = what " " $1 "/" $2 "/" $3 ":" $4 }
    END { print n + 0 what }'
}

nm_down() {
  inside nmcli connection down id "$peer" >/dev/null 2>&1 || true
  wait_until 20 no_tunnel || fail "NetworkManager's tunnel is left: $(tunnel_links)"
}
korvane_down() {
  if title_ends "- Connected" || title_ends "- Connecting..."; then
    press_disconnect || fail "the disconnect was not taken (title: $(title))"
  fi
  wait_until 20 no_tunnel || fail "the program's tunnel is left: $(tunnel_links)"
}

# Whatever follows a disconnect (the program's look at the public IP) is over before the
# counters are reset for the next connect.
settle() { sleep 2; }

# ---------------------------------------------------------------- connect, alternately

declare -A connected=() protected_ms=() outside=() seen=()
misses=0
for ((r = 1; r <= rounds; r++)); do
  for who in nm korvane; do
    while :; do
      settle
      "$lab_tool" wire "$lab" --reset
      result=$(timed_connect "$who") || fail "$who, round $r: $result"
      [ "$result" = miss ] || break
      misses=$((misses + 1))
      [ "$misses" -le 10 ] || fail "the program's window missed ten clicks"
    done
    read -r c p <<<"$result"
    read -r n what <<<"$(outside_tunnel)"
    connected[$who]+=" $c" protected_ms[$who]+=" $p" outside[$who]+=" $n" seen[$who]+=" $what"
    echo "round $r $who: connected $c ms, protected $p ms, $n frames outside the tunnel${what:+ (${what# })}"
    if [ "$who" = nm ]; then nm_down; else korvane_down; fi
  done
done

# ---------------------------------------------------------------- break -> noticed

# Watches inside the system until the connection is no longer reported up; prints "ready",
# then the moment it noticed (ns since the epoch, the clock this machine shares with it).
watch_up() { # nm|korvane
  inside python3 - "$1" "$peer" "${window:-}" "$break_bound" <<'PY'
import os, subprocess, sys, time
mode, peer, window, bound = sys.argv[1:]
env = dict(os.environ, DISPLAY=":0")
def up():
    if mode == "nm":
        active = subprocess.run(["nmcli", "-t", "-f", "NAME,STATE", "connection", "show", "--active"],
                                capture_output=True, text=True).stdout.split()
        return peer + ":activated" in active
    title = subprocess.run(["xdotool", "getwindowname", window], env=env, capture_output=True, text=True).stdout
    return title.strip().endswith("- Connected")
print("ready", flush=True)
deadline = time.monotonic() + float(bound) + 10
while up():
    if time.monotonic() > deadline:
        print("never", flush=True)
        sys.exit(0)
    time.sleep(0.05)
print(time.time_ns(), flush=True)
PY
}

declare -A noticed=()
for ((r = 1; r <= break_rounds; r++)); do
  for who in nm korvane; do
    settle
    result=$(timed_connect "$who") || fail "$who, break round $r: $result"
    if [ "$result" = miss ]; then
      result=$(timed_connect "$who") || fail "$who, break round $r: $result"
    fi
    [ "$result" != miss ] || fail "the program's window missed the click"
    watch_up "$who" >"$work/watch" &
    watcher=$!
    wait_until 20 grep -q ready "$work/watch" || fail "the watch did not start"
    "$lab_tool" break "$lab" --drop udp
    dropped=$(date +%s%N)
    while kill -0 "$watcher" 2>/dev/null && (($(date +%s%N) - dropped < (break_bound + 15) * 1000000000)); do
      sleep 0.2
    done
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    at=$(sed -n 2p "$work/watch")
    if [[ $at =~ ^[0-9]+$ ]] && (((at - dropped) / 1000000 <= break_bound * 1000)); then
      ms=$(((at - dropped) / 1000000))
      ((ms >= 0)) || ms=0 # noticed while the lab's command was still returning
    else
      ms=never
    fi
    noticed[$who]+=" $ms"
    if [ "$ms" = never ]; then
      echo "break $r $who: not noticed within $break_bound s"
    else
      echo "break $r $who: noticed after $ms ms"
    fi
    "$lab_tool" restore "$lab"
    if [ "$who" = nm ]; then nm_down; else korvane_down; fi
  done
done

# ---------------------------------------------------------------- figures

python3 - "$rounds" "$misses" "$break_bound" "${connected[nm]}" "${protected_ms[nm]}" "${outside[nm]}" \
  "${connected[korvane]}" "${protected_ms[korvane]}" "${outside[korvane]}" "${noticed[nm]:-}" \
  "${noticed[korvane]:-}" "${seen[nm]}" "${seen[korvane]}" <<'PY'
import collections, statistics, sys
rounds, misses, bound = sys.argv[1:4]
nm_c, nm_p, nm_o, kv_c, kv_p, kv_o, nm_b, kv_b, nm_seen, kv_seen = [a.split() for a in sys.argv[4:]]
def med(xs):
    return statistics.median(int(x) for x in xs)
def breaks(xs):
    got = [int(x) for x in xs if x != "never"]
    never = len(xs) - len(got)
    text = "median %d ms, max %d ms" % (statistics.median(got), max(got)) if got else "none noticed"
    return text + (", %d of %d not within %s s" % (never, len(xs), bound) if never else "")
def kinds(seen):
    total = collections.Counter()
    for item in seen:
        where, frames = item.rsplit(":", 1)
        total[where] += int(frames)
    return ", ".join("%s %d" % (w, n) for w, n in total.most_common()) or "none"
print("connect, %s rounds each (the program's window missed %s clicks, taken again):" % (rounds, misses))
print("  NetworkManager: nmcli up returned median %d ms, protected answer median %d ms (max %d ms)"
      % (med(nm_c), med(nm_p), max(int(x) for x in nm_p)))
print("  program:        Connected median %d ms, protected answer median %d ms (max %d ms)"
      % (med(kv_c), med(kv_p), max(int(x) for x in kv_p)))
print("  ratio program / NetworkManager, to the protected answer: %.2f (target at most 1.0)" % (med(kv_p) / med(nm_p)))
print("IP frames outside the tunnel during a connect (median, max; all rounds by destination, ARP too):")
print("  NetworkManager: %d, %d (%s)" % (med(nm_o), max(int(x) for x in nm_o), kinds(nm_seen)))
print("  program:        %d, %d (%s)" % (med(kv_o), max(int(x) for x in kv_o), kinds(kv_seen)))
if nm_b or kv_b:
    print("break -> noticed (the VPN server drops the tunnel's packets):")
    print("  NetworkManager: " + breaks(nm_b))
    print("  program:        " + breaks(kv_b))
PY
