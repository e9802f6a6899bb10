"""tolva.linalg against independent computations: the observable's own matrices, numpy's eigensolvers and
commutators of matrices; bit-for-bit equality across thread counts; refusals before any work."""
import functools
import os

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse
import scipy.sparse.linalg as sla

import tolva.linalg as la
from tolva.core.variables import Variable
from tolva.core.wrappers.observable import Observable, Term
from tolva.opt import Ising

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.array([[1, 0], [0, -1]])}


def random_observable(rng, n, count, kind="complex", letters="IXYZ"):
    """Random terms on n qubits: every letter (identity letters and letter-less terms too), coefficients
    of one kind, and a constant."""
    def coeff():
        if kind == "int":
            return int(rng.integers(-3, 4)) or 1
        if kind == "real":
            return float(rng.standard_normal())
        return complex(rng.standard_normal(), rng.standard_normal())

    terms = []
    for _ in range(count):
        size = int(rng.integers(0, n + 1))
        qbits = [int(q) for q in rng.permutation(n)[:size]]
        op = "".join(rng.choice(list(letters), size))
        terms.append(Term(coeff(), op, qbits))
    return Observable(n, pauli_terms=terms, constant_coeff=coeff())


def random_state(rng, n, columns=None):
    shape = (2 ** n,) if columns is None else (2 ** n, columns)
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def bits(a):
    return np.ascontiguousarray(a).view(np.uint8)


def dense_of_term(op, qbits, n):
    letters = dict(zip(qbits, op))
    return functools.reduce(np.kron, [PAULI[letters.get(q, "I")] for q in range(n)])


# ---------------------------------------------------------------------------------------------------
# apply and expectation


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6, 8, 10, 12])
@pytest.mark.parametrize("kind", ["complex", "int", "real"])
def test_apply_and_expectation_match_the_sparse_matrix(n, kind):
    rng = np.random.default_rng(100 * n + len(kind))
    obs = random_observable(rng, n, 40, kind)
    m = obs.to_matrix()
    for columns in (None, 3):
        psi = random_state(rng, n, columns)
        reference = m @ psi
        scale = np.abs(reference).max() + 1
        assert np.allclose(la.apply(obs, psi), reference, rtol=0, atol=1e-12 * scale)
        expected = np.vdot(psi, reference) if columns is None else np.einsum("ij,ij->j", psi.conj(), reference)
        got = la.expectation(obs, psi)
        assert isinstance(got, complex) if columns is None else got.shape == (columns,)
        assert np.allclose(got, expected, rtol=0, atol=1e-11 * scale * 2 ** n)


def test_same_bits_for_every_thread_count():
    rng = np.random.default_rng(7)
    obs = random_observable(rng, 15, 300)
    psi = random_state(rng, 15)
    block = random_state(rng, 15, 2)
    apply_1, block_1, value_1 = la.apply(obs, psi, threads=1), la.apply(obs, block, threads=1), la.expectation(obs, psi, threads=1)
    for threads in (2, 3, 16):
        assert bits(la.apply(obs, psi, threads=threads)).tobytes() == bits(apply_1).tobytes()
        assert bits(la.apply(obs, block, threads=threads)).tobytes() == bits(block_1).tobytes()
        assert la.expectation(obs, psi, threads=threads) == value_1
    # The matrix-free Lanczos inherits it.
    h = transverse_ising(13, 0.9)
    value, vector = la.lowest(h, method="operator", return_vectors=True, threads=1)
    value_7, vector_7 = la.lowest(h, method="operator", return_vectors=True, threads=7)
    assert value_7[0] == value[0] and bits(vector_7).tobytes() == bits(vector).tobytes()


def test_real_observable_on_real_states_stays_real():
    rng = np.random.default_rng(3)
    # Only even numbers of Y: every entry of the matrix is real.
    obs = Observable(4, pauli_terms=[Term(1.5, "XZ", [0, 2]), Term(-0.5, "YY", [1, 3]), Term(2, "Z", [3]),
                                     Term(0.25, "XYYZ", [0, 1, 2, 3])], constant_coeff=0.5)
    psi = rng.standard_normal(16)
    out = la.apply(obs, psi)
    assert out.dtype == np.float64
    assert np.allclose(out, (obs.to_matrix() @ psi).real, atol=1e-13)
    assert la.linear_operator(obs).dtype == np.float64
    assert la.linear_operator(Observable(1, pauli_terms=[Term(1j, "Y", [0])])).dtype == np.float64  # iY is real
    assert la.linear_operator(Observable(1, pauli_terms=[Term(1.0, "Y", [0])])).dtype == np.complex128


def test_apply_writes_into_out():
    rng = np.random.default_rng(4)
    obs = random_observable(rng, 5, 10)
    psi = random_state(rng, 5, 2)
    out = np.full_like(psi, np.nan)
    assert la.apply(obs, psi, out=out) is out
    assert np.allclose(out, obs.to_matrix() @ psi)


def test_non_contiguous_and_integer_states_are_read_as_given():
    rng = np.random.default_rng(5)
    obs = random_observable(rng, 4, 12)
    m = obs.to_matrix().toarray()
    wide = random_state(rng, 4, 6)
    strided = wide[:, ::2]  # not contiguous
    assert np.allclose(la.apply(obs, strided), m @ strided)
    assert np.allclose(la.expectation(obs, strided), np.einsum("ij,ij->j", strided.conj(), m @ strided))
    fortran = np.asfortranarray(wide)
    assert np.allclose(la.expectation(obs, fortran), np.einsum("ij,ij->j", wide.conj(), m @ wide))
    ints = np.arange(16)
    assert np.allclose(la.apply(obs, ints), m @ ints)


# ---------------------------------------------------------------------------------------------------
# matrix


def assert_same_matrix(got, expected):
    assert type(got) is type(expected)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    if scipy.sparse.issparse(expected):
        assert got.format == expected.format
        for name in ("data", "indices", "indptr", "offsets"):
            if not hasattr(expected, name):
                continue
            a, b = getattr(got, name), getattr(expected, name)
            assert a.dtype == b.dtype and bits(a).tobytes() == bits(b).tobytes(), name
    else:
        assert bits(got).tobytes() == bits(expected).tobytes()


@pytest.mark.parametrize("n, count", [(1, 5), (3, 30), (8, 200), (13, 250)])
@pytest.mark.parametrize("threads", [1, 2, 3, 16])
def test_matrix_is_to_matrix_bit_for_bit(n, count, threads):
    rng = np.random.default_rng(n)
    obs = random_observable(rng, n, count)
    # Equal strings on either side of a sum that cancels: entries that vanish exactly are not stored.
    obs.add_term(Term(0.5, "XX" if n > 1 else "X", [0, 1][:max(1, min(n, 2))]))
    obs.add_term(Term(0.5, "YY" if n > 1 else "Y", [0, 1][:max(1, min(n, 2))]))
    assert_same_matrix(la.matrix(obs, threads=threads), obs.to_matrix())
    if n <= 8:
        assert_same_matrix(la.matrix(obs, sparse=False, threads=threads), obs.to_matrix(sparse=False))
        # A negative constant: numpy's sum leaves -0 parts off the diagonal where every term's is -0.
        negative = obs + (-1.5 - obs.constant_coeff)
        assert_same_matrix(la.matrix(negative, sparse=False, threads=threads), negative.to_matrix(sparse=False))


@pytest.mark.parametrize("obs", [
    Observable(3, constant_coeff=0.5),                                                 # no terms
    Observable(2, pauli_terms=[Term(np.int64(3), "XZ", [0, 1])]),                      # numpy integer
    Observable(2, pauli_terms=[Term(float("inf"), "Z", [1])], constant_coeff=1.0),     # not finite
    Observable(2, pauli_terms=[Term(2 ** 60, "X", [0])]),                              # int beyond 2**53
], ids=["constant", "numpy-int", "inf", "big-int"])
@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
def test_matrix_of_unusual_coefficients_is_to_matrix(obs):
    for sparse in (True, False):
        assert_same_matrix(la.matrix(obs, sparse=sparse), obs.to_matrix(sparse=sparse))


def test_real_matrices():
    real = Observable(3, pauli_terms=[Term(1.0, "XX", [0, 1]), Term(2.0, "YY", [1, 2]), Term(1j, "XY", [0, 2])],
                      constant_coeff=-1.0)
    for sparse in (True, False):
        expected = real.to_matrix(sparse=sparse)
        got = la.matrix(real, sparse=sparse, dtype=float)
        assert type(got) is type(expected) and got.dtype == np.float64
        dense_expected = expected.toarray() if sparse else expected
        dense_got = got.toarray() if sparse else got
        assert np.array_equal(dense_got, dense_expected.real) and not np.any(dense_expected.imag)
        assert la.matrix(real, sparse=sparse, dtype=np.complex128).dtype == np.complex128
    with pytest.raises(ValueError, match="not real"):
        la.matrix(Observable(1, pauli_terms=[Term(1.0, "Y", [0])]), dtype=float)
    with pytest.raises(ValueError, match="dtype"):
        la.matrix(real, dtype=np.float32)


# ---------------------------------------------------------------------------------------------------
# linear_operator and lowest


def test_linear_operator_in_scipy_solvers():
    rng = np.random.default_rng(11)
    obs = random_observable(rng, 6, 25)  # complex coefficients: not Hermitian
    m = obs.to_matrix().toarray()
    a = la.linear_operator(obs, threads=2)
    v = random_state(rng, 6)
    block = random_state(rng, 6, 4)
    assert a.dtype == np.complex128 and a.shape == (64, 64)
    assert np.allclose(a.matvec(v), m @ v)
    assert np.allclose(a.matmat(block), m @ block)
    assert np.allclose(a.rmatvec(v), m.conj().T @ v)
    assert np.allclose(a.H.matmat(block), m.conj().T @ block)
    assert np.allclose(a @ v.real, m @ v.real)
    # gmres on a well-conditioned shift of it.
    shifted = a + 20 * sla.aslinearoperator(scipy.sparse.identity(64))
    x, info = sla.gmres(shifted, v, rtol=1e-12, atol=0)
    assert info == 0 and np.allclose(m @ x + 20 * x, v, atol=1e-9)
    # expm_multiply of -iHt on a Hermitian observable.
    h = random_observable(rng, 6, 25, "real")
    hm = h.to_matrix().toarray()
    trace = float(np.trace(hm).real)
    evolved = sla.expm_multiply(-0.3j * la.linear_operator(h), v, traceA=-0.3j * trace)
    assert np.allclose(evolved, scipy.linalg.expm(-0.3j * hm) @ v, atol=1e-9)
    # eigsh on the real operator.
    values = sla.eigsh(la.linear_operator(h), k=2, which="SA", return_eigenvectors=False)
    assert np.allclose(np.sort(values), np.linalg.eigvalsh(hm)[:2])


def test_operator_is_a_snapshot():
    obs = Observable(1, pauli_terms=[Term(1.0, "Z", [0])])
    a = la.linear_operator(obs)
    obs.add_term(Term(1.0, "X", [0]))
    assert np.allclose(a.matvec(np.array([1.0, 0.0])), [1.0, 0.0])


@pytest.mark.parametrize("method", ["dense", "sparse", "operator", "auto"])
@pytest.mark.parametrize("k", [1, 3])
def test_lowest_matches_numpy(method, k):
    rng = np.random.default_rng(k)
    n = 7
    # Hermitian, with odd-Y terms (a complex matrix) and without (a real one).
    for letters in ("IXYZ", "IXZ"):
        obs = random_observable(rng, n, 60, "real", letters)
        exact = np.linalg.eigvalsh(obs.to_matrix().toarray())
        values, vectors = la.lowest(obs, k=k, return_vectors=True, method=method)
        assert np.allclose(values, exact[:k], atol=1e-9)
        assert np.allclose(la.lowest(obs, k=k, method=method), values, atol=1e-9)
        m = obs.to_matrix()
        for j in range(k):
            assert np.linalg.norm(m @ vectors[:, j] - values[j] * vectors[:, j]) < 1e-6


def test_lowest_refusals():
    h = Observable(2, pauli_terms=[Term(1.0, "XX", [0, 1])])
    with pytest.raises(ValueError, match="not Hermitian"):
        la.lowest(Observable(2, pauli_terms=[Term(1j, "XX", [0, 1])]))
    with pytest.raises(ValueError, match="k must be between 1 and"):
        la.lowest(h, k=5)
    with pytest.raises(ValueError, match="k must be between 1 and"):
        la.lowest(h, k=0)
    with pytest.raises(ValueError, match="method"):
        la.lowest(h, method="arpack")
    assert np.allclose(la.lowest(h, k=4), [-1, -1, 1, 1])


def transverse_ising(n, field):
    h = Observable(n, pauli_terms=[Term(-1.0, "ZZ", [q, q + 1]) for q in range(n - 1)])
    for q in range(n):
        h.add_term(Term(-field, "X", [q]))
    return h


def test_lowest_on_the_operator_at_16_qubits():
    """An open transverse-field Ising chain against its free-fermion energy."""
    n, field = 16, 0.7
    a = np.zeros((2 * n, 2 * n))  # Majorana form: H = (i/4) sum A_jk g_j g_k, energies -sum eps / 2
    for q in range(n):
        a[2 * q, 2 * q + 1] = -2 * field
    for q in range(n - 1):
        a[2 * q + 1, 2 * q + 2] = -2.0
    a = a - a.T
    exact = -np.sum(np.abs(np.linalg.eigvalsh(1j * a))) / 4
    values, vectors = la.lowest(transverse_ising(n, field), method="operator", return_vectors=True, threads=4)
    assert abs(values[0] - exact) < 1e-9
    assert abs(la.expectation(transverse_ising(n, field), vectors[:, 0]) - exact) < 1e-9


def test_chemistry_ground_energies():
    of = pytest.importorskip("openfermion")
    data = os.path.join(os.path.dirname(of.__file__), "testing", "data")
    for name in ("H2_sto-3g_singlet_0.7414", "H1-Li1_sto-3g_singlet_1.45"):
        molecule = of.MolecularData(filename=os.path.join(data, name))
        qubit_op = of.jordan_wigner(of.get_fermion_operator(molecule.get_molecular_hamiltonian()))
        n = of.count_qubits(qubit_op)
        # openfermion's qubit q is ours: the same matrices.
        obs = Observable(n, constant_coeff=qubit_op.terms.get((), 0.0).real)
        for term, coeff in qubit_op.terms.items():
            if term:
                obs.add_term(Term(coeff.real, "".join(p for _, p in term), [q for q, _ in term]))
        for method in ("auto", "operator"):
            assert abs(la.lowest(obs, method=method)[0] - molecule.fci_energy) < 1e-8, (name, method)


# ---------------------------------------------------------------------------------------------------
# simplify, commutes, group_commuting


def test_simplify_drops_near_zero_terms():
    rng = np.random.default_rng(8)
    h = random_observable(rng, 4, 20, "real")
    square = h * h  # products leave terms of rounding-error size
    small = [t for t in square.terms if abs(t.coeff) <= 1e-12]
    clean = la.simplify(square)
    assert len(clean.terms) == len(square.terms) - len(small)
    assert all(abs(t.coeff) > 1e-12 for t in clean.terms)
    assert np.allclose(clean.to_matrix().toarray(), square.to_matrix().toarray(), atol=1e-10)
    assert clean.constant_coeff == square.constant_coeff

    a = Variable("a")
    mixed = Observable(2, pauli_terms=[Term(1e-3, "X", [0]), Term(-1e-3, "Z", [1]), Term(1e-2, "XX", [0, 1])],
                       constant_coeff=1e-20)
    mixed += a * Observable.sigma_y(0, 2)
    kept = la.simplify(mixed, atol=1e-3)  # |c| <= atol goes, symbolic stays, the constant stays
    assert sorted(t.op for t in kept.terms) == ["XX", "Y"] and kept.constant_coeff == 1e-20
    assert len(mixed.terms) == 4
    with pytest.raises(ValueError, match="atol"):
        la.simplify(mixed, atol=-1)


def matrices_commute(a, b, n):
    def mat(x):
        if isinstance(x, Observable):
            return x.to_matrix().toarray()
        return x.coeff * dense_of_term(x.op, x.qbits, n)
    ma, mb = mat(a), mat(b)
    return np.allclose(ma @ mb - mb @ ma, 0, atol=1e-9)


def test_commutes_matches_the_matrix_commutator():
    rng = np.random.default_rng(9)
    n = 3
    checked = {True: 0, False: 0}
    for _ in range(150):
        a = random_observable(rng, n, int(rng.integers(1, 4)), "int", "IXZ" if rng.random() < 0.5 else "IXYZ")
        b = random_observable(rng, n, int(rng.integers(1, 4)), "int", "IXZ")
        answer = la.commutes(a, b)
        assert answer == matrices_commute(a, b, n)
        checked[answer] += 1
        for t in a.terms[:1]:
            for u in b.terms[:1]:
                assert la.commutes(t, u) == matrices_commute(t, u, n)
    assert min(checked.values()) > 10
    # Cancellation between terms: total Z commutes with the flip-flop XX + YY, term by term it does not.
    sz = Observable.sigma_z(0, 2) + Observable.sigma_z(1, 2)
    flip = Observable(2, pauli_terms=[Term(1.0, "XX", [0, 1]), Term(1.0, "YY", [0, 1])])
    assert la.commutes(sz, flip) and not la.commutes(sz, Observable(2, pauli_terms=[Term(1.0, "XX", [0, 1])]))
    # Not the letter-wise Term.commute: XX and YY differ everywhere yet commute.
    assert la.commutes(Term(1.0, "XX", [0, 1]), Term(1.0, "YY", [0, 1]))
    # Terms on any qubits, and a term beside an observable on fewer qubits.
    assert not la.commutes(Term(1.0, "X", [70]), Term(2.0, "Z", [70]))
    assert la.commutes(Term(1.0, "X", [70]), Observable.sigma_z(0, 1))


def test_commutes_with_symbolic_coefficients():
    a = Variable("a")
    zz = a * Observable(2, pauli_terms=[Term(1.0, "ZZ", [0, 1])])
    assert la.commutes(zz, Observable.sigma_z(0, 2))
    with pytest.raises(ValueError, match="free variables \\(a\\)"):
        la.commutes(zz, Observable.sigma_x(0, 2))


@pytest.mark.parametrize("qubit_wise", [False, True])
def test_group_commuting(qubit_wise):
    rng = np.random.default_rng(10)
    n = 5
    obs = random_observable(rng, n, 60, "real")
    groups = la.group_commuting(obs, qubit_wise=qubit_wise)
    assert sum(len(g.terms) for g in groups) == len(obs.terms)
    assert np.allclose(sum(g.to_matrix().toarray() for g in groups), obs.to_matrix().toarray())
    assert groups[0].constant_coeff == obs.constant_coeff
    assert all(g.constant_coeff == 0 for g in groups[1:])
    for g in groups:
        for i, t in enumerate(g.terms):
            for u in g.terms[i + 1:]:
                assert matrices_commute(t, u, n)
                if qubit_wise:
                    letters = dict(zip(t.qbits, t.op))
                    assert all(letters.get(q, p) == p for p, q in zip(u.op, u.qbits))
    # A colouring of the conflict graph: no more groups than qiskit's (a colouring too).
    pytest.importorskip("qiskit")
    from tolva.interop import to_qiskit

    assert len(groups) <= len(to_qiskit(obs).group_commuting(qubit_wise=qubit_wise))


def test_group_commuting_bases():
    rng = np.random.default_rng(11)
    n = 6
    obs = random_observable(rng, n, 80, "real")
    groups, bases = la.group_commuting(obs, qubit_wise=True, return_bases=True)
    assert len(bases) == len(groups) and all(isinstance(b, str) and len(b) == n for b in bases)
    for g, basis in zip(groups, bases):
        acted = set()
        for t in g.terms:
            for p, q in zip(t.op, t.qbits):
                if p != "I":
                    assert basis[q] == p
                    acted.add(q)
        assert all((basis[q] == "I") == (q not in acted) for q in range(n))
    # The same groups as without bases.
    assert [g.terms for g in groups] == [g.terms for g in la.group_commuting(obs, qubit_wise=True)]
    assert la.group_commuting(Observable(3), qubit_wise=True, return_bases=True) == ([], [])
    only, basis = la.group_commuting(Observable(3, constant_coeff=2.0), qubit_wise=True, return_bases=True)
    assert basis == ["III"] and only[0].constant_coeff == 2.0
    with pytest.raises(ValueError, match="return_bases needs qubit_wise=True"):
        la.group_commuting(obs, return_bases=True)


def test_group_commuting_edges():
    assert la.group_commuting(Observable(2)) == []
    (only,) = la.group_commuting(Observable(2, constant_coeff=1.5))
    assert only.constant_coeff == 1.5 and not only.terms
    a = Variable("a")
    symbolic = a * Observable.sigma_x(0, 2) + Observable.sigma_z(0, 2)
    assert [len(g.terms) for g in la.group_commuting(symbolic)] == [1, 1]


# ---------------------------------------------------------------------------------------------------
# Refusals, before any work


def ising_form():
    return Observable(2, ising=Ising(np.zeros((2, 2)), np.ones(2)))


def symbolic():
    return Variable("theta") * Observable.sigma_z(0, 2) + Variable("phi") * Observable.sigma_x(1, 2)


def non_pauli():
    obs = Observable(1, pauli_terms=[Term(1.0, "X", [0])])
    obs.add_term(Term(1.0, "A", [0], do_validity_check=False))
    return obs


HEAVY = {
    "apply": lambda obs: la.apply(obs, np.ones(4)),
    "expectation": lambda obs: la.expectation(obs, np.ones(4)),
    "linear_operator": lambda obs: la.linear_operator(obs),
    "lowest": lambda obs: la.lowest(obs),
    "matrix": lambda obs: la.matrix(obs),
}


@pytest.mark.parametrize("call", HEAVY.values(), ids=HEAVY.keys())
def test_numeric_functions_refuse(call):
    with pytest.raises(ValueError, match="Ising form"):
        call(ising_form())
    with pytest.raises(ValueError, match="free variables \\(phi, theta\\)"):
        call(symbolic())
    with pytest.raises(TypeError, match="must be an Observable"):
        call(Term(1.0, "X", [0]))


def test_letters_outside_ixyz_are_refused():
    with pytest.raises(ValueError, match="outside I, X, Y, Z"):
        la.apply(non_pauli(), np.ones(2))
    with pytest.raises(ValueError, match="outside I, X, Y, Z"):
        la.commutes(non_pauli(), Observable.sigma_x(0, 1))


@pytest.mark.parametrize("state, error, message", [
    (np.ones(8), ValueError, "shape \\(4,\\) or \\(4, k\\)"),
    (np.ones((4, 2, 2)), ValueError, "shape"),
    (np.ones(3), ValueError, "shape"),
    (np.array([True] * 4), TypeError, "dtype bool"),
    (np.array(["a"] * 4), TypeError, "dtype <U1"),
    (np.ones(4, dtype=object), TypeError, "dtype object"),
    (np.ones(4, dtype=np.clongdouble), TypeError, "without loss"),
])
def test_bad_states(state, error, message):
    obs = Observable(2, pauli_terms=[Term(1.0, "XY", [0, 1])])
    with pytest.raises(error, match=message):
        la.apply(obs, state)
    with pytest.raises(error, match=message):
        la.expectation(obs, state)
    if error is TypeError:  # scipy checks the shape itself
        with pytest.raises(error, match=message):
            la.linear_operator(obs).matvec(state)


def test_bad_out():
    obs = Observable(2, pauli_terms=[Term(1.0, "XY", [0, 1])])
    psi = np.ones(4, dtype=complex)
    wide = np.zeros((4, 2), dtype=complex)
    read_only = np.zeros(4, dtype=complex)
    read_only.flags.writeable = False
    cases = [
        (wide[:, 0], ValueError, "C-contiguous"),
        (read_only, ValueError, "read-only"),
        (np.zeros(4), TypeError, "dtype complex128"),
        (np.zeros(5, dtype=complex), ValueError, "shape"),
        (psi, ValueError, "share memory"),
        ([0j] * 4, TypeError, "numpy array"),
    ]
    for out, error, message in cases:
        with pytest.raises(error, match=message):
            la.apply(obs, psi, out=out)
    assert not read_only.any()


@pytest.mark.parametrize("threads, error", [(0, ValueError), (-2, ValueError), (True, TypeError), (1.5, TypeError)])
def test_bad_threads(threads, error):
    obs = Observable(2, pauli_terms=[Term(1.0, "XY", [0, 1])])
    for call in (lambda: la.apply(obs, np.ones(4), threads=threads),
                 lambda: la.expectation(obs, np.ones(4), threads=threads),
                 lambda: la.matrix(obs, threads=threads),
                 lambda: la.lowest(obs, threads=threads)):
        with pytest.raises(error, match="threads"):
            call()


def test_registers_too_large():
    big = Observable(40, pauli_terms=[Term(1.0, "ZZ", [0, 39])])
    with pytest.raises(MemoryError, match="40-qubit"):
        la.matrix(big)
    with pytest.raises(MemoryError, match="40-qubit"):
        la.matrix(big, sparse=False)
    with pytest.raises(MemoryError, match="40 qubits"):
        la.lowest(big)
    with pytest.raises(ValueError, match="beyond these kernels"):
        la.apply(Observable(63, pauli_terms=[Term(1.0, "Z", [62])]), np.ones(2))
    negative = Observable(2)
    negative.set_terms([Term(1.0, "Z", [-3], do_validity_check=False)])  # set_terms checks no qubit
    with pytest.raises(ValueError, match="outside a register"):
        la.apply(negative, np.ones(4))


@pytest.mark.parametrize("call", [
    lambda obs, psi, out: la.apply(obs, psi, out=out, threads=2),
    lambda obs, psi, out: la.expectation(obs, psi),
    lambda obs, psi, out: la.matrix(obs, threads=2),
    lambda obs, psi, out: la.commutes(obs, obs.terms[0]),
    lambda obs, psi, out: la.group_commuting(obs),
    lambda obs, psi, out: la.linear_operator(obs).rmatvec(psi[:, 0]),
    lambda obs, psi, out: la.simplify(obs),
], ids=["apply", "expectation", "matrix", "commutes", "group_commuting", "rmatvec", "simplify"])
def test_no_leak_in_repeated_calls(call):
    from leakcheck import assert_no_leak

    rng = np.random.default_rng(12)
    obs = random_observable(rng, 6, 30)
    psi = random_state(rng, 6, 2)
    out = np.empty_like(psi)
    # Warm-up covers the threads' malloc arenas, which fill once.
    assert_no_leak(call, (obs, psi, out), calls=100, warmup=500)


@pytest.mark.parametrize("bad", [np.ones(3), np.ones(64, dtype=object)], ids=["length", "dtype"])
def test_no_leak_in_refusals(bad):
    from leakcheck import assert_no_leak

    obs = random_observable(np.random.default_rng(13), 6, 30)

    def refused(state):
        with pytest.raises((TypeError, ValueError)):
            la.apply(obs, state)

    assert_no_leak(refused, (bad,), calls=50, warmup=20)


def test_documented_surface():
    import inspect

    for name in la.__all__:
        function = getattr(la, name)
        assert function.__doc__ and inspect.signature(function)
    assert list(inspect.signature(la.matrix).parameters) == ["obs", "sparse", "dtype", "threads"]
    assert list(inspect.signature(la.apply).parameters) == ["obs", "state", "out", "order", "threads"]


def test_docstring_examples_and_readme_section(capsys):
    import doctest
    import pathlib
    import re

    failures, tried = doctest.testmod(la, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert tried > 10 and failures == 0
    text = (pathlib.Path(__file__).parent.parent / "README.md").read_text()
    (block,) = [b for b in re.findall(r"```python\n(.*?)```", text, re.S) if "tolva.linalg" in b]
    capsys.readouterr()
    exec(compile(block, "README.md", "exec"), {})
    out = capsys.readouterr().out
    assert "[24, 24]" in out and "\n48\n" in out
