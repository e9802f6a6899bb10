"""Converters to and from qiskit and openfermion: round trips, the peers' own matrices, symbols, errors."""
import builtins
import doctest
import pathlib
import re
import sys

import numpy as np
import pytest

import tolva.interop as interop
from tolva.core.variables import Variable, heaviside
from tolva.core.wrappers.observable import Observable, Term
from tolva.interop import from_openfermion, from_qiskit, to_openfermion, to_qiskit
from tolva.opt import Ising


def reverse_qubits(matrix, n):
    """The matrix with the order of its n qubits reversed: the bit-reversal permutation of its indices."""
    dense = matrix.toarray() if hasattr(matrix, "toarray") else np.asarray(matrix)
    perm = [int(format(i, f"0{n}b")[::-1], 2) if n else 0 for i in range(2 ** n)]
    return dense[np.ix_(perm, perm)]


def random_observable(rng, n, count, kind):
    constant = {"float": rng.normal(), "complex": complex(rng.normal(), rng.normal()), "int": 3}[kind]
    obs = Observable(n, constant_coeff=constant)
    for _ in range(count):
        support = sorted(rng.choice(n, size=rng.integers(1, n + 1), replace=False).tolist())
        rng.shuffle(support)  # qubits in any order within a term
        op = "".join(rng.choice(list("IXYZ"), size=len(support)))
        coeff = {"float": rng.normal(), "complex": complex(rng.normal(), rng.normal()),
                 "int": int(rng.integers(-5, 6))}[kind]
        obs.add_term(Term(coeff, op, support))
    return obs


CASES = [(n, count, kind, seed) for seed, (n, count, kind) in enumerate(
    [(1, 3, "float"), (2, 6, "complex"), (3, 10, "int"), (4, 20, "float"), (5, 30, "complex")])]


@pytest.fixture(params=CASES, ids=lambda c: f"{c[0]}q-{c[2]}")
def observable(request):
    n, count, kind, seed = request.param
    return random_observable(np.random.default_rng(seed), n, count, kind)


def assert_same(a, b):
    """Same register, same constant and the same terms with exactly equal coefficients."""
    assert a.nbqbits == b.nbqbits and a.constant_coeff == b.constant_coeff
    def table(obs):
        return {tuple(sorted(zip(t.qbits, t.op))): t.coeff for t in obs.terms}
    assert table(a) == table(b)


# --- qiskit ---------------------------------------------------------------------------------------

class TestQiskit:
    @pytest.fixture(autouse=True)
    def peer(self):
        self.qi = pytest.importorskip("qiskit.quantum_info")
        self.circuit = pytest.importorskip("qiskit.circuit")

    def test_matrix_is_ours_with_the_qubit_order_reversed(self, observable):
        op = to_qiskit(observable)
        assert op.num_qubits == observable.nbqbits
        np.testing.assert_allclose(op.to_matrix(), reverse_qubits(observable.to_matrix(), observable.nbqbits),
                                   atol=1e-12)
        back = from_qiskit(op)
        np.testing.assert_allclose(reverse_qubits(back.to_matrix(), back.nbqbits), op.to_matrix(), atol=1e-12)

    def test_letters_stay_on_their_qubit_labels(self):
        op = to_qiskit(Observable(4, pauli_terms=[Term(1.0, "XYZ", [3, 0, 1])]))
        assert op.paulis.to_labels() == ["XIZY"]  # little-endian: qubit 0 is the last character
        obs = from_qiskit(self.qi.SparsePauliOp(["XIZY"], [1.0]))
        assert [(t.op, t.qbits) for t in obs.terms] == [("YZX", [0, 1, 3])]

    def test_round_trip_from_ours(self, observable):
        back = from_qiskit(to_qiskit(observable))
        assert back == observable
        if any(isinstance(t.coeff, complex) for t in observable.terms):
            assert_same(back, observable)

    @pytest.mark.parametrize("identities", [0, 2, 20])
    def test_round_trip_from_qiskit(self, identities):
        rng = np.random.default_rng(identities)
        labels = ["".join(rng.choice(list("IXYZ"), size=5)) for _ in range(40)]
        labels += labels[:5] + ["IIIII"] * identities  # repeated strings and identity terms
        rng.shuffle(labels)
        coeffs = rng.normal(size=len(labels)) + 1j * rng.normal(size=len(labels))
        op = self.qi.SparsePauliOp(labels, coeffs)
        obs = from_qiskit(op)
        np.testing.assert_allclose(reverse_qubits(obs.to_matrix(), 5), op.to_matrix(), atol=1e-12)
        again = to_qiskit(obs)
        assert again.equiv(op)
        assert dict(again.simplify(atol=0).to_list()) == pytest.approx(dict(op.simplify(atol=0).to_list()),
                                                                      rel=1e-15, abs=1e-15)

    def test_numbers(self):
        # qiskit holds complex128: real values come back as floats, complex ones stay complex.
        real = from_qiskit(self.qi.SparsePauliOp(["XZ", "II"], [0.1, -2.0]))
        assert real.constant_coeff == -2.0 and type(real.constant_coeff) is float
        assert [(type(t.coeff), t.coeff) for t in real.terms] == [(float, 0.1)]
        mixed = from_qiskit(self.qi.SparsePauliOp(["XZ", "ZI"], [0.1, 1j]))
        assert [type(t.coeff) for t in mixed.terms] == [complex, complex]
        assert to_qiskit(Observable(1, pauli_terms=[Term(3, "X", [0])])).coeffs.dtype == complex

    def test_numbers_that_numpy_reads_as_sequences(self):
        # A numbers.Complex that also has a length: numpy would read its items, qiskit then refuse the
        # shape. Each coefficient goes through complex() instead, and a failure there is ours.
        import numbers

        class Pair:
            def __init__(self, value, complex_error=None):
                self.value, self.complex_error = value, complex_error

            def __complex__(self):
                if self.complex_error:
                    raise self.complex_error
                return complex(self.value)

            def __len__(self):
                return 2

            def __getitem__(self, i):
                return [self.value, 7.0][i]

        numbers.Complex.register(Pair)
        op = to_qiskit(Observable(2, pauli_terms=[Term(Pair(0.5 + 1j), "XZ", [0, 1]), Term(Pair(2), "Y", [1])]))
        assert op.coeffs.dtype == complex and list(op.coeffs) == [0.5 + 1j, 2]
        for error, raised in ((ValueError("no value"), ValueError), (TypeError("no number"), TypeError),
                              (OverflowError("too large"), ValueError)):
            with pytest.raises(raised, match="to_qiskit\\(\\): the coefficient"):
                to_qiskit(Observable(1, pauli_terms=[Term(Pair(1, error), "X", [0])]))

    def test_identity_and_zero_qubits(self):
        empty = to_qiskit(Observable(2))
        assert empty.paulis.to_labels() == ["II"] and empty.coeffs.tolist() == [0]
        assert from_qiskit(empty) == Observable(2)
        scalar = to_qiskit(Observable(0, constant_coeff=2.5))
        assert scalar.num_qubits == 0 and scalar.coeffs.tolist() == [2.5]
        assert from_qiskit(scalar).constant_coeff == 2.5
        # The constant is left out when it is zero and there are terms.
        assert to_qiskit(Observable(1, pauli_terms=[Term(1.0, "Z", [0])])).paulis.to_labels() == ["Z"]

    def test_phase_of_a_pauli_is_folded_into_the_coefficient(self):
        op = self.qi.SparsePauliOp(["XY", "ZZ"], [0.5, 2.0])
        op.paulis.phase = np.array([1, 2])  # -i * XY and -1 * ZZ
        obs = from_qiskit(op)
        np.testing.assert_allclose(reverse_qubits(obs.to_matrix(), 2), op.to_matrix(), atol=1e-15)
        a = self.circuit.Parameter("a")
        symbolic = self.qi.SparsePauliOp(["XY", "ZZ"], np.array([a, 2.0], dtype=object))
        symbolic.paulis.phase = np.array([1, 2])
        bound = symbolic.assign_parameters({a: 0.5})
        np.testing.assert_allclose(reverse_qubits(from_qiskit(symbolic)(a=0.5).to_matrix(), 2), bound.to_matrix(),
                                   atol=1e-15)

    def test_terms_with_identity_letters_kept(self):
        obs = Observable(3, pauli_terms=[Term(1.5, "XIZ", [2, 0, 1], False), Term(0.5, "II", [0, 1], False)])
        np.testing.assert_allclose(to_qiskit(obs).to_matrix(), reverse_qubits(obs.to_matrix(), 3), atol=1e-15)

    def test_symbolic_coefficients(self):
        Parameter = self.circuit.Parameter
        a, b = Variable("a"), Variable("b")
        obs = Observable(2, pauli_terms=[Term(2 * a + 1, "XZ", [0, 1]), Term(a ** 2 / 3 - 1j * b, "Y", [1]),
                                         Term(0.5, "ZZ", [0, 1])], constant_coeff=b)
        op = to_qiskit(obs)
        assert {p.name for p in op.parameters} == {"a", "b"}
        values = {"a": 0.7, "b": -1.3}
        bound = op.assign_parameters({p: values[p.name] for p in op.parameters})
        np.testing.assert_allclose(bound.to_matrix(), reverse_qubits(obs(**values).to_matrix(), 2), atol=1e-12)
        back = from_qiskit(op)
        assert back.get_variables() == ["a", "b"]
        np.testing.assert_allclose(back(**values).to_matrix().toarray(), obs(**values).to_matrix().toarray(),
                                   atol=1e-12)
        # A division by an int stays a division (no rounded reciprocal), a bare parameter a variable.
        assert sorted(str(t.coeff) for t in back.terms) == ["0.5", "1 + 2*a", "a**2/3 + -1j*b"]
        assert back.constant_coeff == Variable("b")

    def test_parameters_are_reused_by_name(self):
        theta = self.circuit.Parameter("theta")
        op = to_qiskit(Observable(1, pauli_terms=[Term(2 * Variable("theta"), "X", [0])]), parameters=[theta])
        assert op.parameters == {theta}
        with pytest.raises(TypeError, match="qiskit Parameters"):
            to_qiskit(Observable(1, pauli_terms=[Term(Variable("t"), "X", [0])]), parameters=["t"])

    def test_qiskit_parameters_become_variables(self):
        Parameter, ParameterVector = self.circuit.Parameter, self.circuit.ParameterVector
        theta, v = Parameter("theta"), ParameterVector("v", 2)
        op = self.qi.SparsePauliOp(["XI", "IZ", "YY"], np.array([theta, 2 * v[0] + v[1], 1.0], dtype=object))
        obs = from_qiskit(op)
        assert obs.get_variables() == ["theta", "v[0]", "v[1]"]
        bound = op.assign_parameters({theta: 0.3, v[0]: 1.0, v[1]: -2.0})
        np.testing.assert_allclose(reverse_qubits(obs(**{"theta": 0.3, "v[0]": 1.0, "v[1]": -2.0}).to_matrix(), 2),
                                   bound.to_matrix(), atol=1e-12)

    @pytest.mark.parametrize("make, match", [
        (lambda P: P("a").sin(), "sin.*variables a"),
        (lambda P: [P("a"), 2 * P("a")], "two different parameters are named 'a'"),
    ])
    def test_qiskit_expressions_refused(self, make, match):
        coeffs = np.array(make(self.circuit.Parameter), dtype=object).reshape(-1)
        op = self.qi.SparsePauliOp(["X", "Z"][:len(coeffs)], coeffs)
        with pytest.raises(ValueError, match=match):
            from_qiskit(op)

    def test_pulse_refused_with_its_variables(self):
        t = Variable("t")
        obs = Observable(1, pauli_terms=[Term(heaviside(t, 0, 1), "X", [0])])
        with pytest.raises(ValueError, match=r"variables t\).*heaviside.*qiskit"):
            to_qiskit(obs)

    def test_doctest(self):
        assert doctest.testmod(interop).failed == 0

    def test_wrong_type(self):
        with pytest.raises(TypeError, match="takes a qiskit SparsePauliOp, not Pauli"):
            from_qiskit(self.qi.Pauli("X"))
        with pytest.raises(TypeError, match="SparsePauliOp, not Observable"):
            from_qiskit(Observable(1))


# --- openfermion ----------------------------------------------------------------------------------

class TestOpenfermion:
    @pytest.fixture(autouse=True)
    def peer(self):
        self.of = pytest.importorskip("openfermion")

    def test_matrix_is_ours(self, observable):
        op = to_openfermion(observable)
        n = observable.nbqbits
        np.testing.assert_allclose(self.of.get_sparse_operator(op, n).toarray(), observable.to_matrix(False),
                                   atol=1e-12)

    def test_round_trip_from_ours(self, observable):
        back = from_openfermion(to_openfermion(observable), observable.nbqbits)
        assert_same(back, observable)  # numbers are handed over unchanged, so exactly equal

    def test_round_trip_from_openfermion(self):
        of = self.of
        rng = np.random.default_rng(3)
        op = of.QubitOperator((), 0.25)
        for _ in range(30):
            support = sorted(rng.choice(6, size=rng.integers(1, 4), replace=False).tolist())
            op += of.QubitOperator(tuple((q, str(rng.choice(list("XYZ")))) for q in support),
                                   complex(rng.normal(), rng.normal()))
        obs = from_openfermion(op)
        assert obs.nbqbits == of.count_qubits(op)
        np.testing.assert_allclose(obs.to_matrix().toarray(), of.get_sparse_operator(op).toarray(), atol=1e-12)
        assert to_openfermion(obs).terms == op.terms

    def test_numbers(self):
        of = self.of
        # jordan_wigner gives numpy complex coefficients with zero imaginary parts: floats come back.
        h = of.jordan_wigner(of.FermionOperator("0^ 1", 0.5) + of.FermionOperator("1^ 0", 0.5)
                             + of.FermionOperator("0^ 0", 0.25))
        obs = from_openfermion(h)
        coeffs = [t.coeff for t in obs.terms] + [obs.constant_coeff]
        assert all(type(c) is float for c in coeffs)
        np.testing.assert_allclose(obs.to_matrix().toarray(), of.get_sparse_operator(h).toarray(), atol=1e-15)
        ints = from_openfermion(of.QubitOperator("X0", 2) + of.QubitOperator("Z1", np.int64(-3)))
        assert sorted((type(t.coeff), t.coeff) for t in ints.terms) == [(int, -3), (int, 2)]
        kept = to_openfermion(Observable(2, pauli_terms=[Term(2, "X", [0]), Term(0.5, "Z", [1])]))
        assert sorted(map(type, kept.terms.values()), key=str) == [float, int]

    def test_register_size(self):
        of = self.of
        op = of.QubitOperator("X0 Z3", 1.0)
        assert from_openfermion(op).nbqbits == 4
        assert from_openfermion(op, nbqbits=6).nbqbits == 6
        assert from_openfermion(of.QubitOperator()).nbqbits == 0
        assert from_openfermion(of.QubitOperator((), 2.0), 3) == Observable(3, constant_coeff=2.0)
        with pytest.raises(ValueError, match="acts on qubit 3, which needs nbqbits >= 4, got 3"):
            from_openfermion(op, nbqbits=3)
        with pytest.raises(ValueError, match="must not be negative"):
            from_openfermion(of.QubitOperator(), nbqbits=-1)
        for bad in (2.0, True, "4"):
            with pytest.raises(TypeError, match="nbqbits must be an int or None"):
                from_openfermion(op, nbqbits=bad)

    def test_zero_constant_is_left_out(self):
        assert to_openfermion(Observable(2)).terms == {}
        assert to_openfermion(Observable(2, constant_coeff=1.5)).terms == {(): 1.5}

    def test_terms_with_identity_letters_kept(self):
        obs = Observable(3, pauli_terms=[Term(1.5, "XIZ", [2, 0, 1], False), Term(0.5, "II", [0, 1], False)],
                         constant_coeff=1.0)
        op = to_openfermion(obs)
        assert op.terms == {((1, "Z"), (2, "X")): 1.5, (): 1.5}

    def test_symbolic_coefficients(self):
        sympy = pytest.importorskip("sympy")
        a, b = Variable("a"), Variable("b")
        obs = Observable(2, pauli_terms=[Term(2 * a + 1, "XZ", [0, 1]), Term(a ** 2 / 3 - 1j * b, "Y", [1])],
                         constant_coeff=b)
        op = to_openfermion(obs)
        sa, sb = sympy.Symbol("a"), sympy.Symbol("b")
        assert op.terms[((0, "X"), (1, "Z"))] == 2 * sa + 1
        assert op.terms[()] == sb
        back = from_openfermion(op)
        values = {"a": 0.7, "b": -1.3}
        np.testing.assert_allclose(back(**values).to_matrix().toarray(), obs(**values).to_matrix().toarray(),
                                   atol=1e-12)
        with pytest.raises(ValueError, match=r"variables a\).*sin"):
            from_openfermion(self.of.QubitOperator("X0", sympy.sin(sa)))
        with pytest.raises(ValueError, match=r"variables t\).*heaviside.*sympy"):
            to_openfermion(Observable(1, pauli_terms=[Term(heaviside(Variable("t"), 0, 1), "X", [0])]))

    @pytest.mark.parametrize("terms, error, match", [
        ({((0, "A"),): 1.0}, ValueError, "has the letter 'A'"),
        ({((0, "X"), (0, "Z")): 1.0}, ValueError, "two letters on qubit 0"),
        ({((-1, "X"),): 1.0}, ValueError, "outside 0 and up"),
        ({((1.0, "X"),): 1.0}, TypeError, "qubit 1.0, which is not an int"),
        ({("X0",): 1.0}, ValueError, "the term \\('X0',\\) is not a tuple of \\(qubit, letter\\) pairs"),
        ({((0, "X", 1),): 1.0}, ValueError, "not a tuple of \\(qubit, letter\\) pairs"),
        ({((0, "XY"),): 1.0}, ValueError, "has a letter that is not a single character"),
        ({((0, "X"),): "one"}, TypeError, "not a number or a sympy expression"),
    ])
    def test_malformed_terms(self, terms, error, match):
        op = self.of.QubitOperator()
        op.terms = terms  # the dict is open to anyone
        with pytest.raises(error, match=match):
            from_openfermion(op)

    def test_wrong_type(self):
        with pytest.raises(TypeError, match="QubitOperator, not FermionOperator.*jordan_wigner"):
            from_openfermion(self.of.FermionOperator("0^ 1"))


# --- what both directions refuse -----------------------------------------------------------------

def installed(name):
    try:
        __import__(name)
    except ImportError:
        return False
    return True


def set_without_check(nbqbits, term):
    """An observable holding `term` through set_terms, which checks no qubit (add_term refuses -1)."""
    obs = Observable(nbqbits)
    obs.set_terms([term])
    return obs


@pytest.mark.parametrize("convert", [f for f, peer in [(to_qiskit, "qiskit"), (to_openfermion, "openfermion")]
                                     if installed(peer)], ids=lambda f: f.__name__)
@pytest.mark.parametrize("make, error, match", [
    (lambda: 1.0, TypeError, r"\(\) takes an Observable, not float"),
    (lambda: Term(1.0, "X", [0]), TypeError, "takes an Observable, not Term"),
    (lambda: Observable(0, ising=Ising([[0, 1], [0, 0]], [0.5, 0])), ValueError, "type 'ising'"),
    (lambda: Observable(2, pauli_terms=[Term(1.0, "AZ", [0, 1])]), ValueError, "has the letter 'A'"),
    (lambda: Observable(2, pauli_terms=[Term(1.0, "XY", [0, 0], False)]), ValueError, "two letters on qubit 0"),
    (lambda: set_without_check(2, Term(1.0, "X", [-1])), ValueError, "qubit -1, outside the register"),
    (lambda: Observable(2, pauli_terms=[Term(1.0, "X", [1.0])]), TypeError, "qubit 1.0, which is not an int"),
])
def test_refused_before_any_work(convert, make, error, match):
    with pytest.raises(error, match=match):
        convert(make())


def test_qubit_beyond_the_register_after_a_change():
    pytest.importorskip("qiskit")
    obs = Observable(3, pauli_terms=[Term(1.0, "Z", [2])])
    obs.nbqbits = 2  # a plain attribute: the register shrank under the term
    with pytest.raises(ValueError, match="qubit 2, outside the register of the observable \\(qubits 0 to 1\\)"):
        to_qiskit(obs)


@pytest.mark.parametrize("peer, calls", [
    ("qiskit", [lambda: to_qiskit(Observable(1)), lambda: from_qiskit(None)]),
    ("openfermion", [lambda: to_openfermion(Observable(1)), lambda: from_openfermion(None)]),
])
def test_missing_peer_says_what_to_install(monkeypatch, peer, calls):
    for name in list(sys.modules):
        if name == peer or name.startswith(peer + "."):
            monkeypatch.delitem(sys.modules, name)
    real_import = builtins.__import__

    def refuse(name, *args, **kwargs):
        if name == peer or name.startswith(peer + "."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", refuse)
    for call in calls:
        with pytest.raises(ImportError, match=rf"pip install tolva-observable\[{peer}\]"):
            call()


def test_readme_section_runs():
    pytest.importorskip("qiskit")
    pytest.importorskip("openfermion")
    blocks = re.findall(r"```python\n(.*?)```", (pathlib.Path(__file__).parent.parent / "README.md").read_text(), re.S)
    namespace = {}
    exec(compile(blocks[0], "README.md", "exec"), namespace)  # the tour defines h
    (section,) = [b for b in blocks if "tolva.interop" in b]
    exec(compile(section, "README.md", "exec"), namespace)
