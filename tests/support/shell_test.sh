# shellcheck shell=bash
# What the shell tests share; source it. A check that fails is counted and the test goes on;
# what the test needs and cannot have skips it, or fails it under KORVANE_REQUIRE_E2E=1 (CI).
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

skip_or_fail() { # REASON
    if [ "${KORVANE_REQUIRE_E2E:-0}" = 1 ]; then
        echo "FAIL: $1 (KORVANE_REQUIRE_E2E=1)"
        exit 1
    fi
    echo "SKIP: $1"
    exit 0
}
