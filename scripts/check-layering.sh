#!/usr/bin/env bash
# Fails when an #include in src/ points up the library layering. Each folder under src/ is one
# library. LAYERS lists them from the lowest; folders joined by "|" are peers (feature folders)
# that may not include each other. A library may include itself and the libraries of lower
# layers. The protocol library is standard C++ and includes no Qt header.
set -euo pipefail
cd "$(dirname "$0")/.."

LAYERS=(common protocol can sim ota params recording diagnostics ui "control|monitor|flash|upgrade" app)

declare -A rank
for i in "${!LAYERS[@]}"; do
    IFS='|' read -ra peers <<<"${LAYERS[$i]}"
    for lib in "${peers[@]}"; do rank[$lib]=$i; done
done

status=0
for path in src/*; do
    lib=$(basename "$path")
    [ "$lib" = CMakeLists.txt ] && continue
    if [ ! -d "$path" ]; then
        echo "layering: $path: every source lives in a library folder" >&2
        status=1
    elif [ -z "${rank[$lib]+x}" ]; then
        echo "layering: src/$lib is not in the table of scripts/check-layering.sh" >&2
        status=1
    fi
done

# One pass over every include line: "file:line:text" in, one complaint per crossing out.
ranks=$(for lib in "${!rank[@]}"; do printf '%s=%s ' "$lib" "${rank[$lib]}"; done)
if ! grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^/">]+/' src |
    awk -v ranks="$ranks" '
        BEGIN { n = split(ranks, pairs, " "); for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); rank[kv[1]] = kv[2] } }
        {
            split($0, parts, ":"); file = parts[1]; line = parts[2]
            text = substr($0, length(file) + length(line) + 3)
            split(file, path, "/"); lib = path[2]
            if (!(lib in rank)) next  # reported above
            quoted = index(text, "\"") > 0
            sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]/, "", text); sub(/\/.*/, "", text)
            if (!(text in rank)) {
                # Headers of other projects (<QtCore/...>) are no libraries of ours.
                if (quoted) { print "layering: " file ":" line ": " text "/ is no library folder"; bad = 1 }
            } else if (text != lib && rank[text] >= rank[lib]) {
                print "layering: " file ":" line ": " lib " may not include " text "/"; bad = 1
            }
        }
        END { exit bad }' >&2; then
    status=1
fi

if grep -rniE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*<q' src/protocol >&2; then
    echo "layering: src/protocol must not include Qt headers" >&2
    status=1
fi
exit $status
