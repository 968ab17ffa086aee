#!/usr/bin/env bash
# Sets up, builds and runs every test: a normal build in which any warning fails, the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer (clang), then each fuzz target
# for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-30}
JOBS=$(nproc)
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

./scripts/install-deps.sh

echo "== Source format"
# Every C++ source must be as clang-format leaves it (.clang-format at the root).
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if ! clang-format --dry-run --Werror "${sources[@]}" >/dev/null 2>&1; then
    clang-format --dry-run "${sources[@]}" 2>&1 | grep 'warning:' | cut -d: -f1 | sort -u | sed 's/^/unformatted: /' >&2
    echo "run: clang-format -i on the files above" >&2
    exit 1
fi

echo "== Library layering"
./scripts/check-layering.sh

passed=0
run_ctest() {
    local dir=$1 log
    log=$(mktemp)
    if ! ctest --test-dir "$dir" -j"$JOBS" --timeout 600 2>&1 | tee "$log"; then
        echo "tests failed in $dir" >&2
        exit 1
    fi
    # "100% tests passed, 0 tests failed out of N"
    passed=$((passed + $(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)))
    rm -f "$log"
}

echo "== Normal build (warnings are errors)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_WERROR=ON >/dev/null
cmake --build build -j"$JOBS"
run_ctest build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DVELTRANE_WERROR=ON -DVELTRANE_SANITIZE=ON -DVELTRANE_BENCH=OFF >/dev/null
cmake --build build-asan -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan

echo "== Fuzz targets, ${FUZZ_SECONDS} s each"
for target in build-asan/bin/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus=build-asan/fuzz-corpus/$name
    mkdir -p "$corpus"
    echo "-- $name"
    "$target" "$corpus" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 \
        -artifact_prefix=build-asan/ 2>&1 | tail -n 3
    passed=$((passed + 1))
done

echo "all: ${passed} passed, 0 failed"
