#!/usr/bin/env bash
# Runs a test program in the client namespace of a fresh network lab with its IKEv2 responder
# (tools/lab/lab run --ikev2), which goes down on every exit path. Without what the lab
# needs, the program runs anyway and is told why in KORVANE_IKEV2_LAB_UNAVAILABLE (it skips,
# or fails under KORVANE_REQUIRE_E2E=1).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/lab/strongswan/ikev2_lab.sh"

if why=$(ikev2_lab_unavailable); then
    KORVANE_IKEV2_LAB_UNAVAILABLE=$why exec "$@"
fi
lab=$root/tools/lab/lab
# shellcheck disable=SC2016
exec "$lab" run --ikev2 -- bash -c '"$0" exec "$KORVANE_LAB_NAME" "$@"' "$lab" "$@"
