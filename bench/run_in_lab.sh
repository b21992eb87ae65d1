#!/usr/bin/env bash
# Runs a benchmark program inside a fresh network lab with its IKEv2 responder, which goes down
# on every exit path; the program is told which namespace the run started in, so it refuses to
# change anything there.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
KORVANE_HOST_NETNS=$(readlink /proc/self/ns/net) exec "$root/tests/ikev2/run_in_network_lab.sh" "$@"
