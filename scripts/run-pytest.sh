#!/usr/bin/env bash
# Runs the Python tests against the module built into python/velmor.
# pytest's "no tests collected" (exit 5) counts as a pass only while there are no test files; a
# test skipped for a package that scripts/install-deps.sh installs fails.
# A module from the sanitizer tree gets its runtime preloaded (scripts/sanitizer-env.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
export PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
module=python/velmor/velmor.abi3.so
if [ -f "$module" ]; then
  . scripts/sanitizer-env.sh
  sanitizer_env "$module"
  if [ -n "$VELMOR_PRELOADED" ]; then echo "the module is built with the sanitizers: preloading $VELMOR_PRELOADED"; fi
fi
# Every package the tests import is one scripts/install-deps.sh installs: a test skipped for a
# missing one fails here (the CPython 3.13 leg, which has no numpy, skips them as it should).
/usr/bin/python3 -m pytest -q --require-installed tests/python "$@"
rc=$?
if [ $rc -eq 5 ] && [ -z "$(find tests/python -name 'test_*.py' -print -quit)" ]; then
  echo "no Python tests yet"
  exit 0
fi
exit $rc
