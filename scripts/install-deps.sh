#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing. Every package
# a test imports is here: scripts/run-pytest.sh fails a test skipped for a missing one.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config ccache lld
      libboost1.81-dev libboost-json1.81-dev libssl-dev ca-certificates
      liblz4-dev libzstd-dev zlib1g-dev libfmt-dev
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      python3 python3-dev python3-numpy python3-pandas python3-dask python3-cloudpickle python3-pytest
      clang-14 libclang-rt-14-dev chromium-headless-shell)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
