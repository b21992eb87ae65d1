#!/usr/bin/env bash
# korvane-helper with the real OpenVPN in the lab: an unprivileged, authorized client has the
# helper connect over UDP with the program's own configuration, then is SIGKILLed; the tunnel
# device and OpenVPN are gone within 2 s. The helper runs as root on a private system bus with
# the real polkitd (tools/sysbus) in the lab's client namespace.
# The server is hostile: its certificate is named "TUN/TAP device othervpn0 opened", after a
# second VPN's tun device of another user's, and it renegotiates every few seconds. After a
# renegotiation the helper's device is still the one it made: routes and resolvers through the
# other device are refused, nothing goes through it, and the tunnel's resolver is reached
# through the helper's own.
set -u
root=${KORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${KORVANE_BINARY_DIR:-$root/build}
lab=$root/tools/lab/lab
bound_ms=2000
other=othervpn0
own=korvtun0

source "$root/tests/support/shell_test.sh"

# The part that runs inside the lab's client namespace, on the private bus.
if [ "${1:-}" = --inside ]; then
    [ -n "${KORVANE_SYSBUS_UNAVAILABLE:-}" ] && skip_or_fail "$KORVANE_SYSBUS_UNAVAILABLE"
    # shellcheck source=/dev/null
    source "$KORVANE_LAB_ENV"
    work=$(mktemp -d)
    chmod 0755 "$work"
    helper_pid=""
    client_pid=""
    cleanup() {
        [ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null
        [ -n "$helper_pid" ] && kill -TERM "$helper_pid" 2>/dev/null && wait "$helper_pid"
        ip link del "$other" 2>/dev/null
        rm -rf "$work"
    }
    trap cleanup EXIT
    # As the program raises it: the verbosity at which OpenVPN logs its server's certificate.
    "$lab" client-config "$KORVANE_LAB_NAME" udp | sed 's/^verb 1$/verb 3/' >"$work/udp.conf" ||
        { echo "FAIL: no configuration"; exit 1; }
    chmod 0644 "$work/udp.conf"
    ip tuntap add dev "$other" mode tun user "$KORVANE_TEST_DENIED_UID" && ip link set "$other" up ||
        { echo "FAIL: no second VPN's device"; exit 1; }
    # The helper's resolver file is the test's own, never the machine's.
    echo "nameserver $KORVANE_LAB_LOCAL_DNS_ADDR" >"$work/resolv.conf"
    KORVANE_RESOLV_CONF=$work/resolv.conf "$build/helper/korvane-helper" --runtime-dir "$work/state" &
    helper_pid=$!
    for _ in $(seq 200); do
        dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:com.korvane.Helper1 2>/dev/null | grep -q true && break
        sleep 0.05
    done
    mkfifo "$work/in"
    setpriv --reuid="$KORVANE_TEST_ALLOWED_UID" --regid="$KORVANE_TEST_ALLOWED_UID" --clear-groups \
        "$build/tests/helper/helper_call" --stay StartOpenVpn "s@$work/udp.conf" \
        -- "await:Initialization Sequence Completed" -- "await:CN=TUN/TAP device $other opened" \
        -- UseTunnelResolvers "s:$other" "as:$KORVANE_LAB_TUNNEL_DNS_ADDR" \
        -- AddTunnelRoute "route:::,1,,@$other" -- AddTunnelRoute "route:8000::,1,,@$other" \
        -- UseTunnelResolvers "s:$own" "as:$KORVANE_LAB_TUNNEL_DNS_ADDR" \
        >"$work/client.out" 2>&1 <"$work/in" &
    client_pid=$!
    exec 7>"$work/in" # keeps the client's input open: it stays on the bus
    answers() { grep -E '^(reply|error)' "$work/client.out"; }
    for _ in $(seq 600); do
        [ "$(answers | wc -l)" -ge 5 ] && break
        grep -q "^error no signal" "$work/client.out" && break
        sleep 0.1
    done
    grep -q "Initialization Sequence Completed" "$work/client.out" ||
        { echo "FAIL: the helper's OpenVPN did not connect"; cat "$work/client.out"; exit 1; }
    [ "$(grep -o "CN=TUN/TAP device $other opened" "$work/client.out" | wc -l)" -ge 2 ] ||
        { echo "FAIL: no renegotiation with the hostile server"; cat "$work/client.out"; exit 1; }
    expected="reply
error com.korvane.Helper1.Error.InvalidArgument Resolvers refused: the device is not a tunnel device of ours
error com.korvane.Helper1.Error.InvalidArgument Route refused: interface $(cat /sys/class/net/$other/ifindex) is not a tunnel device of ours
error com.korvane.Helper1.Error.InvalidArgument Route refused: interface $(cat /sys/class/net/$other/ifindex) is not a tunnel device of ours
reply"
    [ "$(answers)" = "$expected" ] ||
        { echo "FAIL: the helper's answers:"; answers; echo "expected:"; echo "$expected"; exit 1; }
    ip link show "$own" >/dev/null 2>&1 || { echo "FAIL: no tunnel device of the helper's"; exit 1; }
    ip -4 route | grep -q "^0.0.0.0/1 .*dev $own" ||
        { echo "FAIL: the tunnel's routes are not through $own"; ip route; exit 1; }
    if ip route show dev "$other" | grep -q . || ip -6 route show dev "$other" | grep -q .; then
        echo "FAIL: routes through the other VPN's device"; ip route; ip -6 route; exit 1
    fi
    grep -qx "nameserver $KORVANE_LAB_TUNNEL_DNS_ADDR" "$work/resolv.conf" ||
        { echo "FAIL: the tunnel's resolver is not in force"; cat "$work/resolv.conf"; exit 1; }
    [ "$(stat -c %u /proc/$client_pid)" = "$KORVANE_TEST_ALLOWED_UID" ] ||
        { echo "FAIL: the client does not run as the test user"; exit 1; }

    start=$(date +%s%N)
    kill -KILL "$client_pid"
    client_pid=""
    for _ in $(seq 200); do
        ip link show "$own" >/dev/null 2>&1 || break
        sleep 0.01
    done
    gone_ms=$((($(date +%s%N) - start) / 1000000))
    ip link show "$own" >/dev/null 2>&1 && { echo "FAIL: the tunnel outlived its client"; exit 1; }
    [ "$gone_ms" -le "$bound_ms" ] || { echo "FAIL: the tunnel went down after $gone_ms ms"; exit 1; }
    for pid in $(pgrep -x openvpn); do
        [ "$(readlink /proc/$pid/ns/net)" = "$(readlink /proc/self/ns/net)" ] &&
            { echo "FAIL: OpenVPN $pid is left in the client namespace"; exit 1; }
    done
    echo "PASS: the tunnel went down $gone_ms ms after its client was killed"
    exit 0
fi

source "$root/tools/netns/netns.sh"
if reason=$(kv_netns_unavailable --tun); then skip_or_fail "$reason"; fi
if reason=$("$root/tools/sysbus/sysbus" check); then skip_or_fail "$reason"; fi
command -v openvpn >/dev/null || skip_or_fail "openvpn is missing"
"$lab" run --server-name "TUN/TAP device $other opened" --reneg-sec 4 -- bash -c 'source "$KORVANE_LAB_ENV" && exec "$0" run --lab-client "$KORVANE_LAB_CLIENT_NS" -- "$1" --inside' \
    "$root/tools/sysbus/sysbus" "$0"
