#!/usr/bin/env bash
# Runs a test program inside the client namespace of a fresh IKEv2 lab, removed afterwards
# on every exit path. Without what the lab needs, the program runs anyway and is told why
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
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if ! ikev2_lab_up "$dir"; then
    echo "IKEv2 lab set-up failed; logs:" >&2
    tail -n 20 "$dir"/*/charon.out "$dir"/*/charon.log "$dir"/*/swanctl.out >&2 2>/dev/null
    exit 1
fi
# The lab's own traps would replace ours: keep one cleanup for everything.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
set -a
source "$dir/lab.env"
set +a
KORVANE_HOST_NETNS=$IKEV2_LAB_HOST_NETNS ikev2_lab_in "$IKEV2_LAB_CLIENT_NS" "$@"
rc=$?
[ $rc -eq 0 ] || tail -n 40 "$dir/client/charon.log" >&2
exit $rc
