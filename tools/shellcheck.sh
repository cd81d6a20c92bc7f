#!/usr/bin/env bash
# Runs shellcheck over the project's shell scripts: every tracked *.sh and
# every tracked file whose first line runs bash or sh (.ci/run, ...); with
# --changed only those a change touches (tools/changed.sh). Findings of
# severity warning and error fail; the notes and style hints below that
# (quoting a word that is one on purpose, a function only a trap calls) are
# left out. A finding that is wrong for a line is disabled on that line with
# `# shellcheck disable=SCnnnn # reason`.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v shellcheck >/dev/null || {
    echo "shellcheck: not installed (tools/packages.txt)" >&2
    exit 2
}
if [[ ${1:-} == --changed ]]; then
    list() { tools/changed.sh | tr '\n' '\0'; }
else
    list() { git ls-files -z; }
fi
scripts=()
while IFS= read -r -d '' f; do
    if [[ $f == *.sh ]]; then
        scripts+=("$f")
    elif [[ -f $f ]] && IFS= read -r first <"$f" 2>/dev/null && [[ $first =~ ^\#!.*[/\ ](ba)?sh([[:space:]]|$) ]]; then
        scripts+=("$f")
    fi
done < <(list)
((${#scripts[@]})) || {
    echo "shellcheck: no script to check"
    exit 0
}
shellcheck --severity=warning --format=gcc "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts clean"
