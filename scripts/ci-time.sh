#!/usr/bin/env bash
# Times the whole CI run (.ci/run) as a new 2-core CI machine sees it: a fresh clone of the
# committed tree, the compiler cache off, pinned to two cores. Prints the wall and CPU time of
# each `make` stage that .ci/run calls, and of the whole run.
#
#   scripts/ci-time.sh [REV]       REV defaults to HEAD; uncommitted changes are not measured
#
# CI_TIME_CORES (default 0,1) picks the cores; CI_TIME_KEEP=1 keeps the clone for a look at
# the build trees (their .ninja_log holds each compile step's time).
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

# A `make` first on PATH that times each top-level call (one per stage of .ci/run). The times are
# on the last line of time's output (a failed command adds a line before them).
mkdir -p "$work/bin"
cat > "$work/bin/make" <<'EOF'
#!/usr/bin/env bash
[ -n "${CI_TIME_IN_MAKE:-}" ] && exec /usr/bin/make "$@"
export CI_TIME_IN_MAKE=1
t=$(mktemp)
rc=0
/usr/bin/time -f "%e %U %S" -o "$t" /usr/bin/make "$@" || rc=$?
awk -v s="make $*" -v rc="$rc" 'END {printf "%-28s %7.0f s wall %7.0f s CPU%s\n", s, $1, $2 + $3, (rc == 0 ? "" : "  (failed)")}' "$t" >> "$CI_TIME_LOG"
rm -f "$t"
exit $rc
EOF
chmod +x "$work/bin/make"

export CI_TIME_LOG="$work/stages.txt" CCACHE_DISABLE=1 PATH="$work/bin:$PATH"
: > "$CI_TIME_LOG"
rc=0
/usr/bin/time -f "%e %U %S" -o "$work/total.txt" \
  taskset -c "$cores" "$work/velmor/.ci/run" > "$work/ci.log" 2>&1 || rc=$?

echo "cold .ci/run of $(git -C "$work/velmor" rev-parse --short HEAD) on cores $cores, compiler cache off:"
cat "$CI_TIME_LOG"
awk 'END {printf "%-28s %7.0f s wall %7.0f s CPU\n", "total", $1, $2 + $3}' "$work/total.txt"
if [ $rc -ne 0 ]; then
  echo "CI FAILED (exit $rc); last lines of its log:"
  tail -n 40 "$work/ci.log"
fi
exit $rc
