#!/usr/bin/env bash
# Prints the best CPython on this machine: free-threaded 3.14, free-threaded 3.13, then the
# newest of 3.14 down to 3.11, looking on PATH and in pyenv's versions folder.
# With a version argument (such as 3.11, or 3.13t for the free-threaded build) it prints an
# interpreter of that version only; with --all, one interpreter of each version and build
# found, best first.
set -u
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
all="3.14t 3.13t 3.14 3.13 3.12 3.11"
candidates() {  # $1: executable name such as python3.13t
  command -v "$1" 2>/dev/null
  ls -d "$pyenv_root"/versions/*/bin/"$1" 2>/dev/null | sort -rV
}
works() {  # $1: interpreter, $2: expected version, $3: 1 for free-threaded
  "$1" - "$2" "$3" <<'PY' 2>/dev/null
import sys, sysconfig
want, ft = sys.argv[1], sys.argv[2] == "1"
ok = f"{sys.version_info[0]}.{sys.version_info[1]}" == want
ok = ok and bool(sysconfig.get_config_var("Py_GIL_DISABLED")) == ft
sys.exit(0 if ok else 1)
PY
}
find_one() {  # $1: version such as 3.13 or 3.13t; prints the first interpreter of it
  local version=${1%t} ft=0 p
  [ "$version" != "$1" ] && ft=1
  for p in $(candidates "python$1"); do
    # A pyenv shim only forwards; prefer the real interpreters.
    case "$p" in */shims/*) continue ;; esac
    works "$p" "$version" "$ft" && { echo "$p"; return 0; }
  done
  return 1
}
case "${1:-}" in
  "") for v in $all; do find_one "$v" && exit 0; done ;;
  --all)
    found=1
    for v in $all; do find_one "$v" && found=0; done
    [ $found = 0 ] && exit 0 ;;
  *) find_one "$1" && exit 0 ;;
esac
case "${1:-}" in ""|--all) want="3.11 or newer" ;; *) want=$1 ;; esac
echo "no CPython $want found" >&2
exit 1
