#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under address and undefined-behaviour
# sanitizers in build/fuzz and runs each for a bounded time. Installs clang and
# its runtime libraries when missing (Debian 12, as root).
#
#   scripts/fuzz.sh                    every target, 30 s each
#   GATEWAY_FUZZ_SECONDS=300 scripts/fuzz.sh frame    one target, longer
#
# Inputs libFuzzer finds worth keeping go to build/fuzz/corpus/<target> (not
# committed); the seeds in fuzz/corpus/<target> are read too. A crashing input
# is written into fuzz/corpus/<target>/ (crash-<hash>, leak-..., timeout-...),
# where the fuzz_replay_<target> ctest of every normal build replays it: commit
# it with the fix. Exits non-zero when any target failed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
seconds="${GATEWAY_FUZZ_SECONDS:-30}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(frame topic command)

# shellcheck source=scripts/deps.sh
source "$root/scripts/deps.sh"
gw_install_packages "${GW_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DGATEWAY_SANITIZE=address -DGATEWAY_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

failed=()
for t in "${targets[@]}"; do
    seeds="$root/fuzz/corpus/$t"
    work="$build/corpus/$t"
    mkdir -p "$work" "$seeds"
    echo "==> fuzz_$t for ${seconds}s"
    if ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        "$build/fuzz_$t" "$work" "$seeds" -max_total_time="$seconds" -timeout=10 \
        -artifact_prefix="$seeds/" -print_final_stats=1 >"$build/fuzz_$t.log" 2>&1; then
        grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build/fuzz_$t.log" | tail -2 || true
    else
        echo "fuzz_$t FAILED (log: $build/fuzz_$t.log); input kept in $seeds/:" >&2
        grep -E 'ERROR|invariant|Test unit written' "$build/fuzz_$t.log" >&2 || tail -30 "$build/fuzz_$t.log" >&2
        failed+=("$t")
    fi
done
if [ ${#failed[@]} -ne 0 ]; then
    echo "==> fuzzing found failures in: ${failed[*]}" >&2
    exit 1
fi
echo "==> no failures: ${targets[*]}"
