#!/usr/bin/env bash
# Runs CMD with CA_FILE among the system's certificate authorities, laid out as
# update-ca-certificates lays out a local authority, inside a mount namespace of its own: the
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
# What update-ca-certificates does for one local authority, without its pass over the whole
# store (seconds of forks, minutes on a loaded machine): a link named .pem in the store, the
# authority appended to the bundle, and its hash link.
add_authority() {
    local hash n=0 bundle=$store/certs/ca-certificates.crt
    hash=$(openssl x509 -hash -noout -in "$ca") && mkdir "$store/local" &&
        cp "$ca" "$store/local/korvane-lab-ca.crt" && cp -a /etc/ssl/certs "$store/certs" || return 1
    while [ -e "$store/certs/$hash.$n" ] || [ -L "$store/certs/$hash.$n" ]; do n=$((n + 1)); done
    ln -s "$store/local/korvane-lab-ca.crt" "$store/certs/korvane-lab-ca.pem" &&
        ln -s korvane-lab-ca.pem "$store/certs/$hash.$n" || return 1
    # The bundle ends in a newline before the authority is appended.
    if [ -s "$bundle" ] && [ -n "$(tail -c 1 "$bundle")" ]; then echo >>"$bundle"; fi
    cat "$ca" >>"$bundle" && mount --bind "$store/certs" /etc/ssl/certs
}
if ! add_authority; then
    echo "system_ca.sh: the lab's authority could not be added to a private store" >&2
    exit 1
fi
# In the background, so that a signal reaches the traps at once.
"$@" &
wait $!
