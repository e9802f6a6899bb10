"""Module initialisation: one instance per process, failures reported and recoverable."""
import importlib
import subprocess
import sys
import textwrap

import pytest


def run(script):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_second_import_and_reload_give_the_same_module():
    import tolva.core.wrappers.observable as first

    term_class = first.Term
    del sys.modules["tolva.core.wrappers.observable"]
    second = importlib.import_module("tolva.core.wrappers.observable")
    assert second is first and second.Term is term_class
    assert importlib.reload(second) is first and first.Term is term_class


def test_pauli_tables():
    import numpy as np
    import scipy.sparse

    import tolva.core.wrappers.observable as mod
    from tolva.core.wrappers import observable_util

    assert list(mod._PAULI_MATS) == list(mod._PAULI_MATS_SP) == ["I", "X", "Y", "Z"]
    for letter in "XYZ":
        assert mod._PAULI_MATS[letter] is getattr(observable_util, "_" + letter)
    assert np.array_equal(mod._PAULI_MATS["I"], np.eye(2)) and mod._PAULI_MATS["I"].dtype.kind == "f"
    for letter, sparse in mod._PAULI_MATS_SP.items():
        assert isinstance(sparse, scipy.sparse.coo_array) and sparse.shape == (2, 2)
        assert np.array_equal(sparse.toarray(), mod._PAULI_MATS[letter])


def test_failed_sibling_import_then_recovery():
    out = run("""
        import sys, traceback, importlib.abc

        class Block(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == "tolva.core.wrappers.term_utils":
                    raise ImportError("term_utils blocked by the test")

        sys.meta_path.insert(0, Block())
        try:
            import tolva.core.wrappers.observable
        except ImportError as error:
            text = "".join(traceback.format_exception(type(error), error, error.__traceback__))
            assert "term_utils blocked by the test" in str(error), text
            assert "in init tolva.core.wrappers.observable" in text, text
        else:
            raise SystemExit("the import should have failed")
        assert "tolva.core.wrappers.observable" not in sys.modules
        sys.meta_path.pop(0)
        import tolva.core.wrappers.observable as mod
        print(mod.Term(1.0, "XI", [0, 1]).op, list(vars(mod))[-1])
    """)
    assert out.split() == ["X", "__test__"]


def test_missing_name_gives_pythons_import_error():
    out = run("""
        import tolva.core.wrappers.observable_util as util
        del util.pauli_mult
        try:
            import tolva.core.wrappers.observable
        except ImportError as error:
            print(error)
    """)
    assert out.startswith("cannot import name 'pauli_mult' from 'tolva.core.wrappers.observable_util'")


def test_one_interpreter_per_process():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    del interpreters
    out = run("""
        import _xxsubinterpreters as interpreters
        import tolva.core.wrappers.observable
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import tolva.core.wrappers.observable")
        except interpreters.RunFailedError as error:
            print(error)
    """)
    ours = "Interpreter change detected - this module can only be loaded into one interpreter per process."
    # From 3.12 an isolated interpreter (its own GIL) is refused by CPython itself before the module runs.
    cpython = "does not support loading in subinterpreters"
    assert ours in out or (sys.version_info >= (3, 12) and cpython in out), out
