"""lowest inside sectors of fixed particle number (whole register, or per spin for interleaved
Jordan-Wigner orbitals) against numpy on the sector's rows of the full matrix and openfermion's sector
ground states; refusals that name the sector."""
import numpy as np
import pytest
import threadpoolctl

import tolva.linalg as la
from tolva.core.wrappers.observable import Observable, Term


def hopping_model(rng, n, stride=1, complex_hops=False):
    """Conserves the number of 1s (and, with stride 2, the number on each parity of qubits): hops
    XX + YY and, with complex_hops, currents XY - YX between qubits `stride` apart, through a Jordan-Wigner
    string of Z, plus ZZ and Z terms."""
    terms = []
    for q in range(n - stride):
        qbits, string = [q, *range(q + 1, q + stride), q + stride], "Z" * (stride - 1)
        hop = float(rng.standard_normal())
        terms += [Term(hop, "X" + string + "X", qbits), Term(hop, "Y" + string + "Y", qbits)]
        if complex_hops:
            current = float(rng.standard_normal())
            terms += [Term(current, "X" + string + "Y", qbits), Term(-current, "Y" + string + "X", qbits)]
        terms.append(Term(float(rng.standard_normal()), "ZZ", [q, q + 1]))
    terms += [Term(float(rng.standard_normal()), "Z", [q]) for q in range(n)]
    return Observable(n, pauli_terms=terms, constant_coeff=0.5)


@pytest.fixture(autouse=True)
def one_blas_thread():
    """numpy's references on one BLAS thread: on a loaded machine its spinning threads take a minute over
    a 792 x 792 eigvalsh."""
    with threadpoolctl.threadpool_limits(1, user_api="blas"):
        yield


def sector_rows(n, up=None, down=None, number=None):
    rows = []
    for r in range(2 ** n):
        bits = [(r >> (n - 1 - q)) & 1 for q in range(n)]  # qubit 0 is the highest bit
        if number is not None and sum(bits) != number:
            continue
        if up is not None and (sum(bits[0::2]) != up or sum(bits[1::2]) != down):
            continue
        rows.append(r)
    return np.array(rows)


@pytest.mark.parametrize("n, particles, stride, complex_hops, k", [
    (6, 3, 1, False, 2),      # 20 states: cut from the dense matrix
    (10, (1, 2), 2, True, 2),  # 50 states: dense, built column by column
    (6, 0, 1, True, 1),       # one state
    (6, 6, 1, False, 1),
    (12, 6, 1, True, 1),      # 924 states: Lanczos
    (12, 5, 1, False, 3),     # 792 states: eigsh
    (8, (2, 1), 2, True, 2),
    (12, (3, 3), 2, False, 1),  # 400 states
    (12, (3, 2), 2, True, 3),
    (6, (0, 3), 2, False, 1),
])
def test_sector_eigenpairs_match_numpy_on_the_sector_rows(n, particles, stride, complex_hops, k):
    rng = np.random.default_rng(n * 10 + stride)
    h = hopping_model(rng, n, stride, complex_hops)
    if isinstance(particles, tuple):
        rows = sector_rows(n, *particles)
    else:
        rows = sector_rows(n, number=particles)
    matrix = h.to_matrix().tocsr()
    expected = np.linalg.eigvalsh(matrix[rows][:, rows].toarray())[:k]
    values, vectors = la.lowest(h, k=k, particles=particles, return_vectors=True)
    assert np.allclose(values, expected, atol=1e-9)
    assert vectors.shape == (2 ** n, k)
    outside = np.setdiff1d(np.arange(2 ** n), rows)
    assert np.all(vectors[outside] == 0)
    assert np.allclose(np.linalg.norm(vectors, axis=0), 1)
    residual = matrix @ vectors - vectors * values
    assert np.abs(residual).max() < 1e-6
    assert np.allclose(la.lowest(h, k=k, particles=particles), values, atol=1e-10)


def test_hubbard_against_openfermion():
    of = pytest.importorskip("openfermion")
    from tolva.interop import from_openfermion

    qubit_op = of.jordan_wigner(of.fermi_hubbard(2, 2, 1.0, 4.0))
    h = from_openfermion(qubit_op)
    sparse = of.get_sparse_operator(qubit_op, 8)
    for number in (2, 4):
        energy, state = of.jw_get_ground_state_at_particle_number(sparse, number)
        value, vector = la.lowest(h, particles=number, return_vectors=True)
        assert abs(value[0] - energy) < 1e-10
        assert abs(abs(np.vdot(state, vector[:, 0])) - 1) < 1e-8 or number == 4  # degenerate at 4
    # Half filling with total spin projection 0: 2 up, 2 down in openfermion's interleaved order.
    rows = sector_rows(8, 2, 2)
    expected = np.linalg.eigvalsh(sparse.toarray()[np.ix_(rows, rows)])[0]
    assert abs(la.lowest(h, particles=(2, 2))[0] - expected) < 1e-10


def test_vectors_in_qiskit_order():
    rng = np.random.default_rng(4)
    h = hopping_model(rng, 6)
    _, ours = la.lowest(h, particles=2, return_vectors=True)
    _, theirs = la.lowest(h, particles=2, return_vectors=True, order="qiskit")
    assert np.array_equal(theirs.reshape([2] * 6).transpose(range(5, -1, -1)).reshape(64), ours[:, 0])


def test_a_leak_at_the_level_of_dropped_strings_is_left_out():
    # Mappings that drop strings below 1e-8 can drop one of a conserving pair (XX kept, YY dropped): the
    # sector's eigenproblem leaves such a leak out; one of 1e-5 is refused (below).
    rng = np.random.default_rng(2)
    h = hopping_model(rng, 6)
    leaky = h + 1e-8 * Observable.sigma_x(2, 6)
    rows = [s for s in range(64) if bin(s).count("1") == 3]
    expected = np.linalg.eigvalsh(leaky.to_matrix(sparse=False)[np.ix_(rows, rows)])[0]
    assert abs(la.lowest(leaky, particles=3)[0] - expected) < 1e-10
    with pytest.raises(ValueError, match=r"does not conserve the sector of 3 particles .*amplitude 1e-05"):
        la.lowest(h + 1e-5 * Observable.sigma_x(2, 6), particles=3)


def test_refusals_name_the_sector():
    rng = np.random.default_rng(1)
    h = hopping_model(rng, 6)
    spin_mixing = hopping_model(rng, 6, stride=1)  # hops between up and down orbitals
    cases = [
        (h + Observable.sigma_x(2, 6), 3, ValueError,
         r"does not conserve the sector of 3 particles .*\|000111>.*amplitude 1"),
        (spin_mixing, (1, 2), ValueError, "does not conserve the sector of 1 spin-up and 2 spin-down particles"),
        (h, 7, ValueError, "between 0 and 6"),
        (h, -1, ValueError, "between 0 and 6"),
        (h, (4, 0), ValueError, "spin-up count must be between 0 and 3"),
        (h, (1, 2, 3), ValueError, "an int or a pair"),
        (Observable(5, pauli_terms=[Term(1.0, "Z", [0])]), (1, 1), ValueError, "even number of qubits"),
        (h, True, TypeError, "bool"),
        (h, 2.0, TypeError, "int"),
    ]
    for obs, particles, error, message in cases:
        with pytest.raises(error, match=message):
            la.lowest(obs, particles=particles)
    with pytest.raises(ValueError, match="size of the sector of 1 particles .*, 6, got 7"):
        la.lowest(h, k=7, particles=1)
