"""variance and evolve against matrices: scipy's expm_multiply and expm on the observable's own sparse
matrix, <H^2> - <H>^2 from the dense matrix."""
import doctest

import numpy as np
import pytest
import scipy.sparse.linalg as sla

import tolva.linalg as la
import tolva.linalg._dynamics as dynamics
from tolva.core.wrappers.observable import Observable, Term


def heisenberg(n, field=0.3):
    terms = [Term(1.0, p + p, [q, q + 1]) for q in range(n - 1) for p in "XYZ"]
    return Observable(n, pauli_terms=terms + [Term(field, "Z", [0])], constant_coeff=-0.25)


def complex_hermitian(rng, n, count=40):
    """Real coefficients on strings with odd numbers of Y too: a complex Hermitian matrix."""
    terms = []
    for _ in range(count):
        qbits = [int(q) for q in rng.permutation(n)[: int(rng.integers(1, n + 1))]]
        terms.append(Term(float(rng.standard_normal()), "".join(rng.choice(list("XYZ"), len(qbits))), qbits))
    return Observable(n, pauli_terms=terms, constant_coeff=1.5)


def random_state(rng, n, columns=None):
    shape = (2 ** n,) if columns is None else (2 ** n, columns)
    psi = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
    return psi / np.linalg.norm(psi, axis=0)


def expm_reference(h, psi, t):
    m = h.to_matrix()
    return sla.expm_multiply(-1j * t * m, psi, traceA=-1j * t * m.diagonal().sum())


@pytest.mark.parametrize("make, n", [(heisenberg, 8), (complex_hermitian, 6), (heisenberg, 1)])
@pytest.mark.parametrize("t", [0.0, 0.05, 1.0, -2.5, 15.0])
def test_evolve_matches_expm_multiply(make, n, t):
    rng = np.random.default_rng(n)
    h = make(n) if make is heisenberg else make(rng, n)
    psi = random_state(rng, n)
    got = la.evolve(h, psi, t)
    assert np.abs(got - expm_reference(h, psi, t)).max() < 1e-10
    assert abs(np.linalg.norm(got) - 1) < 1e-10


def test_evolve_blocks_real_states_and_constants():
    rng = np.random.default_rng(9)
    h = heisenberg(5)
    block = random_state(rng, 5, 3)
    got = la.evolve(h, block, 0.8, threads=2)
    assert got.shape == block.shape and np.abs(got - expm_reference(h, block, 0.8)).max() < 1e-10
    real = rng.standard_normal(32)
    assert np.abs(la.evolve(h, real, -1.3) - expm_reference(h, real.astype(complex), -1.3)).max() < 1e-10
    constant = Observable(3, constant_coeff=2.0)
    psi = random_state(rng, 3)
    assert np.allclose(la.evolve(constant, psi, 0.5), np.exp(-1j) * psi, atol=1e-14)
    assert np.array_equal(la.evolve(h, np.zeros(32), 1.0), np.zeros(32))


def test_evolve_recovers_from_an_interval_that_misses_the_spectrum(monkeypatch):
    rng = np.random.default_rng(2)
    h = complex_hermitian(rng, 6)
    psi = random_state(rng, 6)
    true = np.linalg.eigvalsh(h.to_matrix().toarray())
    monkeypatch.setattr(dynamics, "_spectral_interval", lambda op, threads: (true[0] / 2, true[-1] / 2))
    monkeypatch.setattr(dynamics, "_BOUND_ENOUGH", 0.0)  # the Lanczos interval at every t
    for t in (0.3, 3.0):
        assert np.abs(la.evolve(h, psi, t) - expm_reference(h, psi, t)).max() < 1e-10


def test_variance_matches_the_squared_matrix():
    rng = np.random.default_rng(3)
    for h in (heisenberg(6), complex_hermitian(rng, 6)):
        m = h.to_matrix().toarray()
        block = random_state(rng, 6, 2)
        expected = [np.vdot(p, m @ m @ p).real - np.vdot(p, m @ p).real ** 2 for p in block.T]
        assert np.allclose(la.variance(h, block), expected, atol=1e-11)
        assert abs(la.variance(h, block[:, 0]) - expected[0]) < 1e-11
    eigenvector = la.lowest(heisenberg(6), return_vectors=True)[1][:, 0]
    assert abs(la.variance(heisenberg(6), eigenvector)) < 1e-9


def test_refusals():
    h = heisenberg(2)
    psi = np.array([1, 0, 0, 0], complex)
    non_hermitian = Observable(2, pauli_terms=[Term(1j, "XZ", [0, 1])])
    cases = [
        (lambda: la.evolve(non_hermitian, psi, 1.0), ValueError, "evolve needs a Hermitian observable"),
        (lambda: la.variance(non_hermitian, psi), ValueError, "variance needs a Hermitian observable"),
        (lambda: la.evolve(h, psi, 1j), TypeError, "t must be a real number"),
        (lambda: la.evolve(h, psi, True), TypeError, "t must be a real number"),
        (lambda: la.evolve(h, psi, float("nan")), ValueError, "t must be finite"),
        (lambda: la.evolve(h, psi, 1.0, tol=0), ValueError, "tol must be"),
        (lambda: la.evolve(h, np.array([1, np.nan, 0, 0]), 1.0), ValueError, "not finite"),
        (lambda: la.evolve(h, np.ones(8), 1.0), ValueError, "shape"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()


def test_docstring_examples():
    failures, tried = doctest.testmod(dynamics, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert tried >= 2 and failures == 0
