#!/usr/bin/env bash
# The shell side of the namespace fixture: every exit path of a script that sourced it
# removes its namespaces, and `netns.sh run` cleans up after the command.
set -u
root=${KORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
netns=$root/tools/netns/netns.sh
source "$root/tests/support/shell_test.sh"

source "$netns"
if reason=$(kv_netns_unavailable); then skip_or_fail "$reason"; fi

# A child script that sources the library, makes two linked namespaces, prints their
# names and then ends in the way named by $1. A plain sh stands between, since a bash
# parent whose child dies of SIGINT takes itself for interrupted.
child() {
    sh -c 'bash "$@"; exit $?' sh -c '
        source "$1"
        kv_netns_create a one || exit 90
        kv_netns_create b two || exit 90
        kv_netns_veth "$a" "$b" 198.18.8.1/30 198.18.8.2/30 || exit 91
        kv_netns_exec "$a" ping -c1 -W5 198.18.8.2 >/dev/null || exit 92
        # A process left running inside must not keep the namespace alive.
        kv_netns_exec "$b" sleep 60 &
        # Nor one on its way in (as `ip netns exec` between opening the namespace and
        # entering it) when the end comes.
        exec 7<"/run/netns/$b"
        { sleep 2; exec nsenter --net=/proc/self/fd/7 sleep 60; } >/dev/null 2>&1 &
        exec 7<&-
        echo "$! $a $b"
        case $2 in
        fail) false || exit 4 ;;
        term) kill -TERM $$ ;;
        int) kill -INT $$ ;;
        ok) exit 0 ;;
        esac
        exit 5
    ' child "$netns" "$1"
}

for ending in ok fail term int; do
    out=$(child "$ending")
    rc=$?
    read -r late names <<<"$out"
    case $rc in 90 | 91 | 92) fail "$ending: setup failed with $rc" ;; esac
    [ -n "$names" ] || fail "$ending: no names printed"
    for n in $names; do
        [ ! -e "/run/netns/$n" ] || fail "$ending: $n left behind"
        [ ! -e "$KV_NETNS_STATE_DIR/$n" ] || fail "$ending: record of $n left behind"
        [ ! -e "/etc/netns/$n" ] || fail "$ending: the resolver file of $n left behind"
    done
    ! kv_netns_pid_alive "$late" || fail "$ending: a process entering $names at the end was left running"
    echo "ok: ending '$ending' (rc $rc) removed $names"
done

# `run` makes linked namespaces for one command and returns its exit code.
out=$("$netns" run --count 2 --veth -- sh -c 'ping -c1 -W5 198.18.255.6 >/dev/null && echo "$KORVANE_NETNS_LIST"; exit 7')
rc=$?
[ "$rc" = 7 ] || fail "run: exit code $rc, expected 7"
[ -n "$out" ] || fail "run: ping across the link failed"
for n in $out; do
    [ ! -e "/run/netns/$n" ] || fail "run: $n left behind"
done
echo "ok: run"

# A namespace has a resolver file of its own, a copy of the machine's: what runs inside writes
# that one, never the machine's.
machine=$(stat -c %d:%i /etc/resolv.conf && cat /etc/resolv.conf)
out=$("$netns" run -- sh -c 'cat /etc/resolv.conf && echo "nameserver 198.18.77.1" >/etc/resolv.conf &&
    [ /etc/resolv.conf -ef "/etc/netns/$KORVANE_NETNS/resolv.conf" ] && echo "$KORVANE_NETNS"')
[ "$(stat -c %d:%i /etc/resolv.conf && cat /etc/resolv.conf)" = "$machine" ] ||
    fail "a write inside a namespace reached the machine's resolver file"
[ "$(head -n -1 <<<"$out")" = "$(cat /etc/resolv.conf)" ] || fail "the namespace's resolver file is not the machine's copy"
[ -n "$(tail -1 <<<"$out")" ] && [ ! -e "/etc/netns/$(tail -1 <<<"$out")" ] ||
    fail "the namespace's own resolver file is not in force, or was left behind"
echo "ok: resolver file"

# Refusals: an address outside the lab range, a namespace that is not ours.
kv_netns_create mine refuse || fail "create"
kv_netns_create other refuse || fail "create"
kv_netns_veth "$mine" "$other" 192.0.2.10/30 192.0.2.9/30 2>/dev/null && fail "veth outside 198.18.0.0/15 accepted"
kv_netns_exec kv-nobody-1-000000 true 2>/dev/null && fail "exec in a foreign namespace accepted"
KV_NETNS_OWNER_PID=1 kv_netns_exec "$mine" true 2>/dev/null && fail "exec for another owner accepted"
kv_netns_delete "$mine" "$other" || fail "delete"
[ ! -e "/run/netns/$mine" ] || fail "delete left $mine"
echo "ok: refusals"

[ "$failures" = 0 ] || exit 1
echo "all passed"
