# A sleep run by logind itself on the booted system, sourced by system_session.sh (its helpers:
# inside, title_ends, wait_until, protected, beyond_upkeep...).
#
# Connected with the kill switch on, logind is asked to suspend: it sends PrepareForSleep(true),
# runs systemd-suspend.service and sends PrepareForSleep(false) when that ends. Meanwhile the VPN
# server drops the client's session. Expected: the block held while asleep, Connected again soon
# after the resume on a new session, and nothing but the tunnel and the link's upkeep on the wire.
#
# The machine must never sleep. logind refuses in the container anyway (nspawn's /sys is a
# read-only tmpfs without /sys/power), so the case gives it a /sys/power of its own: a tmpfs with
# a plain file `state`. And systemd-suspend.service runs no systemd-sleep: a drop-in makes it wait
# for the test's wake-up file instead. Both are checked before logind is asked, and the case fails
# rather than ask otherwise.
# shellcheck shell=bash disable=SC2154 # name, lab, KORVANE_LAB_*: the session's

suspend_dropin=/etc/systemd/system/systemd-suspend.service.d/korvane-test-sleep.conf
wake_file=/run/korvane-test-wake
power_source=korvane-test-power
login1=(org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager)

read_only_sys() { [[ ,$(inside findmnt -no OPTIONS /sys), == *,ro,* ]]; }
# The kernel's sleep is out of reach: /sys read-only, and no writable /sys/power/state in it.
kernel_sleep_out_of_reach() {
  read_only_sys || return 1
  ! inside test -w /sys/power/state
}

# The suspend unit runs the wait for the wake-up file and nothing else.
suspend_unit_waits() {
  local unit runs
  unit=$(inside systemctl cat systemd-suspend.service)
  runs=$(inside systemctl show -P ExecStart systemd-suspend.service)
  grep -qF "$suspend_dropin" <<<"$unit" && grep -qF "$wake_file" <<<"$runs" && ! grep -q systemd-sleep <<<"$runs" &&
    [ "$(grep -c 'path=' <<<"$runs")" = 1 ]
}

# What logind reads at /sys/power/state is the case's own file on its own tmpfs.
power_state_is_ours() {
  [ "$(inside findmnt -no SOURCE,FSTYPE -T /sys/power/state)" = "$power_source tmpfs" ]
}

put_sleep_in_place() {
  kernel_sleep_out_of_reach || fail "sleep: /sys is not read-only or /sys/power/state is writable: not asking logind to suspend"
  inside mkdir -p "${suspend_dropin%/*}"
  printf '[Service]\nExecStart=\nExecStart=/bin/sh -c %s\nTimeoutStartSec=60\n' \
    "'while [ ! -e $wake_file ]; do sleep 0.1; done'" | inside sh -c "cat >$suspend_dropin"
  inside systemctl daemon-reload
  suspend_unit_waits || fail "sleep: the suspend unit's override is not in force: $(inside systemctl cat systemd-suspend.service)"
  # /sys is nspawn's tmpfs (never the kernel's sysfs): writable for the one mkdir, read-only
  # again at once.
  [ "$(inside findmnt -no FSTYPE /sys)" = tmpfs ] || fail "sleep: /sys is not nspawn's tmpfs"
  inside sh -c "mount -o remount,rw /sys && mkdir -p /sys/power; mount -o remount,ro /sys" ||
    fail "sleep: no /sys/power"
  inside mount -t tmpfs -o size=4k,mode=755 "$power_source" /sys/power || fail "sleep: no tmpfs on /sys/power"
  inside sh -c 'printf "freeze mem\n" >/sys/power/state' || fail "sleep: no state file of the case's"
  if ! power_state_is_ours || ! read_only_sys; then
    fail "sleep: /sys/power/state is not the case's file on a read-only /sys"
  fi
}

take_sleep_away() {
  inside umount /sys/power
  inside sh -c "mount -o remount,rw /sys && rmdir /sys/power; mount -o remount,ro /sys"
  inside rm -f "$suspend_dropin" "$wake_file"
  inside systemctl daemon-reload
  kernel_sleep_out_of_reach || fail "sleep: /sys is not as it was"
}

program_says() { inside journalctl -q -t KORVANE --no-pager -o cat | grep -c "$1" || true; }
said_more() { [ "$(program_says "$1")" -gt "$2" ]; } # TEXT COUNT
# Connected again after the resume: the program said so since COUNT connections, and shows it.
connected_again() { said_more 'Connected to' "$1" && title_ends "- Connected"; } # COUNT
korvane_inhibits() { grep -qi korvane <<<"$(inside systemd-inhibit --list --no-pager)"; }
asleep() { [ "$(inside systemctl show -P ActiveState systemd-suspend.service)" = activating ]; }

sleep_while_connected() { # the program Connected, kill switch on
  title_ends "- Connected" || fail "sleep's case starts from Connected, not $(title)"
  local before can
  before=$(inside busctl call "${login1[@]}" CanSuspend)
  put_sleep_in_place
  can=$(inside busctl call "${login1[@]}" CanSuspend)
  [ "$can" = 's "yes"' ] || fail "sleep: logind's CanSuspend says $can"
  step "sleep: logind's CanSuspend ${before#s } as booted, ${can#s } with the case's /sys/power; the suspend unit waits for the test"
  korvane_inhibits || fail "sleep: the program holds no delay lock: $(inside systemd-inhibit --list --no-pager)"
  local reestablished connections
  reestablished=$(program_says 're-establishing')
  connections=$(program_says 'Connected to')

  "$lab_tool" wire "$lab" --reset
  inside busctl call "${login1[@]}" Suspend b false || fail "sleep: logind refused to suspend"
  wait_until 30 asleep || fail "sleep: logind did not start the suspend unit"
  local held
  held=$(inside nft list table inet korvane | grep -o 'korvane state [0-9]' | sort -u)
  [ "$held" = "korvane state 3" ] || fail "sleep: no re-establishing block while asleep: ${held:-no table}"
  [ "$(program_says 'Sleeping: the network is blocked')" -gt 0 ] || fail "sleep: the program did not see the sleep"
  "$lab_tool" forget "$lab" || fail "sleep: the VPN servers did not drop the sessions"
  step "sleep: asleep by logind, blocked; the VPN server dropped the session"

  local woke
  woke=$(date +%s%N)
  inside touch "$wake_file"
  if ! wait_until 15 connected_again "$connections"; then
    said_more 're-establishing' "$reestablished" || fail "sleep: the program did not re-establish after the resume"
    fail "sleep: not Connected within 15 s of the resume (title: $(title))"
  fi
  local took_ms=$((($(date +%s%N) - woke) / 1000000))
  local leaked tunnel
  leaked=$(beyond_upkeep | awk -v vpn="$KORVANE_LAB_VPN_ADDR" '!($1 == "udp" && $2 == vpn && $3 == 1194)')
  tunnel=$("$lab_tool" wire "$lab" | awk -v vpn="$KORVANE_LAB_VPN_ADDR" '$1 == "udp" && $2 == vpn {n += $4} END {print n + 0}')
  [ -z "$leaked" ] || fail "sleep: left the uplink outside the tunnel: $leaked"
  [ "$tunnel" -gt 0 ] || fail "sleep: the wire counted no tunnel packets"
  protected || fail "sleep: not protected after the resume"
  korvane_inhibits || fail "sleep: the delay lock was not taken again"
  take_sleep_away
  step "sleep: Connected again ${took_ms} ms after the wake-up; only the tunnel ($tunnel packets) and the link's upkeep on the wire"
}
