#!/usr/bin/env bash
# Runs the Python tests with the given interpreter; fails when they fail and also
# when the interpreter reports leaked nanobind objects at exit.
# Usage: tools/run_pytest.sh PYTHON [pytest args...]
set -uo pipefail
python="$1"
shift
here=$(cd "$(dirname "$0")/.." && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Run from outside the checkout so that the installed module is the one imported.
(cd / && "$python" -m pytest -p no:cacheprovider "$here/tests/python" "$@") 2> >(tee "$log" >&2)
status=$?
wait
if grep -q "nanobind: leaked" "$log"; then
  echo "FAILED: the interpreter reported leaked nanobind objects at exit" >&2
  exit 1
fi
exit $status
