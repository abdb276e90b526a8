#!/usr/bin/env bash
# Refreshes tools/constraints.txt, the one lock of every Python package the tests, the demo
# and the benchmarks install (each extra of pyproject.toml, the build requirements and pip
# itself), resolved for every Python the suite runs (this machine's and CPython 3.14) in one
# file with markers where they differ. tools/test.sh, tools/demo.sh and tools/bench.sh
# install from it through PIP_CONSTRAINT; `pip install .` for users keeps the ranges.
#
# Run it after changing a dependency or an extra in pyproject.toml (pins that still fit
# stay), or as `tools/lock.sh --upgrade` to take newer releases on purpose; then run
# tools/test.sh and commit the lock with the change.
# The resolver is uv, pinned here and installed into build/lock-venv.
set -euo pipefail
source "$(dirname "$0")/common.sh"
unset PIP_CONSTRAINT  # the resolver is installed from its own pin, not from the lock it refreshes
cd "$geom_root"
uv_version=0.14.0
venv="$geom_root/build/lock-venv"
if [ ! -x "$venv/bin/uv" ] || [ "$("$venv/bin/uv" --version | cut -d' ' -f2)" != "$uv_version" ]; then
  "${GEOM_PYTHON:-python3}" -m venv "$venv"
  "$venv/bin/pip" install -q "uv==$uv_version"
fi
inputs=$(mktemp --suffix=.in)
trap 'rm -f "$inputs"' EXIT
# The build requirements, as pyproject.toml states them, and pip.
"$venv/bin/python" - "$inputs" <<'PY'
import sys, tomllib
with open("pyproject.toml", "rb") as f:
    requires = tomllib.load(f)["build-system"]["requires"]
with open(sys.argv[1], "w") as out:
    out.write("\n".join([*requires, "pip"]) + "\n")
PY
# Resolved once for every Python from 3.11 on (markers split a package where its releases
# differ between versions). Pins already in the lock stay where they still fit, unless
# `tools/lock.sh --upgrade` asks for the newest releases of everything.
cp tools/constraints.txt tools/constraints.txt.new 2>/dev/null || true
"$venv/bin/uv" pip compile pyproject.toml "$inputs" --all-extras --universal --python-version 3.11 \
    --no-header --quiet "$@" -o tools/constraints.txt.new
{
  echo "# The lock of the test, demo and benchmark environments: refreshed by tools/lock.sh"
  echo "# (read it for when), installed through PIP_CONSTRAINT by the project's scripts."
  grep -v -E '^\s+# via .*/tmp/|^\s+# via -r /tmp/' tools/constraints.txt.new | sed -e "s|$geom_root/||g" -e "s|(/tmp/[^)]*)|(build requirements)|g"
} > tools/constraints.txt
rm -f tools/constraints.txt.new
echo "tools/constraints.txt: $(grep -c '==' tools/constraints.txt) pins"
