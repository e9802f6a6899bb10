#!/usr/bin/env bash
# tools/dist_check.sh PYTHON INTERPRETER: the packaging round trip (`make dist-check`).
#   PYTHON       the project venv's python (it has the build requirements)
#   INTERPRETER  the CPython that the fresh venv is made from
# The sdist must hold only files tracked by git; a wheel built from it in isolation is installed with
# its declared dependencies into a fresh venv in a scratch directory, and the suite runs there from a
# copy of tests/ and the README they check, so nothing of the source tree can be imported (the same
# two pytest runs as `make test`).
set -euo pipefail
python=$1 interpreter=$2
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$root"

"$python" -c 'import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])' "$scratch"
sdist=("$scratch"/*.tar.gz)
tar tzf "${sdist[0]}" | sed -n 's|^[^/]*/||p' | grep -v -x -e PKG-INFO -e '' | sort > "$scratch/sdist.txt"
untracked=$(git ls-files | sort | comm -23 "$scratch/sdist.txt" -)
if [ -n "$untracked" ]; then
    echo "the sdist holds files that git does not track:" >&2
    echo "$untracked" >&2
    exit 1
fi

"$python" -m pip wheel -q --no-deps -w "$scratch" "${sdist[0]}"
wheel=("$scratch"/*.whl)
"$python" - "${wheel[0]}" <<'PY'
import sys, zipfile
sources = [n for n in zipfile.ZipFile(sys.argv[1]).namelist() if n.endswith((".cpp", ".hpp"))]
sys.exit(f"the wheel holds C++ sources: {sources}" if sources else 0)
PY
"$interpreter" -m venv "$scratch/venv"
"$scratch/venv/bin/python" -m pip install -q --upgrade pip
"$scratch/venv/bin/python" -m pip install -q "${wheel[0]}[test]"

mkdir "$scratch/suite"
cp -r tests README.md "$scratch/suite/"
cd "$scratch/suite"
"$scratch/venv/bin/python" -m pytest -q -p no:cacheprovider tests
"$scratch/venv/bin/python" -O -m pytest -q -p no:cacheprovider tests/test_terms.py
