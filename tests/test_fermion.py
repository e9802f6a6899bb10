"""tolva.fermion: the mappings against openfermion's own, molecules against pyscf's FCI energies, the
fermionic algebra against openfermion, and bad input."""
import doctest
import itertools
import pathlib

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tolva.fermion as fermion
from tolva.core.wrappers.observable import Observable
from tolva.fermion import (FermionOperator, MolecularHamiltonian, bravyi_kitaev, from_integrals, from_openfermion,
                           jordan_wigner, number_operator, parity, s2_operator, sz_operator)

MOLECULES = pathlib.Path(__file__).parent / "data" / "molecules"


@pytest.fixture(autouse=True, scope="module")
def one_blas_thread():
    """numpy's LAPACK on one thread: with a BLAS thread per core, a loaded machine takes minutes over
    an eigensolve of a few hundred rows."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:  # the test extra brings it; without it the tests still run, only slower
        yield
        return
    with threadpool_limits(limits=1, user_api="blas"):
        yield
MAPPINGS = {"jordan_wigner": jordan_wigner, "bravyi_kitaev": bravyi_kitaev, "parity": parity}


def strings(obs):
    """{((qubit, letter), ...): coefficient} of an observable, openfermion's keys."""
    out = {}
    for t in obs.terms:
        key = tuple(sorted(zip(t.qbits, t.op)))
        out[key] = out.get(key, 0) + complex(t.coeff)
    return out


def assert_same_strings(obs, qubit_operator, atol=1e-12):
    """The observable's strings are exactly the QubitOperator's and its coefficients within atol."""
    ours = strings(obs)
    theirs = {k: complex(v) for k, v in qubit_operator.terms.items() if k != ()}
    assert set(ours) == set(theirs), sorted(set(ours) ^ set(theirs))[:5]
    worst = max((abs(ours[k] - theirs[k]) for k in ours), default=0.0)
    assert worst <= atol, worst
    assert abs(complex(obs.constant_coeff) - complex(qubit_operator.terms.get((), 0))) <= atol


# ---------------------------------------------------------------------------------------------------
# The mappings against openfermion.


@pytest.fixture(scope="module")
def of():
    return pytest.importorskip("openfermion")


@pytest.mark.parametrize("n, real, seed", [(4, True, 1), (6, False, 2), (8, True, 3), (8, False, 4)])
def test_interaction_operators_map_as_openfermion_maps_them(of, n, real, seed):
    iop = of.random_interaction_operator(n, real=real, seed=seed)
    fop = of.get_fermion_operator(iop)
    h = from_openfermion(iop)
    assert_same_strings(jordan_wigner(h), of.jordan_wigner(iop))
    assert_same_strings(jordan_wigner(h), of.jordan_wigner(fop))
    assert_same_strings(bravyi_kitaev(h), of.bravyi_kitaev(fop, n))
    assert_same_strings(parity(h), of.binary_code_transform(fop, of.parity_code(n)))
    # The same operator through the general path (its terms one by one).
    general = from_openfermion(fop)
    assert general == h.to_fermion_operator()
    for name, mapping in MAPPINGS.items():
        ours, tensors = strings(mapping(general, n)), strings(mapping(h))
        assert set(ours) == set(tensors)
        assert max(abs(c - tensors[k]) for k, c in ours.items()) < 1e-12


def hubbard(of, width, height, t=1.0, u=4.0, mu=0.5):
    return of.fermi_hubbard(width, height, t, u, chemical_potential=mu, periodic=False)


HAND_BUILT = {
    "hubbard 3x1": lambda of: hubbard(of, 3, 1),
    "spinless hubbard 3x1": lambda of: of.fermi_hubbard(3, 1, 1.0, 2.0, spinless=True),
    "pairing": lambda of: of.FermionOperator("0^ 1^", 0.3) + of.FermionOperator("1 0", 0.3)
                          + of.FermionOperator("2^ 3^ 1 0", -0.7j) + of.FermionOperator("0^ 1^ 3 2", 0.7j),
    "non-hermitian": lambda of: of.FermionOperator("0^ 3", 1.5 - 2j) + of.FermionOperator("2 1 1^", 0.25),
    "not normal ordered": lambda of: of.FermionOperator("1 0^ 2 2^", 2.0) + of.FermionOperator("3 3^ 3", 1),
    "repeated operator": lambda of: of.FermionOperator("1^ 1^", 5.0) + of.FermionOperator("2^ 0", 1.0),
    "long products": lambda of: of.FermionOperator("4^ 0 3^ 1 2^ 5", 0.5) + of.FermionOperator("5^ 2 1^ 3 0^ 4", 0.5),
    "identity and a constant": lambda of: of.FermionOperator("", 3.0) + of.FermionOperator("1^ 1", -1.0),
}


@pytest.mark.parametrize("name", HAND_BUILT)
def test_hand_built_operators_map_as_openfermion_maps_them(of, name):
    fop = HAND_BUILT[name](of)
    n = of.count_qubits(fop)
    op = from_openfermion(fop)
    assert_same_strings(jordan_wigner(op), of.jordan_wigner(fop))
    assert_same_strings(bravyi_kitaev(op), of.bravyi_kitaev(fop, n))
    assert_same_strings(parity(op), of.binary_code_transform(fop, of.parity_code(n)))
    # Unitarily equivalent: the three matrices have the spectrum of openfermion's fermionic matrix.
    expected = np.sort_complex(np.linalg.eigvals(of.get_sparse_operator(fop, n).toarray()))
    for mapping in MAPPINGS.values():
        got = np.sort_complex(np.linalg.eigvals(mapping(op).to_matrix().toarray()))
        np.testing.assert_allclose(got, expected, atol=1e-9)


@pytest.mark.parametrize("n_qubits", [6, 9, 70, 200])
def test_a_larger_register_maps_as_openfermion_maps_it(of, n_qubits):
    # Past 64 and 128 qubits the strings take more than one machine word.
    fop = (of.FermionOperator("0^ 3", 0.5) + of.FermionOperator("3^ 0", 0.5)
           + of.FermionOperator(f"{n_qubits - 1}^ 1^ 2 {n_qubits - 2}", 0.25j))
    op = from_openfermion(fop)
    obs = jordan_wigner(op, n_qubits)
    assert obs.nbqbits == n_qubits
    assert_same_strings(obs, of.jordan_wigner(fop))
    assert_same_strings(bravyi_kitaev(op, n_qubits), of.bravyi_kitaev(fop, n_qubits))


def test_small_coefficients_are_dropped_as_openfermion_drops_them(of):
    op = FermionOperator("0^ 1", 1e-9) + FermionOperator("1^ 0", 1e-9) + FermionOperator("0^ 0", 1.0)
    assert_same_strings(jordan_wigner(op), of.jordan_wigner(op.to_openfermion()))  # the hopping is below 1e-8
    assert set(strings(jordan_wigner(op))) == {((0, "Z"),)}
    kept = strings(jordan_wigner(op, atol=0))
    assert kept[((0, "X"), (1, "X"))] == pytest.approx(5e-10, rel=1e-12)
    # Exact cancellations are dropped whatever atol is.
    assert strings(jordan_wigner(FermionOperator("0^ 1") - FermionOperator("0^ 1", 1.0) + FermionOperator("2^ 2"),
                                 atol=0)) == {((2, "Z"),): -0.5}


# ---------------------------------------------------------------------------------------------------
# Molecules: integrals from pyscf, ground energies against pyscf's FCI.


def load(name):
    with np.load(MOLECULES / f"{name}.npz") as data:
        return {k: data[k] for k in data.files}


def sector_matrix(obs, states):
    """The sparse matrix of obs restricted to the basis states (sorted ints, qubit q at bit n-1-q), from
    the action of each letter on each state, with numpy."""
    n = obs.nbqbits
    states = np.asarray(states, dtype=np.int64)
    size = len(states)
    rows, cols, values = [np.arange(size)], [np.arange(size)], [np.full(size, complex(obs.constant_coeff))]
    for t in obs.terms:
        image, phase = states.copy(), np.full(size, complex(t.coeff))
        for q, letter in zip(t.qbits, t.op):
            sign = 1 - 2 * ((image >> (n - 1 - q)) & 1)
            if letter == "Z":
                phase *= sign
            elif letter == "Y":
                phase *= 1j * sign
            if letter in "XY":
                image ^= 1 << (n - 1 - q)
        where = np.minimum(np.searchsorted(states, image), size - 1)
        inside = states[where] == image
        rows.append(where[inside])
        cols.append(np.flatnonzero(inside))
        values.append(phase[inside])
    return sp.csr_matrix((np.concatenate(values), (np.concatenate(rows), np.concatenate(cols))), shape=(size, size))


def lowest_eigenvalue(matrix):
    if matrix.shape[0] <= 128:
        return np.linalg.eigvalsh(matrix.toarray())[0]
    return spla.eigsh(matrix, k=1, which="SA", tol=1e-14)[0][0]


def sector_states(number_obs, particles):
    """The basis states on which the mapped number operator (diagonal in every mapping) is ``particles``."""
    n = number_obs.nbqbits
    states = np.arange(2 ** n)
    diagonal = np.full(2 ** n, complex(number_obs.constant_coeff))
    for t in number_obs.terms:
        assert set(t.op) == {"Z"}
        sign = np.ones(2 ** n)
        for q in t.qbits:
            sign *= 1 - 2 * ((states >> (n - 1 - q)) & 1)
        diagonal += complex(t.coeff) * sign
    return states[np.abs(diagonal - particles) < 1e-9]


@pytest.mark.parametrize("name", ["H2", "LiH", "H2O", "H4", "H6"])
def test_ground_energies_in_the_electron_sector_are_pyscf_fci(name):
    data = load(name)
    h = from_integrals(data["one_body"], data["two_body"], data["constant"])
    for mapping in MAPPINGS.values():
        obs = mapping(h)
        states = sector_states(mapping(number_operator(h.n_modes)), int(data["n_electrons"]))
        energy = lowest_eigenvalue(sector_matrix(obs, states))
        assert abs(energy - float(data["fci_energy"])) < 1e-9, (mapping.__name__, energy)


def test_integrals_give_openfermions_spin_orbital_tensors(of):
    data = load("LiH")
    h = from_integrals(data["one_body"], data["two_body"], data["constant"])
    one, two = of.chem.molecular_data.spinorb_from_spatial(data["one_body"], data["two_body"].transpose(0, 2, 3, 1))
    np.testing.assert_allclose(h.one_body, one, atol=1e-14)
    np.testing.assert_allclose(h.two_body, 0.5 * two, atol=1e-14)
    assert h.constant == float(data["constant"])
    assert h == from_openfermion(of.InteractionOperator(float(data["constant"]), one, 0.5 * two))


def test_sector_operators_are_openfermions(of):
    assert_same_strings(jordan_wigner(number_operator(6)), of.jordan_wigner(of.number_operator(6)))
    assert_same_strings(jordan_wigner(sz_operator(6)), of.jordan_wigner(of.sz_operator(3)))
    assert_same_strings(jordan_wigner(s2_operator(6)), of.jordan_wigner(of.s_squared_operator(3)))
    # Each commutes with a molecular Hamiltonian, in every mapping.
    data = load("H4")
    h = from_integrals(data["one_body"], data["two_body"], data["constant"])
    for mapping in MAPPINGS.values():
        hm = mapping(h).to_matrix()
        for sector in (number_operator(8), sz_operator(8), s2_operator(8)):
            sm = mapping(sector).to_matrix()
            assert abs(hm @ sm - sm @ hm).max() < 1e-10


# ---------------------------------------------------------------------------------------------------
# The fermionic algebra against openfermion.


def random_fermion_operator(of, rng, n, count, length):
    op = of.FermionOperator()
    for _ in range(count):
        term = tuple((int(rng.integers(n)), int(rng.integers(2))) for _ in range(int(rng.integers(0, length + 1))))
        op += of.FermionOperator(term, complex(rng.normal(), rng.normal()))
    return op


@pytest.mark.parametrize("seed", range(4))
def test_normal_order_adjoint_and_arithmetic_are_openfermions(of, seed):
    rng = np.random.default_rng(seed)
    a_of, b_of = (random_fermion_operator(of, rng, 4, 6, 5) for _ in range(2))
    a, b = from_openfermion(a_of), from_openfermion(b_of)
    assert a.normal_ordered() == from_openfermion(of.normal_ordered(a_of))
    assert a.hermitian_conjugate() == from_openfermion(of.hermitian_conjugated(a_of))
    assert (a * b - 2.5 * b + 1j).normal_ordered() == from_openfermion(of.normal_ordered(a_of * b_of - 2.5 * b_of + 1j))
    assert (a / 4 + b ** 2) == from_openfermion(a_of / 4 + b_of ** 2)
    assert from_openfermion(a.to_openfermion()) == a
    # Normal ordering keeps the operator: openfermion's matrices of both forms agree.
    np.testing.assert_allclose(of.get_sparse_operator(a.normal_ordered().to_openfermion(), 4).toarray(),
                               of.get_sparse_operator(a_of, 4).toarray(), atol=1e-12)


def test_operator_construction_and_equality():
    assert FermionOperator("3^ 1", 0.5).terms == {((3, 1), (1, 0)): 0.5}
    assert FermionOperator(((3, 1), (1, 0)), 0.5) == FermionOperator("3^ 1", 0.5)
    assert FermionOperator("", 2) == 2 * FermionOperator(()) == FermionOperator() + 2
    assert FermionOperator("0^", 0).terms == {} and len(FermionOperator()) == 0
    assert FermionOperator("0^ 0", 1.0) != FermionOperator("0 0^", 1.0)  # terms compared as written
    assert FermionOperator("0^ 0", 1.0) == FermionOperator("0^ 0", 1.0 + 1e-14)
    assert FermionOperator("5 2^").n_modes == 6 and FermionOperator("", 1).n_modes == 0
    hop = FermionOperator("0^ 1", 1j) + FermionOperator("1^ 0", -1j)
    assert hop.is_hermitian() and not FermionOperator("0^ 1").is_hermitian()
    assert FermionOperator("1^ 1^").normal_ordered() == FermionOperator()
    assert (FermionOperator("0 0^").normal_ordered()
            == FermionOperator("", 1.0) - FermionOperator("0^ 0"))


def test_empty_and_constant_operators_map_to_constants():
    for mapping in MAPPINGS.values():
        zero = mapping(FermionOperator())
        assert zero.nbqbits == 0 and zero.terms == [] and zero.constant_coeff == 0
        two = mapping(FermionOperator("", 2.0), 3)
        assert two.nbqbits == 3 and two.terms == [] and two.constant_coeff == 2.0
        h = mapping(MolecularHamiltonian(1.5, np.zeros((2, 2)), np.zeros((2,) * 4)))
        assert isinstance(h, Observable) and h.terms == [] and h.constant_coeff == 1.5


# ---------------------------------------------------------------------------------------------------
# Bad input: clear errors before any work.


def hermitian_pair(n=3, seed=0):
    rng = np.random.default_rng(seed)
    h1 = rng.normal(size=(n, n))
    h2 = rng.normal(size=(n,) * 4)
    return h1 + h1.T, h2 + h2.transpose(3, 2, 1, 0)


def broken(which):
    h1, h2 = hermitian_pair()
    if which == "one":
        h1[0, 2] += 1.0
    elif which == "two":
        h2[0, 1, 2, 1] += 1.0
    elif which == "nan":
        h2[1, 1, 1, 1] = np.nan
    return h1, h2


@pytest.mark.parametrize("args, error, match", [
    ((0.0, np.zeros((2, 3)), np.zeros((2,) * 4)), ValueError, r"one_body must have the shape \(n, n\), got \(2, 3\)"),
    ((0.0, np.zeros((2, 2)), np.zeros((3,) * 4)), ValueError, "one_body is 2 x 2 but two_body has 3"),
    ((0.0, np.zeros((2, 2)), np.zeros((2, 2))), ValueError, r"two_body must have the shape \(n, n, n, n\)"),
    ((0.0, *broken("one")), ValueError, r"one_body\[0, 2\] = .* is not the conjugate of one_body\[2, 0\]"),
    ((0.0, *broken("two")), ValueError, r"two_body\[0, 1, 2, 1\] = .* is not the conjugate of two_body\[1, 2, 1, 0\]"),
    ((0.0, *broken("nan")), ValueError, r"two_body\[1, 1, 1, 1\] = nan is not finite"),
    ((1j, *broken("none")), ValueError, "must be real"),
    ((float("inf"), *broken("none")), ValueError, "is not finite"),
    ((0.0, [["a"]], np.zeros((1,) * 4)), TypeError, "one_body must hold numbers"),
])
def test_bad_tensors(args, error, match):
    with pytest.raises(error, match=match):
        MolecularHamiltonian(*args)


def spatial(which):
    data = load("H2")
    h, eri = data["one_body"].copy(), data["two_body"].copy()
    if which == "complex":
        h = h.astype(complex)
        h[0, 1] += 1e-3j
    elif which == "one":
        h[0, 1] += 1e-3
    elif which == "pair":
        eri[0, 1, 1, 1] += 1e-3
    return h, eri


@pytest.mark.parametrize("which, match", [
    ("complex", r"one_body\[0, 1\] = .* is complex; the integrals of real orbitals are real"),
    ("one", r"one_body\[0, 1\] = .* differs from one_body\[1, 0\]"),
    ("pair", r"two_body\[0, 1, 1, 1\] = .* differs from two_body\[1, 0, 1, 1\] = .*: \(pq\|rs\) must equal \(qp\|rs\)"),
])
def test_bad_integrals(which, match):
    with pytest.raises(ValueError, match=match):
        from_integrals(*spatial(which))
    with pytest.raises(ValueError, match=r"got a 2-D array .pyscf's packed form.*ao2mo.restore\(1, eri, 2\)"):
        from_integrals(spatial("none")[0], np.zeros((3, 3)))
    # A complex array whose values are real is accepted.
    h, eri = spatial("none")
    assert from_integrals(h.astype(complex), eri) == from_integrals(h, eri)


@pytest.mark.parametrize("call, error, match", [
    (lambda: FermionOperator("1^ x"), ValueError, r"'x' in '1\^ x' is not a mode"),
    (lambda: FermionOperator("-1^"), ValueError, "is not a mode"),
    (lambda: FermionOperator(((0, 2),)), ValueError, "neither 1 .creation. nor 0"),
    (lambda: FermionOperator(((-1, 1),)), ValueError, "the mode -1 is negative"),
    (lambda: FermionOperator(((1.0, 1),)), TypeError, "the mode 1.0 is not an int"),
    (lambda: FermionOperator((5,)), ValueError, r"5 in the term \(5,\) is not a \(mode, action\) pair"),
    (lambda: FermionOperator(3), TypeError, "a term is a string"),
    (lambda: FermionOperator("0^", "a"), TypeError, "the coefficient 'a' .str. is not a number"),
    (lambda: FermionOperator("0^", float("nan")), ValueError, "the coefficient nan is not finite"),
    (lambda: FermionOperator("0^") / 0, ZeroDivisionError, "divided by zero"),
    (lambda: FermionOperator("0^") ** -1, ValueError, "non-negative int"),
    (lambda: jordan_wigner(FermionOperator("4^ 0"), 3), ValueError, "acts on mode 4, which needs n_qubits >= 5, got 3"),
    (lambda: parity(FermionOperator("0^"), 2.0), TypeError, "n_qubits must be an int"),
    (lambda: bravyi_kitaev(FermionOperator("0^"), atol=-1), ValueError, "atol must be a finite non-negative"),
    (lambda: jordan_wigner("0^ 1"), TypeError, "takes a FermionOperator or a MolecularHamiltonian, not str"),
    (lambda: jordan_wigner(MolecularHamiltonian(0, np.eye(2), np.zeros((2,) * 4)), 3), ValueError,
     "maps onto its own 2 modes"),
    (lambda: sz_operator(5), ValueError, "n_modes = 5 is odd"),
    (lambda: number_operator(-1), ValueError, "n_modes must be 0 to"),
    (lambda: from_openfermion(3), TypeError, "takes an openfermion InteractionOperator or FermionOperator, not int"),
])
def test_bad_operators_and_arguments(call, error, match):
    if "from_openfermion" in match or "openfermion" in match:
        pytest.importorskip("openfermion")
    with pytest.raises(error, match=match):
        call()


def test_openfermion_operators_are_not_taken_unconverted(of):
    with pytest.raises(TypeError, match="convert openfermion's with tolva.fermion.from_openfermion first"):
        jordan_wigner(of.FermionOperator("0^ 1"))
    with pytest.raises(ValueError, match="is not the conjugate"):  # an InteractionOperator that is not Hermitian
        from_openfermion(of.InteractionOperator(0.0, np.array([[0.0, 1.0], [0.0, 0.0]]), np.zeros((2,) * 4)))


def test_docstrings():
    assert doctest.testmod(fermion, optionflags=doctest.NORMALIZE_WHITESPACE).failed == 0
    for name in fermion.__all__:
        assert getattr(fermion, name).__doc__ or name == "DEFAULT_ATOL"
    assert "openfermion's ``jordan_wigner``" in jordan_wigner.__doc__


def test_the_hamiltonian_tensors_are_read_only_copies():
    h1, h2 = hermitian_pair()
    h = MolecularHamiltonian(0.0, h1, h2)
    h1[0, 0] = 100.0
    assert h.one_body[0, 0] != 100.0
    with pytest.raises(ValueError):
        h.two_body[0, 0, 0, 0] = 1.0
    assert list(itertools.islice(iter(h.to_fermion_operator()), 1))[0][0] == ((0, 1), (0, 0))


def test_the_readme_example_runs(capsys):
    pytest.importorskip("pyscf")
    text = (pathlib.Path(__file__).parent.parent / "README.md").read_text()
    section = text.split("## Fermions: `tolva.fermion`", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    exec(compile(code, "README.md", "exec"), {})
    assert capsys.readouterr().out.startswith("2065 -75.01273900")
