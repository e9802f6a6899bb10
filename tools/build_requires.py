"""tools/build_requires.py: prints the build requirements of pyproject.toml, one a line.

The Makefile builds without isolation (so the build directory is reused between builds) and installs
these first; pyproject.toml stays the one place where they are declared.
"""
import pathlib

try:
    import tomllib
except ModuleNotFoundError:  # CPython 3.10: pip carries the same parser
    from pip._vendor import tomli as tomllib

pyproject = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"
print("\n".join(tomllib.loads(pyproject.read_text())["build-system"]["requires"]))
