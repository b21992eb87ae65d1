#!/usr/bin/env bash
# IKEv2 lab: a strongSwan responder in a "server" namespace and, in the client namespace, a
# charon of "the user's own" on ports 500 and 4500, joined by a veth pair, each charon with
# private run-time files. The program under test runs a charon of its own beside it.
#
# Source it from bash, then:
#   ikev2_lab_up DIR        # namespaces, authority, certificates, both charons (sets IKEV2_LAB_*)
#   ikev2_lab_down          # charons and namespaces gone; the namespace fixture also does this
#                           # on EXIT, INT and TERM of the sourcing shell
# `ikev2_lab_up` writes DIR/lab.env with the values a test needs. The namespaces come from
# tools/netns/netns.sh, which refuses to act in the namespace the run started in.
#
# This kernel has no ESP, so both charons carry ESP in UDP through kernel-libipsec (ipsec0),
# and EAP-MSCHAPv2 needs MD4/DES from OpenSSL's legacy provider.

source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../netns" && pwd)/netns.sh"

IKEV2_LAB_SERVER_ADDR=198.18.64.1
IKEV2_LAB_CLIENT_ADDR=198.18.64.2
# The responder also answers here with a certificate for another name, and with one from an
# authority the client does not trust; nothing answers at the silent address.
IKEV2_LAB_OTHER_ID_ADDR=198.18.64.3
IKEV2_LAB_ROGUE_CA_ADDR=198.18.64.4
IKEV2_LAB_SILENT_ADDR=198.18.64.9
IKEV2_LAB_POOL=198.19.64.0/24
IKEV2_LAB_INNER_ADDR=198.19.65.1
# The DNS server the responder hands out.
IKEV2_LAB_DNS_ADDR=198.19.65.53
IKEV2_LAB_USER=kv-dialup
# A second account, for a connection of "another program" on the client.
IKEV2_LAB_OTHER_USER=kv-other
IKEV2_LAB_STARTUP_TRIES=100 # x 0.1 s for a charon's socket to appear

ikev2_lab_die() {
    echo "ikev2 lab: $*" >&2
    return 1
}

# Why the lab cannot run here (printed), or failure when it can.
ikev2_lab_unavailable() {
    if kv_netns_unavailable --tun; then
        return 0
    elif [ ! -x /usr/lib/ipsec/charon ] || ! command -v swanctl >/dev/null || ! command -v pki >/dev/null; then
        echo "strongSwan (charon, swanctl, pki) is not installed: run scripts/setup"
        return 0
    fi
    return 1
}

ikev2_lab_certs() {
    local d=$IKEV2_LAB_DIR/pki
    mkdir -p "$d" && (
        cd "$d" &&
            pki --gen --type ecdsa --size 256 --outform pem >ca.key &&
            pki --self --ca --lifetime 2 --in ca.key --dn "CN=Korvane Lab CA $$" --outform pem >ca.pem &&
            pki --gen --type ecdsa --size 256 --outform pem >server.key &&
            pki --pub --in server.key | pki --issue --lifetime 2 --cacert ca.pem --cakey ca.key \
                --dn "CN=$IKEV2_LAB_SERVER_ADDR" --san "$IKEV2_LAB_SERVER_ADDR" \
                --flag serverAuth --flag ikeIntermediate --outform pem >server.pem &&
            pki --pub --in server.key | pki --issue --lifetime 2 --cacert ca.pem --cakey ca.key \
                --dn "CN=other.lab.invalid" --san other.lab.invalid \
                --flag serverAuth --flag ikeIntermediate --outform pem >other.pem &&
            pki --gen --type ecdsa --size 256 --outform pem >rogue-ca.key &&
            pki --self --ca --lifetime 2 --in rogue-ca.key --dn "CN=Korvane Rogue CA $$" --outform pem >rogue-ca.pem &&
            pki --pub --in server.key | pki --issue --lifetime 2 --cacert rogue-ca.pem --cakey rogue-ca.key \
                --dn "CN=$IKEV2_LAB_ROGUE_CA_ADDR" --san "$IKEV2_LAB_ROGUE_CA_ADDR" \
                --flag serverAuth --flag ikeIntermediate --outform pem >rogue.pem
    ) >/dev/null
}

# strongswan.conf of one charon; $1 its folder.
ikev2_lab_charon_conf() {
    cat >"$1/strongswan.conf" <<CONF
charon {
    load = random nonce openssl pem pkcs1 pkcs8 x509 revocation constraints pubkey gmp hmac kdf sha1 sha2 md5 aes eap-identity eap-mschapv2 kernel-libipsec kernel-netlink socket-default vici attr
    port = 500
    port_nat_t = 4500
    plugins {
        vici {
            socket = unix://$1/charon.vici
        }
        openssl {
            load_legacy = yes
        }
    }
    filelog {
        log {
            path = $1/charon.log
            default = 1
            ike = 2
            cfg = 2
        }
    }
    syslog {
        daemon {
            default = -1
        }
    }
}
swanctl {
    load = random openssl pem pkcs1 pkcs8 x509 pubkey
}
CONF
}

# Starts a charon in namespace $1 with folder $2, private /run; waits for its socket.
ikev2_lab_charon_start() {
    local ns=$1 dir=$2 i
    rm -f "$dir/charon.vici"
    # Each step execs the next, so the recorded pid is charon's own.
    (
        export STRONGSWAN_CONF=$dir/strongswan.conf KV_NETNS_EXEC_REPLACE=1
        kv_netns_exec "$ns" unshare --mount --propagation private \
            sh -c 'mount -t tmpfs kv-run /run && exec /usr/lib/ipsec/charon'
    ) >>"$dir/charon.out" 2>&1 &
    echo $! >"$dir/charon.pid"
    for ((i = 0; i < IKEV2_LAB_STARTUP_TRIES; i++)); do
        [ -S "$dir/charon.vici" ] && return 0
        kv_netns_pid_alive "$(cat "$dir/charon.pid")" || break
        sleep 0.1
    done
    ikev2_lab_die "charon in $ns did not open its socket; see $dir/charon.out and charon.log"
}

ikev2_lab_swanctl() {
    local dir=$1
    shift
    STRONGSWAN_CONF=$dir/strongswan.conf SWANCTL_DIR=$dir/swanctl swanctl "$@" --uri "unix://$dir/charon.vici"
}

# One responder connection: $1 name, $2 local address, $3 certificate file.
ikev2_lab_responder_conn() {
    cat <<CONF
    $1 {
        version = 2
        local_addrs = $2
        pools = lab-pool
        encap = yes
        send_certreq = no
        local {
            auth = pubkey
            certs = $3
            id = $2
        }
        remote {
            auth = eap-mschapv2
            eap_id = %any
        }
        children {
            $1 {
                local_ts = 0.0.0.0/0
            }
        }
    }
CONF
}

# The responder's address pool and its EAP accounts: $1 pool, $2 the DNS server it hands out
# (empty: none), $3 password, then user names.
ikev2_lab_pool_and_secrets() {
    local pool=$1 dns=$2 password=$3 user
    shift 3
    printf 'pools {\n    lab-pool {\n        addrs = %s\n%s    }\n}\nsecrets {\n' "$pool" \
        "${dns:+        dns = $dns
}"
    for user in "$@"; do
        printf '    eap-%s {\n        id = %s\n        secret = "%s"\n    }\n' "$user" "$user" "$password"
    done
    echo "}"
}

ikev2_lab_responder_conf() {
    local d=$IKEV2_LAB_DIR/server/swanctl
    cp "$IKEV2_LAB_DIR/pki/ca.pem" "$d/x509ca/" &&
        cp "$IKEV2_LAB_DIR/pki/server.pem" "$IKEV2_LAB_DIR/pki/other.pem" "$IKEV2_LAB_DIR/pki/rogue.pem" "$d/x509/" &&
        cp "$IKEV2_LAB_DIR/pki/server.key" "$d/private/" || return 1
    {
        echo "connections {"
        ikev2_lab_responder_conn lab "$IKEV2_LAB_SERVER_ADDR" server.pem
        # The identity the client asks for is the address; the certificate names another host.
        ikev2_lab_responder_conn lab-other "$IKEV2_LAB_OTHER_ID_ADDR" other.pem
        ikev2_lab_responder_conn lab-rogue "$IKEV2_LAB_ROGUE_CA_ADDR" rogue.pem
        echo "}"
        ikev2_lab_pool_and_secrets "$IKEV2_LAB_POOL" "$IKEV2_LAB_DNS_ADDR" "$IKEV2_LAB_PASSWORD" "$IKEV2_LAB_USER" "$IKEV2_LAB_OTHER_USER"
    } >"$d/swanctl.conf"
}

# Loads the responder's connections, credentials and pool.
ikev2_lab_responder_load() {
    ikev2_lab_responder_conf &&
        ikev2_lab_swanctl "$IKEV2_LAB_DIR/server" --load-all --noprompt >>"$IKEV2_LAB_DIR/server/swanctl.out" 2>&1
}

# The credential folders swanctl reads under $1/swanctl.
ikev2_lab_swanctl_dirs() {
    local sub
    for sub in x509 x509ca x509ocsp x509aa x509ac x509crl pubkey private rsa ecdsa bliss pkcs8 pkcs12; do
        mkdir -p "$1/swanctl/$sub" || return 1
    done
    chmod 700 "$1/swanctl/private"
}

ikev2_lab_down() {
    # The fixture ends every process in our namespaces (TERM, a bounded wait, KILL) first.
    kv_netns_cleanup
}

ikev2_lab_up() {
    IKEV2_LAB_DIR=$1
    local why sub
    if why=$(ikev2_lab_unavailable); then
        ikev2_lab_die "$why"
        return 1
    fi
    ikev2_lab_swanctl_dirs "$IKEV2_LAB_DIR/server" && ikev2_lab_swanctl_dirs "$IKEV2_LAB_DIR/client" || return 1
    touch "$IKEV2_LAB_DIR/client/swanctl/swanctl.conf"
    chmod 700 "$IKEV2_LAB_DIR"
    IKEV2_LAB_PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
    kv_netns_create IKEV2_LAB_SERVER_NS ikesrv && kv_netns_create IKEV2_LAB_CLIENT_NS ikecli || return 1
    kv_netns_veth "$IKEV2_LAB_SERVER_NS" "$IKEV2_LAB_CLIENT_NS" "$IKEV2_LAB_SERVER_ADDR/24" \
        "$IKEV2_LAB_CLIENT_ADDR/24" uplink uplink &&
        kv_netns_ip "$IKEV2_LAB_SERVER_NS" addr add "$IKEV2_LAB_OTHER_ID_ADDR/24" dev uplink &&
        kv_netns_ip "$IKEV2_LAB_SERVER_NS" addr add "$IKEV2_LAB_ROGUE_CA_ADDR/24" dev uplink &&
        kv_netns_ip "$IKEV2_LAB_SERVER_NS" addr add "$IKEV2_LAB_INNER_ADDR/32" dev lo || return 1
    ikev2_lab_certs || ikev2_lab_die "making the lab's certificates failed" || return 1
    ikev2_lab_charon_conf "$IKEV2_LAB_DIR/server" && ikev2_lab_charon_conf "$IKEV2_LAB_DIR/client" || return 1
    ikev2_lab_charon_start "$IKEV2_LAB_SERVER_NS" "$IKEV2_LAB_DIR/server" && ikev2_lab_responder_load || return 1
    # The user's charon trusts the lab's authority through its own folder, as such a charon
    # is set up by hand.
    cp "$IKEV2_LAB_DIR/pki/ca.pem" "$IKEV2_LAB_DIR/client/swanctl/x509ca/" &&
        ikev2_lab_charon_start "$IKEV2_LAB_CLIENT_NS" "$IKEV2_LAB_DIR/client" &&
        ikev2_lab_swanctl "$IKEV2_LAB_DIR/client" --load-creds --noprompt >>"$IKEV2_LAB_DIR/client/swanctl.out" 2>&1 || return 1
    cat >"$IKEV2_LAB_DIR/lab.env" <<ENV
IKEV2_LAB_DIR=$IKEV2_LAB_DIR
IKEV2_LAB_SERVER_NS=$IKEV2_LAB_SERVER_NS
IKEV2_LAB_CLIENT_NS=$IKEV2_LAB_CLIENT_NS
IKEV2_LAB_SERVER_ADDR=$IKEV2_LAB_SERVER_ADDR
IKEV2_LAB_OTHER_ID_ADDR=$IKEV2_LAB_OTHER_ID_ADDR
IKEV2_LAB_ROGUE_CA_ADDR=$IKEV2_LAB_ROGUE_CA_ADDR
IKEV2_LAB_SILENT_ADDR=$IKEV2_LAB_SILENT_ADDR
IKEV2_LAB_INNER_ADDR=$IKEV2_LAB_INNER_ADDR
IKEV2_LAB_DNS_ADDR=$IKEV2_LAB_DNS_ADDR
IKEV2_LAB_CA=$IKEV2_LAB_DIR/pki/ca.pem
IKEV2_LAB_USER=$IKEV2_LAB_USER
IKEV2_LAB_OTHER_USER=$IKEV2_LAB_OTHER_USER
IKEV2_LAB_PASSWORD=$IKEV2_LAB_PASSWORD
IKEV2_LAB_CLIENT_SOCKET=$IKEV2_LAB_DIR/client/charon.vici
ENV
    chmod 600 "$IKEV2_LAB_DIR/lab.env"
}
