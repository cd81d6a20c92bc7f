#!/usr/bin/env bash
# clang-tidy (the checks in .clang-tidy) over the C and C++ sources a change
# touches (tools/changed.sh), with the flags of a configured build's
# compile_commands.json; a header is checked through the sources that
# include it. Exits non-zero on any finding.
#   tools/tidy.sh [BUILD]        BUILD: the build folder (build)
#   tools/tidy.sh BUILD FILE...  those files instead
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift || true
db=$build/compile_commands.json
[[ -f $db ]] || {
    echo "tidy: no $db (configure the build first)" >&2
    exit 2
}
command -v clang-tidy >/dev/null || {
    echo "tidy: clang-tidy is not installed (tools/packages.txt)" >&2
    exit 2
}
if (($#)); then
    candidates=("$@")
else
    mapfile -t candidates < <(tools/changed.sh | grep -E '\.(c|cc|cpp)$' || true)
fi
# Only sources the build compiles (a file of a part not configured is left
# out); the database names them by absolute path.
files=()
for f in "${candidates[@]}"; do
    abs=$(realpath -m "$f")
    grep -qF "\"file\": \"$abs\"" "$db" && files+=("$abs")
done
if ((${#files[@]} == 0)); then
    echo "tidy: no changed source to check"
    exit 0
fi
echo "tidy: ${#files[@]} source(s)"
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "${JOBS:-$(nproc)}" clang-tidy -p "$build" --quiet
