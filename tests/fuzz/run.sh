#!/bin/sh
# Builds every fuzz target with the fuzz preset (clang, libFuzzer, ASan,
# UBSan) and runs each for SECONDS over its seed corpus (corpus/NAME) plus
# what earlier runs found (build/fuzz/corpus/NAME). Prints executions,
# coverage and features per target; exits non-zero when any target found a
# crash, a leak, undefined behaviour, a broken invariant or a hang, whose
# input is then in build/fuzz/artifacts/.
#
#   tests/fuzz/run.sh [SECONDS] [NAME...]
#
# SECONDS defaults to 20; the names default to every target. NICE sets the
# niceness of the runs (default 0). SEED fixes libFuzzer's random seed, so
# that a short run repeats the same search (default: a new seed each run,
# which is what a campaign wants).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
seconds=${1:-20}
[ $# -gt 0 ] && shift
names=${*:-$(ls tests/fuzz/corpus)}
out=build/fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$out/artifacts" "$out/logs"
failed=""
summary=""
for name in $names; do
  mkdir -p "$out/corpus/$name"
  log="$out/logs/$name.log"
  if nice -n "${NICE:-0}" "$out/tests/fuzz/$name" -max_total_time="$seconds" -timeout=10 ${SEED:+-seed=$SEED} \
      -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
      -artifact_prefix="$out/artifacts/$name-" "$out/corpus/$name" "tests/fuzz/corpus/$name" \
      >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    failed="$failed $name"
    tail -n 40 "$log"
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  summary="$summary$(printf '%-22s %12s execs %6s cov %7s ft  %s' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result")
"
done
printf '%s' "$summary"
if [ -n "$failed" ]; then
  echo "fuzz: failures in:$failed (inputs in $out/artifacts/, logs in $out/logs/)" >&2
  exit 1
fi
