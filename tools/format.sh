#!/usr/bin/env bash
# Formats every C and C++ file of the project with the repository's
# .clang-format, in place:
#   tools/format.sh            reformat
#   tools/format.sh --check    change nothing; list the files that differ and
#                              exit 1 when there is one
# The files are those git tracks (so never .cache/ or a build folder), C and
# C++ sources and headers only; generated tables (*.inc) keep the layout of
# the script that writes them.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case ${1:-} in
"") ;;
--check) check=1 ;;
*)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac

command -v clang-format >/dev/null || {
    echo "format: clang-format is not installed (tools/packages.txt)" >&2
    exit 2
}

mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
((${#files[@]})) || exit 0

if ((!check)); then
    printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format -i --style=file
    exit 0
fi

# One clang-format for every file (its output in order, so the files that
# differ are read off its warnings).
# (Without -Werror a difference is no failure: a failing exit is a real one.)
if ! out=$(clang-format --dry-run --style=file "${files[@]}" 2>&1); then
    awk '!/code should be clang-formatted/ && n++ < 20' <<<"$out" >&2
    echo "format: clang-format failed" >&2
    exit 2
fi
mapfile -t differ < <(sed -n 's/^\(.*\):[0-9]\+:[0-9]\+: warning: code should be clang-formatted.*/\1/p' <<<"$out" | sort -u)
if ((${#differ[@]})); then
    echo "format: ${#differ[@]} of ${#files[@]} files differ from .clang-format (tools/format.sh formats them):"
    printf '  %s\n' "${differ[@]}"
    exit 1
fi
echo "format: ${#files[@]} files as .clang-format has them"
