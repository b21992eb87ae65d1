#!/usr/bin/env bash
# The package's removal lifts the firewall's table unless lockdown is stored, and the purge lifts
# it whatever is stored and forgets the store. The machine's own network and files stay as they
# are: the test runs in a network and mount namespace of its own, with tmpfs over /var/lib and
# /run, and a table of another program's beside ours that must stay.
set -u
root=${KORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=tests/support/shell_test.sh
source "$root/tests/support/shell_test.sh"

store=/var/lib/korvane/firewall.json

# One removal step: the postrm called with $1 over a table of ours and the store $2 ("" none);
# $3 tells whether our table is there afterwards, $4 whether the store is.
step() {
    local action=$1 stored=$2 table=$3 kept=$4 has
    nft add table inet korvane && nft add table inet other || fail "$action: no tables"
    mkdir -p /var/lib/korvane /run/korvane
    rm -f "$store"
    [ -z "$stored" ] || printf '%s' "$stored" >"$store"
    sed 's/^#DEBHELPER#$//' "$root/debian/korvane.postrm" >"$work/postrm"
    sh "$work/postrm" "$action" || fail "$action: the postrm failed"
    has=no
    nft list table inet korvane >/dev/null 2>&1 && has=yes
    [ "$has" = "$table" ] || fail "$action ($stored): our table there: $has, wanted $table"
    nft list table inet other >/dev/null 2>&1 || fail "$action: another program's table went"
    has=no
    [ -f "$store" ] && has=yes
    [ "$has" = "$kept" ] || fail "$action ($stored): the store there: $has, wanted $kept"
    [ ! -e /run/korvane ] || fail "$action: /run/korvane stayed"
    nft flush ruleset
}

inside() {
    work=$1
    mount -t tmpfs korvane-test /var/lib && mount -t tmpfs korvane-test /run || {
        echo "FAIL: no tmpfs"
        exit 1
    }
    step remove "" no no
    step remove '{"allowLan":false,"lockdown":false,"state":4}' no yes
    step remove '{"allowLan":false,"lockdown":true,"state":0}' yes yes
    step purge '{"allowLan":true,"lockdown":true,"state":0}' no no
    exit $((failures > 0))
}

if [ "${1:-}" = --inside ]; then
    inside "$2"
fi

[ "$(id -u)" = 0 ] || skip_or_fail "needs root for network and mount namespaces"
command -v nft >/dev/null || skip_or_fail "nft is missing (package nftables)"
work=$(mktemp -d -t korvane-postrm.XXXXXX)
trap 'rm -rf "$work"' EXIT
unshare --net --mount --propagation private bash "$0" --inside "$work"
