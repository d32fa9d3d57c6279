#!/usr/bin/env bash
# Times the whole CI run (.ci/run) as a new 2-core CI machine sees it: a fresh clone of the
# committed tree, the compiler cache off, pinned to two cores. Prints the wall and CPU time
# (user + system, the process and everything it waited for) of each command .ci/run runs,
# whatever it is, and below each the `make`, `ninja` (a build tree's compile and link) and
# `ctest` calls inside it; then, per build tree, the compile and link steps from ninja's log,
# the slowest units first; then the whole run.
#
#   scripts/ci-time.sh [REV]       REV defaults to HEAD; uncommitted changes are not measured
#
# CI_TIME_CORES (default 0,1) picks the cores; CI_TIME_KEEP=1 keeps the clone for a look at
# the build trees. On a shared machine the CPU figures hold and the wall figures stretch: the
# wall time on two idle cores is about the CPU time over two (the build and the tests keep
# both busy), plus the stages that run one process at a time.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:-HEAD}
cores=${CI_TIME_CORES:-0,1}
work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-ci-time.XXXXXX")
if [ "${CI_TIME_KEEP:-0}" = 1 ]; then
  echo "clone kept in $work"
else
  trap 'rm -rf "$work"' EXIT
fi

git clone -q --no-hardlinks "$repo" "$work/velmor"
git -C "$work/velmor" checkout -q --detach "$(git -C "$repo" rev-parse "$rev")"

# Both timers read the CPU time of the children a shell has waited for from /proc (fields 16
# and 17 of its stat line, in clock ticks), so no timing process sits between a tool and
# whatever calls it.
cat > "$work/cputime.bash" <<'BASH'
__ci_tick=$(getconf CLK_TCK)
__ci_cpu() {  # CPU seconds (x100) of this shell's waited-for children into __ci_c
  local stat fields
  read -r stat < /proc/$$/stat
  read -r -a fields <<< "${stat##*) }"
  __ci_c=$(( (fields[13] + fields[14]) * 100 / __ci_tick ))
}
__ci_now() { __ci_t=${EPOCHREALTIME/./}; __ci_t=$((__ci_t / 10000)); }  # wall in 1/100 s
__ci_line() {  # start-key depth label wall-centis cpu-centis [rc]
  local rc=${6:-0} flag=""
  [ "$rc" = 0 ] || flag="  (failed)"
  printf '%s %s %-*s%-*s %7d s wall %7d s CPU%s\n' "$1" "$2" $(( $2 * 2 )) "" $(( 44 - $2 * 2 )) "${3:0:$(( 44 - $2 * 2 ))}" \
    $(( ($4 + 50) / 100 )) $(( ($5 + 50) / 100 )) "$flag" >> "$CI_TIME_LOG"
}
BASH

# Each command of .ci/run itself: a DEBUG trap, loaded through BASH_ENV (which it clears at
# once, so the scripts .ci/run calls are not traced), closes the previous command's line when
# the next one starts, and the last one's when the script exits. Lines under a second are left
# out (exports, cd) unless they fail.
cat > "$work/stages.bash" <<'BASH'
unset BASH_ENV
source "$CI_TIME_DIR/cputime.bash"
__ci_stage=""
__ci_mark() {
  local rc=$2
  __ci_now; __ci_cpu
  if [ -n "$__ci_stage" ] && [ $(( __ci_t - __ci_t0 )) -ge 100 -o $(( __ci_c - __ci_c0 )) -ge 100 -o "$rc" != 0 ]; then
    __ci_line "$__ci_k0" 0 "$__ci_stage" $(( __ci_t - __ci_t0 )) $(( __ci_c - __ci_c0 )) "$rc"
  fi
  __ci_stage=$1 __ci_t0=$__ci_t __ci_c0=$__ci_c __ci_k0=${EPOCHREALTIME/./}
  return 0
}
# The trap also fires before the exit trap runs, naming the command that ended the script, at
# the exit trap's line 1: no line of the script (its line 1 is the #! line).
trap '[ $LINENO = 1 ] || __ci_mark "$BASH_COMMAND" 0' DEBUG
trap '__ci_mark "" $?' EXIT
BASH

# The tools inside a stage: a shim first on PATH for each (CMake records the ninja it finds, so
# its builds go through it too), run under its own name so that make's sub-makes find the shim.
mkdir -p "$work/bin"
cat > "$work/bin/shim" <<'BASH'
#!/usr/bin/env bash
tool=${0##*/}
real=$(PATH=${PATH#*:} command -v "$tool")
source "$CI_TIME_DIR/cputime.bash"
depth=$(( ${CI_TIME_DEPTH:-0} + 1 ))
key=${EPOCHREALTIME/./}
__ci_now; t0=$__ci_t
rc=0
( export CI_TIME_DEPTH=$depth; exec -a "$tool" "$real" "$@" ) || rc=$?
__ci_now; __ci_cpu
label="$tool $*"
[ "$tool" = make ] || label="$tool (${PWD##*/}) $*"
if [ $(( __ci_t - t0 )) -ge 100 ] || [ "$__ci_c" -ge 100 ] || [ $rc != 0 ]; then
  __ci_line "$key" "$depth" "$label" $(( __ci_t - t0 )) "$__ci_c" "$rc"
fi
exit $rc
BASH
chmod +x "$work/bin/shim"
for t in make ninja ctest; do cp "$work/bin/shim" "$work/bin/$t"; done
rm "$work/bin/shim"

export CI_TIME_LOG="$work/stages.txt" CI_TIME_DIR="$work" CCACHE_DISABLE=1 PATH="$work/bin:$PATH"
: > "$CI_TIME_LOG"
rc=0
BASH_ENV="$work/stages.bash" /usr/bin/time -f "%e %U %S" -o "$work/total.txt" \
  taskset -c "$cores" "$work/velmor/.ci/run" > "$work/ci.log" 2>&1 || rc=$?

echo "cold .ci/run of $(git -C "$work/velmor" rev-parse --short HEAD) on cores $cores, compiler cache off:"
sort -n -k1,1 "$CI_TIME_LOG" | cut -d' ' -f3-
awk 'END {printf "%-44s %7.0f s wall %7.0f s CPU\n", "total", $1, $2 + $3}' "$work/total.txt"

# Each build tree's steps as ninja logged them (the last run of each output): on two busy cores
# a step's duration is about the CPU time of its compiler or linker.
for log in "$work"/velmor/*/.ninja_log; do
  [ -f "$log" ] || continue
  echo
  echo "$(basename "$(dirname "$log")"): ninja's steps"
  awk -F'\t' '!/^#/ {d[$4] = ($2 - $1) / 1000} END {for (o in d) print d[o] "\t" o}' "$log" | sort -rn > "$work/steps.tsv"
  awk -F'\t' '{k = ($2 ~ /\.o$/) ? "compile" : "link and other"; n[k]++; s[k] += $1}
    END {for (k in n) printf "  %-16s %4d steps %7.0f s\n", k, n[k], s[k]}' "$work/steps.tsv"
  echo "  slowest:"
  head -n "${CI_TIME_TOP:-8}" "$work/steps.tsv" | awk -F'\t' '{printf "  %7.1f s  %s\n", $1, $2}'
done
if [ $rc -ne 0 ]; then
  echo "CI FAILED (exit $rc); last lines of its log:"
  tail -n 40 "$work/ci.log"
fi
exit $rc
