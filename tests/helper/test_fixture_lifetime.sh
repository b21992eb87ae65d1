#!/usr/bin/env bash
# The test fixtures' daemons end with the test, however it ends: a test SIGKILLed mid-way takes
# the daemons it started itself (TiedProcess) with it, and a private system bus run (tools/sysbus) SIGKILLed or
# terminated takes its dbus-daemon, polkitd and command with it, in the starting network
# namespace and in one of its own.
set -u
root=${KORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${KORVANE_BINARY_DIR:-$root/build}
sysbus=$root/tools/sysbus/sysbus
bound_steps=100 # 100 x 50 ms = 5 s
source "$root/tests/support/shell_test.sh"

# Waits (bounded) until the command succeeds.
wait_until() {
    local i
    for ((i = 0; i < bound_steps; i++)); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

# The pids of processes named NAME below PID (its whole tree).
descendants_named() { # PID NAME
    local pid=$1 name=$2 child
    # shellcheck disable=SC2013 # the children file is one line of pids
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
        [ "$(cat /proc/"$child"/comm 2>/dev/null)" = "$name" ] && echo "$child"
        descendants_named "$child" "$name"
    done
}

gone() { # PID...
    local pid
    for pid in "$@"; do
        [ -d /proc/"$pid" ] && [ "$(awk '{print $3}' /proc/"$pid"/stat 2>/dev/null)" != Z ] &&
            return 1
    done
    return 0
}

has_descendants() { # PID NAME...
    local pid=$1 name
    shift
    for name in "$@"; do
        [ -n "$(descendants_named "$pid" "$name")" ] || return 1
    done
}

# A test SIGKILLed while a daemon it started itself runs (its bus, its helper).
test_killed_with_its_daemon() {
    local holder=$build/tests/helper/tied_process_holder
    [ -x "$holder" ] || { fail "$holder is not built"; return; }
    local said
    said=$(mktemp)
    "$holder" >"$said" &
    local holder_pid=$! daemon=""
    wait_until test -s "$said"
    daemon=$(head -1 "$said")
    rm -f "$said"
    if [ -z "$daemon" ] || gone "$daemon"; then
        kill -KILL "$holder_pid" 2>/dev/null
        fail "the holder started no daemon"
        return
    fi
    kill -KILL "$holder_pid"
    wait "$holder_pid" 2>/dev/null
    wait_until gone "$daemon" || fail "the killed test's daemon $daemon outlived it"
}

# A private system bus run ended by SIGNAL, with or without a namespace of its own.
test_bus_run_ended() { # SIGNAL [--netns]
    local signal=$1
    shift
    "$sysbus" run "$@" -- sleep 600 </dev/null >/dev/null 2>&1 &
    local run_pid=$!
    if ! wait_until has_descendants "$run_pid" dbus-daemon polkitd sleep; then
        kill -KILL "$run_pid" 2>/dev/null
        fail "sysbus run $* did not bring up its bus"
        return
    fi
    local left folder
    left="$(descendants_named "$run_pid" dbus-daemon) $(descendants_named "$run_pid" polkitd)"
    left="$left $(descendants_named "$run_pid" sleep)"
    folder=$(run_folder "$(descendants_named "$run_pid" sleep)")
    # Another run leaves a living run's folder alone.
    "$sysbus" run -- true </dev/null >/dev/null 2>&1
    [ -d "$folder" ] || fail "another run removed the folder '$folder' of a living one"
    kill "-$signal" "$run_pid"
    wait "$run_pid" 2>/dev/null
    # shellcheck disable=SC2086
    wait_until gone $left || fail "sysbus run $* ended by $signal left $left"
    # Without a trap (SIGKILL), the next run removes the folder.
    [ "$signal" = KILL ] && "$sysbus" run -- true </dev/null >/dev/null 2>&1
    wait_until test ! -e "$folder" || fail "sysbus run $* ended by $signal left $folder"
}

# The folder of the bus run a command of it runs in.
run_folder() { # PID
    tr '\0' '\n' </proc/"$1"/environ 2>/dev/null | sed -n 's/^KORVANE_SYSBUS_DIR=//p'
}

reason=$("$sysbus" check) && [ -n "$reason" ] && skip_or_fail "$reason"
test_killed_with_its_daemon
test_bus_run_ended KILL
test_bus_run_ended TERM
test_bus_run_ended KILL --netns
test_bus_run_ended TERM --netns
[ "$failures" = 0 ] || exit 1
echo "PASS: every daemon ended with its test"
