"""Faults of the module that the fuzz campaigns know about and steer around.

Each entry names a fault, says what goes wrong, and gives a short script that passes once the fault is
mended (it prints nothing and exits 0; it may crash, hang or raise today). While a name is in
KNOWN_FAULTS the campaigns skip (or count apart) exactly the inputs that reach it, and its script runs as
an expected failure; once mended, delete the name from KNOWN_FAULTS: the script becomes an ordinary
test and the campaigns feed those inputs again.
"""
import textwrap

# name -> what goes wrong today
KNOWN_FAULTS = {}


def known(name):
    """Whether the campaigns must still steer around the fault `name`."""
    if name not in REPROS:
        raise KeyError(f"no fault named {name!r}")
    return name in KNOWN_FAULTS


# name -> script that passes once the fault is mended. Run in a child with an address-space limit
# (see fuzz_harness.limit_memory), so a runaway allocation fails fast instead of swapping.
REPROS = {name: textwrap.dedent(code) for name, code in {
    "self-recursion": """
        from tolva.core.wrappers.observable import Observable
        for attr in ("constant_coeff", "_ising"):
            o = Observable(1)
            setattr(o, attr, o)
            for op in (lambda: -o, lambda: o * 2, lambda: o + 1, lambda: 1 - o, lambda: o == o):
                try:
                    op()
                except RecursionError:
                    pass
                else:
                    raise AssertionError("no RecursionError")
    """,
    "term-matrix-guard": """
        from fuzz_harness import peak_mb
        from tolva.core.wrappers.observable import Term
        before = peak_mb()
        for n, sparse in ((30, True), (40, False), (61, True), (10 ** 9, True)):
            try:
                Term(1.0, "X", [0]).to_matrix(n, sparse)
            except (MemoryError, ValueError):
                pass
            else:
                raise AssertionError(n)
        assert peak_mb() - before < 200, peak_mb() - before
    """,
    "huge-matrix-register": """
        import numpy as np
        from fuzz_harness import peak_mb
        from tolva.core.wrappers.observable import Observable
        before = peak_mb()
        try:
            Observable(2 ** 31, matrix=np.eye(2))
        except (MemoryError, ValueError):
            pass
        assert peak_mb() - before < 200, peak_mb() - before
    """,
    "systemerror-not-memoryerror": """
        import sys
        from tolva.core.wrappers.observable import Observable, Term

        class Hint:
            def __len__(self):
                return sys.maxsize
            def __iter__(self):
                return iter(())

        for call in (lambda: Term(1.0, "X", [0]).to_matrix(2 ** 62), lambda: Observable(1).set_terms(Hint())):
            try:
                call()
            except (MemoryError, ValueError, OverflowError):
                pass
    """,
    "trusted-length-hint": """
        from fuzz_harness import peak_mb
        from tolva.core.wrappers.observable import Observable, TermPool

        class Hint:
            def __len__(self):
                return 10 ** 8
            def __iter__(self):
                return iter(())

        before = peak_mb()
        o = Observable(1)
        o.set_terms(Hint())
        TermPool.from_terms(Hint())
        assert o.terms == []
        assert peak_mb() - before < 200, peak_mb() - before
    """,
    "huge-expression-power": """
        from tolva.comm.thrift_utils import serialize
        from tolva.core.variables import Variable
        from tolva.core.wrappers.observable import Observable
        data = serialize(Observable(1, constant_coeff=Variable("a") ** (10 ** 10)).to_thrift())[0]
        try:
            Observable.from_bytes(data)(a=10)
        except (ValueError, OverflowError, MemoryError):
            pass
    """,
    "record-typeerror": """
        from tolva.comm.observable.ttypes import Number, Observable as TObs, Term as TTerm
        from tolva.comm.thrift_utils import serialize
        from tolva.core.wrappers.observable import Observable, Term
        # term records missing a required field: the outer record is complete, a nested one is not
        for term in (TTerm(_coeff=None, op="X", qbits=[0]), TTerm(_coeff=Number(int_value=1), op=None, qbits=[0]),
                     TTerm(_coeff=Number(int_value=1), op="X", qbits=None)):
            bad = TObs(nbqbits=1, _terms=[term], _constant_coeff=Number(float_value=0.0))
            try:
                Observable.from_bytes(serialize(bad)[0])
            except ValueError:
                pass
            else:
                raise AssertionError(term)
    """,
    "op-qbits-mismatch": """
        from tolva.comm.observable.ttypes import Number, Observable as TObs, Term as TTerm
        from tolva.comm.thrift_utils import serialize
        from tolva.core.wrappers.observable import Observable
        bad = TObs(nbqbits=1, _terms=[TTerm(_coeff=Number(float_value=1.0), op="XYZ", qbits=[0])],
                   _constant_coeff=Number(float_value=0.0))
        try:
            Observable.from_bytes(serialize(bad)[0])
        except ValueError:
            pass
        else:
            raise AssertionError("accepted")
    """,
    "terms-cleared-mid-operation": """
        from tolva.core.wrappers.observable import Observable, Term
        from fuzz_harness import clearing_subclass_observable
        for op in (lambda s: s.to_matrix(), lambda s: Observable(1, pauli_terms=[Term(1.0, "Z", [0])]) * s):
            try:
                op(clearing_subclass_observable())
            except Exception as exc:
                assert not isinstance(exc, SystemError), exc
    """,
    "pauli-mult-big-phase": """
        import tolva.core.wrappers.observable as mod
        from tolva.core.wrappers.observable import Term
        saved = mod.pauli_mult
        mod.pauli_mult = lambda with_strings=True: lambda a, b: (10 ** 30, "X")
        try:
            product = Term(1, "X", [0]) * Term(1, "Z", [0])
        finally:
            mod.pauli_mult = saved
        assert product.coeff == 1e30, product.coeff
    """,
}.items()}
