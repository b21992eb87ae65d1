#!/usr/bin/env bash
# The build date the product carries: the same for every build of the same sources, taken from
# SOURCE_DATE_EPOCH, else the last commit of the sources' own work tree, else today.
set -u
root=${KORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$root/tests/support/shell_test.sh"

cat >"$work/print.cmake" <<CMAKE
include("$root/cmake/build_date.cmake")
korvane_build_date(date watch "\${SOURCE}")
message("\${date}|\${watch}")
CMAKE

# The date (and after a bar the watched file) for the sources in $1, under the environment given.
build_date() {
    local dir=$1
    shift
    env "$@" cmake -DSOURCE="$dir" -P "$work/print.cmake" 2>&1
}

expect() {
    local row=$1 actual=$2 wanted=$3
    [ "$actual" = "$wanted" ] || fail "$row: got '$actual', expected '$wanted'"
}

# A work tree whose last commit is from the evening of 4 March 2022 in New York: already the 5th
# in UTC, which is the date every build machine must agree on.
git_quiet() { git -C "$work/tree" -c user.name=Test -c user.email=test@example.invalid "$@" >/dev/null; }
mkdir -p "$work/tree/sub" "$work/plain"
git init -q "$work/tree"
touch "$work/tree/sub/file"
git_quiet add sub/file
GIT_COMMITTER_DATE="2022-03-04T23:30:00-05:00" git_quiet commit -q -m one
reflog=$(cd "$work/tree" && realpath "$(git rev-parse --git-path logs/HEAD)")

expect "epoch set" "$(build_date "$work/tree" SOURCE_DATE_EPOCH=1700000000)" "2023-11-14|"
expect "epoch set, no git" "$(build_date "$work/plain" SOURCE_DATE_EPOCH=86399)" "1970-01-01|"
expect "last commit" "$(build_date "$work/tree" -u SOURCE_DATE_EPOCH)" "2022-03-05|$reflog"

# Outside a work tree of its own (an unpacked archive, or one inside another repository): today.
for row in plain tree/sub; do
    before=$(date -u +%F)
    got=$(build_date "$work/$row" -u SOURCE_DATE_EPOCH)
    after=$(date -u +%F)
    [ "$got" = "$before|" ] || expect "$row: today" "$got" "$after|"
done

# A value that is no number stops the configuration instead of dating the build by chance.
if build_date "$work/tree" SOURCE_DATE_EPOCH=yesterday >/dev/null; then
    fail "a malformed SOURCE_DATE_EPOCH was accepted"
fi

[ "$failures" -eq 0 ] && echo "PASS" || exit 1
