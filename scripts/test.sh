#!/usr/bin/env bash
# Sets up, builds and runs every test: a normal build in which any warning fails, the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer (clang), then each fuzz target
# for a bounded time.
#
# The tests mostly wait on timers and leave the processors idle, so the sanitizer build runs
# while the normal tests run, and the fuzz targets while the sanitizer tests run; the build and
# the fuzzers run at the lowest priority so that the tests' timing does not suffer. At the end
# the time of each step is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-30}
JOBS=$(nproc)
# Most of a test's time is spent waiting, so several run per processor.
TEST_JOBS=${TEST_JOBS:-$((4 * JOBS))}
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

logs=$(mktemp -d)
# Background steps run in process groups of their own, ended with the script however it ends.
cleanup() {
    for pid_file in "$logs"/*.pid; do
        [ -e "$pid_file" ] && kill -- -"$(cat "$pid_file")" 2>/dev/null
    done
    rm -rf "$logs"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

times=()
# step NAME SECONDS: one row of the closing table.
step() { times+=("$(printf '%-44s %5d s' "$1" "$2")"); }
now() { date +%s; }
script_start=$(now)

# Runs a command in the background at the lowest priority, its output in a log and its
# duration beside it. `finish_background` waits for it and fails the run when it failed.
start_background() {
    local name=$1
    shift
    set -m
    (
        start=$(now)
        status=0
        nice -n 19 "$@" >"$logs/$name.log" 2>&1 || status=$?
        echo $(($(now) - start)) >"$logs/$name.time"
        exit $status
    ) &
    echo $! >"$logs/$name.pid"
    set +m
}
finish_background() {
    local name=$1 status=0
    wait "$(cat "$logs/$name.pid")" || status=$?
    rm "$logs/$name.pid"
    cat "$logs/$name.log"
    if [ $status -ne 0 ]; then
        echo "$name failed" >&2
        exit 1
    fi
}

t=$(now)
./scripts/install-deps.sh
step "install packages" $(($(now) - t))

t=$(now)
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
step "source format and library layering" $(($(now) - t))

passed=0
run_ctest() {
    local dir=$1 log
    log=$(mktemp)
    if ! ctest --test-dir "$dir" -j"$TEST_JOBS" --timeout 600 2>&1 | tee "$log"; then
        echo "tests failed in $dir" >&2
        exit 1
    fi
    # "100% tests passed, 0 tests failed out of N"
    passed=$((passed + $(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)))
    rm -f "$log"
}

t=$(now)
echo "== Normal build (warnings are errors)"
# Line tables are enough for a test's backtrace; full debug information makes the compile and
# the link much slower.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j"$JOBS"
step "normal build" $(($(now) - t))

echo "== Normal tests, while the sanitizer build runs"
t=$(now)
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DVELTRANE_WERROR=ON -DVELTRANE_SANITIZE=ON \
    -DVELTRANE_BENCH=OFF >/dev/null
start_background sanitizer-build cmake --build build-asan -j"$JOBS"
tests_start=$(now)
run_ctest build
step "normal tests" $(($(now) - tests_start))
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
finish_background sanitizer-build
step "sanitizer build (with the normal tests)" $(($(now) - t))

echo "== Sanitizer tests, while the fuzz targets run (${FUZZ_SECONDS} s each, ${JOBS} at a time)"
t=$(now)
fuzz_one() {
    local target=$1 name corpus
    name=$(basename "$target")
    corpus=build-asan/fuzz-corpus/$name
    mkdir -p "$corpus"
    "$target" "$corpus" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 \
        -artifact_prefix=build-asan/ >"$logs/fuzz-$name.log" 2>&1 || {
        echo "-- $name FAILED"
        cat "$logs/fuzz-$name.log"
        return 1
    }
    echo "-- $name"
    tail -n 3 "$logs/fuzz-$name.log"
}
export -f fuzz_one
export FUZZ_SECONDS logs
fuzz_targets=()
for target in build-asan/bin/fuzz_*; do
    [ -x "$target" ] && fuzz_targets+=("$target")
done
start_background fuzz bash -c \
    'printf "%s\n" "$@" | xargs -P "$0" -I{} bash -c "fuzz_one {}"' "$JOBS" "${fuzz_targets[@]}"
tests_start=$(now)
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan
step "sanitizer tests" $(($(now) - tests_start))
echo "== Fuzz targets"
finish_background fuzz
passed=$((passed + ${#fuzz_targets[@]}))
step "fuzz targets (with the sanitizer tests)" $(($(now) - t))

echo "== Step times"
step "sanitizer build alone" "$(cat "$logs/sanitizer-build.time")"
step "fuzz targets alone" "$(cat "$logs/fuzz.time")"
step "total" $(($(now) - script_start))
printf '%s\n' "${times[@]}"

echo "all: ${passed} passed, 0 failed"
