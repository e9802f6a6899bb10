"""Matrices of observables: the fast kernels against the literal algorithm and against numpy."""
import contextlib
import functools

import numpy as np
import pytest
import scipy.sparse

import tolva.core.wrappers.observable as mod
from tolva.core.wrappers.observable import Observable, Term

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.array([[1, 0], [0, -1]])}


def reference(obs):
    """constant * I + sum of terms, from explicit Kronecker products (qubit 0 leftmost)."""
    n = obs.nbqbits
    total = obs.constant_coeff * np.eye(2 ** n, dtype=complex)
    for t in obs.terms:
        factors = ["I"] * n
        for letter, q in zip(t.op, t.qbits):
            factors[q] = letter
        total = total + t.coeff * functools.reduce(np.kron, [PAULI[f] for f in factors])
    return total


@contextlib.contextmanager
def literal_path():
    """Forces the literal algorithm: a table replaced by an equal copy is no longer the loaded one."""
    saved = mod._PAULI_MATS
    mod._PAULI_MATS = dict(saved)
    try:
        yield
    finally:
        mod._PAULI_MATS = saved


def random_observable(rng, n, count, kind):
    obs = Observable(n, constant_coeff={"pow2": 0.5, "complex": 0.25 - 1j, "int": 2, "zero": 0}[kind])
    for _ in range(count):
        k = int(rng.integers(0, n + 1))
        qbits = [int(q) for q in rng.choice(n, size=k, replace=False)]
        op = "".join(rng.choice(list("IXYZ"), size=k))
        if kind == "pow2":
            coeff = float(2.0 ** int(rng.integers(-3, 4))) * float(rng.choice([-1, 1]))
        elif kind == "int":
            coeff = int(rng.integers(-3, 4))
        elif kind == "complex":
            coeff = complex(*rng.normal(size=2))
        else:
            coeff = float(rng.choice([-1.0, 1.0]))
        obs.add_term(Term(coeff, op, qbits))
    return obs


def assert_same(fast, literal):
    assert type(fast) is type(literal)
    assert fast.dtype == literal.dtype and fast.shape == literal.shape
    if scipy.sparse.issparse(fast) and fast.format == "dia":  # no terms left: the scaled identity
        assert literal.format == "dia" and fast.toarray().tobytes() == literal.toarray().tobytes()
    elif scipy.sparse.issparse(fast):
        assert fast.format == literal.format
        assert fast.nnz == literal.nnz
        assert fast.indices.dtype == literal.indices.dtype
        a, b = fast.tocsr(), literal.tocsr()
        a.sort_indices()
        b.sort_indices()
        assert np.array_equal(a.indptr, b.indptr) and np.array_equal(a.indices, b.indices)
        assert a.data.tobytes() == b.data.tobytes()  # bits: signed zeros too
    else:
        assert fast.tobytes() == literal.tobytes()


@pytest.mark.parametrize("kind", ["pow2", "int", "complex", "zero"])
@pytest.mark.parametrize("sparse", [True, False])
def test_kernel_equals_literal_algorithm(kind, sparse):
    rng = np.random.default_rng(hash((kind, sparse)) % 2 ** 32)
    for n in (1, 2, 3, 5, 7):
        obs = random_observable(rng, n, 3 * n + 2, kind)
        fast = obs.to_matrix(sparse=sparse)
        with literal_path():
            literal = obs.to_matrix(sparse=sparse)
        assert_same(fast, literal)  # bit for bit, signed zeros included
        dense = fast.toarray() if sparse else fast
        assert np.allclose(dense, reference(obs))


def test_dense_matrices_keep_the_signed_zeros_of_the_literal_sum():
    # numpy's sum leaves a zero part at -0 where the constant's (off the diagonal: a constant whose real
    # part has its sign bit set) and every term's are -0.
    obs = Observable(3, pauli_terms=[Term(0.1, "XYY", [0, 1, 2]), Term(-0.5, "X", [1])], constant_coeff=-2 + 1j)
    assert repr(obs.to_matrix(False)[0, 3]) == repr(np.complex128(complex(-0.0, 0.0)))
    rng = np.random.default_rng(11)
    parts = [0.5, -0.5, 1.0, -1.0, 0.0, -0.0, 2.0]
    for constant in (-2 + 1j, -0.5, -0.0, complex(-0.0, -1.0), complex(-1.0, -0.0), -3, 0.5, complex(0.0, -1.0)):
        for _ in range(30):
            n = int(rng.integers(1, 9))  # from 6 qubits on, rows are settled by blocks of 16 columns
            obs = Observable(n, constant_coeff=constant)
            for _ in range(int(rng.integers(1, 5))):
                qbits = [int(q) for q in rng.choice(n, size=int(rng.integers(1, n + 1)), replace=False)]
                coeff = complex(rng.choice(parts), rng.choice(parts)) if rng.random() < 0.6 else float(rng.choice(parts))
                obs.add_term(Term(coeff, "".join(rng.choice(list("XYZ"), size=len(qbits))), qbits))
            for sparse in (False, True):
                fast = obs.to_matrix(sparse=sparse)
                with literal_path():
                    literal = obs.to_matrix(sparse=sparse)
                assert_same(fast, literal)


def test_cancellation_to_exact_zero_is_not_stored():
    # X0 X1 + Y0 Y1 cancels on half of its entries.
    obs = Observable(2, pauli_terms=[Term(1.0, "XX", [0, 1]), Term(1.0, "YY", [0, 1])])
    fast = obs.to_matrix()
    with literal_path():
        literal = obs.to_matrix()
    assert_same(fast, literal)
    assert fast.nnz == 2
    # The constant cancelled by a diagonal term on part of the diagonal.
    obs = Observable(2, pauli_terms=[Term(1.0, "Z", [0])], constant_coeff=-1.0)
    fast = obs.to_matrix()
    with literal_path():
        assert_same(fast, obs.to_matrix())
    assert fast.nnz == 2


def test_largest_affordable_register():
    rng = np.random.default_rng(5)
    obs = random_observable(rng, 11, 60, "pow2")
    fast = obs.to_matrix()
    with literal_path():
        literal = obs.to_matrix()
    assert_same(fast, literal)


def test_paths_that_stay_literal():
    # No terms: the scaled sparse identity itself.
    m = Observable(2, constant_coeff=0.5).to_matrix()
    assert m.format == "dia" and np.allclose(m.toarray(), 0.5 * np.eye(4))
    # A symbolic coefficient, a subclass of Term, duplicate qubits.
    from tolva.core.variables import Variable

    class Mine(Term):
        pass

    obs = Observable(2, pauli_terms=[Mine(1.0, "X", [0]), Term(2.0, "Z", [1], False)])
    assert np.allclose(obs.to_matrix(sparse=False), reference(obs))
    obs = Observable(1, pauli_terms=[Term(1.0, "XZ", [0, 0], False)])
    assert np.allclose(obs.to_matrix(sparse=False), PAULI["Z"])
    a = Variable("a")
    sym = Observable(1, pauli_terms=[Term(a, "X", [0])])
    with pytest.raises(TypeError):  # an expression matrix cannot be added into the complex identity
        sym.to_matrix(sparse=False)


KINDS = {"number": 0.5, "complex": 1j, "expression": None, "fraction": __import__("fractions").Fraction(1, 2)}


@pytest.mark.parametrize("sparse", [True, False])
def test_matrices_with_expressions_end_as_the_literal_sum_does(sparse):
    # Every order of numeric, expression and unmodelled coefficients: the same result or the same error
    # (type and message) as the literal sum, which fails or not by the kinds met in order.
    import itertools

    from tolva.core.variables import Variable
    from tolva.core.wrappers import fast_paths

    kinds = dict(KINDS, expression=Variable("a"))

    def outcome(constant, coefficients):
        obs = Observable(2, constant_coeff=kinds[constant])
        for i, c in enumerate(coefficients):
            obs.add_term(Term(kinds[c], "XZY"[i % 3], [i % 2]))
        try:
            m = obs.to_matrix(sparse)
        except Exception as exc:
            return type(exc), str(exc)
        return type(m), m.dtype, repr(m.toarray() if scipy.sparse.issparse(m) else m)

    for size in range(4):
        for constant, *coefficients in itertools.product(kinds, repeat=size + 1):
            fast = outcome(constant, coefficients)
            with fast_paths.literal():
                assert fast == outcome(constant, coefficients), (constant, coefficients)


@pytest.mark.parametrize("sparse", [True, False])
@pytest.mark.parametrize("constant, coefficients", [
    ("number", ["number", "expression", "number"]),
    ("expression", ["number"]),
    ("complex", ["expression"]),
])
def test_free_variables_are_refused_before_any_matrix_is_made(sparse, constant, coefficients):
    # Where the literal sum ends in numpy's TypeError it first builds the identity (dense: 4**n entries)
    # and, for a failing term, a 4**n array of expressions (gigabytes at a dozen qubits): here nothing of
    # that size is made.
    import tracemalloc

    from tolva.core.variables import Variable

    from tolva.core.wrappers import fast_paths

    if fast_paths.literal_forced():
        pytest.skip("the documented steps run as they are written while every fast path is off")
    kinds = dict(KINDS, expression=Variable("a"))
    obs = Observable(12, constant_coeff=kinds[constant])
    for i, c in enumerate(coefficients):
        obs.add_term(Term(kinds[c], "X", [i]))
    tracemalloc.start()
    try:
        with pytest.raises(TypeError, match=r"free variables \(a\): substitute values"):
            obs.to_matrix(sparse)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 2 ** 20


def test_errors():
    with pytest.raises(NotImplementedError, match="other representations than Pauli chains"):
        o = Observable(2)
        o.terms = None
        o.to_matrix()
    bad = Observable(2)
    bad.set_terms([Term(1.0, "Z", [5])])
    for sparse in (True, False):
        with pytest.raises(ValueError, match="`nbqbits` should be >= the highest qubit"):
            bad.to_matrix(sparse=sparse)
    odd = Observable(2)
    odd.set_terms([Term(1.0, "A", [0], False)])
    with pytest.raises(NotImplementedError, match="other representation than Pauli chains"):
        odd.to_matrix()


def test_register_too_large_is_refused_before_allocating():
    huge = Observable(40, pauli_terms=[Term(1.0, "X", [0])])
    with pytest.raises(MemoryError, match="40-qubit"):
        huge.to_matrix(sparse=False)
    with pytest.raises(MemoryError, match="40-qubit"):
        huge.to_matrix()


def test_edge_cases():
    m = Observable(1, constant_coeff=0.5).to_matrix(sparse=False)
    assert m.dtype == complex and np.array_equal(m, 0.5 * np.eye(2))
    m = Observable(2, pauli_terms=[Term(2.0, "Z", [0])], constant_coeff=1).to_matrix(sparse=False)
    assert np.array_equal(m, np.diag([3, 3, -1, -1]))
    obs = Observable(3, pauli_terms=[Term(1.0, "Z", [0]), Term(1.0, "X", [1]), Term(1.0, "ZZ", [0, 1])])
    diag = obs.get_diag_term()
    assert [(t.op, t.qbits) for t in diag] == [("Z", [0]), ("ZZ", [0, 1])]
    assert all(type(t) is Term for t in diag) and diag[0] is not obs.terms[0]._term
    assert Observable(2).get_diag_term() == []


@pytest.mark.parametrize("n", [1, 2, 3, 4, 6])
def test_matrix_round_trip(n):
    rng = np.random.default_rng(n)
    for hermitian in (True, False):
        m = rng.normal(size=(2 ** n, 2 ** n)) + 1j * rng.normal(size=(2 ** n, 2 ** n))
        if hermitian:
            m = m + m.conj().T
        obs = Observable(n, matrix=m)
        assert np.allclose(obs.to_matrix(sparse=False), m)
        with literal_path():
            assert np.allclose(Observable(n, matrix=m).to_matrix(sparse=False), m)


def test_matrix_construction_drops_negligible_components():
    m = np.kron(PAULI["Z"], PAULI["X"]) + 1e-9 * np.kron(PAULI["X"], PAULI["I"]) + 3 * np.eye(4)
    obs = Observable(2, matrix=m)
    assert [(t.op, t.qbits) for t in obs.terms] == [("ZX", [0, 1])]
    assert obs.constant_coeff == 3
    for bad in (np.zeros((2, 3)), np.zeros((3, 3)), np.zeros(4)):
        with pytest.raises(ValueError):
            Observable(2, matrix=bad)
