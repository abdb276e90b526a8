# Shared set-up for the project's scripts: system packages, the host virtual
# environment with the module installed, and a pytest run that also fails on
# nanobind's leak report at interpreter exit.

geom_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
geom_venv="${GEOM_VENV:-$geom_root/.venv}"

# Installs Debian packages that are missing (root, as on every machine of this project).
geom_apt_install() {
  local missing=()
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Build tools on the host: a compiler, CMake, Ninja.
geom_build_tools() {
  command -v g++ >/dev/null 2>&1 || geom_apt_install g++
  command -v cmake >/dev/null 2>&1 || geom_apt_install cmake
  command -v ninja >/dev/null 2>&1 || geom_apt_install ninja-build
}

# Creates (once) the host virtual environment and installs the module with the given extras.
geom_install_module() {
  local extras="$1"
  local python="${GEOM_PYTHON:-python3}"
  if [ ! -x "$geom_venv/bin/python" ]; then
    echo "== creating $geom_venv"
    "$python" -m venv "$geom_venv"
    "$geom_venv/bin/pip" install -q --upgrade pip
  fi
  echo "== pip install .[$extras]"
  "$geom_venv/bin/pip" install -q "$geom_root[$extras]"
}
