#!/usr/bin/env bash
# The whole test suite, with all set-up on a fresh machine:
#   1. C++ tests (GoogleTest under ctest), warnings as errors;
#   2. the same C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. Python tests on this machine's Python;
#   4. the same Python tests with the module built with AddressSanitizer and
#      UndefinedBehaviorSanitizer (its own build folder and virtual environment);
#   5. the same Python tests under CPython 3.14 in a Debian testing userland
#      (made once with debootstrap in a cache folder outside the checkout);
#   6. the documentation site (tools/docs.sh), warnings as errors.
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

# The module built with both sanitizers into its own environment, then the Python tests
# with the sanitizer runtime (and libstdc++, whose __cxa_throw the runtime's interceptor
# needs) preloaded into the interpreter and every child process it starts. pytest
# captures sys-level output only, so that a report that stops the process reaches the log.
sanitized_python_suite() {
  local venv="$geom_root/build/asan-venv"
  if [ ! -x "$venv/bin/python" ]; then
    "${GEOM_PYTHON:-python3}" -m venv "$venv"
    "$venv/bin/pip" install -q --upgrade pip
  fi
  "$venv/bin/pip" install -q "$geom_root[test]" -C cmake.define.GEOM_SANITIZE=ON \
      -C cmake.build-type=RelWithDebInfo -C "build-dir=build/asan-py/{wheel_tag}"
  local preload
  preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
  preload="$preload:$(g++ -print-file-name=libstdc++.so)"
  local start=$SECONDS
  LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
      tools/run_pytest.sh "$venv/bin/python" -q --capture=sys
  echo "== sanitized Python tests took $((SECONDS - start)) s"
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
  echo "== Python tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  sanitized_python_suite
  echo "== Python tests under CPython 3.14"
  userland=$(tools/py314_userland.sh)
  # Copy the working tree in (not the build products), so the build there is its own; what
  # an earlier run copied goes first, so that no file removed since is tested.
  rm -rf "$userland/opt/geom/src"
  mkdir -p "$userland/opt/geom/src"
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
  echo "== documentation site"
  tools/docs.sh
fi
echo "== all tests passed"
