#!/usr/bin/env bash
# Prints the files a change touches, one a line: those that differ between
# the merge base with main (BASE=<rev> names another) and the working tree,
# committed or not, plus new untracked ones; deleted files are left out.
# Without a main to compare with (a clone of one branch) it prints nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

base=${BASE:-}
if [[ -z $base ]]; then
    for ref in main origin/main; do
        if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
            base=$(git merge-base HEAD "$ref") && break
        fi
    done
fi
[[ -n $base ]] || exit 0
{
    git diff --name-only --diff-filter=d "$base" --
    git ls-files --others --exclude-standard
} | sort -u
