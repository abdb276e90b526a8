# Shared set-up for the project's scripts: system packages, the host virtual
# environment with the module installed, and a pytest run that also fails on
# nanobind's leak report at interpreter exit.

geom_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
geom_venv="${GEOM_VENV:-$geom_root/.venv}"
# Every pip install of the scripts, build environments included, takes the versions of the
# lock (tools/lock.sh refreshes it), so that a fresh machine tests what was tested here.
export PIP_CONSTRAINT="$geom_root/tools/constraints.txt"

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

# A fingerprint of everything `pip install .` builds from (sources, build files, the
# package, the lock) and of what it is asked for (extras, interpreter): when it equals the one
# recorded at the last install into the environment, installing again would change nothing.
geom_source_stamp() {
  local extras="$1"
  {
    echo "extras=$extras"
    "$geom_venv/bin/python" -c 'import sys; print(sys.version)'
    (cd "$geom_root" && find CMakeLists.txt pyproject.toml tools/constraints.txt scene sdf mass python geom -type f \
        ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
  } | sha256sum | cut -d' ' -f1
}

# Creates (once) the host virtual environment and installs the module with the given extras,
# unless the installed one was built from these very sources with these extras.
geom_install_module() {
  local extras="$1"
  local python="${GEOM_PYTHON:-python3}"
  local stamp_file="$geom_venv/.geom-install-stamp"
  if [ ! -x "$geom_venv/bin/python" ]; then
    echo "== creating $geom_venv"
    "$python" -m venv "$geom_venv"
    "$geom_venv/bin/pip" install -q --upgrade pip
  fi
  local stamp
  stamp=$(geom_source_stamp "$extras")
  if [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ] \
      && (cd / && "$geom_venv/bin/python" -c 'import _geom, geom' 2>/dev/null); then
    echo "== .[$extras] is installed from these sources (stamp $stamp_file); not rebuilding"
    return 0
  fi
  echo "== pip install .[$extras]"
  rm -f "$stamp_file"
  "$geom_venv/bin/pip" install -q "$geom_root[$extras]"
  echo "$stamp" > "$stamp_file"
}
