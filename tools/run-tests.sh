#!/usr/bin/env bash
# `make test`: the package check, the ASan/UBSan build (only what the unit
# tests run: the target unit_tests) and the normal build (everything but the
# unit-test and fuzz programs: OSTREL_UNIT_IN_ALL=OFF), the unit tests under
# the sanitizers, then the rest of the normal build's tests: its layer probes
# JOBS at a time, then the scenarios SCENARIO_JOBS at a time (they
# wait on timers and peers more than they compute, each in namespaces of its
# own; those that count CPU or bound a timer tightly run alone: RUN_SERIAL).
# At the end it prints one line per phase with its wall time and the CPU
# seconds of what it ran (a figure a busy machine does not inflate much),
# then ctest's summary of the last run, which stays the last thing printed.
#
# Settings (from the Makefile): JOBS, SCENARIO_JOBS (twice JOBS on a machine
# of fewer than 4 cores, where the scenarios' waits leave cores idle; JOBS on
# a larger one, where twice as many side by side loads it enough to move the
# timing of those that share it), BUILD, ASAN_BUILD, WERROR (ON/OFF).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

JOBS=${JOBS:-$(nproc)}
BUILD=${BUILD:-build}
ASAN_BUILD=${ASAN_BUILD:-build-asan}
WERROR=${WERROR:-ON}
SCENARIO_JOBS=${SCENARIO_JOBS:-$((JOBS < 4 ? 2 * JOBS : JOBS))}

phases=()
summary=""

now() { date +%s.%N; }

# cpu_now: CPU_NOW, the CPU seconds (user + system) of the children this
# shell has waited for (`times` must run in this shell, not in a command
# substitution's).
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"' EXIT
CPU_NOW=0
cpu_now()
{
    times >"$cpu_file"
    CPU_NOW=$(awk 'END { # the last line: the children, "0m1.250s 0m0.310s"
        s = 0
        for (i = 1; i <= 2; i++) { split($i, p, "m"); s += p[1] * 60 + p[2] }
        printf "%.1f", s }' "$cpu_file")
}

print_phases()
{
    local p
    echo "== wall time and CPU seconds per phase"
    for p in "${phases[@]}"; do echo "$p"; done
}

# phase NAME CMD...: runs CMD, notes its wall time; a failure ends the run
# after the phase lines.
phase()
{
    local name=$1 t0 c0 rc
    shift
    t0=$(now)
    cpu_now
    c0=$CPU_NOW
    "$@"
    rc=$?
    cpu_now
    phases+=("$(awk -v n="$name" -v a="$t0" -v b="$(now)" -v c0="$c0" -v c1="$CPU_NOW" -v rc="$rc" 'BEGIN {
        printf "phase %-34s %8.1f s wall %9.1f s CPU%s", n, b - a, c1 - c0, rc ? "  (failed, exit " rc ")" : "" }')")
    if ((rc)); then
        print_phases
        [[ -n $summary ]] && printf '%s' "$summary"
        exit "$rc"
    fi
}

# build DIR TARGET CMAKE-OPTIONS...
build()
{
    local dir=$1 target=$2
    shift 2
    # Every part, also where `make demo` or `make install` configured the
    # folder with fewer.
    cmake -S . -B "$dir" -G Ninja -DOSTREL_WERROR="$WERROR" -DOSTREL_APP=ON -DOSTREL_TESTS=ON "$@" >/dev/null &&
        cmake --build "$dir" -j "$JOBS" --target "$target"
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

# The unit tests (label unit: the GoogleTest programs, the bounded fuzz runs,
# the application's archive) run once, in the ASan/UBSan tree: the same
# sources with the sanitizers' checks and the asserts on. The normal tree
# builds the daemon's code they test all the same, for the scenarios.
asan_ctest()
{
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest_held --test-dir "$ASAN_BUILD" -L unit -j "$JOBS" --output-on-failure
}

phase "package check" tools/install-deps.sh demo app tests
# The ASan/UBSan tree with line tables only (-g1): what the sanitizers' stack
# traces show (function, file and line), a fifth less compile time than -g.
# `make build-asan` puts the full debugging information back.
phase "build $ASAN_BUILD (ASan/UBSan, unit)" build "$ASAN_BUILD" unit_tests \
    -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
phase "build $BUILD" build "$BUILD" all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_UNIT_IN_ALL=OFF
phase "ctest $ASAN_BUILD (unit)" asan_ctest
# Each run's summary but the last is shown in place; the last one is held.
printf '%s' "$summary"
summary=""
phase "ctest $BUILD (layers)" ctest_held --test-dir "$BUILD" -L '^layers$' -j "$JOBS" --output-on-failure
printf '%s' "$summary"
summary=""
phase "ctest $BUILD (scenarios)" ctest_held --test-dir "$BUILD" -LE '^(unit|layers)$' -j "$SCENARIO_JOBS" \
    --output-on-failure
print_phases
printf '%s' "$summary"
