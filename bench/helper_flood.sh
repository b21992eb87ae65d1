#!/usr/bin/env bash
# Floods korvane-helper from the denied user while the allowed user calls it, and prints how long
# the allowed user's answers took, the helper's memory before and after, and how long SIGTERM
# took to end it. Runs on the private bus of tools/sysbus, in a namespace of its own:
#
#   tools/sysbus/sysbus run --netns -- bench/helper_flood.sh BUILD_DIR [METHOD COUNT BYTES]...
#
# Each METHOD COUNT BYTES is one flood (default: 150000 no-reply Authorize calls, then twenty
# StartOpenVpn calls of 30 MB), against a helper of its own.
set -euo pipefail
[ -n "${KORVANE_SYSBUS_DIR:-}" ] || { echo "run under tools/sysbus/sysbus run --netns --" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
floods=("$@")
[ ${#floods[@]} -gt 0 ] || floods=(Authorize 150000 0 StartOpenVpn 20 $((30 * 1024 * 1024)))
work=$(mktemp -d /tmp/korvane-bench-flood.XXXXXX)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT

as() { # UID CMD...
    local uid=$1
    shift
    setpriv --reuid="$uid" --regid="$uid" --clear-groups -- "$@"
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
now_ms() { date +%s%3N; }

while [ ${#floods[@]} -ge 3 ]; do
    method=${floods[0]} count=${floods[1]} bytes=${floods[2]}
    floods=("${floods[@]:3}")
    echo "nameserver 198.18.1.1" >"$work/resolv.conf"
    KORVANE_RESOLV_CONF=$work/resolv.conf KORVANE_STATE_DIR=$work/state \
        "$build/helper/korvane-helper" --runtime-dir "$work/state" --openvpn /bin/false \
        2>"$work/helper.log" &
    helper=$!
    for _ in $(seq 200); do
        dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:com.korvane.Helper1 2>/dev/null |
            grep -q true && break
        sleep 0.05
    done
    as "$KORVANE_TEST_ALLOWED_UID" "$build/tests/helper/helper_call" Authorize >/dev/null
    before=$(rss_kib "$helper")
    mkfifo "$work/stay" "$work/probing"
    as "$KORVANE_TEST_DENIED_UID" "$build/tests/helper/helper_flood" flood "$method" "$count" \
        "$bytes" <"$work/stay" >"$work/flood.out" &
    flooder=$!
    exec 8>"$work/stay"
    as "$KORVANE_TEST_ALLOWED_UID" "$build/tests/helper/helper_flood" probe Authorize 250 \
        <"$work/probing" >"$work/probe.out" &
    prober=$!
    exec 9>"$work/probing"
    for _ in $(seq 3000); do grep -q sent "$work/flood.out" && break; sleep 0.1; done
    sleep 3
    exec 9>&-
    wait "$prober" || true
    after=$(rss_kib "$helper")
    answered=$(grep -c ' reply$' "$work/probe.out" || true)
    calls=$(grep -c . "$work/probe.out" || true)
    times=$(awk '{ print $2 }' "$work/probe.out" | sort -n)
    median=$(echo "$times" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    slowest=$(echo "$times" | tail -1)
    start=$(now_ms)
    kill -TERM "$helper"
    wait "$helper" || true
    stopped=$(($(now_ms) - start))
    exec 8>&-
    wait "$flooder" || true
    rm -f "$work/stay" "$work/probing"
    printf '%s x%s of %s bytes: %s (ms); allowed user: %s/%s answered, median %s ms, slowest %s ms;' \
        "$method" "$count" "$bytes" "$(cat "$work/flood.out")" "$answered" "$calls" "$median" \
        "$slowest"
    printf ' memory %s KiB before, %s KiB after; SIGTERM ended it in %s ms\n' \
        "$before" "$after" "$stopped"
    grep -v " reply$" "$work/probe.out" | sed "s/^/  allowed user: /" || true
    sed "s/^/  helper: /" "$work/helper.log"
done
