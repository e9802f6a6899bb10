"""Leaks: every operation, and every error path, repeated until one float per call would show.

Each case is a call made hundreds of times after a warm-up (leakcheck.growth_per_call): the Python
memory and the malloc memory it keeps must stay well below one float per call, and the reference
counts of its operands must come back. Operands are passed as arguments so their counts are checked.
"""
import copy
import ctypes
import functools

import dill
import numpy as np
import pytest

import tolva.core.wrappers.observable as mod
from leakcheck import MALLOC_BYTES_PER_CALL, PYTHON_BYTES_PER_CALL, _MALLINFO, assert_no_leak, growth_per_call
from tolva.comm.thrift_utils import serialize
from tolva.core.variables import Variable, heaviside
from tolva.core.wrappers.observable import Observable, Term
from tolva.opt import Ising

a, b, t = Variable("a"), Variable("b"), Variable("t")


def plain():
    return Observable(3, pauli_terms=[Term(1.0, "XZ", [0, 1]), Term(0.5j, "Y", [2]), Term(2, "ZZ", [0, 2])],
                      constant_coeff=1)


def other():
    return Observable(3, pauli_terms=[Term(2.0, "Z", [0]), Term(-1.5, "XY", [1, 2])], constant_coeff=0.25)


def symbolic():
    return Observable(2, pauli_terms=[Term(a * b, "Z", [1]), Term(heaviside(t, 0, 2), "X", [0])], constant_coeff=a)


def big_int():
    return Observable(2, pauli_terms=[Term(2 ** 70, "XX", [0, 1])], constant_coeff=-3 ** 50)


def ising():
    return Observable(2, ising=Ising([[0, 1.5], [0, 0]], [0.5, -1], 0.25))


def numpy_coefficients():
    return Observable(2, pauli_terms=[Term(np.float64(0.5), "X", [0]), Term(np.complex128(1j), "ZY", [0, 1])])


def to_bytes(obs):
    return serialize(obs.to_thrift())[0]


class Boom(Exception):
    pass


class Raising(float):
    """A coefficient whose arithmetic raises: the error leaves an operation half done."""

    def _raise(self, *args):
        raise Boom

    __mul__ = __rmul__ = __add__ = __radd__ = __sub__ = __rsub__ = __truediv__ = __neg__ = _raise
    __hash__ = float.__hash__


class Carrier:
    """Pickles as a call of a module loader on any bytes."""

    def __init__(self, loader, data):
        self.loader, self.data = loader, data

    def __reduce__(self):
        return self.loader, (self.data,)


def raises(exc, func, *args, **kwargs):
    try:
        func(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{func} did not raise {exc.__name__}")


@functools.lru_cache(maxsize=None)
def operands():
    x, z = plain(), other()
    return {
        "x": x, "z": z, "sym": symbolic(), "big": big_int(), "ising": ising(), "np": numpy_coefficients(),
        "t": Term(1.5, "XIZ", [0, 1, 2]), "u": Term(2j, "ZY", [1, 2]), "ts": Term(a * b, "XX", [0, 3]),
        "matrix": x.to_matrix(False), "ising_problem": Ising([[0, 1.5], [0, 0]], [0.5, -1], 0.25),
        "bytes": to_bytes(plain()), "sym_bytes": to_bytes(symbolic()), "big_bytes": to_bytes(big_int()),
        "ising_bytes": to_bytes(ising()), "term_bytes": serialize(Term(1.0, "XY", [0, 2]))[0],
        "bad_bytes": to_bytes(plain())[:-3], "terms": [Term(1.0, "X", [0]), Term(1.0, "X", [0]), Term(2.0, "Z", [1])],
        "raising": Term(Raising(1.0), "X", [0], False),
        "raising_obs": Observable(1, pauli_terms=[Term(1.0, "Z", [0]), Term(Raising(1.0), "X", [0], False)]),
    }


def literal(func):
    """Runs func with the names the fast paths stand in for rebound to equal copies."""
    def run(*args):
        saved = mod._PAULI_MATS, mod._PAULI_MATS_SP
        mod._PAULI_MATS, mod._PAULI_MATS_SP = dict(saved[0]), dict(saved[1])
        try:
            return func(*args)
        finally:
            mod._PAULI_MATS, mod._PAULI_MATS_SP = saved
    return run


def in_place(op):
    def run(x, y):
        x = copy.deepcopy(x)
        return op(x, y)
    return run


def _iadd(x, y):
    x += y


def _isub(x, y):
    x -= y


def _idiv(x, y):
    x /= y


# name -> (work, names of its operands)
CASES = {
    # construction
    "Term()": (lambda: Term(1.5, "XIZ", [0, 1, 2]), ()),
    "Term() symbolic": (lambda: Term(a * b + 1, "ZZ", [0, 1]), ()),
    "Term() big int": (lambda: Term(2 ** 70, "XY", [3, 4]), ()),
    "Observable(pauli_terms)": (lambda ts: Observable(3, pauli_terms=ts, constant_coeff=0.5), ("terms",)),
    "Observable(matrix)": (lambda m: Observable(3, matrix=m), ("matrix",)),
    "Observable(ising)": (lambda i: Observable(2, ising=i), ("ising_problem",)),
    "sigma_x/y/z": (lambda: (Observable.sigma_x(1, 3), Observable.sigma_y(0), Observable.z(2, 4)), ()),
    "deepcopy term": (copy.deepcopy, ("t",)),
    "deepcopy observable": (copy.deepcopy, ("x",)),
    "add_term": (lambda x, t: copy.deepcopy(x).add_term(t), ("x", "t")),
    "set_terms and terms setter": (lambda x, ts: (copy.deepcopy(x).set_terms(ts), setattr(copy.deepcopy(x), "terms", ts)),
                                   ("x", "terms")),
    "properties": (lambda x, i: (x.terms, x.type, x.constant_coeff, x.ising, i.ising, x.nbqbits), ("x", "ising")),
    "property setters": (lambda x, i: (setattr(copy.deepcopy(x), "constant_coeff", 2j),
                                       setattr(copy.deepcopy(x), "ising", i)), ("x", "ising_problem")),
    # term operations
    "term * term": (lambda t, u: t * u, ("t", "u")),
    "term == and hash": (lambda t, u: (t == u, t == t, hash(t)), ("t", "u")),
    "term predicates": (lambda t, u: (t.is_diag(), t.is_constant(), t.is_spin(), t.commute(u),
                                      t.compare_operators(u), t._check_term_validity()), ("t", "u")),
    "term shift_qbits and clean_up": (lambda t: (copy.deepcopy(t).shift_qbits(2), copy.deepcopy(t).clean_up()), ("t",)),
    "term to_matrix sparse": (lambda t: t.to_matrix(4), ("t",)),
    "term to_matrix dense": (lambda t: t.to_matrix(4, False), ("t",)),
    "term to_matrix literal": (literal(lambda t: (t.to_matrix(4), t.to_matrix(4, False))), ("t",)),
    # sums, products, scaling
    "obs + obs": (lambda x, z: x + z, ("x", "z")),
    "obs + number, number + obs": (lambda x: (x + 1, 1 + x, x + 0.5j), ("x",)),
    "obs - obs, obs - number, number - obs": (lambda x, z: (x - z, x - 1, 1 - x), ("x", "z")),
    "-obs": (lambda x: -x, ("x",)),
    "obs * obs": (lambda x, z: x * z, ("x", "z")),
    "obs * number, number * obs": (lambda x: (x * 2, 2 * x, x * 0.5j), ("x",)),
    "obs / number": (lambda x: x / 2, ("x",)),
    "obs += obs": (in_place(_iadd), ("x", "z")),
    "obs -= obs": (in_place(_isub), ("x", "z")),
    "obs /= number": (lambda x: in_place(_idiv)(x, 4), ("x",)),
    "symbolic and big-int arithmetic": (lambda s, g: (s * s, s + g, g * g, -s, s * 2), ("sym", "big")),
    "numpy coefficients": (lambda n, x: (n * n, n + x, n.to_matrix()), ("np", "x")),
    "ising arithmetic": (lambda i: (i + i, i - i, -i, 2 * i, i * 2), ("ising",)),
    "_observable_mult": (lambda x, z: mod._observable_mult(x, z), ("x", "z")),
    # tensor product, commutator, adjoints
    "obs ^ obs": (lambda x, z: x ^ z, ("x", "z")),
    "obs | obs": (lambda x, z: x | z, ("x", "z")),
    "dag, conj, transpose": (lambda x: (x.dag(), x.conj(), x.transpose()), ("x",)),
    "adjoints of numpy coefficients": (lambda n: (n.dag(), n.conj(), n.transpose()), ("np",)),
    # matrices and the diagonal
    "obs to_matrix sparse": (lambda x: x.to_matrix(), ("x",)),
    "obs to_matrix dense": (lambda x: x.to_matrix(False), ("x",)),
    "obs to_matrix literal": (literal(lambda x: (x.to_matrix(), x.to_matrix(False))), ("x",)),
    "get_diag_term": (lambda x: x.get_diag_term(), ("x",)),
    # parameters, rendering, comparison
    "substitution": (lambda s: (s(a=1.5, b=2, t=1), s(a=1)), ("sym",)),
    "get_variables": (lambda s: s.get_variables(), ("sym",)),
    "as_pulse": (lambda s: s.as_pulse(2.0), ("x",)),
    "str and repr": (lambda x, s, i: (str(x), repr(x), str(s), repr(i), str(i)), ("x", "sym", "ising")),
    "== and !=": (lambda x, z: (x == z, x == x, x != z, x == 1), ("x", "z")),
    "_isclose": (lambda: (mod._isclose(1.0, 1.0 + 1e-12), mod._isclose(a, a), mod._isclose(1j, 2)), ()),
    "shift_qbits": (lambda x: copy.deepcopy(x).shift_qbits(3), ("x",)),
    # serialization
    "to_thrift and serialize": (lambda x: serialize(x.to_thrift()), ("x",)),
    "Observable.from_bytes": (lambda d, s, g, i: [Observable.from_bytes(v) for v in (d, s, g, i)],
                              ("bytes", "sym_bytes", "big_bytes", "ising_bytes")),
    "Term.from_bytes": (lambda d: (Term.from_bytes(d), mod._term_from_bytes(d)), ("term_bytes",)),
    "dill round trip of observables": (lambda x, s, g, i: [dill.loads(dill.dumps(o)) for o in (x, s, g, i)],
                                       ("x", "sym", "big", "ising")),
    "dill round trip of terms": (lambda t, ts: [dill.loads(dill.dumps(v)) for v in (t, ts, [t, t])], ("t", "ts")),
    "from_thrift": (lambda d: Observable.from_thrift(mod.deserialize(mod.TObs(), d)), ("bytes",)),
    # error paths
    "error: term length mismatch": (lambda: raises((ValueError, AssertionError), Term, 1, "XY", [0]), ()),
    "error: qubit out of bound": (lambda t: raises(ValueError, Observable, 1, pauli_terms=[t]), ("t",)),
    "error: sigma out of bound": (lambda: raises((ValueError, AssertionError), Observable.sigma_x, 5, 2), ()),
    "error: terms and ising mixed": (lambda x, i: (raises(TypeError, lambda: x + i), raises(TypeError, lambda: i - x)),
                                     ("x", "ising")),
    "error: division by zero": (lambda x: raises(ZeroDivisionError, x.__truediv__, 0), ("x",)),
    "error: operand of a wrong type": (lambda x: (raises(TypeError, lambda: x * "text"),
                                                  raises(TypeError, lambda: x ^ "text"),
                                                  raises((TypeError, AttributeError), lambda: x + "text")), ("x",)),
    "error: unhashable observable": (lambda x: raises(TypeError, hash, x), ("x",)),
    "error: bad bytes": (lambda d: (raises(ValueError, Observable.from_bytes, d), raises(ValueError, Term.from_bytes, d),
                                    raises(ValueError, mod._observable_from_bytes, d)), ("bad_bytes",)),
    "error: bad bytes through dill": (lambda d: raises(ValueError, dill.loads,
                                                       dill.dumps(Carrier(mod._observable_from_bytes, d))),
                                      ("bad_bytes",)),
    "error: matrix of a non-spin term": (lambda: raises(NotImplementedError, Term(1, "A", [0], False).to_matrix, 1), ()),
    "error: matrix of an Ising observable": (lambda i: raises(NotImplementedError, i.to_matrix), ("ising",)),
    "error: matrix with free variables": (lambda s: raises(TypeError, s.to_matrix, False), ("sym",)),
    "error: register size not an int": (lambda t: raises(TypeError, t.to_matrix, 1.5), ("t",)),
    "error: arguments of the callable type": (lambda x: (raises(TypeError, x, 1), raises(TypeError, Term),
                                                         raises(TypeError, Term, 1, "X", [0], nope=1),
                                                         raises(TypeError, Term, 1, "X", [0], coefficient=2)), ("x",)),
    "error: shift by a non-int": (lambda x: raises(TypeError, copy.deepcopy(x).shift_qbits, "one"), ("x",)),
    "error: coefficient raising in products": (lambda r, o, x: (raises(Boom, r.__mul__, r), raises(Boom, lambda: x * o),
                                                                raises(Boom, lambda: o * o), raises(Boom, lambda: o * 2)),
                                               ("raising", "raising_obs", "x")),
    "error: coefficient raising in sums and adjoints": (lambda o: (raises(Boom, lambda: o + o), raises(Boom, lambda: -o),
                                                                   raises(Boom, lambda: o ^ o), raises(Boom, lambda: o | o)),
                                                        ("raising_obs",)),
    "error: add_term of a non-term": (lambda x: raises((TypeError, AttributeError), copy.deepcopy(x).add_term, None), ("x",)),
}


@pytest.mark.parametrize("name", list(CASES))
def test_no_leak(name):
    work, names = CASES[name]
    values = operands()
    assert_no_leak(work, tuple(values[n] for n in names))


def test_the_measure_sees_one_float_per_call():
    kept = []
    python, _, _ = growth_per_call(lambda: kept.append(float(len(kept))), warmup=10)
    assert python >= PYTHON_BYTES_PER_CALL and python >= 24
    if _MALLINFO is None:
        pytest.skip("glibc's malloc counters are not available here")
    malloc = ctypes.CDLL(None).malloc
    malloc.restype, malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    _, c_heap, _ = growth_per_call(lambda: kept.append(malloc(16)), warmup=10)  # never freed: 200 kB at most
    assert c_heap >= MALLOC_BYTES_PER_CALL and c_heap >= 16


def test_the_measure_sees_a_reference_kept():
    kept = []
    term = Term(1.0, "X", [0])
    _, _, changed = growth_per_call(kept.append, (term,), calls=20, rounds=1, warmup=5)
    assert changed[0] >= 20


def entry_points():
    """(label, call) for every member of Term and Observable, each called with None for every required
    argument: mostly the refusals, and whatever the members accept."""
    import inspect

    def required(func):
        try:
            params = inspect.signature(func).parameters.values()
        except (TypeError, ValueError):
            return 1
        return sum(p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) for p in params)

    makers = {Term: lambda: Term(1.5, "XZ", [0, 2]), Observable: plain}
    points = []
    for cls, make in makers.items():
        for name, raw in vars(cls).items():
            if name.startswith("__") and name not in {"__init__", "__mul__", "__eq__", "__add__", "__sub__",
                                                       "__rsub__", "__radd__", "__rmul__", "__truediv__",
                                                       "__iadd__", "__isub__", "__itruediv__", "__xor__", "__or__",
                                                       "__call__", "__deepcopy__", "__neg__", "__str__", "__repr__"}:
                continue
            label = f"{cls.__name__}.{name}"
            if isinstance(raw, property):
                points.append((label + " get", lambda make=make, name=name: getattr(make(), name)))
                if raw.fset is not None:
                    points.append((label + " set None", lambda make=make, name=name: setattr(make(), name, None)))
            elif isinstance(raw, (classmethod, staticmethod)):
                func = getattr(cls, name)
                points.append((label, lambda func=func, n=required(func): func(*[None] * n)))
            elif callable(raw):
                n = max(required(raw) - 1, 0)
                points.append((label, lambda make=make, raw=raw, n=n: raw(make(), *[None] * n)))
    for name, value in vars(mod).items():
        if type(value) is type(mod._isclose):
            points.append((name, lambda value=value, n=required(value): value(*[None] * n)))
    return points


ENTRY_POINTS = dict(entry_points())


@pytest.mark.parametrize("name", list(ENTRY_POINTS))
def test_no_leak_when_an_entry_point_gets_none(name):
    call = ENTRY_POINTS[name]

    def work():
        try:
            call()
        except Exception:
            pass

    assert_no_leak(work, calls=100, warmup=50)


def test_the_measure_sees_a_term_kept_by_the_pool(monkeypatch):
    # A pool that keeps every term it is given: each construction then leaks one small Term.
    from tolva.core.wrappers import term_utils

    kept = []

    class KeepingPool(term_utils._PyTermPool):
        def add_term(self, term):
            kept.append(term)
            return super().add_term(term)

    monkeypatch.setattr(mod, "TermPool", KeepingPool)
    python, _, _ = growth_per_call(lambda: Observable.sigma_z(0), warmup=10)
    assert python >= 10 * PYTHON_BYTES_PER_CALL
