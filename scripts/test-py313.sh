#!/usr/bin/env bash
# Runs the Python tests that need no numpy under CPython 3.13, against the same abi3 module the
# system interpreter loads (python/velmor, put there by `make module` or `make sanitize`).
#
# Debian 12 ships no 3.13, so the interpreter is built from the next release's source package and
# kept outside the checkout, keyed by its version: only the first run on a machine builds it.
# Pure-Python dependencies come from the system's Debian packages, linked onto its path one by one
# (the whole dist-packages would bring 3.11-only compiled modules along).
#
#   scripts/test-py313.sh [pytest arguments]
#   PY313_CACHE=/var/cache/velmor  where the interpreters are kept
#   JOBS=N                         parallel jobs for the interpreter build (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD
cache=${PY313_CACHE:-/var/cache/velmor}
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"

src_list=/etc/apt/sources.list.d/velmor-trixie-src.sources

# The archive this machine already installs Debian from (the entry whose suite is the release's own
# codename), as "URI [keyring]": the source entry points at the same archive, so the project names
# no host of its own and a machine behind a mirror keeps using its mirror.
system_archive() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 1
  local files=()
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$src_list" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 1
  awk -v want="$codename" '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && enabled != "no" && (" " suites " ") ~ (" " want " ") &&
          (" " comps " ") ~ / main / && uris != "" && !found) {
        split(uris, u, " "); print u[1] (signed != "" ? " " signed : ""); found = 1
      }
      types = uris = suites = comps = signed = enabled = ""
    }
    FNR == 1 { flush() }
    /^[ \t]*#/ { next }
    FILENAME ~ /\.sources$/ {
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      if ($0 ~ /^[ \t]/) next  # a continued field (an inline key): not one we read
      key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^[ \t]+/, "")
      if (key == "types") types = $0; else if (key == "uris") uris = $0
      else if (key == "suites") suites = $0; else if (key == "components") comps = $0
      else if (key == "signed-by") signed = $0; else if (key == "enabled") enabled = tolower($0)
      next
    }
    $1 == "deb" {
      # One-line form: deb [options] uri suite components...
      i = 2; opts = ""
      if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
      if (match(opts, /signed-by=[^] ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
      types = "deb"; uris = $i; suites = $(i + 1); comps = ""
      for (j = i + 2; j <= NF; j++) comps = comps " " $j
      flush()
    }
    END { flush() }
  ' "${files[@]}"
}

if [ -z "$(apt-cache showsrc python3.13 2>/dev/null)" ]; then
  if [ ! -f "$src_list" ]; then
    read -r archive keyring < <(system_archive) || true
    [ -n "${archive:-}" ] || { echo "no Debian archive for this release in the apt sources" >&2; exit 1; }
    keyring=${keyring:-/usr/share/keyrings/debian-archive-keyring.gpg}
    # Source packages only: nothing from the next release can be installed through this entry.
    printf 'Types: deb-src\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: %s\n' \
      "$archive" "$keyring" | $sudo_cmd tee "$src_list" >/dev/null
  fi
  $sudo_cmd apt-get update -qq
fi
version=$(apt-cache showsrc python3.13 | awk '/^Version:/ {print $2}' | sort -V | tail -1)
[ -n "$version" ] || { echo "no source package for python3.13" >&2; exit 1; }
prefix="$cache/python3.13-$version"
python="$prefix/bin/python3.13"

if [ ! -f "$prefix/.complete" ]; then
  # Unpacking a source package needs dpkg-dev; ctypes (which the tests use) needs libffi.
  need=()
  for p in dpkg-dev libffi-dev libssl-dev zlib1g-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${need[@]}"
  fi
  $sudo_cmd mkdir -p "$cache"
  $sudo_cmd chown "$(id -u):$(id -g)" "$cache"
  work=$(mktemp -d "$cache/build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  start=$(date +%s)
  echo "building CPython 3.13 ($version) into $prefix"
  (cd "$work" && apt-get source -qq "python3.13=$version" >/dev/null)
  srcdir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'python3.13-*' | head -1)
  rm -rf "$prefix"
  (cd "$srcdir" &&
   ./configure -q --prefix="$prefix" --without-ensurepip >/dev/null &&
   make -s -j"${JOBS:-$(nproc)}" >/dev/null &&
   make -s altinstall >/dev/null)
  touch "$prefix/.complete"
  echo "CPython 3.13 built in $(( $(date +%s) - start )) s"
  rm -rf "$work"
  trap - EXIT
fi

# The system's pure-Python packages the tests and their runner import, in the interpreter's own
# site directory: the processes the tests start find them too.
site=$("$python" -c 'import site; print(site.getsitepackages()[-1])')
mkdir -p "$site"
dist=/usr/lib/python3/dist-packages
for p in pytest _pytest py.py pluggy iniconfig packaging attr attrs exceptiongroup cloudpickle dask toolz tlz fsspec partd locket yaml; do
  if [ -e "$dist/$p" ]; then ln -sfn "$dist/$p" "$site/$p"; fi
done

module=python/velmor/velmor.abi3.so
[ -f "$module" ] || { echo "no module at $module: run make module first" >&2; exit 1; }
export PYTHONPATH="$checkout/python"
# A module from the sanitizer tree needs its runtime loaded first.
. "$checkout/scripts/sanitizer-env.sh"
sanitizer_env "$module"
# numpy has no build for this interpreter here: the test files that import it are left out.
# Only a module-level import counts: a script inside a string that imports numpy is the test's own
# business (it skips itself).
ignores=()
for f in tests/python/test_*.py; do
  "$python" - "$f" <<'PY' || ignores+=("--ignore=$f")
import ast, sys
tree = ast.parse(open(sys.argv[1]).read())
names = [a.name for n in tree.body if isinstance(n, ast.Import) for a in n.names]
names += [n.module or "" for n in tree.body if isinstance(n, ast.ImportFrom)]
sys.exit(1 if any(m == "numpy" or m.startswith("numpy.") for m in names) else 0)
PY
done
start=$(date +%s)
rc=0
"$python" -m pytest -q -p no:cacheprovider -W "ignore::DeprecationWarning:_pytest.assertion.rewrite" "${ignores[@]}" tests/python "$@" || rc=$?
echo "Python tests under $("$python" -c 'import sys; print(sys.version.split()[0])') took $(( $(date +%s) - start )) s"
exit $rc
