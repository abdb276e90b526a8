#!/usr/bin/env bash
# Runs inside the CPython 3.14 userland: installs the module from the copied
# sources into a virtual environment kept there, then runs the Python tests.
set -euo pipefail
src=/opt/geom/src
venv=/opt/geom/venv
export PIP_CONSTRAINT="$src/tools/constraints.txt"
if [ ! -x "$venv/bin/python" ]; then
  python3.14 -m venv "$venv"
  "$venv/bin/pip" install -q --upgrade pip
fi
"$venv/bin/python" --version
"$venv/bin/pip" install -q "$src[test]"
"$src/tools/run_pytest.sh" "$venv/bin/python" -q
