"""The type stubs match the runtime (mypy.stubtest), and a user's program type-checks against them."""
import pathlib
import subprocess
import sys

import pytest

import tolva

# mypy is a test dependency, not a runtime one: without it there is nothing to check with.
pytest.importorskip("mypy")

HERE = pathlib.Path(__file__).parent / "typecheck"
CONFIG = HERE / "mypy.ini"


def stubbed_modules():
    """Every module of the installed package that ships a stub, so a new stub is checked from its first day."""
    root = pathlib.Path(tolva.__file__).parent
    names = []
    for stub in sorted(root.rglob("*.pyi")):
        parts = ("tolva",) + stub.relative_to(root).with_suffix("").parts
        names.append(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    return names


STUBBED = stubbed_modules()


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    cache = tmp_path_factory.mktemp("mypy_cache")

    def run(*args):
        # From a scratch directory, so nothing but the installed package can be found.
        return subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(CONFIG),
                               "--cache-dir", str(cache), *args],
                              capture_output=True, text=True, cwd=cache)
    return run


def test_every_stub_is_checked():
    assert {"tolva.core.wrappers.observable", "tolva.core.variables", "tolva.linalg"} <= set(STUBBED)


def test_stubs_match_the_runtime(tmp_path):
    # No allowlist: every stubbed module must match the runtime as it is.
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(CONFIG), *STUBBED],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_user_script_type_checks_and_runs(mypy_run):
    checked = mypy_run(str(HERE / "user_script.py"))
    assert checked.returncode == 0, checked.stdout + checked.stderr
    ran = subprocess.run([sys.executable, str(HERE / "user_script.py")], capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    assert "2j * (Z|[0])" in ran.stdout


@pytest.mark.parametrize("code, error", [
    ('Term(1.0, 3, [0])', 'Argument 2 to "Term" has incompatible type "int"; expected "str"'),
    ('len(Observable(2).terms)', 'Argument 1 to "len" has incompatible type'),     # None for Ising ones
    ('Observable(2).to_matrix(sparse=False).tocsr()', 'has no attribute "tocsr"'),  # dense is an ndarray
    ('Observable.sigma_x(0) ^ 2', 'Unsupported operand types for ^ ("Observable" and "int")'),
    ('Observable(2).dump(3)', 'Argument 1 to "dump" of "Observable" has incompatible type "int"'),
])
def test_misuse_is_reported(mypy_run, code, error):
    checked = mypy_run("-c", f"from tolva.core.wrappers.observable import Observable, Term\n{code}\n")
    assert checked.returncode == 1 and error in checked.stdout, checked.stdout
