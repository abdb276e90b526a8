#!/usr/bin/env bash
# Makes, once, a Debian testing userland that carries CPython 3.14 and a compiler, and
# reuses it on later runs. It lives in a cache folder outside the checkout
# (GEOM_PY314_ROOT, default ~/.cache/geom/py314-testing). Prints the folder.
set -euo pipefail

root="${GEOM_PY314_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/geom/py314-testing}"
packages=python3.14,python3.14-dev,python3.14-venv,g++,make,ca-certificates

if [ -f "$root/.geom-ready" ]; then
  echo "$root"
  exit 0
fi

if ! command -v debootstrap >/dev/null 2>&1; then
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >&2
fi

# Use the Debian mirror the host's apt is already set up with.
mirror=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || { echo "no Debian mirror found in the host's apt sources" >&2; exit 1; }

partial="$root.partial"
rm -rf "$partial"
mkdir -p "$(dirname "$root")"
echo "debootstrap testing into $partial (first run only, several minutes)" >&2
debootstrap --variant=minbase --include="$packages" testing "$partial" "$mirror" >&2
rm -rf "$root"
mv "$partial" "$root"
touch "$root/.geom-ready"
echo "$root"
