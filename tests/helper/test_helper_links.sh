#!/usr/bin/env bash
# The privileged programs link only what they run: no service client, settings, languages,
# desktop or client-side bus proxies, and none of the libraries only those need.
#   test_helper_links.sh PROGRAM...
set -u
root=${KORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/tests/support/shell_test.sh"

client_code='korvane::(Settings|ServerApi|LanguageMaster|VpnManager|VpnServerSelector|ConnectionChain|KillSwitcher|WindowsPlatform|PlatformInjector|CountryName|FlagStore|os::Helper[A-Za-z]*|os::PrivilegeSeam)\b'
client_libraries='^(libQt5Widgets|libQt5Gui|libicuuc|libicui18n)\.'

[ $# -gt 0 ] || fail "no program named"
for program in "$@"; do
    [ -x "$program" ] || {
        fail "$program is not built"
        continue
    }
    name=$(basename "$program")
    linked=$(nm -C --defined-only "$program" | grep -E "$client_code" | head -5)
    [ -z "$linked" ] || fail "$name holds client code: $linked"
    needed=$(readelf -d "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
    [ -n "$needed" ] || fail "$name: its libraries could not be read"
    wrong=$(grep -E "$client_libraries" <<<"$needed")
    [ -z "$wrong" ] || fail "$name needs a client's library: $wrong"
done
[ "$failures" = 0 ] && echo "PASS"
exit "$((failures > 0))"
