#!/usr/bin/env bash
# Fails when an #include in src/ points up the library layering. Each folder under src/ is one
# library. LAYERS lists them from the lowest; folders joined by "|" are peers (feature folders)
# that may not include each other. A library may include itself and the libraries of lower
# layers. The protocol library is standard C++ and includes no Qt header.
set -euo pipefail
cd "$(dirname "$0")/.."

LAYERS=(common protocol can sim ota params recording diagnostics ui "control|monitor" app)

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

pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]'
while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]\([^/">]*\)\/.*/\1/p' <<<"${rest#*:}")
    [ -n "$target" ] || continue
    lib=$(cut -d/ -f2 <<<"$file")
    [ -n "${rank[$lib]+x}" ] || continue  # reported above
    # Headers of other projects (<QtCore/...>, <benchmark/...>) are not libraries of ours.
    if [ -z "${rank[$target]+x}" ]; then
        [[ ${rest#*:} == *'"'* ]] || continue
        echo "layering: $file:$line: $target/ is no library folder" >&2
        status=1
    elif [ "$target" != "$lib" ] && [ "${rank[$target]}" -ge "${rank[$lib]}" ]; then
        echo "layering: $file:$line: $lib may not include $target/" >&2
        status=1
    fi
done < <(grep -rnE --include='*.h' --include='*.cpp' "$pattern" src)

if grep -rniE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*<q' src/protocol >&2; then
    echo "layering: src/protocol must not include Qt headers" >&2
    status=1
fi
exit $status
