#!/usr/bin/env bash
# The lab itself: raw OpenVPN clients built from the program's templates connect over UDP and
# TCP, real traffic through the tunnel reaches the public-IP service from the exit address,
# a broken server cuts it, and nothing is left behind after `lab down` or a failed `lab up`.
set -u
root=${KORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
lab=$root/tools/lab/lab
source "$root/tools/netns/netns.sh"
source "$root/tests/support/shell_test.sh"

if reason=$(kv_netns_unavailable --tun); then skip_or_fail "$reason"; fi
for tool in openvpn nft openssl python3; do
    command -v "$tool" >/dev/null || skip_or_fail "$tool is missing"
done

name="t$$"
work=$(mktemp -d)
trap '"$lab" down "$name" 2>/dev/null; rm -rf "$work"' EXIT

# Polls "$@" every 50 ms for at most 20 s.
poll() {
    local i
    for ((i = 0; i < 400; i++)); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

protected() { "$lab" ip "$name" --timeout "${1:-5}" 2>/dev/null | grep -Eq '"protected": *true'; }
unprotected() { "$lab" ip "$name" --timeout 5 2>/dev/null | grep -Eq '"protected": *false'; }

client_settled() { # LOG PID
    grep -q "Initialization Sequence Completed" "$1" || grep -q "Exiting due to fatal error" "$1" ||
        ! kv_netns_pid_alive "$2"
}

# Starts a raw client (configuration on standard input) and waits for its verdict.
client_pid=""
connect() { # PROTO
    local log="$work/client-$1.log"
    "$lab" client-config "$name" "$1" | sed "s/^verb 1\$/verb 3/" | "$lab" exec "$name" openvpn --config stdin >"$log" 2>&1 &
    client_pid=$!
    poll client_settled "$log" "$client_pid"
    grep -q "Initialization Sequence Completed" "$log" || { tail -5 "$log"; return 1; }
}

gone() { ! kv_netns_pid_alive "$1"; }

disconnect() {
    [ -n "$client_pid" ] || return 0
    kill -TERM "$client_pid" 2>/dev/null
    poll gone "$client_pid" || kill -KILL "$client_pid" 2>/dev/null
    wait "$client_pid" 2>/dev/null
    client_pid=""
}

# ---- a failed `lab up` leaves nothing
failing=$work/failing-standin.py
echo 'import sys; sys.exit("stand-in refuses to start")' >"$failing"
if KORVANE_LAB_STANDIN=$failing "$lab" up --name "f$$" >/dev/null 2>"$work/failed-up.log"; then
    fail "lab up succeeded with a failing stand-in"
fi
made=$(sed -n 's/^lab: namespaces: //p' "$work/failed-up.log")
[ -n "$made" ] || fail "the failed lab up did not get as far as the namespaces"
for ns in $made; do
    [ ! -e "/run/netns/$ns" ] || fail "a failed lab up left namespace $ns"
done
ls -d "${TMPDIR:-/tmp}/korvane-lab-f$$".* >/dev/null 2>&1 && fail "a failed lab up left its key folder"
[ ! -e "/run/korvane-lab/f$$" ] || fail "a failed lab up left its registry entry"
echo "ok: failed up cleans up"

# ---- up
env_file=$("$lab" up --name "$name" --owner $$) || { echo "FAIL: lab up"; exit 1; }
source "$env_file"
[ "$(stat -c %a "$KORVANE_LAB_DIR")" = 700 ] || fail "the key folder is not private"
unprotected || fail "without a tunnel the public-IP service must answer unprotected"
echo "ok: up, direct traffic unprotected"

# What left the client since the last reset, as "PROTO ADDRESS PORT" lines (packets dropped).
wire() { "$lab" wire "$name" | cut -d' ' -f1-3 | sort -u; }
# Leaves out the link's own housekeeping: ARP and IPv6 neighbour discovery, which a loaded
# machine may send at any moment (multicast, and link-local to the neighbour).
housekeeping_off() { grep -v '^arp\|^ipv6-icmp ff02:\|^ipv6-icmp fe80:'; }
# A question to one resolver, from the client namespace; prints the answer's address.
ask() { # SERVER NAME
    "$lab" exec "$name" python3 -c '
import socket, struct, sys
labels = b"".join(bytes([len(p)]) + p.encode() for p in sys.argv[2].split("."))
query = struct.pack("!HHHHHH", 7, 0x100, 1, 0, 0, 0) + labels + b"\0" + struct.pack("!HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.sendto(query, (sys.argv[1], 53))
print(socket.inet_ntoa(s.recv(512)[-4:]))' "$1" "$2" 2>/dev/null
}

# ---- the client's system resolver is the local one; the IPv6 host answers; the wire shows it
"$lab" exec "$name" cat /etc/resolv.conf | grep -q "^nameserver $KORVANE_LAB_LOCAL_DNS_ADDR\$" ||
    fail "the client's resolv.conf does not name the local resolver"
[ "$(cat /etc/resolv.conf)" != "$(cat "$KORVANE_LAB_RESOLV_CONF")" ] || fail "the lab's resolv.conf is the host's"
"$lab" wire "$name" --reset || fail "wire --reset"
[ "$("$lab" exec "$name" getent hosts direct.lab.test | cut -d' ' -f1)" = "$KORVANE_LAB_LOCAL_DNS_ANSWER" ] ||
    fail "the system resolver did not answer"
grep -q " direct.lab.test 1\$" "$KORVANE_LAB_LOCAL_DNS_LOG" || fail "the local resolver saw no question"
[ -z "$(ask "$KORVANE_LAB_TUNNEL_DNS_ADDR" outside.lab.test)" ] || fail "the tunnel's resolver answers without a tunnel"
"$lab" exec "$name" ping -6 -c1 -W2 "$KORVANE_LAB_V6_HOST" >/dev/null || fail "ping -6 to the IPv6 host"
"$lab" exec "$name" curl -6 -sf -m5 "http://[$KORVANE_LAB_V6_HOST]/" | grep -q "IPv6 host" || fail "curl -6 to the IPv6 host"
seen=$(wire)
for want in "udp $KORVANE_LAB_LOCAL_DNS_ADDR 53" "udp $KORVANE_LAB_TUNNEL_DNS_ADDR 53" \
    "tcp $KORVANE_LAB_V6_HOST 80" "ipv6-icmp $KORVANE_LAB_V6_HOST -"; do
    grep -qx "$want" <<<"$seen" || fail "the wire does not show '$want': $seen"
done
"$lab" wire "$name" --reset
[ -z "$(wire | housekeeping_off)" ] || fail "the wire is not empty after a reset: $(wire)"
echo "ok: resolvers, IPv6 host, wire counters"

# ---- UDP and TCP carry real traffic from the exit address
for proto in udp tcp; do
    if connect "$proto"; then
        protected || fail "$proto: traffic through the tunnel is not protected"
        grep -q "dhcp-option DNS $KORVANE_LAB_TUNNEL_DNS_ADDR" "$work/client-$proto.log" ||
            fail "$proto: the server pushed no DNS server"
        "$lab" wire "$name" --reset
        [ "$(ask "$KORVANE_LAB_TUNNEL_DNS_ADDR" inside.lab.test)" = "$KORVANE_LAB_TUNNEL_DNS_ANSWER" ] ||
            fail "$proto: the tunnel's resolver does not answer through the tunnel"
        # After the UDP row, a packet the server still sent to the ended client's port is answered
        # by the client's kernel with an ICMP error to the server: the old session's end, not
        # traffic of this client.
        seen=$(wire | housekeeping_off)
        [ "$proto" = udp ] || seen=$(grep -vx "icmp $KORVANE_LAB_VPN_ADDR -" <<<"$seen" || true)
        [ "$seen" = "$proto $KORVANE_LAB_VPN_ADDR 1194" ] || fail "$proto: outside the tunnel: $seen"
        "$lab" ip "$name" | grep -q "\"$KORVANE_LAB_EXIT_ADDR\"" || fail "$proto: not seen from the exit address"
        echo "ok: $proto protected"
    else
        fail "$proto: no Initialization Sequence Completed"
    fi
    disconnect
    unprotected || fail "$proto: after disconnect the direct path must be back"
done

# ---- breaking the servers cuts the tunnel; restoring lets a new client through
if connect udp; then
    "$lab" break "$name" || fail "break"
    protected 2 && fail "after break the tunnel still carries traffic"
    "$lab" restore "$name" || fail "restore"
    disconnect
    connect udp && protected || fail "after restore a new client is not protected"
    disconnect
    echo "ok: break and restore"
else
    fail "udp: second connect"
fi

# ---- down leaves nothing
server_pids=$(cat "$KORVANE_LAB_DIR"/udp.pid "$KORVANE_LAB_DIR"/tcp.pid "$KORVANE_LAB_DIR"/standin.pid)
"$lab" down "$name" || fail "down"
for ns in $KORVANE_LAB_CLIENT_NS $KORVANE_LAB_INTERNET_NS $KORVANE_LAB_VPN_NS; do
    [ ! -e "/run/netns/$ns" ] || fail "down left namespace $ns"
done
for pid in $server_pids; do
    kv_netns_pid_alive "$pid" && fail "down left process $pid running"
done
[ ! -e "$KORVANE_LAB_DIR" ] || fail "down left the key folder"
[ ! -e "/run/korvane-lab/$name" ] || fail "down left the registry entry"
[ ! -e "/etc/netns/$KORVANE_LAB_CLIENT_NS" ] || fail "down left the client's resolver file"
echo "ok: down"

[ "$failures" = 0 ] || exit 1
echo "all passed"
