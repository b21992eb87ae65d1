#!/usr/bin/env bash
# Network namespaces for tests and the lab: made, used and removed by us only.
#
# As a library (source it from a bash script):
#   source tools/netns/netns.sh
#   kv_netns_create ns_a client       # sets $ns_a to a fresh namespace, loopback up
#   kv_netns_create ns_b server
#   kv_netns_veth "$ns_a" "$ns_b" 198.18.0.1/30 198.18.0.2/30
#   kv_netns_exec "$ns_a" ping -c1 -W2 198.18.0.2
# Every namespace made is removed when the sourcing shell exits, on error, INT or TERM.
#
# As a command (for programs that are not shell scripts; see `netns.sh help`), each
# namespace belongs to an owner process (default: the caller). A namespace whose owner
# has died is stale and is removed by the next `create` or by `reap`.
#
# Nothing here changes the network state of the namespace the run started in: every
# change is made inside a namespace this code made (recorded with its owner), and a
# namespace that turns out to be the starting one is refused.

# Settings of this library are shell variables, never taken from the environment: a caller's
# `VAR=value function` would otherwise leak them into every command started below it.
KV_NETNS_STATE_DIR=/run/korvane-netns
KV_NETNS_PREFIX=kv-
# The namespace the run started in. A runner that re-executes us inside a namespace
# passes it on, so the guard still knows what to protect.
KV_NETNS_HOST=${KORVANE_HOST_NETNS:-$(readlink /proc/self/ns/net 2>/dev/null)}
KV_NETNS_OWNER_PID=$$
KV_NETNS_PERSIST=0 # 1: namespaces outlive this shell (their owner removes them)
KV_NETNS_OWNED=()
KV_NETNS_TRAPS_SET=0
KV_NETNS_REAPED=0
KV_NETNS_HOST_INODE=${KV_NETNS_HOST#net:[}
KV_NETNS_HOST_INODE=${KV_NETNS_HOST_INODE%]}
KV_NETNS_PIDNS=$(readlink /proc/self/ns/pid 2>/dev/null)

kv_netns_die() {
    echo "netns: $*" >&2
    return 1
}

# Why namespaces cannot be used here (printed), or success when they can.
# With --tun, a tun device must be available as well.
kv_netns_unavailable() {
    if [ "$EUID" -ne 0 ]; then
        echo "network namespaces need root"
    elif ! command -v ip >/dev/null 2>&1; then
        echo "the ip command (iproute2) is missing"
    elif [ -z "$KV_NETNS_HOST" ]; then
        echo "the starting network namespace cannot be read"
    elif [ "${1:-}" = --tun ] && [ ! -c /dev/net/tun ]; then
        echo "/dev/net/tun is missing"
    else
        return 1
    fi
    return 0
}

# "start time" of a process (field 22 of /proc/PID/stat), empty when it is gone.
kv_netns_pid_start() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
    stat=${stat##*) }
    # After the command name, field 3 is the first; start time is field 22.
    set -- $stat
    echo "${20}"
}

kv_netns_record_owner() { # NAME
    [ -d "$KV_NETNS_STATE_DIR" ] || mkdir -p -m 0700 "$KV_NETNS_STATE_DIR" || return 1
    echo "$KV_NETNS_OWNER_PID $(kv_netns_pid_start "$KV_NETNS_OWNER_PID") $KV_NETNS_PIDNS" \
        >"$KV_NETNS_STATE_DIR/$1"
}

# Inode of a namespace file (/run/netns/NAME or /proc/PID/ns/net).
kv_netns_inode() {
    stat -L -c %i "$1" 2>/dev/null
}

# Succeeds only for a namespace this owner made that is not the starting namespace.
kv_netns_is_ours() { # NAME
    local name=$1 owner rest
    [[ $name =~ ^kv-[A-Za-z0-9-]+$ ]] || return 1
    [ -e "/run/netns/$name" ] || return 1
    read -r owner rest <"$KV_NETNS_STATE_DIR/$name" 2>/dev/null || return 1
    [ "$owner" = "$KV_NETNS_OWNER_PID" ] || return 1
    [ "$(kv_netns_inode "/run/netns/$name")" != "$KV_NETNS_HOST_INODE" ]
}

kv_netns_require_ours() {
    kv_netns_is_ours "$1" || kv_netns_die "refusing to touch '$1': not a namespace made by owner $KV_NETNS_OWNER_PID"
}

# An address (with optional /prefix) inside the lab range 198.18.0.0/15.
kv_netns_lab_address() {
    [[ $1 =~ ^198\.(18|19)\.([0-9]{1,3})\.([0-9]{1,3})(/([0-9]{1,2}))?$ ]] || return 1
    [ "${BASH_REMATCH[2]}" -le 255 ] && [ "${BASH_REMATCH[3]}" -le 255 ] &&
        [ "${BASH_REMATCH[5]:-32}" -ge 15 ] && [ "${BASH_REMATCH[5]:-32}" -le 32 ]
}

kv_netns_set_traps() {
    [ "$KV_NETNS_TRAPS_SET" = 1 ] && return 0
    KV_NETNS_TRAPS_SET=1
    trap 'kv_netns_cleanup' EXIT
    trap 'kv_netns_cleanup; trap - INT; kill -INT $$' INT
    trap 'kv_netns_cleanup; trap - TERM; kill -TERM $$' TERM
}

# Gives NS a resolver file of its own, a copy of the one in force here: `ip netns exec` mounts
# /etc/netns/NS/resolv.conf over /etc/resolv.conf, so that what runs inside never writes the
# machine's file. The folder goes with the namespace.
kv_netns_own_resolv_conf() { # NS
    mkdir -p "/etc/netns/$1" || return 1
    cp -L /etc/resolv.conf "/etc/netns/$1/resolv.conf" 2>/dev/null || : >"/etc/netns/$1/resolv.conf"
}

# kv_netns_create VAR [TAG]: makes a namespace, loopback up, with a resolver file of its own, and
# stores its name in VAR.
kv_netns_create() {
    # Locals carry a prefix: VAR names a variable of the caller.
    local _kv_var=$1 _kv_tag=${2:-ns} _kv_name _kv_reason
    if _kv_reason=$(kv_netns_unavailable); then
        kv_netns_die "$_kv_reason"
        return 1
    fi
    [[ $_kv_tag =~ ^[A-Za-z0-9]{1,12}$ ]] || { kv_netns_die "bad tag '$_kv_tag'"; return 1; }
    if [ "$KV_NETNS_REAPED" = 0 ]; then
        kv_netns_reap_stale
        KV_NETNS_REAPED=1
    fi
    printf -v _kv_name '%s%s-%s-%04x%02x' "$KV_NETNS_PREFIX" "$_kv_tag" "$KV_NETNS_OWNER_PID" \
        "$RANDOM" "$((RANDOM % 256))"
    # The owner is on record before the namespace exists, so a crash in between leaves
    # nothing that a later reap could not find.
    kv_netns_record_owner "$_kv_name" || { kv_netns_die "cannot write $KV_NETNS_STATE_DIR"; return 1; }
    if [ "$KV_NETNS_PERSIST" != 1 ]; then
        kv_netns_set_traps
    fi
    if ! ip netns add "$_kv_name"; then
        rm -f "$KV_NETNS_STATE_DIR/$_kv_name"
        kv_netns_die "cannot create namespace $_kv_name"
        return 1
    fi
    KV_NETNS_OWNED+=("$_kv_name")
    kv_netns_require_ours "$_kv_name" || return 1
    ip -n "$_kv_name" link set lo up && kv_netns_own_resolv_conf "$_kv_name" || return 1
    printf -v "$_kv_var" '%s' "$_kv_name"
}

# kv_netns_veth NS1 NS2 ADDR1/PFX ADDR2/PFX [IF1 [IF2]]: a veth pair between two of our
# namespaces, both ends up with their lab addresses.
kv_netns_veth() {
    local ns1=$1 ns2=$2 addr1=$3 addr2=$4 if1=${5:-} if2=${6:-}
    kv_netns_require_ours "$ns1" && kv_netns_require_ours "$ns2" || return 1
    local a
    for a in "$addr1" "$addr2"; do
        kv_netns_lab_address "$a" || { kv_netns_die "'$a' is not an address/prefix in 198.18.0.0/15"; return 1; }
    done
    [[ $addr1 == */* && $addr2 == */* ]] || { kv_netns_die "addresses need a prefix length"; return 1; }
    # Interface names are local to each namespace; the default names the peer's tag.
    if [ -z "$if1" ]; then if1=$(kv_netns_ifname "$ns1" "$ns2"); fi
    if [ -z "$if2" ]; then if2=$(kv_netns_ifname "$ns2" "$ns1"); fi
    [[ $if1 =~ ^[A-Za-z0-9_-]{1,15}$ && $if2 =~ ^[A-Za-z0-9_-]{1,15}$ ]] ||
        { kv_netns_die "bad interface name '$if1' or '$if2'"; return 1; }
    ip -n "$ns1" link add "$if1" type veth peer name "$if2" netns "$ns2" &&
        ip -n "$ns1" addr add "$addr1" dev "$if1" &&
        ip -n "$ns2" addr add "$addr2" dev "$if2" &&
        ip -n "$ns1" link set "$if1" up &&
        ip -n "$ns2" link set "$if2" up
}

# A free interface name in NS for the link to PEER: "v-" + peer tag (+ digit when taken).
kv_netns_ifname() { # NS PEER
    local tag=${2#"$KV_NETNS_PREFIX"} base n=0
    tag=${tag%%-*}
    base="v-${tag:0:10}"
    local candidate=$base
    while ip -n "$1" link show "$candidate" >/dev/null 2>&1 && [ $n -lt 10 ]; do
        n=$((n + 1))
        candidate="$base$n"
    done
    echo "$candidate"
}

# kv_netns_ip NS ARGS...: `ip -n NS ARGS` in one of our namespaces (`-batch -` reads many
# commands from standard input in one go).
kv_netns_ip() {
    local ns=$1
    shift
    kv_netns_require_ours "$ns" || return 1
    ip -n "$ns" "$@"
}

# kv_netns_exec [--replace] NS CMD...: runs CMD inside one of our namespaces (with --replace
# the shell becomes the command). The command learns the starting namespace
# (KORVANE_HOST_NETNS) for its own guard, and its namespace (KORVANE_NETNS).
kv_netns_exec() {
    local replace=""
    if [ "$1" = --replace ]; then
        replace=exec
        shift
    fi
    local ns=$1
    shift
    kv_netns_require_ours "$ns" || return 1
    # Never the machine's resolver file, even in a namespace whose own went missing.
    [ -f "/etc/netns/$ns/resolv.conf" ] || kv_netns_own_resolv_conf "$ns" || return 1
    $replace ip netns exec "$ns" env KORVANE_HOST_NETNS="$KV_NETNS_HOST" KORVANE_NETNS="$ns" "$@"
}

# Whether PID runs (a zombie waiting for its parent is done).
kv_netns_pid_alive() { # PID
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    stat=${stat##*) }
    [ "${stat:0:1}" != Z ]
}

# Live processes inside NS.
kv_netns_live_pids() { # NS
    local pid
    for pid in $(ip netns pids "$1" 2>/dev/null); do
        [ "$pid" != "$$" ] && kv_netns_pid_alive "$pid" && echo "$pid"
    done
}

# Ends the processes that LISTER ARG prints, again and again until it prints none:
# TERM, a bounded wait, then KILL.
kv_netns_end_pids() { # LISTER ARG
    local pids i
    pids=$("$1" "$2")
    [ -n "$pids" ] || return 0
    kill -TERM $pids 2>/dev/null
    for ((i = 0; i < 100; i++)); do # at most 5 s
        pids=$("$1" "$2")
        [ -n "$pids" ] || return 0
        sleep 0.05
    done
    kill -KILL $pids 2>/dev/null
    for ((i = 0; i < 40; i++)); do
        pids=$("$1" "$2")
        [ -n "$pids" ] || return 0
        kill -KILL $pids 2>/dev/null
        sleep 0.05
    done
}

# Live processes that are inside the namespace open as descriptor FD of process PID, or hold
# it open themselves (an `ip netns exec` between opening the namespace and entering it),
# other than PID and this shell.
kv_netns_holders() { # PID/FD
    local pid
    for pid in $(
        exec {KV_NETNS_REF}<&- # our own reference stays out of the programs run here
        find -L /proc/[0-9]*/ns/net /proc/[0-9]*/fd -maxdepth 1 -samefile "/proc/$1" 2>/dev/null |
            cut -d/ -f3 | sort -u
    ); do
        [ "$pid" != "${1%%/*}" ] && [ "$pid" != "$BASHPID" ] && kv_netns_pid_alive "$pid" && echo "$pid"
    done
}

kv_netns_remove() { # NAME (already checked)
    kv_netns_end_pids kv_netns_live_pids "$1"
    # A process on its way in when the name goes slips past the sweep above and keeps the
    # namespace alive, unnamed, with whatever it holds open. Once the name is gone nothing
    # new can enter, so a second sweep finds the rest; our own reference keeps the namespace
    # (and so its identity) alive until it is done.
    if exec {KV_NETNS_REF}<"/run/netns/$1" 2>/dev/null; then
        ip netns del "$1" 2>/dev/null
        kv_netns_end_pids kv_netns_holders "$BASHPID/fd/$KV_NETNS_REF"
        exec {KV_NETNS_REF}<&-
    else
        ip netns del "$1" 2>/dev/null
    fi
    # Files that `ip netns exec` mounts over /etc inside the namespace (a lab's resolv.conf).
    rm -rf "/etc/netns/$1"
    rm -f "$KV_NETNS_STATE_DIR/$1"
}

# kv_netns_delete NS...: removes namespaces of ours, with every process in them.
kv_netns_delete() {
    local ns keep=() rc=0 o
    for ns in "$@"; do
        if kv_netns_is_ours "$ns"; then
            kv_netns_remove "$ns"
        elif [[ $ns =~ ^kv-[A-Za-z0-9-]+$ ]] && [ -e "$KV_NETNS_STATE_DIR/$ns" ] && [ ! -e "/run/netns/$ns" ]; then
            rm -rf "$KV_NETNS_STATE_DIR/$ns" "/etc/netns/$ns" # already gone
        else
            kv_netns_die "refusing to delete '$ns': not ours"
            rc=1
        fi
    done
    for o in "${KV_NETNS_OWNED[@]}"; do
        [ -e "/run/netns/$o" ] && keep+=("$o")
    done
    KV_NETNS_OWNED=("${keep[@]}")
    return $rc
}

# Removes every namespace this shell made (the exit trap).
kv_netns_cleanup() {
    local i
    for ((i = ${#KV_NETNS_OWNED[@]} - 1; i >= 0; i--)); do
        kv_netns_is_ours "${KV_NETNS_OWNED[i]}" && kv_netns_remove "${KV_NETNS_OWNED[i]}"
    done
    KV_NETNS_OWNED=()
}

# Removes namespaces whose owner (in our pid namespace) has died. Others are left alone.
kv_netns_reap_stale() {
    local f name owner start pidns lock
    [ -d "$KV_NETNS_STATE_DIR" ] || return 0
    # One reaper at a time: two reaping the same namespace each hold it open, and each would end
    # the other as one of its holders.
    exec {lock}>"$KV_NETNS_STATE_DIR/.reap.lock" && flock -w 60 "$lock" || return 1
    for f in "$KV_NETNS_STATE_DIR"/kv-*; do
        [ -f "$f" ] || continue
        name=${f##*/}
        read -r owner start pidns <"$f" || continue
        [ "$pidns" = "$KV_NETNS_PIDNS" ] || continue
        if [ -n "$start" ] && [ "$(kv_netns_pid_start "$owner")" = "$start" ]; then
            continue # owner alive
        fi
        if [ -e "/run/netns/$name" ] &&
            [ "$(kv_netns_inode "/run/netns/$name")" != "$KV_NETNS_HOST_INODE" ]; then
            kv_netns_remove "$name"
        else
            rm -rf "$f" "/etc/netns/$name"
        fi
    done
    exec {lock}>&-
}

kv_netns_usage() {
    cat <<'EOF'
usage: netns.sh COMMAND [--owner PID] ...
  check [--tun]                      why namespaces cannot be used (exit 1 when they cannot)
  create [TAG]                       make a namespace owned by PID (default: the caller); prints its name
  veth NS1 NS2 ADDR1/P ADDR2/P [IF1 IF2]   link two of the owner's namespaces (addresses in 198.18.0.0/15)
  exec NS CMD...                     run CMD inside one of the owner's namespaces
  delete NS...                       remove the owner's namespaces and every process in them
  run [--count N] [--veth] -- CMD... make N namespaces (default 1), run CMD inside the first,
                                     remove them all afterwards; the names are in
                                     KORVANE_NETNS_LIST (space separated). --veth links
                                     namespace i (1..N-1) to the first: 198.18.255.(4i+1)/30
                                     in the first, 198.18.255.(4i+2)/30 in namespace i
  reap                               remove namespaces whose owner has died
  list                               the namespaces on record and their owners
EOF
}

kv_netns_cli_run() {
    local count=1 veth=0 names=() n i rc
    while [ $# -gt 0 ]; do
        case $1 in
        --count) count=$2; shift 2 ;;
        --veth) veth=1; shift ;;
        --) shift; break ;;
        *) break ;;
        esac
    done
    [[ $count =~ ^[1-9]$ ]] || { kv_netns_die "--count takes 1 to 9"; return 2; }
    [ $# -gt 0 ] || { kv_netns_usage >&2; return 2; }
    for ((i = 0; i < count; i++)); do
        kv_netns_create n "run$i" || return 1
        names+=("$n")
    done
    if [ $veth = 1 ]; then
        for ((i = 1; i < count; i++)); do
            kv_netns_veth "${names[0]}" "${names[i]}" "198.18.255.$((4 * i + 1))/30" \
                "198.18.255.$((4 * i + 2))/30" || return 1
        done
    fi
    kv_netns_exec "${names[0]}" env KORVANE_NETNS_LIST="${names[*]}" "$@"
    rc=$?
    kv_netns_cleanup
    return $rc
}

kv_netns_main() {
    local cmd=${1:-help} name
    shift || true
    if [ "${1:-}" = --owner ]; then
        [[ ${2:-} =~ ^[0-9]+$ ]] && [ -d "/proc/$2" ] || { kv_netns_die "--owner needs a live pid"; return 2; }
        KV_NETNS_OWNER_PID=$2
        shift 2
    elif [ "$cmd" != run ]; then
        KV_NETNS_OWNER_PID=$PPID
    fi
    case $cmd in
    check) kv_netns_unavailable "$@" ;;
    create)
        KV_NETNS_PERSIST=1
        kv_netns_create name "${1:-ns}" || return 1
        KV_NETNS_OWNED=() # they outlive this command; their owner removes them
        echo "$name"
        ;;
    veth) [ $# -ge 4 ] || { kv_netns_usage >&2; return 2; }; kv_netns_veth "$@" ;;
    exec)
        [ $# -ge 2 ] || { kv_netns_usage >&2; return 2; }
        # Replaced by the command, so that whoever started us can signal it directly.
        kv_netns_exec --replace "$@"
        ;;
    delete) kv_netns_delete "$@" ;;
    run) kv_netns_cli_run "$@" ;;
    reap) kv_netns_reap_stale ;;
    list)
        local f
        for f in "$KV_NETNS_STATE_DIR"/kv-*; do
            [ -f "$f" ] && echo "${f##*/} $(cut -d' ' -f1 "$f")"
        done
        ;;
    help | -h | --help) kv_netns_usage ;;
    *) kv_netns_usage >&2; return 2 ;;
    esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    kv_netns_main "$@"
    exit $?
fi
