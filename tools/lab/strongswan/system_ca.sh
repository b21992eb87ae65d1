#!/usr/bin/env bash
# Runs CMD with CA_FILE among the system's certificate authorities, added the way
# update-ca-certificates adds a local authority, inside a mount namespace of its own: the
# machine's own store is never touched, and the copy goes when CMD ends.
#
# Usage: system_ca.sh CA_FILE CMD...
set -u
if [ "${KV_SYSTEM_CA_INSIDE:-}" != 1 ]; then
    KV_SYSTEM_CA_INSIDE=1 exec unshare --mount --propagation private "$0" "$@"
fi
unset KV_SYSTEM_CA_INSIDE
ca=$1
shift
store=$(mktemp -d /tmp/kv-system-ca.XXXXXX) || exit 1
cleanup() {
    umount /etc/ssl/certs 2>/dev/null
    rm -rf "$store"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if ! { mkdir "$store/local" "$store/hooks" &&
    cp -a /etc/ssl/certs "$store/certs" &&
    cp "$ca" "$store/local/korvane-lab-ca.crt" &&
    mount --bind "$store/certs" /etc/ssl/certs &&
    update-ca-certificates --localcertsdir "$store/local" --hooksdir "$store/hooks" >/dev/null; }; then
    echo "system_ca.sh: the lab's authority could not be added to a private store" >&2
    exit 1
fi
# In the background, so that a signal reaches the traps at once.
"$@" &
wait $!
