#!/usr/bin/env bash
# The demo, with all set-up on a fresh machine: installs the module (and the demo's
# dependencies: matplotlib, scikit-image, trimesh) into .venv, then runs examples/demo.py.
# Output goes to out/ (slices, 3D picture, tank.glb); `tools/demo.sh --docs docs` also
# refreshes the pictures of the docs pages.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$geom_root"
geom_build_tools
geom_install_module demo
"$geom_venv/bin/python" examples/demo.py "$@"
