#!/usr/bin/env bash
# The package's removal stops this system's programs of ours and nothing of a container beside
# it that runs programs at the same paths. The machine's files stay as they are: the test works
# in a mount namespace of its own, where an overlay on /usr holds stand-ins at our programs'
# paths (a copy of sleep), and the container is a PID and mount namespace started inside it.
set -u
root=${KORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=tests/support/shell_test.sh
source "$root/tests/support/shell_test.sh"

programs=(/usr/bin/korvane /usr/libexec/korvane/InstallRelay /usr/libexec/korvane/korvane-helper)

# The processes running $1 in our PID namespace ("host") or in another ("container").
count() {
    local path=$1 where=$2 own n=0 exe ns
    own=$(readlink /proc/self/ns/pid)
    while read -r exe; do
        ns=$(readlink "${exe%/exe}/ns/pid" 2>/dev/null) || continue
        if { [ "$where" = host ] && [ "$ns" = "$own" ]; } ||
            { [ "$where" = container ] && [ "$ns" != "$own" ]; }; then
            n=$((n + 1))
        fi
    done < <(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$path" 2>/dev/null)
    echo "$n"
}

# Waits up to 5 s until every program runs once on the host and once in the container.
wait_started() {
    local path
    for _ in $(seq 50); do
        for path in "${programs[@]}"; do
            if [ "$(count "$path" host)" != 1 ] || [ "$(count "$path" container)" != 1 ]; then
                sleep 0.1
                continue 2
            fi
        done
        return 0
    done
    return 1
}

# One removal step: the prerm called with $1; $2 lists the programs the host still runs after it.
removal() {
    local action=$1 staying=$2 container path wanted started=()
    for path in "${programs[@]}"; do
        "$path" 300 &
        started+=($!)
    done
    unshare --pid --mount --fork --mount-proc --kill-child sh -c \
        "for p in ${programs[*]}; do \$p 300 & done; wait" &
    container=$!
    wait_started || fail "$action: the programs did not start"
    sed 's/^#DEBHELPER#$//' "$root/debian/korvane.prerm" >"$work/prerm"
    sh "$work/prerm" "$action" || fail "$action: the prerm failed"
    for path in "${programs[@]}"; do
        wanted=0
        case " $staying " in *" $path "*) wanted=1 ;; esac
        [ "$(count "$path" host)" = "$wanted" ] ||
            fail "$action: the host runs $(count "$path" host) of $path, not $wanted"
        [ "$(count "$path" container)" = 1 ] || fail "$action: the container's $path was stopped"
    done
    # The container ends with its first process, which --kill-child ties to unshare.
    kill -KILL "$container" "${started[@]}" 2>/dev/null
    wait 2>/dev/null
}

inside() {
    work=$1
    mkdir -p "$work/upper" "$work/overlay-work"
    mount -t overlay korvane-test -o "lowerdir=/usr,upperdir=$work/upper,workdir=$work/overlay-work" \
        /usr || {
        echo "FAIL: no overlay on /usr"
        exit 1
    }
    local path
    for path in "${programs[@]}"; do
        install -D -m 0755 "$(readlink -f "$(command -v sleep)")" "$path"
    done
    removal remove ""
    removal upgrade "/usr/bin/korvane /usr/libexec/korvane/InstallRelay"
    exit $((failures > 0))
}

if [ "${1:-}" = --inside ]; then
    inside "$2"
fi

[ "$(id -u)" = 0 ] || skip_or_fail "needs root for mount and PID namespaces"
command -v unshare >/dev/null || skip_or_fail "unshare is missing (package util-linux)"
work=$(mktemp -d -t korvane-prerm.XXXXXX)
trap 'rm -rf "$work"' EXIT
unshare --mount --propagation private bash "$0" --inside "$work"
