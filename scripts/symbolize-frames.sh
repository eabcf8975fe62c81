#!/usr/bin/env bash
# Names the functions and source lines of the sanitizer stack frames in a test run's output.
# The AddressSanitizer run reads no debug information while it runs (symbolize=0: reading it to
# match the leak suppressions took a tenth of the run's processor time); its reports name each
# frame by module and offset, "#3 0x55d0c1 (/path/bin/x+0x1b2c3d)", and this prints every such
# line again with what addr2line makes of it, while the build is still there.
#   scripts/symbolize-frames.sh OUTPUT
set -uo pipefail
out=${1:?usage: symbolize-frames.sh OUTPUT}
[ -s "$out" ] || exit 0
command -v addr2line >/dev/null || { echo "symbolize-frames: addr2line is missing"; exit 0; }
frame='^(.*#([0-9]+) 0x[0-9a-f]+) +\(([^()+]+)\+(0x[0-9a-f]+)\)$'
grep -qE "$frame" "$out" || exit 0
echo "== sanitizer frames with their functions and lines"
# A report's frames in order; each is looked up once (a leak report repeats the same frames often).
declare -A seen
count=0
while IFS= read -r line; do
    if [[ $line =~ $frame ]]; then
        head=${BASH_REMATCH[1]} depth=${BASH_REMATCH[2]} module=${BASH_REMATCH[3]} offset=${BASH_REMATCH[4]}
        # Every frame below the first is a return address: the call is the instruction before it.
        ((depth > 0)) && offset=$(printf '0x%x' $((offset - 1)))
        key="$module+$offset"
        if [ -z "${seen[$key]+x}" ]; then
            seen[$key]=$(addr2line -f -C -i -p -e "$module" "$offset" 2>/dev/null | tr '\n' ';' | sed 's/;$//')
        fi
        echo "$head in ${seen[$key]:-?} ($key)"
        count=$((count + 1))
        # Past a few thousand frames the rest repeats what is already shown.
        ((count >= 3000)) && { echo "(more frames not shown)"; break; }
    elif [[ $line == *"ERROR: "*Sanitizer* || $line == *"runtime error:"* || $line == *"SUMMARY: "* ]]; then
        echo "$line"
    fi
done <"$out"
exit 0
