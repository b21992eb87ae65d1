# Lockdown across a reboot on the booted system, sourced by system_session.sh (its helpers:
# inside, as_user, x, wait_until, start_program, stop_program, public_ip, check_dns_back...).
#
# The person switches "Block the network while the VPN is not connected" on in the settings
# dialog: the network is blocked while the program runs and after it quits, counted on the wire
# at the uplink (the link's upkeep alone leaves: DHCP, ARP, neighbour discovery). Switched off
# in the dialog (the right to connect is the right to lift it), the network is back. On again,
# the program quits and the system reboots: the boot's unit lays the block before NetworkManager
# configures the uplink (the units' times, the table NetworkManager's start finds, and the wire
# through the whole reboot). Purging the package lifts it, and nothing of it is left.
# shellcheck shell=bash disable=SC2154 # root, name, lab, window...: the session's

lockdown_shots=$root/build/screenshots/system/lockdown
# The status page's gear; in the settings dialog the lockdown box's text and OK.
settings_gear=(318 44)
lockdown_box=(100 353)
settings_ok=(402 614)
# What NetworkManager's start found, written by a drop-in of the test's.
table_at_start=/run/korvane-test-table-at-network-manager-start
look_dropin=/etc/systemd/system/NetworkManager.service.d/korvane-test-look.conf

settings_window() { x search --onlyvisible --name '^Settings$' 2>/dev/null | head -1; }
settings_shown() { [ -n "$(settings_window)" ]; }
settings_closed() { [ -z "$(settings_window)" ]; }

# The settings dialog from the status page, its lockdown box clicked, OK.
click_lockdown_box() {
  x mousemove --window "$window" "${settings_gear[@]}" click 1
  wait_until 10 settings_shown || fail "the settings dialog did not open"
  local dialog
  dialog=$(settings_window)
  x mousemove --window "$dialog" "${lockdown_box[@]}" click 1
  x mousemove --window "$dialog" "${settings_ok[@]}" click 1
  wait_until 10 settings_closed || fail "the settings dialog did not close on OK"
}

# The table the helper keeps: the lockdown's (no tunnel, everything dropped) or none.
table() { inside nft list table inet korvane 2>/dev/null; }
lockdown_table() { # TEXT
  grep -q 'comment "korvane state 0"' <<<"$1" && grep -q 'type filter hook input .* policy drop;' <<<"$1"
}
locked() { lockdown_table "$(table)"; }
unlocked() { [ -z "$(table)" ]; }

# A lookup and the public-IP service, tried as a disconnected machine tries them: nothing
# answers and nothing of them leaves the uplink.
blocked_on_the_wire() { # LABEL
  local answer leaked
  "$lab_tool" wire "$lab" --reset
  answer=$( (as_user timeout 20 getent ahostsv4 "blocked-$setup.example.com" || true) | awk 'NR == 1 {print $1}')
  [ -z "$answer" ] || fail "$1: a lookup was answered through the block: $answer"
  public_ip 3 >/dev/null 2>&1 && fail "$1: the public-IP service answered through the block"
  leaked=$(beyond_upkeep)
  [ -z "$leaked" ] || fail "$1: left the uplink through the block: $leaked"
  step "$1: blocked; nothing but the link's upkeep left the uplink"
}

# The same tries with the block lifted: they are answered, and the counters see them leave.
open_on_the_wire() { # LABEL
  "$lab_tool" wire "$lab" --reset
  check_dns_back
  public_ip 10 >/dev/null || fail "$1: the public-IP service did not answer"
  [ -n "$(beyond_upkeep)" ] || fail "$1: the wire counted nothing of the lookup and the request"
  step "$1: the network is back (a lookup answered, counted on the wire)"
}

# The boot's order, in the clock every unit and journal entry shares: the lockdown unit ended
# well before NetworkManager started and began configuring the uplink.
lockdown_before_uplink() {
  local facts activation
  facts=$(inside systemctl show -p Result -p ExecMainStatus -p ExecMainExitTimestampMonotonic \
    korvane-lockdown.service)
  grep -qx 'Result=success' <<<"$facts" && grep -qx 'ExecMainStatus=0' <<<"$facts" ||
    fail "the lockdown unit did not succeed at boot: $facts"
  local done_at pre_at nm_at
  done_at=$(sed -n 's/^ExecMainExitTimestampMonotonic=//p' <<<"$facts")
  pre_at=$(inside systemctl show -P ActiveEnterTimestampMonotonic network-pre.target)
  nm_at=$(inside systemctl show -P ExecMainStartTimestampMonotonic NetworkManager.service)
  activation=$(inside journalctl -b -u NetworkManager -o json --no-pager |
    python3 -c 'import json, sys
for line in sys.stdin:
    entry = json.loads(line)
    if "device (uplink): Activation: starting connection" in str(entry.get("MESSAGE", "")):
        print(entry["__MONOTONIC_TIMESTAMP"])
        break')
  [ -n "$activation" ] || fail "NetworkManager's journal shows no activation of the uplink"
  ((done_at > 0 && done_at <= pre_at && pre_at <= nm_at && nm_at < activation)) ||
    fail "the boot's order: lockdown done $done_at, network-pre $pre_at, NetworkManager $nm_at, uplink activation $activation (µs)"
  lockdown_table "$(inside cat "$table_at_start")" ||
    fail "NetworkManager's start found no lockdown table: $(inside cat "$table_at_start")"
  step "at boot: lockdown in force $(((activation - done_at) / 1000)) ms before NetworkManager began configuring the uplink, its table there at NetworkManager's start"
}

lockdown_across_reboot() { # the program disconnected on its status page, kill switch off
  step "lockdown across a reboot"
  rm -rf "$lockdown_shots"
  title_ends "- Disconnected" || fail "lockdown's case starts from Disconnected, not $(title)"
  unlocked || fail "a table of ours before lockdown: $(table)"
  click_lockdown_box
  wait_until 10 locked || fail "lockdown switched on in the settings laid no block: $(table)"
  inside journalctl -q -t KORVANE --no-pager | grep -q 'Protection: lockdown on' ||
    fail "the program did not say it put lockdown in force"
  screen_picture "$lockdown_shots" blocked
  blocked_on_the_wire "lockdown on, the program running"

  click_lockdown_box
  wait_until 10 unlocked || fail "lockdown switched off in the settings left the block: $(table)"
  open_on_the_wire "lockdown off"

  click_lockdown_box
  wait_until 10 locked || fail "lockdown switched on again laid no block"
  stop_program
  locked || fail "the block went with the program"
  blocked_on_the_wire "lockdown on, the program quit"

  inside mkdir -p "${look_dropin%/*}"
  printf '[Service]\nExecStartPre=-/bin/sh -c "nft list table inet korvane >%s 2>&1"\n' "$table_at_start" |
    inside sh -c "cat >$look_dropin"
  inside systemctl daemon-reload
  "$lab_tool" wire "$lab" --reset
  local rebooted_at=$SECONDS
  "$system" reboot "$name"
  wait_until $limit uplink_up || fail "after the reboot NetworkManager did not configure the uplink"
  local leaked dhcp
  leaked=$(beyond_upkeep)
  [ -z "$leaked" ] || fail "through the reboot, left the uplink beside the link's upkeep: $leaked"
  dhcp=$("$lab_tool" wire "$lab" | awk '$1 == "udp" && $3 == 67 {n += $4} END {print n + 0}')
  [ "$dhcp" -gt 0 ] || fail "the wire counted no DHCP through the reboot"
  step "rebooted in $((SECONDS - rebooted_at)) s with lockdown: only the link's upkeep left the uplink (DHCP frames: $dhcp)"
  lockdown_before_uplink
  locked || fail "after the reboot the block is not in force: $(table)"
  blocked_on_the_wire "lockdown after the reboot"

  inside rm -f "$look_dropin" "$table_at_start"
  inside systemctl daemon-reload
  inside sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q korvane' >/dev/null || fail "apt-get purge korvane"
  unlocked || fail "the purge left the block: $(table)"
  inside test -e /var/lib/korvane && fail "the purge left /var/lib/korvane"
  open_on_the_wire "purged"
}
