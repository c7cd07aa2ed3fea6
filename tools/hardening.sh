#!/usr/bin/env bash
# The hardening gates, after tools/test.sh: a clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer that runs every unit, page-script and integration test, then the
# libFuzzer targets of tests/fuzz, each over its whole corpus and then fuzzing for a bounded
# time. Any sanitizer report, failed test or fuzzer finding fails the run.
#   FUZZ_SECONDS  fuzzing time of each target (default 20)
#   --asan-only / --fuzz-only  run one gate
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash tools/install-deps.sh --hardening || exit 1

fuzz_seconds=${FUZZ_SECONDS:-20}
cores=$(nproc)
jobs=$(( cores / 2 ))
[ "$jobs" -ge 2 ] || jobs=2
clang=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo)
failed=()
want_asan=1 want_fuzz=1
case "${1:-}" in
  --asan-only) want_fuzz=0 ;;
  --fuzz-only) want_asan=0 ;;
esac

# Sanitizer reports use llvm-symbolizer for their stacks.
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14

asan_gate() {
  echo "== sanitizers: ASan + UBSan build (clang-14)"
  cmake -S . -B build-asan "${clang[@]}" -DVETMO_SANITIZE=address,undefined >/dev/null || return 1
  cmake --build build-asan -j"$cores" >/dev/null || { cmake --build build-asan -j1 2>&1 | tail -40; return 1; }
  local logs=build-asan/sanitizer-logs
  rm -rf "$logs" && mkdir -p "$logs"
  local status=0
  (cd build-asan && ctest --output-on-failure -j"$jobs") || status=1
  # Reports of processes that a test started, and of any test whose own exit hid one.
  if compgen -G "$logs/*" >/dev/null; then
    echo "== sanitizer reports:"
    for f in "$logs"/*; do
      echo "--- $(basename "$f")"
      head -60 "$f"
    done
    status=1
  else
    echo "== sanitizers: no report"
  fi
  return $status
}

fuzz_one() {
  # One target: each corpus input on its own (so every failing one is named), then fuzzing from a
  # scratch copy of the inputs that passed. Large inputs are replayed but not fuzzed from: a
  # mutation of a small header reaches every size the decoders take.
  local target=$1 dir=$2 seconds=$3 out=$4
  local name=${target%_fuzz}
  local corpus=$dir/tests/fuzz/corpus/$name
  local bin=$dir/build-fuzz/tests/fuzz/$target
  local work=$dir/build-fuzz/fuzz-work/$name
  rm -rf "$work" && mkdir -p "$work" "$dir/build-fuzz/fuzz-artifacts"
  local opts=(-rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=20
              -artifact_prefix="$dir/build-fuzz/fuzz-artifacts/$name-")
  local status=0 replayed=0
  : >"$out.replay"
  for f in "$corpus"/*; do
    [ -f "$f" ] || continue
    replayed=$((replayed + 1))
    if "$bin" "${opts[@]}" "$f" >>"$out.replay" 2>&1; then
      [ "$(stat -c %s "$f")" -le 65536 ] && cp "$f" "$work"/
    else
      echo "REGRESSION INPUT FAILED: $name/$(basename "$f")" >>"$out.replay"
      status=1
    fi
  done
  [ "$replayed" -gt 0 ] || { echo "no corpus in $corpus" >>"$out.replay"; status=1; }
  "$bin" "${opts[@]}" -max_len=65536 -max_total_time="$seconds" -print_final_stats=1 "$work" \
    >"$out.fuzz" 2>&1 || status=1
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out.fuzz" | tail -1)
  echo "$name ${runs:-0} $status $replayed" >"$out.result"
}
export -f fuzz_one

fuzz_gate() {
  echo "== fuzzing: libFuzzer build (clang-14, ASan + UBSan)"
  cmake -S . -B build-fuzz "${clang[@]}" -DVETMO_FUZZ=ON >/dev/null || return 1
  cmake --build build-fuzz -j"$cores" --target vetmo_fuzz_targets >/dev/null ||
    { cmake --build build-fuzz -j1 --target vetmo_fuzz_targets 2>&1 | tail -40; return 1; }
  local results=build-fuzz/fuzz-results
  rm -rf "$results" && mkdir -p "$results"
  local targets=()
  for src in tests/fuzz/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
  # A small quarantine keeps each fuzzer's memory near what the program itself allocates.
  export ASAN_OPTIONS=quarantine_size_mb=16:detect_leaks=1:halt_on_error=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  printf '%s\n' "${targets[@]}" |
    xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1" "$2" "$3" "$4"' _ {} "$root" "$fuzz_seconds" \
      "$root/$results/{}"
  local status=0
  echo "== fuzz executions (${fuzz_seconds} s of fuzzing each, after its whole corpus):"
  for t in "${targets[@]}"; do
    read -r name runs st replayed <"$results/$t.result" ||
      { name=${t%_fuzz}; runs=0; st=1; replayed=0; }
    printf '  %-20s %12s executions  %4s corpus inputs  %s\n' "$name" "$runs" "$replayed" \
      "$([ "$st" = 0 ] && echo ok || echo FAILED)"
    if [ "$st" != 0 ]; then
      grep -h -E "REGRESSION INPUT FAILED|property failed|ERROR: |SUMMARY|Test unit written" \
        "$results/$t.replay" "$results/$t.fuzz" | sort -u | head -20 | sed 's/^/      /'
      status=1
    fi
  done
  return $status
}

if [ "$want_asan" = 1 ]; then asan_gate || failed+=(sanitizers); fi
if [ "$want_fuzz" = 1 ]; then fuzz_gate || failed+=(fuzzing); fi
if [ ${#failed[@]} -ne 0 ]; then
  echo "hardening: FAILED: ${failed[*]}"
  exit 1
fi
echo "hardening: all gates passed"
