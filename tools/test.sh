#!/usr/bin/env bash
# The whole test suite, with all set-up on a fresh machine:
#   1. C++ tests (GoogleTest under ctest), warnings as errors;
#   2. the same C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. Python tests on this machine's Python;
#   4. the same Python tests under CPython 3.14 in a Debian testing userland
#      (made once with debootstrap in a cache folder outside the checkout).
# `tools/test.sh quick` runs steps 1 and 3 only, for an edit-compile-test loop.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$geom_root"
mode="${1:-all}"
jobs=$(nproc)

geom_build_tools
geom_apt_install libgtest-dev

cpp_suite() {  # build-dir, extra cmake args...
  local dir="$1"
  shift
  cmake -S . -B "$dir" -G Ninja -DGEOM_BUILD_TESTS=ON -DGEOM_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== C++ tests"
cpp_suite build/cpp

if [ "$mode" != quick ]; then
  echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  cpp_suite build/asan -DGEOM_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi

echo "== Python tests on $(${GEOM_PYTHON:-python3} --version)"
geom_install_module test
tools/run_pytest.sh "$geom_venv/bin/python" -q

if [ "$mode" != quick ]; then
  echo "== Python tests under CPython 3.14"
  userland=$(tools/py314_userland.sh)
  mkdir -p "$userland/opt/geom/src"
  # Copy the working tree in (not the build products), so the build there is its own.
  tar -C "$geom_root" --exclude=./build --exclude=./.venv --exclude=./.git --exclude=./out \
      -cf - . | tar -C "$userland/opt/geom/src" -xf -
  cp /etc/resolv.conf "$userland/etc/resolv.conf"
  # pip inside trusts what the host trusts (the host's CA bundle, which may hold a proxy's CA).
  host_ca="${PIP_CERT:-${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}}"
  cp "$host_ca" "$userland/etc/geom-host-ca.crt"
  mountpoint -q "$userland/proc" || mount -t proc proc "$userland/proc"
  trap 'umount "$userland/proc" 2>/dev/null || true' EXIT
  chroot "$userland" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
      PIP_CERT=/etc/geom-host-ca.crt SSL_CERT_FILE=/etc/geom-host-ca.crt PIP_DEFAULT_TIMEOUT=180 \
      PIP_DISABLE_PIP_VERSION_CHECK=1 ${HTTPS_PROXY:+HTTPS_PROXY=$HTTPS_PROXY} ${https_proxy:+https_proxy=$https_proxy} \
      /bin/bash /opt/geom/src/tools/in_userland.sh
fi
echo "== all tests passed"
