#!/usr/bin/env bash
# tools/gen_thrift.sh: regenerate src/tolva/comm/observable/{ttypes,constants}.py
# from src/tolva/comm/observable.thrift (needs the Thrift compiler: apt-get install thrift-compiler).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
thrift --gen py -out "$out" "$root/src/tolva/comm/observable.thrift"
# The namespace puts the module at tolva/comm/observable/; its imports are absolute
# (thrift.*) or relative (.ttypes), so the two files work unchanged in the package.
cp "$out/tolva/comm/observable/ttypes.py" "$out/tolva/comm/observable/constants.py" \
   "$root/src/tolva/comm/observable/"
