#!/usr/bin/env bash
# Runs each fuzz target for a set time, on seeds the target writes with the project's own
# encoders plus the corpus kept from earlier runs. Any crash, sanitizer report, failed
# property, allocation above 1 GiB or input slower than the timeout is a finding: the
# input lands in BUILD/findings/NAME/ and the script exits non-zero.
#
# usage: fuzz/run.sh BUILD SECONDS [NAME...]
#   FUZZ_KEEP_CORPUS=0: seeds only, nothing kept; FUZZ_RUNS=N: stop each target after N
#   executions (or SECONDS, whichever comes first); FUZZ_TIMEOUT=S: slowest input allowed
#   (default 25 s; raise it when the machine is shared and the run is niced).
set -euo pipefail
build=$1
secs=$2
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(messages compression array_header text address order http_query records_blob spill_file
  ws_upgrade dashboard_http)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
status=0
passed=0
failed=0
for t in "${targets[@]}"; do
  bin=$build/fuzz_$t
  seeds=$build/seeds/$t
  findings=$build/findings/$t
  log=$build/logs/$t.log
  rm -rf "$seeds"
  mkdir -p "$seeds" "$findings" "$(dirname "$log")"
  "$bin" --write-seeds "$seeds" 2>/dev/null
  dirs=("$seeds")
  if [ "${FUZZ_KEEP_CORPUS:-1}" != 0 ]; then
    mkdir -p "$build/corpus/$t"
    dirs=("$build/corpus/$t" "$seeds")  # new inputs go to the first directory
  fi
  if "$bin" -max_total_time="$secs" -runs="${FUZZ_RUNS:--1}" -malloc_limit_mb=1024 -timeout="${FUZZ_TIMEOUT:-25}" \
      -print_final_stats=1 -artifact_prefix="$findings/" "${dirs[@]}" >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    took=$(sed -n 's/^stat::.*//; s/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
    echo "fuzz_$t: ${execs:-?} executions${took:+ in ${took}s}, no finding"
    passed=$((passed + 1))
  else
    echo "fuzz_$t: FINDING (input in $findings/, log $log)"
    tail -n 40 "$log"
    status=1
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
exit $status
