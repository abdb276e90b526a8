#!/usr/bin/env bash
# The documentation site, built by Sphinx from docs/ into build/docs-html with warnings as
# errors (the API reference comes from the installed package's docstrings): installs the
# module with the test extra (which brings the docs extra) into .venv first, as tools/test.sh does.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$geom_root"
geom_build_tools
geom_install_module test
rm -rf build/docs-html
(cd / && "$geom_venv/bin/python" -m sphinx -W --keep-going -q -b html "$geom_root/docs" "$geom_root/build/docs-html")
echo "== docs site: build/docs-html/index.html"
