#!/usr/bin/env bash
# `make test`: the package check, the ASan/UBSan and the normal build, the unit
# tests under the sanitizers, then every test of the normal build. At the end
# it prints one line per phase with its wall time, then ctest's summary of the
# last run, which stays the last thing printed.
#
# Settings (from the Makefile): JOBS, BUILD, ASAN_BUILD, WERROR (ON/OFF).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

JOBS=${JOBS:-$(nproc)}
BUILD=${BUILD:-build}
ASAN_BUILD=${ASAN_BUILD:-build-asan}
WERROR=${WERROR:-ON}

phases=()
summary=""

now() { date +%s.%N; }

print_phases()
{
    local p
    echo "== wall time per phase"
    for p in "${phases[@]}"; do echo "$p"; done
}

# phase NAME CMD...: runs CMD, notes its wall time; a failure ends the run
# after the phase lines.
phase()
{
    local name=$1 t0 rc
    shift
    t0=$(now)
    "$@"
    rc=$?
    phases+=("$(awk -v n="$name" -v a="$t0" -v b="$(now)" -v rc="$rc" 'BEGIN {
        printf "phase %-34s %8.1f s%s", n, b - a, rc ? "  (failed, exit " rc ")" : "" }')")
    if ((rc)); then
        print_phases
        [[ -n $summary ]] && printf '%s' "$summary"
        exit "$rc"
    fi
}

build()
{
    local dir=$1
    shift
    # Every part, also where `make demo` or `make install` configured the
    # folder with fewer.
    cmake -S . -B "$dir" -G Ninja -DOSTREL_WERROR="$WERROR" -DOSTREL_APP=ON -DOSTREL_TESTS=ON "$@" >/dev/null &&
        cmake --build "$dir" -j "$JOBS"
}

# ctest with its closing summary (from "N% tests passed" on) held back, so the
# phase lines can be printed before it.
ctest_held()
{
    local out rc
    out=$(mktemp)
    ctest "$@" 2>&1 | awk -v held="$out" '
        /^[0-9]+% tests passed/ { hold = 1 }
        hold { print > held; next }
        { print; fflush() }'
    rc=${PIPESTATUS[0]}
    summary=$(cat "$out"; echo x)
    summary=${summary%x}
    rm -f "$out"
    return "$rc"
}

asan_ctest()
{
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest_held --test-dir "$ASAN_BUILD" -L unit -j "$JOBS" --output-on-failure
}

phase "package check" tools/install-deps.sh demo app tests
phase "build $ASAN_BUILD (ASan/UBSan)" build "$ASAN_BUILD" -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address
phase "build $BUILD" build "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase "ctest $ASAN_BUILD (unit)" asan_ctest
# The first run's summary is shown in place; only the last one is held.
printf '%s' "$summary"
summary=""
phase "ctest $BUILD (all)" ctest_held --test-dir "$BUILD" -j "$JOBS" --output-on-failure
print_phases
printf '%s' "$summary"
