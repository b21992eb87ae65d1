#!/usr/bin/env bash
# The installed package on a booted desktop system, in one network set-up (resolved | file),
# as a person uses it: see scripts/test-system. Root only; everything it starts (the lab, the
# system) goes when it ends, however it ends.
set -euo pipefail
setup=$1
deb=${KORVANE_SYSTEM_DEB:?the package to install}
# shellcheck source-path=SCRIPTDIR source=system_fixture.sh
source "$(dirname "$0")/system_fixture.sh"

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
if [ "$setup" = resolved ]; then
  # A sleep run by logind, in one set-up: the session it ends with is the one the cut breaks.
  # shellcheck source-path=SCRIPTDIR source=system_sleep.sh
  source "$root/tests/e2e/system/system_sleep.sh"
  sleep_while_connected
fi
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
