#!/usr/bin/env bash
# Fails when an #include in src/ points up the library layering. Each folder under src/ is one
# library; a library may include itself and the libraries listed before it. The protocol
# library is standard C++ and includes no Qt header.
set -euo pipefail
cd "$(dirname "$0")/.."

LAYERS=(common protocol can sim ota params recording diagnostics ui control monitor app)

declare -A rank
for i in "${!LAYERS[@]}"; do rank[${LAYERS[$i]}]=$i; done

status=0
for dir in src/*/; do
    lib=$(basename "$dir")
    if [ -z "${rank[$lib]+x}" ]; then
        echo "layering: src/$lib is not in the table of scripts/check-layering.sh" >&2
        status=1
        continue
    fi
done

while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^/"]*\)\/.*/\1/p' <<<"${rest#*:}")
    [ -n "$target" ] || continue
    lib=$(cut -d/ -f2 <<<"$file")
    if [ -z "${rank[$target]+x}" ] || [ "${rank[$target]}" -gt "${rank[$lib]}" ]; then
        echo "layering: $file:$line: $lib may not include $target/" >&2
        status=1
    fi
done < <(grep -rn --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src)

if grep -rn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*<Q' src/protocol >&2; then
    echo "layering: src/protocol must not include Qt headers" >&2
    status=1
fi
exit $status
