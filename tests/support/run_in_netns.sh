#!/usr/bin/env bash
# Runs a test program in a network namespace of its own, removed afterwards on every exit path.
# Without namespaces (not root, no ip) the program runs anyway and is told why in
# KORVANE_NETNS_UNAVAILABLE (it skips, or fails under KORVANE_REQUIRE_E2E=1).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/netns/netns.sh"
if why=$(kv_netns_unavailable); then
    KORVANE_NETNS_UNAVAILABLE=$why exec "$@"
fi
exec "$root/tools/netns/netns.sh" run -- "$@"
