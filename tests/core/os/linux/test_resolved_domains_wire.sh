#!/usr/bin/env bash
# The tunnel's resolvers under a real systemd-resolved: names under the uplink's own domain go
# through the tunnel's server too, counted on the wire, and the uplink's domains come back at
# disconnect. Everything runs in a network and mount namespace of the test's own: two veth
# links stand for the uplink and the tunnel, a private bus carries resolved's calls, and a
# resolver file in the namespace sends the C library to resolved's stub. resolved is the
# distribution's binary; where it is not installed, its package is fetched with apt and
# unpacked into a cache, never installed (installing it would take over the machine's own
# resolver file).
set -u
root=${KORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/../../../.." && pwd)}
# shellcheck source=tests/support/shell_test.sh
source "$root/tests/support/shell_test.sh"

UPLINK_SERVER=10.1.0.53
TUNNEL_SERVER=10.8.0.1

# The DNS queries (UDP and TCP to port 53) that left through device $1 since the last reset.
sent() {
    nft list counter inet korvane_wire "$1" | awk '/packets/ { print $2 }'
}

reset_counts() {
    nft reset counters table inet korvane_wire >/dev/null
}

# Asks resolved for each name in $@ (with nothing cached), not waiting for answers.
lookup() {
    local name
    for name in "$@"; do
        timeout 10 "$resolvectl" query --cache=no "$name" >/dev/null 2>&1
    done
}

# Checks where the lookups of the names went: $1 queries through the uplink ("none" or "some"),
# $2 through the tunnel.
expect_sent() {
    local what=$1 uplink=$2 tunnel=$3 up tun
    up=$(sent up0) tun=$(sent tun0)
    [ "$uplink" = none ] && [ "$up" != 0 ] && fail "$what: $up queries went to the uplink's server"
    [ "$uplink" = some ] && [ "$up" = 0 ] && fail "$what: no query went to the uplink's server"
    [ "$tunnel" = none ] && [ "$tun" != 0 ] && fail "$what: $tun queries went through the tunnel"
    [ "$tunnel" = some ] && [ "$tun" = 0 ] && fail "$what: no query went through the tunnel"
    echo "$what: uplink $up, tunnel $tun"
}

inside() {
    local work=$1 unpacked=$2 probe=$3 resolved=/lib/systemd/systemd-resolved
    resolvectl=$(command -v resolvectl)
    if [ -n "$unpacked" ]; then
        # Where resolved's own user reaches it.
        cp -a "$unpacked" "$work/resolved-root"
        resolved=$work/resolved-root/lib/systemd/systemd-resolved
        resolvectl=$work/resolved-root/usr/bin/resolvectl
    fi
    ip link set lo up
    local link
    for link in up0 tun0; do
        ip link add "$link" type veth peer name "${link}p" && ip link set "${link}p" up
    done
    ip addr add 10.1.0.2/24 dev up0 && ip link set up0 up
    ip addr add 10.8.0.2/24 dev tun0 && ip link set tun0 up
    nft -f - <<NFT || exit 1
table inet korvane_wire {
    counter up0 {}
    counter tun0 {}
    chain out {
        type filter hook output priority 0;
        oifname "up0" meta l4proto { tcp, udp } th dport 53 counter name "up0"
        oifname "tun0" meta l4proto { tcp, udp } th dport 53 counter name "tun0"
    }
}
NFT
    # resolved's run-time folder and the resolver file, this namespace's own.
    mount -t tmpfs -o mode=0755 tmpfs /run/systemd 2>/dev/null ||
        mount -t tmpfs -o mode=0755 tmpfs /run || exit 1
    mkdir -p /run/systemd/resolve && chown 65534:65534 /run/systemd/resolve
    echo "nameserver 127.0.0.53" >"$work/resolv.conf"
    mount --bind "$work/resolv.conf" /etc/resolv.conf || exit 1
    cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$work/bus.conf" --nofork >"$work/bus.log" 2>&1 &
    bus=$!
    export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus
    for _ in $(seq 50); do
        [ -S "$work/bus" ] && break
        sleep 0.1
    done
    # As a service's own user with the capabilities its unit gives it.
    setpriv --reuid=65534 --regid=65534 --clear-groups \
        --inh-caps=+net_bind_service,+net_raw,+setpcap \
        --ambient-caps=+net_bind_service,+net_raw,+setpcap "$resolved" >"$work/resolved.log" 2>&1 &
    daemon=$!
    # Whatever way the test ends, nothing it started outlives it.
    trap 'kill "$daemon" "$bus" 2>/dev/null; wait 2>/dev/null' EXIT
    local ready=no
    for _ in $(seq 50); do
        timeout 2 "$resolvectl" status >/dev/null 2>&1 && ready=yes && break
        sleep 0.1
    done
    if [ "$ready" = no ]; then
        timeout 2 "$resolvectl" status 2>&1 | tail -3
        grep -iv "IN DS\|trust anchors" "$work/resolved.log"
        skip_or_fail "systemd-resolved did not start here"
    fi

    # The uplink as its manager (NetworkManager) hands it to resolved: its server and domain.
    "$resolvectl" dns up0 "$UPLINK_SERVER" && "$resolvectl" domain up0 lan.test
    reset_counts
    lookup nas.lan.test
    expect_sent "before connecting, a name under the uplink's domain" some none

    coproc PROBE { KORVANE_RESOLV_CONF=/etc/resolv.conf KORVANE_STATE_DIR="$work/state" \
        "$probe" resolvers tun0 "$TUNNEL_SERVER" 2>&1; }
    local answer
    read -r -t 10 answer <&"${PROBE[0]}"
    if [ "$answer" != "use: ok" ]; then
        fail "the tunnel's resolvers: $answer"
        exit 1
    fi
    "$resolvectl" status tun0 up0 | grep -E "Link|DNS Servers|DNS Domain"
    reset_counts
    lookup nas.lan.test nas example.com
    expect_sent "connected: the uplink's domain, a short name and any other" none some

    # A DHCP renewal: the uplink's manager hands its domains to resolved again, and one more.
    "$resolvectl" domain up0 lan.test home.test
    echo keep >&"${PROBE[1]}"
    read -r -t 10 answer <&"${PROBE[0]}"
    [ "$answer" = "keep: 1" ] || fail "the domains a renewal gave back: $answer"
    reset_counts
    lookup nas.lan.test nas.home.test
    expect_sent "connected after a renewal" none some

    echo restore >&"${PROBE[1]}"
    read -r -t 10 answer <&"${PROBE[0]}"
    [ "$answer" = "restore: 1" ] || fail "restore: $answer"
    local domains
    domains=$("$resolvectl" domain up0)
    [[ "$domains" == *": lan.test home.test" ]] || fail "after disconnect the uplink has '$domains'"
    reset_counts
    lookup nas.lan.test
    expect_sent "after disconnect, a name under the uplink's domain" some none
    local input=${PROBE[1]}
    exec {input}>&-
    exit $((failures > 0))
}

if [ "${1:-}" = --inside ]; then
    inside "$2" "$3" "$4"
fi

[ "$(id -u)" = 0 ] || skip_or_fail "needs root for network and mount namespaces"
for tool in unshare setpriv ip nft dbus-daemon; do
    command -v "$tool" >/dev/null || skip_or_fail "$tool is missing"
done
probe=${KORVANE_PLATFORM_PROBE:-}
[ -x "$probe" ] || skip_or_fail "KORVANE_PLATFORM_PROBE names no program"

unpacked=""
if [ ! -x /lib/systemd/systemd-resolved ] || ! command -v resolvectl >/dev/null; then
    cache=${XDG_CACHE_HOME:-$HOME/.cache}/korvane/systemd-resolved
    unpacked=$cache/root
    if [ ! -x "$unpacked/lib/systemd/systemd-resolved" ]; then
        mkdir -p "$cache" && rm -rf "$cache/root" "$cache"/*.deb
        (cd "$cache" && apt-get download -q systemd-resolved >/dev/null 2>&1 &&
            dpkg-deb -x systemd-resolved_*.deb root) ||
            skip_or_fail "systemd-resolved could not be fetched with apt-get download"
    fi
fi
work=$(mktemp -d -t korvane-resolved.XXXXXX)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
# The probe changes nothing outside a namespace other than this one.
KORVANE_HOST_NETNS=$(readlink /proc/self/ns/net)
export KORVANE_HOST_NETNS
unshare --net --mount --propagation private bash "$0" --inside "$work" "$unpacked" "$probe"
