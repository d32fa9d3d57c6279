# Sourced by the scripts that run Python against the module in python/velmor.
#
# A module from the sanitizer tree (`make sanitize`, which `make test` runs) needs the
# AddressSanitizer runtime loaded before anything else in the interpreter: sanitizer_env preloads
# it, for the interpreter and every process the tests start (they inherit the environment). The
# C++ runtime is preloaded beside it: the sanitizer looks up the exception thrower when it
# starts, and the interpreter alone does not load that library. Leak checking stays off there:
# CPython keeps its objects until exit by design.
#
# usage: sanitizer_env MODULE; sets VELMOR_PRELOADED to what it preloaded (empty: a release module).
sanitizer_env() {
  VELMOR_PRELOADED=
  local libs asan cxx
  libs=$(ldd "$1")
  asan=$(awk '$1 ~ /^(libasan|libclang_rt\.asan-x86_64)\.so/ {print $3}' <<<"$libs")
  [ -n "$asan" ] || return 0
  cxx=$(awk '$1 ~ /^libstdc\+\+\.so/ {print $3}' <<<"$libs")
  VELMOR_PRELOADED="$asan $cxx"
  export LD_PRELOAD="$asan:$cxx${LD_PRELOAD:+:$LD_PRELOAD}"
  export ASAN_OPTIONS="detect_leaks=0:handle_sigill=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  # Instrumented frames are larger than a release build's (clang's more so): a deeply nested argument
  # would run the default 8 MiB stack out before the C recursion limit of CPython 3.12 and later.
  [ "$(ulimit -s)" = unlimited ] || [ "$(ulimit -s)" -ge 32768 ] || ulimit -s 32768
}
