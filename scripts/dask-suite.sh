#!/usr/bin/env bash
# Runs one of Dask's own test suites (the installed Debian package's) once per scheduler and
# compares the outcomes test by test:
#   scripts/dask-suite.sh SUITE [PEER...] [-- PYTEST-ARGS...]
# SUITE: core, bag, array, dataframe, or a path under the dask package (e.g. array/tests/test_fft.py).
# PEER: threads (Dask's threaded scheduler), processes (Dask's multiprocessing one), local (an
# in-process velmor cluster), tcp (velmor worker processes over loopback TCP); default: threads local.
# The outcomes of each peer are compared with the first one's.
# Each run is limited to SUITE_TIMEOUT seconds (default 3600) and a test that hangs dumps every
# thread's stack after SUITE_HANG seconds (default 600). Logs and per-test outcomes go to
# SUITE_OUT (default /tmp/dask-suite-<suite>); PARALLEL=1 runs the peers at the same time.
# SUITE_MODULE_DIR (default python/ of this checkout) is where velmor is imported from (a copy there
# keeps a long run going while a build replaces the checkout's module).
# NAMES=1 makes every scheduler name a test may ask for ("sync", "threads", "processes", ...) the
# peer's scheduler too (Dask's assert_eq computes with "sync"); its output goes to <SUITE_OUT>-names.
# Not part of `make test` or CI: the array and dataframe suites take tens of minutes each.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dask_dir=$(/usr/bin/python3 -c 'import dask, os; print(os.path.dirname(dask.__file__))') || exit 1
suite=${1:?usage: scripts/dask-suite.sh SUITE [PEER...] [-- PYTEST-ARGS...]}
shift
case "$suite" in
  core) path=$dask_dir/tests ;;
  bag|array|dataframe) path=$dask_dir/$suite/tests ;;
  *) path=$dask_dir/$suite ;;
esac
peers=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do peers+=("$1"); shift; done
[ $# -gt 0 ] && shift
[ ${#peers[@]} -eq 0 ] && peers=(threads local)
name=$(echo "$suite" | tr '/' '_')
out=${SUITE_OUT:-/tmp/dask-suite-$name}
[ "${NAMES:-0}" = 1 ] && out=$out-names
export DASKSUITE_NAMES=${NAMES:-0}
mkdir -p "$out"

moddir=${SUITE_MODULE_DIR:-$here/python}
export PYTHONPATH="$moddir:$here/scripts/dask_suite${PYTHONPATH:+:$PYTHONPATH}"
module=$moddir/velmor/velmor.abi3.so
if [ -f "$module" ]; then
  . "$here/scripts/sanitizer-env.sh"
  sanitizer_env "$module"
fi

run_peer() {
  local peer=$1; shift
  local start=$(date +%s)
  (cd "$out" && DASKSUITE_PEER=$peer DASKSUITE_OUTCOMES="$out/$peer.outcomes" \
    timeout -k 30 "${SUITE_TIMEOUT:-3600}" /usr/bin/python3 -m pytest -p velmor_suite_plugin \
    -p no:cacheprovider -q -rfE -o faulthandler_timeout="${SUITE_HANG:-600}" "$path" "$@" \
    > "$out/$peer.log" 2>&1)
  local rc=$?
  echo "$peer: exit $rc, $(( $(date +%s) - start )) s: $(grep -E '^=*.*(passed|failed|error).* in [0-9.]+s' "$out/$peer.log" | tail -1)"
}

if [ "${PARALLEL:-0}" = 1 ]; then
  for p in "${peers[@]}"; do run_peer "$p" "$@" > "$out/$p.summary" & done
  wait
  for p in "${peers[@]}"; do cat "$out/$p.summary"; done
else
  for p in "${peers[@]}"; do run_peer "$p" "$@"; done
fi

# Per test: the outcomes that differ from the first peer's.
/usr/bin/python3 - "$out" "${peers[@]}" <<'PY'
import sys
out, peers = sys.argv[1], sys.argv[2:]
rank = {"passed": 0, "xpassed": 0, "skipped": 1, "xfailed": 1, "failed": 2, "error": 3}
runs = {}
used = {p: 0 for p in peers}
for p in peers:
    seen = {}
    try:
        for line in open("%s/%s.outcomes" % (out, p)):
            outcome, nodeid = line.rstrip("\n").split(" ", 1)
            used[p] += outcome.endswith("+")
            outcome = outcome.rstrip("+")
            if rank.get(outcome, 0) >= rank.get(seen.get(nodeid), -1):
                seen[nodeid] = outcome
    except FileNotFoundError:
        pass
    runs[p] = seen
for p in peers:
    if used[p]:
        print("%s: %d of %d tests computed through velmor" % (p, used[p], len(runs[p])))
base = peers[0]
for p in peers[1:]:
    diff = sorted(n for n in set(runs[base]) | set(runs[p]) if runs[base].get(n) != runs[p].get(n))
    print("%d tests differ between %s and %s%s" % (len(diff), base, p, ":" if diff else ""))
    for n in diff[:200]:
        print("  %s: %s, %s: %s  %s" % (base, runs[base].get(n, "not run"), p, runs[p].get(n, "not run"), n))
PY
