# shellcheck shell=bash
# Cases that run side by side (source after netns.sh, use after h_init):
# case N runs in namespace cN, its description, output and exit code kept
# as $H_WORK/case.N.{what,out,rc}.

H_CASES=()
H_CASE_PIDS=()

# h_case N WHAT CMD...: CMD in cN, in the background.
h_case()
{
    local n=$1 what=$2
    shift 2
    H_CASES+=("$n")
    printf '%s' "$what" >"$H_WORK/case.$n.what"
    (
        h_exec c$n "$@" >"$H_WORK/case.$n.out" 2>&1
        echo $? >"$H_WORK/case.$n.rc"
    ) &
    H_CASE_PIDS+=($!)
}

# h_collect [FN]: waits for every case and counts each outcome; a failed case
# shows its output, then what FN N prints.
h_collect()
{
    local more=${1:-} n
    wait "${H_CASE_PIDS[@]}"
    for n in "${H_CASES[@]}"; do
        if [[ $(cat "$H_WORK/case.$n.rc" 2>/dev/null) == 0 ]]; then
            h_ok "$(cat "$H_WORK/case.$n.what")"
        else
            h_fail "$(cat "$H_WORK/case.$n.what")"
            sed 's/^/    /' "$H_WORK/case.$n.out"
            [[ -z $more ]] || "$more" "$n"
        fi
    done
}
