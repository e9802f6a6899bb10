"""The sibling modules of the observable extension: expressions, Pauli utilities, Ising
problems, schedules, the serializer metaclass and the package layout.

Pool and serialization tests are in test_sibling_pool.py and test_sibling_thrift.py.
None of these tests imports the extension.
"""

import doctest
import functools
import importlib.resources
import itertools
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import tolva.core
import tolva.core.variables
import tolva.core.wrappers.number
import tolva.core.wrappers.observable_util
import tolva.opt
from tolva.comm.observable.ttypes import Ising as TIsing
from tolva.comm.observable.ttypes import Observable as TObs
from tolva.comm.thrift_utils import deserialize
from tolva.core import Schedule
from tolva.core.variables import BaseArithmetic, Variable, heaviside
from tolva.core.wrappers.abstract_thrift_serializer import MetaAbstractThriftSerializer
from tolva.core.wrappers.observable_util import _X, _Y, _Z, build_pauli_string, pauli_decompose, pauli_mult
from tolva.opt import Ising

a, b, t = Variable("a"), Variable("b"), Variable("t")


# --- expressions -------------------------------------------------------------------------

FORMULAS = [
    lambda x, y: 2 * x + y,
    lambda x, y: x * (y + 1),
    lambda x, y: x - y - 3,
    lambda x, y: 1 - (x - y),
    lambda x, y: -x * y / 4,
    lambda x, y: x / (2 * y) + 1j,
    lambda x, y: x ** 2 - y ** 3,
    lambda x, y: 2 ** x * y,
    lambda x, y: -(x + y) * (x - 0.5),
    lambda x, y: (3 * (2 * x)) / y,
    lambda x, y: x * 1 + 0 - y * 0 + y / 1,
]


@pytest.mark.parametrize("formula", FORMULAS)
def test_substitution_matches_numbers(formula):
    e = formula(a, b)
    assert isinstance(e, BaseArithmetic)
    for x, y in [(1.5, -2.0), (0.25, 3), (2, 5)]:
        assert e(a=x, b=y) == pytest.approx(formula(x, y))
        partial = e(a=x)
        assert isinstance(partial, BaseArithmetic) and partial.get_variables() == ["b"]
        assert partial(b=y) == pytest.approx(formula(x, y))


@pytest.mark.parametrize("expr, text", [
    (2 * a + b, "2*a + b"),
    (a * (b + 1), "a*(b + 1)"),
    (a * 2, "2*a"),
    (2 * (3 * a), "6*a"),
    (a - (b + 1), "a - (b + 1)"),
    (a - b - 1, "a - b - 1"),
    (a + (-2), "a - 2"),
    (-(a + b), "-(a + b)"),
    (-a * b, "-a*b"),
    (a / (2 * b), "a/(2*b)"),
    ((-a) ** 2, "(-a)**2"),
    (a ** -1, "a**(-1)"),
    ((1 + 2j) * a, "(1+2j)*a"),
    (heaviside(t, 0, 10), "heaviside(t, 0, 10)"),
])
def test_rendering(expr, text):
    assert str(expr) == text and repr(expr) == text


@pytest.mark.parametrize("expr, simplified", [
    (a + 0, a), (0 + a, a), (a - 0, a), (a * 1, a), (1.0 * a, a), (a / 1, a), (a ** 1, a),
    (-(-a), a), (+a, a), (0 - a, -a), (-(2 * a), -2 * a),
    (a + (-b), a - b), (a - (-b), a + b), (-a + b, b - a), (a + a, 2 * a), (0.5 * a + 0.5 * a, a),
])
def test_exact_simplifications(expr, simplified):
    assert expr == simplified


def test_cancellations_are_numbers():
    assert a * 0 == 0 and type(a * 0) is int and type(0.0 * a) is float
    for zero in (a - a, a + (-a), -a + a, 2 * a + (-2 * a), a * b - a * b, (a + b) - (a + b)):
        assert zero == 0 and type(zero) is int
    assert isinstance(2 * a - 2.0 * a, BaseArithmetic)  # constants of another kind: kept


def test_structural_equality_and_hash():
    assert 2 * a + b == 2 * a + b and hash(2 * a + b) == hash(2 * a + b)
    assert (2 * a == 2.0 * a) is False and (a == Variable("b")) is False
    assert (a + b == b + a) is False                    # structure, not algebra
    assert (a == 1) is False and (1 == a) is False and a != "a"
    assert len({a, Variable("a"), b}) == 2
    assert (2 * a + b).to_thrift() == (2 * a + b).to_thrift()
    assert (2 * a).to_thrift() != (2.0 * a).to_thrift()


def test_variables_and_substitution_rules():
    e = a * b + heaviside(t, 0, a) - a
    assert e.get_variables() == ["a", "b", "t"]
    assert e(c=1, a=2, b=3, t=1) == 5 and type(e(a=2, b=3, t=5)) is int
    assert e(a=b)(b=2, t=3) == 2.0 * 2 + 0 - 2
    assert e() == e
    with pytest.raises(TypeError):
        e(a="x")
    with pytest.raises(TypeError):
        e(1)


@pytest.mark.parametrize("time, value", [(-0.1, 0), (0, 1), (9.99, 1), (10, 0), (11, 0)])
def test_heaviside_square_pulse(time, value):
    assert heaviside(time, 0, 10) == value
    assert heaviside(t, 0, 10)(t=time) == value
    assert heaviside(time, a, 10)(a=0) == value


def test_operations_with_other_objects():
    for other in ("x", None, [1]):
        for op in (lambda u, v: u + v, lambda u, v: u - v, lambda u, v: u * v, lambda u, v: u / v):
            with pytest.raises(TypeError):
                op(a, other)
            with pytest.raises(TypeError):
                op(other, a)
    with pytest.raises(TypeError):
        heaviside(t, "0", 1)
    with pytest.raises(TypeError):
        Variable("")


def test_products_with_numpy_and_scipy():
    m = np.array([[1.0, 2.0], [0.0, 1j]])
    for product in (a * m, m * a, a * sp.coo_array(m), sp.csr_matrix(m) * a):
        assert product.dtype == object and product.shape == (2, 2)
        assert np.allclose(np.array([[x(a=3) if isinstance(x, BaseArithmetic) else x for x in row]
                                     for row in product], dtype=complex), 3 * m)
    for scalar in (np.float64(2.0), np.int64(2), np.complex128(2)):
        assert isinstance(scalar * a, BaseArithmetic) and scalar * a == a * scalar
        assert (scalar * a)(a=1.5) == 3


def test_in_place_operators_give_new_expressions():
    e = a
    e += 1
    e *= b
    e -= 2
    e /= 4
    assert e == ((a + 1) * b - 2) / 4 and a.get_variables() == ["a"]


# --- Pauli utilities ------------------------------------------------------------------------

PAULI = {"I": np.eye(2), "X": _X, "Y": _Y, "Z": _Z}


def pauli_matrix(letters):
    return functools.reduce(np.kron, [PAULI[p] for p in letters], np.eye(1))


def test_pauli_matrices():
    for m in (_X, _Y, _Z):
        assert m.shape == (2, 2) and m.dtype == np.complex128 and not m.flags.writeable
        assert np.allclose(m @ m, np.eye(2)) and np.allclose(m, m.conj().T)
        assert np.array_equal(sp.coo_array(m).toarray(), m)
    assert np.allclose(_X @ _Y, 1j * _Z)


def test_pauli_product_table_matches_matrices():
    table = pauli_mult()
    assert pauli_mult() is table and pauli_mult(with_strings=True) is table
    indices = pauli_mult(with_strings=False)
    assert pauli_mult(False) is indices
    for x, y in itertools.product("IXYZ", repeat=2):
        phase, z = table(x, y)
        assert np.allclose(PAULI[x] @ PAULI[y], phase * PAULI[z])
        assert (type(phase) is int) == (phase == 1)
        assert indices("IXYZ".index(x), "IXYZ".index(y)) == (phase, "IXYZ".index(z))
    for bad in [("A", "X"), ("X", "x"), ("XY", "Z")]:
        with pytest.raises(ValueError, match="Pauli letters"):
            table(*bad)
    with pytest.raises(ValueError, match="Pauli indices"):
        indices(4, 0)


def test_build_pauli_string_order():
    for n in range(6):
        assert [build_pauli_string(i, n) for i in range(4 ** n)] == \
            ["".join(p) for p in itertools.product("IXYZ", repeat=n)]
    assert build_pauli_string(4 ** 13 - 1, 13) == "Z" * 13
    assert build_pauli_string(np.int64(6), np.int64(2)) == "XY"


@pytest.mark.parametrize("i, n", [(-1, 2), (16, 2), (1, 0), (0, -1)])
def test_build_pauli_string_range(i, n):
    with pytest.raises(ValueError):
        build_pauli_string(i, n)


@pytest.mark.parametrize("n", range(6))
def test_pauli_decompose_recombines(n):
    rng = np.random.default_rng(n)
    m = rng.normal(size=(2 ** n, 2 ** n)) + 1j * rng.normal(size=(2 ** n, 2 ** n))
    coeffs = pauli_decompose(m)
    assert coeffs.shape == (4 ** n,) and coeffs.dtype == np.complex128
    rebuilt = sum(c * pauli_matrix(build_pauli_string(i, n)) for i, c in enumerate(coeffs))
    assert np.allclose(rebuilt, m)
    if n <= 3:
        traces = [np.trace(pauli_matrix(build_pauli_string(i, n)) @ m) / 2 ** n for i in range(4 ** n)]
        assert np.allclose(coeffs, traces)


def test_pauli_decompose_inputs():
    h = 0.5 * pauli_matrix("XZ") - 2 * pauli_matrix("YI") + 0.25 * np.eye(4)
    expected = np.zeros(16, dtype=complex)
    expected[[0b0111, 0b1000, 0]] = [0.5, -2, 0.25]      # XZ = digits 1,3; YI = 2,0
    for given in (h, h.tolist(), sp.csr_matrix(h), sp.coo_array(h)):
        assert np.allclose(pauli_decompose(given), expected)
    assert np.allclose(pauli_decompose([[3.0]]), [3.0])
    assert np.allclose(pauli_decompose(np.eye(8, dtype=int)), np.eye(1, 64)[0])


@pytest.mark.parametrize("bad", [np.zeros((2, 4)), np.zeros(4), np.zeros((2, 2, 2)), np.zeros((3, 3)),
                                 np.zeros((0, 0)), np.zeros((6, 6)), 5.0])
def test_pauli_decompose_rejects(bad):
    with pytest.raises(ValueError):
        pauli_decompose(bad)


# --- Ising problems ---------------------------------------------------------------------

@pytest.fixture
def problems():
    rng = np.random.default_rng(3)
    return [Ising(rng.normal(size=(3, 3)), rng.normal(size=3), rng.normal()) for _ in range(2)]


def parts(ising):
    return ising.j_coupling, ising.magnetic_field_h, ising.offset_i


def test_ising_arithmetic_matches_numpy(problems):
    p, q = problems
    (j1, h1, o1), (j2, h2, o2) = parts(p), parts(q)
    cases = [
        (p + q, (j1 + j2, h1 + h2, o1 + o2)), (p - q, (j1 - j2, h1 - h2, o1 - o2)),
        (p + 2, (j1, h1, o1 + 2)), (2 + p, (j1, h1, o1 + 2)),
        (p - 2, (j1, h1, o1 - 2)), (2 - p, (-j1, -h1, 2 - o1)), (-p, (-j1, -h1, -o1)),
        (p * 1.5, (1.5 * j1, 1.5 * h1, 1.5 * o1)), (1.5 * p, (1.5 * j1, 1.5 * h1, 1.5 * o1)),
        (np.float64(1.5) * p, (1.5 * j1, 1.5 * h1, 1.5 * o1)), (p * np.int64(2), (2 * j1, 2 * h1, 2 * o1)),
    ]
    for result, expected in cases:
        assert type(result) is Ising and type(result.offset_i) is float
        for got, want in zip(parts(result), expected):
            assert np.allclose(got, want)
    r = p
    r += q
    r -= 1
    assert r is not p and r == (p + q) - 1


def test_ising_refusals(problems):
    p, _ = problems
    small = Ising([[0.0]], [1.0])
    with pytest.raises(ValueError, match="spins"):
        p + small
    with pytest.raises(ValueError, match="spins"):
        p - small
    for other in ("x", 1j, np.ones(3), None, p):
        with pytest.raises(TypeError):
            p * other
    for other in ("x", 1j, None):
        with pytest.raises(TypeError):
            p + other
        with pytest.raises(TypeError):
            other - p


@pytest.mark.parametrize("J, h", [
    ([[0, 1]], [0, 0]), (np.zeros((2, 2)), np.zeros(3)), (np.zeros((2, 2)), np.zeros((2, 1))), (np.zeros(4), np.zeros(2)),
])
def test_ising_validates_shapes(J, h):
    with pytest.raises(ValueError, match="shape"):
        Ising(J, h)


def test_ising_equality_repr_and_record(problems):
    p, q = problems
    assert p == Ising(*parts(p)) and p != q and p.__eq__(3) is NotImplemented and p != 3
    assert Ising([[0, 1], [0, 0]], [1, 2]) == Ising(np.array([[0, 1], [0, 0]]), (1.0, 2.0), 0)
    assert repr(Ising([[0, 1], [0, 0]], [0.5, 0], 1)) == "Ising(J=[[0.0, 1.0], [0.0, 0.0]], h=[0.5, 0.0], offset=1.0)"
    assert eval(repr(p), {"Ising": Ising}) == p
    with pytest.raises(TypeError):
        hash(p)
    empty = Ising(np.zeros((0, 0)), [])
    assert empty == Ising.from_thrift(TIsing(j_coupling=[], magnetic_field_h=[], offset_i=0.0))
    j = np.eye(2)
    ising = Ising(j, [0, 0])
    j[0, 0] = 5
    assert ising.j_coupling[0, 0] == 1                  # holds its own arrays


# --- schedules and the serializer metaclass -----------------------------------------------

def test_schedule():
    obs = object()
    s = Schedule(drive=[(heaviside(t, 0, 10), obs)], tname="t", tmax=10)
    assert s.drive == [(heaviside(t, 0, 10), obs)] and s.drive[0][1] is obs
    assert (s.tname, s.tmax) == ("t", 10)
    assert repr(Schedule()) == "Schedule(drive=[], tname='t', tmax=None)"
    with pytest.raises(ValueError, match="pair"):
        Schedule(drive=[1.0])


class Saved(TObs, metaclass=MetaAbstractThriftSerializer):
    precedence = 1

    def to_thrift(self):
        return self

    @classmethod
    def from_bytes(cls, data):
        return deserialize(cls(), data)

    @classmethod
    def _get_extension(cls):
        return ".obs"


def test_metaclass_keeps_body_and_adds_dump_and_load(tmp_path):
    assert Saved.precedence == 1 and Saved.__dict__["to_thrift"].__name__ == "to_thrift"
    obj = Saved(nbqbits=3)
    obj.dump(tmp_path / "plain")                       # PathLike, extension added
    assert (tmp_path / "plain.obs").exists()
    obj.dump(str(tmp_path / "named.bin"))              # extension kept
    for path in (tmp_path / "plain", str(tmp_path / "plain.obs"), tmp_path / "named.bin"):
        loaded = Saved.load(path)
        assert type(loaded) is Saved and loaded.nbqbits == 3
    with pytest.raises(FileNotFoundError):
        Saved.load(tmp_path / "missing")


def test_metaclass_leaves_defined_members():
    class Own(metaclass=MetaAbstractThriftSerializer):
        def dump(self, path):
            return "own"

    class Child(Own):
        pass

    assert Own().dump("x") == "own" and Child().dump("x") == "own" and callable(Child.load)
    assert type(MetaAbstractThriftSerializer.__prepare__("C", ())) is dict


# --- layout ---------------------------------------------------------------------------------

def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout


def test_light_imports():
    out = run_python("import sys, tolva.core, tolva.core.wrappers; "
                     "print('numpy' in sys.modules, 'tolva.core.wrappers.observable' in sys.modules)")
    assert out.split() == ["False", "False"]


def test_generated_records_are_current():
    # The IDL ships inside the package, beside the module generated from it: check the installed pair.
    import tolva.comm.observable.ttypes

    idl = importlib.resources.files("tolva.comm") / "observable.thrift"
    generated = pathlib.Path(tolva.comm.observable.ttypes.__file__)
    names = [line.split()[1] for line in idl.read_text().splitlines() if line.startswith("struct ")]
    assert names == ["Complex", "ExprNode", "Expression", "Number", "Term", "Ising", "Observable"]
    text = generated.read_text()
    assert all(f"\nclass {name}(object):" in text for name in names) and "__slots__" not in text


@pytest.mark.parametrize("module", [tolva.core, tolva.core.variables, tolva.core.wrappers.number,
                                    tolva.core.wrappers.observable_util, tolva.opt])
def test_docstring_examples(module):
    assert doctest.testmod(module).failed == 0
    assert module.__doc__


def test_record_class_assignment():
    # The live classes rely on __class__ assignment between a record and its subclass.
    class Live(TObs):
        pass

    record = TObs(nbqbits=2)
    record.__class__ = Live
    assert type(record) is Live and record.nbqbits == 2
