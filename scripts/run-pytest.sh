#!/usr/bin/env bash
# Runs the Python tests against the module built into python/velmor.
# pytest's "no tests collected" (exit 5) counts as a pass only while there are no test files.
#
# A module from the sanitizer tree (`make sanitize`, which `make test` runs) needs the
# AddressSanitizer runtime loaded before anything else in the interpreter: the script then
# preloads it, for the interpreter and every process the tests start (they inherit the
# environment). The C++ runtime is preloaded beside it: the sanitizer looks up the exception
# thrower when it starts, and the interpreter alone does not load that library. Leak checking
# stays off there: CPython keeps its objects until exit by design.
set -uo pipefail
cd "$(dirname "$0")/.."
export PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
module=python/velmor/velmor.abi3.so
if [ -f "$module" ]; then
  libs=$(ldd "$module")
  asan=$(awk '$1 ~ /^(libasan|libclang_rt\.asan-x86_64)\.so/ {print $3}' <<<"$libs")
  if [ -n "$asan" ]; then
    cxx=$(awk '$1 ~ /^libstdc\+\+\.so/ {print $3}' <<<"$libs")
    echo "the module is built with the sanitizers: preloading $asan $cxx"
    export LD_PRELOAD="$asan:$cxx${LD_PRELOAD:+:$LD_PRELOAD}"
    export ASAN_OPTIONS="detect_leaks=0:handle_sigill=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    # Instrumented frames are larger than a release build's (clang's more so): a deeply nested argument
    # would run the default 8 MiB stack out before the C recursion limit of CPython 3.12 and later.
    [ "$(ulimit -s)" = unlimited ] || [ "$(ulimit -s)" -ge 32768 ] || ulimit -s 32768
  fi
fi
/usr/bin/python3 -m pytest -q tests/python "$@"
rc=$?
if [ $rc -eq 5 ] && [ -z "$(find tests/python -name 'test_*.py' -print -quit)" ]; then
  echo "no Python tests yet"
  exit 0
fi
exit $rc
