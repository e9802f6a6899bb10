"""Inputs a hostile or careless caller can give: each is refused at once with an ordinary exception,
never a crash, a hang, an out-of-memory kill or a silently different operator."""
import subprocess
import sys
import textwrap
import tracemalloc

import dill
import numpy as np
import pytest

from tolva.comm.observable.ttypes import Expression, ExprNode, Number, Observable as TObs, Term as TTerm
from tolva.comm.thrift_utils import serialize
from tolva.core.variables import MAX_POWER_BITS, Variable
from tolva.core.wrappers.number import TNumber
from tolva.core.wrappers.observable_util import build_pauli_string
from tolva.core.wrappers.observable import Observable, Term

a, b = Variable("a"), Variable("b")
PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1.0, -1.0])}


def dense(coefficient, letters, n):
    """coefficient * the Kronecker product with letters[q] on qubit q (qubit 0 leftmost), by numpy."""
    out = np.eye(1)
    for q in range(n):
        out = np.kron(out, PAULI[letters.get(q, "I")])
    return coefficient * out


class LyingLength:
    """An empty iterable whose length says otherwise."""

    def __init__(self, claimed):
        self.claimed = claimed

    def __iter__(self):
        return iter(())

    def __len__(self):
        return self.claimed


def observable_bytes(nbqbits, terms, constant):
    record = TObs(nbqbits=nbqbits, _terms=[TTerm(_coeff=TNumber(c), op=op, qbits=q) for c, op, q in terms],
                  _constant_coeff=TNumber(constant))
    return serialize(record)[0]


def empty_named_variable_bytes():
    """An observable whose constant is an expression record naming its variable "" (no Variable can be)."""
    nameless = Number(expression=Expression(nodes=[ExprNode(kind="var", name="")]))
    return serialize(TObs(nbqbits=1, _terms=[], _constant_coeff=nameless))[0]


REFUSED = [
    # (what is called, exception, message pattern)
    (lambda: Observable(-1), ValueError, r"^the number of qubits must be >= 0, not -1$"),
    (lambda: Observable(np.int64(-2)), ValueError, r"not -2$"),
    (lambda: Observable.sigma_x(-1, 3), ValueError, r"^qubit -1 is out of bound \(nbqbits=3\)$"),
    (lambda: Observable(2, pauli_terms=[Term(1, "X", [-1])]), ValueError, r"^qubit -1 is out of bound \(nbqbits=2\)$"),
    (lambda: Observable(3, matrix=np.eye(4)), ValueError, r"^the matrix is 4 x 4, but an observable on 3 qubits needs 8 x 8$"),
    (lambda: Observable(1, matrix=np.eye(4)), ValueError, r"needs 2 x 2$"),
    (lambda: Observable(2**31, matrix=np.eye(2)), ValueError, r"on 2147483648 qubits needs 2\*\*2147483648 x"),
    (lambda: Observable(63).to_matrix(), MemoryError, r"^the sparse matrix of a 63-qubit observable needs"),
    (lambda: Observable(70, pauli_terms=[Term(1.0, "X", [69])]).to_matrix(), MemoryError, r"70-qubit observable"),
    (lambda: Observable(40).to_matrix(False), MemoryError, r"^the dense matrix of a 40-qubit observable"),
    (lambda: Observable(10**20).to_matrix(), MemoryError, r"more than this machine has available$"),
    # Every entry of a one-term group off the diagonal is stored: refused before 2**30 rows are counted.
    (lambda: Observable(30, pauli_terms=[Term(1.0, "X" * 3, [q, q + 9, q + 20]) for q in range(9)]).to_matrix(),
     MemoryError, r"^the sparse matrix of a 30-qubit observable needs"),
    (lambda: build_pauli_string(2, 2**40), MemoryError,
     r"^a Pauli string of 1099511627776 letters needs 1.1e\+03 GB, more than this machine has available$"),
    (lambda: (a * Observable.sigma_z(0)).to_matrix(), TypeError, r"free variables \(a\): substitute values"),
    (lambda: Observable(1, pauli_terms=[Term(a * b, "X", [0])]).to_matrix(False), TypeError, r"\(a, b\)"),
    (lambda: Observable(1).set_terms(LyingLength(sys.maxsize)), None, None),
    (lambda: Observable.from_bytes(observable_bytes(1, [(1.0, "XYZ", [0])], 0.0)), ValueError,
     r"term record has 3 letters \('XYZ'\) but 1 qubits"),
    (lambda: Term.from_bytes(serialize(TTerm(_coeff=TNumber(1.0), op="X", qbits=[0, 1]))[0]), ValueError,
     r"1 letters \('X'\) but 2 qubits"),
    (lambda: Observable.from_bytes(serialize(TObs(nbqbits=1, _terms=[TTerm(op="X", qbits=[0])],
                                                   _constant_coeff=TNumber(0.0)))[0]), ValueError,
     r"Required field _coeff is unset"),
    (lambda: Observable.from_bytes(serialize(TObs(nbqbits=1, _terms=[]))[0]), ValueError,
     r"^cannot decode Observable: the record has no constant coefficient$"),
    (lambda: Observable.from_bytes(empty_named_variable_bytes()), ValueError,
     r"variable node without a name"),
    (lambda: (10 ** a)(a=10**10), OverflowError, r"^integer power too large: 10\*\*10000000000 would have about"),
    (lambda: (a ** b)(a=3, b=10**7), OverflowError, r"at most \d+ are computed"),
]


@pytest.mark.parametrize("call, exc, message", REFUSED)
def test_refused_at_once(call, exc, message):
    if exc is None:
        call()
    else:
        with pytest.raises(exc, match=message):
            call()


def test_long_pauli_strings_cost_their_letters_only():
    # A string's letters above its index's highest bits are all "I", made by repetition: no intermediate
    # of several bytes a letter (2**32 letters once took 2.7 GB before failing).
    import tracemalloc

    tracemalloc.start()
    try:
        text = build_pauli_string(6, 2**24)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert text == "I" * (2**24 - 2) + "XY" and peak < 1.5 * 2**24
    assert build_pauli_string(4**40 - 1, 40) == "Z" * 40 and build_pauli_string(0, 5) == "IIIII"
    with pytest.raises(ValueError, match=r"index 16 is out of range for 2 qubits"):
        build_pauli_string(16, 2)


def test_letters_outside_pauli_still_load():
    # Other representations are allowed in records; only the lengths must agree.
    obs = Observable.from_bytes(observable_bytes(2, [(1.0, "AB", [0, 1])], 0.5))
    assert [(t.op, t.qbits) for t in obs.terms] == [("AB", [0, 1])] and obs.constant_coeff == 0.5


def test_a_lying_length_reserves_nothing():
    obs = Observable(2)
    tracemalloc.start()
    try:
        obs.set_terms(LyingLength(10**8))
        held = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert held < 100_000 and obs.terms == []


def test_loaded_power_beyond_bound_is_refused_on_substitution():
    # A few bytes of record asking for 10**10**10: loading is quick, substitution refuses at once.
    constant = (10 ** (a ** 10))
    obs = Observable.from_bytes(observable_bytes(1, [(1.0, "Z", [0])], constant))
    with pytest.raises(OverflowError, match="integer power too large"):
        obs(a=10)
    assert obs(a=2).constant_coeff == 10 ** 1024  # well inside the bound: computed exactly
    assert (2 ** a)(a=MAX_POWER_BITS - 1).bit_length() == MAX_POWER_BITS


@pytest.mark.parametrize("offset, message", [
    (-2, r"^cannot shift the qubits by -2: a qubit would become -1$"),
    (-4, r"^cannot shift the qubits by -4: nbqbits would become -1$"),
])
def test_shift_below_zero_changes_nothing(offset, message):
    obs = Observable(3, pauli_terms=[Term(1.0, "X", [1]), Term(2.0, "ZZ", [2, 1])])
    before = (obs.nbqbits, [(t.coeff, t.op, list(t.qbits)) for t in obs.terms])
    with pytest.raises(ValueError, match=message):
        obs.shift_qbits(offset)
    assert (obs.nbqbits, [(t.coeff, t.op, list(t.qbits)) for t in obs.terms]) == before
    obs.shift_qbits(-1)  # down to zero is fine
    assert obs.nbqbits == 2 and np.allclose(obs.to_matrix(False), dense(1.0, {0: "X"}, 2) + dense(2.0, {1: "Z", 0: "Z"}, 2))


def test_symbolic_adjoints_substitute_like_numbers():
    obs = Observable(2, pauli_terms=[Term(a, "X", [1]), Term(2 * a + 1j * b, "YZ", [0, 1])], constant_coeff=a * 1j)
    values = {"a": 0.5 - 2j, "b": 3.0 + 1j}
    for adjoint in ("dag", "conj", "transpose"):
        symbolic = getattr(obs, adjoint)()(**values)
        numeric = getattr(obs(**values), adjoint)()
        assert np.allclose(symbolic.to_matrix(False), numeric.to_matrix(False)), adjoint
    m = obs(**values).to_matrix(False)
    assert np.allclose(obs.dag()(**values).to_matrix(False), m.conj().T)
    assert str(Observable(1, pauli_terms=[Term(a, "Y", [0])]).dag().terms[0].coeff) == "conj(a)"


def test_conjugate_of_expressions_round_trips():
    e = (2 * a + 1j).conjugate()
    assert e(a=1 + 1j) == (2 * (1 + 1j) + 1j).conjugate() and e.conjugate() == 2 * a + 1j
    assert np.conj(a) == a.conjugate() and a.conjugate().get_variables() == ["a"]
    obs = Observable(1, pauli_terms=[Term(e, "X", [0])])
    assert dill.loads(dill.dumps(obs)) == obs and str(obs.terms[0].coeff) == "conj(2*a + 1j)"


def test_mended_faults_against_numpy():
    # The operators the library now builds, or refuses, are the ones numpy says.
    obs = Observable.sigma_x(2, 3)
    assert np.allclose(obs.to_matrix(False), dense(1.0, {2: "X"}, 3))
    m = dense(0.5, {0: "Y", 1: "Z"}, 2) + dense(2.0, {}, 2)
    assert np.allclose(Observable(2, matrix=m).to_matrix(False), m)
    assert np.allclose(Term(3.0, "ZY", [2, 0]).to_matrix(3, False), dense(3.0, {2: "Z", 0: "Y"}, 3))


RECURSION_SCRIPT = textwrap.dedent("""
    import sys
    from tolva.core.wrappers.observable import Observable
    o = Observable(1)
    o.constant_coeff = o
    p = Observable.sigma_x(0)
    cases = {
        "neg": lambda: -o, "mul": lambda: o * 2, "div": lambda: o / 2, "add": lambda: o + 1,
        "rsub": lambda: 1 - o, "obs mul": lambda: o * p, "commutator": lambda: o | p,
        "tensor": lambda: o ^ p, "eq": lambda: o == o,
    }
    i = Observable(1)
    i._ising = i
    cases["ising neg"] = lambda: -i
    c = Observable(1)
    for _ in range(20000):
        outer = Observable(1)
        outer.constant_coeff = c
        c = outer
    cases["chain"] = lambda: c * 2.0
    for name, call in cases.items():
        try:
            call()
        except RecursionError:
            print(name, "RecursionError")
        except Exception as e:
            print(name, type(e).__name__)
        else:
            print(name, "returned")
    print("done")
""")


def test_self_containing_values_raise_recursion_error():
    # In a child: a regression is a segfault, and it must fail this test, not end the run.
    run = subprocess.run([sys.executable, "-c", RECURSION_SCRIPT], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.split("\n")
    assert lines[-2] == "done"
    assert all(line.endswith("RecursionError") for line in lines[:-2]), run.stdout
