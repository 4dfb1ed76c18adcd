#!/usr/bin/env bash
# Usage: tools/build_wheels.sh OUTDIR PYTHON...
# Makes the source distribution, builds from it a wheel for each interpreter given and has
# auditwheel repair each into a manylinux wheel; the sdist and the repaired wheels go to OUTDIR.
# Runs with the development environment first on PATH: its python (with pip, build and
# auditwheel), cmake and ninja do the work; the build requirements come from the package index.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OUTDIR PYTHON..." >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
shift
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python -m build --sdist --outdir "$work" .
sdist=$(echo "$work"/zevra-*.tar.gz)
for py in "$@"; do
  echo "building the wheel for $("$py" -c 'import sys; print(sys.executable, sys.version.split()[0])')"
  # pip, run for that interpreter, builds in an isolated environment of its own.
  python -m pip --python "$py" wheel -q --no-deps --wheel-dir "$work/built" "$sdist"
done
python -m auditwheel repair --wheel-dir "$out" "$work"/built/*.whl
cp "$sdist" "$out"
