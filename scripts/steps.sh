# Step timing for the set-up, build and test scripts (sourced, not run).
#   kd_step NAME COMMAND...   runs COMMAND; when KD_STEP_LOG names a file, appends "NAME<TAB>seconds<TAB>status"
#   kd_steps_report           prints the steps of KD_STEP_LOG as a table
kd_step() {
    local name=$1 start status=0
    shift
    start=$(date +%s)
    "$@" || status=$?
    if [ -n "${KD_STEP_LOG:-}" ]; then
        printf '%s\t%s\t%s\n' "$name" "$(($(date +%s) - start))" "$status" >>"$KD_STEP_LOG"
    fi
    return $status
}

kd_steps_report() {
    [ -n "${KD_STEP_LOG:-}" ] && [ -s "$KD_STEP_LOG" ] || return 0
    echo "== step times (load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores)"
    awk -F'\t' '{ t += $2; printf "%-34s %6d s%s\n", $1, $2, ($3 == 0 ? "" : "  (exit " $3 ")") }
                END { printf "%-34s %6d s\n", "total", t }' "$KD_STEP_LOG"
}

# The twenty slowest tests of a ctest run whose output is in $1.
kd_slowest_tests() {
    [ -s "$1" ] || return 0
    echo "== twenty slowest tests"
    sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' "$1" |
        sort -rn | awk 'NR <= 20 { printf "%8.1f s  %s\n", $1, $2 }'
}

# What the failed tests of a ctest run whose output is in $1 said: their result lines and each
# Google Test failure with the lines after it, so that the end of a run's log shows why it failed.
kd_failed_tests() {
    [ -s "$1" ] && grep -qE '\*\*\*(Failed|Timeout|Exception)' "$1" || return 0
    echo "== failed tests"
    grep -E '^ *[0-9]+/[0-9]+ Test *#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$1" | head -20
    awk '/: Failure$/ { n = 10 } n > 0 && /^\[/ { n = 0 } n > 0 { print; n-- }' "$1" | head -80
}
