"""tolva.linalg with states of other libraries and in qiskit's qubit order (against qiskit's own values),
unusable arrays (misaligned, non-finite coefficients), the memory check before any allocation, and BLAS
held to ``threads``."""
import numpy as np
import pytest
import scipy.linalg

import tolva.linalg as la
from tolva.core.wrappers.observable import Observable, Term


def random_hermitian(rng, n, count=30):
    terms = []
    for _ in range(count):
        qbits = [int(q) for q in rng.permutation(n)[: int(rng.integers(1, n + 1))]]
        terms.append(Term(float(rng.standard_normal()), "".join(rng.choice(list("XYZ"), len(qbits))), qbits))
    return Observable(n, pauli_terms=terms, constant_coeff=0.3)


def random_state(rng, n, columns=None):
    shape = (2 ** n,) if columns is None else (2 ** n, columns)
    psi = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
    return psi / np.linalg.norm(psi, axis=0)


def reversed_order(vector, n):
    """An independent reordering: the index's n bits read backwards."""
    index = np.arange(2 ** n)
    flipped = np.zeros_like(index)
    for q in range(n):
        flipped |= ((index >> q) & 1) << (n - 1 - q)
    return vector[flipped]


# ---------------------------------------------------------------------------------------------------
# qiskit's order


@pytest.fixture
def qiskit_case():
    qi = pytest.importorskip("qiskit.quantum_info")
    from tolva.interop import to_qiskit

    rng = np.random.default_rng(11)
    n = 5
    h = random_hermitian(rng, n)
    sv = qi.Statevector(random_state(rng, n))
    return qi, h, to_qiskit(h), sv, n


def test_functions_read_a_statevector_in_its_own_order(qiskit_case):
    qi, h, op, sv, n = qiskit_case
    matrix = op.to_matrix()  # qiskit's order
    expected = sv.expectation_value(op)
    assert abs(la.expectation(h, sv) - expected) < 1e-12
    assert abs(la.expectation(h, sv.data, order="qiskit") - expected) < 1e-12
    assert abs(la.expectation(h, sv.data) - expected) > 1e-3  # read in our order it is another state
    assert np.allclose(la.apply(h, sv), matrix @ sv.data, atol=1e-12)
    mean = np.vdot(sv.data, matrix @ sv.data).real
    assert abs(la.variance(h, sv) - (np.vdot(matrix @ sv.data, matrix @ sv.data).real - mean ** 2)) < 1e-11
    evolved = la.evolve(h, sv, 0.7)
    assert np.allclose(evolved, scipy.linalg.expm(-0.7j * matrix) @ sv.data, atol=1e-10)
    assert abs(qi.Statevector(evolved).expectation_value(op) - expected) < 1e-10  # energy is conserved


def test_blocks_and_out_in_qiskit_order(qiskit_case):
    _, h, op, _, n = qiskit_case
    rng = np.random.default_rng(2)
    block = random_state(rng, n, 3)
    ours = np.stack([reversed_order(block[:, j], n) for j in range(3)], axis=1)
    got = la.apply(h, block, order="qiskit")
    assert np.allclose(got, op.to_matrix() @ block, atol=1e-12)
    assert np.allclose(la.apply(h, ours), np.stack([reversed_order(got[:, j], n) for j in range(3)], axis=1))
    out = np.empty_like(block)
    assert la.apply(h, block, out=out, order="qiskit") is out and np.array_equal(out, got)
    assert np.allclose(la.expectation(h, block, order="qiskit"), la.expectation(h, ours), atol=1e-12)


def test_eigenvectors_and_state_converters(qiskit_case):
    qi, h, op, _, n = qiskit_case
    from tolva.interop import from_qiskit_state, to_qiskit_state

    values, vectors = la.lowest(h, k=2, return_vectors=True, order="qiskit")
    for j in range(2):
        assert abs(qi.Statevector(np.ascontiguousarray(vectors[:, j])).expectation_value(op) - values[j]) < 1e-10
    psi = random_state(np.random.default_rng(3), n)
    sv = to_qiskit_state(psi)
    assert np.array_equal(sv.data, reversed_order(psi, n))
    assert np.array_equal(from_qiskit_state(sv), psi)
    assert abs(sv.expectation_value(op) - la.expectation(h, psi)) < 1e-12
    with pytest.raises(ValueError, match="2\\*\\*n amplitudes"):
        to_qiskit_state(np.ones(3))
    with pytest.raises(TypeError, match="Statevector"):
        from_qiskit_state(psi)


def test_order_refusals(qiskit_case):
    qi, h, _, sv, n = qiskit_case
    cases = [
        (lambda: la.expectation(h, sv, order="ours"), "contradicts"),
        (lambda: la.expectation(h, sv.data, order="big"), "order must be"),
        (lambda: la.apply(h, qi.Statevector(np.ones(8) / 8 ** 0.5)), "of 3 qubits"),
        (lambda: la.apply(h, qi.Statevector(np.ones(3) / 3 ** 0.5)), "not a register of qubits"),
        (lambda: la.lowest(h, order="little"), "order must be"),
        (lambda: la.apply(h, np.ones(2 ** n), out=np.empty(2 ** n), order="qiskit"), "dtype"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()


# ---------------------------------------------------------------------------------------------------
# Unusable arrays and coefficients


def misaligned(values):
    buffer = bytearray(values.nbytes + 1)
    array = np.ndarray(values.shape, values.dtype, buffer=buffer, offset=1)
    array[...] = values
    assert not array.flags.aligned
    return array


def test_misaligned_arrays_are_copied_not_read_in_place():
    rng = np.random.default_rng(5)
    h = random_hermitian(rng, 4)
    m = h.to_matrix().toarray()
    for psi in (random_state(rng, 4), random_state(rng, 4, 2)):
        bad = misaligned(psi)
        assert np.allclose(la.apply(h, bad), m @ psi, atol=1e-12)
        assert np.allclose(la.expectation(h, bad), np.einsum("i...,ij,j...->...", psi.conj(), m, psi), atol=1e-12)
        assert np.allclose(la.linear_operator(h).rmatvec(bad[:, 0] if bad.ndim == 2 else bad),
                           m.conj().T @ (psi[:, 0] if psi.ndim == 2 else psi), atol=1e-12)
        assert np.allclose(la.variance(h, bad), la.variance(h, psi), atol=1e-12)
        assert np.allclose(la.evolve(h, bad, 0.3), la.evolve(h, psi, 0.3), atol=1e-14)
    with pytest.raises(ValueError, match="not aligned"):
        la.apply(h, random_state(rng, 4), out=misaligned(np.zeros(16, complex)))


@pytest.mark.parametrize("where", ["term", "constant"])
@pytest.mark.parametrize("bad", [float("nan"), float("inf"), complex(0, float("-inf"))])
def test_non_finite_coefficients_are_refused_by_name(where, bad):
    good = [Term(1.0, "XX", [0, 1]), Term(0.5, "Z", [1])]
    terms = good + [Term(bad, "ZY", [0, 1])] if where == "term" else good
    h = Observable(2, pauli_terms=terms, constant_coeff=bad if where == "constant" else 0.0)
    psi = np.ones(4, complex) / 2
    message = "term 2 \\(ZY on \\[0, 1\\]\\)" if where == "term" else "constant coefficient that is not finite"
    for call in (lambda: la.apply(h, psi), lambda: la.expectation(h, psi), lambda: la.lowest(h),
                 lambda: la.lowest(h, particles=1), lambda: la.variance(h, psi), lambda: la.evolve(h, psi, 1.0),
                 lambda: la.linear_operator(h)):
        with pytest.raises(ValueError, match=message):
            call()


def test_memory_is_checked_before_any_allocation(monkeypatch):
    h = Observable(12, pauli_terms=[Term(1.0, "ZZ", [q, q + 1]) for q in range(11)] + [Term(0.5, "X", [3])])
    hop = Observable(12, pauli_terms=[Term(1.0, p + p, [q, q + 1]) for q in range(11) for p in "XY"])

    def no_allocation(*args):
        raise AssertionError("a start vector was made before the memory check")

    monkeypatch.setattr(la, "_physical_memory", lambda: 1000)
    monkeypatch.setattr(la, "_start_vector", no_allocation)
    for call in (lambda: la.lowest(h, k=3, method="operator"), lambda: la.lowest(h, k=3, method="sparse"),
                 lambda: la.lowest(h, method="operator"), lambda: la.lowest(hop, particles=6, k=3)):
        with pytest.raises(MemoryError, match="GB, more than this machine's memory"):
            call()


# ---------------------------------------------------------------------------------------------------
# BLAS threads


def test_blas_runs_on_the_threads_given_and_is_restored(monkeypatch):
    threadpoolctl = pytest.importorskip("threadpoolctl")
    import tolva.linalg._sectors as sectors

    def blas_threads():
        return {info["num_threads"] for info in threadpoolctl.threadpool_info() if info["user_api"] == "blas"}

    before = blas_threads()
    if not before:
        pytest.skip("no BLAS library that threadpoolctl can see")
    seen = []
    real_eigsh = la._spla.eigsh

    def eigsh(*args, **kwargs):
        seen.append(blas_threads())
        return real_eigsh(*args, **kwargs)

    monkeypatch.setattr(la._spla, "eigsh", eigsh)
    monkeypatch.setattr(la._blas, "_ENTRIES_PER_THREAD", 1)  # small problems take fewer threads
    h = Observable(12, pauli_terms=[Term(1.0, p + p, [q, q + 1]) for q in range(11) for p in "XYZ"])
    la.lowest(h, k=2, method="sparse", threads=1)
    la.lowest(h, k=2, particles=6, threads=2)  # 924 states: eigsh inside the sector
    # At most the threads given (a BLAS loaded by another package, such as pyscf's own, may stay below).
    assert sectors._spla.eigsh is eigsh and max(seen[0]) == 1 and max(seen[1]) == 2
    assert blas_threads() == before
