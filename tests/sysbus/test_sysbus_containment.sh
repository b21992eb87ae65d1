#!/usr/bin/env bash
# What a private system bus run (tools/sysbus) starts never reaches the machine's resolver file
# or its /var/lib/korvane, in the starting network namespace and in one of its own: the real
# resolver code writes a copy in the run's namespace, and keeps its original in a state folder
# of the run's own. A run SIGKILLed with its tunnel's resolvers in force leaves a record that
# no later run finds, so none can put a file of another namespace in the machine's place. A
# run inside a namespace with a resolver file of its own (the lab's) sees that file.
set -u
root=${KORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
sysbus=$root/tools/sysbus/sysbus
probe=${KORVANE_PLATFORM_PROBE:-}
source "$root/tests/support/shell_test.sh"

server=198.18.77.1

# Inside a run: the state folder and the resolver file are the run's own, and the resolver code
# works on them. KILL leaves the tunnel's resolvers in force (the probe is SIGKILLed), RESTORE
# puts the original back; MARKER is made in /var/lib/korvane.
inside() { # kill|restore MARKER
    local how=$1 marker=$2 answer before pid input
    [ -n "${KORVANE_SYSBUS_UNAVAILABLE:-}" ] && skip_or_fail "$KORVANE_SYSBUS_UNAVAILABLE"
    [ -n "${KORVANE_STATE_DIR:-}" ] && [ /var/lib/korvane -ef "$KORVANE_STATE_DIR" ] ||
        fail "the state folder ${KORVANE_STATE_DIR:-(none)} is not the one over /var/lib/korvane"
    [ -z "$(ls -A /var/lib/korvane)" ] || fail "the state folder holds another run's records: $(ls -A /var/lib/korvane)"
    [ "$(stat -L -c %d:%i /etc/resolv.conf)" = "$MACHINE_RESOLV_CONF" ] && fail "the resolver file is the machine's"
    before=$(cat /etc/resolv.conf)
    # The probe changes nothing in the network namespace it started in: it gets one of its own,
    # in the run's mount namespace.
    coproc PROBE {
        KORVANE_HOST_NETNS=${KORVANE_HOST_NETNS:-$(readlink /proc/self/ns/net)} exec unshare --net \
            env -u KORVANE_RESOLV_CONF "$probe" resolvers tun0 "$server" 2>&1
    }
    pid=$PROBE_PID input=${PROBE[1]}
    read -r -t 10 answer <&"${PROBE[0]}"
    [ "$answer" = "use: ok" ] || fail "the tunnel's resolvers: $answer"
    grep -qx "nameserver $server" /etc/resolv.conf || fail "the run's resolver file: $(cat /etc/resolv.conf)"
    [ -f /var/lib/korvane/resolv.conf.saved ] || fail "no original kept in the run's state folder"
    if [ "$how" = kill ]; then
        kill -KILL "$pid"
    else
        echo restore >&"$input"
        read -r -t 10 answer <&"${PROBE[0]}"
        [ "$answer" = "restore: 1" ] || fail "the restore: $answer"
        [ "$(cat /etc/resolv.conf)" = "$before" ] || fail "the original is not back: $(cat /etc/resolv.conf)"
        exec {input}>&-
    fi
    wait "$pid" 2>/dev/null
    : >"/var/lib/korvane/$marker" || fail "nothing can be made in /var/lib/korvane"
    exit $((failures > 0))
}

# Inside a run in a namespace of ours: the namespace's resolver file is the one in force.
inside_namespace() {
    [ -n "${KORVANE_SYSBUS_UNAVAILABLE:-}" ] && skip_or_fail "$KORVANE_SYSBUS_UNAVAILABLE"
    [ /etc/resolv.conf -ef "/etc/netns/$KORVANE_NETNS/resolv.conf" ] ||
        fail "the namespace's own resolver file is not in force"
    exit $((failures > 0))
}

case ${1:-} in
--inside) inside "$2" "$3" ;;
--inside-namespace) inside_namespace ;;
esac

reason=$("$sysbus" check) && [ -n "$reason" ] && skip_or_fail "$reason"
[ -x "$probe" ] || skip_or_fail "no platform_probe (KORVANE_PLATFORM_PROBE)"

machine_file() { stat -c '%d:%i' /etc/resolv.conf && cat /etc/resolv.conf; }
before=$(machine_file)
MACHINE_RESOLV_CONF=$(stat -L -c %d:%i /etc/resolv.conf)
export MACHINE_RESOLV_CONF
marker=contained-$$

for run in "kill:" "restore:--netns" "kill:--netns" "restore:"; do
    how=${run%%:*} where=${run#*:}
    # shellcheck disable=SC2086 # where is empty or one option
    "$sysbus" run $where -- bash "$0" --inside "$how" "$marker" || fail "the run $how $where"
    [ "$(machine_file)" = "$before" ] || fail "the run $how $where changed the machine's resolver file"
    [ ! -e "/var/lib/korvane/$marker" ] || fail "the run $how $where made /var/lib/korvane/$marker"
done
"$root/tools/netns/netns.sh" run -- "$sysbus" run -- bash "$0" --inside-namespace ||
    fail "a run inside a namespace of ours"

# Where the machine's file is a link (a resolver service's stub), ours would be renamed over it in
# /etc itself: a run over a copy of /etc whose file is a link leaves the link and its target.
work=$(mktemp -d -t korvane-containment.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -a /etc "$work/etc" && echo "nameserver 198.18.77.2" >"$work/stub" &&
    ln -sfn "$work/stub" "$work/etc/resolv.conf" || fail "no copy of /etc"
unshare -m --propagation private bash -c 'mount --bind "$1" /etc && shift && exec "$@"' _ "$work/etc" \
    "$sysbus" run -- bash "$0" --inside kill "$marker" || fail "the run over a link"
[ "$(readlink "$work/etc/resolv.conf")" = "$work/stub" ] && [ "$(cat "$work/stub")" = "nameserver 198.18.77.2" ] ||
    fail "the run replaced the link or wrote its target"

[ "$failures" = 0 ] && echo "PASS: the machine's resolver file and state folder were never reached"
exit $((failures > 0))
