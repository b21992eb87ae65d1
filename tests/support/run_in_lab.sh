#!/usr/bin/env bash
# Runs a test program inside the client namespace of a fresh IKEv2 lab, removed afterwards
# on every exit path, with the lab's authority in a private copy of the system's store. Without what the lab needs, the program runs anyway and is told why
# in KORVANE_IKEV2_LAB_UNAVAILABLE (it skips, or fails under KORVANE_REQUIRE_E2E=1).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/lab/strongswan/ikev2_lab.sh"

if why=$(ikev2_lab_unavailable); then
    KORVANE_IKEV2_LAB_UNAVAILABLE=$why exec "$@"
fi
dir=$(mktemp -d /tmp/kv-ikev2-lab.XXXXXX) || exit 1
cleanup() {
    ikev2_lab_down
    rm -rf "$dir"
}
# These traps cover the namespaces too: the fixture need not set its own.
KV_NETNS_TRAPS_SET=1
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if ! ikev2_lab_up "$dir"; then
    echo "IKEv2 lab set-up failed; logs:" >&2
    tail -n 20 "$dir"/*/charon.out "$dir"/*/charon.log "$dir"/*/swanctl.out >&2 2>/dev/null
    exit 1
fi
set -a
source "$dir/lab.env"
set +a
# In the background, so that a signal reaches our traps at once (the clean-up then ends the
# program with everything else in the namespaces).
kv_netns_exec "$IKEV2_LAB_CLIENT_NS" "$root/tools/lab/strongswan/system_ca.sh" "$IKEV2_LAB_CA" "$@" &
wait $!
rc=$?
[ $rc -eq 0 ] || tail -n 40 "$dir/client/charon.log" >&2
exit $rc
